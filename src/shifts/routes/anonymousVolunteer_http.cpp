// Staff list, read, create and edit anonymous volunteers, switch them inactive and re-send the
// e-mail confirmation link.
#include "shifts/routes/anonymousVolunteer_http.h"

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "auditLog/audit_log.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/http.h"
#include "shifts/anonymousVolunteer.h"
#include "shifts/routes/anonymousVolunteerConsent.h"
#include "shifts/routes/anonymousVolunteerEmail.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

nlohmann::ordered_json anonErrorBody(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }

// The handlers call this after their main step has succeeded. The result of the audit write is
// dropped, so a failure there does not change the answer.
void anonAudit(http::Context& c, int64_t volunteerID, int64_t fbID, const std::string& action, const std::string& message) {
  (void)auditLog::RecordActionWithRefs(message, action, volunteerID, fbID, c.ClientIP(), nullptr, {});
}

// The record's JSON form as a body: every key of the record must have its type (null reads as
// absent), unknown keys are ignored, and only the staff-editable fields are taken.
base::Result<AnonymousVolunteer> readAnonBody(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return base::Fail(body.error());
  if (!body->is_object()) return base::Fail("body is not a JSON object", "json");
  // One letter for each key: s is text, i a whole number, b a boolean and n any number, so 5.5 is
  // refused for total_shifts but taken for total_hours. Keys that staff cannot edit, such as id
  // and created_at, are checked here and then ignored, so a client may send back the whole record
  // it was given.
  static const std::vector<std::pair<std::string_view, char>> kinds = {
      {"id", 'i'},          {"foodbank_id", 'i'},         {"first_name", 's'},
      {"last_name", 's'},   {"email", 's'},               {"phone", 's'},
      {"notes", 's'},       {"email_consent_status", 'i'}, {"consent_requested_at", 's'},
      {"consent_confirmed_at", 's'}, {"unsubscribed_at", 's'}, {"is_active", 'b'},
      {"linked_volunteer_id", 'i'}, {"created_by", 'i'},    {"created_at", 's'},
      {"updated_at", 's'},  {"total_shifts", 'i'},        {"total_hours", 'n'},
      {"shift_minutes_volunteered", 'n'}};
  for (const auto& [key, kind] : kinds) {
    auto it = body->find(std::string(key));
    if (it == body->end() || it->is_null()) continue;
    const bool ok = kind == 's'   ? it->is_string()
                    : kind == 'i' ? it->is_number_integer()
                    : kind == 'b' ? it->is_boolean()
                                  : it->is_number();
    if (!ok) return base::Fail(fmt::format("{} has the wrong type", key), "json");
  }
  // Absent and null both become an empty string, so the callers cannot tell a field that was left
  // out from one that was cleared. get<std::string> throws on other types; the loop above has
  // already refused those.
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it == body->end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  // Just the five fields below are filled from the body. The id, food bank, active flag and
  // consent state keep their defaults, so callers must lay this over a real record with
  // applyStaffEditableFields and not store it as it is.
  AnonymousVolunteer in;
  in.FirstName = text("first_name");
  in.LastName = text("last_name");
  in.Email = text("email");
  in.Phone = text("phone");
  in.Notes = text("notes");
  // The names, e-mail and phone are bounded by the record's validation, with its own texts.
  if (auto st = http::checkTextLimit("notes", in.Notes, http::kTextColumn); !st) return base::Fail(st.error());
  return in;
}

// Marks a record whose address proved to have unsubscribed here before; a failure is only logged.
void markUnsubscribed(http::Context& c, const AnonymousVolunteer& a) {
  // Works from the record's own ID and FoodbankID, so a new record needs its ID filled in from the
  // insert before it is passed here. Only the database row is changed, not the object the caller
  // holds.
  if (auto st = markAnonymousVolunteerUnsubscribed_DB(a.ID, a.FoodbankID); !st) {
    logging::Error(c.Ctx(), "Error marking anonymous volunteer unsubscribed", "foodbank_id", a.FoodbankID,
                   "anonymous_volunteer_id", a.ID, "error", st.error());
  }
}

