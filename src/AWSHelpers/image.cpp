// Content sniffing and the PNG re-encoding of uploaded images (stb_image / stb_image_write).
#include <stb_image.h>
#include <stb_image_write.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "base/fiber.h"

namespace AWSHelpers {
namespace {

constexpr size_t kSniffLen = 512;

// One row of the sniffing tables: the bytes under the mask must equal the pattern.
struct Signature {
  // Where the mask is zero the pattern byte must be zero as well, because the data byte is masked
  // before it is compared.
  std::string_view pattern;
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
};

using namespace std::string_view_literals;

bool matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isTagEnd(unsigned char c) { return c == 0x20 || c == 0x3E; }

// The HTML patterns: after leading white space, the tag (case-insensitive) then a space or ">".
std::string_view sniffHTML(std::string_view data) {
  // Spelled in upper case because the data is upper-cased before comparing; a lower-case entry
  // would never match.
  static constexpr std::array<std::string_view, 17> tags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",  "<P",  "<!--"};
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  std::string_view rest = data.substr(i);
  for (std::string_view tag : tags) {
    // Data of exactly the tag's length is refused too, because the byte after the tag is read
    // below.
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (size_t k = 0; k < tag.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(rest[k])) == static_cast<unsigned char>(tag[k]);
    }
    if (!same) continue;
    // The end check keeps short tags from claiming longer ones: "<BR>" does not match "<B", since
    // R is no tag end. A comment opener needs no such end.
    if (tag == "<!--" || isTagEnd(static_cast<unsigned char>(rest[tag.size()]))) return "text/html";
  }
  if (rest.starts_with("<?xml")) return "text/xml";
  return {};
}

// ISO base media file (mp4): a box of type "ftyp" naming a brand that starts with "mp4".
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is stored big-endian, and the casts through unsigned char keep bytes from 0x80 up
  // from being sign-extended.
  uint32_t boxSize = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The caller passes at most 512 bytes, so a first box larger than that is not recognized. This
  // check also keeps the brand loop inside the data.
  if (d.size() < boxSize || boxSize % 4 != 0 || boxSize < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // The main brand sits at offset 8 and bytes 12 to 15 hold a version, so the further brands start
  // at 16. A box of 24 bytes has two, at 16 and 20.
  for (size_t off = 16; off + 3 <= boxSize; off += 4) {
    if (d.substr(off, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are left out, and so are bytes from 0x80
// up, which lets UTF-8 text count as text.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The PNG writer may call this several times; context is the string that collects the output.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

struct ImageFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

// The order decides the answer: HTML and XML first, then the signatures, then mp4, and last a scan
// for binary bytes. Empty data matches none of these and comes out as text/plain.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));

  if (auto html = sniffHTML(data); !html.empty()) return std::string(html);

  // The sv suffix keeps the zero bytes inside patterns and masks; a view made from a plain C
  // string would end at the first one.
  static const std::array<Signature, 23> table = {{
      {"%PDF-"sv, {}, "application/pdf"},
      {"%!PS-Adobe-"sv, {}, "application/postscript"},
      // Byte-order marks.
      {"\xFE\xFF"sv, {}, "text/plain"},
      {"\xFF\xFE"sv, {}, "text/plain"},
      {"\xEF\xBB\xBF"sv, {}, "text/plain"},
      // Images.
      {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
      {"BM"sv, {}, "image/bmp"},
      {"GIF87a"sv, {}, "image/gif"},
      {"GIF89a"sv, {}, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, {}, "audio/mpeg"},
      {"OggS\x00"sv, {}, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
      // Archives.
      {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
      {"PK\x03\x04"sv, {}, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
  }};
  for (const auto& s : table) {
    if (matches(data, s)) return std::string(s.type);
  }
  if (isMP4(data)) return "video/mp4";

  for (unsigned char c : data) {
    if (isBinary(c)) return "application/octet-stream";
  }
  return "text/plain";
}

base::Result<std::string> ConvertImage(std::string_view imageBytes) {
  // Decoding and encoding take a while: a coroutine has them done on the pool for blocking work.
  if (base::fiber::OnFiber()) return base::fiber::Blocking([&] { return ConvertImage(imageBytes); });
  // The format is judged by the bytes themselves, so a file name or declared type has no influence
  // on what is accepted.
  const std::string type = SniffContentType(imageBytes);
  std::string_view format;
  if (type == "image/bmp") format = "bmp";
  else if (type == "image/gif") format = "gif";
  else if (type == "image/png") format = "png";
  else if (type == "image/jpeg") format = "jpeg";
  else return base::Fail(fmt::format("{} is not a supported image type", type), "image");

  // stb_image takes the length as an int, so a larger size would not survive the casts below.
  if (imageBytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Fail(fmt::format("{}: image too large", format), "image");
  }
  // The header first: a small file may declare a picture whose pixels would not fit in memory.
  int infoW = 0, infoH = 0, infoChannels = 0;
  // The product is computed in 64 bits: 50,000 by 50,000 is 2.5 billion, beyond a 32-bit int. A
  // header that cannot be read is let through here, and the decoder below reports the reason.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(imageBytes.data()), static_cast<int>(imageBytes.size()),
                            &infoW, &infoH, &infoChannels) != 0 &&
      static_cast<int64_t>(infoW) * static_cast<int64_t>(infoH) > kMaxImagePixels) {
    return base::Fail(fmt::format("{}: image is larger than 50 megapixels", format), "image");
  }
  // Native channel count, so that grey, grey+alpha, RGB and RGBA images keep their pixels.
  // For a GIF this is its first frame.
  int w = 0, h = 0, channels = 0;
  // The final 0 asks for the channels the image has; channels then tells the encoder how many
  // bytes each pixel takes.
  std::unique_ptr<stbi_uc, ImageFree> pixels(stbi_load_from_memory(
      reinterpret_cast<const stbi_uc*>(imageBytes.data()), static_cast<int>(imageBytes.size()), &w, &h, &channels, 0));
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return base::Fail(fmt::format("{}: {}", format, why != nullptr ? why : "invalid image"), "image");
  }

  std::string png;
  // The rows are packed without padding, so the stride is width times channels: 300 bytes for 100
  // RGB pixels.
  if (stbi_write_png_to_func(appendBytes, &png, w, h, channels, pixels.get(), w * channels) == 0) {
    return base::Fail("png: encoding failed", "image");
  }
  return png;
}

}  // namespace AWSHelpers
