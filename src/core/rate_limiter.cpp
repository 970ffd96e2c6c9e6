/*
 * Counts each client address's requests in a Redis bucket that drains with time, and answers 429
 * once the fill passes the limit. The middleware asks GlobalRateLimiter, which finds or creates
 * the address's tracker, drains the bucket when more than 2.5 seconds have passed since the last
 * local drain, then adds the request and compares. The limit and the drain rate are shared through
 * Redis as well: Configure sets local values, and VerifyWithRedis, run after it, adopts the shared
 * ones. Redis failures let requests through. callLock_ guards the tracker map and settingsMu_ the
 * settings; neither is held during a Redis call.
 */
#include "core/rate_limiter.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/locks.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Renewed by every counted request and every completed leak, so the bucket of an address that
// stays away for a day expires by itself.
constexpr auto kBucketTTL = 24h;
constexpr auto kLeakLockTTL = 10s;
// Limits how often requests make this instance drain one bucket. Prune does not go through this
// gap.
constexpr auto kMinLeakGap = 2500ms;
constexpr auto kSecondsPerLeakRefresh = 30s;

// getenv returns null for an unset variable, which counts as blank here.
bool isBlank(const char* v) {
  if (v == nullptr) return true;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' && *p != '\f') return false;
  }
  return true;
}

// A plain integer lets the trackers keep their times in atomics instead of behind a mutex.
int64_t toNanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double toSeconds(base::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// EXPIRE takes whole seconds as text; the 24h bucket lifetime is converted on the call and becomes
// "86400".
std::string ttlSeconds(std::chrono::seconds s) { return std::to_string(s.count()); }

base::Error noRedisClient() { return base::Error("redis: no client (redis address not set)", "redis"); }

// Reads a shared setting and writes it in the same server-side step when it is missing, so that
// two instances starting together (or re-seeding after a Redis restart) never overwrite each other.
const Script& getOrSeedScript() {
  // The first element of the reply tells whether this call did the writing (1) or found a value
  // (0); the second is the value now in Redis, whichever instance wrote it.
  static const Script script(R"(local v = redis.call("GET", KEYS[1])
if v then
  return {0, v}
end
redis.call("SET", KEYS[1], ARGV[1])
return {1, ARGV[1]})");
  return script;
}

struct SharedSetting {
  bool seeded = false;  // this call wrote the local value
  std::string value;
};

// The number is written in fmt's shortest form that reads back to the same double, so instances
// with equal settings also compare equal after parsing: 60 is stored as "60".
base::Result<SharedSetting> getOrSeed(RedisClient& client, std::string_view key, double local) {
  auto r = getOrSeedScript().Run(client, {std::string(key)}, {fmt::format("{}", local)});
  if (!r) return base::Fail(r.error());
  // The shape is checked before the elements are indexed below.
  if (r->type != Reply::Type::Array || r->elements.size() != 2) {
    return base::Fail("redis: unexpected reply of the settings script", "redis");
  }
  auto seeded = r->elements[0].AsInteger();
  if (!seeded) return base::Fail(seeded.error());
  auto value = r->elements[1].AsText();
  if (!value) return base::Fail(value.error());
  return SharedSetting{*seeded == 1, std::move(*value)};
}

// The fill as Redis wrote it, negated, so that draining a bucket to 0 is exact.
std::string negated(const std::string& text) {
  if (!text.empty() && text[0] == '-') return text.substr(1);
  return "-" + text;
}

}  // namespace

// A value that does not parse is logged and leaves the default in place, so a bad setting does not
// stop the start-up.
GlobalRateLimiterEnv GetGlobalRateLimiterEnvDetails() {
  GlobalRateLimiterEnv env;
  // A blank value is unset; otherwise the value is parsed as it is, surrounding blanks included.
  const char* rpm = std::getenv("OstrevanGlobalRPM");
  if (!isBlank(rpm)) {
    if (auto d = parseFloat64(rpm)) {
      env.rpm = *d;
    } else {
      logging::Error(logging::Context::Background(), "Error converting rpm string", "error", d.error());
    }
  }
  const char* buffer = std::getenv("OstrevanGlobalBuffer");
  if (!isBlank(buffer)) {
    if (auto d = parseFloat64(buffer)) {
      env.buffer = *d;
    } else {
      logging::Error(logging::Context::Background(), "Error converting buffer string", "error", d.error());
    }
  }
  return env;
}

