// The storage helpers against the local S3 server (scripts/services exports FB_S3_ENDPOINT,
// FB_S3_BUCKET and its credentials). Every test works under a prefix of its own, so that runs
// beside each other do not meet.
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include <stb_image_write.h>

#include <gtest/gtest.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"

namespace {

using namespace std::string_literals;

// SetUp connects and picks the prefix, the tests build their keys from it, and TearDown deletes
// whatever is left under it. Without a configured endpoint the tests are skipped, not failed.
class S3 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("FB_S3_ENDPOINT");
    if (ep == nullptr || *ep == '\0') {
      GTEST_SKIP() << "FB_S3_ENDPOINT is not set: source .state/services.env (scripts/services start runs the local "
                      "S3 server)";
    }
    auto c = AWSHelpers::GetAWSS3Client();
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client = *c;
    std::random_device rd;
    // The closing slash keeps runs apart when one number begins like another: "test-1-2/" does not
    // match keys under "test-1-23/".
    prefix = "test-" + std::to_string(rd()) + "-" + std::to_string(rd()) + "/";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when client is still null. The result is dropped,
    // so a failed cleanup does not fail the test.
    if (client) (void)AWSHelpers::internal::deleteS3Prefix(*client, bucket(), prefix, 0);
  }
  static const std::string& bucket() { return AWSHelpers::ApplicationBucket(); }

  // Follows the continuation token until it comes back empty, starting with an empty one for the
  // first page. A failed listing is recorded as a test failure and the keys gathered so far are
  // returned, since ASSERT can't be used in a function that returns a value.
  std::vector<std::string> keysUnder(const std::string& p) {
    std::vector<std::string> keys;
    std::string token;
    do {
      auto page = client->ListObjectsV2(bucket(), p, token, 0);
      EXPECT_TRUE(page.has_value()) << page.error().message;
      if (!page) break;
      keys.insert(keys.end(), page->keys.begin(), page->keys.end());
      token = page->nextContinuationToken;
    } while (!token.empty());
    return keys;
  }

  std::shared_ptr<AWSHelpers::S3Client> client;
  std::string prefix;
};

