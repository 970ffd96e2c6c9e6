// Keys the object client accepts, and that a refused key or bucket name never reaches the store:
// the client here talks to a fake on loopback that records every request.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "support/fake_http_server.h"

namespace {

TEST(ObjectKeys, OnlyPlainKeysNameAnObject) {
  struct Case {
    std::string key;
    bool plain;
  } cases[] = {
      {"", false},         {"/", false},          {"//", false},        {"/a", false},
      {"a/", false},       {"a//b", false},       {".", false},         {"..", false},
      {"./a", false},      {"a/.", false},        {"a/./b", false},     {"../a", false},
      {"a/..", false},     {"a/../b", false},     {"a", true},          {"slides/1.png", true},
      {".a/b.", true},     {"a/..b/c..", true},   {"...", true},        {"receipts/1/2/3.JPG", true},
      {"dir/a file+name&x.bin", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AWSHelpers::IsPlainObjectKey(c.key), c.plain) << '"' << c.key << '"';
}

class RefusedKeys : public ::testing::Test {
 protected:
  RefusedKeys()
      : store([](const testsupport::FakeRequest&) { return testsupport::FakeResponse{.status = 200, .body = ""}; }) {
    auto cfg = std::make_shared<AWSHelpers::AWSConfig>();
    cfg->region = "us-east-1";
    cfg->s3Endpoint = store.url();
    cfg->maxAttempts = 1;
    cfg->credentials = std::make_shared<AWSHelpers::CredentialsProvider>(AWSHelpers::Credentials{"id", "secret", ""});
    client = std::make_unique<AWSHelpers::S3Client>(cfg);
  }
  testsupport::FakeHttpServer store;
  std::unique_ptr<AWSHelpers::S3Client> client;
};

template <class R>
void expectRefused(const R& r, std::string_view what, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_TRUE(r.error().Is("s3")) << what << ": " << r.error().kind;
  EXPECT_NE(r.error().message.find(text), std::string::npos) << what << ": " << r.error().message;
}

TEST_F(RefusedKeys, EveryVerbRefusesWithoutARequest) {
  const std::string b = "bucket";
  for (const std::string key : {"", "/", "a/", "/a", "a//b", "a/./b", "a/../b", ".."}) {
    SCOPED_TRACE('"' + key + '"');
    const std::string_view bad = "invalid object key";
    expectRefused(client->PutObject(b, key, "body", "text/plain"), "put", bad);
    expectRefused(client->GetObject(b, key), "get", bad);
    expectRefused(client->GetObjectWithInfo(b, key), "get with info", bad);
    expectRefused(client->DeleteObject(b, key), "delete", bad);
    expectRefused(client->DeleteObjects(b, {"fine/key", key}), "batch delete", bad);
    expectRefused(client->CreateMultipartUpload(b, key, "text/plain"), "create upload", bad);
    expectRefused(client->UploadPart(b, key, "upload-id", 1, "part"), "upload part", bad);
    expectRefused(client->CompleteMultipartUpload(b, key, "upload-id", {"etag"}), "complete upload", bad);
    expectRefused(client->AbortMultipartUpload(b, key, "upload-id"), "abort upload", bad);
  }
  // An empty bucket name, or one with a slash, would address the service or another path.
  for (const std::string bucket : {"", "a/b"}) {
    SCOPED_TRACE('"' + bucket + '"');
    expectRefused(client->GetObject(bucket, "fine/key"), "get", "invalid bucket name");
    expectRefused(client->ListObjectsV2(bucket, "fine/", "", 0), "list", "invalid bucket name");
  }
  // A prefix delete of nothing would be the whole bucket.
  expectRefused(AWSHelpers::internal::deleteS3Prefix(*client, b, "", 0), "prefix delete", "empty prefix");
  EXPECT_TRUE(store.requests().empty());

  // The fake is reached by a plain key, so the silence above is the client's.
  EXPECT_TRUE(client->GetObject(b, "fine/key").has_value());
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].path(), "/bucket/fine/key");
}

}  // namespace
