// The daily low-stock digest: one alert a local day to the food bank's subscribed staff, claimed
// in Redis so that one instance sends it.
#include "inventory/routes/jobs.h"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "foodbanks/foodbank.h"
#include "messaging/alerts.h"
#include "observability/logging/logging.h"

namespace inventory {

// Sends at most one low-stock alert per food bank and local calendar date. A sweep takes the
// active food banks in turn: it resolves the time zone, checks the send hour, claims the date in
// Redis, and only then reads the stock rows, ranks them and fires the alert. The date helpers
// depend just on the instant and zone they are given, and the sweep passes them one instant, so
// the claim's key, its lifetime and the printed date agree. This conversion lets the row lists go
// straight into the alert's JSON context.
void to_json(nlohmann::json& j, const lowStockDigestRow& r) {
  j = nlohmann::json{{"name", r.Name}, {"current", r.Current}, {"threshold", r.Threshold}, {"needed", r.Needed}};
}

// Splits the rows into negative stock and low stock, sorts each list by urgency and cuts the two
// together to lowStockDigestMaxRows. The counts are taken before the cut, so they cover rows that
// are not shown.
lowStockDigestContent buildLowStockDigestContent(const std::vector<LowStockItem>& rows) {
  struct ranked {
    lowStockDigestRow row;
    double ratio = 0;
  };
  std::vector<lowStockDigestRow> deficit;
  std::vector<ranked> low;
  for (const auto& r : rows) {
    lowStockDigestRow d{.Name = r.Name, .Current = r.CurrentTotal, .Threshold = r.ReorderThreshold,
                        .Needed = r.ReorderThreshold - r.CurrentTotal};
    // Negative stock is a deficit whatever the threshold: at -5 with threshold 10, Needed is 15. A
    // row at zero or more with no positive threshold goes in neither list, which also keeps the
    // division below from dividing by zero.
    if (r.CurrentTotal < 0) {
      deficit.push_back(std::move(d));
    } else if (r.ReorderThreshold > 0) {
      // The missing share of the threshold, so that small and large items compare: 2 of 10 gives
      // 0.8 and ranks above 60 of 100, which gives 0.4 although more units are missing.
      const double ratio = static_cast<double>(r.ReorderThreshold - r.CurrentTotal) / static_cast<double>(r.ReorderThreshold);
      low.push_back(ranked{std::move(d), ratio});
    }
  }
  // Stable sorts keep the incoming order among equal rows.
  std::stable_sort(deficit.begin(), deficit.end(), [](const auto& a, const auto& b) { return a.Needed > b.Needed; });
  std::stable_sort(low.begin(), low.end(), [](const auto& a, const auto& b) { return a.ratio > b.ratio; });
  lowStockDigestContent c;
  c.DeficitCount = static_cast<int64_t>(deficit.size());
  c.LowCount = static_cast<int64_t>(low.size());
  c.TotalCount = c.DeficitCount + c.LowCount;
  const size_t shownDeficit = std::min(deficit.size(), lowStockDigestMaxRows);
  c.Deficit.assign(deficit.begin(), deficit.begin() + static_cast<std::ptrdiff_t>(shownDeficit));
  // Deficits take the space first and low rows get the rest. With 5 deficits and 30 low rows, 15
  // low rows are shown and MoreCount is 35 - 5 - 15 = 15; with 20 or more deficits no low row is
  // shown. The subtraction cannot wrap, since shownDeficit is capped at the same limit.
  const size_t room = lowStockDigestMaxRows - shownDeficit;
  for (size_t k = 0; k < low.size() && k < room; ++k) c.Low.push_back(low[k].row);
  c.MoreCount = c.TotalCount - static_cast<int64_t>(c.Deficit.size()) - static_cast<int64_t>(c.Low.size());
  return c;
}

namespace {

const date::time_zone* zoneOrUTC(const date::time_zone* zone) { return zone != nullptr ? zone : date::locate_zone("UTC"); }

date::local_seconds localNow(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  return date::floor<std::chrono::seconds>(zoneOrUTC(zone)->to_local(now));
}

}  // namespace

// True from the send hour to the end of the local day, not just within that hour, so a late sweep
// still sends. With hour 9, 08:59 local is too early while 09:00 and 17:30 both pass.
bool shouldRunLowStockDigest(std::chrono::system_clock::time_point now, const date::time_zone* zone, int64_t hour) {
  const auto local = localNow(now, zone);
  const auto day = date::floor<date::days>(local);
  const int64_t h = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
  return h >= hour;
}

// Zero-padded local date, such as 2025-03-05. It becomes part of the Redis key, so a new local
// date starts with an unclaimed key.
std::string lowStockDigestPeriodKey(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  const date::year_month_day ymd{date::floor<date::days>(localNow(now, zone))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string lowStockDigestDate(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
  const date::year_month_day ymd{date::floor<date::days>(localNow(now, zone))};
  // The month counts from 1 and the array from 0, hence the minus one.
  return fmt::format("{} {}, {}", kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

std::chrono::seconds lowStockDigestClaimTTL(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  // A claim that lapsed before the local date ended would let a second digest out the same day
  // (send hours 0-3 with a 20-hour claim), so it lives until the next local midnight and an hour more.
  const date::time_zone* z = zoneOrUTC(zone);
  const auto local = localNow(now, zone);
  const date::local_seconds nextMidnight = date::floor<date::days>(local) + date::days{1};
  // On a clock change midnight can occur twice or not at all. Choosing latest takes the second of
  // two midnights, or the moment of the jump, where the default conversion would throw.
  const auto endUTC = z->to_sys(nextMidnight, date::choose::latest);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(endUTC - now);
  // At 21:30 local with no clock change this gives 2.5 hours plus one, 12600 seconds. The extra
  // hour does not hold back the next day, whose key is different.
  return std::max(left, std::chrono::seconds{0}) + std::chrono::hours{1};
}

nlohmann::json buildLowStockDigestContext(const foodbanks::FoodBank& fb, std::chrono::system_clock::time_point now,
                                          const date::time_zone* zone, const lowStockDigestContent& c) {
  // The shown figures are the lengths of the cut lists, while the counts are the full totals, so a
  // template can tell the two apart.
  return nlohmann::json{
      {"foodbank_name", fb.Name},
      {"digest_date", lowStockDigestDate(now, zone)},
      {"dashboard_url", core::PublicLink("/fb/inventory")},
      {"deficit_items", c.Deficit},
      {"deficit_count", c.DeficitCount},
      {"deficit_shown", c.Deficit.size()},
      {"low_items", c.Low},
      {"low_count", c.LowCount},
      {"low_shown", c.Low.size()},
      {"total_count", c.TotalCount},
      {"more_count", c.MoreCount},
  };
}

namespace {

void sweepLowStockDigestForFoodbank(const logging::Context& ctx, foodbanks::FoodBank& fb, std::string_view trigger) {
  auto zone = fb.GetTimezone();
  if (!zone) {
    logging::Error(ctx, "Low stock digest: could not resolve timezone", "module", "lowStockDigest", "trigger", trigger,
                   "foodbank_id", fb.ID, "error", zone.error());
    return;
  }
  // Read once: a second reading after midnight could pair one day's key with another day's
  // lifetime or date.
  const auto now = base::Now();
  // Tested before the claim, as a claim taken too early would use up the day without a digest.
  if (!shouldRunLowStockDigest(now, *zone, fb.LowStockDigestHour)) return;
  const std::string period = lowStockDigestPeriodKey(now, *zone);
  const std::string key = fmt::format("foodbank:lowStockDigest:{}:{}", fb.ID, period);
  // Marks this claim as ours; the same value is handed back if the claim has to be released.
  auto uuid = base::NewRandomUUID();
  if (!uuid) {
    logging::Error(ctx, "Low stock digest: error acquiring lock, skipping foodbank", "module", "lowStockDigest",
                   "foodbank_id", fb.ID, "period", period, "error", uuid.error());
    return;
  }
  auto claim = core::GetRedisLockWithValue(key, lowStockDigestClaimTTL(now, *zone), *uuid);
  if (claim.err) {
    logging::Error(ctx, "Low stock digest: error acquiring lock, skipping foodbank", "module", "lowStockDigest",
                   "foodbank_id", fb.ID, "period", period, "error", *claim.err);
    return;
  }
  // Also the usual end for later sweeps on the same day, including those of the instance that took
  // the claim.
  if (!claim.value) {
    logging::Debug(ctx, "Low stock digest: day already claimed by another instance", "module", "lowStockDigest",
                   "foodbank_id", fb.ID, "period", period);
    return;
  }
  auto rows = getLowStockItems_DB(fb.ID);
  if (!rows) {
    logging::Error(ctx, "Low stock digest: could not list low stock items", "module", "lowStockDigest", "foodbank_id",
                   fb.ID, "period", period, "error", rows.error());
    // Nothing was sent: free the day so that a later sweep tries again.
    (void)core::ReleaseRedisLockWithValue(key, ctx, core::GetRedis(), *uuid);
    return;
  }
  const lowStockDigestContent content = buildLowStockDigestContent(*rows);
  // The claim is kept here, unlike after a failed read, so an empty result also settles the day.
  if (content.TotalCount == 0) {
    logging::Debug(ctx, "Low stock digest: nothing below threshold", "module", "lowStockDigest", "foodbank_id", fb.ID,
                   "period", period);
    return;
  }
  messaging::FireAlert(messaging::FireAlertParams{
      .FoodbankID = fb.ID,
      .AlertTypeName = "LOW_STOCK",
      .RefType = "FOODBANK",
      .RefID = fb.ID,
      .Context = buildLowStockDigestContext(fb, now, *zone, content),
      .ExcludeVolunteerIDs = {},
      .CooldownHours = -1,
  });
  logging::LogAttrs(ctx, logging::Level::Info, "Low stock digest sent",
                    {{"module", std::string("lowStockDigest")},
                     {"trigger", std::string(trigger)},
                     {"foodbank_id", fb.ID},
                     {"period", period},
                     {"total", content.TotalCount},
                     {"deficit", content.DeficitCount},
                     {"shown_deficit", static_cast<int64_t>(content.Deficit.size())},
                     {"low", content.LowCount},
                     {"shown_low", static_cast<int64_t>(content.Low.size())},
                     {"more", content.MoreCount}});
}

}  // namespace

void sweepLowStockDigests(std::string_view trigger) {
  const logging::Context ctx = logging::Context::Background();
  auto fbs = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!fbs) {
    logging::Error(ctx, "Low stock digest: could not list foodbanks", "module", "lowStockDigest", "trigger", trigger,
                   "error", fbs.error());
    return;
  }
  // A failure is logged inside the call and ends that food bank's turn only; the loop goes on to
  // the next.
  for (auto& fb : *fbs) sweepLowStockDigestForFoodbank(ctx, fb, trigger);
}

}  // namespace inventory
