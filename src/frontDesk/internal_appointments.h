#pragma once
// Appointments as the client ordering site sees them: the caller's scope, the client-facing type and
// appointment records, and their rendering. Shared by the member, guest and manage-link routes of
// the internal appointments API and by the online-order submission.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"

namespace foodbanks {
struct FoodBank;
}

namespace frontDesk {

// Whom the site acts for: a live member of a live household of the food bank.
struct internalAppointmentScope {
  int64_t FBID = 0;
  int64_t MemberID = 0;
  int64_t FamilyID = 0;
  std::string FirstName;
  std::string Email;  // empty when the column is null
};

// An appointment type without the settings clients are not shown.
struct internalTypeSummary {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::optional<std::string> Description;
  std::optional<std::string> Colour;
  std::string CodePrefix;
  int64_t DurationMinutes = 0;
  std::string SchedulingMode;
  int64_t MaxAdvanceDays = 0;
  int64_t MinNoticeMinutes = 0;
  bool IsActive = false;
};
internalTypeSummary toInternalTypeSummary(const appointments::AppointmentType& t);
void to_json(nlohmann::ordered_json& j, const internalTypeSummary& t);

struct internalBookedBy {
  std::optional<int64_t> MemberID;
  std::optional<std::string> FirstName;
};

struct internalAppointmentJSON {
  int64_t ID = 0;
  std::string DayCode;
  std::optional<internalTypeSummary> AppointmentType;
  appointments::Time ScheduledAtUTC{};
  appointments::Time EndAtUTC{};
  std::string ScheduledAtLocal;  // YYYY-MM-DDTHH:MM in the food bank's zone
  std::string LocalDate;
  std::string Status;
  std::string BookingSource;
  std::optional<internalBookedBy> BookedBy;
  bool CanCancel = false;
  bool CanReschedule = false;
  std::optional<std::string> CartUUID;
  appointments::Time CreatedAt{};
  std::string FoodbankName;  // left out when empty; only the manage-link routes fill it
};
void to_json(nlohmann::ordered_json& j, const internalAppointmentJSON& a);

// Member id -> first name for the appointments that have a member, in one read (any food bank,
// deleted members included). A failing read gives what was read so far.
std::map<int64_t, std::string> loadFirstNamesForAppointments(const std::vector<appointments::Appointment>& appts);

// The text without surrounding white space.
std::string trimSpace(std::string_view s);

using internalTypeMap = std::map<int64_t, std::optional<appointments::AppointmentType>>;

internalAppointmentJSON renderInternalAppointment(foodbanks::FoodBank& fb, const appointments::Appointment& a,
                                                  const internalTypeMap& types,
                                                  const std::map<int64_t, std::string>& names, appointments::Time now);
// One appointment with its own type and name lookups, at the current time; never fails.
internalAppointmentJSON renderOneInternalAppointment(foodbanks::FoodBank& fb, const appointments::Appointment& a);

}  // namespace frontDesk
