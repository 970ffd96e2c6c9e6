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

RedisLease::RedisLease(std::string key, std::string holder, std::chrono::milliseconds ttl,
                       const base::SteadyClock& clock)
    : key_(std::move(key)), holder_(std::move(holder)), ttl_(ttl), renewEvery_(ttl / 3), clock_(clock) {}

RedisLease::~RedisLease() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  // A lease lost to failed renewals may still be this holder's key; the release compares the value.
  if (taken_ && !takenByAnother_) {
    (void)ReleaseRedisLockWithValue(key_, logging::Context::Background(), GetRedis(), holder_);
  }
}

Partial<bool> RedisLease::TryTake() {
  const auto sent = clock_.Now();
  auto got = GetRedisLockWithValue(key_, ttl_, holder_);
  if (got.value) {
    std::lock_guard lock(mu_);
    if (!taken_) {
      taken_ = true;
      heldUntil_ = sent + ttl_;
      renewer_ = std::thread([this] { renew(); });
    }
  }
  return got;
}

bool RedisLease::Held() {
  std::lock_guard lock(mu_);
  // Once past its time to live it stays lost, even if a renewal that was under way lands later.
  if (taken_ && !lost_ && clock_.Now() >= heldUntil_) lost_ = true;
  return taken_ && !lost_;
}

void RedisLease::renew() {
  std::unique_lock lock(mu_);
  int failed = 0;
  std::string lastError;
  // A renewal that would be sent only when the time to live has run out cannot keep the lock: the
  // holder has lost it, even though no other holder may have taken it yet.
  auto giveUp = [&] {
    lost_ = true;
    lock.unlock();
    logging::Plain().Print(fmt::format(
        "Lost the redis lock {}: not renewed within its time to live of {} ms{}\n",
        base::Quoted(key_, base::QuoteEscapes::Short), ttl_.count(),
        failed > 0 ? fmt::format(" ({} renewals in a row failed, the last: {})", failed, lastError) : std::string()));
  };
  // Each renewal is due a third of the time to live after the previous one was sent, however long
  // that one took to answer.
  auto due = heldUntil_ - ttl_ + renewEvery_;
  for (;;) {
    while (!ending_ && clock_.Now() < due) clock_.WaitUntil(wake_, lock, due);
    if (ending_) return;
    const auto sent = clock_.Now();
    if (lost_ || sent >= heldUntil_) return giveUp();
    lock.unlock();
    auto client = GetRedis();
    auto res = client ? renewIfHeldScript().Run(*client, {key_}, {holder_, std::to_string(ttl_.count())})
                      : base::Result<Reply>(base::Fail("redis client is not configured", "redis"));
    lock.lock();
    if (res && res->type == Reply::Type::Integer && res->integer == 0) {
      // It expired before this renewal (a stall longer than its time to live): another holder may
      // have it now, so it is no longer this one's to renew or release.
      lost_ = true;
      takenByAnother_ = true;
      lock.unlock();
      logging::Plain().Print(fmt::format("Lost the redis lock {} before renewing it\n",
                                         base::Quoted(key_, base::QuoteEscapes::Short)));
      return;
    }
    if (res && res->type == Reply::Type::Integer) {
      if (!lost_) heldUntil_ = sent + ttl_;
      failed = 0;
    } else {
      ++failed;
      lastError = res ? fmt::format("unexpected reply type {}", static_cast<int>(res->type)) : res.error().message;
    }
    due = sent + renewEvery_;
    if (lost_ || due >= heldUntil_) return giveUp();
  }
}

}  // namespace core
