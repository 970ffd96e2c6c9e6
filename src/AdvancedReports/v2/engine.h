#pragma once
#include <memory>
#include <string>

#include "base/error.h"
#include "core/redis.h"

namespace AdvancedReportsV2 {

// Inserts or updates the built-in report component catalogue.
base::Status SeedComponentCatalog();

// The engine's Redis client and report bucket, set by start-up before the listeners open.
void SetRedisAndBucket(std::shared_ptr<core::RedisClient> client, std::string bucket);

// Starts the report-run heartbeat as a background task and returns at once.
void HeartbeatAsync();

}  // namespace AdvancedReportsV2
