// Points spent over time: per day, month or year over a chosen range, and per month over the last
// year with the current month's quota total and visits.
#include <algorithm>
#include <cmath>

#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/local_time.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "families/dates.h"
#include "families/points.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "orders/order.h"

namespace families {
namespace {

using namespace std::chrono;

// The value unknown has to be refused before any stepping, because addCalendar returns its time
// unchanged for it.
enum class bucketSize { day, month, year, unknown };

// Matches lower-case names only, so callers pass the text through lowerText first: "Monthly"
// becomes "monthly" and gives month, while "week" gives unknown.
bucketSize bucketNamed(const std::string& lower) {
  if (lower == "day" || lower == "daily") return bucketSize::day;
  if (lower == "month" || lower == "monthly") return bucketSize::month;
  if (lower == "year" || lower == "yearly") return bucketSize::year;
  return bucketSize::unknown;
}

// The server's own zone, UTC when it cannot be read.
const date::time_zone* localZone() {
  // A failed zone lookup arrives as an exception; turning it into a null zone lets the callers
  // carry on instead of failing the request.
  try {
    return base::LocalZone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The calendar step of a bucket, in the zone.
sys_seconds addCalendar(sys_seconds t, bucketSize size, int n, const date::time_zone* zone) {
  const sys_seconds midnight = midnightIn(localDate(t, zone), zone);
  // The seconds since local midnight are added back at the end. A time that is itself a midnight
  // therefore steps to another midnight, even across a day of 23 or 25 hours.
  const auto timeOfDay = t - midnight;
  const year_month_day d = localDate(t, zone);
  // The date is split into plain ints because a step may push a part out of range: 31 January plus
  // one month asks midnightIn for day 31 of month 2, which is 3 March in a common year.
  int y = static_cast<int>(d.year()), m = static_cast<int>(static_cast<unsigned>(d.month()));
  int day = static_cast<int>(static_cast<unsigned>(d.day()));
  if (size == bucketSize::day) day += n;
  if (size == bucketSize::month) m += n;
  if (size == bucketSize::year) y += n;
  // Like a calendar's own arithmetic, the 31st plus a month runs over into the next month.
  return midnightIn(y, m, day, zone) + timeOfDay;
}

std::string lowerText(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

void checkPermissionViewPointStats(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_STATS_POINTS); }

// Moves a start time back to the first midnight of its day, month or year in the Toronto zone.
// With bucket "month", a start on 17 May gives 1 May 00:00 there; an unrecognised bucket falls
// back to the midnight of the day.
int64_t correctStartTimeToBoundry(int64_t start, const std::string& bucket) {
  const date::time_zone* zone = nullptr;
  try {
    // locate_zone throws when the zone database lacks the name or cannot be loaded, hence the
    // fallback to the server's zone.
    zone = date::locate_zone("America/Toronto");
  } catch (const std::exception& e) {
    logging::Error(logging::Context::Background(), "Error loading EST timezone", "error", base::Error(e.what()));
    zone = localZone();
  }
  const auto d = localDate(sys_seconds{seconds{start}}, zone);
  const int y = static_cast<int>(d.year());
  const int m = static_cast<int>(static_cast<unsigned>(d.month()));
  const bucketSize size = bucketNamed(lowerText(bucket));
  sys_seconds boundary = midnightIn(d, zone);
  if (size == bucketSize::year) boundary = midnightIn(y, 1, 1, zone);
  if (size == bucketSize::month) boundary = midnightIn(y, m, 1, zone);
  return boundary.time_since_epoch().count();
}

double countPointsInOrderRange2(const std::vector<orders::Order>& list, int64_t start, int64_t end) {
  double sum = 0;
  for (const auto& o : list) {
    // The range is half open: an order exactly on a boundary counts in the bucket that starts
    // there and not also in the one before.
    if (o.UnixTime >= start && o.UnixTime < end) sum += o.PointsSpent;
  }
  return sum;
}

void getPointStatsOverTime_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const sys_seconds now = nowSeconds();
  const date::time_zone* local = localZone();
  int64_t start = addCalendar(now, bucketSize::year, -2, local).time_since_epoch().count();
  int64_t end = now.time_since_epoch().count();
  // A value that cannot be parsed is only logged and leaves the default in place, just as an
  // absent one does; the same holds for endTime below.
  if (auto s = core::getQueryStrAsInt64(c, "startTime"); !s) {
    logging::Error(c.Ctx(), "Error getting start unix", "error", s.error());
  } else if (s->present) {
    start = s->value;
  }
  if (auto e = core::getQueryStrAsInt64(c, "endTime"); !e) {
    logging::Error(c.Ctx(), "Error getting end unix", "error", e.error());
  } else if (e->present) {
    end = e->value;
  }
  // The absolute value makes the limit apply to the length of the range even when end lies before
  // start.
  const double hours = std::fabs(static_cast<double>(end - start)) / 3600.0;
  if (hours > 35064) {
    return core::AbortLogged(c, 400, "Error, time range too great", "time_range", fmt::format("{}h", hours));
  }
  std::string bucket;
  // A bucket named in the query wins over the choice by length. Without one, 30 days (720 hours)
  // gives days and 31 days (744 hours) gives months.
  if (auto b = c.Query("bucket")) {
    bucket = *b;
  } else if (hours > 17532) {
    bucket = "year";
  } else if (hours < 731) {
    bucket = "day";
  } else {
    bucket = "month";
  }
  auto list = orders::GetFilteredOrdersForFB_DB(start, end, fbID, /*includeZero=*/false, {}, {});
  if (!list) return core::AbortLogged(c, 500, "Error getting all orders", "error", list.error());
  const std::string lower = lowerText(bucket);
  const bucketSize size = bucketNamed(lower);
  // This check must stay ahead of the loop: with an unknown size addCalendar returns from itself,
  // so the loop would never advance.
  if (size == bucketSize::unknown) {
    return core::AbortLogged(c, 400, "unknown bucket value used", "bucket_size", lower);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  // The first key is start moved back to its boundary, so it can be earlier than the requested
  // start, and the last bucket is a whole step that can run past end.
  for (int64_t from = correctStartTimeToBoundry(start, bucket); from < end;) {
    const int64_t to = addCalendar(sys_seconds{seconds{from}}, size, 1, local).time_since_epoch().count();
    // A bucket without orders is still pushed, with a sum of 0, so the series has no gaps.
    body.push_back(PointStatData{std::to_string(from), countPointsInOrderRange2(*list, from, to)});
    from = to;
  }
  c.JSON(200, body);
}

void getPointsMonthlyHistory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for point history", "error", fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return core::AbortLogged(c, 500, "Failed to load timezone for foodbank", "error", zone.error());
  const sys_seconds now = nowSeconds();
  const sys_seconds end = now + days{2};
  // Start is the first of the month one year before end, not before now. On 15 March 2024 end is
  // 17 March, so the series starts on 1 March 2023; on 30 March 2024 end is 1 April, so it starts
  // on 1 April 2023.
  const auto yearBefore = localDate(addCalendar(end, bucketSize::year, -1, *zone), *zone);
  const sys_seconds start =
      midnightIn(static_cast<int>(yearBefore.year()), static_cast<int>(static_cast<unsigned>(yearBefore.month())), 1, *zone);
  logging::Info(c.Ctx(), "Getting order stats between start and end", "start", rfc3339UTC(start), "end",
                rfc3339UTC(end));
  auto sums = getMonthlyPointStatusForFB_DB(fbID, start.time_since_epoch().count(), end.time_since_epoch().count(),
                                            fb->TimeZone, *zone);
  if (!sums) return core::AbortLogged(c, 500, "Error getting point stats", "error", sums.error());
  PointMonthlyStatsResponse out;
  for (const auto& [key, value] : *sums) out.Series.push_back(PointStatData{std::to_string(key), value});
  const auto today = localDate(now, *zone);
  const int y = static_cast<int>(today.year()), m = static_cast<int>(static_cast<unsigned>(today.month()));
  const sys_seconds monthStart = midnightIn(y, m, 1, *zone);
  // In December this asks for month 13 and relies on midnightIn carrying it into January of the
  // next year, as addCalendar does.
  const sys_seconds monthEnd = midnightIn(y, m + 1, 1, *zone);
  auto kpis = getPointMonthlyKPIs_DB(fbID, monthStart.time_since_epoch().count(), monthEnd.time_since_epoch().count());
  if (!kpis) return core::AbortLogged(c, 500, "Error getting point monthly KPIs", "error", kpis.error());
  out.TotalPointsAllocatedMonth = kpis->quotaTotal;
  out.TotalVisitsThisMonth = kpis->rows;
  c.JSON(200, nlohmann::ordered_json(out));
}

}  // namespace families
