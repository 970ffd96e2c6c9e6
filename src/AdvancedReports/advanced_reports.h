#pragma once
#include <memory>

#include "base/error.h"
#include "core/redis.h"

namespace AdvancedReports {

// Registers the reporting database's data-source views.
base::Status CreateAndUpdateDataSources();
// Keeps the Redis client and the report bucket (REPORT_S3_BUCKET).
void InitAdvancedReports(std::shared_ptr<core::RedisClient> client);

}  // namespace AdvancedReports
