#pragma once
// The shift record, its weekly repeat series, sign-ups, punches and worked time, and every read and
// write of the shift tables the routes of this subsystem (and shift change planning) build on.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/records/volunteer.h"
#include "base/error.h"
#include "database/database.h"
#include "shifts/anonymousVolunteer.h"

namespace date {
class time_zone;
}  // namespace date
namespace foodbanks {
struct FoodBank;
}

namespace shifts {

// The database's "no rows" outcome, also after context was added.
inline bool isNoRows(const base::Error& e) { return e.Is(database::ErrNoRows.kind); }

// Weekday mask bits, in the order the generator visits them.
inline constexpr int kRepeatSaturday = 1;
inline constexpr int kRepeatSunday = 64;

// The weekly repeat series a shift may belong to.
struct ShiftRepeat {
  int64_t ID = 0;
  int64_t ShiftTemplate = 0;  // 0 when the series was loaded by its own id
  int16_t RepeatBits = 0;
  std::optional<int64_t> EndsUnix;
  std::optional<int64_t> DeletedAt;

  // Rewrites the template and the mask of the row.
  base::Status UpdateRepeat() const;
};
template <class J>
void to_json(J& j, const ShiftRepeat& r);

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
  // The active profile volunteers signed up, once loaded; one value per person is shared between the
  // shifts of a batch.
  std::vector<std::shared_ptr<accounts::Volunteer>> VolunteersSignedUp;
  std::vector<AnonymousVolunteer> AnonymousVolunteers;
  std::optional<ShiftRepeat> Repeat;
  double MinutesVolunteered = 0;
  std::optional<int64_t> RepeatID;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> DeletedBy;
  std::string DeleteScope;
  std::optional<int64_t> MovedToShiftID;

  // ---- record methods ----
  size_t TotalAssignedCount() const { return VolunteersSignedUp.size() + AnonymousVolunteers.size(); }
  base::Status VerifyShiftIsValid() const;
  // Loads the food bank through its cache and sets Loc to its zone; fills the start stamp and its
  // text and the end stamp where they are still unset. Food-bank and zone errors are returned and
  // leave the shift unchanged.
  base::Status createTimestamps();
  base::Status LoadFB();
  // The series of the shift: by RepeatID when set and positive, else the series this shift is the
  // template of. The no-rows error for a shift outside any series.
  base::Status LoadRepeat();
  base::Status PopulateVolunteersForShift();

  // ---- sign-ups ----
  base::Result<int64_t> getNumberOfPeopleSignedUpForShift(database::querier* q = nullptr) const;
  base::Result<bool> checkVolunteerIsSignedUpForShift(int64_t volunteerID, database::querier* q = nullptr) const;
  base::Result<bool> IsShiftFull() const;
  base::Status addVolunteerToShift(int64_t volunteerID, database::execQuerier* q = nullptr) const;
  base::Status removeVolunteerFromShift(int64_t volunteerID) const;
  // A new one-click cancel token for the volunteer's sign-up; only its digest is stored.
  base::Result<std::string> SetCancelToken(int64_t volunteerID) const;

  // ---- rows ----
  // Inserts the row in tx and sets ShiftID; the insert's error comes back unchanged (1062 for a
  // taken slot).
  base::Status SaveNewShiftToDB(database::Tx& tx);
  base::Status update(database::Tx* tx) const;
  // Inserts the series (this shift as template) when Repeat is set and fills its ID and RepeatID.
  base::Status insertShiftRepeat(database::Tx& tx);
  base::Status loadShiftRepeat_V2_DB();
  base::Status loadShiftRepeat();

