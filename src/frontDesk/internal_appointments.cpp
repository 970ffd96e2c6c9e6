/*
 * Turns stored appointments into the records and JSON that clients receive.
 * renderInternalAppointment combines an appointment with type and first-name maps loaded
 * beforehand, so a list can be rendered without a query per row; renderOneInternalAppointment does
 * those lookups for a single appointment. The to_json overloads then fix the key names and their
 * order. Failed lookups show up as null values rather than errors.
 */
#include "frontDesk/internal_appointments.h"

#include <cctype>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_booking.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace frontDesk {

namespace {
// Keeps the key in the output with a JSON null when there is no value, so clients can rely on the
// key being there.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// Copies field by field, so a setting added to AppointmentType stays hidden from clients until it
// is added to the summary, here and in to_json.
internalTypeSummary toInternalTypeSummary(const appointments::AppointmentType& t) {
  return internalTypeSummary{.ID = t.ID,
                             .Name = t.Name,
                             .Kind = t.Kind,
                             .Description = t.Description,
                             .Colour = t.Colour,
                             .CodePrefix = t.CodePrefix,
                             .DurationMinutes = t.DurationMinutes,
                             .SchedulingMode = t.SchedulingMode,
                             .MaxAdvanceDays = t.MaxAdvanceDays,
                             .MinNoticeMinutes = t.MinNoticeMinutes,
                             .IsActive = t.IsActive};
}

// The ordered JSON type keeps keys in the order of these assignments, so moving a line changes the
// output.
void to_json(nlohmann::ordered_json& j, const internalTypeSummary& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["kind"] = t.Kind;
  j["description"] = orNull(t.Description);
  j["colour"] = orNull(t.Colour);
  j["code_prefix"] = t.CodePrefix;
  j["duration_minutes"] = t.DurationMinutes;
  j["scheduling_mode"] = t.SchedulingMode;
  j["max_advance_days"] = t.MaxAdvanceDays;
  j["min_notice_minutes"] = t.MinNoticeMinutes;
  j["is_active"] = t.IsActive;
}

void to_json(nlohmann::ordered_json& j, const internalAppointmentJSON& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["day_code"] = a.DayCode;
  j["appointment_type"] = orNull(a.AppointmentType);
  j["scheduled_at_utc"] = appointments::formatUTC(a.ScheduledAtUTC);
  j["end_at_utc"] = appointments::formatUTC(a.EndAtUTC);
  j["scheduled_at_local"] = a.ScheduledAtLocal;
  j["local_date"] = a.LocalDate;
  j["status"] = a.Status;
  j["booking_source"] = a.BookingSource;
  // An appointment without a member gives booked_by as null, while a member whose name is unknown
  // gives an object with first_name null.
  if (a.BookedBy) {
    nlohmann::ordered_json by = nlohmann::ordered_json::object();
    by["memberID"] = orNull(a.BookedBy->MemberID);
    by["first_name"] = orNull(a.BookedBy->FirstName);
    j["booked_by"] = std::move(by);
  } else {
    j["booked_by"] = nullptr;
  }
  j["can_cancel"] = a.CanCancel;
  j["can_reschedule"] = a.CanReschedule;
  j["cart_uuid"] = orNull(a.CartUUID);
  j["created_at"] = appointments::formatUTC(a.CreatedAt);
  if (!a.FoodbankName.empty()) j["foodbank_name"] = a.FoodbankName;
}

// The casts to unsigned char matter: std::isspace is undefined for negative values, which plain
// char can give for bytes of non-ASCII text.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Any food bank and deleted members too: a booking keeps showing who made it.
constexpr std::string_view kSelectFirstNames = "SELECT id, FirstName FROM members WHERE id IN ({})";

// Names are optional in the output, so database errors are swallowed here and the affected members
// are simply missing from the map.
std::map<int64_t, std::string> loadFirstNamesForAppointments(const std::vector<appointments::Appointment>& appts) {
  // The set removes duplicates: three appointments of members 7, 7 and 9 ask for two ids.
  std::set<int64_t> ids;
  for (const auto& a : appts) {
    if (a.MemberID) ids.insert(*a.MemberID);
  }
  std::map<int64_t, std::string> out;
  // Must come before the query, because an empty IN list is not valid SQL.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return out;
  database::Args args;
  for (int64_t id : ids) args.emplace_back(id);
  auto rows = (*db)->Query(fmt::format(kSelectFirstNames, appointments::sqlPlaceholders(static_cast<int>(ids.size()))),
                           args);
  if (!rows) return out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string first;
    // An unreadable row is skipped so that the other names still get through.
    if (!rows->Scan(id, first)) continue;
    out[id] = std::move(first);
  }
  return out;
}

// The caller passes now, so a list rendered in one go can judge every appointment against the same
// moment.
internalAppointmentJSON renderInternalAppointment(foodbanks::FoodBank& fb, const appointments::Appointment& a,
                                                  const internalTypeMap& types,
                                                  const std::map<int64_t, std::string>& names, appointments::Time now) {
  internalAppointmentJSON out;
  const appointments::AppointmentType* type = nullptr;
  // The map can lack the type or hold an empty entry for it. In both cases type stays null,
  // appointment_type is rendered as null and the reschedule check below receives the null pointer.
  if (auto it = types.find(a.AppointmentTypeID); it != types.end() && it->second) {
    type = &*it->second;
    out.AppointmentType = toInternalTypeSummary(*type);
  }
  out.ID = a.ID;
  out.DayCode = a.DayCode;
  out.ScheduledAtUTC = a.ScheduledAt;
  out.EndAtUTC = a.EndAt;
  auto zone = fb.GetTimezone();
  // For example, 13:30 UTC on 1 July is 2024-07-01T14:30 for a food bank in Europe/London. If the
  // zone cannot be loaded, the UTC time is written in the same format.
  out.ScheduledAtLocal = zone ? date::format("%Y-%m-%dT%H:%M", (*zone)->to_local(a.ScheduledAt))
                              : date::format("%Y-%m-%dT%H:%M", a.ScheduledAt);
  out.LocalDate = a.LocalDate;
  out.Status = a.Status;
  out.BookingSource = a.BookingSource;
  if (a.MemberID) {
    internalBookedBy by{.MemberID = *a.MemberID, .FirstName = std::nullopt};
    // An empty stored name is treated like a missing one, so first_name is null and not an empty
    // string.
    if (auto it = names.find(*a.MemberID); it != names.end() && !it->second.empty()) by.FirstName = it->second;
    out.BookedBy = std::move(by);
  }
  out.CanCancel = appointments::openAppointmentStatuses().contains(a.Status);
  out.CanReschedule = appointments::canRescheduleAppointment(&a, type, now);
  out.CartUUID = a.CartUUID;
  out.CreatedAt = a.CreatedAt;
  return out;
}

internalAppointmentJSON renderOneInternalAppointment(foodbanks::FoodBank& fb, const appointments::Appointment& a) {
  // Both loaders are built for lists, so the appointment is copied into a list of one.
  const std::vector<appointments::Appointment> one{a};
  return renderInternalAppointment(fb, a, appointments::loadTypesForAppointments(a.FoodbankID, one),
                                   loadFirstNamesForAppointments(one), appointments::utcNow());
}

}  // namespace frontDesk
