// Configuration records of appointment scheduling: their JSON forms, validation, the code-prefix
// sequence, the settings accessors and the resolution of households' appointment modes.
#include "appointments/appointment_config.h"

#include "appointments/appointment_internal.h"

#include <algorithm>
#include <cctype>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"

namespace appointments {

namespace {
using detail::optJSON;

// Strict optional readers: an absent or null key leaves the field unset. Int is the type of the
// column the number is stored in (INT columns take int32_t).
template <class Int = int64_t, class J>
std::optional<int64_t> optInt(const J& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::intValue<Int>(*it, key);
}
template <class J>
std::optional<bool> optBool(const J& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // Accepts JSON true and false only: 1 or "true" is reported as a type error instead of being
  // converted.
  if (!it->is_boolean()) http::bindimpl::throwType(key, "a boolean", it->type_name());
  return it->template get<bool>();
}
template <class J>
std::optional<std::string> optText(const J& j, std::string_view key, http::TextLimit limit = http::kTextColumn) {
  return http::optionalTextField(j, key, limit);
}
template <class J>
void requireObject(const J& j) {
  // Has to run before the fields are read. In nlohmann::json, find on a value that is not an
  // object finds nothing, so a body such as [] would otherwise look like one with all its optional
  // keys absent.
  if (!j.is_object()) http::bindimpl::throwNotObject("body", j.type_name());
}
}  // namespace

// Translates the two configuration error kinds into HTTP statuses. 0 is not a status: it tells the
// caller that the error is of neither kind and needs other handling.
int appointmentConfigErrorStatus(const base::Error& e) {
  if (e.kind == "appointments.config.404") return 404;
  if (e.kind == "appointments.config.409") return 409;
  return 0;
}

namespace {
// Empty text is false, so callers need no separate length check. Comparing with '0' and '9' also
// refuses signs and spaces, which number parsers often let through.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}
// Expects one or two characters that allDigits has already accepted; it checks nothing itself. "7"
// gives 7 and "45" gives 45.
int twoDigits(std::string_view s) { return s.size() == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0'); }
}  // namespace

// "H:MM" or "HH:MM" with hours 0-23, optionally followed by ":SS" (ignored).
std::optional<TimeOfDay> parseTimeOfDay(std::string_view text) {
  const size_t colon = text.find(':');
  // This also covers text without a colon, since npos is neither 1 nor 2.
  if (colon != 1 && colon != 2) return std::nullopt;
  const std::string_view hours = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // After the colon only "MM" or "MM:SS" is possible, that is two or five characters. For
  // "9:05:30" the hours are "9" and the rest is "05:30".
  if (!allDigits(hours) || (rest.size() != 2 && rest.size() != 5)) return std::nullopt;
  const std::string_view minutes = rest.substr(0, 2);
  if (!allDigits(minutes)) return std::nullopt;
  // The seconds are dropped from the result but must still be valid, so "09:05:75" is refused.
  if (rest.size() == 5 && (rest[2] != ':' || !allDigits(rest.substr(3)) || twoDigits(rest.substr(3)) > 59)) {
    return std::nullopt;
  }
  const int h = twoDigits(hours);
  const int mi = twoDigits(minutes);
  if (h > 23 || mi > 59) return std::nullopt;
  // The text is always padded to five characters, so comparing two such strings gives the same
  // order as comparing the times. "9:05" becomes "09:05" with 9 * 60 + 5 = 545 minutes.
  return TimeOfDay{fmt::format("{:02}:{:02}", h, mi), h * 60 + mi};
}

// Checks the shape only, ten characters with digits and dashes in place, so "2026-13-45" passes.
// validateHoliday relies on it before converting the parts to numbers and then tests the calendar
// itself.
bool matchesLocalDatePattern(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// 1062 is MySQL's code for a duplicate entry in a unique key. BookAppointmentTx uses this test to
// decide whether drawing another day code is worthwhile.
bool isDuplicateKeyError(const base::Error& e) { return e.code == 1062; }

// ---- Types ---------------------------------------------------------------------------------
void to_json(nlohmann::ordered_json& j, const AppointmentType& t) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["description"] = optJSON(t.Description);
  j["colour"] = optJSON(t.Colour);
  j["code_prefix"] = t.CodePrefix;
  j["kind"] = t.Kind;
  j["uses_cart"] = t.UsesCart;
  j["visible_to_clients"] = t.VisibleToClients;
  j["duration_minutes"] = t.DurationMinutes;
  j["max_overlap"] = t.MaxOverlap;
  j["scheduling_mode"] = t.SchedulingMode;
  j["block_interval_minutes"] = optJSON(t.BlockIntervalMinutes);
  j["min_notice_minutes"] = t.MinNoticeMinutes;
  j["same_day_cutoff_time"] = optJSON(t.SameDayCutoffTime);
  j["max_advance_days"] = t.MaxAdvanceDays;
  j["max_open_per_family"] = t.MaxOpenPerFamily;
  j["is_active"] = t.IsActive;
  j["created_at"] = formatUTC(t.CreatedAt);
  j["updated_at"] = formatUTC(t.UpdatedAt);
  j["has_custom_hours"] = t.HasCustomHours;
  j["future_appointment_count"] = t.FutureAppointmentCount;
}

void to_json(nlohmann::ordered_json& j, const AppointmentKind& k) {
  j = nlohmann::ordered_json::object();
  j["kind"] = k.Kind;
  j["label"] = k.Label;
  j["description"] = k.Description;
}

// A new kind needs an entry here and in both maps below; validation looks it up in the labels. The
// vector keeps the order written, whereas the maps iterate alphabetically and would put delivery
// first.
const std::vector<std::string>& AppointmentKinds() {
  static const std::vector<std::string> kinds{"generic", "order_pickup", "delivery"};
  return kinds;
}
const std::map<std::string, std::string, std::less<>>& appointmentKindLabels() {
  static const std::map<std::string, std::string, std::less<>> m{{"generic", "General appointment"},
                                                                  {"order_pickup", "Online order pickup"},
                                                                  {"delivery", "Online order delivery"}};
  return m;
}
const std::map<std::string, std::string, std::less<>>& appointmentKindDescriptions() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"generic",
       "A time slot with no connection to online ordering. Use this for intake interviews, appraisals, or a "
       "scheduled shopping visit."},
      {"order_pickup",
       "Clients choose one of these when they place an online order for pickup. The order is linked to the "
       "appointment."},
      {"delivery",
       "Clients choose one of these when they place an online order for delivery. The order is linked to the "
       "appointment."}};
  return m;
}

