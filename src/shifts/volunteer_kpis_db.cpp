// Volunteer-hours statistics from sign-ups on live shifts: a sign-up's worked time is its recorded
// minutes, else its shift's length. Months are the food bank's: the database converts a start from the
// session's +00:00 zone to the food bank's IANA zone, whose name is a bound parameter.
#include <cmath>
#include <map>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "database/rows.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// SQL fragment for one sign-up's worked seconds; a query that embeds it must alias
// volunteer_shifts as vs and shifts as s. IFNULL replaces only NULL, so a recorded 0 minutes
// counts as no time instead of falling back to the shift. 90 recorded minutes give 5400; with none
// recorded, a shift from 09:00 to 12:00 gives 10800.
constexpr std::string_view kWorkedSeconds = "IFNULL(vs.minutes_volunteered * 60, s.endUnix - s.startUnix)";

// The queries here only read, so they share this read-only handle. Callers test the result before
// dereferencing it and pass its error on.
base::Result<database::DB*> statsDB() { return database::GetDB(/*readOnly=*/true); }

// Calendar year and month of an instant as seen in zone, which near a month's edge differ from the
// UTC ones: 1709258400 is 2024-03-01 02:00 UTC but 2024-02-29 21:00 in New York, giving {2024, 2}.
std::pair<int, unsigned> yearMonthIn(int64_t unix, const date::time_zone* zone) {
  const auto local = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{unix}});
  // floor rounds towards earlier days, so an instant before 1970 still lands on its own date; a
  // truncating cast would move it to the next day.
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())};
}

// The twelve (year, month) keys from the window start's month in zone, each with midnight UTC of
// its first day.
std::vector<std::tuple<int, unsigned, int64_t>> twelveMonthsFrom(int64_t start, const date::time_zone* zone) {
  // Only the month of start matters: a start in mid-month still yields that whole month as the
  // first key.
  const auto [y, m] = yearMonthIn(start, zone);
  auto ym = date::year{y} / date::month{m};
  std::vector<std::tuple<int, unsigned, int64_t>> out;
  // Adding months to a year_month carries into the year, so a start in November 2024 runs up to
  // October 2025.
  for (int i = 0; i < 12; ++i, ym += date::months{1}) {
    // This value only labels the month in the results. It is midnight UTC and not the zone's own
    // midnight, so it must not be used as a bound for shift starts.
    const int64_t midnight = std::chrono::sys_seconds{date::sys_days{ym / 1}}.time_since_epoch().count();
    out.emplace_back(static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()), midnight);
  }
  return out;
}

}  // namespace

// Sums worked seconds per volunteer and month. The SQL returns one row per sign-up and the month
// is worked out here through yearMonthIn, so no zone name is bound. Anonymous sign-ups have no
// idvolunteer and are left out. Both ends of the window are inclusive.
base::Result<std::vector<MonthlyVolunteerTime>> GetTotalMonthlyVolunteerTime(int64_t fbID, const date::time_zone* zone,
                                                                             int64_t start, int64_t end) {
  static const std::string sql = fmt::format(
      "SELECT {}, s.startUnix, vs.idvolunteer FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift "
      "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL AND s.startUnix BETWEEN ? AND ? "
      "ORDER BY vs.idvolunteer, s.startUnix",
      kWorkedSeconds);
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, MonthlyVolunteerTime> byKey;
  // byKey sorts by key text, so this list keeps the order in which keys were first met: by
  // volunteer, then by shift start, as the query sorts them.
  std::vector<std::string> order;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    double worked = 0;
    int64_t startUnix = 0, volunteerID = 0;
    if (auto st = row.Scan(worked, startUnix, volunteerID); !st) return base::Fail(st.error());
    // Each sign-up's seconds are cut to whole seconds before they are added.
    const auto seconds = static_cast<int64_t>(std::trunc(worked));
    const auto [y, m] = yearMonthIn(startUnix, zone);
    MonthlyVolunteerTime t{monthName(m), y, seconds, volunteerID};
    const std::string key = t.GetKey();
    // try_emplace leaves an existing entry alone, and a new entry already holds this row's
    // seconds. Adding only in the else branch therefore counts each row once: 3600 then 5400 under
    // one key gives 9000.
    auto [it, inserted] = byKey.try_emplace(key, t);
    if (inserted) {
      order.push_back(key);
    } else {
      it->second.SecondsVolunteered += seconds;
    }
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  std::vector<MonthlyVolunteerTime> out;
  // Each key in order was inserted into byKey in the same step, so this lookup never creates an
  // empty entry.
  for (const auto& k : order) out.push_back(byKey[k]);
  return out;
}