  // ---- staff roster (one transaction, one audit entry per person) ----
  struct RosterChange {
    std::vector<accounts::Volunteer> added;
    std::vector<accounts::Volunteer> removed;
  };
  base::Result<RosterChange> UpdateShiftVolunteers(const std::vector<accounts::Volunteer>& wanted,
                                                   int64_t actingVolunteerID, const std::string& clientIP,
                                                   RosterChange* partial = nullptr);
  base::Result<std::vector<accounts::Volunteer>> foodbankMembersAmong_TX(
      database::Tx& tx, const std::vector<accounts::Volunteer>& entries) const;
  base::Status recordRosterAudit_TX(database::Tx& tx, const std::vector<accounts::Volunteer>& added,
                                    const std::vector<accounts::Volunteer>& removed, int64_t actingVolunteerID,
                                    const std::string& clientIP) const;

  // ---- worked time ----
  base::Result<std::vector<struct Punch>> getPunches(int64_t volunteerID) const;
  base::Result<bool> hasAllPunches(int64_t volunteerID) const;
  base::Result<double> getVolunteerTime(int64_t volunteerID) const;
  base::Status LoadVolunteerTime(int64_t volunteerID);
  base::Status setVolunteerTime(int64_t volunteerID, double minutes) const;

  // ---- series generation ----
  // The food bank's zone for calendar steps; the server's zone, with a log line, when the food bank
  // or its zone cannot be read. Attaches the food bank when it loads it.
  const date::time_zone* generationTimezone();
  base::Result<std::pair<int64_t, int64_t>> GenerateRepeatingShifts(int months, database::Tx* tx);
  base::Result<std::vector<Shift>> generateMonthOfRepeatingShifts(int months);
  base::Result<std::vector<Shift>> dropDeletedInstanceDays(std::vector<Shift> candidates, database::Tx* tx);
  base::Result<std::string> lockShiftForGenerationInRedis() const;
  void unlockShift(const std::string& key) const;
};
template <class J>
void to_json(J& j, const Shift& s);
// The JSON text of the array of the shifts, each as to_json renders it, written straight to one
// buffer; a person on several of the shifts is rendered once.
std::string shiftsJSONText(const std::vector<Shift>& shifts);
// The creation body: times, role, limits, an optional "repeat"; a "repeat_id" reads as 0.
void from_json(const nlohmann::ordered_json& j, Shift& s);
// "January" for 1 ... "December" for 12.
std::string monthName(unsigned month);

// The start text of createTimestamps: "2024-03-05 14:30:00 EST" for the instant in the zone.
std::string readableStartTime(std::chrono::sys_seconds t, const date::time_zone* zone);

// ---- readers (read pool) ----
inline constexpr std::string_view kShiftColumns =
    "id, maxVolunteers, minVolunteers, startUnix, endUnix, foodbankID, role, repeat_id, deleted_at, deleted_by, "
    "delete_scope, moved_to_shift_id";
// Scans a row of the 12-column select (kShiftColumns, in that order).
base::Result<Shift> scanShiftRow(database::rowScanner& row);
base::Result<Shift> queryShift_DB(std::string_view sql, const database::Args& args, database::querier* q = nullptr);
base::Result<Shift> getShiftByID_DB(int64_t shiftID, int64_t fbID);
base::Result<Shift> getShiftByIDIncludingDeleted_DB(int64_t shiftID, int64_t fbID);
base::Result<std::vector<Shift>> GetShiftsForFoodBankAdmin(int64_t fbID, int64_t start, int64_t end);
// The same shifts, each with Repeat filled where its positive repeat_id names a series row (one read
// for the staff month view instead of the shifts and every series of the food bank).
base::Result<std::vector<Shift>> GetShiftsWithSeriesForFoodBankAdmin(int64_t fbID, int64_t start, int64_t end);
base::Result<std::vector<Shift>> queryShiftsInWindow_DB(int64_t fbID, int64_t start, int64_t end, bool includeDeleted);
base::Result<std::vector<Shift>> getUpcomingShiftsForFB_DB(int64_t fbID);
// The id of one live shift other than shiftID that the volunteer is signed up for and that overlaps
// [start, end); 0 when none.
base::Result<int64_t> checkVolunteerShiftOverlap_DB(int64_t volunteerID, int64_t shiftID, int64_t start, int64_t end,
                                                    database::querier* q = nullptr);