// First step for a submitted type: the body is read here, toAppointmentType fills in defaults, and
// validateAppointmentType judges the result. Absent texts become empty strings, and absent numbers
// and flags stay unset so that the next step can tell them from real values.
void from_json(const nlohmann::ordered_json& j, appointmentTypeInput& in) {
  requireObject(j);
  in.Name = optText(j, "name", http::kUnstored).value_or("");
  in.Description = optText(j, "description");
  in.Colour = optText(j, "colour", http::kUnstored);
  in.Kind = optText(j, "kind", http::kUnstored).value_or("");
  in.UsesCart = optBool(j, "uses_cart");
  in.VisibleToClients = optBool(j, "visible_to_clients");
  // An absent duration leaves the input's existing value in place, since this field is not
  // optional in the struct.
  if (auto d = optInt<int32_t>(j, "duration_minutes")) in.DurationMinutes = *d;
  in.MaxOverlap = optInt<int32_t>(j, "max_overlap");
  in.SchedulingMode = optText(j, "scheduling_mode", http::kUnstored).value_or("");
  in.BlockIntervalMinutes = optInt<int32_t>(j, "block_interval_minutes");
  in.MinNoticeMinutes = optInt<int32_t>(j, "min_notice_minutes");
  in.SameDayCutoffTime = optText(j, "same_day_cutoff_time", http::kUnstored);
  in.MaxAdvanceDays = optInt<int32_t>(j, "max_advance_days");
  in.MaxOpenPerFamily = optInt<int32_t>(j, "max_open_per_family");
}

