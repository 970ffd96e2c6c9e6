// A volunteer's own shifts, the volunteer-hours statistics and per-volunteer worked time.
#include <date/date.h>
#include <date/tz.h>

#include "accounts/permission_check.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"
#include "shifts/routes/routes.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// Answers the requests for a volunteer's own shifts, for a food bank's volunteer statistics and
// for worked time. Handlers find the volunteer, the food bank or both, turn calendar dates into
// Unix seconds where a period is needed, and pass these bounds to the shift queries. Calendar
// months follow the food bank's time zone, while the default month and year of the own-shifts view
// come from the server's clock. A failed read ends the request with a logged error and a status,
// so no partial figures go out.
void answerWith(http::Context& c, int status, std::string_view message, const base::Error& err) {
  logging::Error(c.Ctx(), message, "error", err);
  c.AbortWithStatus(status);
}

// An empty vector must come out as [], which is why the value starts as array() and not as a
// default-constructed null.
template <class T>
nlohmann::ordered_json asArray(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// Returns the month as 1 to 12. The clock is read in the server's zone and then cut to a day, so
// around midnight at a month's end the result can differ from UTC.
std::pair<int64_t, int> serverClockYearMonth() {
  const date::year_month_day ymd{date::floor<date::days>(
      base::LocalZone()->to_local(std::chrono::floor<std::chrono::seconds>(base::Now())))};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month()))};
}

// Midnight at the start of day, as the clocks in zone show it, in Unix seconds. For a zone two
// hours ahead of UTC, 1 June becomes 22:00 UTC on 31 May.
int64_t unixOf(date::local_days day, const date::time_zone* zone) { return localToUnix(day.time_since_epoch(), zone); }

}  // namespace

// ---- own shifts ----------------------------------------------------------------------------------

void handleGetMyVolunteerShifts_NEW_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto fbRecord = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fbRecord) return answerWith(c, 500, "Error getting foodbank from db", fbRecord.error());
  // One shared record serves all shifts of the answer: the last loop points each of them at it, so
  // there is no food bank read per shift.
  auto fb = std::make_shared<foodbanks::FoodBank>(std::move(*fbRecord));
  // thisMonth runs from 1 to 12 but the month parameter counts from 0, hence the - 1 in the
  // default below. In June that is 5, and January plus five months is June again, the current
  // month.
  const auto [thisYear, thisMonth] = serverClockYearMonth();
  auto month = core::getQueryStrAsInt(c, "month");
  if (!month) return answerWith(c, 400, "Error converting month to int", month.error());
  auto year = core::getQueryStrAsInt(c, "year");
  if (!year) return answerWith(c, 400, "Error converting year to int", year.error());
  auto monthCount = core::getQueryStrAsInt(c, "monthCount");
  if (!monthCount) return answerWith(c, 400, "Error converting month count to int", monthCount.error());
  auto zone = fb->GetTimezone();
  if (!zone) return answerWith(c, 500, "Error getting timezone for foodbank", zone.error());
  // month counts from 0; numbers outside 0-11 roll into the neighbouring years.
  auto ym = date::year{static_cast<int>(year->present ? year->value : thisYear)} / date::January +
            date::months{month->present ? month->value : thisMonth - 1};
  // One month is shown unless monthCount says otherwise. A count of 0 or less skips the loop and
  // the answer is [].
  const int64_t count = monthCount->present ? monthCount->value : 1;
  std::vector<Shift> all;
  // Each month is read on its own, oldest first. Adding a month to a year and month carries into
  // the next year, so December is followed by January without special handling.
  for (int64_t i = 0; i < count; ++i, ym += date::months{1}) {
    auto shifts = getShiftsForMonth(volunteer->ID, static_cast<int>(static_cast<unsigned>(ym.month())),
                                    static_cast<int>(ym.year()), *fb);
    if (!shifts) return answerWith(c, 500, "Error getting volunteer shifts", shifts.error());
    for (auto& s : *shifts) all.push_back(std::move(s));
  }
  for (auto& s : all) {
    // Loads the caller's time on the shift, not that of the whole roster.
    if (auto st = s.LoadVolunteerTime(volunteer->ID); !st) {
      return answerWith(c, 500, "Error loading volunteer time for shift", st.error());
    }
    s.Foodbank = fb;
  }
  c.JSON(200, asArray(all));
}

