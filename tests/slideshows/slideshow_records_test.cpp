// The slideshow records in-process: validation and the change calculation of an edited slide
// list, activation codes, the display-deleted time text, progress messages and the picture cap.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "AWSHelpers/s3_helper.h"
#include "base/random.h"
#include "slideshows/SlideShowClient.h"
#include "slideshows/slideshow.h"
#include "slideshows/slideshow_conversion_job.h"

namespace {

using slideshows::SlideShow;
using slideshows::SlideShowSlide;

TEST(SlideshowVerify, SortsInPlaceAndReportsTheLowestDuplicate) {
  SlideShow empty;
  EXPECT_EQ(empty.verify().error().message, "slideshow has no slides");

  // Sorted, the positions read -1, 3, 3, 7, 7, so the error names 3 although a slide at 7 comes
  // first in the list.
  SlideShow s{.Slides = {{.ID = 1, .SlidePos = 7}, {.ID = 2, .SlidePos = 3}, {.ID = 3, .SlidePos = 3},
                         {.ID = 4, .SlidePos = 7}, {.ID = 5, .SlidePos = -1}}};
  auto st = s.verify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "duplicates slides with position 3 detected");

  // A gap between positions and a negative duration both pass; only the order changes, position 0
  // moving ahead of 9.
  SlideShow ok{.Slides = {{.ID = 1, .SlidePos = 9, .Duration = -4}, {.ID = 2, .SlidePos = 0}}};
  ASSERT_TRUE(ok.verify());
  EXPECT_EQ(ok.Slides[0].ID, 2);
  EXPECT_EQ(ok.Slides[1].ID, 1);
}

TEST(SlideshowChanges, StoredPicturesAndKindsWinAndForeignIdsBecomeNewSlides) {
  const std::vector<SlideShowSlide> stored = {
      {.ID = 10, .SlidePos = 0, .Duration = 5, .ImgPath = "slides/10.png", .Kind = "image"},
      {.ID = 11, .SlidePos = 1, .Duration = 5, .ImgPath = "", .Kind = "live_queue"},
      {.ID = 12, .SlidePos = 2, .Duration = 5, .ImgPath = "slides/12.png", .Kind = "image"},
  };
  std::vector<SlideShowSlide> requested = {
      {.ID = 10, .SlidePos = 0, .Duration = 5, .ImgPath = "evil", .Kind = "live_queue"},  // unchanged
      {.ID = 11, .SlidePos = 4, .Duration = 5, .Kind = "image"},                           // moved
      {.ID = 99, .SlidePos = 5, .Duration = 6, .ImgPath = "evil", .Kind = "live_queue"},   // foreign
      {.ID = 0, .SlidePos = 6, .Duration = 7, .Hash = "h"},                                // new
  };
  // The call also rewrites requested: for slide 10 the stored ImgPath and Kind replace the sent
  // ones. It differs from its stored row in just those two fields, so it ends up in none of the
  // three lists.
  auto c = slideshows::calculateChangeInSlides(stored, requested);
  ASSERT_EQ(c.changed.size(), 1u);
  EXPECT_EQ(c.changed[0].ID, 11);
  EXPECT_EQ(c.changed[0].Kind, "live_queue");
  ASSERT_EQ(c.added.size(), 2u);
  // ID 99 is not among the stored slides, so it is handled like the slide with ID 0: the sent path
  // and kind give way to an empty path and "image".
  for (const auto& a : c.added) {
    EXPECT_EQ(a.Kind, "image");
    EXPECT_EQ(a.ImgPath, "");
  }
  EXPECT_EQ(c.added[1].Hash, "h");
  ASSERT_EQ(c.removed.size(), 1u);
  EXPECT_EQ(c.removed[0].ID, 12);
  EXPECT_EQ(requested[0].ImgPath, "slides/10.png");
}

