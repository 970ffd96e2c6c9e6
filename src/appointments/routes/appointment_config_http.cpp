// Staff configuration routes: kinds, types, weekly hours, date overrides and reminder rules.
#include <fmt/format.h>

#include "appointments/appointment_config.h"
#include "appointments/routes/routes.h"
#include "appointments/routes/route_steps.h"
#include "core/request_state.h"
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace appointments {

namespace {

// Binds the body to the input type and answers an invalid request itself when that fails, so a
// caller that gets nothing back only has to return.
template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto v = c.BindJSON<T>();
  if (!v) {
    abortInvalidRequest(c);
    return std::nullopt;
  }
  return std::move(*v);
}

// A failed store call: a configuration error answers as itself (404 or 409), anything else is
// logged with the food bank (and the row, when one is named) and answers 500.
void abortStoreFailure(http::Context& c, const base::Error& e, const logging::Msg& msg, int64_t fbID) {
  // The translator reports whether it has answered. Logging a 500 after it returned true would
  // send a second response for the same request.
  if (abortForAppointmentConfigError(c, e)) return;
  core::AbortLogged(c, 500, msg, "error", e, "foodbank_id", fbID);
}
// The overload for routes that name a row: the extra key and id go into the log entry beside the
// food bank, for instance "type_id" with the id from the path. Creating routes use the shorter
// one, having no id yet.
void abortStoreFailure(http::Context& c, const base::Error& e, const logging::Msg& msg, int64_t fbID,
                       logging::Key idKey, int64_t id) {
  if (abortForAppointmentConfigError(c, e)) return;
  core::AbortLogged(c, 500, msg, "error", e, "foodbank_id", fbID, idKey, id);
}

// Loads the stored type for a changing route; answers 404 or 500 itself.
std::optional<AppointmentType> loadStoredType(http::Context& c, int64_t fbID, int64_t typeID) {
  auto t = getAppointmentTypeByID_DB(fbID, typeID);
  if (t) return std::move(*t);
  abortStoreFailure(c, t.error(), "Failed to load appointment type", fbID, "type_id", typeID);
  return std::nullopt;
}

// Answers 409 for a date before the food bank's today, 500 when the food bank cannot be loaded.
bool rejectPastOverride(http::Context& c, int64_t fbID, const std::string& date) {
  // The food bank record is needed because its local date decides what counts as past, not the UTC
  // date.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", fbID);
    // True means "already answered", for a failed load as much as for a past date, so callers must
    // return without writing anything more.
    return true;
  }
  // Dates are compared as text, which matches calendar order only for zero-padded year-month-day:
  // "2026-09-30" sorts before "2026-10-01". The comparison is strict, so an override for today
  // itself may still be created, changed or removed.
  if (date < LocalDate(*fb, utcNow())) {
    c.AbortWithStatusJSON(409, {{"error", "past override is read-only"}});
    return true;
  }
  return false;
}

}  // namespace

// ---- Kinds and types -----------------------------------------------------------------------
void getAppointmentKinds_HTTP(http::Context& c) {
  std::vector<AppointmentKind> kinds;
  for (const auto& k : AppointmentKinds()) {
    // Lookup with at() throws for a missing key, so a kind added to the list needs an entry in
    // both the label and the description table, or this route fails.
    kinds.push_back({k, appointmentKindLabels().at(k), appointmentKindDescriptions().at(k)});
  }
  c.JSON(200, {{"kinds", kinds}});
}

void getAppointmentTypes_HTTP(http::Context& c) {
  const auto q = c.Query("include_inactive");
  // Only "1" and "true" in exactly this spelling include inactive types; anything else, such as
  // "TRUE" or "yes", gives the same list as leaving the parameter out.
  const bool all = q && (*q == "1" || *q == "true");
  const int64_t fbID = core::RequestFoodbankID(c);
  auto types = getAppointmentTypes_DB(fbID, all);
  if (!types) return core::AbortLogged(c, 500, "Failed to load appointment types", "error", types.error(), "foodbank_id", fbID);
  c.JSON(200, {{"types", *types}});
}

void getAppointmentType_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "typeID");
  if (!id) return;
  auto t = loadStoredType(c, core::RequestFoodbankID(c), *id);
  if (!t) return;
  c.JSON(200, *t);
}