void handleGetVolunteersShifts_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto shifts = getShiftsIHaveSignedUpFor(volunteer->ID);
  if (!shifts) return answerWith(c, 500, "Error getting volunteer shifts", shifts.error());
  auto filter = core::getQueryStrAsInt(c, "foodbank_id");
  // Only unreadable text is refused. A missing foodbank_id is no error; it leaves present false
  // and the list unfiltered.
  if (!filter) {
    logging::Error(c.Ctx(), "Attempt to filter by foodbank id, id str to num error", "foodbank_id",
                   c.Query("foodbank_id").value_or(""), "error", filter.error());
    c.Error(filter.error().message);
    c.AbortWithStatus(400);
    return;
  }
  std::vector<Shift> kept;
  for (auto& s : *shifts) {
    if (filter->present && s.FoodbankID != filter->value) continue;
    kept.push_back(std::move(s));
  }
  // Food banks are loaded after filtering, so shifts that were dropped cost no read.
  for (auto& s : kept) {
    if (auto st = s.LoadFB(); !st) return answerWith(c, 500, "Error loading foodbank for shift", st.error());
  }
  c.JSON(200, asArray(kept));
}

// ---- statistics ----------------------------------------------------------------------------------

void getVolunteerCount(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return answerWith(c, 500, "Error getting foodbank", fb.error());
  auto members = foodbanks::GetVolunteers(*fb);
  if (!members) return answerWith(c, 400, "Error getting volunteers", members.error());
  const auto* serverZone = base::LocalZone();
  const auto nowServer = serverZone->to_local(std::chrono::floor<std::chrono::seconds>(base::Now()));
  // The 14 days are taken off the local clock time, not as a fixed number of seconds, so the
  // cut-off falls at the same time of day even if the clocks changed in between. The server's zone
  // is used here; the periods below use the food bank's.
  const int64_t since = localToUnix((nowServer - date::days{14}).time_since_epoch(), serverZone);
  auto active = getRecentlyActiveVolunteers(fb->ID, since);
  if (!active) return answerWith(c, 500, "Error getting active volunteers", active.error());
  VolunteerCountStats stats;
  stats.Series = {{"Volunteers", static_cast<int64_t>(members->size())},
                  {"Recently Active Volunteers", static_cast<int64_t>(active->size())}};
  auto zone = fb->GetTimezone();
  if (!zone) return answerWith(c, 500, "Error getting foodbank timezone for volunteer KPIs", zone.error());
  const int64_t now = base::NowUnix();
  // Today is worked out in the food bank's zone, since its month may already have turned while the
  // server's has not.
  const auto nowLocal = (*zone)->to_local(std::chrono::sys_seconds{std::chrono::seconds{now}});
  const date::year_month_day today{date::floor<date::days>(nowLocal)};
  const auto ym = today.year() / today.month();
  const int64_t thisMonthStart = unixOf(date::local_days{ym / 1}, *zone);
  const int64_t nextMonthStart = unixOf(date::local_days{(ym + date::months{1}) / 1}, *zone);
  const int64_t lastMonthStart = unixOf(date::local_days{(ym - date::months{1}) / 1}, *zone);
  const int64_t yearStart = unixOf(date::local_days{today.year() / date::January / 1}, *zone);
  // Eleven months back plus the current one makes twelve: in June 2025 the series starts on 1 July
  // 2024. Arithmetic on year and month carries over the year by itself.
  const int64_t seriesStart = unixOf(date::local_days{(ym - date::months{11}) / 1}, *zone);
  // The queries get the last second of the month as their end, not the first second of the next:
  // if the next month starts at 1000, this is 999.
  const int64_t thisMonthEnd = nextMonthStart - 1;

  auto month = GetTotalMonthlyVolunteerTime(fb->ID, *zone, thisMonthStart, thisMonthEnd);
  if (!month) return answerWith(c, 500, "Error getting volunteer hours this month", month.error());
  // The year's hours run up to now, whereas the month's range above runs to the end of the month.
  auto ytd = GetTotalMonthlyVolunteerTime(fb->ID, *zone, yearStart, now);
  if (!ytd) return answerWith(c, 500, "Error getting volunteer hours YTD", ytd.error());
  auto fresh = getNewVolunteersThisMonth_DB(fb->ID, thisMonthStart, thisMonthEnd);
  if (!fresh) return answerWith(c, 500, "Error getting new volunteers this month", fresh.error());
  // Two adjoining periods, last month and this month. The first ends one second before the second
  // starts, so no second belongs to both.
  auto retention = getVolunteerRetentionRate_DB(fb->ID, lastMonthStart, thisMonthStart - 1, thisMonthStart, thisMonthEnd);
  if (!retention) return answerWith(c, 500, "Error getting volunteer retention rate", retention.error());
  // Seconds are added up as integers and turned into hours once, so rounding happens on the total
  // and not on each entry: 5400 seconds become 1.5 hours.
  int64_t monthSeconds = 0, ytdSeconds = 0;
  for (const auto& t : *month) monthSeconds += t.SecondsVolunteered;
  for (const auto& t : *ytd) ytdSeconds += t.SecondsVolunteered;
  stats.TotalHoursThisMonth = roundTwoDecimals(static_cast<double>(monthSeconds) / 3600);
  stats.TotalHoursYTD = roundTwoDecimals(static_cast<double>(ytdSeconds) / 3600);
  stats.RetentionRate = roundTwoDecimals(*retention);
  stats.NewVolunteersThisMonth = *fresh;
  // The monthly hours here and the new and returning counts below cover the same twelve months, so
  // the two series can be shown side by side.
  auto hours = getMonthlyVolunteerHours_DB(fb->ID, seriesStart, thisMonthEnd, fb->TimeZone, *zone);
  if (!hours) return answerWith(c, 500, "Error getting monthly volunteer hours", hours.error());
  stats.MonthlyHours = std::move(*hours);
  auto top = getTopVolunteersThisMonth_DB(fb->ID, thisMonthStart, thisMonthEnd);
  if (!top) return answerWith(c, 500, "Error getting top volunteers this month", top.error());
  stats.TopVolunteers = std::move(*top);
  auto newReturning = getMonthlyNewReturning_DB(fb->ID, seriesStart, thisMonthEnd, fb->TimeZone, *zone);
  if (!newReturning) return answerWith(c, 500, "Error getting monthly new/returning volunteers", newReturning.error());
  stats.MonthlyNewReturning = std::move(*newReturning);
  c.JSON(200, toJSON(stats));
}