// Yields `total` bytes of a pattern in uneven pieces, then fails when failAt is reached.
struct PatternReader {
  size_t total;
  // The default is out of reach, so a reader made with only a total never fails.
  size_t failAt = SIZE_MAX;
  size_t pos = 0;
  // The product alone repeats every 256 bytes, which would hide parts that were swapped. The
  // second term shifts the pattern: the byte at 5 MiB is 255 instead of 0, so a second part
  // differs from the first.
  static char at(size_t i) { return static_cast<char>((i * 31 + i / 4099) & 0xff); }
  base::Result<size_t> operator()(char* buf, size_t len) {
    if (pos >= failAt) return base::Fail("reader broke", "test");
    // Limiting the piece to failAt - pos delivers every byte before the failure point first; the
    // next call then fails. At the end total - pos is 0, which signals the end of the data. With a
    // large buffer, 1 MiB comes as 777777, 270799 and then 0 bytes.
    size_t n = std::min({len, total - pos, size_t{777'777}, failAt - pos});
    for (size_t i = 0; i < n; ++i) buf[i] = at(pos + i);
    pos += n;
    return n;
  }
  static std::string expected(size_t total) {
    std::string s(total, '\0');
    for (size_t i = 0; i < total; ++i) s[i] = at(i);
    return s;
  }
};

TEST_F(S3, WholeObjectRoundTripAndMissingKey) {
  const std::string body = "binary \x00\x01\xff and text"s;
  // The space, plus and ampersand have to survive the encoding of the request path.
  const std::string key = prefix + "dir/a file+name&x.bin";
  ASSERT_TRUE(AWSHelpers::UploadFileToS3(body, key));

  auto got = AWSHelpers::DownloadSlideFromS3(key);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, body);
  auto again = AWSHelpers::DownloadFileFromS3WithBucket(key, bucket());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, body);

  auto missing = AWSHelpers::DownloadSlideFromS3(prefix + "nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is("s3"));
  EXPECT_EQ(missing.error().code, 404);
  EXPECT_NE(missing.error().message.find("NoSuchKey"), std::string::npos) << missing.error().message;
}

// An empty key would be the bucket itself: its listing of every food bank's keys. It, and a key
// with an empty or dot segment, is a storage error like a missing object, and touches nothing.
TEST_F(S3, KeysThatAreNotPlainObjectKeysReachNothing) {
  const std::string key = prefix + "kept";
  ASSERT_TRUE(AWSHelpers::UploadFileToS3("kept", key));
  // Several of these would name the kept object if slashes were merged or dots resolved: prefix +
  // "x/../kept" would become the real key. The upload and delete attempts below could then change
  // it.
  for (const std::string& bad : {""s, prefix, prefix + "/kept", prefix + "./kept", prefix + "x/../kept", "/" + key}) {
    SCOPED_TRACE('"' + bad + '"');
    for (auto got : {AWSHelpers::DownloadSlideFromS3(bad), AWSHelpers::DownloadFileFromS3WithBucket(bad, bucket())}) {
      ASSERT_FALSE(got.has_value()) << got->substr(0, 200);
      EXPECT_TRUE(got.error().Is("s3"));
    }
    auto info = client->GetObjectWithInfo(bucket(), bad);
    ASSERT_FALSE(info.has_value()) << info->body.substr(0, 200);
    EXPECT_FALSE(AWSHelpers::UploadFileToS3("overwritten", bad).has_value());
    EXPECT_FALSE(AWSHelpers::DeleteFileFromS3(bad).has_value());
    EXPECT_FALSE(AWSHelpers::DeleteSlidesFromS3({bad}).has_value());
  }
  EXPECT_FALSE(AWSHelpers::DownloadFileFromS3WithBucket(key, "").has_value());
  // The unchanged body rules out an overwrite or a delete, and the listing rules out a stray
  // object stored under some cleaned-up key.
  auto kept = AWSHelpers::DownloadSlideFromS3(key);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, "kept");
  EXPECT_EQ(keysUnder(prefix), std::vector<std::string>{key});
}

TEST_F(S3, StreamedUploadsArriveWhole) {
  // One plain upload, a body of exactly one part, and three parts (5, 5 and 2 MiB).
  for (size_t size : {size_t{1} << 20, AWSHelpers::kUploadPartSize, size_t{12} << 20}) {
    SCOPED_TRACE(size);
    const std::string key = prefix + "stream-" + std::to_string(size);
    PatternReader reader{size};
    // std::ref passes this very reader, so its position lives in one place and is not copied along
    // with the callable.
    auto st = AWSHelpers::StreamUploadToS3(logging::Context::Background(), key, std::ref(reader), "text/csv");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto got = AWSHelpers::DownloadSlideFromS3(key);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), size);
    // A plain comparison keeps up to 12 MiB of binary data out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(*got == PatternReader::expected(size));
  }
}

TEST_F(S3, FailingStreamLeavesNoObjectAndReturnsTheReadersError) {
  // Fails inside the third part, after two parts have gone up.
  for (size_t failAt : {size_t{11} << 20, size_t{3} << 20}) {
    SCOPED_TRACE(failAt);
    const std::string key = prefix + "broken-" + std::to_string(failAt);
    // The total of 20 MiB lies beyond both failure points, so the reader always breaks before its
    // data ends. At 3 MiB it breaks before the first part is full.
    PatternReader reader{size_t{20} << 20, failAt};
    auto st = AWSHelpers::StreamUploadToS3(logging::Context::Background(), key, std::ref(reader), "text/csv");
    ASSERT_FALSE(st.has_value());
    // The caller must get the reader's own error, not one from the storage side.
    EXPECT_EQ(st.error().message, "reader broke");
    EXPECT_TRUE(keysUnder(key).empty());
    EXPECT_FALSE(AWSHelpers::DownloadSlideFromS3(key).has_value());
  }
}

