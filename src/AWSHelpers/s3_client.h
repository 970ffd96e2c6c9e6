#pragma once
// A small S3 client: the REST calls the storage helpers need, signed with Signature Version 4.
//
// Errors: a service answer other than success is kind "s3" with the HTTP status as code and the text
// "operation error S3: <Op>, https response error StatusCode: <n>, api error <Code>: <Message>";
// a failure to reach the service is kind "s3.transport". Transient failures (transport errors, 500,
// 502, 503, 504) are tried again up to the configuration's attempt count before they are returned.
//
// Every call that names an object refuses a key that is not a plain object key (IsPlainObjectKey),
// and every call an empty bucket name or one with a "/": such a name would address the bucket itself
// (its listing) or the service, not an object. The refusal is kind "s3" with code 0 and the text
// "operation error S3: <Op>, invalid object key <key>" (or "invalid bucket name"); nothing is sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AWSHelpers/aws_config.h"
#include "base/error.h"

namespace AWSHelpers {

class S3Client {
 public:
  explicit S3Client(std::shared_ptr<const AWSConfig> config);

  // contentType empty: the request carries none.
  base::Status PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                         std::string_view contentType = {});
  base::Result<std::string> GetObject(std::string_view bucket, std::string_view key);
  // An object with what the service stored beside it.
  struct Object {
    std::string body;
    std::string contentType;              // empty when none was stored
    std::optional<uint64_t> contentLength;  // as the service announced it
  };
  base::Result<Object> GetObjectWithInfo(std::string_view bucket, std::string_view key);
  base::Status DeleteObject(std::string_view bucket, std::string_view key);
  // One batch request (1 to 1,000 keys); the number of keys the answer lists as deleted.
  base::Result<size_t> DeleteObjects(std::string_view bucket, const std::vector<std::string>& keys);

  struct ListPage {
    std::vector<std::string> keys;
    std::vector<std::string> commonPrefixes;  // with a delimiter: the "folders" of this page
    std::string nextContinuationToken;        // empty on the last page
  };
  // One page of keys under the prefix; maxKeys 0 leaves the page size to the service (1,000).
  base::Result<ListPage> ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                       std::string_view continuationToken, int maxKeys = 0);
  // The same with a delimiter: keys below the next delimiter are rolled up into commonPrefixes.
  base::Result<ListPage> ListObjectsV2(std::string_view bucket, std::string_view prefix, std::string_view delimiter,
                                       std::string_view continuationToken, int maxKeys);

  // Multipart upload: the upload id, each part's ETag, then complete or abort.
  base::Result<std::string> CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                                  std::string_view contentType);
  base::Result<std::string> UploadPart(std::string_view bucket, std::string_view key, std::string_view uploadID,
                                       int partNumber, std::string_view body);
  base::Status CompleteMultipartUpload(std::string_view bucket, std::string_view key, std::string_view uploadID,
                                       const std::vector<std::string>& etags);
  base::Status AbortMultipartUpload(std::string_view bucket, std::string_view key, std::string_view uploadID);

  const AWSConfig& Config() const { return *config_; }

 private:
  struct Call;
  struct Answer;
  base::Result<Answer> do_(const Call& call);

  std::shared_ptr<const AWSConfig> config_;
  std::string scheme_;    // "https" or "http"
  std::string hostPort_;  // the endpoint's authority; empty: the region's AWS address
  bool pathStyle_ = false;
};

// True for a key of one object: not empty, and each "/"-separated segment neither empty (a leading,
// trailing or doubled "/") nor "." nor "..".
bool IsPlainObjectKey(std::string_view key);

// The text form of an S3 XML answer's element values, entities decoded; exposed for tests.
std::vector<std::string> XMLValues(std::string_view xml, std::string_view element);

}  // namespace AWSHelpers
