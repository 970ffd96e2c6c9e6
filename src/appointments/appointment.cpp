// The appointment record: statuses, clock, local dates, loaders, member identities and the notice.
#include "appointments/appointment.h"

#include "appointments/appointment_internal.h"

#include <mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/background.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "core/server_sent_events.h"
#include "database/database.h"
#include "families/family.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace appointments {

// Rounds down, so 10:00:00.9 reads as 10:00:00 and the result can be compared exactly with other
// Time values.
Time utcNow() { return std::chrono::floor<std::chrono::seconds>(base::Now()); }

// Converts to wall time before cutting off the hours, so the day changes at the food bank's own
// midnight: 02:30 UTC in a zone five hours behind UTC gives the previous day's date. Slot planning
// compares these zero-padded strings directly, which works because they sort in date order.
std::string LocalDate(foodbanks::FoodBank& fb, Time t) {
  auto zone = fb.GetTimezone();
  if (!zone) return date::format("%F", date::floor<date::days>(t));
  return date::format("%F", date::floor<date::days>((*zone)->to_local(t)));
}

std::string formatUTC(Time t) { return base::FormatRFC3339(t); }

// Built on the first call and shared by later ones; std::less<> allows lookups by string_view
// without building a string.
const std::set<std::string, std::less<>>& openAppointmentStatuses() {
  static const std::set<std::string, std::less<>> s{"scheduled", "checked_in", "serving"};
  return s;
}

// A scheduled appointment has to be checked in before it can be served or completed. The way back
// to "scheduled" is listed for the three finished statuses but not for "checked_in" or "serving",
// which appointmentUndoSources covers. A new status needs an entry here, or
// CanTransitionAppointment refuses every change from it.
const std::map<std::string, std::vector<std::string>, std::less<>>& appointmentTransitions() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m{
      {"scheduled", {"checked_in", "no_show", "cancelled"}},
      {"checked_in", {"serving", "completed", "no_show", "cancelled"}},
      {"serving", {"completed", "cancelled"}},
      {"completed", {"scheduled"}},
      {"cancelled", {"scheduled"}},
      {"no_show", {"scheduled"}},
  };
  return m;
}

// Holds every status except "scheduled", so undoing an appointment that is already scheduled is
// refused.
const std::set<std::string, std::less<>>& appointmentUndoSources() {
  static const std::set<std::string, std::less<>> s{"checked_in", "serving", "completed", "cancelled", "no_show"};
  return s;
}

// Returned by value, so a caller can change its list without affecting what the next caller gets.
std::vector<std::string> AppointmentStatusStampColumns() {
  static const std::vector<std::string> cols{"checked_in_at", "serving_at",   "completed_at", "no_show_at",
                                             "cancelled_at",  "cancelled_by", "cancel_reason"};
  return cols;
}

// An unknown "from" answers false, and so does a change to the same status, since no list contains
// its own key. For example, "serving" to "no_show" is refused because the list for "serving" holds
// just "completed" and "cancelled".
bool CanTransitionAppointment(std::string_view from, std::string_view to) {
  auto it = appointmentTransitions().find(from);
  if (it == appointmentTransitions().end()) return false;
  for (const auto& s : it->second) {
    if (s == to) return true;
  }
  return false;
}

bool IsAppointmentUndo(std::string_view from, std::string_view to) {
  return to == kStatusScheduled && appointmentUndoSources().contains(from);
}

// Changes the message on a copy and leaves the kind alone; isAppointmentError compares kinds, so
// the wrapped error still matches its original.
base::Error wrapAppointmentError(const base::Error& value, std::string_view reason) {
  base::Error e = value;
  e.message = fmt::format("{}: {}", value.message, reason);
  return e;
}

