#pragma once
#include <memory>

#include "core/redis.h"

namespace Purchases {

// The purchases package's Redis client, set by start-up before the listeners open.
void SetRedisClient(std::shared_ptr<core::RedisClient> client);

// Requeues receipts abandoned by an instance and fails those processing for too long.
void HeartBeat();

}  // namespace Purchases
