#include "server/repeated_shifts.h"

#include <chrono>
#include <string>

#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "observability/logging/logging.h"
#include "shifts/repeating_shifts.h"

namespace server {
namespace {

constexpr std::string_view kGenerateShiftsLock = "foodbank:global:generate-shifts-lock";
constexpr auto kGenerateShiftsLockTTL = std::chrono::minutes(45);

}  // namespace

void GenerateRepeatedShifts() {
  auto ctx = logging::Context::Background();
  logging::Info(ctx, "Starting repeated shift generation", "module", "shifts");
  auto redis = core::GetRedis();
  if (!redis) {
    logging::Error(ctx, "Redis unavailable — skipping shift generation to avoid duplicate execution", "module",
                   "shifts");
    return;
  }
  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto taken = core::GetRedisLockWithValue(std::string(kGenerateShiftsLock), kGenerateShiftsLockTTL, holder);
  if (taken.err) {
    logging::Error(ctx, "Error acquiring generate-shifts lock — skipping cycle", "module", "shifts", "error",
                   *taken.err);
    return;
  }
  if (!taken.value) {
    logging::Info(ctx, "Generate-shifts lock held by another pod — skipping cycle", "module", "shifts");
    return;
  }
  logging::Info(ctx, "Generate-shifts lock acquired", "module", "shifts");
  // A complete pass keeps the lock for its whole time to live, so that instances starting together
  // (each runs a pass at start) leave the generation to the first one. A pass that failed, or ended
  // abruptly, releases it for another instance to try.
  struct ReleaseUnlessComplete {
    const std::shared_ptr<core::RedisClient>& redis;
    const std::string& holder;
    bool complete = false;
    ~ReleaseUnlessComplete() {
      if (!complete) {
        (void)core::ReleaseRedisLockWithValue(std::string(kGenerateShiftsLock), logging::Context::Background(), redis,
                                              holder);
      }
    }
  } release{redis, holder};
  if (auto st = shifts::HandleGeneratingRepeatedShiftsV2(); !st) {
    logging::Error(ctx, "Error generating repeated shifts", "module", "shifts", "error", st.error());
  } else {
    logging::Info(ctx, "Repeated shift generation complete", "module", "shifts");
    release.complete = true;
  }
}

}  // namespace server