// A volunteer's own sign-up for the last places of a shift: the checks and the insert run in one
// main-pool transaction holding the shift's row, so concurrent sign-ups never pass max_vol.
struct SignupResult {
  enum class Outcome { Added, NotFound, AlreadySignedUp, Full, Overlap, Failed };
  Outcome outcome = Outcome::Failed;
  std::string failedStep;  // the log line of the step that failed
  base::Error error;
  Shift shift;
  int64_t conflictingShiftID = 0;
};
SignupResult signupVolunteerForShift(int64_t volunteerID, int64_t shiftID, int64_t fbID);
// Fills the rosters of many shifts with three queries.
base::Status BatchPopulateVolunteersForShifts(std::vector<Shift>& shifts, int64_t fbID);
// The rosters as PopulateVolunteersForShift fills them shift by shift (sign-ups in their order,
// each person's groups by id, anonymous volunteers by name), in a few reads for the whole list.
base::Status BatchPopulateRostersInSignupOrder(std::vector<Shift>& shifts, int64_t fbID);
// LoadRepeat of every shift of the list, in two reads; a shift outside any series keeps none.
base::Status BatchLoadRepeats(std::vector<Shift>& shifts);
// Removes the sign-up holding the token and gives its shift.
base::Result<Shift> CancelShiftViaToken(const std::string& token);
// The digest under which cancel tokens are stored.
std::string cancelTokenDigest(std::string_view token);

// ---- series store ----
base::Status scanShiftRepeatEnd(database::rowScanner& row, ShiftRepeat& series, bool withTemplate);
base::Result<std::map<int64_t, ShiftRepeat>> GetShiftRepeatsMapForFoodBank(int64_t fbID);

// ---- series generation ----
base::Status HandleGeneratingRepeatedShiftsV2();
base::Status generateRepeatedShiftsForFoodbank(int64_t fbID, int64_t windowStart, int64_t windowEnd);
// The same wall-clock time on the next day (or the same one) with that weekday (0 = Sunday), in zone.
int64_t getNextWeekday(int64_t unixTime, int weekday, const date::time_zone* zone);
// A local time in zone as Unix seconds: a time that falls twice or not at all is read with the offset
// in force just before the change (so 02:30 in a spring gap is 03:30 after it).
int64_t localToUnix(std::chrono::seconds localSinceEpoch, const date::time_zone* zone);
base::Result<std::vector<int64_t>> getDeletedInstanceStarts_DB(database::Tx* tx, int64_t repeatID, int64_t fbID);
base::Result<int64_t> MassInsertShifts(std::vector<Shift>& shifts, database::Tx* tx);

// ---- punches ----
struct Punch {
  int64_t ID = 0;
  int64_t VolunteerID = 0;
  int64_t ShiftID = 0;
  int64_t UnixTime = 0;
};
template <class J>
void to_json(J& j, const Punch& p);
void from_json(const nlohmann::ordered_json& j, Punch& p);
base::Status InsertPunchIntoDB(Punch& p);

struct ShiftTimeReport {
  int64_t ShiftID = 0;
  double Minutes = 0;
};
void from_json(const nlohmann::ordered_json& j, ShiftTimeReport& r);

// ---- a volunteer's shifts ----
base::Result<std::vector<Shift>> getMyShifts(int64_t volunteerID, int64_t fbID, int64_t start, int64_t end);
// month 1-12 of year, in the food bank's zone.
base::Result<std::vector<Shift>> getShiftsForMonth(int64_t volunteerID, int month, int64_t year,
                                                   foodbanks::FoodBank& fb);
base::Result<std::vector<Shift>> getShiftsIHaveSignedUpFor(int64_t volunteerID);
base::Result<std::vector<Shift>> GetShiftsAvailableToMe(int64_t volunteerID);
base::Result<std::optional<Shift>> getMyNextShift(int64_t volunteerID, int64_t fbID);
base::Result<std::vector<Punch>> getAllPunches(int64_t volunteerID);
base::Result<std::vector<Punch>> getAllPunchesByFB(int64_t volunteerID, int64_t fbID);

