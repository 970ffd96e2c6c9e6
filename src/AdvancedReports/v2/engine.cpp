#include "AdvancedReports/v2/engine.h"

#include "core/internal_secret.h"

namespace AdvancedReportsV2 {
namespace {
std::shared_ptr<core::RedisClient> v2Redis;
std::string v2S3Bucket;
}  // namespace

base::Status SeedComponentCatalog() { return {}; }

void SetRedisAndBucket(std::shared_ptr<core::RedisClient> client, std::string bucket) {
  v2Redis = std::move(client);
  v2S3Bucket = std::move(bucket);
}

http::HandlerFunc requiresReportInternalSecret() {
  return core::RequireInternalSecret(
      {.envName = "REPORT_INTERNAL_API_SECRET",
       .notConfiguredLog = "Report internal API secret not configured; rejecting internal report request"});
}

void RegisterInternalRoutes(http::RouterGroup&) {}

}  // namespace AdvancedReportsV2
