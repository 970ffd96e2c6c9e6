#include "AdvancedReports/v2/engine.h"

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

}  // namespace AdvancedReportsV2