namespace {
using detail::optJSON;
// An unset time becomes an explicit null, so the key stays in the output.
nlohmann::ordered_json optTime(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(formatUTC(*t)) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the response.
void to_json(nlohmann::ordered_json& j, const Appointment& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["foodbank_id"] = a.FoodbankID;
  j["appointment_type_id"] = a.AppointmentTypeID;
  j["member_id"] = optJSON(a.MemberID);
  j["family_id"] = optJSON(a.FamilyID);
  j["scheduled_at"] = formatUTC(a.ScheduledAt);
  j["end_at"] = formatUTC(a.EndAt);
  j["local_date"] = a.LocalDate;
  j["status"] = a.Status;
  j["booking_source"] = a.BookingSource;
  j["day_code"] = a.DayCode;
  j["cart_uuid"] = optJSON(a.CartUUID);
  j["created_by_volunteer_id"] = optJSON(a.CreatedByVolID);
  j["status_changed_by_volunteer_id"] = optJSON(a.StatusChangedByID);
  j["checked_in_at"] = optTime(a.CheckedInAt);
  j["serving_at"] = optTime(a.ServingAt);
  j["completed_at"] = optTime(a.CompletedAt);
  j["no_show_at"] = optTime(a.NoShowAt);
  j["cancelled_at"] = optTime(a.CancelledAt);
  j["cancelled_by"] = optJSON(a.CancelledBy);
  j["cancel_reason"] = optJSON(a.CancelReason);
  j["created_at"] = formatUTC(a.CreatedAt);
  j["updated_at"] = formatUTC(a.UpdatedAt);
}

// scanAppointment reads these columns by position; adding, removing or moving one here needs the
// same change there. DATE_FORMAT makes local_date arrive as text, matching the string field it is
// read into.
const std::string_view kAppointmentColumns =
    "id, foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
    "DATE_FORMAT(local_date, '%Y-%m-%d'), status, booking_source, day_code, cart_uuid, created_by_volunteer_id, "
    "status_changed_by_volunteer_id, checked_in_at, serving_at, completed_at, no_show_at, cancelled_at, "
    "cancelled_by, cancel_reason, created_at, updated_at";

// Passes the scan error through unchanged, which lets getAppointmentByIDTx recognise a missing
// row.
base::Result<Appointment> scanAppointment(database::rowScanner& row) {
  Appointment a;
  auto st = row.Scan(a.ID, a.FoodbankID, a.AppointmentTypeID, a.MemberID, a.FamilyID, a.ScheduledAt, a.EndAt,
                     a.LocalDate, a.Status, a.BookingSource, a.DayCode, a.CartUUID, a.CreatedByVolID,
                     a.StatusChangedByID, a.CheckedInAt, a.ServingAt, a.CompletedAt, a.NoShowAt, a.CancelledAt,
                     a.CancelledBy, a.CancelReason, a.CreatedAt, a.UpdatedAt);
  if (!st) return base::Fail(st.error());
  return a;
}

// One unreadable row fails the whole call, so callers don't get a partial list; no rows gives an
// empty vector.
base::Result<std::vector<Appointment>> scanAppointmentRows(database::Rows& rows) {
  std::vector<Appointment> out;
  while (rows.Next()) {
    auto a = scanAppointment(rows);
    if (!a) return base::Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// 3 gives "?,?,?". Zero gives an empty string, and "IN ()" is not valid MySQL, so callers must
// handle an empty list first.
std::string sqlPlaceholders(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// With lock set, the row stays locked until the transaction ends, so q must then belong to an open
// transaction. Matching on the food bank as well makes another food bank's appointment look the
// same as one that doesn't exist.
base::Result<Appointment> getAppointmentByIDTx(database::querier& q, int64_t fbID, int64_t apptID, bool lock) {
  const std::string sql = fmt::format("SELECT {} FROM appointments WHERE foodbankID = ? AND id = ?{}",
                                      kAppointmentColumns, lock ? " FOR UPDATE" : "");
  auto row = q.QueryRow(sql, fbID, apptID);
  auto a = scanAppointment(row);
  // Only a missing row becomes "not found"; a connection or scan failure keeps its own error.
  if (!a && a.error() == database::ErrNoRows) return base::Fail(ErrAppointmentNotFound);
  return a;
}

// Takes no lock, so the row may change right after it is read; code that changes the row should
// load it through getAppointmentByIDTx with lock set.
base::Result<Appointment> getAppointmentByID_DB(int64_t fbID, int64_t apptID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return getAppointmentByIDTx(**db, fbID, apptID, false);
}

// The food bank is checked through the household, so a member whose family belongs to another food
// bank is left out.
constexpr std::string_view kSelectQueueIdentities =
    "SELECT m.id, m.FirstName, m.last_name_override, m.FamilyID, f.LastName FROM members m "
    "JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND m.id IN ({})";

// The set removes duplicates, so a member with several appointments is queried once. Members the
// query doesn't find are absent from the map, and callers must allow for that.
base::Result<std::map<int64_t, queueIdentity>> loadQueueIdentities(int64_t fbID,
                                                                    const std::vector<Appointment>& appts) {
  std::set<int64_t> ids;
  for (const auto& a : appts) {
    if (a.MemberID) ids.insert(*a.MemberID);
  }
  std::map<int64_t, queueIdentity> out;
  // Also keeps an empty IN list from reaching the database.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::Args args{fbID};
  // The food bank id already fills the first placeholder; the member ids must follow it.
  for (int64_t id : ids) args.emplace_back(id);
  auto rows = (*db)->Query(fmt::format(kSelectQueueIdentities, sqlPlaceholders(static_cast<int>(ids.size()))), args);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    families::Member m;
    families::Family f;
    if (auto st = rows->Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID, f.LastName); !st) {
      return base::Fail(st.error());
    }
    // Just the selected columns are filled in m and f, so if ResolvedLastName comes to need
    // another field, the query must select it too.
    out[m.ID] = queueIdentity{m.ID, m.FirstName, families::ResolvedLastName(m, &f), m.FamilyID};
  }
  return out;
}

namespace {
// Guards the function held by snapshotRequest(), which may be replaced while background tasks read
// it.
std::mutex snapshotMu;
// A function-local static is constructed on first use, so installing the request doesn't depend on
// the initialisation order of globals.
std::function<void(int64_t)>& snapshotRequest() {
  static std::function<void(int64_t)> f;
  return f;
}
}  // namespace

void SetRequestQueueSnapshot(std::function<void(int64_t)> request) {
  std::lock_guard lock(snapshotMu);
  snapshotRequest() = std::move(request);
}

// Copies the function under the lock and calls it after release, so a slow request doesn't block
// others and the request may itself call SetRequestQueueSnapshot without deadlocking.
void RequestQueueSnapshot(int64_t fbID) {
  std::function<void(int64_t)> f;
  {
    std::lock_guard lock(snapshotMu);
    f = snapshotRequest();
  }
  if (f) f(fbID);
}

// The payload is built before the background work starts and the tasks capture values, so appt
// need not outlive this call. A null appointment sends nothing.
void notifyAppointmentChanged(int64_t fbID, const Appointment* appt, std::string_view event) {
  if (appt == nullptr) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = appt->ID;
  payload["local_date"] = appt->LocalDate;
  payload["status"] = appt->Status;
  payload["event"] = std::string(event);
  payload["changed_by_volunteer_id"] = optJSON(appt->StatusChangedByID);
  auto n = core::ConvertMessageToFBNotification(payload, "AppointmentChanged");
  base::Go("notifyAppointmentChanged", [fbID, n = std::move(n)] {
    core::ServerSentEventsServer().SendMessage(fbID, 117, n, false);
  });
  base::Go("RequestQueueSnapshot", [fbID] { RequestQueueSnapshot(fbID); });
}

// The first flag with this name decides; a food bank without the flag counts as disabled, not as
// an error.
base::Result<bool> appointmentsEnabledForFB(int64_t fbID) {
  auto flags = featureFlags::GetFeatureFlagsForFoodBank(fbID);
  if (!flags) return base::Fail(flags.error());
  for (const auto& f : *flags) {
    if (f.Name == "appointmentsEnabled") return f.Value > 0;
  }
  return false;
}

// Use appointmentsEnabledForFB where a failed read must be told apart from a disabled feature.
bool appointmentsEnabledForFoodbank(int64_t fbID) {
  auto on = appointmentsEnabledForFB(fbID);
  return on && *on;
}

}  // namespace appointments
