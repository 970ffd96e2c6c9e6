#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include <date/date.h>
#include <date/tz.h>

#include "database/database.h"
#include "shifts/shift.h"

namespace shifts {

void to_json(nlohmann::ordered_json& j, const MonthlyVolunteerTime& t) {
  j = nlohmann::ordered_json{
      {"month", t.Month}, {"year", t.Year}, {"volunteer_sec", t.SecondsVolunteered}, {"vol_id", t.VolunteerID}};
}

constexpr std::string_view kSelectSignupTimes =
    "SELECT vs.idvolunteer, s.startUnix, s.endUnix, vs.minutes_volunteered FROM volunteer_shifts vs "
    "JOIN shifts s ON s.id = vs.idshift WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL "
    "AND s.startUnix >= ? AND s.startUnix <= ?";

base::Result<std::vector<MonthlyVolunteerTime>> GetTotalMonthlyVolunteerTime(int64_t fbID, const date::time_zone* zone,
                                                                             int64_t start, int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectSignupTimes, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::map<std::tuple<int64_t, int, unsigned>, int64_t> sums;
  while (rows->Next()) {
    int64_t vol = 0, s = 0, e = 0;
    std::optional<double> minutes;
    if (auto st = rows->Scan(vol, s, e, minutes); !st) return base::Fail(st.error());
    const auto instant = std::chrono::sys_seconds{std::chrono::seconds{s}};
    const auto local = zone != nullptr ? zone->to_local(instant)
                                       : date::local_seconds{instant.time_since_epoch()};
    const date::year_month_day ymd{date::floor<date::days>(local)};
    const int64_t secs = minutes ? static_cast<int64_t>(std::llround(*minutes * 60)) : e - s;
    sums[{vol, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())}] += secs;
  }
  std::vector<MonthlyVolunteerTime> out;
  for (const auto& [k, secs] : sums) {
    out.push_back({kMonths[std::get<2>(k) - 1], std::get<1>(k), secs, std::get<0>(k)});
  }
  return out;
}

}  // namespace shifts
