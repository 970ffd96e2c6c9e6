#include "core/lease.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "core/locks.h"

namespace core {
namespace {

const Script& renewIfHeldScript() {
  static const Script script(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("PEXPIRE", KEYS[1], ARGV[2])
end
return 0)");
  return script;
}

}  // namespace

RedisLease::RedisLease(std::string key, std::string holder, std::chrono::milliseconds ttl)
    : key_(std::move(key)), holder_(std::move(holder)), ttl_(ttl) {}

RedisLease::~RedisLease() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (held_) (void)ReleaseRedisLockWithValue(key_, logging::Context::Background(), GetRedis(), holder_);
}

Partial<bool> RedisLease::TryTake() {
  auto got = GetRedisLockWithValue(key_, ttl_, holder_);
  if (got.value && !renewer_.joinable()) {
    held_ = true;
    renewer_ = std::thread([this] { renew(); });
  }
  return got;
}

void RedisLease::renew() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, ttl_ / 3, [this] { return ending_; })) {
    lock.unlock();
    auto client = GetRedis();
    auto res = client ? renewIfHeldScript().Run(*client, {key_}, {holder_, std::to_string(ttl_.count())})
                      : base::Result<Reply>(base::Fail("redis client is not configured", "redis"));
    if (res && res->type == Reply::Type::Integer && res->integer == 0) {
      // It expired before this renewal (a stall longer than its time to live): another holder may
      // have it now, so it is no longer this one's to renew or release.
      logging::Plain().Print(fmt::format("Lost the redis lock {} before renewing it\n",
                                         base::Quoted(key_, base::QuoteEscapes::Short)));
      lock.lock();
      held_ = false;
      return;
    }
    // A failed renewal is tried again at the next turn; the time to live covers two misses.
    lock.lock();
  }
}

}  // namespace core
