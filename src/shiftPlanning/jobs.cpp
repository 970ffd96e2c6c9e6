/*
 * Hard-deletes soft-deleted shifts whose retention has run out, food bank by food bank, in bounded
 * batches. A run first needs Redis and then a cluster-wide lock, and gives up quietly when another
 * holder has it. One cutoff is taken after that and used for the whole run. Totals gather across
 * food banks for a single closing log line, while the metric is raised after each batch.
 */
#include "shiftPlanning/jobs.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "observability/logging/logging.h"
#include "observability/metrics/metrics.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

namespace {

constexpr std::string_view kPurgeLock = "foodbank:global:shift-purge-lock";
constexpr int64_t kPurgeBatch = 500;
// Caps one run at 50 × 500 = 25,000 shifts per food bank, so a large backlog is spread over
// several runs.
constexpr int kPurgeBatchesPerFoodbank = 50;

}  // namespace

// A failed creation also uses up the once flag, so callers get null for the rest of the process
// and must check for it.
const metrics::Counter* getShiftsPurgedCounter() {
  static std::once_flag once;
  static std::optional<metrics::Counter> counter;
  std::call_once(once, [] {
    auto c = metrics::GetMeter("foodbank/shifts")
                 .Int64Counter("shifts_purged", "Soft-deleted shifts hard-deleted after the 90-day retention");
    if (!c) {
      logging::Plain().Print(fmt::format("Failed to create shifts purged counter: {}\n", c.error().message));
      return;
    }
    counter = std::move(*c);
  });
  return counter ? &*counter : nullptr;
}

void PurgeDeletedShifts() {
  const auto ctx = logging::Context::Background();
  auto client = core::GetRedis();
  if (!client) {
    logging::Info(ctx, "Redis unavailable — skipping deleted shift purge");
    return;
  }
  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto lock = core::GetRedisLockWithValue(std::string(kPurgeLock), std::chrono::minutes(30), holder);
  if (lock.err) {
    logging::Error(ctx, "Error acquiring shift purge lock — skipping cycle", "error", *lock.err);
    return;
  }
  if (!lock.value) return;
  // Takes the same holder value the lock was set with, and covers every return below.
  core::RedisLockGuard release(std::string(kPurgeLock), client, holder);

  const int64_t cutoff = base::NowUnix() - kDeletedShiftRetentionSeconds;
  auto foodbanks = getFoodbanksWithPurgeableShifts_DB(cutoff);
  if (!foodbanks) {
    logging::Error(ctx, "Error finding purgeable deleted shifts", "error", foodbanks.error());
    return;
  }
  const auto* counter = getShiftsPurgedCounter();
  purgeCounts total;
  for (int64_t fb : *foodbanks) {
    for (int batch = 0; batch < kPurgeBatchesPerFoodbank; ++batch) {
      auto counts = purgeDeletedShiftsForFoodbank_DB(fb, cutoff, kPurgeBatch);
      if (!counts) {
        logging::Error(ctx, "Error purging deleted shifts", "foodbank_id", fb, "error", counts.error());
        // Leaves only this food bank's loop; the next one is still purged.
        break;
      }
      if (counter != nullptr && counts->shifts > 0) counter->Add(counts->shifts, {{"foodbank_id", fb}});
      total.shifts += counts->shifts;
      total.signups += counts->signups;
      total.punches += counts->punches;
      total.series += counts->series;
      // A short batch means nothing is left: 1,200 shifts go as 500, 500, 200, then stop.
      if (counts->shifts < kPurgeBatch) break;
    }
  }
  if (total.shifts > 0) {
    logging::Info(ctx, "Purged deleted shifts", "shifts_purged", total.shifts, "signups_purged", total.signups,
                  "punches_purged", total.punches, "series_purged", total.series);
  }
}

}  // namespace shiftPlanning
