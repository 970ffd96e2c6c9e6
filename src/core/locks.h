#pragma once
// Cluster-wide locks on Redis: a key set only when absent, with a time to live and the holder's
// value; a release compares the value first, so an expired lock taken by someone else is kept.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/redis.h"
#include "observability/logging/logging.h"

namespace core {

// True only when this call set the key and it holds the holder value. Uses the process-wide client.
base::Result<bool> GetRedisLockWithValue(const std::string& key, std::chrono::milliseconds ttl,
                                         const std::string& holder);

// Deletes the key when it still holds the holder value; finding nothing to delete is no error.
base::Status ReleaseRedisLockWithValue(const std::string& key, const logging::Context& ctx,
                                       const std::shared_ptr<RedisClient>& client, const std::string& holder);

}  // namespace core
