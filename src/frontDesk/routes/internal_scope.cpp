/*
 * Settles which member and household an internal request acts for, and keeps appointment access
 * within that household. The resolved scope is what requireFamilyAppointment compares a loaded
 * appointment with. Functions that return an optional have already answered the request when they
 * return none, so their callers only return. abortForInternalAppointmentError works the other way:
 * it returns true when it has answered and false when the error is still the caller's to handle.
 */
#include "frontDesk/routes/internal_scope.h"

#include <nlohmann/json.hpp>

#include "core/abort.h"
#include "database/database.h"
#include "http/http.h"
#include "orders/routes/internal_api.h"

namespace frontDesk {

namespace {
void notFound(http::Context& c, const char* message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = "not_found";
  body["message"] = message;
  c.AbortWithStatusJSON(404, body);
}
}  // namespace

// The member and the household both live, the household the food bank's.
constexpr std::string_view kSelectScopeMember =
    "SELECT m.id, m.FamilyID, m.FirstName, m.email FROM members m JOIN family f ON f.id = m.FamilyID "
    "WHERE m.id = ? AND f.fbID = ? AND m.deleted_at IS NULL AND f.deleted_at IS NULL";

std::optional<internalAppointmentScope> resolveInternalAppointmentScope(http::Context& c, int64_t fbID,
                                                                        int64_t memberID) {
  // Refuses IDs that are not positive before the flag or the database is read.
  if (fbID <= 0 || memberID <= 0) {
    c.AbortWithStatusJSON(400, {{"error", "fbID and memberID are required"}});
    return std::nullopt;
  }
  auto on = appointments::appointmentsEnabledForFB(fbID);
  if (!on) {
    core::AbortLogged(c, 500, "Failed to read appointments feature flag", "error", on.error(), "foodbank_id", fbID);
    return std::nullopt;
  }
  if (!*on) {
    c.AbortWithStatusJSON(403, {{"error", "feature_disabled"}});
    return std::nullopt;
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    core::AbortLogged(c, 500, "Failed to get database", "error", db.error(), "foodbank_id", fbID);
    return std::nullopt;
  }
  internalAppointmentScope s;
  std::optional<std::string> email;
  // The arguments follow the placeholders, member first and food bank second, and the Scan targets
  // follow the selected columns. Changing the query means changing this line with it. The address
  // is read into an optional because the column may be null.
  auto st = (*db)->QueryRow(kSelectScopeMember, memberID, fbID).Scan(s.MemberID, s.FamilyID, s.FirstName, email);
  if (!st) {
    // No row can mean an unknown member, a deleted member or household, or a household of another
    // food bank. All of them answer the same 404.
    if (st.error() == database::ErrNoRows) {
      notFound(c, "member not found");
    } else {
      core::AbortLogged(c, 500, "Failed to resolve internal appointment scope", "error", st.error(), "foodbank_id",
                        fbID);
    }
    return std::nullopt;
  }
  s.FBID = fbID;
  s.Email = email.value_or("");
  return s;
}

std::optional<internalAppointmentScope> internalScopeFromQuery(http::Context& c) {
  return resolveInternalAppointmentScope(c, orders::queryParamAsInt(c, "fbID"), orders::queryParamAsInt(c, "memberID"));
}

// Maps a known appointment error to its status and code. For ErrSlotFull that is 409 with
// "slot_full". An error outside the table gets no answer here.
bool abortForInternalAppointmentError(http::Context& c, const base::Error& e) {
  struct Row {
    const base::Error* value;
    int status;
    const char* code;
  };
  // Every refusal is a 404 or a 409 here, also those the staff routes answer with 400.
  static const Row table[] = {
      {&appointments::ErrAppointmentNotFound, 404, "not_found"},
      {&appointments::ErrTypeUnavailable, 404, "not_found"},
      {&appointments::ErrSlotFull, 409, "slot_full"},
      {&appointments::ErrFamilyCapReached, 409, "family_cap_reached"},
      {&appointments::ErrSlotInvalid, 409, "slot_invalid"},
      {&appointments::ErrBeyondBookingWindow, 409, "beyond_booking_window"},
      {&appointments::ErrPastDate, 409, "past_date"},
      {&appointments::ErrNotCancellable, 409, "not_cancellable"},
      {&appointments::ErrNotReschedulable, 409, "not_reschedulable"},
  };
  for (const auto& r : table) {
    if (!appointments::isAppointmentError(e, *r.value)) continue;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = r.code;
    // The text comes from the error passed in, not from the table's entry, so any detail it
    // carries reaches the client.
    body["message"] = e.message;
    c.AbortWithStatusJSON(r.status, body);
    return true;
  }
  return false;
}

// Loads by food bank first and then compares households. An appointment with no FamilyID belongs
// to no household and is refused as well.
std::optional<appointments::Appointment> requireFamilyAppointment(http::Context& c,
                                                                   const internalAppointmentScope& scope,
                                                                   int64_t apptID) {
  auto a = appointments::getAppointmentByID_DB(scope.FBID, apptID);
  if (!a) {
    if (appointments::isAppointmentError(a.error(), appointments::ErrAppointmentNotFound)) {
      notFound(c, "appointment not found");
    } else {
      core::AbortLogged(c, 500, "Failed to load appointment", "error", a.error(), "appointment_id", apptID);
    }
    return std::nullopt;
  }
  // Another household's appointment answers as a missing one.
  if (!a->FamilyID || *a->FamilyID != scope.FamilyID) {
    notFound(c, "appointment not found");
    return std::nullopt;
  }
  return std::move(*a);
}

}  // namespace frontDesk
