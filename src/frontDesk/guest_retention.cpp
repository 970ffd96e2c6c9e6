// The retention sweep of guest booking details.
#include "frontDesk/jobs.h"

#include <chrono>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/random.h"
#include "core/locks.h"
#include "core/redis.h"
#include "frontDesk/guest_bookings.h"
#include "observability/logging/logging.h"

namespace frontDesk {

namespace {

constexpr std::string_view kRetentionModule = "appointmentGuestRetention";
// Kept after a successful purge: each food bank is purged at most once in this time, across
// instances.
constexpr auto kRetentionLockLife = std::chrono::hours(4);

// The id is part of the key, so food banks lock independently: 42 gives
// foodbank:apptGuestRetention:42.
std::string retentionLockKey(int64_t fbID) { return fmt::format("foodbank:apptGuestRetention:{}", fbID); }

}  // namespace

// Takes the lock, purges, then logs and audits. Failures are logged here and not returned, so the
// caller's loop goes on to the next food bank.
void sweepGuestRetentionForFoodbank(const logging::Context& ctx, int64_t fbID, int64_t days) {
  // A fresh value for this attempt. The same value must be given to the release below, since it
  // identifies this holder of the lock.
  auto holder = base::NewRandomUUID();
  if (!holder) {
    logging::Error(ctx, "Guest retention sweep: could not take the per-foodbank lock; skipping this pass", "module",
                   kRetentionModule, "foodbank_id", fbID, "error", holder.error());
    return;
  }
  const std::string key = retentionLockKey(fbID);
  auto lock = core::GetRedisLockWithValue(key, kRetentionLockLife, *holder);
  if (lock.err) {
    logging::Error(ctx, "Guest retention sweep: could not take the per-foodbank lock; skipping this pass", "module",
                   kRetentionModule, "foodbank_id", fbID, "error", *lock.err);
    return;
  }
  // No error and no lock means the key is already held, either by a sweep at work or by a purge
  // within the last four hours. That is the normal case for repeated passes, so it is not logged.
  if (!lock.value) return;
  auto purged = purgeGuestDetailsForFoodbank(fbID, days);
  if (!purged) {
    logging::Error(ctx, "Guest retention sweep: purge failed", "module", kRetentionModule, "foodbank_id", fbID, "error",
                   purged.error());
    // A failed purge gives the lock back, so that a later pass can try again without waiting out
    // the four hours. Success has no release on purpose.
    auto client = core::GetRedis();
    base::Status released = client ? core::ReleaseRedisLockWithValue(key, ctx, client, *holder)
                                   : base::Status(base::Fail("redis is unavailable"));
    if (!released) {
      logging::Error(ctx,
                     "Guest retention sweep: could not release the lock after a failed purge; this food bank is "
                     "skipped until the lock expires",
                     "module", kRetentionModule, "foodbank_id", fbID, "error", released.error());
    }
    return;
  }
  // Nothing was old enough: there is no log or audit row, but the lock still stays until it
  // expires.
  if (*purged == 0) return;
  logging::Info(ctx, "Guest retention sweep purged guest details", "module", kRetentionModule, "foodbank_id", fbID,
                "retention_days", days, "purged", *purged);
  // The purge has already taken effect here, so a failed audit write is logged and does not undo
  // it.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Purged personal details from {} guest appointment record(s) older than {} days", *purged, days),
          "APPOINTMENT_GUEST_PURGED", 0, fbID, "", nullptr, {});
      !st) {
    logging::Error(ctx, "Guest retention sweep: could not write the audit row", "module", kRetentionModule,
                   "foodbank_id", fbID, "error", st.error());
  }
}

// Works through the food banks one after another in id order. The trigger text is used for logging
// and does not change what is purged.
void sweepGuestRetention(std::string_view trigger) {
  const auto ctx = logging::Context::Background();
  auto fbs = getFoodbankIDsWithGuestRetention_DB();
  if (!fbs) {
    logging::Error(ctx, "Guest retention sweep: could not list food banks with a retention setting", "module",
                   kRetentionModule, "trigger", trigger, "error", fbs.error());
    return;
  }
  if (fbs->empty()) return;
  logging::Info(ctx, "Guest retention sweep starting", "module", kRetentionModule, "trigger", trigger,
                "foodbank_count", static_cast<int64_t>(fbs->size()));
  for (const auto& [fbID, days] : *fbs) sweepGuestRetentionForFoodbank(ctx, fbID, days);
}

}  // namespace frontDesk
