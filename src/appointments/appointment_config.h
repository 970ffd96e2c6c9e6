/*
 * Declares the configuration layer of appointments: the records staff edit, the checks on them,
 * their storage calls and the resolvers that turn stored layers into one answer. A request body is
 * bound by from_json, into an input struct where absent keys must stay visible, then validated,
 * then handed to a _DB function, and to_json writes records out. Validators return an optional
 * field error, storage calls return base::Result or base::Status, and both kinds of failure can
 * travel as base::Error. The Resolve functions sit on top and choose between a type's own data,
 * the food bank's and built-in values. Validation has to come before storage, because several
 * validators take their argument by mutable reference.
 */
#pragma once
// What staff configure: appointment types and kinds, weekly windows and date overrides, the food
// bank's appointment settings and households' fulfilment modes, reminder rules; with the shared
// field error, the configuration error values and the reader of times of day.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace database {
// Forward declarations are enough because the signatures below use these classes only by reference
// or pointer. Code that creates one or reads its members must include the full header itself.
class querier;
}
namespace families {
struct Family;
}
namespace logging {
class Context;
}

namespace appointments {

// ---- Field errors and configuration errors ------------------------------------------------------
// A validation failure naming one request field; its text is "field: message".
struct appointmentFieldError {
  std::string Field;
  std::string Message;
  // For display or logs. It joins both parts into one string, so code that needs the field name
  // should keep the struct.
  std::string Error() const { return Field + ": " + Message; }
};
// A field error passed as an error value (kind "appointments.field.<field>", the message as text),
// and back; none for any other error.
base::Error appointmentFieldErrorValue(const appointmentFieldError& e);
// Example: Field "Name" with Message "is required" travels as kind "appointments.field.Name" and
// text "is required". The text alone no longer says which field failed, so a handler converts back
// with this before answering. Errors that yield none can then go to appointmentConfigErrorStatus,
// whose 0 means "not mine" and is not a status to send.
std::optional<appointmentFieldError> asAppointmentFieldError(const base::Error& e);

// The three not-found values share one kind, as the conflict values below share theirs. The kind
// is enough to pick a status, but only the text tells the errors of a group apart.
inline const base::Error errAppointmentTypeNotFound{"appointment type not found", "appointments.config.404"};
inline const base::Error errAppointmentHolidayNotFound{"date override not found", "appointments.config.404"};
inline const base::Error errReminderRuleNotFound{"reminder rule not found", "appointments.config.404"};
inline const base::Error errAppointmentTypeKindImmutable{"kind cannot be changed once appointments exist",
                                                         "appointments.config.409"};
// The way out named in the text is setAppointmentTypeActive_DB, which leaves the type in place for
// the appointments that refer to it.
inline const base::Error errAppointmentTypeHasAppointments{"type has appointments; deactivate instead",
                                                           "appointments.config.409"};
inline const base::Error errAppointmentHolidayDuplicate{"a date override already exists for that date",
                                                        "appointments.config.409"};
inline const base::Error errReminderRuleDuplicate{"a reminder rule already exists at that offset",
                                                  "appointments.config.409"};
// The limit is written into the text, so changing it means changing this string as well. It speaks
// of active rules only; inactive ones do not count towards the 10.
inline const base::Error errReminderRuleLimit{"a foodbank may have at most 10 active reminder rules",
                                              "appointments.config.409"};
// Reminder rules have no separate activation call: deactivating one means an update with IsActive
// false.
inline const base::Error errReminderRuleReferenced{"rule has sent reminders; deactivate instead",
                                                   "appointments.config.409"};
inline const base::Error errAppointmentCodePrefixExhausted{"no appointment code prefixes remain",
                                                           "appointments.config.409"};
// 404 or 409 for a configuration error value, 0 for any other error.
int appointmentConfigErrorStatus(const base::Error& e);

// Both members describe the same moment: "9:30:45" parses to text "09:30" and minutes 9 * 60 + 30
// = 570. The padded text sorts in time order, which "9:30" would not. A default object has minutes
// 0, the same as midnight, so rely on the optional from the parser to detect bad input.
struct TimeOfDay {
  std::string text;  // "HH:MM"
  int minutes = 0;
};
// "H:MM" or "HH:MM" with optional ":SS"; seconds are dropped.
std::optional<TimeOfDay> parseTimeOfDay(std::string_view text);
// "YYYY-MM-DD" by form only.
bool matchesLocalDatePattern(std::string_view text);
bool isDuplicateKeyError(const base::Error& e);

// ---- Types ---------------------------------------------------------------------------------
struct AppointmentType {
  // A type built from a request body has ID and FoodbankID at 0, since the body carries neither;
  // the caller supplies them.
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Colour;
  std::string CodePrefix;
  std::string Kind;
  bool UsesCart = true;
  bool VisibleToClients = true;
  int64_t DurationMinutes = 0;
  int64_t MaxOverlap = 1;
  std::string SchedulingMode;
  std::optional<int64_t> BlockIntervalMinutes;
  int64_t MinNoticeMinutes = 0;
  std::optional<std::string> SameDayCutoffTime;
  int64_t MaxAdvanceDays = 30;
  int64_t MaxOpenPerFamily = 1;
  // Off by default, unlike AppointmentReminderRule, and not part of appointmentTypeInput, so a
  // request body cannot switch a type on or off.
  bool IsActive = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  // This and the count below are information about the type, not settings: the input struct has no
  // counterpart for them.
  bool HasCustomHours = false;
  int64_t FutureAppointmentCount = 0;
};
// nlohmann finds these converters by argument-dependent lookup, so they must stay in this
// namespace. They accept ordered_json only, which keeps keys in insertion order; a plain
// nlohmann::json does not match the signature.
void to_json(nlohmann::ordered_json& j, const AppointmentType& t);

struct AppointmentKind {
  std::string Kind;
  std::string Label;
  std::string Description;
};
void to_json(nlohmann::ordered_json& j, const AppointmentKind& k);
const std::vector<std::string>& AppointmentKinds();
// The maps are const, so operator[] does not compile; use find or at. The transparent comparator
// lets find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& appointmentKindLabels();
const std::map<std::string, std::string, std::less<>>& appointmentKindDescriptions();

// The create and update body; absent keys take the defaults of toAppointmentType.
struct appointmentTypeInput {
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Colour;
  std::string Kind;
  // Optional so that an explicit false differs from an absent key: false is kept, absence takes
  // the default. The plain members, such as DurationMinutes, cannot make that difference; absent
  // and 0 look alike.
  std::optional<bool> UsesCart;
  std::optional<bool> VisibleToClients;
  int64_t DurationMinutes = 0;
  std::optional<int64_t> MaxOverlap;
  std::string SchedulingMode;
  std::optional<int64_t> BlockIntervalMinutes;
  std::optional<int64_t> MinNoticeMinutes;
  std::optional<std::string> SameDayCutoffTime;
  std::optional<int64_t> MaxAdvanceDays;
  std::optional<int64_t> MaxOpenPerFamily;
  AppointmentType toAppointmentType() const;
};
void from_json(const nlohmann::ordered_json& j, appointmentTypeInput& in);

// An empty optional means valid, so a true result in an if is the failure branch. The type is
// taken by mutable reference: store the object that was passed in, not a copy made earlier.
std::optional<appointmentFieldError> validateAppointmentType(AppointmentType& t);
// Works from the given set alone, so the result is only as fresh as that set;
// usedAppointmentCodePrefixes supplies it. Running out of prefixes is an expected failure, hence
// the Result.
base::Result<std::string> nextAppointmentCodePrefix(const std::set<std::string, std::less<>>& used);

base::Result<std::vector<AppointmentType>> getAppointmentTypes_DB(int64_t fbID, bool includeInactive);
base::Result<AppointmentType> getAppointmentTypeByID_DB(int64_t fbID, int64_t typeID);
// Each distinct type once; a type that fails to load is absent.
std::map<int64_t, std::optional<AppointmentType>> loadTypesForAppointments(int64_t fbID,
                                                                           const std::vector<Appointment>& appts);
// The querier comes from the caller, so this count and the statement that depends on it can run on
// the same one. The two ids are both int64_t, and swapping them compiles.
base::Result<int64_t> countAppointmentsForType_DB(database::querier& q, int64_t fbID, int64_t typeID);
base::Result<int64_t> countActiveTypesOfKind_DB(int64_t fbID, const std::string& kind, int64_t leaveOut);
base::Result<std::set<std::string, std::less<>>> usedAppointmentCodePrefixes(database::querier& q, int64_t fbID);
// The returned status carries no record, so anything assigned while storing can reach the caller
// only through t.
base::Status createAppointmentType_DB(int64_t fbID, AppointmentType& t);
base::Status updateAppointmentType_DB(int64_t fbID, AppointmentType& t);
base::Status setAppointmentTypeActive_DB(int64_t fbID, int64_t typeID, bool active);
base::Status deleteAppointmentType_DB(int64_t fbID, int64_t typeID);

// ---- Weekly windows and date overrides -----------------------------------------------------------
struct AppointmentHoursWindow {
  int64_t ID = 0;
  // 0 is Sunday and 6 Saturday. As 0 is also the default, a window whose day was never set looks
  // like a Sunday window.
  int64_t DayOfWeek = 0;
  std::string StartTime;
  std::string EndTime;
};
void to_json(nlohmann::ordered_json& j, const AppointmentHoursWindow& w);
void from_json(const nlohmann::ordered_json& j, AppointmentHoursWindow& w);

// No type id means the whole food bank. Overrides are chosen, not merged: if the food bank is
// closed on a date but type 7 has its own override from 10:00 to 12:00, type 7 gets that one and
// the other types without their own get the closure.
struct AppointmentHoliday {
  int64_t ID = 0;
  std::optional<int64_t> AppointmentTypeID;
  std::string OverrideDate;
  bool IsClosed = false;
  std::optional<std::string> CustomStartTime;
  std::optional<std::string> CustomEndTime;
  std::optional<std::string> Note;
};
void to_json(nlohmann::ordered_json& j, const AppointmentHoliday& h);
void from_json(const nlohmann::ordered_json& j, AppointmentHoliday& h);

// Takes the whole list for one scope, matching replaceAppointmentHours_DB, which takes its list as
// const; any change to the windows has to happen here, before storing.
std::optional<appointmentFieldError> validateHoursWindows(std::vector<AppointmentHoursWindow>& windows);
std::optional<appointmentFieldError> validateHoliday(AppointmentHoliday& h);

struct AppointmentHours {
  std::vector<AppointmentHoursWindow> Default;
  // Keyed by type id. Look up with find, since operator[] would add an empty list for a type that
  // has no entry.
  std::map<int64_t, std::vector<AppointmentHoursWindow>> PerType;
};
base::Result<AppointmentHours> getAppointmentHours_DB(int64_t fbID);
base::Result<std::vector<AppointmentHoursWindow>> getAppointmentHoursForScope_DB(database::querier& q, int64_t fbID,
                                                                                 std::optional<int64_t> typeID);
// No type id addresses the defaults. An empty list for a type does not close it, because
// ResolveHoursForType then falls back to the defaults; closing a date is done with an override.
base::Status replaceAppointmentHours_DB(int64_t fbID, std::optional<int64_t> typeID,
                                        const std::vector<AppointmentHoursWindow>& windows);
// The windows of the type on the weekday (0 Sunday): its own set when it has any, else the defaults.
base::Result<std::vector<AppointmentHoursWindow>> ResolveHoursForType(int64_t fbID, int64_t typeID, int weekday);

base::Result<std::vector<AppointmentHoliday>> getAppointmentHolidays_DB(int64_t fbID, const std::string& from,
                                                                        const std::string& to);
base::Result<AppointmentHoliday> getAppointmentHolidayByID_DB(int64_t fbID, int64_t id);
// The scope is the food bank, the type or none, and the date. leaveOut lets an update skip its own
// row, which would otherwise count as the conflict.
base::Result<bool> holidayScopeTaken_DB(database::querier& q, int64_t fbID, std::optional<int64_t> typeID,
                                        const std::string& date, int64_t leaveOut);
base::Status createAppointmentHoliday_DB(int64_t fbID, AppointmentHoliday& h);
base::Status updateAppointmentHoliday_DB(int64_t fbID, const AppointmentHoliday& h);
base::Status deleteAppointmentHoliday_DB(int64_t fbID, int64_t id);
// The type's own override of the date, else the whole food bank's, else none.
base::Result<std::optional<AppointmentHoliday>> ResolveDateOverride(int64_t fbID, int64_t typeID,
                                                                    const std::string& date);
base::Result<int64_t> maxAdvanceDaysForFB_DB(int64_t fbID);
// Today and the local date `days` times 24 hours ahead (365 when days is below 1).
std::pair<std::string, std::string> appointmentDateRangeDefaults(foodbanks::FoodBank& fb, int64_t days);

// ---- Settings ------------------------------------------------------------------------------
struct AppointmentSettings {
  // The optional members have three states: the initial value written here, unset, and set.
  // Binding a body leaves absent keys unset, so a missing GuestBookingEnabled ends up as nullopt
  // and not as the true seen here, and a missing mode as "" and not "never".
  std::optional<int64_t> GuestRetentionDays;
  std::string PickupAppointmentMode = "never";
  std::string DeliveryAppointmentMode = "never";
  std::optional<bool> OrderingGateEnabled = false;
  std::optional<int64_t> OrderingGateDays = 3;
  std::optional<int64_t> PackingLeadDays;
  std::optional<bool> GuestBookingEnabled = true;
  int64_t ActivePickupTypeCount = 0;
  int64_t ActiveDeliveryTypeCount = 0;
};
void to_json(nlohmann::ordered_json& j, const AppointmentSettings& s);
// Keys bind strictly; absent and null keys stay unset (the modes empty).
void from_json(const nlohmann::ordered_json& j, AppointmentSettings& s);
AppointmentSettings defaultAppointmentSettings();
// These three turn an optional setting into a plain value. Read the settings through them instead
// of dereferencing the members, which may be unset.
bool GateEnabled(const AppointmentSettings* s);
int64_t GateDays(const AppointmentSettings* s);
bool GuestBookingOn(const AppointmentSettings* s);

base::Result<AppointmentSettings> getAppointmentSettings_DB(int64_t fbID);
base::Status upsertAppointmentSettings_DB(int64_t fbID, const AppointmentSettings& s);
std::optional<appointmentFieldError> validateAppointmentSettings(const AppointmentSettings& s);
// "no active %s type remains", or its long form naming the food bank's mode of the kind.
std::string lastActiveTypeWarning(const logging::Context& ctx, int64_t fbID, const std::string& kind);

// ---- Fulfilment modes ----------------------------------------------------------------------
bool IsValidFulfillmentMode(std::string_view v);
// Households and food banks have separate checks, so a mode accepted for one must not be assumed
// valid for the other.
bool IsValidFamilyAppointmentMode(std::string_view v);
bool IsValidFoodbankAppointmentMode(std::string_view v);

// Zero is also the starting value. When CountActiveFulfillmentTypes returns an error, a 0 may mean
// "not counted" and not "no active types", so look at the error first.
struct ActiveTypeCounts {
  int64_t Pickup = 0;
  int64_t Delivery = 0;
};
struct EffectiveAppointmentModes {
  std::string Pickup;
  std::string Delivery;
  std::string Fulfillment;
  bool GateEnabled = false;
  int64_t GateDays = 0;
};
// The counts gathered so far come with a failure.
std::pair<ActiveTypeCounts, std::optional<base::Error>> CountActiveFulfillmentTypes(int64_t fbID);
// Has no way to report failure: the settings and counts must already be loaded.
// ResolveModesForFamily takes neither and so returns a Result, as obtaining them can fail.
EffectiveAppointmentModes ResolveAppointmentModes(const foodbanks::FoodBank* fb, const families::Family* household,
                                                  const AppointmentSettings* settings, ActiveTypeCounts counts);
base::Result<EffectiveAppointmentModes> ResolveModesForFamily(const foodbanks::FoodBank* fb,
                                                              const families::Family* household);
void NormalizeFulfillmentFields(families::Family& f);

// ---- Reminder rules ------------------------------------------------------------------------
struct AppointmentReminderRule {
  int64_t ID = 0;
  int64_t OffsetHours = 0;
  bool EmailEnabled = true;
  bool SMSEnabled = false;
  bool IsActive = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};
void to_json(nlohmann::ordered_json& j, const AppointmentReminderRule& r);

struct reminderRuleInput {
  int64_t OffsetHours = 0;
  // Unset differs from false, as in appointmentTypeInput; toRule settles the unset ones into the
  // plain bools of the rule.
  std::optional<bool> EmailEnabled;
  std::optional<bool> SMSEnabled;
  std::optional<bool> IsActive;
  AppointmentReminderRule toRule() const;
};
void from_json(const nlohmann::ordered_json& j, reminderRuleInput& in);

const std::vector<AppointmentReminderRule>& defaultReminderRules();
std::optional<appointmentFieldError> validateReminderRule(const AppointmentReminderRule& r);
base::Result<std::vector<AppointmentReminderRule>> getAppointmentReminderRules_DB(int64_t fbID);
base::Result<AppointmentReminderRule> getAppointmentReminderRuleByID_DB(int64_t fbID, int64_t id);
// An update passes its own rule id as leaveOut so that the rule is not counted twice: with 10
// active rules, editing one of them sees 9 others and stays within the limit.
base::Result<int64_t> countActiveReminderRules_DB(database::querier& q, int64_t fbID, int64_t leaveOut);
base::Status createAppointmentReminderRule_DB(int64_t fbID, AppointmentReminderRule& r);
base::Status updateAppointmentReminderRule_DB(int64_t fbID, AppointmentReminderRule& r);
base::Status deleteAppointmentReminderRule_DB(int64_t fbID, int64_t id);
// "default" with the built-in rules, or "custom" with the active ones.
base::Result<std::pair<std::string, std::vector<AppointmentReminderRule>>> ResolveEffectiveReminderRules(
    int64_t fbID);

}  // namespace appointments
