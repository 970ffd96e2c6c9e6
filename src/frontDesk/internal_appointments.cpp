#include "frontDesk/internal_appointments.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "appointments/appointment_booking.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace frontDesk {

using appointments::Appointment;
using appointments::AppointmentType;

nlohmann::ordered_json internalTypeSummary(const AppointmentType& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["kind"] = t.Kind;
  j["description"] = t.Description ? nlohmann::ordered_json(*t.Description) : nlohmann::ordered_json(nullptr);
  j["colour"] = t.Colour ? nlohmann::ordered_json(*t.Colour) : nlohmann::ordered_json(nullptr);
  j["code_prefix"] = t.CodePrefix;
  j["duration_minutes"] = t.DurationMinutes;
  j["scheduling_mode"] = t.SchedulingMode;
  j["max_advance_days"] = t.MaxAdvanceDays;
  j["min_notice_minutes"] = t.MinNoticeMinutes;
  j["is_active"] = t.IsActive;
  return j;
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

nlohmann::ordered_json renderInternalAppointment(foodbanks::FoodBank& fb, const Appointment& a,
                                                 const std::map<int64_t, std::optional<AppointmentType>>& types,
                                                 const std::map<int64_t, std::string>& firstNames,
                                                 appointments::Time now) {
  const AppointmentType* t = nullptr;
  if (auto it = types.find(a.AppointmentTypeID); it != types.end() && it->second) t = &*it->second;
  auto zone = fb.GetTimezone();
  const date::time_zone* z = zone ? *zone : date::locate_zone("UTC");
  const auto local = z->to_local(a.ScheduledAt);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["day_code"] = a.DayCode;
  j["appointment_type"] = t != nullptr ? internalTypeSummary(*t) : nlohmann::ordered_json(nullptr);
  j["scheduled_at_utc"] = appointments::formatUTC(a.ScheduledAt);
  j["end_at_utc"] = appointments::formatUTC(a.EndAt);
  j["scheduled_at_local"] = date::format("%Y-%m-%dT%H:%M", date::floor<std::chrono::minutes>(local));
  j["local_date"] = a.LocalDate;
  j["status"] = a.Status;
  j["booking_source"] = a.BookingSource;
  if (a.MemberID) {
    nlohmann::ordered_json by = nlohmann::ordered_json::object();
    by["memberID"] = *a.MemberID;
    auto it = firstNames.find(*a.MemberID);
    by["first_name"] = it != firstNames.end() && !it->second.empty() ? nlohmann::ordered_json(it->second)
                                                                      : nlohmann::ordered_json(nullptr);
    j["booked_by"] = by;
  } else {
    j["booked_by"] = nullptr;
  }
  j["can_cancel"] = appointments::openAppointmentStatuses().contains(a.Status);
  j["can_reschedule"] = t != nullptr && appointments::canRescheduleAppointment(&a, t, now);
  j["cart_uuid"] = a.CartUUID ? nlohmann::ordered_json(*a.CartUUID) : nlohmann::ordered_json(nullptr);
  j["created_at"] = appointments::formatUTC(a.CreatedAt);
  return j;
}

nlohmann::ordered_json renderOneInternalAppointment(foodbanks::FoodBank& fb, const Appointment& a) {
  const std::vector<Appointment> one{a};
  return renderInternalAppointment(fb, a, appointments::loadTypesForAppointments(a.FoodbankID, one),
                                   loadFirstNamesForAppointments(one), appointments::utcNow());
}

}  // namespace frontDesk