TEST_F(S3, ListingFollowsContinuationAndPrefixDeleteClearsEveryPage) {
  std::set<std::string> want;
  for (int i = 0; i < 5; ++i) {
    std::string key = prefix + "p/item-" + std::to_string(i);
    ASSERT_TRUE(AWSHelpers::UploadFileToS3("x", key));
    want.insert(key);
  }
  // This key shares the text "p" but not "p/", so it would vanish if the delete dropped the slash
  // from its prefix.
  const std::string outside = prefix + "pq-survives";
  ASSERT_TRUE(AWSHelpers::UploadFileToS3("y", outside));

  std::set<std::string> seen;
  std::string token;
  int pages = 0;
  // Five keys at two per page come as 2, 2 and 1, hence three pages. The limit of 10 stops the
  // loop if the token never becomes empty.
  do {
    auto page = client->ListObjectsV2(bucket(), prefix + "p/", token, 2);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_LE(page->keys.size(), 2u);
    seen.insert(page->keys.begin(), page->keys.end());
    token = page->nextContinuationToken;
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, want);

  // The page size of 2 is smaller than the five keys, so the delete has to go beyond its first
  // page.
  ASSERT_TRUE(AWSHelpers::internal::deleteS3Prefix(*client, bucket(), prefix + "p/", 2));
  EXPECT_TRUE(keysUnder(prefix + "p/").empty());
  EXPECT_EQ(keysUnder(prefix), std::vector<std::string>{outside});

  // Nothing under the prefix: one listing, no delete, no error.
  EXPECT_TRUE(AWSHelpers::DeleteS3Prefix(logging::Context::Background(), prefix + "p/"));
}

TEST_F(S3, DeletesOfOneKeyAndOfABatch) {
  std::vector<std::string> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back(prefix + "slide-" + std::to_string(i));
    ASSERT_TRUE(AWSHelpers::UploadFileToS3("s", batch.back()));
  }
  const std::string single = prefix + "single";
  ASSERT_TRUE(AWSHelpers::UploadFileToS3("s", single));

  ASSERT_TRUE(AWSHelpers::DeleteSlidesFromS3(batch));
  ASSERT_TRUE(AWSHelpers::DeleteFileFromS3(single));
  EXPECT_TRUE(keysUnder(prefix).empty());
}

TEST_F(S3, SlideUploadStoresThePNGUnderTheSlideKey) {
  // A random slide id keeps parallel runs apart in the shared bucket's slides/ folder.
  std::random_device rd;
  // The id lies between 1,000,000,000 and 1,999,999,999.
  const int64_t slideID = 1'000'000'000 + static_cast<int64_t>(rd() % 1'000'000'000);
  std::string bmp;
  const unsigned char px[] = {1, 2, 3, 4, 5, 6};
  // The input is a BMP, so the PNG found in the store below shows that the upload converted it.
  stbi_write_bmp_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                         &bmp, 2, 1, 3, px);

  auto key = AWSHelpers::UploadSlideToS3(bmp, slideID);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(*key, "slides/" + std::to_string(slideID) + ".png");
  auto stored = AWSHelpers::DownloadSlideFromS3(*key);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(AWSHelpers::SniffContentType(*stored), "image/png");
  // The key is outside this test's prefix, so TearDown would not remove it.
  EXPECT_TRUE(AWSHelpers::DeleteFileFromS3(*key));

  // A refused image stores nothing.
  auto refused = AWSHelpers::UploadSlideToS3("not an image", slideID + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "text/plain is not a supported image type");
  EXPECT_FALSE(AWSHelpers::DownloadSlideFromS3("slides/" + std::to_string(slideID + 1) + ".png").has_value());
}

}  // namespace
