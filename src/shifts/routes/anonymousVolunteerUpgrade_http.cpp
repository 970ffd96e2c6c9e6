// Staff link an anonymous volunteer to an existing member, or invite them to make an account.
#include <utility>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/request_params.h"
#include "http/http.h"
#include "shifts/anonymousVolunteerShift.h"
#include "shifts/routes/anonymousVolunteerInvite.h"
#include "shifts/routes/anonymousVolunteer_http.h"

namespace shifts {
namespace {

nlohmann::ordered_json upgradeErrorBody(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }

// The invitation branch of upgradeAnonymousVolunteer_HTTP, which has already refused upgraded
// records. Nothing is linked here: the history moves when the invitation is accepted, in
// linkAnonymousVolunteerOnInviteAccept, hence 202 and not 200.
void handleAnonymousVolunteerInviteUpgrade(http::Context& c, const AnonymousVolunteer& a,
                                           const accounts::Volunteer& actor, int64_t fbID) {
  // createVolunteerInviteForAnonymous refuses an empty address too, but its errors become the
  // general 502 below. Testing first gives staff a 400 that says what to do.
  if (normalizeEmail(a.Email).empty()) {
    return c.AbortWithStatusJSON(400, upgradeErrorBody("This volunteer has no email address, so an invite cannot be sent. "
                                                "Add one first, or link them to an existing volunteer."));
  }
  // The invitation is itself an e-mail to this address, so an earlier unsubscribe stops it as
  // well.
  if (a.EmailConsentStatus == ANON_CONSENT_UNSUBSCRIBED) {
    return c.AbortWithStatusJSON(
        409, upgradeErrorBody("This volunteer unsubscribed from emails. Ask them directly before inviting them again."));
  }
  auto written = createVolunteerInviteForAnonymous(c.Ctx(), a, actor, fbID);
  if (!written) {
    logging::Error(c.Ctx(), "Error creating volunteer invite for anonymous volunteer", "foodbank_id", fbID,
                   "anonymous_volunteer_id", a.ID, "error", written.error());
    return c.AbortWithStatusJSON(502, upgradeErrorBody("The invite could not be sent. Please try again shortly."));
  }
  (void)auditLog::RecordActionWithRefs("Sent volunteer invite to anonymous volunteer " + a.FullName(),
                                       "ANONYMOUS_VOLUNTEER_INVITE", actor.ID, fbID, c.ClientIP(), nullptr, {});
  c.JSON(202, nlohmann::ordered_json{{"invited", true},
                                     {"invite_id", *written},
                                     {"message", "Invite sent. Their shift history will move across when they accept it."}});
}

}  // namespace

// Takes either a volunteer to link or a request to invite, and settles the shape of the body
// before any record is read. {"volunteer_id": 12} links at once and returns the result of the
// move; {"invite": true} goes to the invitation branch. A null value counts as a key left out.
void upgradeAnonymousVolunteer_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto id = getAnonIDFromRequest(c);
  if (!id) return;
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return c.AbortWithStatus(400);
  std::optional<int64_t> target;
  bool invite = false;
  // The JSON library keeps parsed non-negative integers as unsigned, so the range test is needed
  // for those alone; without it get<int64_t> would turn 2^63 into a negative id. 12.0 is parsed as
  // a float and fails the integer test.
  if (auto it = body->find("volunteer_id"); it != body->end() && !it->is_null()) {
    // A volunteer id is a BIGINT: 2^63 names no one and is refused with the other bad bodies.
    if (!it->is_number_integer() || (it->is_number_unsigned() && !std::in_range<int64_t>(it->get<uint64_t>()))) {
      return c.AbortWithStatus(400);
    }
    target = it->get<int64_t>();
  }
  if (auto it = body->find("invite"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return c.AbortWithStatus(400);
    invite = it->get<bool>();
  }
  // An invite of false is no choice: {"invite": false} alone is refused here, while
  // {"volunteer_id": 12, "invite": false} is a plain link.
  if (!target && !invite) {
    return c.AbortWithStatusJSON(400, upgradeErrorBody("Choose an existing volunteer to link, or send an invite."));
  }
  if (target && invite) {
    return c.AbortWithStatusJSON(400, upgradeErrorBody("Choose either an existing volunteer or an invite, not both."));
  }
  auto a = getAnonymousVolunteerByID_DB(*id, fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer for upgrade", "foodbank_id", fbID,
                   "anonymous_volunteer_id", *id, "error", a.error());
    return c.AbortWithStatus(500);
  }
  // Tested before the two ways part, so neither an invitation nor a second link can start from a
  // record that is already linked.
  if (a->IsUpgraded()) {
    return c.AbortWithStatusJSON(409, upgradeErrorBody("This volunteer has already been upgraded to a full profile."));
  }
  // After this line target holds a value: a body with neither choice was refused above, and the
  // invitation case returns here. The *target uses below depend on that.
  if (invite) return handleAnonymousVolunteerInviteUpgrade(c, *a, *volunteer, fbID);
  auto r = upgradeAnonymousVolunteer(c.Ctx(), *id, *target, fbID);
  if (!r) {
    logging::Error(c.Ctx(), "Error upgrading anonymous volunteer", "foodbank_id", fbID, "anonymous_volunteer_id", *id,
                   "volunteer_id", *target, "error", r.error());
    return c.AbortWithStatusJSON(409, upgradeErrorBody(r.error().message));
  }
  (void)auditLog::RecordActionWithRefs(
      fmt::format("Upgraded anonymous volunteer {} to volunteer profile {}", a->FullName(), *target),
      "ANONYMOUS_VOLUNTEER_UPGRADE", volunteer->ID, fbID, c.ClientIP(), nullptr, {});
  c.JSON(200, nlohmann::ordered_json(*r));
}

}  // namespace shifts
