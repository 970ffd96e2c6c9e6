// Joining a food bank, the member lists, approval and removal.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

void checkPermissionViewVolunteers(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_VOLUNTEERS); }
void checkPermissionVolunteerSignup(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_APPROVE_VOLUNTEER_SIGNUP);
}
void checkPermissionRemoveVolunteer(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_REMOVE_VOLUNTEER); }

void handleVolunteerFoodbankSignup_HTTP(http::Context& c) {
  auto arg = core::getQueryStrAsInt64(c, "foodbank_id");
  // The parameter has three outcomes: an error for text that isn't a number, a success with
  // present unset when it is missing, and a value. The first two both answer 400, but only the
  // missing case records a message here.
  if (arg && !arg->present) {
    c.Error(fmt::format("query string {} missing", "foodbank_id"));
    c.AbortWithStatus(400);
    return;
  }
  if (!arg) {
    c.AbortWithStatus(400);
    return;
  }
  auto v = core::getContextObject<std::shared_ptr<accounts::Volunteer>>(c, "volunteer");
  // Covers both an absent context entry and an entry that holds a null pointer. Neither is the
  // sender's doing, so the answer is 500.
  if (!v || !*v) {
    c.AbortWithStatus(500);
    return;
  }
  if (auto st = (*v)->signupToFoodbankByID(arg->value); !st) {
    return core::AbortLogged(c, 500, "Error signing up volunteer to foodbank", "username", (*v)->UserName,
                             "foodbank_id", arg->value, "error", st.error());
  }
  c.Status(204);
}

namespace {

// Shared body of the two list routes, which differ only in the function passed in. It is a plain
// function pointer, so a new list needs exactly this signature and can't be a lambda that
// captures.
void serveVolunteerList(http::Context& c, base::Result<std::vector<accounts::Volunteer>> (*list)(const FoodBank&)) {
  auto fb = getRequestFoodbank(c, getFBIDFromRequest(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  auto vols = list(*fb);
  if (!vols) {
    return core::AbortLogged(c, 400, "Error getting volunteers from DB", "error", vols.error());
  }
  c.JSON(200, nlohmann::ordered_json(*vols));
}

}  // namespace

void handleFoodbankViewVolunteers_HTTP(http::Context& c) { serveVolunteerList(c, GetVolunteers); }
void handleFoodbankViewNewVolunteers_HTTP(http::Context& c) { serveVolunteerList(c, getNewVolunteers); }

// The approval decision has to be stated, while the admin flag may be left out. All parameters are
// checked before anything is changed, and the audit entry is written once the change has
// succeeded.
void handleVolunteerFoodbankAproval_HTTP(http::Context& c) {
  auto approved = core::getQueryStrAsBool(c, "volunteer_aproved");
  // A missing value isn't read as a refusal: approving and rejecting both go through this route,
  // so guessing could reject someone by accident.
  if (!approved.present) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Missing query str", "query_param", "volunteer_aproved");
  }
  auto admin = core::getQueryStrAsBool(c, "volunteer_is_admin");
  // Only logged. The approval then goes ahead with admin.value, which the message says is false,
  // so leaving the parameter out doesn't make anyone an admin.
  if (!admin.present) logging::Info(c.Ctx(), "Missing query str, assuming false", "query_param", "volunteer_is_admin");
  auto fb = getRequestFoodbank(c, getFBIDFromRequest(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  auto target = core::getQueryStrAsInt64(c, "volunteer_id");
  // A missing ID is logged at Info level; text that isn't a number takes the branch below, which
  // also logs the parse error. Both answer 400.
  if (target && !target->present) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Query param is missing from query str", "query_param",
                             "volunteer_id");
  }
  if (!target) {
    return core::AbortLogged(c, 400, "Error parsing value of query param to int", "query_param", "volunteer_id",
                             "error", target.error());
  }
  if (auto st = fb->approveVolunteer(target->value, approved.value, admin.value); !st) {
    return core::AbortLogged(c, 500, "Error approving volunteer", "error", st.error());
  }
  auto actor = accounts::getVolunteerObjectForRequst(c);
  if (!actor) return;
  // Both sides are named by ID, as in "Volunteer 3 set volunteer 8 in foodbank 2 to approved=true,
  // admin=false".
  const std::string message = fmt::format("Volunteer {} set volunteer {} in foodbank {} to approved={}, admin={}",
                                          actor->ID, target->value, fb->ID, approved.value, admin.value);
  // The refs hold the actor and the target, so the entry is tied to both volunteers. The approval
  // is already done at this point, so a failure to record it is logged and the reply stays 204.
  if (auto st = auditLog::RecordActionWithRefs(message, "PERMISSION", actor->ID, fb->ID, c.ClientIP(), nullptr,
                                               auditLog::RefsForIDs("volunteer", {actor->ID, target->value}));
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for volunteer approval", "error", st.error());
  }
  c.Status(204);
}

// Removal can be repeated: a second request for the same volunteer finds no membership and also
// answers 204.
void HandleRemoveVolunteerFromFoodbank_HTTP(http::Context& c) {
  auto target = core::getPathParamAsInt64(c, "volunteerID");
  if (!target) {
    return core::AbortLogged(c, 400, "Error parsing target volunteer id", "error", target.error());
  }
  auto actor = core::getContextObject<std::shared_ptr<accounts::Volunteer>>(c, "volunteer");
  const int64_t fbID = getFBIDFromRequest(c);
  // The order matters: actor is tested before it is dereferenced. An ID of 0 or below is treated
  // as no food bank.
  if (!actor || !*actor || fbID <= 0) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Volunteer or FBID are invalid");
  }
  // A bare object with just the ID set, used to ask about membership without first loading the
  // volunteer.
  accounts::Volunteer targetVolunteer;
  targetVolunteer.ID = *target;
  auto member = targetVolunteer.BelongsToFB(fbID);
  if (!member) {
    return core::AbortLogged(c, 500, "Error verifying target belongs to foodbank", "error", member.error());
  }
  if (!*member) {
    logging::Info(c.Ctx(), "Target does not belong to foodbank, sending okay", "target_volunteer_id", *target);
    c.Status(204);
    return;
  }
  // The actor's ID and the client's address go along with the removal, so it knows who asked for
  // it and from where.
  if (auto st = removeVolunteerFromFoodbank_DB(fbID, *target, (*actor)->ID, c.ClientIP(), nullptr); !st) {
    return core::AbortLogged(c, 500, "Error removing volunteer from foodbank", "error", st.error());
  }
  c.Status(204);
}

}  // namespace foodbanks
