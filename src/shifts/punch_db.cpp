// Punches, worked minutes of a sign-up, and the shift lists of one volunteer.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// s.id, s.maxVolunteers, s.minVolunteers, s.startUnix, s.endUnix, s.foodbankID, s.role
base::Result<std::vector<Shift>> querySevenColumnShifts(std::string_view sql, const database::Args& args) {
  // The statement must select the seven columns listed above in that order, as they are read by
  // position. Fields of Shift outside that list keep their defaults.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Shift> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Shift s;
    if (auto st = row.Scan(s.ShiftID, s.MaxVolunteers, s.MinVolunteers, s.StartUnix, s.EndUnix, s.FoodbankID, s.Role);
        !st) {
      return base::Fail(st.error());
    }
    out.push_back(std::move(s));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Keeps the order of the statement, and that matters: some callers need the newest punch first,
// others pair the punches from the oldest on.
base::Result<std::vector<Punch>> queryPunches(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Punch> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Punch p;
    if (auto st = row.Scan(p.ID, p.VolunteerID, p.ShiftID, p.UnixTime); !st) return base::Fail(st.error());
    out.push_back(p);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

}  // namespace

// Takes the punch by reference to fill in the id the database assigned; the id stays as it was
// when none is reported.
base::Status InsertPunchIntoDB(Punch& p) {
  logging::Plain().Print(fmt::format("Inserting punch, vol {}, shift {}, time {}\n", p.VolunteerID, p.ShiftID,
                                     p.UnixTime));
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("INSERT INTO punches (volunteerID, shiftID, unixTime) VALUES (?, ?, ?)", p.VolunteerID,
                       p.ShiftID, p.UnixTime);
  if (!r) return base::Fail(r.error());
  if (r->lastInsertId > 0) p.ID = r->lastInsertId;
  return {};
}

// Newest first. hasAllPunches relies on this when it takes index 1 of two punches as the earlier
// one.
base::Result<std::vector<Punch>> Shift::getPunches(int64_t volunteerID) const {
  return queryPunches(
      "SELECT id, volunteerID, shiftID, unixTime FROM punches WHERE shiftID = ? AND volunteerID = ? "
      "ORDER BY unixTime DESC",
      database::makeArgs(ShiftID, volunteerID));
}

// Fewer than two punches are incomplete, and beyond two an even number is complete at once. Two
// punches may still be followed by more, so they are held open for a while. For a shift from 8:00
// to 12:00 a quarter is one hour: with the first punch at 8:02, before 11:00, the pair counts as
// complete after 13:00. With the first punch at 11:00 or later it is complete right away.
base::Result<bool> Shift::hasAllPunches(int64_t volunteerID) const {
  auto punches = getPunches(volunteerID);
  if (!punches) return base::Fail(punches.error());
  if (punches->size() < 2) return false;
  if (punches->size() == 2) {
    const int64_t quarter = (EndUnix - StartUnix) / 4;
    const int64_t earlier = (*punches)[1].UnixTime;
    if (earlier < EndUnix - quarter) return base::NowUnix() > EndUnix + quarter;
    return true;
  }
  return punches->size() % 2 == 0;
}

// Recorded minutes win over punches, even when they are 0. A sign-up without recorded minutes, or
// no sign-up at all, falls back to the punches.
base::Result<double> Shift::getVolunteerTime(int64_t volunteerID) const {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<double> recorded;
  auto st = (*db)->QueryRow("SELECT minutes_volunteered FROM volunteer_shifts WHERE idshift = ? AND idvolunteer = ?",
                            ShiftID, volunteerID)
                .Scan(recorded);
  if (!st && !isNoRows(st.error())) return base::Fail(st.error());
  if (st && recorded) return *recorded;
  auto rows = (*db)->Query("SELECT unixTime FROM punches WHERE shiftID = ? AND volunteerID = ? ORDER BY unixTime ASC",
                           ShiftID, volunteerID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> times;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t t = 0;
    if (auto s = row.Scan(t); !s) return base::Fail(s.error());
    times.push_back(t);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  // An odd count means the volunteer is still on the clock, so the present time closes the last
  // pair and the result grows from call to call. Punches at 0, 3600 and 5400 seconds, asked at
  // 7200, give 60 + 30 = 90 minutes.
  if (times.size() % 2 == 1) times.push_back(base::NowUnix());
  double minutes = 0;
  for (size_t i = 0; i + 1 < times.size(); i += 2) minutes += static_cast<double>(times[i + 1] - times[i]) / 60.0;
  return minutes;
}

base::Status Shift::LoadVolunteerTime(int64_t volunteerID) {
  auto m = getVolunteerTime(volunteerID);
  if (!m) return base::Fail(m.error());
  MinutesVolunteered = *m;
  return {};
}

// From then on getVolunteerTime returns this value and no longer looks at the punches. A volunteer
// who is not signed up changes no row and still gives success.
base::Status Shift::setVolunteerTime(int64_t volunteerID, double minutes) const {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE volunteer_shifts SET minutes_volunteered = ? WHERE idvolunteer = ? AND idshift = ?",
                       minutes, volunteerID, ShiftID);
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- a volunteer's shifts ----

base::Result<std::vector<Shift>> getMyShifts(int64_t volunteerID, int64_t fbID, int64_t start, int64_t end) {
  return querySevenColumnShifts(
      "SELECT s.id, s.maxVolunteers, s.minVolunteers, s.startUnix, s.endUnix, s.foodbankID, s.role FROM shifts s "
      "JOIN volunteer_shifts vs ON vs.idshift = s.id WHERE vs.idvolunteer = ? AND s.startUnix BETWEEN ? AND ? "
      "AND s.foodbankID = ? AND s.deleted_at IS NULL",
      database::makeArgs(volunteerID, start, end, fbID));
}

// Month boundaries are midnights in the foodbank's own time zone, so a month with a clock change
// gets its true length. The month is expected as 1 to 12.
base::Result<std::vector<Shift>> getShiftsForMonth(int64_t volunteerID, int month, int64_t year,
                                                   foodbanks::FoodBank& fb) {
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  using namespace date;
  const auto first = local_days{date::year{static_cast<int>(year)} / date::month{static_cast<unsigned>(month)} / 1};
  // Adding a month to a year and month pair carries into the next year: 2024/12 becomes 2025/1.
  const auto next = local_days{(date::year{static_cast<int>(year)} / date::month{static_cast<unsigned>(month)} + months{1}) / 1};
  const int64_t start = localToUnix(first.time_since_epoch(), *zone);
  // One second is taken off because getMyShifts includes its end; otherwise a shift starting at
  // midnight on the 1st would show up in two months.
  const int64_t end = localToUnix(next.time_since_epoch(), *zone) - 1;
  return getMyShifts(volunteerID, fb.ID, start, end);
}

// A shift stays listed until one hour after its end, which leaves time for a late punch.
base::Result<std::vector<Shift>> getShiftsIHaveSignedUpFor(int64_t volunteerID) {
  return querySevenColumnShifts(
      "SELECT s.id, s.maxVolunteers, s.minVolunteers, s.startUnix, s.endUnix, s.foodbankID, s.role FROM shifts s "
      "JOIN volunteer_shifts vs ON vs.idshift = s.id WHERE vs.idvolunteer = ? AND ? < s.endUnix + 3600 "
      "AND s.deleted_at IS NULL",
      database::makeArgs(volunteerID, base::NowUnix()));
}

// Lists shifts of foodbanks where the volunteer is approved and not pending, up to one hour after
// their end. Free places and existing sign-ups are not considered, so the caller has to filter for
// those.
base::Result<std::vector<Shift>> GetShiftsAvailableToMe(int64_t volunteerID) {
  return querySevenColumnShifts(
      "SELECT s.id, s.maxVolunteers, s.minVolunteers, s.startUnix, s.endUnix, s.foodbankID, s.role FROM shifts s "
      "JOIN volunteer_foodbanks vf ON vf.foodbankID = s.foodbankID WHERE vf.volunteerID = ? AND vf.aproved = 1 "
      "AND vf.pending = 0 AND s.deleted_at IS NULL AND s.endUnix + 3600 >= ?",
      database::makeArgs(volunteerID, base::NowUnix()));
}

// The next shift is the earliest one whose punches are not complete, so a shift already running or
// recently over still comes first while a punch is missing. Shifts that began more than a day ago
// are dropped, so a forgotten punch does not hold the place for long. An empty optional means
// there is none.
base::Result<std::optional<Shift>> getMyNextShift(int64_t volunteerID, int64_t fbID) {
  // One calendar day back on the server's clock: the same wall-clock time the day before.
  const auto* local = base::LocalZone();
  const auto nowLocal = local->to_local(std::chrono::floor<std::chrono::seconds>(base::Now()));
  const int64_t cutoff = localToUnix(nowLocal.time_since_epoch() - std::chrono::hours(24), local);
  auto candidates = querySevenColumnShifts(
      "SELECT s.id, s.maxVolunteers, s.minVolunteers, s.startUnix, s.endUnix, s.foodbankID, s.role FROM shifts s "
      "JOIN volunteer_shifts vs ON vs.idshift = s.id WHERE vs.idvolunteer = ? AND s.foodbankID = ? "
      "AND s.startUnix > ? AND s.deleted_at IS NULL ORDER BY s.startUnix ASC",
      database::makeArgs(volunteerID, fbID, cutoff));
  if (!candidates) return base::Fail(candidates.error());
  for (auto& s : *candidates) {
    if (auto st = s.createTimestamps(); !st) return base::Fail(st.error());
  }
  // Punches are queried shift by shift, and the search stops at the first incomplete one, which
  // the ascending start order makes the next shift.
  for (auto& s : *candidates) {
    auto complete = s.hasAllPunches(volunteerID);
    if (!complete) return base::Fail(complete.error());
    if (!*complete) return std::optional<Shift>(std::move(s));
  }
  return std::optional<Shift>();
}

// Oldest first, the order that punchTotalSeconds and calculateMonthlyTimes need.
base::Result<std::vector<Punch>> getAllPunches(int64_t volunteerID) {
  return queryPunches("SELECT id, volunteerID, shiftID, unixTime FROM punches WHERE volunteerID = ? ORDER BY unixTime ASC",
                      database::makeArgs(volunteerID));
}

base::Result<std::vector<Punch>> getAllPunchesByFB(int64_t volunteerID, int64_t fbID) {
  return queryPunches(
      "SELECT p.id, p.volunteerID, p.shiftID, p.unixTime FROM punches p JOIN shifts s ON p.shiftID = s.id "
      "WHERE p.volunteerID = ? AND s.foodbankID = ? AND s.deleted_at IS NULL ORDER BY p.unixTime ASC",
      database::makeArgs(volunteerID, fbID));
}

// Pairs the punches as they come, 1 with 2 and 3 with 4, so the list must be in ascending time:
// the pair 5400, 3600 would add -1800. An odd last punch is closed with the present time, and an
// empty list gives 0.
int64_t punchTotalSeconds(const std::vector<Punch>& punches) {
  std::vector<int64_t> times;
  for (const auto& p : punches) times.push_back(p.UnixTime);
  if (times.size() % 2 == 1) times.push_back(base::NowUnix());
  int64_t total = 0;
  for (size_t i = 0; i + 1 < times.size(); i += 2) total += times[i + 1] - times[i];
  return total;
}

// Adds up seconds per calendar month in the given zone. Months without punches do not appear in
// the result.
std::vector<MonthlyVolunteerTime> calculateMonthlyTimes(const std::vector<Punch>& punches, const date::time_zone* zone,
                                                        int64_t volunteerID) {
  std::vector<int64_t> times;
  for (const auto& p : punches) times.push_back(p.UnixTime);
  if (times.size() % 2 == 1) times.push_back(base::NowUnix());
  std::vector<MonthlyVolunteerTime> out;
  std::optional<MonthlyVolunteerTime> current;
  for (size_t i = 0; i + 1 < times.size(); i += 2) {
    // A pair belongs to the month in which it starts and is not split: from 23:30 on 31 January to
    // 00:30 on 1 February, all 3600 seconds go to January.
    const auto local = zone->to_local(std::chrono::sys_seconds{std::chrono::seconds{times[i]}});
    const date::year_month_day ymd{date::floor<date::days>(local)};
    const std::string month = monthName(static_cast<unsigned>(ymd.month()));
    const int64_t year = static_cast<int>(ymd.year());
    const int64_t span = times[i + 1] - times[i];
    // Only neighbouring pairs are merged, so the punches must be in ascending order or a month
    // would appear twice. The year is compared too, which keeps two Januaries apart when nothing
    // lies between them.
    if (!current || current->Month != month || current->Year != year) {
      if (current) out.push_back(*current);
      current = MonthlyVolunteerTime{month, year, span, volunteerID};
    } else {
      current->SecondsVolunteered += span;
    }
  }
  // The last month is still open when the loop ends and has to be added here.
  if (current) out.push_back(*current);
  return out;
}

// Built from punches alone: minutes recorded on a sign-up have no effect on these totals.
base::Result<std::vector<MonthlyVolunteerTime>> GetMonthlyTimes(int64_t volunteerID, foodbanks::FoodBank& fb) {
  auto punches = getAllPunchesByFB(volunteerID, fb.ID);
  if (!punches) return base::Fail(punches.error());
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  return calculateMonthlyTimes(*punches, *zone, volunteerID);
}

}  // namespace shifts