// Gives two shapes of body: the bare record when there is nothing to report, otherwise an object
// with the record under "volunteer" and the text under "warning". A client has to look for the
// warning key before it reads the fields.
nlohmann::ordered_json withWarning(const AnonymousVolunteer& a, const std::string& warning) {
  if (warning.empty()) return nlohmann::ordered_json(a);
  return nlohmann::ordered_json{{"volunteer", a}, {"warning", warning}};
}

}  // namespace

// Used by the shift and upgrade handlers as well. "abc", "0" and "-3" are all answered with 400
// here, so a caller that gets an empty result just returns.
std::optional<int64_t> getAnonIDFromRequest(http::Context& c) {
  auto id = core::parseDecimalInt(c.Param("anonID"));
  if (!id || *id <= 0) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return *id;
}

void listAnonymousVolunteers_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Only the exact text "true" counts. A missing parameter, "1" or "True" leaves the inactive
  // records out.
  const bool includeInactive = c.Query("includeInactive").value_or("") == "true";
  auto list = listAnonymousVolunteers_DB(fbID, includeInactive);
  if (!list) {
    logging::Error(c.Ctx(), "Error listing anonymous volunteers", "foodbank_id", fbID, "error", list.error());
    return c.AbortWithStatus(500);
  }
  // Starts as an array so that a food bank without volunteers gets [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : *list) out.push_back(a);
  c.JSON(200, out);
}

void getAnonymousVolunteer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = getAnonIDFromRequest(c);
  if (!id) return;
  auto a = getAnonymousVolunteerByID_DB(*id, fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer", "foodbank_id", fbID, "anonymous_volunteer_id", *id,
                   "error", a.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, nlohmann::ordered_json(*a));
}

// The order matters: the fields are validated, the consent flow yields a token, the insert stores
// record and token together, and only then is the confirmation requested, because the link in that
// e-mail is of no use until its token is stored. Once the record is saved, an e-mail problem no
// longer fails the request; it becomes a warning in the 201 answer.
void createAnonymousVolunteer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto in = readAnonBody(c);
  if (!in) {
    logging::Error(c.Ctx(), "Invalid anonymous volunteer payload", "error", in.error());
    return c.AbortWithStatus(400);
  }
  // Starts from a fresh record whose food bank comes from the request. A foodbank_id in the body
  // is checked for its type and has no other effect.
  AnonymousVolunteer a;
  a.FoodbankID = fbID;
  a.IsActive = true;
  a.applyStaffEditableFields(*in);
  if (auto st = a.Validate(); !st) return c.AbortWithStatusJSON(400, anonErrorBody(st.error().message));
  // An empty token means there is no confirmation to request; the test after the insert relies on
  // this.
  const std::string token = startConsentFlowForNewRecord(a);
  auto id = insertAnonymousVolunteer_DB(a, token, volunteer->ID);
  if (!id) {
    logging::Error(c.Ctx(), "Error creating anonymous volunteer", "foodbank_id", fbID, "error", id.error());
    return c.AbortWithStatus(500);
  }
  // The steps below work on this object, and marking it unsubscribed needs the new id. It is also
  // the object sent back to the client.
  a.ID = *id;
  anonAudit(c, volunteer->ID, fbID, "ANONYMOUS_VOLUNTEER_CREATE", "Created anonymous volunteer " + a.FullName());
  std::string warning;
  if (!token.empty()) {
    if (auto st = sendConsentRequest(a, token); !st) {
      // This error is a refusal and not a delivery problem: the address unsubscribed at this food
      // bank earlier. The new record is marked to match and staff are told to ask the person,
      // whereas other errors are logged and point to Resend confirmation.
      if (st.error() == ErrAddressUnsubscribed) {
        markUnsubscribed(c, a);
        warning =
            "The volunteer was saved, but this email address previously unsubscribed from this food bank's emails, so "
            "no confirmation was sent. Ask them directly before using a different address.";
      } else {
        logging::Error(c.Ctx(), "Error sending consent request email", "foodbank_id", fbID, "anonymous_volunteer_id",
                       a.ID, "error", st.error());
        warning = "The volunteer was saved, but the confirmation email could not be sent. Use Resend confirmation to "
                  "try again.";
      }
    }
  }
  c.JSON(201, withWarning(a, warning));
}