// ---- one address -------------------------------------------------------------------------------

RateLimmitedRequestTracker::RateLimmitedRequestTracker(const std::string& address, base::TimePoint now)
    : redisKey(std::string(kRateLimiterKeyPrefix) + address),
      leakKey(std::string(kRateLimiterLeakTimeKeyPrefix) + address),
      leakLockKey(std::string(kRateLimiterLeakLockKeyPrefix) + address),
      localLeakNs_(toNanos(now)),
      lastUsedNs_(toNanos(now)) {}

// When another thread changes the time first, the exchange fails and loads the new time into last;
// the loop then finds the gap too small and gives up. So one of several simultaneous requests wins
// the leak. The gap must be exceeded: with a last leak at 10.0 s, a call at 12.5 s gets nothing
// and one at 12.6 s claims.
bool RateLimmitedRequestTracker::ClaimLeak(base::TimePoint now, std::chrono::nanoseconds minGap) {
  const int64_t nowNs = toNanos(now);
  int64_t last = localLeakNs_.load();
  while (nowNs - last > minGap.count()) {
    if (localLeakNs_.compare_exchange_weak(last, nowNs)) return true;
  }
  return false;
}

// Prune compares this time with the start of its pass to spare trackers in use.
void RateLimmitedRequestTracker::MarkUsed(base::TimePoint now) { lastUsedNs_.store(toNanos(now)); }

base::TimePoint RateLimmitedRequestTracker::LastUsed() const {
  return base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(lastUsedNs_.load())));
}

// The request is added before the comparison, so refused requests fill the bucket too. Any reply
// that is missing or cannot be parsed, for the fill or for the limit, is logged and returns true.
bool RateLimmitedRequestTracker::RequestReceived(double seedLimit, double seedSecondsPerLeak,
                                                 const std::vector<std::string>* readAheadCommand,
                                                 std::optional<Reply>* readAhead) {
  auto client = GetRedis();
  if (!client) {
    FB_PLAIN("Error incrementing request count for {}! Allowing request, Error {}", redisKey, noRedisClient().message);
    return true;
  }
  // The three commands (and a read-ahead) go in one round trip; each reply is judged on its own.
  std::vector<std::vector<std::string>> cmds{{"INCRBYFLOAT", redisKey, "1"},
                                             {"EXPIRE", redisKey, ttlSeconds(kBucketTTL)},
                                             {"GET", std::string(kRateLimiterGlobalLimitKey)}};
  const bool withReadAhead = readAheadCommand != nullptr && !readAheadCommand->empty() && readAhead != nullptr;
  if (withReadAhead) cmds.push_back(*readAheadCommand);
  auto replies = client->ExecPipeline(cmds);
  // The read-ahead was sent last, so its reply is taken off the end and the limiter's own three
  // keep the positions 0 to 2 used below.
  if (replies && withReadAhead && replies->size() == 4) {
    *readAhead = std::move(replies->back());
    replies->pop_back();
  }
  if (!replies || replies->size() != 3) {
    FB_PLAIN("Error incrementing request count for {}! Allowing request, Error {}", redisKey,
             replies ? "redis: short pipeline reply" : replies.error().message);
    return true;
  }
  auto& r = *replies;
  auto fillText = r[0].AsText();
  if (!fillText) {
    FB_PLAIN("Error incrementing request count for {}! Allowing request, Error {}", redisKey, fillText.error().message);
    return true;
  }
  auto fill = parseFloat64(*fillText);
  if (!fill) {
    FB_PLAIN("Error incrementing request count for {}! Allowing request, Error {}", redisKey, fill.error().message);
    return true;
  }
  // Only logged: the count itself is valid, and the next request sets the expiry again.
  if (auto err = r[1].Err()) FB_PLAIN("Error setting expire for {}! Error {}", redisKey, err->message);

  std::string limitText;
  if (r[2].IsNil()) {
    // The shared limit is gone (a Redis restart or flush): put this instance's values back rather
    // than let every client through until the next start-up.
    auto seeded = getOrSeed(*client, kRateLimiterGlobalLimitKey, seedLimit);
    if (!seeded) {
      FB_PLAIN("Error getting global rate limit. Error {}", seeded.error().message);
      return true;
    }
    // Only the instance that wrote the limit goes on to restore the drain rate. The others find
    // the limit present and take the value it wrote.
    if (seeded->seeded) {
      FB_PLAIN("Global rate limit was missing from redis, restored it from local settings. Value {}", seedLimit);
      if (auto spl = getOrSeed(*client, kRateLimiterSecondsPerLeakKey, seedSecondsPerLeak); !spl) {
        FB_PLAIN("Error restoring seconds per leak in redis. Error {}", spl.error().message);
      }
    }
    limitText = std::move(seeded->value);
  } else {
    auto text = r[2].AsText();
    if (!text) {
      FB_PLAIN("Error getting global rate limit. Error {}", text.error().message);
      return true;
    }
    limitText = std::move(*text);
  }
  auto limit = parseFloat64(limitText);
  if (!limit) {
    FB_PLAIN("Error parsing gloabal rate limit. Error {}", limit.error().message);
    return true;
  }
  // The fill already includes this request: with a limit of 60, a fill of 60 passes and 61 is
  // refused.
  return *fill <= *limit;
}