// Hours per month for the twelve months that begin with start's month. The database groups by
// zoneName while twelveMonthsFrom builds its keys from zone, so both must denote the same zone or
// sums near a month's edge land under the wrong key. Anonymous sign-ups count here, as nothing
// filters on idvolunteer.
base::Result<std::vector<MonthlyHoursPoint>> getMonthlyVolunteerHours_DB(int64_t fbID, int64_t start, int64_t end,
                                                                        const std::string& zoneName,
                                                                        const date::time_zone* zone) {
  static const std::string sql = fmt::format(
      "SELECT YEAR(t.local_start), MONTH(t.local_start), SUM(t.secs) FROM (SELECT CONVERT_TZ(FROM_UNIXTIME(s.startUnix), "
      "'+00:00', ?) AS local_start, {} AS secs FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift "
      "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ?) t "
      "GROUP BY YEAR(t.local_start), MONTH(t.local_start) ORDER BY YEAR(t.local_start), MONTH(t.local_start)",
      kWorkedSeconds);
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  // The zone name is bound first because its placeholder stands in the inner SELECT, ahead of the
  // WHERE clause. MySQL's CONVERT_TZ returns NULL for a named zone it has no time zone tables for,
  // so those tables must be loaded.
  auto rows = (*db)->Query(sql, zoneName, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  std::map<std::pair<int, unsigned>, double> hours;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t y = 0, m = 0;
    double secs = 0;
    if (auto st = row.Scan(y, m, secs); !st) return base::Fail(st.error());
    // Rounding happens once, on the month's sum, so the rounding errors of single sign-ups do not
    // pile up: 5000 seconds become 1.39 hours.
    hours[{static_cast<int>(y), static_cast<unsigned>(m)}] = roundTwoDecimals(secs / 3600);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  std::vector<MonthlyHoursPoint> out;
  // The query returns no row for a month without sign-ups, so the output is driven by the twelve
  // keys and gaps become 0.0. A month the query returned outside those twelve is dropped.
  for (const auto& [y, m, midnight] : twelveMonthsFrom(start, zone)) {
    auto it = hours.find({y, m});
    out.push_back({midnight, it == hours.end() ? 0.0 : it->second});
  }
  return out;
}

// The ten names with the most hours between start and end. Each half of the union first sums per
// person by id; the outer query then adds up rows with equal first and last names, so a registered
// and an anonymous entry of the same name appear as one.
base::Result<std::vector<TopVolunteerEntry>> getTopVolunteersThisMonth_DB(int64_t fbID, int64_t start, int64_t end) {
  // UNION ALL matters: a plain UNION would drop one of two identical rows, so the same name with
  // 7200 seconds in both halves would show 2 hours instead of 4.
  static const std::string sql = fmt::format(
      "SELECT u.first_name, u.last_name, SUM(u.secs) AS total FROM ("
      "SELECT v.FirstName AS first_name, v.LastName AS last_name, SUM({0}) AS secs FROM volunteer_shifts vs "
      "JOIN volunteer v ON v.id = vs.idvolunteer JOIN shifts s ON s.id = vs.idshift WHERE s.foodbankID = ? AND "
      "s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ? GROUP BY v.id, v.FirstName, v.LastName "
      "UNION ALL "
      "SELECT av.first_name, av.last_name, SUM({0}) FROM volunteer_shifts vs "
      "JOIN anonymous_volunteers av ON av.id = vs.idAnonymousVolunteer JOIN shifts s ON s.id = vs.idshift "
      "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ? "
      "GROUP BY av.id, av.first_name, av.last_name) u GROUP BY u.first_name, u.last_name ORDER BY total DESC LIMIT 10",
      kWorkedSeconds);
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  // Each half of the union has its own three placeholders, hence the same values twice and in the
  // same order.
  auto rows = (*db)->Query(sql, fbID, start, end, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  std::vector<TopVolunteerEntry> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    std::string first, last;
    double secs = 0;
    if (auto st = row.Scan(first, last, secs); !st) return base::Fail(st.error());
    out.push_back({first + " " + last, roundTwoDecimals(secs / 3600)});
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Splits each month's volunteers into new and returning. One query finds who was active in which
// month of the window, a second finds everyone's first shift, and the loop compares the two. With
// a first shift in March and another in April, a volunteer is new in March and returning in April.
// zoneName and zone must denote the same zone.
base::Result<std::vector<MonthlyNewReturningPoint>> getMonthlyNewReturning_DB(int64_t fbID, int64_t start,
                                                                             int64_t end, const std::string& zoneName,
                                                                             const date::time_zone* zone) {
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  // DISTINCT reduces several shifts in one month to a single row, so a volunteer counts at most
  // once per month.
  auto triples = (*db)->Query(
      "SELECT DISTINCT t.idvolunteer, YEAR(t.local_start), MONTH(t.local_start) FROM (SELECT vs.idvolunteer, "
      "CONVERT_TZ(FROM_UNIXTIME(s.startUnix), '+00:00', ?) AS local_start FROM volunteer_shifts vs JOIN shifts s "
      "ON s.id = vs.idshift WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL AND "
      "s.startUnix BETWEEN ? AND ?) t",
      zoneName, fbID, start, end);
  if (!triples) return base::Fail(triples.error());
  struct VolunteerMonth {
    int64_t volunteer;
    int year;
    unsigned month;
  };
  std::vector<VolunteerMonth> months;
  auto triplesScanned = database::EachRow(*triples, [&](database::rowScanner& row) -> base::Status {
    int64_t v = 0, y = 0, m = 0;
    if (auto st = row.Scan(v, y, m); !st) return base::Fail(st.error());
    months.push_back({v, static_cast<int>(y), static_cast<unsigned>(m)});
    return {};
  });
  if (!triplesScanned) return base::Fail(triplesScanned.error());
  // There is deliberately no time window: the minimum has to cover the whole history, or a
  // volunteer from years ago would look new in the first month of the window. It covers this food
  // bank only, so earlier shifts at another one do not count.
  auto firsts = (*db)->Query(
      "SELECT vs.idvolunteer, MIN(s.startUnix) FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift "
      "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL GROUP BY vs.idvolunteer",
      fbID);
  if (!firsts) return base::Fail(firsts.error());
  std::map<int64_t, int64_t> firstShift;
  auto firstsScanned = database::EachRow(*firsts, [&](database::rowScanner& row) -> base::Status {
    int64_t v = 0, first = 0;
    if (auto st = row.Scan(v, first); !st) return base::Fail(st.error());
    firstShift[v] = first;
    return {};
  });
  if (!firstsScanned) return base::Fail(firstsScanned.error());
  // Keyed by year and month; the pair holds new volunteers first and returning ones second.
  std::map<std::pair<int, unsigned>, std::pair<int64_t, int64_t>> counts;
  for (const auto& vm : months) {
    const auto ym = date::year{vm.year} / date::month{vm.month};
    // These bounds are the zone's local midnights, matching the months the query grouped by. UTC
    // midnights would misjudge a first shift on the evening before or the morning of a month's
    // first day.
    const int64_t from = localToUnix(date::local_days{ym / 1}.time_since_epoch(), zone);
    // The upper bound is the next month's first midnight and is exclusive, so a first shift at
    // exactly that moment belongs to the next month. Adding a month to December gives January of
    // the next year.
    const int64_t to = localToUnix(date::local_days{(ym + date::months{1}) / 1}.time_since_epoch(), zone);
    auto& c = counts[{vm.year, vm.month}];
    const auto it = firstShift.find(vm.volunteer);
    // A volunteer without an entry, possible if data changes between the two queries, counts as
    // returning.
    if (it != firstShift.end() && it->second >= from && it->second < to) {
      ++c.first;
    } else {
      ++c.second;
    }
  }
  std::vector<MonthlyNewReturningPoint> out;
  for (const auto& [y, m, midnight] : twelveMonthsFrom(start, zone)) {
    auto it = counts.find({y, m});
    out.push_back({midnight, it == counts.end() ? 0 : it->second.first, it == counts.end() ? 0 : it->second.second});
  }
  return out;
}

// Counts volunteers whose first shift at this food bank lies between start and end, both
// inclusive. The time test stands outside the grouped subquery on purpose: inside, MIN would see
// only this window and every active volunteer would count as new.
base::Result<int64_t> getNewVolunteersThisMonth_DB(int64_t fbID, int64_t start, int64_t end) {
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM (SELECT vs.idvolunteer, MIN(s.startUnix) AS first_start "
                                "FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift WHERE s.foodbankID = ? "
                                "AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL GROUP BY vs.idvolunteer) f "
                                "WHERE f.first_start BETWEEN ? AND ?",
                                fbID, start, end)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n;
}

// Share of last period's volunteers who also have a shift in this period, as a fraction: 8 last
// time with 6 of them back gives 0.75. BETWEEN includes both ends, so lastEnd must lie before
// thisStart, or one shift on the shared second counts in both periods.
base::Result<double> getVolunteerRetentionRate_DB(int64_t fbID, int64_t lastStart, int64_t lastEnd, int64_t thisStart,
                                                  int64_t thisEnd) {
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  int64_t last = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(DISTINCT vs.idvolunteer) FROM volunteer_shifts vs JOIN shifts s "
                                "ON s.id = vs.idshift WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND "
                                "vs.idvolunteer IS NOT NULL AND s.startUnix BETWEEN ? AND ?",
                                fbID, lastStart, lastEnd)
                    .Scan(last);
      !st) {
    return base::Fail(st.error());
  }
  // Nobody to retain gives 0.0; going on would divide zero by zero.
  if (last == 0) return 0.0;
  int64_t kept = 0;
  // The subquery repeats the conditions of the first count, so the people counted here are a
  // subset of those and the rate stays within 0 to 1 while the data is unchanged. Keep the two
  // sets of conditions alike.
  if (auto st = (*db)->QueryRow(
                         "SELECT COUNT(DISTINCT vs.idvolunteer) FROM volunteer_shifts vs JOIN shifts s ON s.id = "
                         "vs.idshift WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL "
                         "AND s.startUnix BETWEEN ? AND ? AND vs.idvolunteer IN (SELECT vs2.idvolunteer FROM "
                         "volunteer_shifts vs2 JOIN shifts s2 ON s2.id = vs2.idshift WHERE s2.foodbankID = ? AND "
                         "s2.deleted_at IS NULL AND vs2.idvolunteer IS NOT NULL AND s2.startUnix BETWEEN ? AND ?)",
                         fbID, thisStart, thisEnd, fbID, lastStart, lastEnd)
                    .Scan(kept);
      !st) {
    return base::Fail(st.error());
  }
  return static_cast<double>(kept) / static_cast<double>(last);
}

// Registered volunteers with a sign-up on a shift that starts strictly after since. There is no
// upper limit, so shifts still to come count too. DISTINCT gives one row per person however many
// shifts match, and only the five selected fields are filled.
base::Result<std::vector<accounts::Volunteer>> getRecentlyActiveVolunteers(int64_t fbID, int64_t since) {
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT DISTINCT v.id, v.FirstName, v.LastName, v.username, v.email FROM volunteer v JOIN volunteer_shifts vs "
      "ON vs.idvolunteer = v.id JOIN shifts s ON s.id = vs.idshift WHERE s.foodbankID = ? AND s.deleted_at IS NULL "
      "AND s.startUnix > ?",
      fbID, since);
  if (!rows) return base::Fail(rows.error());
  std::vector<accounts::Volunteer> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    accounts::Volunteer v;
    if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email); !st) return base::Fail(st.error());
    out.push_back(std::move(v));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// All five figures come from one pass over the volunteer's sign-ups. A CASE without ELSE yields