// Supplies the defaults for what the body left out. The mode falls back to block but the interval
// has no default, so a body with neither is refused later for its missing interval. The code
// prefix is not set here.
AppointmentType appointmentTypeInput::toAppointmentType() const {
  AppointmentType t;
  t.Name = Name;
  t.Description = Description;
  t.Colour = Colour;
  t.Kind = Kind.empty() ? "generic" : Kind;
  t.UsesCart = UsesCart.value_or(true);
  t.VisibleToClients = VisibleToClients.value_or(true);
  t.DurationMinutes = DurationMinutes;
  t.MaxOverlap = MaxOverlap.value_or(1);
  t.SchedulingMode = SchedulingMode.empty() ? "block" : SchedulingMode;
  t.BlockIntervalMinutes = BlockIntervalMinutes;
  t.MinNoticeMinutes = MinNoticeMinutes.value_or(0);
  t.SameDayCutoffTime = SameDayCutoffTime;
  t.MaxAdvanceDays = MaxAdvanceDays.value_or(30);
  t.MaxOpenPerFamily = MaxOpenPerFamily.value_or(1);
  return t;
}

namespace {
// Prefix under which a field error travels inside a base::Error. The two functions below must
// share it, since one adds it and the other strips it.
constexpr std::string_view kFieldErrorKind = "appointments.field.";
}  // namespace

// Packs the field name into the error kind, so a fault in "colour" travels as
// "appointments.field.colour" and can be returned wherever a base::Error is expected.
base::Error appointmentFieldErrorValue(const appointmentFieldError& e) {
  return base::Error(e.Message, std::string(kFieldErrorKind) + e.Field);
}

// Reverses appointmentFieldErrorValue. nullopt means that the error did not come from field
// validation and has to be handled as an ordinary one.
std::optional<appointmentFieldError> asAppointmentFieldError(const base::Error& e) {
  if (!e.kind.starts_with(kFieldErrorKind)) return std::nullopt;
  return appointmentFieldError{e.kind.substr(kFieldErrorKind.size()), e.message};
}

// Returns the first fault found, or nullopt when the type is acceptable. It also rewrites t: an
// empty colour or cutoff becomes unset and the cutoff is padded. Callers should therefore store
// the object after this call and not an earlier copy.
std::optional<appointmentFieldError> validateAppointmentType(AppointmentType& t) {
  if (t.Name.empty()) return appointmentFieldError{"name", "a name is required"};
  if (t.Name.size() > 255) return appointmentFieldError{"name", "name must be 255 characters or fewer"};
  if (!appointmentKindLabels().contains(t.Kind)) {
    return appointmentFieldError{"kind", fmt::format("unknown appointment kind {}", base::Quoted(t.Kind))};
  }
  // Since an absent uses_cart defaults to true, this is reached only when the cart was switched
  // off explicitly.
  if ((t.Kind == "order_pickup" || t.Kind == "delivery") && !t.UsesCart) {
    return appointmentFieldError{"uses_cart", "pickup and delivery types always use a cart"};
  }
  // A form that clears the colour sends "", which is taken as no colour instead of failing the
  // pattern below.
  if (t.Colour && t.Colour->empty()) t.Colour.reset();
  auto isColour = [](std::string_view c) {
    // The length and '#' are tested first, so the range from the second character on is exactly
    // six digits. The cast matters because std::isxdigit is undefined for negative char values.
    return c.size() == 7 && c[0] == '#' &&
           std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
  };
  if (t.Colour && !isColour(*t.Colour)) {
    return appointmentFieldError{"colour", "colour must look like #RRGGBB"};
  }
  if (t.DurationMinutes < 1) return appointmentFieldError{"duration_minutes", "duration must be at least 1 minute"};
  if (t.MaxOverlap < 1) {
    return appointmentFieldError{"max_overlap", "at least one appointment must be able to run at a time"};
  }
  if (t.SchedulingMode != "block" && t.SchedulingMode != "fluid") {
    return appointmentFieldError{"scheduling_mode", "scheduling mode must be block or fluid"};
  }
  // The interval belongs to block scheduling alone: block requires it and fluid refuses it. A type
  // switched to fluid must therefore drop its interval in the same change.
  if (t.SchedulingMode == "block") {
    if (!t.BlockIntervalMinutes) {
      return appointmentFieldError{"block_interval_minutes", "a block interval is required for block scheduling"};
    }
    if (*t.BlockIntervalMinutes < 1) {
      return appointmentFieldError{"block_interval_minutes", "block interval must be at least 1 minute"};
    }
  } else if (t.BlockIntervalMinutes) {
    return appointmentFieldError{"block_interval_minutes", "fluid scheduling does not use a block interval"};
  }
  if (t.MinNoticeMinutes < 0) return appointmentFieldError{"min_notice_minutes", "minimum notice cannot be negative"};
  if (t.SameDayCutoffTime && t.SameDayCutoffTime->empty()) t.SameDayCutoffTime.reset();
  if (t.SameDayCutoffTime) {
    auto tod = parseTimeOfDay(*t.SameDayCutoffTime);
    if (!tod) return appointmentFieldError{"same_day_cutoff_time", "cutoff must be a time of day like 14:30"};
    // Stores the normalised form, so "9:05" or "09:05:00" is kept as "09:05".
    t.SameDayCutoffTime = tod->text;
  }
  if (t.MaxAdvanceDays < 1 || t.MaxAdvanceDays > 365) {
    return appointmentFieldError{"max_advance_days", fmt::format("booking window must be between {} and {} days", 1, 365)};
  }
  if (t.MaxOpenPerFamily < 1) {
    return appointmentFieldError{"max_open_per_family", "a family must be able to hold at least one open appointment"};
  }
  return std::nullopt;
}

