#pragma once
#include <memory>
#include <string>

#include "base/error.h"
#include "core/redis.h"
#include "http/http.h"

namespace AdvancedReportsV2 {

// Inserts or updates the built-in report component catalogue.
base::Status SeedComponentCatalog();

// The engine's Redis client and report bucket, set by start-up before the listeners open.
void SetRedisAndBucket(std::shared_ptr<core::RedisClient> client, std::string bucket);

// Starts the report-run heartbeat as a background task and returns at once.
void HeartbeatAsync();

// Guard of the /internal/reports group (REPORT_INTERNAL_API_SECRET).
http::HandlerFunc requiresReportInternalSecret();
// Registers the report worker's routes on the guarded /internal/reports group.
void RegisterInternalRoutes(http::RouterGroup& group);

}  // namespace AdvancedReportsV2
