// The household operation routes: move members, delete a member, merge households and move an
// order (each as a dry run or for real), the restores, and the lists of what can be restored.
#include <charconv>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "appointments/appointment_config.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "foodbanks/foodbank.h"
#include "householdOperations/familyOperations.h"
#include "householdOperations/routes/answer.h"
#include "householdOperations/routes/route_steps.h"
#include "http/bind.h"
#include "http/http.h"

namespace householdOperations {
namespace {

// The choices that are compared with fixed words.
constexpr http::TextLimit kChoiceLimit = http::varchar(64);

// An absent or null key gives an empty list. Ids keep the order in which they were sent, and
// duplicates are kept too, so the operation that receives the list sees it exactly as the client
// wrote it.
std::vector<int64_t> idList(const nlohmann::ordered_json& j, const char* key) {
  std::vector<int64_t> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) http::refuseField(key, "must be a list");
  for (size_t i = 0; i < it->size(); ++i) out.push_back(http::intValue<int64_t>((*it)[i], fmt::format("{}[{}]", key, i)));
  return out;
}

// Reads an object such as {"41":"…","42":"…"} into a map from member id to the chosen word. The
// keys arrive as strings, because JSON has no others, and have to be parsed into numbers here.
std::map<int64_t, std::string> bucketMap(const nlohmann::ordered_json& j, const char* key) {
  std::map<int64_t, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) http::refuseField(key, "must be an object of member ids");
  for (auto e = it->begin(); e != it->end(); ++e) {
    const std::string& k = e.key();
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    // Both tests are needed. from_chars reads "12a" as 12 without an error and stops at the a,
    // which only the end test catches; an empty key, a leading space or a number too large for 64
    // bits sets ec instead.
    if (ec != std::errc{} || end != k.data() + k.size()) {
      http::refuseField(key, fmt::format("key {} is not a member id", base::Quoted(k)));
    }
    // Keys that differ as text can name the same member: "7" and "07" both parse to 7, and the
    // later one replaces the earlier.
    out[id] = http::textValue(e.value(), fmt::format("{}[{}]", key, k), kChoiceLimit);
  }
  return out;
}

// Has to run before any field is read. Looking up a key in an array or a number finds nothing, so
// idList and bucketMap would take such a body for one that merely leaves their keys out.
void requireObject(const nlohmann::ordered_json& j) {
  if (!j.is_object()) http::refuseBody(fmt::format("the body must be a JSON object, but is {}", j.type_name()));
}

// DryRun sits beside the input and not in it, because the operation takes it as an argument of its
// own. The other operation requests are laid out in the same way.
struct moveMemberRequest {
  MoveMemberInput in;
  bool DryRun = false;
};
// Reads types and lengths only. Whether the ids and choices make sense together is not judged
// here, and the single member_id and the member_ids list are passed on side by side without being
// merged.
void from_json(const nlohmann::ordered_json& j, moveMemberRequest& r) {
  requireObject(j);
  auto& in = r.in;
  in.MemberID = http::intField<int64_t>(j, "member_id");
  in.MemberIDs = idList(j, "member_ids");
  in.SourceFamilyID = http::intField<int64_t>(j, "source_family_id");
  in.DestFamilyID = http::intField<int64_t>(j, "dest_family_id");
  in.NewFamilyLastName = http::textField(j, "new_family_last_name", kNameLimit);
  in.NewFamilyAddress = http::textField(j, "new_family_address", kAddressLimit);
  in.OrderHandling = http::textField(j, "order_handling", kChoiceLimit);
  in.ReceivingMemberID = http::intField<int64_t>(j, "receiving_member_id");
  in.ClassicAgeBucket = http::textField(j, "classic_age_bucket", kChoiceLimit);
  in.ClassicAgeBuckets = bucketMap(j, "classic_age_buckets");
  in.DeleteEmptiedFamily = http::boolField(j, "delete_emptied_family");
  r.DryRun = http::boolField(j, "dry_run");
}