// Reads the last leak time and the fill, subtracts what has drained in between, then stores the
// new leak time. The lock keeps two instances from subtracting the same stretch of time twice;
// when it is taken, this call gives up and leaves the draining to the holder.
void RateLimmitedRequestTracker::Leak(double secondsPerLeak) {
  const logging::Context ctx = logging::Context::Background();
  auto client = GetRedis();
  if (!client) {
    FB_PLAIN("Error getting redis lock. Error {}", noRedisClient().message);
    return;
  }
  auto locked = GetRedisLock(leakLockKey, ctx, client, /*wait=*/false, kLeakLockTTL);
  if (!locked) {
    FB_PLAIN("Error getting redis lock. Error {}", locked.error().message);
    return;
  }
  if (!*locked) {
    FB_PLAIN("Someone else is leaking this bucket ({}) right now!", leakLockKey);
    // A lock left without expiry by a dead holder would block every leak of this address.
    auto r = client->Do({"EXPIRE", leakLockKey, ttlSeconds(kLeakLockTTL), "NX"});
    if (!r) FB_PLAIN("Error setting expire for redis lock. Error {}", r.error().message);
    return;
  }
  // Created only once the lock is held, so the early returns above never run the guard on a lock
  // that belongs to another holder.
  const RedisLockGuard release(leakLockKey, ctx, client, /*del=*/false);

  const base::TimePoint now = base::Now();
  // Stays at now when no leak time is stored. The first leak then drains nothing and only starts
  // the clock.
  double lastLeak = toSeconds(now);
  if (auto last = client->GetFromMaster(leakKey); !last) {
    if (!IsNil(last.error())) {
      FB_PLAIN("Error getting last leak! Error {}", last.error().message);
      return;
    }
  } else {
    auto parsed = parseDecimalInt64(*last);
    if (!parsed) {
      FB_PLAIN("Error parsing last leak. Error {}", parsed.error().message);
      return;
    }
    lastLeak = static_cast<double>(*parsed);
  }

  // A missing bucket has nothing to drain, and returning here matters: INCRBYFLOAT would create
  // the key anew.
  auto countText = client->GetFromMaster(redisKey);
  if (!countText) {
    if (!IsNil(countText.error())) FB_PLAIN("Error getting callCount. Error {}", countText.error().message);
    return;
  }
  auto count = parseFloat64(*countText);
  if (!count) {
    FB_PLAIN("Error getting callcount form redis. Error {}", count.error().message);
    return;
  }

  // A sibling whose clock runs ahead may have stored a leak time later than this instance's now:
  // nothing has drained since then, and a negative leak would fill the bucket instead.
  if (toSeconds(now) < lastLeak) return;
  // At 0.5 seconds per leak, 4 seconds drain 8 requests: a fill of 10 drops to 2, while a fill of
  // 3.5 drops to 0.
  const double leaks = (toSeconds(now) - lastLeak) / secondsPerLeak;
  // A relative change keeps requests counted since the fill was read. If one arrives after "3.5"
  // was read, adding "-3.5" to 4.5 leaves 1, where writing 0 would lose it.
  const std::string delta = leaks >= *count ? negated(*countText) : fmt::format("{}", -leaks);
  if (auto r = client->Do({"INCRBYFLOAT", redisKey, delta}); !r) {
    FB_PLAIN("Error adjusting call count. Error {}", r.error().message);
    return;
  }
  // Stored only after the drain has succeeded. Had the time moved on after a failed one, that
  // stretch would never be drained.
  const auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (auto r = client->Set(leakKey, std::to_string(nowUnix), RedisSetOptions{.ttl = kBucketTTL}); !r) {
    FB_PLAIN("Error setting the last leak time. Error {}", r.error().message);
  }
  if (auto r = client->Expire(redisKey, kBucketTTL); !r) {
    FB_PLAIN("Error setting expire for the last leak time. Error {}", r.error().message);
  }
}