// Runs in the order bind, validate, store, audit, answer, so a rejected or failed creation leaves
// no audit entry.
void createAppointmentType_HTTP(http::Context& c) {
  auto in = bindBody<appointmentTypeInput>(c);
  if (!in) return;
  AppointmentType t = in->toAppointmentType();
  // The active flag is set here whatever the input holds; switching it afterwards belongs to the
  // activation route.
  t.IsActive = true;
  if (auto fe = validateAppointmentType(t)) return abortForAppointmentFieldError(c, *fe);
  const int64_t fbID = core::RequestFoodbankID(c);
  // The audit text and the response below both read the id from this object, so the store call has
  // to fill it in.
  if (auto st = createAppointmentType_DB(fbID, t); !st) {
    return abortStoreFailure(c, st.error(), "Failed to create appointment type", fbID);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_TYPE_CREATE",
                               fmt::format("created appointment type {} ({}, code {})", t.ID, t.Name, t.CodePrefix),
                               std::nullopt, nlohmann::ordered_json(t));
  c.JSON(201, t);
}

// Replaces the editable fields of a type. The stored version is loaded first because it supplies
// the active flag, serves as the "before" state of the audit entry, and lets an unknown id be
// answered before the body is read.
void updateAppointmentType_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "typeID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = loadStoredType(c, fbID, *id);
  if (!stored) return;
  auto in = bindBody<appointmentTypeInput>(c);
  if (!in) return;
  AppointmentType t = in->toAppointmentType();
  // The id comes from the path and the active flag from the stored row, so an update can neither
  // be redirected to another type nor switch a type on or off.
  t.ID = *id;
  t.IsActive = stored->IsActive;
  if (auto fe = validateAppointmentType(t)) return abortForAppointmentFieldError(c, *fe);
  if (auto st = updateAppointmentType_DB(fbID, t); !st) {
    return abortStoreFailure(c, st.error(), "Failed to update appointment type", fbID, "type_id", *id);
  }
  // The row is read again so that the audit entry and the response show what is stored, not what
  // was sent.
  auto reloaded = getAppointmentTypeByID_DB(fbID, *id);
  if (!reloaded) {
    return core::AbortLogged(c, 500, "Failed to reload appointment type", "error", reloaded.error(), "foodbank_id", fbID,
                             "type_id", *id);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_TYPE_UPDATE",
                               fmt::format("updated appointment type {} ({})", *id, reloaded->Name),
                               nlohmann::ordered_json(*stored), nlohmann::ordered_json(*reloaded));
  c.JSON(200, *reloaded);
}

// Builds the handler for both the activate and the deactivate route. The flag is captured by value
// because the returned handler runs long after this call has ended.
http::HandlerFunc setAppointmentTypeActive_HTTP(bool active) {
  return [active](http::Context& c) {
    const int64_t fbID = core::RequestFoodbankID(c);
    auto id = appointmentPathID(c, "typeID");
    if (!id) return;
    // Read before the change; the kind, the name and the future appointment count used further
    // down all come from this earlier state.
    auto stored = loadStoredType(c, fbID, *id);
    if (!stored) return;
    if (auto st = setAppointmentTypeActive_DB(fbID, *id, active); !st) {
      return abortStoreFailure(c, st.error(), "Failed to set appointment type active", fbID, "type_id", *id);
    }
    std::vector<std::string> warnings;
    // Only deactivating a pickup or delivery type can produce a warning, and it never blocks the
    // change, which is stored by now. If the count of remaining active types of that kind is 0,
    // one warning is added; if it is 1, the list stays empty.
    if (!active && (stored->Kind == "order_pickup" || stored->Kind == "delivery")) {
      auto n = countActiveTypesOfKind_DB(fbID, stored->Kind, *id);
      if (!n) {
        return core::AbortLogged(c, 500, "Failed to count remaining active types of kind", "error", n.error(),
                                 "foodbank_id", fbID, "kind", stored->Kind);
      }
      if (*n == 0) warnings.push_back(lastActiveTypeWarning(c.Ctx(), fbID, stored->Kind));
    }
    // The text alone says which way the flag went, so no before and after states are attached,
    // unlike for an update.
    recordAppointmentConfigAudit(
        c, "APPOINTMENT_TYPE_SET_ACTIVE",
        fmt::format("{} appointment type {} ({})", active ? "activated" : "deactivated", *id, stored->Name),
        std::nullopt, std::nullopt);
    auto reloaded = getAppointmentTypeByID_DB(fbID, *id);
    if (!reloaded) {
      return core::AbortLogged(c, 500, "Failed to reload appointment type", "error", reloaded.error(), "foodbank_id",
                               fbID, "type_id", *id);
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["type"] = *reloaded;
    // Reports the count for activation as well as deactivation, so the client can tell how many
    // bookings the change touches.
    body["future_appointment_count"] = stored->FutureAppointmentCount;
    body["warnings"] = warnings;
    c.JSON(200, body);
  };
}

// The type is loaded before it is deleted because the audit entry needs its name, code and full
// former state, which can no longer be read afterwards.
void deleteAppointmentType_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "typeID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = loadStoredType(c, fbID, *id);
  if (!stored) return;
  if (auto st = deleteAppointmentType_DB(fbID, *id); !st) {
    return abortStoreFailure(c, st.error(), "Failed to delete appointment type", fbID, "type_id", *id);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_TYPE_DELETE",
                               fmt::format("deleted appointment type {} ({}, code {}) and its hours and date overrides",
                                           *id, stored->Name, stored->CodePrefix),
                               nlohmann::ordered_json(*stored), std::nullopt);
  c.Status(204);
}