void GetVolunteerKPIs_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank for KPIs", "error", fb.error(), "fbID", fbID);
  }
  // Key 2 stands for the start of the current month and key 6 for the start of the year, both in
  // the food bank's zone.
  auto monthStart = fb->GetKeyTimeInTimezone(2);
  if (!monthStart) return answerWith(c, 500, "Error getting month start for KPIs", monthStart.error());
  auto yearStart = fb->GetKeyTimeInTimezone(6);
  if (!yearStart) return answerWith(c, 500, "Error getting year start for KPIs", yearStart.error());
  // Time points can carry fractions of a second; floor cuts them to whole Unix seconds, the unit
  // of the third bound, NowUnix.
  auto toUnix = [](base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); };
  auto kpis = GetVolunteerKPIs_DB(volunteer->ID, fbID, toUnix(*monthStart), toUnix(*yearStart), base::NowUnix());
  if (!kpis) {
    return core::AbortLogged(c, 500, "Error getting volunteer KPIs", "error", kpis.error(), "volunteerID",
                             volunteer->ID, "fbID", fbID);
  }
  c.JSON(200, toJSON(*kpis));
}

// ---- worked time ---------------------------------------------------------------------------------

void getVolunteersTotalVolunteerTime_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto filter = core::getQueryStrAsInt(c, "foodbank_id");
  if (!filter) {
    logging::Error(c.Ctx(), "Error converting foodbank filter to number", "error", filter.error());
    c.Error(filter.error().message);
    c.AbortWithStatus(400);
    return;
  }
  // Without foodbank_id the total covers the volunteer's punches at all food banks, with it those
  // at one. An unreadable value was refused above, so it cannot silently widen the total.
  auto punches = filter->present ? getAllPunchesByFB(volunteer->ID, filter->value) : getAllPunches(volunteer->ID);
  if (!punches) return answerWith(c, 500, "Error getting all punches", punches.error());
  // The body is the bare number of seconds as text, not a JSON object and not hours.
  c.String(200, std::to_string(punchTotalSeconds(*punches)));
}

