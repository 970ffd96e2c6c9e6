/*
 * Runs the checks that stand in front of the appointment handlers and builds the error answers,
 * path ids and audit entries they share. A check either returns silently, which lets the request
 * go on, or aborts the context with a JSON body. The error mappers that return a bool send an
 * answer only for errors they recognise; on false nothing has been sent and the caller still has
 * to answer. Audit entries go through auditLog in a transaction of their own, and a failure there
 * is only logged.
 */
#include "appointments/routes/route_steps.h"

#include <stdexcept>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "appointments/appointment_config.h"
#include "auditLog/audit_log.h"
#include "core/request_state.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/nav_pages.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace appointments {

void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "appointmentsEnabled");
  // The flag has to exist and be above 0, so a food bank for which no flag is found is treated as
  // switched off.
  if (flag.found && flag.value > 0) return;
  logging::Info(c.Ctx(), "Appointments feature flag is not enabled", "flag", "appointmentsEnabled");
  c.AbortWithStatusJSON(403, {{"error", "appointments feature not enabled"}});
}

void checkPermissionManageAppointmentTypes(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_APPOINTMENT_TYPES);
}
void checkPermissionViewAppointmentQueue(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_APPOINTMENT_QUEUE);
}
void checkPermissionManageAppointmentQueue(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_APPOINTMENT_QUEUE);
}
void checkPermissionManageAppointmentReminderRules(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_APPOINTMENT_REMINDER_RULES);
}
void checkPermissionReadAppointmentSettings(http::Context& c) {
  accounts::CheckPermissions(c, true,
                             {accounts::PERMISSION_MANAGE_APPOINTMENT_TYPES, accounts::PERMISSION_VIEW_APPOINTMENT_QUEUE,
                              accounts::PERMISSION_MANAGE_APPOINTMENT_REMINDER_RULES,
                              accounts::PERMISSION_MANAGE_ONLINE_ORDERING_SETTINGS});
}
// These are the two permissions that putAppointmentSettings_HTTP later asks for one by one. This
// step runs before the body is read, so it cannot know which settings will change.
void checkPermissionManageAppointmentSettings(http::Context& c) {
  accounts::CheckPermissions(
      c, true, {accounts::PERMISSION_MANAGE_APPOINTMENT_TYPES, accounts::PERMISSION_MANAGE_ONLINE_ORDERING_SETTINGS});
}

void abortForAppointmentFieldError(http::Context& c, const appointmentFieldError& e) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The ordered JSON type keeps the keys in the order they are set here.
  body["error"] = e.Message;
  body["field"] = e.Field;
  body["message"] = e.Message;
  c.AbortWithStatusJSON(400, body);
}

bool abortForAppointmentConfigError(http::Context& c, const base::Error& e) {
  const int status = appointmentConfigErrorStatus(e);
  // Status 0 marks an error that is not a configuration refusal. It is left to the caller, which
  // typically has more context for a 500.
  if (status == 0) return false;
  c.AbortWithStatusJSON(status, {{"error", e.message}});
  return true;
}

bool abortForAppointmentBookingError(http::Context& c, const base::Error& e) {
  struct Row {
    const base::Error* value;
    int status;
    const char* code;
  };
  // The rows point at the shared error values and do not copy them. Two of them map to not_found,
  // so a client can tell a missing appointment from an unavailable type only by the message.
  static const Row table[] = {
      {&ErrAppointmentNotFound, 404, "not_found"},
      {&ErrTypeUnavailable, 404, "not_found"},
      {&ErrSlotFull, 409, "slot_full"},
      {&ErrFamilyCapReached, 409, "family_cap_reached"},
      {&ErrNotCancellable, 409, "not_cancellable"},
      {&ErrNotReschedulable, 409, "not_reschedulable"},
      {&ErrInvalidTransition, 409, "invalid_transition"},
      {&ErrUndoNotSameDay, 409, "undo_not_same_day"},
      {&ErrSlotInvalid, 400, "slot_invalid"},
      {&ErrPastDate, 400, "past_date"},
      {&ErrBeyondBookingWindow, 400, "beyond_booking_window"},
      {&ErrInvalidTime, 400, "invalid_time"},
  };
  for (const auto& r : table) {
    if (!isAppointmentError(e, *r.value)) continue;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The code comes from the table and the message from the error itself, so clients can branch
    // on a fixed word while the text may vary.
    body["error"] = r.code;
    body["message"] = e.message;
    c.AbortWithStatusJSON(r.status, body);
    return true;
  }
  return false;
}

std::optional<int64_t> appointmentPathID(http::Context& c, std::string_view name) {
  const std::string v = c.Param(name);
  int64_t id = 0;
  // Eighteen digits is the longest length that always fits: 999999999999999999 is below the 64-bit
  // maximum of 9223372036854775807. The conversion below therefore cannot throw for being out of
  // range.
  bool ok = !v.empty() && v.size() <= 18;
  for (char ch : v) {
    if (ch < '0' || ch > '9') ok = false;
  }
  // Converts only when every character is a digit, so stoll never sees a sign or a letter. "007"
  // gives 7, while "0" converts but is refused by the next test.
  if (ok) id = std::stoll(v);
  if (!ok || id <= 0) {
    c.AbortWithStatusJSON(400, {{"error", "invalid id"}});
    return std::nullopt;
  }
  return id;
}

void abortInvalidRequest(http::Context& c) { c.AbortWithStatusJSON(400, {{"error", "Invalid request"}}); }

int64_t signedInVolunteerID(http::Context& c) {
  auto id = core::RequestVolunteerID(c);
  return id ? *id : 0;
}

void recordAppointmentConfigAudit(http::Context& c, const std::string& action, const std::string& subject,
                                  const std::optional<nlohmann::ordered_json>& before,
                                  const std::optional<nlohmann::ordered_json>& after) {
  const int64_t volID = signedInVolunteerID(c);
  // Without a signed-in volunteer there is nobody to name in the message, so no entry is written.
  if (volID == 0) return;
  auto encode = [](const nlohmann::ordered_json& j) {
    // dump throws on text that is not valid UTF-8. The empty object takes the record's place, so
    // the entry is still written.
    try {
      return j.dump();
    } catch (const std::exception&) {
      return std::string("{}");
    }
  };
  // For volunteer 42 a settings save reads "Volunteer 42 changed the appointment settings
  // before={...} after={...}". A missing record leaves its part out altogether.
  std::string message = fmt::format("Volunteer {} {}", volID, subject);
  if (before) message += " before=" + encode(*before);
  if (after) message += " after=" + encode(*after);
  // The null transaction makes the audit row its own unit, apart from the change it describes. A
  // failure here cannot undo that change, and it is logged because the caller gets no result.
  if (auto st = auditLog::RecordActionWithRefs(message, action, volID, core::RequestFoodbankID(c), c.ClientIP(),
                                               nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to write appointment config audit log", "error", st.error(), "action", action);
  }
}

std::optional<std::chrono::sys_seconds> optionalTimeField(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) http::bindimpl::throwType(key, "a string", it->type_name());
  auto t = foodbanks::parseRFC3339(it->get<std::string>());
  // A parse failure is turned into an exception because an empty result already means that no time
  // was given.
  if (!t) throw std::runtime_error(t.error().message);
  return *t;
}

}  // namespace appointments