// Prune tells the nil error of a missing bucket from a real failure, so the error is passed on
// unchanged.
base::Result<double> RateLimmitedRequestTracker::GetCurrentCount() const {
  auto client = GetRedis();
  if (!client) return base::Fail(noRedisClient());
  auto text = client->GetFromMaster(redisKey);
  if (!text) return base::Fail(text.error());
  return parseFloat64(*text);
}

// ---- the process-wide limiter --------------------------------------------------------------------

void RateLimiter::Configure(const GlobalRateLimiterEnv& env) {
  std::lock_guard lock(settingsMu_);
  // An rpm of 120 with a buffer of 30 gives 0.5 seconds per leak and a bucket of 30. Without a
  // buffer the bucket holds 120.
  secondsPerLeak_ = 60.0 / env.rpm;
  callLimit_ = env.buffer > 0 ? env.buffer : env.rpm;
}

// Offers the local limit to Redis and adopts the stored one if another instance was first. Run it
// after Configure, or the built-in default may become the shared value.
base::Status RateLimiter::VerifyBuffer() {
  auto client = GetRedis();
  if (!client) return base::Fail(noRedisClient());
  const double local = CallLimit();
  auto shared = getOrSeed(*client, kRateLimiterGlobalLimitKey, local);
  if (!shared) return base::Fail(shared.error());
  if (shared->seeded) return {};
  auto stored = parseFloat64(shared->value);
  if (!stored) return base::Fail(stored.error());
  if (*stored != local) {
    FB_PLAIN("Requested rate limit does not match global rate limit, using global. Requested value {}, global value {}",
             local, *stored);
    std::lock_guard lock(settingsMu_);
    callLimit_ = *stored;
  }
  return {};
}

// Works as VerifyBuffer does, for the drain rate. The two are settled separately, so a failure of
// one leaves the other's result standing.
base::Status RateLimiter::VerifySecondsPerLeak() {
  auto client = GetRedis();
  if (!client) return base::Fail(noRedisClient());
  const double local = SecondsPerLeak();
  auto shared = getOrSeed(*client, kRateLimiterSecondsPerLeakKey, local);
  if (!shared) return base::Fail(shared.error());
  if (shared->seeded) return {};
  auto stored = parseFloat64(shared->value);
  if (!stored) return base::Fail(stored.error());
  if (*stored != local) {
    FB_PLAIN("Requested RPM does not match global RPM, using global. Requested value {}, global value {}", local,
             *stored);
    std::lock_guard lock(settingsMu_);
    secondsPerLeak_ = *stored;
  }
  return {};
}

void RateLimiter::VerifyWithRedis() {
  if (auto st = VerifyBuffer(); !st) FB_PLAIN("Error verifying buffer size. Error {}", st.error().message);
  if (auto st = VerifySecondsPerLeak(); !st) {
    FB_PLAIN("Error verifying seconds per leak (RPM). Error {}", st.error().message);
  }
}

double RateLimiter::SecondsPerLeak() const {
  std::lock_guard lock(settingsMu_);
  return secondsPerLeak_;
}