// NULL outside its range, which SUM and COUNT skip. The month and year figures stop at now, while
// the lifetime sum has no time limit.
base::Result<VolunteerKPIs> GetVolunteerKPIs_DB(int64_t volunteerID, int64_t fbID, int64_t monthStart,
                                                int64_t yearStart, int64_t now) {
  // The same rule as kWorkedSeconds, but in hours: 90 recorded minutes give 1.5. The results are
  // not rounded here.
  constexpr std::string_view hours = "IFNULL(vs.minutes_volunteered / 60.0, (s.endUnix - s.startUnix) / 3600.0)";
  // Without GROUP BY the query returns one row even when no sign-up matches. SUM is then NULL,
  // which the outer IFNULL turns into 0. COUNT(DISTINCT s.id) counts a shift once even if the
  // volunteer has two sign-ups on it, though both add hours.
  static const std::string sql = fmt::format(
      "SELECT IFNULL(SUM(CASE WHEN s.startUnix BETWEEN ? AND ? THEN {0} END), 0), "
      "IFNULL(SUM(CASE WHEN s.startUnix BETWEEN ? AND ? THEN {0} END), 0), IFNULL(SUM({0}), 0), "
      "COUNT(DISTINCT CASE WHEN s.startUnix BETWEEN ? AND ? THEN s.id END), "
      "COUNT(DISTINCT CASE WHEN s.startUnix BETWEEN ? AND ? THEN s.id END) "
      "FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift WHERE vs.idvolunteer = ? AND s.foodbankID = ? "
      "AND s.deleted_at IS NULL",
      hours);
  auto db = statsDB();
  if (!db) return base::Fail(db.error());
  VolunteerKPIs k;
  // The binding order follows the SELECT list: month and year ranges for the sums, the same again
  // for the counts, then the WHERE values.
  if (auto st = (*db)->QueryRow(sql, monthStart, now, yearStart, now, monthStart, now, yearStart, now, volunteerID,
                                fbID)
                    .Scan(k.HoursThisMonth, k.HoursThisYear, k.LifetimeHours, k.ShiftsThisMonth, k.ShiftsThisYear);
      !st) {
    return base::Fail(st.error());
  }
  return k;
}

