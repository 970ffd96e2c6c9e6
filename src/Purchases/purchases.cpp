#include "Purchases/purchases.h"

namespace Purchases {
namespace {
std::shared_ptr<core::RedisClient> redisClient;
}  // namespace

void SetRedisClient(std::shared_ptr<core::RedisClient> client) { redisClient = std::move(client); }

}  // namespace Purchases
