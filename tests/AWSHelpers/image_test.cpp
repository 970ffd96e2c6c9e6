// Content sniffing and ConvertImage: every accepted input type comes back as a PNG with the same
// size and (for the lossless types) the same pixels; anything else is refused by its sniffed type.
#include <stb_image.h>
#include <stb_image_write.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AWSHelpers/s3_helper.h"

namespace {

using namespace std::string_literals;

// 3x2 RGB, every pixel different.
constexpr int kW = 3, kH = 2, kC = 3;
// The top row is red, green, blue and the bottom row white, cyan and a dark tone, so flipped rows
// or swapped channels would show in the comparison.
const unsigned char kPixels[kW * kH * kC] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 10, 20, 30};

// The stb writers may deliver the output in several pieces, so each is appended to the string
// behind ctx.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// PNG takes a row stride, here 3 * 3 = 9 bytes, while the other two writers expect packed rows. An
// unknown type gives an empty string, which the caller's check for empty input catches.
std::string encode(const char* type) {
  std::string out;
  std::string t = type;
  if (t == "png") stbi_write_png_to_func(append, &out, kW, kH, kC, kPixels, kW * kC);
  if (t == "bmp") stbi_write_bmp_to_func(append, &out, kW, kH, kC, kPixels);
  if (t == "jpeg") stbi_write_jpg_to_func(append, &out, kW, kH, kC, kPixels, 95);
  return out;
}

// A 2x1 GIF89a: palette red, blue; pixels red, blue.
const std::string kGIF =
    "GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
    ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00;"s;

struct Decoded {
  int w = 0, h = 0, c = 0;
  std::string pixels;
};
// The last argument asks for three channels whatever the file holds, while d.c receives the file's
// own count, so the size is w * h * 3. Input that can't be decoded leaves pixels empty.
Decoded decodeRGB(const std::string& png) {
  Decoded d;
  std::unique_ptr<stbi_uc, void (*)(void*)> p(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &d.w, &d.h,
                            &d.c, 3),
      stbi_image_free);
  if (p) d.pixels.assign(reinterpret_cast<char*>(p.get()), static_cast<size_t>(d.w * d.h * 3));
  return d;
}

TEST(ConvertImage, EachInputTypeBecomesAPNGOfTheSameImage) {
  struct Case {
    const char* name;
    std::string input;
    int w, h;
    bool lossless;
  };
  // The flag means that the pixels must equal kPixels. JPEG loses detail, and the GIF shows
  // another picture, whose pixels are compared after the loop.
  const Case cases[] = {
      {"png", encode("png"), kW, kH, true},
      {"bmp", encode("bmp"), kW, kH, true},
      {"jpeg", encode("jpeg"), kW, kH, false},
      {"gif", kGIF, 2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.input.empty());
    auto png = AWSHelpers::ConvertImage(c.input);
    ASSERT_TRUE(png.has_value()) << png.error().message;
    EXPECT_EQ(AWSHelpers::SniffContentType(*png), "image/png");
    Decoded d = decodeRGB(*png);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    if (c.lossless) {
      // The explicit length of 18 matters because the pixels contain zero bytes, and a plain C
      // string would end at the second one.
      EXPECT_EQ(d.pixels, std::string(reinterpret_cast<const char*>(kPixels), sizeof kPixels));
    }
  }
  Decoded gif = decodeRGB(*AWSHelpers::ConvertImage(kGIF));
  EXPECT_EQ(gif.pixels, "\xff\x00\x00\x00\x00\xff"s);
}

TEST(ConvertImage, RefusesWhatIsNotASupportedImage) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The expected message starts with the sniffed type. Leading spaces do not hide HTML, and empty
  // input counts as text/plain. The s suffix keeps the zero bytes inside a literal.
  const Case cases[] = {
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s, "image/webp is not a supported image type"},
      {"plain text", "just a note, not a picture\n", "text/plain is not a supported image type"},
      {"html", "  <html><body>hi</body></html>", "text/html is not a supported image type"},
      {"binary", "\x00\x01\x02\x03garbage"s, "application/octet-stream is not a supported image type"},
      {"pdf", "%PDF-1.7\n", "application/pdf is not a supported image type"},
      {"empty", "", "text/plain is not a supported image type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AWSHelpers::ConvertImage(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ConvertImage, BrokenImageOfASupportedTypeIsADecodingError) {
  std::string png = encode("png");
  // Twenty bytes hold the 8-byte signature and the header chunk only up to the width, so the data
  // is still sniffed as PNG but cannot be decoded.
  auto r = AWSHelpers::ConvertImage(png.substr(0, 20));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("png: ", 0), 0u) << r.error().message;
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  // A binary byte after the first 512 does not make text binary.
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the examined part; in the next check it sits at
  // index 100 and turns the result binary.
  EXPECT_EQ(AWSHelpers::SniffContentType(text + "\x01"), "text/plain");
  EXPECT_EQ(AWSHelpers::SniffContentType(text.substr(0, 100) + "\x01"), "application/octet-stream");
  EXPECT_EQ(AWSHelpers::SniffContentType("GIF87a..."), "image/gif");
  EXPECT_EQ(AWSHelpers::SniffContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  // This literal starts with a zero byte, so without the s suffix it would be an empty string.
  EXPECT_EQ(AWSHelpers::SniffContentType("\x00\x00\x01\x00"s), "image/x-icon");
}

}  // namespace
