#pragma once
// The cloud configuration shared by the object-storage and e-mail helpers of this directory.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AWSHelpers/sigv4.h"
#include "base/error.h"

namespace AWSHelpers {

// Credentials as the default chain finds them: the AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY /
// AWS_SESSION_TOKEN variables, then the profile of the shared credentials and config files, then the
// machine's role from the instance metadata service (fetched on first use and again before it expires).
class CredentialsProvider {
 public:
  // Fixed credentials from the environment or a shared file.
  explicit CredentialsProvider(Credentials fixed);
  // Role credentials from the instance metadata service at this address ("http://169.254.169.254").
  explicit CredentialsProvider(std::string metadataEndpoint);

  base::Result<Credentials> Retrieve();

 private:
  base::Result<Credentials> fetchRole();

  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::string metadataEndpoint_;  // empty for fixed credentials
  std::chrono::system_clock::time_point expires_{};
};

struct AWSConfig {
  std::string region;
  std::string s3Endpoint;  // FB_S3_ENDPOINT; empty: the region's AWS S3 service
  int maxAttempts = 3;     // per request, transient failures only
  std::shared_ptr<CredentialsProvider> credentials;
};

// The process's configuration, loaded on first use; a failed load is not kept.
base::Result<std::shared_ptr<const AWSConfig>> loadConfig();

namespace internal {
// One pass of the default chain over the current environment, not cached; for tests.
base::Result<std::shared_ptr<const AWSConfig>> loadConfigUncached();
}  // namespace internal

}  // namespace AWSHelpers
