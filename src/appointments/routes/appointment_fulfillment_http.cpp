// The appointment settings routes: read, and a save checked field group by field group.
#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "appointments/appointment_config.h"
#include "appointments/routes/route_steps.h"
#include "appointments/routes/routes.h"
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace appointments {

namespace {

// Fills in what the body left out from the stored record, so that validation, the permission
// checks and the save all work on one merged record. It has to run before them: an omitted mode
// would otherwise be compared as an empty string and count as a change.
void carryForwardUnsetSettings(AppointmentSettings& next, const AppointmentSettings& stored) {
  if (next.PickupAppointmentMode.empty()) next.PickupAppointmentMode = stored.PickupAppointmentMode;
  if (next.DeliveryAppointmentMode.empty()) next.DeliveryAppointmentMode = stored.DeliveryAppointmentMode;
  // These fields are tested for presence, not value. A body that sends false for the gate holds a
  // value, so it is kept and does not fall back to a stored true.
  if (!next.OrderingGateEnabled) next.OrderingGateEnabled = stored.OrderingGateEnabled;
  if (!next.OrderingGateDays) next.OrderingGateDays = stored.OrderingGateDays;
  if (!next.GuestBookingEnabled) next.GuestBookingEnabled = stored.GuestBookingEnabled;
  // A new mode may need a new lead time, so an unset one is kept only while both modes stay.
  if (next.PickupAppointmentMode == stored.PickupAppointmentMode &&
      next.DeliveryAppointmentMode == stored.DeliveryAppointmentMode && !next.PackingLeadDays) {
    // The comparison above relies on empty modes having been filled in already. With a stored lead
    // of 2 days, a body that only changes the gate keeps the 2, while one that changes the pickup
    // mode and sends no lead leaves it unset.
    next.PackingLeadDays = stored.PackingLeadDays;
  }
}

// Unset gate fields are compared by their defaults, off and 3 days. A stored unset day count and a
// sent 3 are therefore no change, but a sent 4 is. The lead days have no default here, so going
// from unset to a number counts as a change.
bool settingsChangesFulfillment(const AppointmentSettings& a, const AppointmentSettings& b) {
  return a.PickupAppointmentMode != b.PickupAppointmentMode || a.DeliveryAppointmentMode != b.DeliveryAppointmentMode ||
         a.OrderingGateEnabled.value_or(false) != b.OrderingGateEnabled.value_or(false) ||
         a.OrderingGateDays.value_or(3) != b.OrderingGateDays.value_or(3) || a.PackingLeadDays != b.PackingLeadDays;
}
bool settingsChangesRetention(const AppointmentSettings& a, const AppointmentSettings& b) {
  return a.GuestRetentionDays != b.GuestRetentionDays;
}
// An unset value counts as enabled: sending true over an unset record is no change and needs no
// permission, while sending false does.
bool settingsChangesGuestBooking(const AppointmentSettings& a, const AppointmentSettings& b) {
  return a.GuestBookingEnabled.value_or(true) != b.GuestBookingEnabled.value_or(true);
}

// Answers 403 when the volunteer may not change what changed.
bool authorizeSettingsChange(http::Context& c, const AppointmentSettings& next, const AppointmentSettings& stored) {
  // Sends the answer and yields false, so a check can return its result directly and the handler
  // stops.
  auto refuse = [&c](const char* error, const char* field) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = error;
    body["field"] = field;
    c.AbortWithStatusJSON(403, body);
    return false;
  };
  // A permission is asked for only when its group differs from the stored record. A volunteer may
  // thus send the whole form back and change just the part they hold the permission for. The first
  // refused group ends the check.
  if (settingsChangesFulfillment(next, stored) &&
      !accounts::volunteerHasPermission(c, accounts::PERMISSION_MANAGE_ONLINE_ORDERING_SETTINGS)) {
    return refuse("You do not have permission to change the online ordering settings", "pickup_appointment_mode");
  }
  if (settingsChangesRetention(next, stored) &&
      !accounts::volunteerHasPermission(c, accounts::PERMISSION_MANAGE_APPOINTMENT_TYPES)) {
    return refuse("You do not have permission to change the guest retention setting", "guest_retention_days");
  }
  if (settingsChangesGuestBooking(next, stored) &&
      !accounts::volunteerHasPermission(c, accounts::PERMISSION_MANAGE_APPOINTMENT_TYPES)) {
    return refuse("You do not have permission to change the public booking page", "guest_booking_enabled");
  }
  return true;
}

// Answers 409 when a mode is switched on without an active type of its kind.
bool guardActiveTypesForModes(http::Context& c, int64_t fbID, const AppointmentSettings& next,
                              const AppointmentSettings& stored) {
  // Only a switch to a mode other than "never" counts. A mode that was already on and stays the
  // same is not checked again, so other settings can still be saved after its last active type is
  // gone.
  const bool pickup = next.PickupAppointmentMode != "never" && next.PickupAppointmentMode != stored.PickupAppointmentMode;
  const bool delivery =
      next.DeliveryAppointmentMode != "never" && next.DeliveryAppointmentMode != stored.DeliveryAppointmentMode;
  // Without a newly switched mode there is no need for the count query.
  if (!pickup && !delivery) return true;
  auto [counts, err] = CountActiveFulfillmentTypes(fbID);
  if (err) {
    core::AbortLogged(c, 500, "Failed to count active fulfillment types", "error", *err, "foodbank_id", fbID);
    return false;
  }
  auto refuse = [&c](const char* kind) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "no_active_type_for_kind";
    body["kind"] = kind;
    c.AbortWithStatusJSON(409, body);
    return false;
  };
  // Pickup is tested first, so when both kinds lack an active type the answer names order_pickup
  // alone.
  if (pickup && counts.Pickup == 0) return refuse("order_pickup");
  if (delivery && counts.Delivery == 0) return refuse("delivery");
  return true;
}

}  // namespace

