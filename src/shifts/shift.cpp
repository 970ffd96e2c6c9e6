// The shift record's JSON form and its time stamps in the food bank's zone.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "foodbanks/foodbank.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// RFC 3339 with the zone's offset ("Z" for a zero offset), as clients read date-times; an unset
// stamp is the zero date-time.
std::string rfc3339InZone(const std::optional<std::chrono::sys_seconds>& t, const date::time_zone* zone) {
  if (!t) return "0001-01-01T00:00:00Z";
  if (zone == nullptr) return date::format("%Y-%m-%dT%H:%M:%SZ", *t);
  const auto info = zone->get_info(*t);
  const auto local = date::local_seconds{t->time_since_epoch() + info.offset};
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", local);
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  if (offset == 0) return out + "Z";
  const auto abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60, abs % 60);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ShiftRepeat& r) {
  j = nlohmann::ordered_json{{"id", r.ID}, {"template_id", r.ShiftTemplate}, {"reapeat_bits", r.RepeatBits}};
  j["ends_unix"] = r.EndsUnix ? nlohmann::ordered_json(*r.EndsUnix) : nlohmann::ordered_json(nullptr);
  j["deleted_at"] = r.DeletedAt ? nlohmann::ordered_json(*r.DeletedAt) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const Shift& s) {
  auto orNull = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j = nlohmann::ordered_json::object();
  j["start_unix"] = s.StartUnix;
  j["end_unix"] = s.EndUnix;
  j["StartTimeStamp"] = rfc3339InZone(s.StartTimeStamp, s.Loc);
  if (!s.StartTimeString.empty()) j["StartTimeString"] = s.StartTimeString;
  j["role"] = s.Role;
  j["foodbank_id"] = s.FoodbankID;
  j["max_vol"] = s.MaxVolunteers;
  j["min_vol"] = s.MinVolunteers;
  j["shift_id"] = s.ShiftID;
  if (!s.VolunteersSignedUp.empty()) j["volunteers"] = s.VolunteersSignedUp;
  if (s.Foodbank) j["foodbank"] = *s.Foodbank;
  if (s.Repeat) j["repeat"] = *s.Repeat;
  j["minutes_volunteered"] = s.MinutesVolunteered;
  if (s.RepeatID) j["repeat_id"] = *s.RepeatID;
  if (!s.AnonymousVolunteers.empty()) j["anonymous_volunteers"] = s.AnonymousVolunteers;
  j["deleted_at"] = orNull(s.DeletedAt);
  j["deleted_by"] = orNull(s.DeletedBy);
  j["delete_scope"] = s.DeleteScope;
  j["moved_to_shift_id"] = orNull(s.MovedToShiftID);
}

std::string readableStartTime(std::chrono::sys_seconds t, const date::time_zone* zone) {
  return date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(zone, t));
}

base::Status Shift::createTimestamps() {
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), FoodbankID);
  if (!fb) return base::Fail(fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  Loc = *zone;
  if (!StartTimeStamp) {
    StartTimeStamp = std::chrono::sys_seconds{std::chrono::seconds{StartUnix}};
    StartTimeString = readableStartTime(*StartTimeStamp, Loc);
  }
  if (!EndTimeStamp) EndTimeStamp = std::chrono::sys_seconds{std::chrono::seconds{EndUnix}};
  return {};
}

void to_json(nlohmann::ordered_json& j, const ShiftReminderEmailDetails& d) {
  j = nlohmann::ordered_json{{"name", d.Name},         {"shift_name", d.ShiftName},           {"date", d.Date},
                     {"foodbank", d.FoodBank}, {"volunteer_email", d.VolunteerEmail}, {"email_send_key", d.EmailSendKey}};
}

}  // namespace shifts