struct deleteMemberRequest {
  DeleteMemberInput in;
  bool DryRun = false;
};
// Two fields here can ask for the household itself to go, order_handling and
// delete_emptied_family. deleteMember_HTTP looks at both, so a new way to ask for it has to be
// added there as well.
void from_json(const nlohmann::ordered_json& j, deleteMemberRequest& r) {
  requireObject(j);
  auto& in = r.in;
  in.MemberID = http::intField<int64_t>(j, "member_id");
  in.FamilyID = http::intField<int64_t>(j, "family_id");
  in.OrderHandling = http::textField(j, "order_handling", kChoiceLimit);
  in.ReceivingMemberID = http::intField<int64_t>(j, "receiving_member_id");
  in.ClassicAgeBucket = http::textField(j, "classic_age_bucket", kChoiceLimit);
  in.DeleteEmptiedFamily = http::boolField(j, "delete_emptied_family");
  in.AppointmentHandling = http::textField(j, "appointment_handling", kChoiceLimit);
  in.AppointmentReceivingMemberID = http::intField<int64_t>(j, "appointment_receiving_member_id");
  r.DryRun = http::boolField(j, "dry_run");
}

struct mergeFamiliesRequest {
  MergeFamiliesInput in;
  bool DryRun = false;
};
void from_json(const nlohmann::ordered_json& j, mergeFamiliesRequest& r) {
  requireObject(j);
  auto& in = r.in;
  in.MainFamilyID = http::intField<int64_t>(j, "main_family_id");
  in.LosingFamilyID = http::intField<int64_t>(j, "losing_family_id");
  in.MemberIDsToMove = idList(j, "member_ids_to_move");
  in.OrdersMode = http::textField(j, "orders_mode", kChoiceLimit);
  // Assigned only when the key is present and not null. Otherwise the field keeps the value
  // MergeFamiliesInput gives it, which lets the operation's default differ from an explicit false.
  if (auto it = j.find("merge_order_history"); it != j.end() && !it->is_null()) {
    in.MergeOrderHistory = http::boolValue(*it, "merge_order_history");
  }
  in.DeleteLosingFamily = http::boolField(j, "delete_losing_family");
  in.ClassicAgeBuckets = bucketMap(j, "classic_age_buckets");
  in.AppointmentHandling = http::textField(j, "appointment_handling", kChoiceLimit);
  in.AppointmentReceivingMemberID = http::intField<int64_t>(j, "appointment_receiving_member_id");
  r.DryRun = http::boolField(j, "dry_run");
}

struct moveOrderRequest {
  MoveOrderInput in;
  bool DryRun = false;
};
void from_json(const nlohmann::ordered_json& j, moveOrderRequest& r) {
  requireObject(j);
  r.in.OrderID = http::intField<int64_t>(j, "order_id");
  r.in.DestFamilyID = http::intField<int64_t>(j, "dest_family_id");
  r.in.ReceivingMemberID = http::intField<int64_t>(j, "receiving_member_id");
  r.in.ClearMemberAttribution = http::boolField(j, "clear_member_attribution");
  r.DryRun = http::boolField(j, "dry_run");
}

// Shared by both restore routes. Each one uses only its own id, MemberID for a member and FamilyID
// for a household, though both are read from the body whichever route is called.
struct restoreEntityRequest {
  int64_t MemberID = 0;
  int64_t FamilyID = 0;
};
void from_json(const nlohmann::ordered_json& j, restoreEntityRequest& r) {
  requireObject(j);
  r.MemberID = http::intField<int64_t>(j, "member_id");
  r.FamilyID = http::intField<int64_t>(j, "family_id");
}

// True when the volunteer may delete households; otherwise the request is answered.
bool requireDeleteFamilyPermission(http::Context& c, const std::string& reason) {
  auto held = accounts::HasPermission(c, accounts::PERMISSION_DELETE_FAMILY);
  if (!held) {
    // An aborted request has been answered inside the permission lookup, and a second answer must
    // not follow. Every path that returns false has an answer behind it, so callers simply return.
    if (c.IsAborted()) return false;
    core::AbortLogged(c, 500, "Error checking delete-family permission", "error", held.error());
    return false;
  }
  if (*held) return true;
  logging::Info(c.Ctx(), "Family operation blocked: delete-family permission required", "reason", reason);
  answerFoodbankError(c, 403, reason);
  return false;
}

