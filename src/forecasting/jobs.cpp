/*
 * Checks whether the day's batch is due and, if so, runs it in a background task under a Redis
 * lock. The caller's side tests the hour, the last-run date and the process flag, takes the lock
 * and passes it to the task. The task reads the date again, runs the batch, and records the date
 * before it lets go of the lock. The lock's value is this server's ID, which the extension
 * compares before it acts.
 */
#include "forecasting/jobs.h"

#include <atomic>

#include <date/date.h>
#include <fmt/format.h>

#include "base/background.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

// One batch per process: the scheduler's hourly check starts the batch as a task of its own, so
// its other jobs (the relay channels among them) keep their pace while a long batch runs.
std::atomic<bool> gBatchRunning{false};

// PEXPIRE only while the key still holds our value, in one server-side step.
constexpr std::string_view kExtendLockScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";

base::Result<std::string> readLastRunDate(const std::shared_ptr<core::RedisClient>& client) {
  return core::redis_detail::GetText(kBatchLastRunDateKey, client);
}

// PEXPIRE counts from now, so each call sets the lock back to the full 1800000 ms and does not add
// to what is left. A failure is only logged and the batch carries on.
void extendBatchLock(const std::shared_ptr<core::RedisClient>& client, const std::string& holder) {
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(mlBatchLockTTL).count();
  auto r = client->Eval(kExtendLockScript, {std::string(kBatchLockKey)}, {holder, std::to_string(ttl)});
  if (!r) {
    logging::Warn(logging::Context::Background(), "Could not extend ML forecast batch lock", "module", "ml-batch",
                  "error", r.error());
  }
}

// The part after the lock is taken; the lock is released on every way out.
void runLockedBatch(std::shared_ptr<core::RedisClient> client, std::string holder, std::string today) {
  const auto log = logging::Context::Background();
  {
    // Declared first in the block and so destroyed last: the date is written while the lock is
    // still held, and the next holder finds it.
    core::RedisLockGuard release(std::string(kBatchLockKey), client, holder);
    auto again = readLastRunDate(client);
    if (again && *again == today) return;  // another instance finished meanwhile
    const Ctx ctx{log, base::Deadline()};
    auto st = runDailyForecastBatch(ctx, [&] { extendBatchLock(client, holder); });
    if (!st) {
      logging::Error(log, "ML forecast batch did not run", "module", "ml-batch", "error", st.error());
      return;
    }
    core::RedisSetOptions opts;
    opts.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(mlBatchLastRunDateTTL);
    if (auto w = core::redis_detail::SetText(kBatchLastRunDateKey, client, today, opts); !w) {
      logging::Warn(log, "Could not record ML forecast batch last-run date", "module", "ml-batch", "error", w.error());
    }
  }
}

}  // namespace

void runDailyForecastBatchIfDue() {
  const auto log = logging::Context::Background();
  auto client = core::GetRedis();
  if (!client) return;
  const auto now = date::floor<std::chrono::seconds>(base::Now());
  const auto day = date::floor<date::days>(now);
  const auto hour = date::make_time(now - day).hours().count();
  // There is no upper limit, so with the default of 9 a check at 15:00 UTC still starts a batch
  // that was missed at 09:00.
  if (hour < mlBatchRunHourUTC()) return;
  const std::string today = date::format("%Y-%m-%d", day);
  if (auto last = readLastRunDate(client); last && *last == today) return;
  if (gBatchRunning.load()) {
    logging::Info(log, "ML forecast batch still running in this process — skipping cycle", "module", "ml-batch");
    return;
  }

  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto lock = core::GetRedisLockWithValue(std::string(kBatchLockKey),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(mlBatchLockTTL), holder);
  if (lock.err) {
    logging::Error(log, "Error acquiring ML forecast batch lock — skipping cycle", "module", "ml-batch", "error",
                   *lock.err);
    return;
  }
  if (!lock.value) {
    logging::Info(log, "ML forecast batch lock held by another pod — skipping cycle", "module", "ml-batch");
    return;
  }
  bool expected = false;
  // The load above is just a shortcut that two callers can both pass. This exchange lets one
  // through, and the other gives the lock back.
  if (!gBatchRunning.compare_exchange_strong(expected, true)) {
    (void)core::ReleaseRedisLockWithValue(std::string(kBatchLockKey), log, client, holder);
    return;
  }
  // Captures by value, because the task outlives this call.
  base::Go("mlForecastBatch", [client, holder, today] {
    // The destructor clears the flag on each way out of the task, after runLockedBatch has
    // released the lock.
    struct clearFlag {
      ~clearFlag() { gBatchRunning.store(false); }
    } clear;
    runLockedBatch(client, holder, today);
  });
}

}  // namespace forecasting
