#pragma once
// The shift record as the food-bank member lists and the shift e-mails read it, its time stamps in
// the food bank's zone, the monthly volunteer time the member lists report, and one queued shift
// reminder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace date {
class time_zone;
}  // namespace date
namespace foodbanks {
struct FoodBank;
}

namespace shifts {

// The weekly repeat series a shift may belong to.
struct ShiftRepeat {
  int64_t ID = 0;
  int64_t ShiftTemplate = 0;
  int16_t RepeatBits = 0;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> DeletedAt;
};
void to_json(nlohmann::ordered_json& j, const ShiftRepeat& r);

struct Shift {
  int64_t ShiftID = 0;
  int64_t MaxVolunteers = 0;
  int64_t MinVolunteers = 0;
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
  int64_t FoodbankID = 0;
  std::string Role;

  // Filled by createTimestamps in the food bank's zone; unset reads as the zero date-time.
  std::optional<std::chrono::sys_seconds> StartTimeStamp;
  std::string StartTimeString;  // 2024-03-05 14:30:00 EST
  std::optional<std::chrono::sys_seconds> EndTimeStamp;  // never serialised
  const date::time_zone* Loc = nullptr;                  // never serialised

  // The owning food bank, once a caller loaded it.
  std::shared_ptr<foodbanks::FoodBank> Foodbank;
  // The signed-up profile volunteers and anonymous volunteers in their JSON forms, once loaded.
  std::vector<nlohmann::ordered_json> VolunteersSignedUp;
  std::vector<nlohmann::ordered_json> AnonymousVolunteers;
  std::optional<ShiftRepeat> Repeat;
  double MinutesVolunteered = 0;
  std::optional<int64_t> RepeatID;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> DeletedBy;
  std::string DeleteScope;
  std::optional<int64_t> MovedToShiftID;

  // Loads the food bank through its cache and sets Loc to its zone; fills the start stamp and its
  // text and the end stamp where they are still unset. Food-bank and zone errors are returned and
  // leave the shift unchanged.
  base::Status createTimestamps();
};
void to_json(nlohmann::ordered_json& j, const Shift& s);

// The start text of createTimestamps: "2024-03-05 14:30:00 EST" for the instant in the zone.
std::string readableStartTime(std::chrono::sys_seconds t, const date::time_zone* zone);

struct MonthlyVolunteerTime {
  std::string Month;  // English month name
  int64_t Year = 0;
  int64_t SecondsVolunteered = 0;
  int64_t VolunteerID = 0;
};
void to_json(nlohmann::ordered_json& j, const MonthlyVolunteerTime& t);

// Per volunteer and calendar month in zone: the time of the sign-ups on the food bank's live shifts
// that start within [start, end]; recorded minutes when there are some, else the shift's length.
base::Result<std::vector<MonthlyVolunteerTime>> GetTotalMonthlyVolunteerTime(int64_t fbID, const date::time_zone* zone,
                                                                             int64_t start, int64_t end);

// One queued shift reminder, as the reminder queue fills it. Its JSON form is the SES data.
struct ShiftReminderEmailDetails {
  std::string Name;            // first name, a blank, last name
  std::string ShiftName;       // the shift's role
  std::string Date;            // 2024-03-05 14:30:00 in the food bank's zone
  std::string FoodBank;        // the food bank's name
  std::string VolunteerEmail;
  std::string EmailSendKey;    // the Redis key of the reminder's sent marker
};
void to_json(nlohmann::ordered_json& j, const ShiftReminderEmailDetails& d);

}  // namespace shifts
