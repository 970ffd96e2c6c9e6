// The shift record's JSON forms, its checks and its time stamps in the food bank's zone.
#include "shifts/shift.h"

#include <cmath>
#include <map>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/rfc3339.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/json_text.h"

namespace shifts {
namespace {

// RFC 3339 with the zone's offset ("Z" for a zero offset), as clients read date-times; an unset
// stamp is the zero date-time.
std::string rfc3339InZone(const std::optional<std::chrono::sys_seconds>& t, const date::time_zone* zone) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Loc stays null until createTimestamps has run, so a stamp can arrive here without a zone.
  if (zone == nullptr) return base::FormatRFC3339(*t);
  // The offset is looked up for this very instant because daylight saving moves it: a New York
  // stamp reads -05:00 in January and -04:00 in July.
  return base::FormatRFC3339(*t, zone->get_info(*t).offset);
}

// Gives an unset value as an explicit JSON null, so the key stays in the object. Both branches
// build a J, which the conditional needs to have one type.
template <class J>
J orNull(const std::optional<int64_t>& v) {
  return v ? J(*v) : J(nullptr);
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// writeShift spells out the same keys in the same order for a shift's "repeat", so a key changed
// here has to change there too.
template <class J>
void to_json(J& j, const ShiftRepeat& r) {
  j = J::object();
  j["id"] = r.ID;
  j["template_id"] = r.ShiftTemplate;
  // The key's spelling is part of the format: from_json looks the mask up under exactly this name.
  j["reapeat_bits"] = r.RepeatBits;
  j["ends_unix"] = orNull<J>(r.EndsUnix);
  j["deleted_at"] = orNull<J>(r.DeletedAt);
}
// The header only declares the template, so other sources link against these two instantiations; a
// third JSON type would need its own line here.
template void to_json(nlohmann::json&, const ShiftRepeat&);
template void to_json(nlohmann::ordered_json&, const ShiftRepeat&);

// Two kinds of absence are kept apart: the start text, people, food bank, series and repeat_id
// lose their key when empty, while the deletion fields and moved_to_shift_id are written as null.
template <class J>
void to_json(J& j, const Shift& s) {
  j = J::object();
  j["start_unix"] = s.StartUnix;
  j["end_unix"] = s.EndUnix;
  j["StartTimeStamp"] = rfc3339InZone(s.StartTimeStamp, s.Loc);
  if (!s.StartTimeString.empty()) j["StartTimeString"] = s.StartTimeString;
  j["role"] = s.Role;
  j["foodbank_id"] = s.FoodbankID;
  j["max_vol"] = s.MaxVolunteers;
  j["min_vol"] = s.MinVolunteers;
  j["shift_id"] = s.ShiftID;
  if (!s.VolunteersSignedUp.empty()) {
    J list = J::array();
    for (const auto& v : s.VolunteersSignedUp) list.push_back(J(nlohmann::ordered_json(*v)));
    j["volunteers"] = std::move(list);
  }
  if (s.Foodbank) j["foodbank"] = J(nlohmann::ordered_json(*s.Foodbank));
  if (s.Repeat) j["repeat"] = *s.Repeat;
  j["minutes_volunteered"] = s.MinutesVolunteered;
  if (s.RepeatID) j["repeat_id"] = *s.RepeatID;
  if (!s.AnonymousVolunteers.empty()) j["anonymous_volunteers"] = s.AnonymousVolunteers;
  j["deleted_at"] = orNull<J>(s.DeletedAt);
  j["deleted_by"] = orNull<J>(s.DeletedBy);
  j["delete_scope"] = s.DeleteScope;
  j["moved_to_shift_id"] = orNull<J>(s.MovedToShiftID);
}

namespace {

// The people of a list of shifts, each rendered once: a batch read shares one record per person
// across every shift they are on, so the record's address names its text. Anonymous volunteers
// differ per signup only in their minutes, so the pair names theirs.
struct PeopleText {
  // The keys are bare addresses, so this map may live no longer than the shifts it was filled
  // from; shiftsJSONText makes a new one for each call.
  std::map<const accounts::Volunteer*, std::string> volunteers;
  // Someone with 60 minutes on one shift and 90 on another gets two texts, since the minutes are
  // part of what is rendered.
  std::map<std::pair<int64_t, std::optional<double>>, std::string> anonymous;
};

// One shift as to_json renders it, written straight to the answer's text.
void writeShift(http::JSONWriter& w, const Shift& s, PeopleText& people) {
  // Keys, their order and the conditions for leaving them out follow to_json for Shift by hand; a
  // field added to one of the two must be added to the other.
  w.BeginObject();
  w.Field("start_unix", s.StartUnix);
  w.Field("end_unix", s.EndUnix);
  w.Field("StartTimeStamp", rfc3339InZone(s.StartTimeStamp, s.Loc));
  if (!s.StartTimeString.empty()) w.Field("StartTimeString", s.StartTimeString);
  w.Field("role", s.Role);
  w.Field("foodbank_id", s.FoodbankID);
  w.Field("max_vol", s.MaxVolunteers);
  w.Field("min_vol", s.MinVolunteers);
  w.Field("shift_id", s.ShiftID);
  if (!s.VolunteersSignedUp.empty()) {
    w.Key("volunteers").BeginArray();
    for (const auto& v : s.VolunteersSignedUp) {
      // One lookup does both jobs: a new address gets an empty text and sets fresh, a known one
      // returns the text rendered for an earlier shift.
      auto [it, fresh] = people.volunteers.try_emplace(v.get());
      if (fresh) it->second = http::DumpJSON(nlohmann::ordered_json(*v));
      w.Raw(it->second);
    }
    w.EndArray();
  }
  if (s.Foodbank) w.Key("foodbank").Value(nlohmann::ordered_json(*s.Foodbank));
  if (s.Repeat) {
    const ShiftRepeat& r = *s.Repeat;
    w.Key("repeat").BeginObject();
    w.Field("id", r.ID);
    w.Field("template_id", r.ShiftTemplate);
    w.Field("reapeat_bits", r.RepeatBits);
    w.Key("ends_unix").IntOrNull(r.EndsUnix);
    w.Key("deleted_at").IntOrNull(r.DeletedAt);
    w.EndObject();
  }
  w.Field("minutes_volunteered", s.MinutesVolunteered);
  if (s.RepeatID) w.Field("repeat_id", *s.RepeatID);
  if (!s.AnonymousVolunteers.empty()) {
    w.Key("anonymous_volunteers").BeginArray();
    for (const auto& a : s.AnonymousVolunteers) {
      auto [it, fresh] = people.anonymous.try_emplace({a.ID, a.ShiftMinutesVolunteered});
      if (fresh) it->second = http::DumpJSON(nlohmann::ordered_json(a));
      w.Raw(it->second);
    }
    w.EndArray();
  }
  w.Key("deleted_at").IntOrNull(s.DeletedAt);
  w.Key("deleted_by").IntOrNull(s.DeletedBy);
  w.Field("delete_scope", s.DeleteScope);
  w.Key("moved_to_shift_id").IntOrNull(s.MovedToShiftID);
  w.EndObject();
}

}  // namespace

// The buffer grows from a guess: ten shifts reserve 256 + 10 * 1536 = 15616 bytes, and a longer
// answer merely allocates again.
std::string shiftsJSONText(const std::vector<Shift>& shifts) {
  PeopleText people;
  std::string out;
  // About a kilobyte and a half a staffed shift: one allocation for most answers.
  out.reserve(256 + shifts.size() * 1536);
  http::JSONWriter w(out);
  w.BeginArray();
  for (const auto& s : shifts) writeShift(w, s, people);
  w.EndArray();
  return out;
}
template void to_json(nlohmann::json&, const Shift&);
template void to_json(nlohmann::ordered_json&, const Shift&);

// Reads only what a creation body may set. FoodbankID is left alone, so the caller has to fill it
// before VerifyShiftIsValid can pass.
void from_json(const nlohmann::ordered_json& j, Shift& s) {
  if (!j.is_object()) throw std::runtime_error("a shift must be a JSON object");
  s.StartUnix = http::intField<int64_t>(j, "start_unix");
  s.EndUnix = http::intField<int64_t>(j, "end_unix");
  s.Role = http::textField(j, "role", http::varchar(255));
  s.MaxVolunteers = http::intField<int32_t>(j, "max_vol");
  s.MinVolunteers = http::intField<int32_t>(j, "min_vol");
  // Only the presence of the key counts, not its value. Zero is not positive, so LoadRepeat then
  // looks for a series by template.
  if (j.contains("repeat_id")) s.RepeatID = 0;
  if (auto it = j.find("repeat"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("repeat must be a JSON object");
    ShiftRepeat r;
    r.RepeatBits = http::intField<int16_t>(*it, "reapeat_bits");
    if (auto e = it->find("ends_unix"); e != it->end() && !e->is_null()) {
      r.EndsUnix = http::intValue<int64_t>(*e, "ends_unix");
    }
    // ID and ShiftTemplate are still 0 here; insertShiftRepeat fills them once the shift has its
    // own id.
    s.Repeat = r;
  }
}

// The zone must not be null. Instant 1709667000 is 19:30:00 UTC, which New York's winter offset
// turns into "2024-03-05 14:30:00 EST".
std::string readableStartTime(std::chrono::sys_seconds t, const date::time_zone* zone) {
  return date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(zone, t));
}

// The first check that fails decides the error. Equal start and end times pass, as do equal
// limits.
base::Status Shift::VerifyShiftIsValid() const {
  if (EndUnix < StartUnix) return base::Fail("shift start time is before end time");
  if (MinVolunteers > MaxVolunteers) return base::Fail("shift min volunteers is less then max volunteers");
  if (FoodbankID <= 0) return base::Fail("shift has an impossible foodbank id");
  return {};
}

base::Status Shift::createTimestamps() {
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), FoodbankID);
  if (!fb) return base::Fail(fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return base::Fail(zone.error());
  // Set only after both lookups succeeded, which is what keeps a failed call from changing the
  // shift.
  Loc = *zone;
  // Stamp and text are filled together and once: after a change of StartUnix, a second call keeps
  // the old pair unless StartTimeStamp was reset first.
  if (!StartTimeStamp) {
    StartTimeStamp = std::chrono::sys_seconds{std::chrono::seconds{StartUnix}};
    StartTimeString = readableStartTime(*StartTimeStamp, Loc);
  }
  if (!EndTimeStamp) EndTimeStamp = std::chrono::sys_seconds{std::chrono::seconds{EndUnix}};
  return {};
}

base::Status Shift::LoadFB() {
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), FoodbankID);
  if (!fb) return base::Fail(fb.error());
  // Each call makes a new object, so copies of this shift taken earlier go on pointing at the
  // previous one.
  Foodbank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  return {};
}

