#pragma once
// Object storage for the rest of the system: whole files, streamed uploads, deletes of keys, lists
// and prefixes, and lobby-display slides stored as PNG. Every write goes to the application bucket.
//
// Errors of the service (missing key, access denied, network) and the client's refusal of a key that
// is not a plain object key (an empty one included) come back unchanged from the client (see
// s3_client.h); nothing here retries, logs or translates them, except the partial-delete warning.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AWSHelpers/aws_config.h"
#include "base/error.h"
#include "observability/logging/logging.h"

namespace AWSHelpers {

class S3Client;

// The application bucket: FB_S3_BUCKET, read once (default "foodbank-app").
const std::string& ApplicationBucket();

// The client, built once from loadConfig; a failed build is not kept.
base::Result<std::shared_ptr<S3Client>> GetAWSS3Client();

// Fills buf with up to len bytes: the number written, 0 at the end of the body, or an error.
using Reader = std::function<base::Result<size_t>(char* buf, size_t len)>;

// Part size of streamed uploads and the service's part limit.
inline constexpr size_t kUploadPartSize = 5 * 1024 * 1024;
inline constexpr int kMaxUploadParts = 10000;

base::Status UploadFileToS3(std::string_view fileBytes, std::string_view key);
// Multipart upload of everything the reader yields (a body of one part goes up as one plain
// upload). When a part or the reader fails, the upload is aborted and that error returned.
base::Status StreamUploadToS3(const logging::Context& ctx, std::string_view key, const Reader& reader,
                              std::string_view contentType);
base::Result<std::string> DownloadFileFromS3WithBucket(std::string_view key, std::string_view bucket);
base::Result<std::string> DownloadSlideFromS3(std::string_view key);
base::Status DeleteFileFromS3(std::string_view key);
// One batch request for all the keys (1 to 1,000).
base::Status DeleteSlidesFromS3(const std::vector<std::string>& keys);
// Deletes every key under the prefix, one listing page and one batch delete at a time; an empty
// prefix is refused.
base::Status DeleteS3Prefix(const logging::Context& ctx, std::string_view prefix);
// Converts the image to PNG and stores it as slides/<id>.png; returns that key.
base::Result<std::string> UploadSlideToS3(std::string_view imageBytes, int64_t slideID);

// The most pixels a picture may have to be converted.
inline constexpr int64_t kMaxImagePixels = 50'000'000;

// Re-encodes a BMP, GIF (first frame), JPEG or PNG image as PNG; anything else fails with
// "<sniffed type> is not a supported image type", and so does a picture past kMaxImagePixels.
base::Result<std::string> ConvertImage(std::string_view imageBytes);

// The content type of data by the WHATWG MIME sniffing rules (first 512 bytes).
std::string SniffContentType(std::string_view data);

namespace internal {
// DeleteS3Prefix with a chosen page size (0: the service's); for tests of the paging.
base::Status deleteS3Prefix(S3Client& client, std::string_view bucket, std::string_view prefix, int pageSize);
}  // namespace internal

}  // namespace AWSHelpers
