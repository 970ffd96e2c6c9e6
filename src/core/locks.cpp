/*
 * Takes and frees locks that are single Redis keys with an expiry. Takers write the key only if it
 * is free, through SET NX or a script, and the outcome of that write decides who has the lock.
 * Taking a value or holder lock uses the process-wide client, the other calls the one passed in.
 * RedisLockGuard ties a release to the end of a scope and picks the release that fits the kind of
 * lock.
 */
#include "core/locks.h"
#include "base/fiber.h"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "base/quote.h"
#include "core/request_params.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kFreedNumberedLockTTL = 10s;
constexpr auto kNumberedLockPoll = 5ms;

// GET and DEL run as one script so that no other client can act between them: a lock that expired
// and was taken by someone else keeps its new value.
const Script& releaseIfHeldScript() {
  static const Script script(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("DEL", KEYS[1])
end
return 0)");
  return script;
}

// Writes this attempt's number when the lock is free (absent, or a decimal zero such as "0", "-0",
// "00"); 1 when written, 0 when another holder has it.
const Script& takeNumberedLockScript() {
  // An absent key reaches Lua as false, so the test on v lets the SET go ahead. ARGV[2] is the
  // time to live in milliseconds.
  static const Script script(R"(local v = redis.call("GET", KEYS[1])
if v and not string.match(v, "^[+-]?0+$") then
  return 0
end
redis.call("SET", KEYS[1], ARGV[1], "PX", ARGV[2])
return 1)");
  return script;
}

base::Error noClient() { return base::Error("redis client is not configured", "redis"); }

std::optional<base::Error> checkTTL(const std::string& key, std::chrono::milliseconds ttl) {
  if (ttl > std::chrono::milliseconds::zero()) return std::nullopt;
  return base::Error(
      fmt::format("redis lock {} needs a positive time to live", base::Quoted(key, base::QuoteEscapes::Short)),
      "redis.lock");
}

// A non-zero number, so that a taken numbered lock never reads as free.
int64_t drawLockNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(1, std::numeric_limits<int64_t>::max())(gen);
}

}  // namespace

Partial<bool> GetRedisLockWithValue(const std::string& key, std::chrono::milliseconds ttl,
                                    const std::string& holder) {
  Partial<bool> out;
  if ((out.err = checkTTL(key, ttl))) return out;
  auto client = GetRedis();
  if (!client) {
    out.err = noClient();
    return out;
  }
  auto set = client->Set(key, holder, RedisSetOptions{.ttl = ttl, .nx = true});
  if (!set) {
    out.err = set.error();
    return out;
  }
  // From the master: a replica may not have the SET yet and would make the winner think it lost.
  auto current = client->GetFromMaster(key);
  if (!current) {
    // The key may already be written, so the value can be true beside an error; a caller must look
    // at both.
    out.value = *set;
    out.err = current.error();
    return out;
  }
  // Both parts count: when the holder's own value is left from an earlier take, the read matches
  // but NX refused the write, so the answer is false.
  out.value = *set && *current == holder;
  return out;
}

base::Status ReleaseRedisLockWithValue(const std::string& key, const logging::Context&,
                                       const std::shared_ptr<RedisClient>& client, const std::string& holder) {
  if (!client) return base::Fail(noClient());
  auto res = releaseIfHeldScript().Run(*client, {key}, {holder});
  if (!res && !IsNil(res.error())) {
    logging::Plain().Print(fmt::format("Error releasing redis lock {}: {}",
                                       base::Quoted(key, base::QuoteEscapes::Short), res.error().message));
    return std::unexpected(res.error());
  }
  return {};
}

base::Result<HolderLock> GetRedisLockForUser(const std::string& key, int64_t holderID,
                                             std::chrono::milliseconds ttl) {
  if (auto err = checkTTL(key, ttl)) return base::Fail(*err);
  auto client = GetRedis();
  if (!client) return base::Fail(noClient());
  auto set = client->Set(key, std::to_string(holderID), RedisSetOptions{.ttl = ttl, .nx = true});
  if (!set) return std::unexpected(set.error());
  if (*set) return HolderLock{.taken = true, .holder = holderID};
  // From the master, which refused the SET: a lagging replica could still answer that no one holds it.
  auto current = client->GetFromMaster(key);
  if (!current) return std::unexpected(current.error());
  // A stored "0" still makes NX refuse the write, so nothing is taken although no holder is named.
  // ReleaseRedisLock without del leaves such a value behind.
  if (*current == "0") return HolderLock{};
  auto stored = parseDecimalInt(*current);
  if (!stored) return std::unexpected(stored.error());
  return HolderLock{.taken = false, .holder = *stored};
}

base::Result<bool> GetRedisLock(const std::string& key, const logging::Context&,
                                const std::shared_ptr<RedisClient>& client, bool wait,
                                std::chrono::milliseconds ttl) {
  if (auto err = checkTTL(key, ttl)) return base::Fail(*err);
  if (!client) return base::Fail(noClient());
  auto current = client->Get(key);
  const int64_t number = drawLockNumber();
  if (!current && !IsNil(current.error())) return std::unexpected(current.error());
  if (current) {
    auto stored = parseDecimalInt(*current);
    // The wait has no time limit of its own; it ends when the key reads 0, holds text that does
    // not parse, or cannot be read.
    while (wait && stored && *stored != 0) {
      base::fiber::SleepFor(kNumberedLockPoll);
      current = client->Get(key);
      if (!current) return std::unexpected(current.error());
      stored = parseDecimalInt(*current);
    }
    if (!stored) return std::unexpected(stored.error());
    if (*stored != 0) return false;
  }
  // The read above only filters: another taker may write between it and this script, which tests
  // again. Losing that race gives false, with wait too.
  auto taken = takeNumberedLockScript().Run(*client, {key}, {std::to_string(number), std::to_string(ttl.count())});
  if (!taken) return std::unexpected(taken.error());
  auto written = taken->AsInteger();
  if (!written) return std::unexpected(written.error());
  return *written == 1;
}

base::Status ReleaseRedisLock(const std::string& key, const logging::Context&,
                              const std::shared_ptr<RedisClient>& client, bool del) {
  if (!client) return base::Fail(noClient());
  base::Status st;
  if (del) {
    auto res = client->Del({key});
    if (!res) st = std::unexpected(res.error());
  } else {
    // Writing 0 lets a waiter in GetRedisLock go on to take the lock; a deleted key would end its
    // wait with the nil error.
    auto res = client->Set(key, "0", RedisSetOptions{.ttl = kFreedNumberedLockTTL});
    if (!res) st = std::unexpected(res.error());
  }
  if (!st) logging::Plain().Print(fmt::format("Error freeing redis lock. Error {}", st.error().message));
  return st;
}

RedisLockGuard::RedisLockGuard(std::string key, std::shared_ptr<RedisClient> client, std::string holder)
    : key_(std::move(key)),
      ctx_(logging::Context::Background()),
      client_(std::move(client)),
      holder_(std::move(holder)) {}

RedisLockGuard::RedisLockGuard(std::string key, const logging::Context& ctx, std::shared_ptr<RedisClient> client,
                               bool del)
    : key_(std::move(key)), ctx_(ctx), client_(std::move(client)), del_(del) {}

RedisLockGuard::~RedisLockGuard() {
  // Whether holder_ is set picks the kind, not its text: an empty holder still means a value lock.
  if (holder_) {
    (void)ReleaseRedisLockWithValue(key_, ctx_, client_, *holder_);
  } else {
    (void)ReleaseRedisLock(key_, ctx_, client_, del_);
  }
}

}  // namespace core