// ---- Hours ---------------------------------------------------------------------------------
void getAppointmentHoursHandler_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto hours = getAppointmentHours_DB(fbID);
  if (!hours) return core::AbortLogged(c, 500, "Failed to load appointment hours", "error", hours.error(), "foodbank_id", fbID);
  // Starting from an explicit object makes a food bank without type-specific hours answer {}
  // instead of null.
  nlohmann::ordered_json perType = nlohmann::ordered_json::object();
  // JSON object keys must be strings, so type id 7 becomes the key "7".
  for (const auto& [typeID, windows] : hours->PerType) perType[std::to_string(typeID)] = windows;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["default"] = hours->Default;
  body["per_type"] = perType;
  c.JSON(200, body);
}

namespace {
struct appointmentHoursInput {
  // Empty means the food bank's default hours; a value means the hours of that one type.
  std::optional<int64_t> AppointmentTypeID;
  // Stays empty when the key is absent or null, which keeps that case distinguishable from an
  // empty list in the response.
  std::optional<std::vector<AppointmentHoursWindow>> Windows;
};
// Found by the JSON library through the type's own namespace, so it must stay in the same
// namespace as the struct. Null is accepted for both keys and equals leaving them out; a body that
// is no object is rejected.
void from_json(const nlohmann::ordered_json& j, appointmentHoursInput& in) {
  if (!j.is_object()) http::bindimpl::throwNotObject("body", j.type_name());
  if (auto it = j.find("appointment_type_id"); it != j.end() && !it->is_null()) {
    in.AppointmentTypeID = http::intValue<int64_t>(*it, "appointment_type_id");
  }
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    in.Windows = it->get<std::vector<AppointmentHoursWindow>>();
  }
}
}  // namespace

// Replaces the whole list of windows for one scope instead of merging, so a client must send every
// window it wants to keep.
void putAppointmentHours_HTTP(http::Context& c) {
  auto in = bindBody<appointmentHoursInput>(c);
  if (!in) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // Makes sure the type can be loaded for this food bank before hours are stored under its id. The
  // default hours have no type and skip the check.
  if (in->AppointmentTypeID) {
    auto t = getAppointmentTypeByID_DB(fbID, *in->AppointmentTypeID);
    if (!t) {
      return abortStoreFailure(c, t.error(), "Failed to verify appointment type", fbID);
    }
  }
  // Absent windows are stored as an empty list: {"appointment_type_id": 7} clears the hours held
  // for type 7, just as an empty "windows" list would.
  std::vector<AppointmentHoursWindow> windows = in->Windows.value_or(std::vector<AppointmentHoursWindow>{});
  if (auto fe = validateHoursWindows(windows)) return abortForAppointmentFieldError(c, *fe);
  if (auto st = replaceAppointmentHours_DB(fbID, in->AppointmentTypeID, windows); !st) {
    return core::AbortLogged(c, 500, "Failed to replace appointment hours", "error", st.error(), "foodbank_id", fbID);
  }
  const std::string scope = in->AppointmentTypeID
                                ? fmt::format("the hours for appointment type {}", *in->AppointmentTypeID)
                                : std::string("the foodbank default hours");
  recordAppointmentConfigAudit(c, "APPOINTMENT_HOURS_UPDATE", fmt::format("replaced {}", scope), std::nullopt,
                               nlohmann::ordered_json(windows));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Mirrors the request: an empty list comes back as [], while absent or null windows come back as
  // null, although the same empty list was stored for both.
  body["windows"] = in->Windows ? nlohmann::ordered_json(windows) : nlohmann::ordered_json(nullptr);
  c.JSON(200, body);
}