nlohmann::ordered_json toJSON(const VolunteerCountStats& s) {
  // Starting from an explicit array makes an empty list come out as [] and not null; the lists
  // below do the same.
  nlohmann::ordered_json series = nlohmann::ordered_json::array();
  for (const auto& e : s.Series) series.push_back({{"name", e.Name}, {"value", e.Value}});
  nlohmann::ordered_json monthly = nlohmann::ordered_json::array();
  for (const auto& p : s.MonthlyHours) monthly.push_back({{"month", p.Month}, {"hours", p.Hours}});
  nlohmann::ordered_json top = nlohmann::ordered_json::array();
  for (const auto& t : s.TopVolunteers) top.push_back({{"name", t.Name}, {"hours", t.Hours}});
  nlohmann::ordered_json newReturning = nlohmann::ordered_json::array();
  for (const auto& p : s.MonthlyNewReturning) {
    newReturning.push_back(
        {{"month", p.Month}, {"new_volunteers", p.NewVolunteers}, {"returning_volunteers", p.ReturningVolunteers}});
  }
  nlohmann::ordered_json j;
  // ordered_json writes keys in the order they are assigned, so moving these lines changes the
  // output's order.
  j["series"] = std::move(series);
  j["total_hours_this_month"] = s.TotalHoursThisMonth;
  j["new_volunteers_this_month"] = s.NewVolunteersThisMonth;
  j["retention_rate"] = s.RetentionRate;
  j["total_hours_year_to_date"] = s.TotalHoursYTD;
  j["monthly_hours"] = std::move(monthly);
  j["top_volunteers"] = std::move(top);
  j["monthly_new_returning"] = std::move(newReturning);
  return j;
}

nlohmann::ordered_json toJSON(const VolunteerKPIs& k) {
  nlohmann::ordered_json j;
  j["hours_this_month"] = k.HoursThisMonth;
  j["hours_this_year"] = k.HoursThisYear;
  j["lifetime_hours"] = k.LifetimeHours;
  j["shifts_this_month"] = k.ShiftsThisMonth;
  j["shifts_this_year"] = k.ShiftsThisYear;
  return j;
}

}  // namespace shifts
