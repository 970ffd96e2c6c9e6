/*
 * Offers storage operations by key on top of one S3Client shared by the whole process. The
 * functions obtain that client first, return its error if it cannot be built, and otherwise
 * forward to it, mostly with the application bucket. A streamed upload reads one part ahead to
 * choose between a plain put and a multipart upload. Deleting a prefix alternates between listing
 * a page and deleting its keys until no continuation token is left.
 */
#include "AWSHelpers/s3_helper.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"

namespace AWSHelpers {
namespace {

constexpr std::string_view kDefaultBucket = "foodbank-app";

// Fills buf from the reader until it is full or the body ends.
base::Result<size_t> fill(const Reader& reader, std::string& buf, size_t want) {
  // The buffer gets its full size first so that the reader can write straight into it, and is cut
  // to the bytes received at the end. A reader may give less than asked without being finished:
  // reads of 3 MiB and 2 MiB together fill a 5 MiB part. Only a 0 or an error stops the loop
  // early.
  buf.resize(want);
  size_t got = 0;
  while (got < want) {
    auto n = reader(buf.data() + got, want - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return got;
}

}  // namespace

const std::string& ApplicationBucket() {
  static const std::string bucket = [] {
    const char* v = std::getenv("FB_S3_BUCKET");
    // A variable that is set but empty counts as unset.
    return v == nullptr || *v == '\0' ? std::string(kDefaultBucket) : std::string(v);
  }();
  return bucket;
}

base::Result<std::shared_ptr<S3Client>> GetAWSS3Client() {
  static std::mutex mu;
  static std::shared_ptr<S3Client> client;
  // Held while the configuration loads, so callers arriving together wait for one client instead
  // of building several.
  std::lock_guard lock(mu);
  if (client) return client;
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  client = std::make_shared<S3Client>(*cfg);
  return client;
}

base::Status UploadFileToS3(std::string_view fileBytes, std::string_view key) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  return (*client)->PutObject(ApplicationBucket(), key, fileBytes);
}

base::Status StreamUploadToS3(const logging::Context& /*ctx*/, std::string_view key, const Reader& reader,
                              std::string_view contentType) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  S3Client& s3 = **client;
  const std::string& bucket = ApplicationBucket();

  // part is the one to send now and next the one after it; an empty next means that part is the
  // last.
  std::string part, next;
  if (auto n = fill(reader, part, kUploadPartSize); !n) return std::unexpected(n.error());
  // A body that fits in one part needs no multipart upload; a full first part needs a look ahead.
  if (part.size() == kUploadPartSize) {
    if (auto n = fill(reader, next, kUploadPartSize); !n) return std::unexpected(n.error());
  }
  // This also takes an empty body, stored as an object of zero bytes, and one of exactly
  // kUploadPartSize, where the look ahead finds nothing.
  if (next.empty()) return s3.PutObject(bucket, key, part, contentType);

  auto uploadID = s3.CreateMultipartUpload(bucket, key, contentType);
  if (!uploadID) return std::unexpected(uploadID.error());
  // Any failure from here on discards the parts already sent.
  auto fail = [&](const base::Error& e) -> base::Status {
    (void)s3.AbortMultipartUpload(bucket, key, *uploadID);
    // The caller gets the error that caused the abort, whatever the abort itself returned.
    return std::unexpected(e);
  };

  std::vector<std::string> etags;
  // A 12 MiB body starts with 5 MiB in part and 5 in next. After the first upload they hold 5 and
  // 2, after the second 2 and nothing, and after the third part is empty and the loop ends.
  while (!part.empty()) {
    // Checked before sending, so exactly kMaxUploadParts parts still pass: 10,000 parts of 5 MiB,
    // or 50,000 MiB.
    if (static_cast<int>(etags.size()) >= kMaxUploadParts) {
      return fail(base::Error(fmt::format("exceeded total allowed configured MaxUploadParts ({}). Adjust PartSize to "
                                          "fit in this limit",
                                          kMaxUploadParts),
                              "s3"));
    }
    auto etag = s3.UploadPart(bucket, key, *uploadID, static_cast<int>(etags.size()) + 1, part);
    if (!etag) return fail(etag.error());
    etags.push_back(std::move(*etag));
    // Swapping moves the data on without copying it. Below, a part that is not full was the last
    // one, so the reader is not called again after its end.
    part.swap(next);
    next.clear();
    if (part.size() == kUploadPartSize) {
      if (auto n = fill(reader, next, kUploadPartSize); !n) return fail(n.error());
    }
  }
  if (auto st = s3.CompleteMultipartUpload(bucket, key, *uploadID, etags); !st) return fail(st.error());
  return {};
}

base::Result<std::string> DownloadFileFromS3WithBucket(std::string_view key, std::string_view bucket) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  return (*client)->GetObject(bucket, key);
}

base::Result<std::string> DownloadSlideFromS3(std::string_view key) {
  return DownloadFileFromS3WithBucket(key, ApplicationBucket());
}

base::Status DeleteFileFromS3(std::string_view key) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  return (*client)->DeleteObject(ApplicationBucket(), key);
}

base::Status DeleteSlidesFromS3(const std::vector<std::string>& keys) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  auto deleted = (*client)->DeleteObjects(ApplicationBucket(), keys);
  if (!deleted) return std::unexpected(deleted.error());
  // A partial delete still counts as success: with 5 keys requested and 3 deleted, the caller gets
  // no error, only the log line.
  if (*deleted < keys.size()) {
    logging::Plain().Print(fmt::format("Warning, failed to delete all slides from slideshow. Requested: {}. Deleted {}",
                                       keys.size(), *deleted));
  }
  return {};
}

namespace internal {
base::Status deleteS3Prefix(S3Client& client, std::string_view bucket, std::string_view prefix, int pageSize) {
  // An empty prefix would be every object of the bucket, every food bank's.
  if (prefix.empty()) return base::Fail("DeleteS3Prefix: refused an empty prefix", "s3");
  std::string token;
  do {
    // The first round has an empty token and starts at the beginning. S3 lists at most 1,000 keys
    // a page, which is also the most one batch delete takes, so a page fits into one request.
    auto page = client.ListObjectsV2(bucket, prefix, token, pageSize);
    if (!page) return std::unexpected(page.error());
    // Per-key failures inside a successful batch answer are not looked at.
    if (!page->keys.empty()) {
      if (auto n = client.DeleteObjects(bucket, page->keys); !n) return std::unexpected(n.error());
    }
    // The token alone decides whether to go on; a page without keys does not end the loop.
    token = std::move(page->nextContinuationToken);
  } while (!token.empty());
  return {};
}
}  // namespace internal

base::Status DeleteS3Prefix(const logging::Context& /*ctx*/, std::string_view prefix) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  return internal::deleteS3Prefix(**client, ApplicationBucket(), prefix, 0);
}

base::Result<std::string> UploadSlideToS3(std::string_view imageBytes, int64_t slideID) {
  auto client = GetAWSS3Client();
  if (!client) return std::unexpected(client.error());
  // Conversion comes before the upload, so a picture that cannot be converted leaves a stored
  // slide untouched. The key depends only on the id: slide 42 is slides/42.png, and uploading it
  // again replaces it.
  auto png = ConvertImage(imageBytes);
  if (!png) return std::unexpected(png.error());
  std::string key = fmt::format("{}/{}.png", "slides", slideID);
  if (auto st = (*client)->PutObject(ApplicationBucket(), key, *png); !st) return std::unexpected(st.error());
  return key;
}

}  // namespace AWSHelpers
