#include "core/locks.h"

namespace core {
namespace {

const Script& releaseIfHeldScript() {
  static const Script script(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("DEL", KEYS[1])
end
return 0)");
  return script;
}

}  // namespace

base::Result<bool> GetRedisLockWithValue(const std::string& key, std::chrono::milliseconds ttl,
                                         const std::string& holder) {
  auto client = GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  auto set = client->Set(key, holder, RedisSetOptions{.ttl = ttl, .nx = true});
  if (!set) return std::unexpected(set.error());
  auto current = client->Get(key);
  if (!current) return std::unexpected(current.error());
  return *set && *current == holder;
}

base::Status ReleaseRedisLockWithValue(const std::string& key, const logging::Context&,
                                       const std::shared_ptr<RedisClient>& client, const std::string& holder) {
  if (!client) return base::Fail("redis client is not configured", "redis");
  auto res = releaseIfHeldScript().Run(*client, {key}, {holder});
  if (!res && !IsNil(res.error())) {
    logging::Plain().Print(fmt::format("Error releasing redis lock \"{}\": {}", key, res.error().message));
    return std::unexpected(res.error());
  }
  return {};
}

}  // namespace core