TEST(SlideshowRecords, JSONLeavesOutWhatIsEmptyAndHashesAreLowerHex) {
  SlideShow s{.ID = 1, .FoodbankID = 2, .Name = "n", .Updated = 3};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(), R"({"id":1,"foodbankID":2,"name":"n","updated_unix":3})");
  s.Slides.push_back({.ID = 4, .SlidePos = 0, .Duration = 10, .ImgPath = "k", .Kind = "image", .Format = "webp"});
  // ImgPath and Format are set yet stay out of the JSON, while pos is written even when it is 0.
  EXPECT_EQ(nlohmann::ordered_json(s)["slides"][0].dump(), R"({"id":4,"pos":0,"duration":10,"kind":"image"})");
  EXPECT_EQ(slideshows::calculateSHA256ForSlide("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(s.Slides[0].ContentType(), "image/webp");
  EXPECT_EQ((SlideShowSlide{.Format = "WEBP"}).ContentType(), "image/png");
  // An empty Kind counts as a picture slide.
  EXPECT_TRUE((SlideShowSlide{.Kind = ""}).HasImage());
}

TEST(ActivationCodes, SixDigitsEachUsed) {
  ASSERT_TRUE(base::OpenRandomSource("/dev/urandom"));
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = slideshows::drawActivationCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char ch : *code) {
      ASSERT_TRUE(ch >= '0' && ch <= '9') << *code;
      seen.insert(ch);
    }
  }
  // 200 codes give 1200 digits. With an even draw the chance that some digit is missing is around
  // 10 to the power of -54, so a failure here points to a skewed or narrowed range.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(DisplayDeleted, TimeTextHasTheMonotonicReading) {
  const std::string text = slideshows::displayDeletedTimeText();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} \S+ m=[+-]\d+\.\d{9})")))
      << text;
}

TEST(SlideJobProgress, StatusCodesAndSteps) {
  using slideshows::SlideConversionJob;
  struct Case {
    const char* name;
    SlideConversionJob job;
    int status, step;
  };
  // Queued gives 1 on the first try but 3 after retries, and an unknown status falls back to 1. An
  // empty or unknown stage counts as step 0.
  const Case cases[] = {
      {"claimed", {.Status = "running", .LastStage = "claimed"}, 1, 1},
      {"queued first", {.Status = "queued"}, 1, 0},
      {"retrying", {.Status = "queued", .RetryCount = 2}, 3, 0},
      {"success", {.Status = "success", .LastStage = "uploading"}, 2, 5},
      {"error", {.Status = "error", .LastStage = "rasterizing"}, -1, 3},
      {"odd status", {.Status = "paused", .LastStage = "unknown"}, 1, 0},
  };
  for (const auto& c : cases) {
    auto m = slideshows::newSlideJobProgressMessage(c.job);
    EXPECT_EQ(m.Status, c.status) << c.name;
    EXPECT_EQ(m.Step, c.step) << c.name;
    EXPECT_EQ(m.NumberOfSteps, 5) << c.name;
  }
  // Unset texts and a zero slideshow id leave their keys out instead of sending empty values.
  auto j = nlohmann::ordered_json(slideshows::newSlideJobProgressMessage({.ID = 7, .Status = "queued"}));
  EXPECT_FALSE(j.contains("stage"));
  EXPECT_FALSE(j.contains("error_message"));
  EXPECT_FALSE(j.contains("slideshow_id"));
}

TEST(SlidePictures, AHeaderPastFiftyMegapixelsIsRefusedBeforeDecoding) {
  // A BMP header declaring 8000 x 7000 pixels, with no pixel data.
  std::string bmp = std::string("BM") + std::string(12, '\0');
  bmp[10] = 54;
  std::string info(40, '\0');
  info[0] = 40;
  // Width and height are little-endian: 8000 is 0x1F40, stored as 40 1F, and the upper two bytes
  // stay zero.
  info[4] = static_cast<char>(8000 & 0xff), info[5] = static_cast<char>(8000 >> 8);
  info[8] = static_cast<char>(7000 & 0xff), info[9] = static_cast<char>(7000 >> 8);
  info[12] = 1, info[14] = 24;
  auto got = AWSHelpers::ConvertImage(bmp + info);
  ASSERT_FALSE(got);
  // 8000 x 7000 is 56 million pixels. The message names the limit, not the missing pixel data, so
  // the size check came first.
  EXPECT_EQ(got.error().message, "bmp: image is larger than 50 megapixels");
}

}  // namespace