// Lays the edited fields over the stored record and saves it. Only a changed e-mail address starts
// a new consent flow; an edit to the notes or phone leaves the token empty, so no confirmation
// goes out. As on creation, the save comes before the e-mail, and a failed e-mail becomes a
// warning.
void updateAnonymousVolunteer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto id = getAnonIDFromRequest(c);
  if (!id) return;
  auto in = readAnonBody(c);
  if (!in) {
    logging::Error(c.Ctx(), "Invalid anonymous volunteer payload", "error", in.error());
    return c.AbortWithStatus(400);
  }
  auto a = getAnonymousVolunteerByID_DB(*id, fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer for update", "foodbank_id", fbID,
                   "anonymous_volunteer_id", *id, "error", a.error());
    return c.AbortWithStatus(500);
  }
  // Stops before the edited fields are applied, so a record that is already linked to an account
  // stays as it was.
  if (a->IsUpgraded()) {
    return c.AbortWithStatusJSON(409, anonErrorBody("This volunteer has been upgraded to a full profile and is read-only."));
  }
  // Applying the fields replaces the loaded values, so whether the address changed has to be
  // learned from this call; afterwards the old address is gone from the object.
  const bool emailChanged = a->applyStaffEditableFields(*in);
  if (auto st = a->Validate(); !st) return c.AbortWithStatusJSON(400, anonErrorBody(st.error().message));
  std::string token;
  if (emailChanged) token = startConsentFlowForEmailChange(*a);
  // Takes the flag beside the token, so the save is told of an address change even when the token
  // is empty.
  if (auto st = updateAnonymousVolunteer_DB(*a, token, emailChanged); !st) {
    logging::Error(c.Ctx(), "Error updating anonymous volunteer", "foodbank_id", fbID, "anonymous_volunteer_id", *id,
                   "error", st.error());
    return c.AbortWithStatus(500);
  }
  anonAudit(c, volunteer->ID, fbID, "ANONYMOUS_VOLUNTEER_UPDATE", "Updated anonymous volunteer " + a->FullName());
  std::string warning;
  if (!token.empty()) {
    if (auto st = sendConsentRequest(*a, token); !st) {
      if (st.error() == ErrAddressUnsubscribed) {
        markUnsubscribed(c, *a);
        warning = "Saved, but this email address previously unsubscribed from this food bank's emails, so no "
                  "confirmation was sent.";
      } else {
        logging::Error(c.Ctx(), "Error sending consent request email after email change", "foodbank_id", fbID,
                       "anonymous_volunteer_id", *id, "error", st.error());
        warning = "Saved, but the confirmation email could not be sent. Use Resend confirmation to try again.";
      }
    }
  }
  // Read again because the row may have changed since the object was filled: markUnsubscribed, for
  // one, writes only to the database. The answer then shows the stored state.
  auto reread = getAnonymousVolunteerByID_DB(*id, fbID);
  if (!reread) {
    logging::Error(c.Ctx(), "Error reloading anonymous volunteer after update", "foodbank_id", fbID,
                   "anonymous_volunteer_id", *id, "error", reread.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, withWarning(*reread, warning));
}

// Switches the flag without loading the record first, so a missing record shows up as the update's
// no-rows error and is answered with 404. This is also why the audit text names the id and not the
// person.
void setAnonymousVolunteerActive_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto id = getAnonIDFromRequest(c);
  if (!id) return;
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return c.AbortWithStatus(400);
  auto it = body->find("is_active");
  // A missing key, null or the text "true" is refused. Reading a missing key as false would
  // deactivate a volunteer because of a malformed body.
  if (it == body->end() || !it->is_boolean()) return c.AbortWithStatus(400);
  const bool active = it->get<bool>();
  if (auto st = setAnonymousVolunteerActive_DB(*id, fbID, active); !st) {
    if (isNoRows(st.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error setting anonymous volunteer active flag", "foodbank_id", fbID,
                   "anonymous_volunteer_id", *id, "error", st.error());
    return c.AbortWithStatus(500);
  }
  anonAudit(c, volunteer->ID, fbID, "ANONYMOUS_VOLUNTEER_SET_ACTIVE",
        fmt::format("{} anonymous volunteer {}", active ? "Reactivated" : "Deactivated", *id));
  c.Status(204);
}