void getAppointmentSettings_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto s = getAppointmentSettings_DB(fbID);
  if (!s) return core::AbortLogged(c, 500, "Failed to load appointment settings", "error", s.error(), "foodbank_id", fbID);
  auto [counts, err] = CountActiveFulfillmentTypes(fbID);
  if (err) {
    logging::Warn(c.Ctx(), "Failed to count active fulfillment types", "error", *err, "foodbank_id", fbID);
    // The settings are still answered when the count fails; the counts are reset first so that
    // nothing half filled is sent.
    counts = {};
  }
  s->ActivePickupTypeCount = counts.Pickup;
  s->ActiveDeliveryTypeCount = counts.Delivery;
  c.JSON(200, *s);
}

// The stored record is loaded first because the merge, the permission check and the type check all
// compare against it. Nothing is written until every check has passed.
void putAppointmentSettings_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stored = getAppointmentSettings_DB(fbID);
  if (!stored) {
    return core::AbortLogged(c, 500, "Failed to load appointment settings", "error", stored.error(), "foodbank_id", fbID);
  }
  auto next = c.BindJSON<AppointmentSettings>();
  if (!next) return abortInvalidRequest(c);
  carryForwardUnsetSettings(*next, *stored);
  // From here on a failing check has already sent its own answer, so the handler only returns.
  if (auto fe = validateAppointmentSettings(*next)) return abortForAppointmentFieldError(c, *fe);
  if (!authorizeSettingsChange(c, *next, *stored)) return;
  if (!guardActiveTypesForModes(c, fbID, *next, *stored)) return;
  if (auto st = upsertAppointmentSettings_DB(fbID, *next); !st) {
    return core::AbortLogged(c, 500, "Failed to save appointment settings", "error", st.error(), "foodbank_id", fbID);
  }
  // Runs after the save, so a refused or failed change leaves no entry. The stored record is still
  // the copy loaded before the save, which makes it the "before" state.
  recordAppointmentConfigAudit(c, "APPOINTMENT_SETTINGS_UPDATE", "changed the appointment settings",
                               nlohmann::ordered_json(*stored), nlohmann::ordered_json(*next));
  c.JSON(200, *next);
}

}  // namespace appointments
