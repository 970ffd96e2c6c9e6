#pragma once
// The shift record as far as the food-bank member lists read it, and the monthly volunteer time
// they report.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace shifts {

struct Shift {
  int64_t ShiftID = 0;
  int64_t MaxVolunteers = 0;
  int64_t MinVolunteers = 0;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
  int64_t FoodbankID = 0;
  std::string Role;
};
void to_json(nlohmann::json& j, const Shift& s);

struct MonthlyVolunteerTime {
  std::string Month;  // English month name
  int64_t Year = 0;
  int64_t SecondsVolunteered = 0;
  int64_t VolunteerID = 0;
};
void to_json(nlohmann::json& j, const MonthlyVolunteerTime& t);

// Per volunteer and calendar month in zone: the time of the sign-ups on the food bank's live shifts
// that start within [start, end]; recorded minutes when there are some, else the shift's length.
base::Result<std::vector<MonthlyVolunteerTime>> GetTotalMonthlyVolunteerTime(int64_t fbID, const date::time_zone* zone,
                                                                             int64_t start, int64_t end);

}  // namespace shifts
