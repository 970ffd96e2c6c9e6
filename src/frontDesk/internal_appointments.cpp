#include "frontDesk/internal_appointments.h"

#include <algorithm>
#include <cctype>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment_booking.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace frontDesk {

using appointments::Appointment;
using appointments::AppointmentType;
using J = nlohmann::ordered_json;

namespace {

template <class T>
J optJSON(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

internalTypeSummary toInternalTypeSummary(const AppointmentType& t) {
  return internalTypeSummary{t.ID,           t.Name,           t.Kind,           t.Description,
                             t.Colour,       t.CodePrefix,     t.DurationMinutes, t.SchedulingMode,
                             t.MaxAdvanceDays, t.MinNoticeMinutes, t.IsActive};
}

void to_json(J& j, const internalTypeSummary& t) {
  j = J::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["kind"] = t.Kind;
  j["description"] = optJSON(t.Description);
  j["colour"] = optJSON(t.Colour);
  j["code_prefix"] = t.CodePrefix;
  j["duration_minutes"] = t.DurationMinutes;
  j["scheduling_mode"] = t.SchedulingMode;
  j["max_advance_days"] = t.MaxAdvanceDays;
  j["min_notice_minutes"] = t.MinNoticeMinutes;
  j["is_active"] = t.IsActive;
}

void to_json(J& j, const internalAppointmentJSON& a) {
  j = J::object();
  j["id"] = a.ID;
  j["day_code"] = a.DayCode;
  j["appointment_type"] = optJSON(a.AppointmentType);
  j["scheduled_at_utc"] = appointments::formatUTC(a.ScheduledAtUTC);
  j["end_at_utc"] = appointments::formatUTC(a.EndAtUTC);
  j["scheduled_at_local"] = a.ScheduledAtLocal;
  j["local_date"] = a.LocalDate;
  j["status"] = a.Status;
  j["booking_source"] = a.BookingSource;
  if (a.BookedBy) {
    J by = J::object();
    by["memberID"] = optJSON(a.BookedBy->MemberID);
    by["first_name"] = optJSON(a.BookedBy->FirstName);
    j["booked_by"] = std::move(by);
  } else {
    j["booked_by"] = nullptr;
  }
  j["can_cancel"] = a.CanCancel;
  j["can_reschedule"] = a.CanReschedule;
  j["cart_uuid"] = optJSON(a.CartUUID);
  j["created_at"] = appointments::formatUTC(a.CreatedAt);
  if (!a.FoodbankName.empty()) j["foodbank_name"] = a.FoodbankName;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::map<int64_t, std::string> loadFirstNamesForAppointments(const std::vector<Appointment>& appts) {
  std::map<int64_t, std::string> out;
  std::vector<int64_t> ids;
  for (const auto& a : appts) {
    if (a.MemberID && std::find(ids.begin(), ids.end(), *a.MemberID) == ids.end()) ids.push_back(*a.MemberID);
  }
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return out;
  database::Args args;
  for (int64_t id : ids) args.emplace_back(id);
  auto rows = (*db)->Query(fmt::format("SELECT id, FirstName FROM members WHERE id IN ({})",
                                       appointments::sqlPlaceholders(static_cast<int>(ids.size()))),
                           args);
  if (!rows) return out;
  while (rows->Next()) {
    int64_t id = 0;
    std::optional<std::string> name;
    if (rows->Scan(id, name)) out[id] = name.value_or("");
  }
  return out;
}

internalAppointmentJSON renderInternalAppointment(foodbanks::FoodBank& fb, const Appointment& a,
                                                  const internalTypeMap& types,
                                                  const std::map<int64_t, std::string>& names, appointments::Time now) {
  const AppointmentType* t = nullptr;
  if (auto it = types.find(a.AppointmentTypeID); it != types.end() && it->second) t = &*it->second;
  auto zone = fb.GetTimezone();
  const date::time_zone* z = zone ? *zone : date::locate_zone("UTC");
  internalAppointmentJSON out;
  out.ID = a.ID;
  out.DayCode = a.DayCode;
  if (t != nullptr) out.AppointmentType = toInternalTypeSummary(*t);
  out.ScheduledAtUTC = a.ScheduledAt;
  out.EndAtUTC = a.EndAt;
  out.ScheduledAtLocal = date::format("%Y-%m-%dT%H:%M", date::floor<std::chrono::minutes>(z->to_local(a.ScheduledAt)));
  out.LocalDate = a.LocalDate;
  out.Status = a.Status;
  out.BookingSource = a.BookingSource;
  if (a.MemberID) {
    internalBookedBy by{*a.MemberID, std::nullopt};
    if (auto it = names.find(*a.MemberID); it != names.end() && !it->second.empty()) by.FirstName = it->second;
    out.BookedBy = by;
  }
  out.CanCancel = appointments::openAppointmentStatuses().contains(a.Status);
  out.CanReschedule = t != nullptr && appointments::canRescheduleAppointment(&a, t, now);
  out.CartUUID = a.CartUUID;
  out.CreatedAt = a.CreatedAt;
  return out;
}

internalAppointmentJSON renderOneInternalAppointment(foodbanks::FoodBank& fb, const Appointment& a) {
  const std::vector<Appointment> one{a};
  return renderInternalAppointment(fb, a, appointments::loadTypesForAppointments(a.FoodbankID, one),
                                   loadFirstNamesForAppointments(one), appointments::utcNow());
}

}  // namespace frontDesk