// ---- Date overrides ------------------------------------------------------------------------
void getAppointmentHolidays_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Failed to load foodbank", "error", fb.error(), "foodbank_id", fbID);
  std::string from = c.Query("from").value_or("");
  std::string to = c.Query("to").value_or("");
  // Each end falls back on its own: with only "from" given, "to" becomes the default end and
  // "from" is kept. The advance-days query is skipped when both are given.
  if (from.empty() || to.empty()) {
    auto days = maxAdvanceDaysForFB_DB(fbID);
    if (!days) {
      return core::AbortLogged(c, 500, "Failed to compute default holiday range", "error", days.error(), "foodbank_id",
                               fbID);
    }
    auto [today, end] = appointmentDateRangeDefaults(*fb, *days);
    if (from.empty()) from = today;
    if (to.empty()) to = end;
  }
  if (!matchesLocalDatePattern(from) || !matchesLocalDatePattern(to)) {
    return abortForAppointmentFieldError(c, {"from", "dates must look like 2026-12-25"});
  }
  auto list = getAppointmentHolidays_DB(fbID, from, to);
  if (!list) return core::AbortLogged(c, 500, "Failed to load appointment holidays", "error", list.error(), "foodbank_id", fbID);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["holidays"] = *list;
  // The range actually used is returned, so a client that sent no dates learns which ones were
  // filled in.
  body["from"] = from;
  body["to"] = to;
  c.JSON(200, body);
}

void createAppointmentHoliday_HTTP(http::Context& c) {
  auto h = bindBody<AppointmentHoliday>(c);
  if (!h) return;
  // An id sent in the body is dropped, since this route only creates new rows.
  h->ID = 0;
  // Validation has to come before the past check, which compares the date as plain text and would
  // give a meaningless result for a malformed one.
  if (auto fe = validateHoliday(*h)) return abortForAppointmentFieldError(c, *fe);
  const int64_t fbID = core::RequestFoodbankID(c);
  if (rejectPastOverride(c, fbID, h->OverrideDate)) return;
  // The override may name a type; if it does, the type must load for this food bank before the row
  // is written. Without one there is nothing to verify.
  if (h->AppointmentTypeID) {
    auto t = getAppointmentTypeByID_DB(fbID, *h->AppointmentTypeID);
    if (!t) {
      return abortStoreFailure(c, t.error(), "Failed to verify appointment type", fbID);
    }
  }
  if (auto st = createAppointmentHoliday_DB(fbID, *h); !st) {
    return abortStoreFailure(c, st.error(), "Failed to create appointment holiday", fbID);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_HOLIDAY_CREATE",
                               fmt::format("added an appointment date override for {}", h->OverrideDate), std::nullopt,
                               nlohmann::ordered_json(*h));
  c.JSON(201, *h);
}

// Changes an override, judging both the stored row and the new values. The stored row also becomes
// the "before" state of the audit entry.
void updateAppointmentHoliday_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "holidayID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = getAppointmentHolidayByID_DB(fbID, *id);
  if (!stored) {
    return abortStoreFailure(c, stored.error(), "Failed to load appointment holiday", fbID, "holiday_id", *id);
  }
  auto h = bindBody<AppointmentHoliday>(c);
  if (!h) return;
  // The path decides which row is changed; an id in the body is overwritten.
  h->ID = *id;
  if (auto fe = validateHoliday(*h)) return abortForAppointmentFieldError(c, *fe);
  // Both dates must be today or later. With today at 2026-12-10, moving an override from
  // 2026-12-01 to 2026-12-20 is refused by the first call, and the reverse move by the second. The
  // short circuit also keeps a second answer from being written after the first.
  if (rejectPastOverride(c, fbID, stored->OverrideDate) || rejectPastOverride(c, fbID, h->OverrideDate)) return;
  if (auto st = updateAppointmentHoliday_DB(fbID, *h); !st) {
    return abortStoreFailure(c, st.error(), "Failed to update appointment holiday", fbID, "holiday_id", *id);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_HOLIDAY_UPDATE",
                               fmt::format("changed the appointment date override for {}", h->OverrideDate),
                               nlohmann::ordered_json(*stored), nlohmann::ordered_json(*h));
  c.JSON(200, *h);
}

void deleteAppointmentHoliday_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "holidayID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = getAppointmentHolidayByID_DB(fbID, *id);
  if (!stored) {
    return abortStoreFailure(c, stored.error(), "Failed to load appointment holiday", fbID, "holiday_id", *id);
  }
  // The date is only known from the stored row, so the row is loaded first. Overrides for days
  // gone by stay as a record of how those days were run.
  if (rejectPastOverride(c, fbID, stored->OverrideDate)) return;
  if (auto st = deleteAppointmentHoliday_DB(fbID, *id); !st) {
    return abortStoreFailure(c, st.error(), "Failed to delete appointment holiday", fbID, "holiday_id", *id);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_HOLIDAY_DELETE",
                               fmt::format("removed the appointment date override for {}", stored->OverrideDate),
                               nlohmann::ordered_json(*stored), std::nullopt);
  c.Status(204);
}

