// The weight statistics route.
#include "orders/routes/weight_stats_http.h"

#include <chrono>
#include <optional>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "accounts/permission_check.h"
#include "base/clock.h"
#include "base/run_all.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/route_groups.h"
#include "foodbanks/foodbank.h"
#include "helpers/calendar.h"
#include "http/http.h"
#include "orders/weight_stats.h"

namespace orders {

// Answers a weight report for a day, month, year or custom period. The handler turns the requested
// type into a window and an earlier one that ends where it starts, both in Unix seconds, with
// calendar boundaries taken in the food bank's zone. It then runs the database reads together,
// each filling its own result, and builds the response only once all have succeeded.
void RegisterWeightStatsRoutes(core::RouteGroups& g) {
  g.requiresFoodbankSelection.GET("/orders/weight", checkPermissionViewWeightStats, GetOutgoingWeightStats_HTTP);
}

void checkPermissionViewWeightStats(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_WEIGHT_STATS);
}

namespace {

// Rounds down to the whole second, so fractions are dropped towards the past.
int64_t weightStatsUnixOf(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// 00:00 of the first day of the month `monthsBack` months before the current one, in the zone.
int64_t weightStatsMonthStart(const helpers::ZonedTime& now, int monthsBack) {
  auto first = helpers::GetBeginningOfMonth(now);
  for (int i = 0; i < monthsBack; ++i) {
    // One nanosecond before a month's start lies in the month before, whatever its length. From
    // mid March with monthsBack 1, the first of March steps back to the end of February and then
    // to the first of February.
    first = helpers::GetBeginningOfMonth({first.instant - std::chrono::nanoseconds{1}, now.zone});
  }
  return weightStatsUnixOf(first.instant);
}

}  // namespace

void GetOutgoingWeightStats_HTTP(http::Context& c) {
  const std::string type = c.Query("type").value_or("");
  if (type.empty()) return c.AbortWithStatus(400);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for weight stats", "error", fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return core::AbortLogged(c, 500, "Failed to load timezone for weight stats", "error", zone.error());
  const auto nowInstant = std::chrono::floor<std::chrono::nanoseconds>(base::Now());
  const helpers::ZonedTime now{nowInstant, *zone};
  const int64_t nowUnix = weightStatsUnixOf(nowInstant);
  // The named periods run up to now; only "custom" replaces the end.
  int64_t start = 0, end = nowUnix, prevStart = 0;
  if (type == "day") {
    start = weightStatsUnixOf(helpers::GetBeginningOfDay(now).instant);
    prevStart = start - 86400;
  } else if (type == "month") {
    start = weightStatsMonthStart(now, 0);
    prevStart = weightStatsMonthStart(now, 1);
  } else if (type == "year") {
    start = weightStatsUnixOf(helpers::GetBeginningOfYear(now).instant);
    // The same step back as for months: the last nanosecond of the previous year leads to that
    // year's beginning.
    const auto lastOfPrevious = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(start)) -
                                std::chrono::nanoseconds{1};
    prevStart = weightStatsUnixOf(helpers::GetBeginningOfYear({lastOfPrevious, *zone}).instant);
  } else if (type == "custom") {
    auto s = core::getQueryStrAsInt64(c, "start");
    auto e = core::getQueryStrAsInt64(c, "end");
    if (!s || !e || !s->present || !e->present) return c.AbortWithStatus(400);
    start = s->value;
    end = e->value;
    // The earlier window has the same length as the requested one: start 1000 and end 1600 give
    // 400, so it covers 400 to 1000.
    prevStart = start - (end - start);
  } else {
    return c.AbortWithStatus(400);
  }
  const std::string zoneName = fb->TimeZone.empty() ? "UTC" : fb->TimeZone;
  // The length of the window, not its type, picks the bucket, and the outgoing and donation reads
  // share it so that their points use the same labels.
  const WeightBucket bucket = weightBucketFor(end - start);
  const int64_t yearStart = weightStatsUnixOf(helpers::GetBeginningOfYear(now).instant);
  // The five reads at once; their failures are answered in the order they are listed.
  std::optional<base::Result<outgoingBuckets>> outgoing;
  // Each result is an optional because it is empty until its read has run. The lambdas hold
  // references to these locals, so RunAll must have finished every read before the code below
  // dereferences them.
  std::optional<base::Result<donationBuckets>> donated;
  std::optional<base::Result<double>> prev, ytd;
  std::optional<base::Result<int64_t>> families;
  std::vector<std::move_only_function<void()>> reads;
  reads.push_back([&] { ytd = GetTotalOutgoingWeightForPeriod_DB(yearStart, nowUnix, fb->ID); });
  reads.push_back([&] { outgoing = GetOutgoingWeightStats_DB(start, end, fb->ID, zoneName, bucket); });
  reads.push_back([&] { prev = GetTotalOutgoingWeightForPeriod_DB(prevStart, start, fb->ID); });
  reads.push_back([&] { donated = GetDonationWeightBuckets_DB(start, end, fb->ID, zoneName, bucket); });
  reads.push_back([&] { families = GetDistinctFamiliesWithOrders_DB(start, end, fb->ID); });
  // Taken before the vector is moved away; as the width it lets all the reads run side by side.
  const size_t width = reads.size();
  base::fiber::RunAll(std::move(reads), width, "weight-stats");
  if (!*outgoing) return core::AbortLogged(c, 500, "Error getting weight stats", "error", outgoing->error());
  double total = 0;
  // Summed from the unrounded buckets, before they are moved into the response. The averages below
  // divide this sum, so rounding happens once per figure.
  for (const auto& b : (*outgoing)->buckets) total += b.WeightKG;
  if (!*donated) {
    return core::AbortLogged(c, 500, "Error getting donation weight buckets", "error", donated->error());
  }
  if (!*prev) return core::AbortLogged(c, 500, "Error getting prev period weight", "error", prev->error());
  if (!*ytd) return core::AbortLogged(c, 500, "Error getting YTD weight", "error", ytd->error());
  if (!*families) {
    return core::AbortLogged(c, 500, "Error getting distinct families for weight", "error", families->error());
  }

  WeightStatsResponse r;
  r.TotalWeightKG = roundTo2(total);
  const int64_t householdSize = (*outgoing)->householdSize;
  // A household size of 0 gives an average of 0 instead of a division by zero. A total of 10 over
  // 3 people gives 3.33. The weight per family follows the same rule.
  r.AvgPerPersonKG = householdSize >= 1 ? roundTo2(total / static_cast<double>(householdSize)) : 0;
  r.DataPoints = std::move((*outgoing)->buckets);
  r.DonationDataPoints = std::move((*donated)->buckets);
  r.TotalDonationWeightKG = roundTo2((*donated)->total);
  r.PrevPeriodWeightKG = roundTo2(**prev);
  r.WeightPerFamilyKG = **families >= 1 ? roundTo2(total / static_cast<double>(**families)) : 0;
  r.TotalWeightYTDKG = roundTo2(**ytd);
  r.KgPerMeal = fb->EffectiveKgPerMeal();
  c.JSON(200, r);
}

}  // namespace orders