// Turns an operation's error into an answer. The specific kinds are tried first and each logs an
// info line with its reason, since a refusal is an expected outcome. Whatever matches none of them
// falls through to the last line and becomes a 500, so a new kind of refusal needs its own branch
// above it.
void respondFamilyOpError(http::Context& c, const base::Error& err, std::string_view operation) {
  auto rejected = [&](const std::string& reason) {
    logging::Info(c.Ctx(), "Family operation rejected", "operation", operation, "reason", reason);
  };
  // Names the field at fault so that the client can mark it. The same text goes out under both
  // message and error, so clients that read either key can show it.
  if (auto field = appointments::asAppointmentFieldError(err)) {
    rejected(err.message);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["field"] = field->Field;
    body["message"] = field->Message;
    body["error"] = field->Message;
    return c.AbortWithStatusJSON(400, body);
  }
  // Compared by kind and not by message, so the wording may vary. Here error holds a fixed code
  // for the client to test and message the sentence to show, unlike the 400 answers around it,
  // where error is readable text. The status is 409 because the request is well formed but
  // conflicts with the state of the household.
  if (err.kind == appointments::ErrNoHouseholdToTransferTo.kind) {
    rejected(err.message);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "no_household_to_transfer_to";
    body["message"] = "this deletion removes the whole household, so there is nobody to transfer the appointments to";
    return c.AbortWithStatusJSON(409, body);
  }
  // Follows the shape of the field error above, with the field name fixed because this kind
  // concerns just the one choice.
  if (err.kind == appointments::errAppointmentHandlingUnknown.kind) {
    rejected(err.message);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["field"] = "appointment_handling";
    body["message"] = err.message;
    body["error"] = err.message;
    return c.AbortWithStatusJSON(400, body);
  }
  // Ordinary refusals by the operation's own rules. The pointer is null for every other error,
  // which then reaches the 500 below.
  if (const auto* refusal = familyOpValidationError(err)) {
    rejected(refusal->message);
    return answerFoodbankError(c, 400, refusal->message);
  }
  core::AbortLogged(c, 500, "Family operation failed", "operation", operation, "error", err);
}

// The common ending of the operation and restore routes: a failure goes through
// respondFamilyOpError, and a result is converted to JSON and sent with 200. Any type passed here
// therefore needs a to_json that the library can find. Dry runs and real runs end here alike, so
// both answer with the same shape.
template <class Result>
void answer(http::Context& c, const base::Result<Result>& r, std::string_view operation) {
  if (!r) return respondFamilyOpError(c, r.error(), operation);
  nlohmann::ordered_json body = *r;
  c.JSON(200, body);
}

}  // namespace

void checkPermissionMoveMember(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MOVE_MEMBER); }
void checkPermissionMergeFamilies(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MERGE_FAMILIES);
}
void checkPermissionDeleteMember(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_DELETE_MEMBER);
}
void checkPermissionMoveOrder(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MOVE_ORDER); }

// Binds the body, finds the volunteer, checks the extra permission and only then calls MoveMember,
// so a request refused in one of those steps never reaches the operation.
void moveMember_HTTP(http::Context& c) {
  auto req = c.BindJSON<moveMemberRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding move member request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  // The order of the two operands matters: requireDeleteFamilyPermission answers the request when
  // it refuses, so it may run only if deletion was asked for. DryRun is not consulted, which means
  // that a preview of a deletion needs the permission as well.
  if (req->in.DeleteEmptiedFamily &&
      !requireDeleteFamilyPermission(c, "Deleting the emptied family requires the Delete Family permission")) {
    return;
  }
  answer(c, MoveMember(c.Ctx(), core::RequestFoodbankID(c), volunteer->ID, c.ClientIP(), req->in, req->DryRun),
         "move_member");
}