// Returns the first free prefix in the order A to Z, then AA to ZZ. Gaps are filled, so with A and
// C used the answer is B. The result consists of capital letters only, which parseDayCodeNumber
// needs to find where the number begins.
base::Result<std::string> nextAppointmentCodePrefix(const std::set<std::string, std::less<>>& used) {
  // 26 single letters and 26 * 26 = 676 pairs make 702.
  for (int n = 0; n < 702; ++n) {
    std::string p;
    if (n < 26) {
      p = std::string(1, static_cast<char>('A' + n));
    } else {
      // k counts the pairs from zero. n = 26 gives k = 0 and "AA", n = 52 gives k = 26 and "BA",
      // and n = 701 gives k = 675 and "ZZ".
      const int k = n - 26;
      p = {static_cast<char>('A' + k / 26), static_cast<char>('A' + k % 26)};
    }
    if (!used.contains(p)) return p;
  }
  return base::Fail(errAppointmentCodePrefixExhausted);
}

// ---- Windows and overrides -------------------------------------------------------------------
void to_json(nlohmann::ordered_json& j, const AppointmentHoursWindow& w) {
  j = nlohmann::ordered_json::object();
  j["id"] = w.ID;
  j["day_of_week"] = w.DayOfWeek;
  j["start_time"] = w.StartTime;
  j["end_time"] = w.EndTime;
}

// An absent day reads as 0, which is Sunday. Absent times become empty strings, which
// validateHoursWindows refuses because they do not parse.
void from_json(const nlohmann::ordered_json& j, AppointmentHoursWindow& w) {
  requireObject(j);
  w.ID = http::intField<int64_t>(j, "id", 0);
  w.DayOfWeek = http::intField<int64_t>(j, "day_of_week", 0);
  w.StartTime = optText(j, "start_time", http::kUnstored).value_or("");
  w.EndTime = optText(j, "end_time", http::kUnstored).value_or("");
}

void to_json(nlohmann::ordered_json& j, const AppointmentHoliday& h) {
  j = nlohmann::ordered_json::object();
  j["id"] = h.ID;
  j["appointment_type_id"] = optJSON(h.AppointmentTypeID);
  j["override_date"] = h.OverrideDate;
  j["is_closed"] = h.IsClosed;
  j["custom_start_time"] = optJSON(h.CustomStartTime);
  j["custom_end_time"] = optJSON(h.CustomEndTime);
  j["note"] = optJSON(h.Note);
}

void from_json(const nlohmann::ordered_json& j, AppointmentHoliday& h) {
  requireObject(j);
  h.ID = http::intField<int64_t>(j, "id", 0);
  h.AppointmentTypeID = optInt(j, "appointment_type_id");
  h.OverrideDate = optText(j, "override_date", http::kUnstored).value_or("");
  // A missing is_closed means the day is open with special hours, so a body with just a date is
  // refused later for lacking both times.
  h.IsClosed = optBool(j, "is_closed").value_or(false);
  h.CustomStartTime = optText(j, "custom_start_time", http::kUnstored);
  h.CustomEndTime = optText(j, "custom_end_time", http::kUnstored);
  h.Note = optText(j, "note", http::kUnstored);
}