// Passes the refusals one after another: the record's consent status, the daily limit, then an
// earlier unsubscribe of the address. The token is replaced only after all three, so a request
// refused by one of them leaves the stored token alone.
void resendAnonymousVolunteerConsent_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto id = getAnonIDFromRequest(c);
  if (!id) return;
  auto a = getAnonymousVolunteerByID_DB(*id, fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer for consent resend", "foodbank_id", fbID,
                   "anonymous_volunteer_id", *id, "error", a.error());
    return c.AbortWithStatus(500);
  }
  // Each of the three listed states has its own reason for refusal. Any other status goes on to
  // the resend.
  switch (a->EmailConsentStatus) {
    case ANON_CONSENT_NONE:
      return c.AbortWithStatusJSON(400, anonErrorBody("This volunteer has no email address on file."));
    case ANON_CONSENT_CONFIRMED:
      return c.AbortWithStatusJSON(409, anonErrorBody("This volunteer has already confirmed their email."));
    case ANON_CONSENT_UNSUBSCRIBED:
      return c.AbortWithStatusJSON(
          409, anonErrorBody("This volunteer unsubscribed. To contact them again, enter a new email address with their "
                         "permission."));
    default: break;
  }
  auto allowance = checkConsentResendAllowed(*id);
  // If the limit cannot be checked, nothing is sent. Going on would let e-mails past the daily
  // maximum whenever the check fails.
  if (!allowance) {
    return c.AbortWithStatusJSON(503, anonErrorBody("Could not verify the resend limit right now. Please try again shortly."));
  }
  if (!allowance->allowed) {
    return c.AbortWithStatusJSON(
        429, anonErrorBody("This volunteer has already been sent the maximum number of confirmation emails today."));
  }
  // The switch above saw only this record's status. This asks about the address across the food
  // bank, since the same address may have unsubscribed under another record.
  auto refused = isAddressUnsubscribedAtFoodbank_DB(fbID, a->Email, a->ID);
  if (!refused) {
    logging::Error(c.Ctx(), "Error checking unsubscribe suppression", "foodbank_id", fbID, "anonymous_volunteer_id",
                   *id, "error", refused.error());
    return c.AbortWithStatus(500);
  }
  if (*refused) {
    // Brings this record into line with the earlier unsubscribe, so that its own status tells
    // staff why nothing is sent.
    markUnsubscribed(c, *a);
    return c.AbortWithStatusJSON(409, anonErrorBody("This email address previously unsubscribed from this food bank's "
                                                "emails. Ask them directly before contacting them again."));
  }
  const std::string token = newConsentToken();
  auto rotated = rotateAnonymousVolunteerConsentToken_DB(*id, fbID, token);
  if (!rotated) {
    logging::Error(c.Ctx(), "Error rotating consent token", "foodbank_id", fbID, "anonymous_volunteer_id", *id,
                   "error", rotated.error());
    return c.AbortWithStatus(500);
  }
  // False without an error means the token was not replaced. The new token is then not stored, and
  // an e-mail carrying it would hold a link that confirms nothing.
  if (!*rotated) return c.AbortWithStatusJSON(409, anonErrorBody("This volunteer cannot be sent a confirmation email."));
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error loading foodbank for consent resend", "foodbank_id", fbID, "error", fb.error());
    return c.AbortWithStatus(500);
  }
  // Sends the e-mail directly and not through sendConsentRequest, because the unsubscribe check
  // was made above. Sending is the whole purpose of this request, so a failure is answered with
  // 502, where creating and editing only add a warning to a record already saved.
  if (auto st = sendAnonymousVolunteerConsentEmail(*a, *fb, token); !st) {
    logging::Error(c.Ctx(), "Error resending consent request email", "foodbank_id", fbID, "anonymous_volunteer_id",
                   *id, "error", st.error());
    return c.AbortWithStatusJSON(502, anonErrorBody("The confirmation email could not be sent. Please try again shortly."));
  }
  // Written only once the send has succeeded, so the audit log does not claim a resend that
  // failed.
  anonAudit(c, volunteer->ID, fbID, "ANONYMOUS_VOLUNTEER_RESEND_CONSENT",
        "Resent email confirmation to anonymous volunteer " + a->FullName());
  c.JSON(200, nlohmann::ordered_json{{"sent", true}, {"remaining_today", allowance->remaining}});
}

}  // namespace shifts
