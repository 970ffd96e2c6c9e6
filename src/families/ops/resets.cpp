// Point resets: the per-request reset of one household, one food bank's reset run under its own
// lock, the seeding of next reset dates for interval mode, and the scheduled pass over all food
// banks under the cluster-wide lock.
#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "families/dates.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "observability/tracing/span.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// Reads the value as whole seconds, so a count in milliseconds would print a date far in the
// future. Here it is used just for log text.
std::string timeText(int64_t unixSeconds) {
  return rfc3339UTC(database::TimePoint{std::chrono::seconds{unixSeconds}});
}

// Turns an exception from the zone lookup into nullptr, so callers get a pointer that may be null
// and pass it straight on to currentMonthIn.
const date::time_zone* serverZone() {
  try {
    return base::LocalZone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Brings one household up to date on request, in either reset mode. "Not due" and "already claimed
// by another reset" both return success, so a caller can't tell from the status whether points
// changed. The family-change notification goes out only after a refresh that succeeded.
base::Status ResetMonthlyPointsIfNeededForFamily(const logging::Context& ctx, Family& f, foodbanks::FoodBank& fb) {
  // Runs before the due check, so the counts are synced even when no reset follows, and the quota
  // further down is worked out after the sync.
  if (auto st = SyncAgeGroupCountsAndRecalc(f, fb); !st) {
    return base::Fail(st.error().Wrap("syncing age-group counts before refresh: "));
  }
  // Each mode other than interval takes this monthly branch.
  if (fb.ResetMode != foodbanks::RESET_MODE_INTERVAL) {
    const date::time_zone* zone = nullptr;
    // A failed timezone lookup is tolerated here with a fallback to the server's zone, while a
    // scheduled run stops on the same failure in loadRunSources. The zone only picks the month for
    // the quota; the due check doesn't receive it.
    if (auto z = fb.GetTimezone(); z) {
      zone = *z;
    } else {
      logging::Warn(ctx, "WARNING: Error getting fb timezone, using default timezone");
      zone = serverZone();
    }
    auto decision = ShouldRefreshPoints(f);
    if (!decision) return base::Fail(decision.error().Wrap("checking if points should be refreshed: "));
    if (!decision->due) return {};
    logging::Info(ctx, "Monthly points are out of date, refreshing", "family_id", f.ID, "period", decision->key);
    auto quota = targetPointsForFamily(ctx, f, fb, currentMonthIn(zone));
    if (!quota) return base::Fail(quota.error());
    if (auto st = RefreshMonthlyPoints(f, *quota, decision->key); !st) {
      // Another reset took this period between the due check and the write. The household has its
      // points already, so this ends as success and sends no second notification.
      if (isPeriodAlreadyClaimed(st.error())) {
        logging::Info(ctx, "Reset period already claimed, skipping refresh", "family_id", f.ID, "period", decision->key);
        return {};
      }
      return base::Fail(st.error().Wrap("resetting monthly points for family: "));
    }
    tags::notifyFamilyChangedAsync(fb.ID, {f.ID});
    return {};
  }
  // The interval branch has the same shape as the monthly one, but the claim is the new next reset
  // date instead of a period key.
  if (!ShouldRefreshPointsInterval(f)) return {};
  logging::Info(ctx, "Interval points are out of date for family, refreshing", "family_id", f.ID);
  auto quota = targetPointsForFamily(ctx, f, fb, currentMonthIn(serverZone()));
  if (!quota) return base::Fail(quota.error());
  const int64_t next = CalculateNextResetDate(fb.ResetIntervalDays);
  if (auto st = RefreshIntervalPoints(f, *quota, IntervalClaim{next, false}); !st) {
    if (isPeriodAlreadyClaimed(st.error())) {
      logging::Info(ctx, "Reset period already claimed, skipping refresh", "family_id", f.ID);
      return {};
    }
    return base::Fail(st.error().Wrap("resetting interval points for family: "));
  }
  tags::notifyFamilyChangedAsync(fb.ID, {f.ID});
  return {};
}

namespace {

// Each food bank gets its own key, for example "foodbank:pointupdate:42" for ID 42, so runs for
// different food banks don't block each other.
std::string lockKeyForFoodbank(int64_t fbID) { return fmt::format("foodbank:pointupdate:{}", fbID); }

// What a run reads once for the whole food bank.
struct RunSources {
  const date::time_zone* zone = nullptr;
  // Placeholder until loadRunSources sets the current month in the food bank's zone.
  int month = 1;
  // Loaded for the month above. Its categories also drive the age-group sync in syncedCounts.
  QuotaSources quota;
  // Members by household ID. Stays empty unless the food bank requires dates of birth.
  std::map<int64_t, std::vector<Member>> members;
};

// Any failure here ends the run before a single household is touched. The month is fixed once, so
// a run that passes midnight on the last day of a month still uses one month's quota for all its
// households.
base::Result<RunSources> loadRunSources(foodbanks::FoodBank& fb) {
  RunSources src;
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  src.zone = *zone;
  src.month = currentMonthIn(src.zone);
  auto q = loadQuotaSources(fb, src.month);
  if (!q) return base::Fail(q.error());
  src.quota = std::move(*q);
  // One load covers all households, which spares a member query for each of them in the loop.
  if (fb.RequireMemberDOB) {
    auto m = getMembersForFamiliesInFB_DB(fb.ID);
    if (!m) return base::Fail(m.error());
    src.members = std::move(*m);
  }
  return src;
}

// The household's counts per category when dates of birth are required (synced and stored);
// nullopt when they are not required; an error when the sync fails.
base::Result<std::optional<std::map<int64_t, int64_t>>> syncedCounts(Family& f, const foodbanks::FoodBank& fb,
                                                                     const RunSources& src) {
  // This is a success holding an empty optional, not an error. The run loops turn it into a null
  // counts pointer for quotaFor.
  if (!fb.RequireMemberDOB) return std::optional<std::map<int64_t, int64_t>>{};
  auto it = src.members.find(f.ID);
  // A household without an entry gets an empty list, so the sync still runs and doesn't work from
  // members left in f earlier. The map is const here, which rules out operator[].
  f.Members = it == src.members.end() ? std::vector<Member>{} : it->second;
  auto r = syncAgeGroupCountsWith(f, f.Members, src.quota.categories, nowSeconds(), src.zone);
  if (!r) return base::Fail(r.error());
  return std::optional<std::map<int64_t, int64_t>>{std::move(r->perCategory)};
}

}  // namespace

// Takes no lock itself: ResetMonthlyPointsForAllFamilies calls it while holding the food bank's
// lock. Only a failure to load the shared sources is returned; trouble with one household is
// logged and the loop moves on. resetCount and resetIDs are filled as it goes, because the
// caller's closing log and notification read them afterwards.
base::Status resetPointsForInterval(foodbanks::FoodBank& fb, std::vector<Family>& households, int64_t& resetCount,
                                    std::vector<int64_t>& resetIDs) {
  auto src = loadRunSources(fb);
  if (!src) return base::Fail(src.error());
  logging::Plain().Print(fmt::format(
      "Planning to reset points (interval mode) for up to {} families for FB {} with interval {} days\n",
      households.size(), fb.ID, fb.ResetIntervalDays));
  for (auto& f : households) {
    // Judged from the household list read at the start of the run, so it can be out of date by
    // now. The claim made in RefreshIntervalPoints settles that case.
    if (!ShouldRefreshPointsInterval(f)) {
      logging::Plain().Print(fmt::format("Skipping refreshing {}, next reset date {}\n", f.ID,
                                         f.NextResetDate ? timeText(*f.NextResetDate) : std::string("none")));
      continue;
    }
    auto counts = syncedCounts(f, fb, *src);
    if (!counts) {
      logging::errorLog().Print(
          fmt::format("Error syncing DOB age-group counts for family {}. Error {}\n", f.ID, counts.error().message));
      continue;
    }
    // The first star unwraps the result, the second the optional, and the address of the map goes
    // to quotaFor. The pointer stays valid because counts lives until the end of this iteration.
    const double quota =
        quotaFor(logging::Context::Background(), f, fb, src->month, src->quota, *counts ? &**counts : nullptr);
    const int64_t next = CalculateNextResetDate(fb.ResetIntervalDays);
    // The reset moves the next reset date in its own transaction, so a per-request reset that
    // found the household due at the same moment skips it.
    if (auto st = RefreshIntervalPoints(f, quota, IntervalClaim{next, false}); !st) {
      if (isPeriodAlreadyClaimed(st.error())) {
        logging::Plain().Print(fmt::format("Skipping refreshing {}, already reset\n", f.ID));
      } else {
        logging::errorLog().Print(fmt::format("Error refreshing points for family {}\nError {}\n\n", f.ID,
                                              st.error().message));
      }
      continue;
    }
    logging::Plain().Print(fmt::format("Reset points for family {} to {}, next reset at {}\n", f.ID, quota, timeText(next)));
    // Reached only after a successful refresh, so the ID list and the count stay in step.
    resetIDs.push_back(f.ID);
    ++resetCount;
  }
  return {};
}

// Runs one food bank's reset in either mode, despite the monthly name. Locals are destroyed in
// reverse order, so on the way out the notification goes first, then the lock is released, then
// the closing line is logged. Keep the declaration order if you change this function.
base::Status ResetMonthlyPointsForAllFamilies(foodbanks::FoodBank& fb) {
  const auto started = std::chrono::steady_clock::now();
  int64_t resetCount = 0;
  // Logs on each way out, including early errors and a lock held elsewhere, where it reports 0
  // families. The count is a reference because it is still 0 when this object is built.
  struct Closing {
    int64_t fbID;
    const int64_t& count;
    std::chrono::steady_clock::time_point started;
    ~Closing() {
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
      logging::Plain().Print(fmt::format("Done resetting family points at FB {}\nProcessed {} families in {:.3f}s\n\n",
                                         fbID, count, took.count()));
    }
  } closing{fb.ID, resetCount, started};

  auto instance = core::getInstanceID(core::InstanceMetadataURL());
  if (!instance) return base::Fail(instance.error());
  const std::string key = lockKeyForFoodbank(fb.ID);
  // The instance ID is stored as the lock's value and handed back at release, so both calls have
  // to use the same string. The one-hour expiry frees the key if the process dies while holding
  // it.
  auto lock = core::GetRedisLockWithValue(key, std::chrono::seconds{3600}, *instance);
  if (lock.err) return base::Fail(*lock.err);
  // A lock held by someone else is not an error: the run is skipped and the caller sees success.
  if (!lock.value) {
    logging::Plain().Print(fmt::format("Could not get lock for resetting points for FB {}\n", fb.ID));
    return {};
  }
  // Keeps references to the key and the instance ID. Both are declared earlier in the function, so
  // they outlive it.
  struct Release {
    const std::string& key;
    const std::string& holder;
    ~Release() {
      (void)core::ReleaseRedisLockWithValue(key, logging::Context::Background(), core::GetRedis(), holder);
    }
  } release{key, *instance};

  // Read after the lock is taken, so resets finished by an earlier holder already show in the rows
  // checked below.
  auto households = getFamiliesForFB_DB(fb.ID);
  if (!households) return base::Fail(households.error());
  std::vector<int64_t> resetIDs;
  // Sends a single notification for the whole run when the scope ends. It refers to the ID list
  // instead of copying it, since the list is still empty at construction.
  struct Notify {
    int64_t fbID;
    const std::vector<int64_t>& ids;
    ~Notify() { tags::notifyFamilyChangedAsync(fbID, ids); }
  };
  if (fb.ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    // The object is destroyed after the call in the return statement has finished, so by then the
    // list holds all households that were reset.
    Notify notify{fb.ID, resetIDs};
    return resetPointsForInterval(fb, *households, resetCount, resetIDs);
  }

  auto src = loadRunSources(fb);
  if (!src) return base::Fail(src.error());
  logging::Plain().Print(
      fmt::format("Planning to reset points for up to {} families for FB {}\n", households->size(), fb.ID));
  Notify notify{fb.ID, resetIDs};
  for (auto& f : *households) {
    // The decision carries both whether a refresh is due and the key of the period. That same key
    // is passed to RefreshMonthlyPoints below as the claim.
    auto decision = ShouldRefreshPoints(f);
    if (!decision) {
      logging::errorLog().Print(
          fmt::format("Error checking if we should refresh fam {}. Error {}\n", f.ID, decision.error().message));
      continue;
    }
    if (!decision->due) {
      logging::Plain().Print(fmt::format("Skipping refreshing {}, last refresh {}\n", f.ID, timeText(f.LastPointRefresh)));
      continue;
    }
    auto counts = syncedCounts(f, fb, *src);
    if (!counts) {
      logging::errorLog().Print(
          fmt::format("Error syncing DOB age-group counts for family {}. Error {}\n", f.ID, counts.error().message));
      continue;
    }
    const double quota =
        quotaFor(logging::Context::Background(), f, fb, src->month, src->quota, *counts ? &**counts : nullptr);
    if (auto st = RefreshMonthlyPoints(f, quota, decision->key); !st) {
      // A per-request reset can claim the period after the check above. That goes to the ordinary
      // log as a skip; other failures go to the error log. Either way the household stays out of
      // the notification.
      if (isPeriodAlreadyClaimed(st.error())) {
        logging::Plain().Print(fmt::format("Skipping refreshing {}, period {} already claimed\n", f.ID, decision->key));
      } else {
        logging::errorLog().Print(fmt::format("Error refreshing points for family {}\nError {}\n\n", f.ID,
                                              st.error().message));
      }
      continue;
    }
    resetIDs.push_back(f.ID);
    ++resetCount;
  }
  return {};
}

// Sets each household's next reset date to its last cart checkout plus the interval, in one
// transaction, so a failure leaves the whole batch unchanged. Households without a checkout are
// counted as skipped and keep the date they have.
base::Result<BatchCounts> initializeIntervalBatch(const foodbanks::FoodBank& fb, const std::vector<int64_t>& ids) {
  auto started = tracing::Start(logging::Context::Background(), "foodbank-server", "initializeIntervalBatch",
                                {.attributes = {{"foodbank.id", fb.ID}, {"batch_size", static_cast<int64_t>(ids.size())}}});
  BatchCounts counts;
  auto fail = [&](const base::Error& e) -> base::Result<BatchCounts> {
    started.span.RecordError(e);
    return base::Fail(e);
  };
  // Read before the transaction opens, so a failure here needs no rollback.
  auto last = getLastCartCheckoutTimesForFamilies_DB(ids);
  if (!last) return fail(last.error());
  auto tx = database::GetTx();
  if (!tx) return fail(tx.error());
  std::string placeholders;
  database::Args args;
  // Builds one placeholder per ID, such as "?,?,?" for three. The list must not be empty, as "IN
  // ()" is not standard SQL; the batching caller passes at least one ID.
  for (int64_t id : ids) {
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // Has to come after the IDs, because the fbID placeholder is the last one in the query.
  args.emplace_back(fb.ID);
  // Run only for its row locks, which hold until commit or rollback; the selected IDs are not
  // read.
  if (auto r = tx->Query(fmt::format("SELECT id FROM family WHERE id IN ({}) AND fbID = ? FOR UPDATE", placeholders), args);
      !r) {
    (void)tx->Rollback();
    return fail(r.error());
  }
  for (int64_t id : ids) {
    auto it = last->find(id);
    if (it == last->end()) {
      ++counts.skipped;
      continue;
    }
    // Days are counted as 86400 seconds each, without regard to clock changes. A checkout at
    // 1700000000 with a 30-day interval adds 2592000 and gives 1702592000. An old checkout can
    // give a date already in the past.
    auto r = tx->Exec("UPDATE family SET nextResetDate = ? WHERE id = ? AND fbID = ?",
                      it->second + fb.ResetIntervalDays * 86400, id, fb.ID);
    if (!r) {
      (void)tx->Rollback();
      return fail(r.error());
    }
    ++counts.initialized;
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  started.span.SetAttribute("initialized", counts.initialized);
  started.span.SetAttribute("skipped", counts.skipped);
  return counts;
}

// Works on its own copy of the food bank and returns nothing, so failures show up only in the log
// and the trace. Batches commit separately: one that fails is passed over, and those before and
// after it stand.
void initializeIntervalNextResetDates(foodbanks::FoodBank fb) {
  constexpr size_t kBatch = 50;
  auto started = tracing::Start(logging::Context::Background(), "foodbank-server", "initializeIntervalNextResetDates",
                                {.attributes = {{"foodbank.id", fb.ID}, {"interval_days", fb.ResetIntervalDays}}});
  const auto& ctx = started.ctx;
  logging::Info(ctx, "IntervalInit: starting nextResetDate initialization", "foodbank_id", fb.ID, "interval_days",
                fb.ResetIntervalDays);
  auto households = getFamiliesForFB_DB(fb.ID);
  if (!households) {
    started.span.RecordError(households.error());
    logging::Error(ctx, "IntervalInit: error fetching families", "foodbank_id", fb.ID, "error", households.error());
    return;
  }
  BatchCounts total;
  // With 120 households the batches cover positions 0 to 49, 50 to 99 and 100 to 119.
  for (size_t from = 0; from < households->size(); from += kBatch) {
    const size_t to = std::min(households->size(), from + kBatch);
    std::vector<int64_t> ids;
    for (size_t i = from; i < to; ++i) ids.push_back((*households)[i].ID);
    auto counts = initializeIntervalBatch(fb, ids);
    if (!counts) {
      started.span.RecordError(counts.error());
      logging::Error(ctx, "IntervalInit: error processing batch", "foodbank_id", fb.ID, "batch_start", from,
                     "batch_end", to, "error", counts.error());
      continue;
    }
    // A failed batch adds to neither total, so the two can sum to less than the number of
    // households.
    total.initialized += counts->initialized;
    total.skipped += counts->skipped;
  }
  started.span.SetAttribute("families_initialized", total.initialized);
  started.span.SetAttribute("families_skipped", total.skipped);
  logging::Info(ctx, "IntervalInit: completed", "foodbank_id", fb.ID, "initialized", total.initialized, "skipped",
                total.skipped);
}

// The scheduled pass. Without Redis, or without the cluster-wide lock, it does nothing this cycle.
// Each food bank then takes its own lock inside this one.
void resetFoodbankPointsIfNewMonth() {
  const auto ctx = logging::Context::Background();
  logging::Info(ctx, "Starting monthly points reset", "module", "points");
  auto redis = core::GetRedis();
  if (!redis) {
    logging::Error(ctx, "Redis unavailable — skipping points reset to avoid duplicate execution", "module", "points");
    return;
  }
  const std::string key = "foodbank:global:reset-points-lock";
  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto lock = core::GetRedisLockWithValue(key, std::chrono::seconds{1200}, holder);
  if (lock.err) {
    logging::Error(ctx, "Error acquiring points reset lock — skipping cycle", "module", "points", "error", *lock.err);
    return;
  }
  if (!lock.value) {
    logging::Info(ctx, "Points reset lock held by another pod — skipping cycle", "module", "points");
    return;
  }
  logging::Info(ctx, "Points reset lock acquired", "module", "points");
  // Holds a shared pointer to the client, which keeps it alive until the lock has been released.
  struct Release {
    const std::string& key;
    const std::string& holder;
    std::shared_ptr<core::RedisClient> redis;
    ~Release() { (void)core::ReleaseRedisLockWithValue(key, logging::Context::Background(), redis, holder); }
  } release{key, holder, redis};

  auto foodbanks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!foodbanks) {
    logging::Error(ctx, "Error getting all foodbanks for resetting points", "module", "points", "error",
                   foodbanks.error());
    return;
  }
  for (auto& fb : *foodbanks) {
    // One food bank's failure doesn't stop the others. Success also covers a food bank skipped
    // because its own lock was taken.
    if (auto st = ResetMonthlyPointsForAllFamilies(fb); !st) {
      logging::Error(ctx, "Error resetting monthly points for foodbank", "module", "points", "foodbank_id", fb.ID,
                     "error", st.error());
      continue;
    }
    logging::Info(ctx, "Reset points for foodbank", "module", "points", "foodbank_id", fb.ID);
  }
  logging::Info(ctx, "Monthly points reset complete", "module", "points");
}

}  // namespace families