void getVolunteersTotalVolunteerTimeByAdmin_HTTP(http::Context& c) {
  auto volID = core::getPathParamAsInt(c, "volID");
  if (!volID) {
    logging::Error(c.Ctx(), "Error converting volunteer id to number", "error", volID.error());
    c.Error(volID.error().message);
    c.AbortWithStatus(400);
    return;
  }
  // Only the ID is set by hand and refreshFromDB does the rest. If the volunteer cannot be read,
  // the request ends here and no total is given.
  accounts::Volunteer v;
  v.ID = *volID;
  if (auto st = v.refreshFromDB(); !st) return answerWith(c, 500, "Error pulling volunteer from DB", st.error());
  // Counts only punches at the food bank of the request, so staff do not see time worked
  // elsewhere.
  auto punches = getAllPunchesByFB(v.ID, core::RequestFoodbankID(c));
  if (!punches) return answerWith(c, 500, "Error getting all punches", punches.error());
  c.String(200, std::to_string(punchTotalSeconds(*punches)));
}

void getVolunteerTimeByMonth_HTTP(http::Context& c) {
  auto fbID = core::getPathParamAsInt(c, "fbID");
  if (!fbID) return answerWith(c, 400, "Error getting foodbank id", fbID.error());
  auto volID = core::getPathParamAsInt(c, "volID");
  if (!volID) return answerWith(c, 400, "Error getting volunteer id", volID.error());
  accounts::Volunteer v;
  v.ID = *volID;
  if (auto st = v.refreshFromDB(); !st) {
    return core::AbortLogged(c, 400, "Error getting volunteer from DB", "volunteer_id", *volID, "error", st.error());
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), *fbID);
  if (!fb) return answerWith(c, 500, "Error getting fb from db", fb.error());
  // Membership is settled before any times are read, because volID comes from the path and may
  // name anyone. Both a failed check and a plain no end in 403; the failure is logged as an error,
  // the no as information.
  auto belongs = fb->DoesVolunteerBelongToFB(v.ID);
  if (!belongs) return answerWith(c, 403, "Error unable to check if vol belongs to FB", belongs.error());
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Volunteer does not belong to FB", "username", v.UserName,
                             "foodbank_name", fb->Name);
  }
  auto times = GetMonthlyTimes(v.ID, *fb);
  if (!times) return answerWith(c, 500, "Error getting monthly volunteer times", times.error());
  c.JSON(200, asArray(*times));
}

void getVolunteerTimeByMonthBulk(http::Context& c) {
  auto fbID = core::getPathParamAsInt(c, "fbID");
  if (!fbID) return answerWith(c, 400, "Error getting foodbank id", fbID.error());
  auto ids = c.BindJSON<std::vector<int64_t>>();
  if (!ids) {
    return core::AbortLogged(c, 400, "Failed to parse bulk volunteer json", "error", ids.error());
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), *fbID);
  if (!fb) return answerWith(c, 500, "Error getting fb from db", fb.error());
  // Key 6 is the start of the year, as in GetVolunteerKPIs_HTTP; key 5 gives the end of the
  // period. Both are taken in the food bank's zone.
  auto start = fb->GetKeyTimeInTimezone(6);
  if (!start) return answerWith(c, 500, "Error getting key time", start.error());
  auto end = fb->GetKeyTimeInTimezone(5);
  if (!end) return answerWith(c, 500, "Error getting key time", end.error());
  auto toUnix = [](base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); };
  // One call covers all the IDs of the body, instead of one request per volunteer through
  // getVolunteerTimeByMonth_HTTP.
  auto byVolunteer = foodbanks::bulkGetMonthlyTimesViaShifts(*fb, *ids, toUnix(*start), toUnix(*end));
  if (!byVolunteer) return answerWith(c, 500, "Error getting time map for volunteer times", byVolunteer.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // JSON object keys are strings, so each volunteer ID is written as text: ID 42 becomes the key
  // "42" with that volunteer's list as its value. With no entries the answer is {}, since out
  // starts as an object.
  for (const auto& [id, list] : *byVolunteer) out[std::to_string(id)] = asArray(list);
  c.JSON(200, out);
}

}  // namespace shifts
