// The version-1 report handlers.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/processors.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "reports/report.h"
#include "reports/routes/routes.h"

namespace reports {

// The pool is created on the first call and never deleted, so no static destructor can run under
// tasks still using it. Its size is half the processors but at least 2: 16 give 8, and 1 gives 2.
http::TaskPool& reportPDFPool() {
  static auto* pool =
      new http::TaskPool("report-pdf", std::max(2, base::ProcessorsAvailable() / 2));
  return *pool;
}

namespace {

// Rounding down keeps times before 1970 in the right second: -0.5 s becomes -1, where a plain
// duration_cast would cut it to 0.
int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The same wall-clock time one calendar day earlier, in the server's zone.
int64_t oneCalendarDayBefore(int64_t unix) {
  std::tm tm = base::LocalTm(unix);
  // On the 1st this leaves day 0, so the step relies on LocalTmToUnix normalising it to the last
  // day of the month before, as mktime does. Subtracting 86400 seconds instead would move the
  // wall-clock time by an hour across a daylight-saving change.
  tm.tm_mday -= 1;
  return base::LocalTmToUnix(tm);
}

// "Mar_01_2024" in the server's zone.
std::string fileNameDate(int64_t unix) { return base::FormatServerLocalTime(unix, "%b_%d_%Y"); }

// Bounds whose dates can be printed (years 1 to 9999) and whose previous period of equal length
// can be computed; anything else is refused as a bad period rather than overflowing.
constexpr int64_t kEarliestReportTime = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLatestReportTime = 253402300799;    // 9999-12-31T23:59:59Z

// The previous period starts at 2 * start - end: 1000 to 1600 gives 400. Both plain bounds have to
// be tested before that, since only they keep the doubling from overflowing on arbitrary query
// values.
base::Status checkReportBounds(int64_t start, int64_t end) {
  auto inRange = [](int64_t t) { return t >= kEarliestReportTime && t <= kLatestReportTime; };
  // Within the range, doubling cannot overflow.
  if (!inRange(start) || !inRange(end) || !inRange(2 * start - end)) {
    return base::Fail("start and end must lie between the years 1 and 9999, as must the previous period",
                      std::string(core::kParseError));
  }
  return {};
}

// On false the request has already been aborted with a 500 and out is untouched, so the caller has
// only to return.
bool loadRequestFoodbank(http::Context& c, foodbanks::FoodBank& out) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) {
    core::AbortLogged(c, 500, "Error getting FB from DB", "error", fb.error());
    return false;
  }
  out = std::move(*fb);
  return true;
}

}  // namespace

// A predefined range wins outright: start and end are then not even parsed. Otherwise each bound
// falls back on its own, so a request with only start runs from there to now.
base::Result<std::pair<int64_t, int64_t>> calculateReportTimeRange(const http::Context& c, foodbanks::FoodBank& fb) {
  auto predefined = core::getQueryStrAsInt(c, "predefinedTimeRange");
  if (!predefined) return base::Fail(predefined.error());
  if (predefined->present) {
    // A code past int would wrap onto a known one.
    if (!std::in_range<int>(predefined->value)) {
      return base::Fail(fmt::format("unknown time range {}", predefined->value), std::string(core::kParseError));
    }
    auto range = fb.GetTimeRange(static_cast<int>(predefined->value));
    if (!range) return base::Fail(range.error());
    return std::pair{unixSeconds(range->start), unixSeconds(range->end)};
  }
  const int64_t now = base::NowUnix();
  std::pair<int64_t, int64_t> out{oneCalendarDayBefore(now), now};
  auto start = core::getQueryStrAsInt64(c, "start");
  if (!start) return base::Fail(start.error());
  auto end = core::getQueryStrAsInt64(c, "end");
  if (!end) return base::Fail(end.error());
  if (start->present) out.first = start->value;
  if (end->present) out.second = end->value;
  // The check waits until the defaults are merged, because the previous period depends on both
  // final bounds.
  if (auto st = checkReportBounds(out.first, out.second); !st) return base::Fail(st.error());
  return out;
}

// Input is checked before the costly rendering: a bad period or an unparsable type gives 400, an
// absent type 424, and a failure to load the food bank or generate the report 500.
void runReport_HTTP(http::Context& c) {
  foodbanks::FoodBank fb;
  if (!loadRequestFoodbank(c, fb)) return;
  auto range = calculateReportTimeRange(c, fb);
  if (!range) return core::AbortLogged(c, 400, "Invalid start or end time", "error", range.error());
  auto type = core::getQueryStrAsInt(c, "reportType");
  if (!type) return core::AbortLogged(c, 400, "Error parsing report type", "error", type.error());
  if (!type->present) return core::AbortLogged(c, 424, "Error missing report type");
  auto pdf = GenerateReportOfType(type->value, range->first, range->second, fb);
  if (!pdf) return core::AbortLogged(c, 500, "Error generating report", "error", pdf.error());
  // Gives names such as ReportMar_01_2024-Mar_31_2024.pdf. These dates are in the server's zone,
  // while the table titles use the food bank's.
  c.Header("Content-Disposition", fmt::format("attachment; filename=Report{}-{}.pdf", fileNameDate(range->first),
                                              fileNameDate(range->second)));
  c.Data(200, "application/pdf", *pdf);
}

// The period comes from the food bank's own clock and not from the query, so failing to find the
// month's bounds is a 500 here, not a 400.
void handleDefaultMonthlyReport_HTTP(http::Context& c) {
  foodbanks::FoodBank fb;
  if (!loadRequestFoodbank(c, fb)) return;
  auto start = fb.GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_MONTH);
  if (!start) return core::AbortLogged(c, 500, "Error getting start time for FB", "error", start.error());
  auto end = fb.GetKeyTimeInTimezone(foodbanks::TIME_END_OF_MONTH);
  if (!end) return core::AbortLogged(c, 500, "Error getting end time for FB", "error", end.error());
  auto pdf = GenerateReportOfType(REPORT_TYPE_FULL, unixSeconds(*start), unixSeconds(*end), fb);
  if (!pdf) return core::AbortLogged(c, 500, "Error generating report", "error", pdf.error());
  c.Header("Content-Disposition", "attachment; filename=MonthlyReport.pdf");
  c.Data(200, "application/octet-stream", *pdf);
}

void getListOfReportTypesForFB_HTTP(http::Context& c) {
  c.JSON(200, nlohmann::ordered_json(GetDefaultReportTypes()));
}

void getListOrReportTimeRangesForFB_HTTP(http::Context& c) {
  c.JSON(200, nlohmann::ordered_json(getDefaultReportTimeRanges()));
}

}  // namespace reports
