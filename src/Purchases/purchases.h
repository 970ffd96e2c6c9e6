#pragma once
#include <memory>

#include "core/redis.h"

namespace Purchases {

// The purchases package's Redis client, set by start-up before the listeners open.
void SetRedisClient(std::shared_ptr<core::RedisClient> client);

}  // namespace Purchases