void to_json(nlohmann::ordered_json& j, const ShiftReminderEmailDetails& d) {
  j = nlohmann::ordered_json{{"name", d.Name},         {"shift_name", d.ShiftName},           {"date", d.Date},
                     {"foodbank", d.FoodBank}, {"volunteer_email", d.VolunteerEmail}, {"email_send_key", d.EmailSendKey}};
}

// One key per person and calendar month, for example "March-2024-17" for volunteer 17.
std::string MonthlyVolunteerTime::GetKey() const { return fmt::format("{}-{}-{}", Month, Year, VolunteerID); }

template <class J>
void to_json(J& j, const MonthlyVolunteerTime& t) {
  j = J::object();
  j["month"] = t.Month;
  j["year"] = t.Year;
  j["volunteer_sec"] = t.SecondsVolunteered;
  j["vol_id"] = t.VolunteerID;
}
template void to_json(nlohmann::json&, const MonthlyVolunteerTime&);
template void to_json(nlohmann::ordered_json&, const MonthlyVolunteerTime&);

template <class J>
void to_json(J& j, const Punch& p) {
  j = J::object();
  j["id"] = p.ID;
  j["volunteer_id"] = p.VolunteerID;
  j["shift_id"] = p.ShiftID;
  j["unix_time"] = p.UnixTime;
}
template void to_json(nlohmann::json&, const Punch&);
template void to_json(nlohmann::ordered_json&, const Punch&);

void from_json(const nlohmann::ordered_json& j, Punch& p) {
  if (!j.is_object()) throw std::runtime_error("a punch must be a JSON object");
  p.ID = http::intField<int64_t>(j, "id");
  p.VolunteerID = http::intField<int64_t>(j, "volunteer_id");
  p.ShiftID = http::intField<int64_t>(j, "shift_id");
  p.UnixTime = http::intField<int64_t>(j, "unix_time");
}

void from_json(const nlohmann::ordered_json& j, ShiftTimeReport& r) {
  if (!j.is_object()) throw std::runtime_error("a time report must be a JSON object");
  r.ShiftID = http::intField<int64_t>(j, "shift_id");
  r.Minutes = http::floatField(j, "minutes");
}

// 0.125 becomes 12.5, rounds to 13 and comes back as 0.13.
double roundTwoDecimals(double v) { return std::round(v * 100) / 100; }

// The remainder keeps the index within the twelve names: 3 gives index 2, "March", and 13 wraps
// round to "January".
std::string monthName(unsigned month) { return kMonthNames[(month - 1) % 12]; }

}  // namespace shifts