// ---- Reminder rules ------------------------------------------------------------------------
void getAppointmentReminderRules_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Lists the food bank's rules for editing; the rules that take effect come from the resolving
  // route below.
  auto rules = getAppointmentReminderRules_DB(fbID);
  if (!rules) return core::AbortLogged(c, 500, "Failed to load reminder rules", "error", rules.error(), "foodbank_id", fbID);
  c.JSON(200, {{"rules", *rules}});
}

void getEffectiveReminderRules_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // The result is a pair: first where the rules come from, second the rules themselves. Both are
  // returned so that a client can show the origin beside the list.
  auto eff = ResolveEffectiveReminderRules(fbID);
  if (!eff) return core::AbortLogged(c, 500, "Failed to resolve reminder rules", "error", eff.error(), "foodbank_id", fbID);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["source"] = eff->first;
  body["rules"] = eff->second;
  c.JSON(200, body);
}

void createAppointmentReminderRule_HTTP(http::Context& c) {
  auto in = bindBody<reminderRuleInput>(c);
  if (!in) return;
  // The bound input is turned into a rule before validation, so the checks run on exactly the
  // values that will be stored.
  AppointmentReminderRule r = in->toRule();
  if (auto fe = validateReminderRule(r)) return abortForAppointmentFieldError(c, *fe);
  const int64_t fbID = core::RequestFoodbankID(c);
  if (auto st = createAppointmentReminderRule_DB(fbID, r); !st) {
    return abortStoreFailure(c, st.error(), "Failed to create reminder rule", fbID);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_REMINDER_RULE_CREATE",
                               fmt::format("added an appointment reminder {} hours before", r.OffsetHours), std::nullopt,
                               nlohmann::ordered_json(r));
  c.JSON(201, r);
}

// Loads the stored rule before binding the body, so an unknown id is answered first and the audit
// entry has its former state. Unlike the type update, it answers with the rule it built and does
// not read the row again.
void updateAppointmentReminderRule_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "ruleID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = getAppointmentReminderRuleByID_DB(fbID, *id);
  if (!stored) {
    return abortStoreFailure(c, stored.error(), "Failed to load reminder rule", fbID, "rule_id", *id);
  }
  auto in = bindBody<reminderRuleInput>(c);
  if (!in) return;
  AppointmentReminderRule r = in->toRule();
  // Set from the path after the conversion, so the store call changes the rule named in the URL.
  r.ID = *id;
  if (auto fe = validateReminderRule(r)) return abortForAppointmentFieldError(c, *fe);
  if (auto st = updateAppointmentReminderRule_DB(fbID, r); !st) {
    return abortStoreFailure(c, st.error(), "Failed to update reminder rule", fbID, "rule_id", *id);
  }
  // The text gives the new offset only: for a change from 48 to 24 hours it says 24, and the 48 is
  // found in the "before" state.
  recordAppointmentConfigAudit(c, "APPOINTMENT_REMINDER_RULE_UPDATE",
                               fmt::format("changed the appointment reminder {} hours before", r.OffsetHours),
                               nlohmann::ordered_json(*stored), nlohmann::ordered_json(r));
  c.JSON(200, r);
}

void deleteAppointmentReminderRule_HTTP(http::Context& c) {
  auto id = appointmentPathID(c, "ruleID");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // Loading first gives an unknown id its own answer and keeps the offset and the former state for
  // the audit entry written after the deletion.
  auto stored = getAppointmentReminderRuleByID_DB(fbID, *id);
  if (!stored) {
    return abortStoreFailure(c, stored.error(), "Failed to load reminder rule", fbID, "rule_id", *id);
  }
  if (auto st = deleteAppointmentReminderRule_DB(fbID, *id); !st) {
    return abortStoreFailure(c, st.error(), "Failed to delete reminder rule", fbID, "rule_id", *id);
  }
  recordAppointmentConfigAudit(c, "APPOINTMENT_REMINDER_RULE_DELETE",
                               fmt::format("removed the appointment reminder {} hours before", stored->OffsetHours),
                               nlohmann::ordered_json(*stored), std::nullopt);
  c.Status(204);
}

}  // namespace appointments