void deleteMember_HTTP(http::Context& c) {
  auto req = c.BindJSON<deleteMemberRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding delete member request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  // Either way of asking for the household's deletion needs the second permission. The word is
  // compared exactly, so a different case does not match here.
  if ((req->in.OrderHandling == "DELETE_FAMILY" || req->in.DeleteEmptiedFamily) &&
      !requireDeleteFamilyPermission(c, "Deleting the family requires the Delete Family permission")) {
    return;
  }
  answer(c, DeleteMember(c.Ctx(), core::RequestFoodbankID(c), volunteer->ID, c.ClientIP(), req->in, req->DryRun),
         "delete_member");
}

void mergeFamilies_HTTP(http::Context& c) {
  auto req = c.BindJSON<mergeFamiliesRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding merge families request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  // A merge that keeps the losing household needs no delete permission; only this flag brings the
  // second check in.
  if (req->in.DeleteLosingFamily &&
      !requireDeleteFamilyPermission(
          c, "Deleting the losing family as part of a merge requires the Delete Family permission")) {
    return;
  }
  answer(c, MergeFamilies(c.Ctx(), core::RequestFoodbankID(c), volunteer->ID, c.ClientIP(), req->in, req->DryRun),
         "merge_families");
}

// Has no second permission check, because the request offers no option that deletes a household.
void moveOrder_HTTP(http::Context& c) {
  auto req = c.BindJSON<moveOrderRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding move order request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  answer(c, MoveOrder(c.Ctx(), core::RequestFoodbankID(c), volunteer->ID, c.ClientIP(), req->in, req->DryRun),
         "move_order");
}

void listDeletedMembers_HTTP(http::Context& c) {
  auto list = families::getDeletedMembersForFoodbank_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error listing deleted members", "error", list.error());
  // Begun as an array so that a food bank without deleted members answers [] and not null.
  auto body = nlohmann::ordered_json::array();
  for (const auto& m : *list) body.push_back(m);
  c.JSON(200, body);
}

void listDeletedFamilies_HTTP(http::Context& c) {
  auto list = getDeletedFamiliesForFoodbank_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error listing deleted families", "error", list.error());
  auto body = nlohmann::ordered_json::array();
  for (const auto& f : *list) body.push_back(f);
  c.JSON(200, body);
}

// Confirms that the member belongs to the request's food bank before restoring, because the id
// comes from the body and could name any member.
void restoreMember_HTTP(http::Context& c) {
  auto req = c.BindJSON<restoreEntityRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding restore member request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // Deleted members have to count here: the one to restore is normally marked deleted, and a check
  // limited to live members would turn away the very requests this route exists for.
  auto belongs = families::verifyMemberBelongsToFB_DB(req->MemberID, fbID, /*includeDeleted=*/true);
  if (!belongs) return core::AbortLogged(c, 500, "Error verifying member for restore", "error", belongs.error());
  // A failed lookup and a negative answer are kept apart: the first is a 500, the second a 403
  // logged at info level with both ids, so that the refusal can be traced.
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Restore blocked: member does not belong to foodbank",
                             "member_id", req->MemberID, "foodbank_id", fbID);
  }
  answer(c, RestoreMember(c.Ctx(), fbID, volunteer->ID, c.ClientIP(), req->MemberID), "restore_member");
}

// Works as the member restore does, with the household id. The ownership check comes before
// RestoreFamily, so a household of another food bank is refused without the operation being
// started.
void restoreFamily_HTTP(http::Context& c) {
  auto req = c.BindJSON<restoreEntityRequest>();
  if (!req) return core::AbortLogged(c, 400, "Error binding restore family request", "error", req.error());
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = families::doesFamilyBelongToFB_DB(req->FamilyID, fbID);
  if (!belongs) return core::AbortLogged(c, 500, "Error verifying family for restore", "error", belongs.error());
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Restore blocked: family does not belong to foodbank",
                             "family_id", req->FamilyID, "foodbank_id", fbID);
  }
  answer(c, RestoreFamily(c.Ctx(), fbID, volunteer->ID, c.ClientIP(), req->FamilyID), "restore_family");
}

}  // namespace householdOperations