double RateLimiter::CallLimit() const {
  std::lock_guard lock(settingsMu_);
  return callLimit_;
}

// Must be called without settingsMu_ held, since it locks that mutex itself and std::mutex is not
// recursive.
double RateLimiter::GetSecondsPerLeak() {
  const base::TimePoint now = base::Now();
  {
    std::lock_guard lock(settingsMu_);
    // The check time starts at the epoch, so the first call goes to Redis. It moves only after a
    // successful read, so a failed one is tried again by the next caller instead of 30 seconds
    // later.
    if (now - lastSecondsPerLeakCheck_ <= kSecondsPerLeakRefresh) return secondsPerLeak_;
  }
  // One caller refreshes; the others go on with the last known value meanwhile.
  bool expected = false;
  if (!refreshingSecondsPerLeak_.compare_exchange_strong(expected, true)) return SecondsPerLeak();
  // Clears the flag on every way out, early returns included. A flag left set would end all later
  // refreshes.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{refreshingSecondsPerLeak_};

  auto client = GetRedis();
  base::Result<std::string> text = base::Fail(noRedisClient());
  if (client) text = client->Get(kRateLimiterSecondsPerLeakKey);
  if (!text && IsNil(text.error())) {
    // Gone with a Redis restart: write this instance's value back so that every instance agrees again.
    auto seeded = getOrSeed(*client, kRateLimiterSecondsPerLeakKey, SecondsPerLeak());
    if (seeded) {
      text = std::move(seeded->value);
    } else {
      text = base::Fail(seeded.error());
    }
  }
  if (!text) {
    FB_PLAIN("Error updating seconds per leak from redis, using last known value. Error {}", text.error().message);
    return SecondsPerLeak();
  }
  auto parsed = parseFloat64(*text);
  if (!parsed) {
    FB_PLAIN("Error parsing seconds per leak from readis, using last known value. Error {}", parsed.error().message);
    return SecondsPerLeak();
  }
  std::lock_guard lock(settingsMu_);
  secondsPerLeak_ = *parsed;
  lastSecondsPerLeakCheck_ = now;
  return secondsPerLeak_;
}

// Known addresses need only the shared lock, so their requests do not hold each other up. The
// tracker is held by shared_ptr and stays valid after the lock is released, even if Prune erases
// its entry meanwhile.
bool RateLimiter::RequestReceived(const std::string& address, const std::vector<std::string>* readAheadCommand,
                                  std::optional<Reply>* readAhead) {
  const base::TimePoint now = base::Now();
  std::shared_ptr<RateLimmitedRequestTracker> tracker;
  bool existed = true;
  {
    std::shared_lock lock(callLock_);
    if (auto it = calls_.find(address); it != calls_.end()) tracker = it->second;
  }
  if (!tracker) {
    std::unique_lock lock(callLock_);
    // Another thread may have added the address between the two locks; try_emplace then returns
    // its entry. A new entry is briefly null, but it is filled before the exclusive lock is
    // released, so no reader sees it that way.
    auto [it, inserted] = calls_.try_emplace(address);
    if (inserted) it->second = std::make_shared<RateLimmitedRequestTracker>(address, now);
    existed = !inserted;
    tracker = it->second;
  }
  tracker->MarkUsed(now);
  // The leak comes before the count, so that time already passed is credited to this request. A
  // tracker just created by this call skips it.
  if (existed && tracker->ClaimLeak(now, kMinLeakGap)) tracker->Leak(GetSecondsPerLeak());
  double limit = 0;
  double secondsPerLeak = 0;
  {
    // Both settings are copied under one lock; they serve as seeds in case Redis has lost the
    // shared values.
    std::lock_guard lock(settingsMu_);
    limit = callLimit_;
    secondsPerLeak = secondsPerLeak_;
  }
  return tracker->RequestReceived(limit, secondsPerLeak, readAheadCommand, readAhead);
}