// Checks a set of weekly windows together and leaves it normalised and sorted by day and start. An
// empty set is valid. On a failure the windows ahead of the faulty one may already have been
// rewritten, so the vector should not be stored then.
std::optional<appointmentFieldError> validateHoursWindows(std::vector<AppointmentHoursWindow>& windows) {
  struct span {
    int64_t day;
    int start, end;
  };
  std::vector<span> spans;
  for (auto& w : windows) {
    if (w.DayOfWeek < 0 || w.DayOfWeek > 6) {
      return appointmentFieldError{"day_of_week", "day must be 0 (Sunday) through 6 (Saturday)"};
    }
    auto s = parseTimeOfDay(w.StartTime);
    if (!s) return appointmentFieldError{"start_time", "start time must be a time of day like 09:00"};
    auto e = parseTimeOfDay(w.EndTime);
    if (!e) return appointmentFieldError{"end_time", "end time must be a time of day like 17:00"};
    // Start and end lie on the same day, so a window across midnight such as 22:00 to 02:00 is
    // refused, as is one of zero length.
    if (s->minutes >= e->minutes) return appointmentFieldError{"end_time", "end time must be after start time"};
    w.StartTime = s->text;
    w.EndTime = e->text;
    spans.push_back({w.DayOfWeek, s->minutes, e->minutes});
  }
  // Sorting by day and start makes the neighbour check below sufficient: if any two windows of a
  // day overlap, some adjacent pair does as well.
  std::sort(spans.begin(), spans.end(),
            [](const span& a, const span& b) { return a.day != b.day ? a.day < b.day : a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Windows may touch. 09:00-12:00 followed by 12:00-17:00 compares 720 < 720, which is false,
    // while a second start of 11:59 would be an overlap.
    if (spans[i].day == spans[i - 1].day && spans[i].start < spans[i - 1].end) {
      return appointmentFieldError{"windows", "two opening windows on the same day overlap"};
    }
  }
  // Comparing the times as text works because the loop above has padded them. Unpadded, "9:00"
  // would sort after "10:00".
  std::stable_sort(windows.begin(), windows.end(), [](const AppointmentHoursWindow& a, const AppointmentHoursWindow& b) {
    return a.DayOfWeek != b.DayOfWeek ? a.DayOfWeek < b.DayOfWeek : a.StartTime < b.StartTime;
  });
  return std::nullopt;
}

// Validates one date override, which is either a closure without hours or an open day with both
// times. Valid times are written back in padded form, so the caller should store h after the call.
std::optional<appointmentFieldError> validateHoliday(AppointmentHoliday& h) {
  if (!matchesLocalDatePattern(h.OverrideDate)) {
    return appointmentFieldError{"override_date", "date must look like 2026-12-25"};
  }
  // The pattern check above guarantees digits at these positions, so std::stoi cannot throw here.
  const date::year_month_day ymd{date::year{std::stoi(h.OverrideDate.substr(0, 4))},
                                 date::month{static_cast<unsigned>(std::stoi(h.OverrideDate.substr(5, 2)))},
                                 date::day{static_cast<unsigned>(std::stoi(h.OverrideDate.substr(8, 2)))}};
  // Catches dates of the right shape that do not exist, such as 2026-02-30, and takes leap years
  // into account.
  if (!ymd.ok()) return appointmentFieldError{"override_date", "that is not a real date"};
  if (h.Note && h.Note->size() > 255) return appointmentFieldError{"note", "note must be 255 characters or fewer"};
  if (h.IsClosed) {
    // A closure with hours is refused instead of ignoring one of the two, since it would be
    // unclear which was meant.
    if (h.CustomStartTime || h.CustomEndTime) {
      return appointmentFieldError{"custom_start_time", "a closed day cannot also have opening hours"};
    }
    return std::nullopt;
  }
  if (!h.CustomStartTime || !h.CustomEndTime) {
    return appointmentFieldError{"custom_start_time",
                                 "opening and closing times are required when the day is not a closure"};
  }
  auto s = parseTimeOfDay(*h.CustomStartTime);
  if (!s) return appointmentFieldError{"custom_start_time", "start time must be a time of day like 09:00"};
  auto e = parseTimeOfDay(*h.CustomEndTime);
  if (!e) return appointmentFieldError{"custom_end_time", "end time must be a time of day like 17:00"};
  if (s->minutes >= e->minutes) return appointmentFieldError{"custom_end_time", "end time must be after start time"};
  h.CustomStartTime = s->text;
  h.CustomEndTime = e->text;
  return std::nullopt;
}

// Gives the first and last local date of a range that starts today. Zero or negative days fall
// back to 365. On 3 May, 30 days give 3 May and 2 June.
std::pair<std::string, std::string> appointmentDateRangeDefaults(foodbanks::FoodBank& fb, int64_t days) {
  if (days < 1) days = 365;
  const Time now = utcNow();
  return {LocalDate(fb, now), LocalDate(fb, now + std::chrono::hours(24 * days))};
}

// ---- Settings ------------------------------------------------------------------------------
void to_json(nlohmann::ordered_json& j, const AppointmentSettings& s) {
  j = nlohmann::ordered_json::object();
  j["guest_retention_days"] = optJSON(s.GuestRetentionDays);
  j["pickup_appointment_mode"] = s.PickupAppointmentMode;
  j["delivery_appointment_mode"] = s.DeliveryAppointmentMode;
  j["ordering_gate_enabled"] = optJSON(s.OrderingGateEnabled);
  j["ordering_gate_days"] = optJSON(s.OrderingGateDays);
  j["packing_lead_days"] = optJSON(s.PackingLeadDays);
  j["guest_booking_enabled"] = optJSON(s.GuestBookingEnabled);
  j["active_pickup_type_count"] = s.ActivePickupTypeCount;
  j["active_delivery_type_count"] = s.ActiveDeliveryTypeCount;
}

void from_json(const nlohmann::ordered_json& j, AppointmentSettings& s) {
  requireObject(j);
  // Clears what the object held before. A body is therefore a complete replacement: a key it
  // leaves out ends up unset and does not keep its former value.
  s = AppointmentSettings{};
  s.GuestRetentionDays = optInt<int32_t>(j, "guest_retention_days");
  s.PickupAppointmentMode = optText(j, "pickup_appointment_mode", http::kUnstored).value_or("");
  s.DeliveryAppointmentMode = optText(j, "delivery_appointment_mode", http::kUnstored).value_or("");
  s.OrderingGateEnabled = optBool(j, "ordering_gate_enabled");
  s.OrderingGateDays = optInt<int32_t>(j, "ordering_gate_days");
  s.PackingLeadDays = optInt<int32_t>(j, "packing_lead_days");
  s.GuestBookingEnabled = optBool(j, "guest_booking_enabled");
  s.ActivePickupTypeCount = optInt(j, "active_pickup_type_count").value_or(0);
  s.ActiveDeliveryTypeCount = optInt(j, "active_delivery_type_count").value_or(0);
}

AppointmentSettings defaultAppointmentSettings() { return AppointmentSettings{}; }
// These three accessors define what missing settings mean: the gate is off, its length is 3 days
// and guest booking is on. A null pointer and an unset field give the same answer, while a stored
// 0 for the days stays 0.
bool GateEnabled(const AppointmentSettings* s) { return s != nullptr && s->OrderingGateEnabled.value_or(false); }
int64_t GateDays(const AppointmentSettings* s) { return s != nullptr ? s->OrderingGateDays.value_or(3) : 3; }
bool GuestBookingOn(const AppointmentSettings* s) { return s == nullptr || s->GuestBookingEnabled.value_or(true); }

// Unset fields and empty modes pass, because they have a meaning of their own: the accessors
// supply defaults, and resolveOneMode treats an empty food bank mode as never.
std::optional<appointmentFieldError> validateAppointmentSettings(const AppointmentSettings& s) {
  // Zero days is refused. Keeping guest details without a limit is expressed by leaving the value
  // unset.
  if (s.GuestRetentionDays && *s.GuestRetentionDays <= 0) {
    return appointmentFieldError{"guest_retention_days",
                                 "retention must be at least one day, or empty to keep guest details indefinitely"};
  }
  if (!s.PickupAppointmentMode.empty() && !IsValidFoodbankAppointmentMode(s.PickupAppointmentMode)) {
    return appointmentFieldError{"pickup_appointment_mode", "must be required, optional or never"};
  }
  if (!s.DeliveryAppointmentMode.empty() && !IsValidFoodbankAppointmentMode(s.DeliveryAppointmentMode)) {
    return appointmentFieldError{"delivery_appointment_mode", "must be required, optional or never"};
  }
  if (s.OrderingGateDays && (*s.OrderingGateDays < 0 || *s.OrderingGateDays > 365)) {
    return appointmentFieldError{"ordering_gate_days", "must be between 0 and 365 days"};
  }
  if (s.PackingLeadDays && (*s.PackingLeadDays < 0 || *s.PackingLeadDays > 365)) {
    return appointmentFieldError{"packing_lead_days", "must be between 0 and 365 days, or empty for no lead time"};
  }
  return std::nullopt;
}

// Builds the warning for a caller that has already found that no active type of this kind is left;
// nothing is counted here. If the settings cannot be read, the failure is logged and the shorter
// text is returned, so the caller still has a message.
std::string lastActiveTypeWarning(const logging::Context& ctx, int64_t fbID, const std::string& kind) {
  const std::string base = fmt::format("no active {} type remains", kind);
  auto s = getAppointmentSettings_DB(fbID);
  if (!s) {
    logging::Warn(ctx, "Could not read settings for the last-type warning", "error", s.error(), "foodbank_id", fbID);
    return base;
  }
  // Any kind other than delivery is judged by the pickup mode.
  const std::string& mode = kind == "delivery" ? s->DeliveryAppointmentMode : s->PickupAppointmentMode;
  // The longer text appears only when the settings still ask for appointments, for example
  // "delivery appointments are required but no active delivery type remains".
  if (!mode.empty() && mode != "never") return fmt::format("{} appointments are {} but {}", kind, mode, base);
  return base;
}

// ---- Fulfilment modes ----------------------------------------------------------------------
bool IsValidFulfillmentMode(std::string_view v) {
  return v == "pickup_only" || v == "delivery_only" || v == "client_choice";
}
// "inherit" exists only at household level. The food bank is the last level, so its own check
// below does not accept it.
bool IsValidFamilyAppointmentMode(std::string_view v) {
  return v == "inherit" || v == "required" || v == "optional" || v == "never";
}
bool IsValidFoodbankAppointmentMode(std::string_view v) { return v == "required" || v == "optional" || v == "never"; }

namespace {
// Applies the rules in order of precedence. A household's own mode beats the food bank's, an
// unknown value counts as never, and without an active type the answer is never. Food bank
// optional with household required gives required for a count of 2, and never for 0.
std::string resolveOneMode(const std::string& foodbankMode, const std::string& familyMode, int64_t count) {
  std::string mode = foodbankMode;
  if (!familyMode.empty() && familyMode != "inherit") mode = familyMode;
  if (!IsValidFoodbankAppointmentMode(mode)) mode = "never";
  // Without this step a required mode could demand an appointment that nobody is able to book.
  if (mode != "never" && count == 0) mode = "never";
  return mode;
}
}  // namespace

// Works out the modes from values already loaded, without querying settings or counts itself. Each
// pointer may be null: no household means pickup only with inherited modes, and no food bank means
// that appointments are off.
EffectiveAppointmentModes ResolveAppointmentModes(const foodbanks::FoodBank* fb, const families::Family* household,
                                                  const AppointmentSettings* settings, ActiveTypeCounts counts) {
  EffectiveAppointmentModes out;
  out.Fulfillment = household != nullptr && IsValidFulfillmentMode(household->FulfillmentMode)
                        ? household->FulfillmentMode
                        : "pickup_only";
  // The fulfilment mode is settled before this point, so it holds even where appointments are
  // switched off. The gate fields keep their initial values on this path.
  if (fb == nullptr || !appointmentsEnabledForFoodbank(fb->ID)) {
    out.Pickup = "never";
    out.Delivery = "never";
    return out;
  }
  if (settings != nullptr) {
    out.GateEnabled = GateEnabled(settings);
    out.GateDays = GateDays(settings);
  }
  out.Pickup = resolveOneMode(settings ? settings->PickupAppointmentMode : "never",
                              household ? household->PickupAppointmentMode : "inherit", counts.Pickup);
  out.Delivery = resolveOneMode(settings ? settings->DeliveryAppointmentMode : "never",
                                household ? household->DeliveryAppointmentMode : "inherit", counts.Delivery);
  return out;
}

// Loads the settings and the type counts and passes them to ResolveAppointmentModes. A failed read
// is returned as an error, because treating it as missing settings or zero types would quietly
// turn appointments off.
base::Result<EffectiveAppointmentModes> ResolveModesForFamily(const foodbanks::FoodBank* fb,
                                                              const families::Family* household) {
  // Without a food bank there is no id to query by, so the result is never for both modes and the
  // database is not touched.
  if (fb == nullptr) return ResolveAppointmentModes(nullptr, household, nullptr, {});
  auto s = getAppointmentSettings_DB(fb->ID);
  if (!s) return base::Fail(s.error());
  auto [counts, err] = CountActiveFulfillmentTypes(fb->ID);
  if (err) return base::Fail(*err);
  return ResolveAppointmentModes(fb, household, &*s, counts);
}

// Replaces unknown or empty values with the same fallbacks that ResolveAppointmentModes applies,
// so normalising a household does not change the modes it resolves to.
void NormalizeFulfillmentFields(families::Family& f) {
  if (!IsValidFulfillmentMode(f.FulfillmentMode)) f.FulfillmentMode = "pickup_only";
  if (!IsValidFamilyAppointmentMode(f.PickupAppointmentMode)) f.PickupAppointmentMode = "inherit";
  if (!IsValidFamilyAppointmentMode(f.DeliveryAppointmentMode)) f.DeliveryAppointmentMode = "inherit";
}

// ---- Reminder rules ------------------------------------------------------------------------
void to_json(nlohmann::ordered_json& j, const AppointmentReminderRule& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["offset_hours"] = r.OffsetHours;
  j["email_enabled"] = r.EmailEnabled;
  j["sms_enabled"] = r.SMSEnabled;
  j["is_active"] = r.IsActive;
  j["created_at"] = formatUTC(r.CreatedAt);
  j["updated_at"] = formatUTC(r.UpdatedAt);
}

void from_json(const nlohmann::ordered_json& j, reminderRuleInput& in) {
  requireObject(j);
  // The offset has no default in toRule, so when the key is absent the value already in the input
  // is what validateReminderRule sees.
  if (auto o = optInt<int32_t>(j, "offset_hours")) in.OffsetHours = *o;
  in.EmailEnabled = optBool(j, "email_enabled");
  in.SMSEnabled = optBool(j, "sms_enabled");
  in.IsActive = optBool(j, "is_active");
}

// A rule that states only its offset becomes an active email reminder without SMS.
AppointmentReminderRule reminderRuleInput::toRule() const {
  AppointmentReminderRule r;
  r.OffsetHours = OffsetHours;
  r.EmailEnabled = EmailEnabled.value_or(true);
  r.SMSEnabled = SMSEnabled.value_or(false);
  r.IsActive = IsActive.value_or(true);
  return r;
}

const std::vector<AppointmentReminderRule>& defaultReminderRules() {
  // Fallback rules at 24 and 2 hours before the appointment. Fields not named here take the
  // defaults of the struct, so changing those also changes these rules.
  static const std::vector<AppointmentReminderRule> rules{{.ID = 0, .OffsetHours = 24}, {.ID = 0, .OffsetHours = 2}};
  return rules;
}

// Accepts offsets from 1 to 720 hours inclusive, which is at most 30 days ahead.
std::optional<appointmentFieldError> validateReminderRule(const AppointmentReminderRule& r) {
  if (r.OffsetHours < 1 || r.OffsetHours > 720) {
    return appointmentFieldError{"offset_hours",
                                 fmt::format("reminders must be between {} and {} hours before the appointment", 1, 720)};
  }
  // SMS is off by default, so a body that only sets email_enabled to false ends up with no channel
  // and is refused here.
  if (!r.EmailEnabled && !r.SMSEnabled) {
    return appointmentFieldError{"email_enabled", "a reminder must be sent by at least one channel"};
  }
  return std::nullopt;
}

}  // namespace appointments