// ---- worked time and statistics ----
struct MonthlyVolunteerTime {
  std::string Month;  // English month name
  int64_t Year = 0;
  int64_t SecondsVolunteered = 0;
  int64_t VolunteerID = 0;
  std::string GetKey() const;
};
template <class J>
void to_json(J& j, const MonthlyVolunteerTime& t);

// Per volunteer and calendar month in zone: the time of the sign-ups on the food bank's live shifts
// that start within [start, end]; recorded minutes when there are some, else the shift's length.
base::Result<std::vector<MonthlyVolunteerTime>> GetTotalMonthlyVolunteerTime(int64_t fbID, const date::time_zone* zone,
                                                                             int64_t start, int64_t end);
// Punch pairs in time order, an open last punch closed now; months of the first punch in zone.
std::vector<MonthlyVolunteerTime> calculateMonthlyTimes(const std::vector<Punch>& punches, const date::time_zone* zone,
                                                        int64_t volunteerID);
int64_t punchTotalSeconds(const std::vector<Punch>& punches);
base::Result<std::vector<MonthlyVolunteerTime>> GetMonthlyTimes(int64_t volunteerID, foodbanks::FoodBank& fb);

// Multiplied by 100, rounded half away from zero, divided by 100.
double roundTwoDecimals(double v);

struct SeriesData {
  std::string Name;
  int64_t Value = 0;
};
struct MonthlyHoursPoint {
  int64_t Month = 0;
  double Hours = 0;
};
struct TopVolunteerEntry {
  std::string Name;
  double Hours = 0;
};
struct MonthlyNewReturningPoint {
  int64_t Month = 0;
  int64_t NewVolunteers = 0;
  int64_t ReturningVolunteers = 0;
};
struct VolunteerCountStats {
  std::vector<SeriesData> Series;
  double TotalHoursThisMonth = 0;
  int64_t NewVolunteersThisMonth = 0;
  double RetentionRate = 0;
  double TotalHoursYTD = 0;
  std::vector<MonthlyHoursPoint> MonthlyHours;
  std::vector<TopVolunteerEntry> TopVolunteers;
  std::vector<MonthlyNewReturningPoint> MonthlyNewReturning;
};
nlohmann::ordered_json toJSON(const VolunteerCountStats& s);
struct VolunteerKPIs {
  double HoursThisMonth = 0;
  double HoursThisYear = 0;
  double LifetimeHours = 0;
  int64_t ShiftsThisMonth = 0;
  int64_t ShiftsThisYear = 0;
};
nlohmann::ordered_json toJSON(const VolunteerKPIs& k);

base::Result<std::vector<MonthlyHoursPoint>> getMonthlyVolunteerHours_DB(int64_t fbID, int64_t start, int64_t end,
                                                                        const std::string& zoneName,
                                                                        const date::time_zone* zone);
base::Result<std::vector<TopVolunteerEntry>> getTopVolunteersThisMonth_DB(int64_t fbID, int64_t start, int64_t end);
base::Result<std::vector<MonthlyNewReturningPoint>> getMonthlyNewReturning_DB(int64_t fbID, int64_t start,
                                                                             int64_t end, const std::string& zoneName,
                                                                             const date::time_zone* zone);
base::Result<int64_t> getNewVolunteersThisMonth_DB(int64_t fbID, int64_t start, int64_t end);
base::Result<double> getVolunteerRetentionRate_DB(int64_t fbID, int64_t lastStart, int64_t lastEnd, int64_t thisStart,
                                                  int64_t thisEnd);
base::Result<std::vector<accounts::Volunteer>> getRecentlyActiveVolunteers(int64_t fbID, int64_t since);
base::Result<VolunteerKPIs> GetVolunteerKPIs_DB(int64_t volunteerID, int64_t fbID, int64_t monthStart,
                                                int64_t yearStart, int64_t now);

// ---- reminders ----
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