// Works in three steps: copy the map, drain and read each bucket with no lock held, then erase
// under the exclusive lock. Forgetting a tracker loses no count, because the fill lives in Redis
// and a later tracker for the address builds the same keys.
size_t RateLimiter::Prune(int maxRemovals) {
  using Entry = std::pair<std::string, std::shared_ptr<RateLimmitedRequestTracker>>;
  std::vector<Entry> known;
  {
    std::shared_lock lock(callLock_);
    known.assign(calls_.begin(), calls_.end());
  }
  const base::TimePoint passStart = base::Now();
  const double secondsPerLeak = GetSecondsPerLeak();
  std::vector<Entry> drained;
  for (auto& entry : known) {
    auto& tracker = entry.second;
    tracker->Leak(secondsPerLeak);
    auto count = tracker->GetCurrentCount();
    // A bucket that Redis no longer has is as empty as a drained one; keeping its tracker would
    // only grow memory with every address that ever called.
    if (!count && !IsNil(count.error())) {
      FB_PLAIN("Error getting current request count for {}, Error {}", tracker->redisKey, count.error().message);
      continue;
    }
    if (!count || *count <= 0) drained.push_back(std::move(entry));
    // Counts candidates, not removals, so fewer than maxRemovals may be erased when some are in
    // use again.
    if (maxRemovals > 0 && drained.size() >= static_cast<size_t>(maxRemovals)) break;
  }

  size_t removed = 0;
  std::unique_lock lock(callLock_);
  for (const auto& [address, tracker] : drained) {
    auto it = calls_.find(address);
    // A request that arrived during the pass keeps its tracker.
    if (it == calls_.end() || it->second != tracker || tracker->LastUsed() >= passStart) continue;
    calls_.erase(it);
    ++removed;
  }
  return removed;
}

size_t RateLimiter::TrackedAddresses() const {
  std::shared_lock lock(callLock_);
  return calls_.size();
}

// The configured limit and rate stay. With the read time back at the epoch, the next
// GetSecondsPerLeak reads Redis again.
void RateLimiter::ResetForTest() {
  {
    std::unique_lock lock(callLock_);
    calls_.clear();
  }
  std::lock_guard lock(settingsMu_);
  lastSecondsPerLeakCheck_ = {};
}

RateLimiter& GlobalRateLimiter() {
  static RateLimiter limiter;
  return limiter;
}

size_t PruneGlobalRateLimiter() { return GlobalRateLimiter().Prune(0); }

namespace {

// A function-local static exists from its first use, so the setter can run at any point of
// start-up.
ReadAheadFunc& readAheadFor() {
  static ReadAheadFunc f;
  return f;
}

constexpr std::string_view kReadAheadContextKey = "core.readAhead";

// Keeps the command beside its reply, so that a later step gets the reply only for exactly the
// command it would have sent.
struct ReadAhead {
  std::vector<std::string> command;
  Reply reply;
};

}  // namespace

void SetRequestReadAhead(ReadAheadFunc commandFor) { readAheadFor() = std::move(commandFor); }

const Reply* RequestReadAhead(const http::Context& c, const std::vector<std::string>& command) {
  const std::any* stored = c.Get(kReadAheadContextKey);
  if (stored == nullptr) return nullptr;
  // any_cast matches the exact type, const included. It must stay the type the middleware stores,
  // or every lookup returns nullptr and the step asks Redis itself.
  const auto* ahead = std::any_cast<std::shared_ptr<const ReadAhead>>(stored);
  if (ahead == nullptr || !*ahead || (*ahead)->command != command) return nullptr;
  // Points into the object the request context holds, so it must not be kept beyond the request.
  return &(*ahead)->reply;
}

http::HandlerFunc GlobalRateLimiterMiddleware() {
  return [](http::Context& c) {
    std::optional<std::vector<std::string>> command;
    // Without a registered function there is no command, and the limiter sends its own three
    // alone.
    if (const auto& commandFor = readAheadFor()) command = commandFor(c);
    std::optional<Reply> reply;
    const bool allowed =
        GlobalRateLimiter().RequestReceived(c.ClientIP(), command ? &*command : nullptr, command ? &reply : nullptr);
    // A reply can exist only when there was a command, which makes moving out of the optional
    // command valid here.
    if (reply) {
      c.Set(std::string(kReadAheadContextKey),
            std::make_shared<const ReadAhead>(ReadAhead{std::move(*command), std::move(*reply)}));
    }
    if (!allowed) c.AbortWithStatus(429);
  };
}

}  // namespace core
