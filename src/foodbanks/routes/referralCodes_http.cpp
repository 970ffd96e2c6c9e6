// The referral-code routes of a food bank.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/referralCodes.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {

nlohmann::ordered_json codeError(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }

// The body must be a JSON object; fields of the wrong type are refused too.
base::Result<nlohmann::ordered_json> objectBody(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return base::Fail(body.error());
  if (!body->is_object()) return base::Fail("body is not a JSON object");
  return body;
}

// Text that is not a number, zero and negative numbers all give the same error, so callers can
// rely on an id of 1 or more.
base::Result<int64_t> referralCodeIDFromPath(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "referralCodeID");
  if (!id || *id <= 0) return base::Fail("Invalid referral code id");
  return *id;
}

// Takes the volunteer already stored in the request instead of calling
// getVolunteerObjectForRequst, and writes no record if there is none. The text completes a
// sentence: "created referral code X" for volunteer 7 is stored as "Volunteer 7 created referral
// code X".
void recordReferralCodeAudit(http::Context& c, const std::string& action, const std::string& text) {
  const std::any* stored = c.Get("volunteer");
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. The stored
  // type must be exactly this shared_ptr; a pointer to const Volunteer, for instance, would not
  // match, and no audit record would be written.
  const auto* v = stored ? std::any_cast<std::shared_ptr<accounts::Volunteer>>(stored) : nullptr;
  if (v == nullptr || !*v) return;
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Volunteer {} {}", (*v)->ID, text), action, (*v)->ID,
                                               getFBIDFromRequest(c), c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to write referral code audit log", "error", st.error(), "action", action);
  }
}

}  // namespace

void checkPermissionManageReferralCodes(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_REFERRAL_CODES);
}

void getReferralCodes_HTTP(http::Context& c) {
  const int64_t fbID = getFBIDFromRequest(c);
  auto codes = GetReferralCodesForFB(fbID);
  if (!codes) {
    return core::AbortLogged(c, 500, "Failed to load referral codes", "error", codes.error(), "fbID", fbID);
  }
  // The limit travels with the list, so the client need not hold its own copy of the number.
  c.JSON(200, nlohmann::ordered_json{{"codes", *codes}, {"max_active_codes", kMaxActiveReferralCodes}});
}

void createReferralCode_HTTP(http::Context& c) {
  auto body = objectBody(c);
  // Stays empty when max_uses is absent or null, and empty means an unlimited code.
  std::optional<int64_t> maxUses;
  try {
    // Throwing into the catch below gives an unreadable body, a body that is not an object and a
    // bad number the same 400. It must come before the find, because a failed result holds no body
    // to search.
    if (!body) throw std::runtime_error(body.error().message);
    // max_uses is an INT column.
    if (auto it = body->find("max_uses"); it != body->end() && !it->is_null()) {
      maxUses = http::intValue<int32_t>(*it, "max_uses");
    }
  } catch (const std::exception&) {
    c.AbortWithStatusJSON(400, codeError("Invalid request"));
    return;
  }
  // An empty value skips this check. A max_uses of 0 is refused here, and 1 is the smallest that
  // passes.
  if (maxUses && *maxUses <= 0) {
    c.AbortWithStatusJSON(400, codeError("max_uses must be at least 1, or omitted for an unlimited code"));
    return;
  }
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = getFBIDFromRequest(c);
  auto code = CreateReferralCodeForFB(fbID, maxUses, v->ID);
  if (!code) {
    // Reaching the limit of active codes is a conflict with the present state, not a malformed
    // request, hence 409 and not 400.
    if (code.error().Is(errReferralCodeLimitHit.kind)) {
      c.AbortWithStatusJSON(409, codeError(errReferralCodeLimitHit.message));
      return;
    }
    return core::AbortLogged(c, 500, "Failed to create referral code", "error", code.error(), "fbID", fbID);
  }
  // Written only once the code exists, so a refused or failed creation leaves no audit record.
  recordReferralCodeAudit(c, "REFERRAL_CODE_CREATE", fmt::format("created referral code {}", code->Code));
  c.JSON(200, *code);
}

void setReferralCodeActive_HTTP(http::Context& c) {
  auto codeID = referralCodeIDFromPath(c);
  if (!codeID) {
    c.AbortWithStatusJSON(400, codeError("Invalid referral code id"));
    return;
  }
  auto body = objectBody(c);
  bool active = false;
  try {
    if (!body) throw std::runtime_error(body.error().message);
    // A missing or null "active" keeps the default false, so the body {} deactivates the code. A
    // value that is not a boolean, such as 1, makes get throw and ends in the 400 below.
    if (auto it = body->find("active"); it != body->end() && !it->is_null()) active = it->get<bool>();
  } catch (const std::exception&) {
    c.AbortWithStatusJSON(400, codeError("Invalid request"));
    return;
  }
  const int64_t fbID = getFBIDFromRequest(c);
  // The request's food bank goes along with the code id. A not-found error is answered with a bare
  // 404, other errors with a 500.
  if (auto st = SetReferralCodeActiveForFB(*codeID, fbID, active); !st) {
    if (st.error().Is(errReferralCodeNotFound.kind)) {
      c.AbortWithStatus(404);
      return;
    }
    return core::AbortLogged(c, 500, "Failed to set referral code active state", "error", st.error(), "fbID", fbID,
                             "codeID", *codeID);
  }
  // Recorded before the code is read back, so the audit entry exists even when that read fails.
  recordReferralCodeAudit(c, "REFERRAL_CODE_SET_ACTIVE",
                          fmt::format("{} referral code {}", active ? "reactivated" : "deactivated", *codeID));
  // Read back on the main pool: the answer must show the state just written.
  auto code = GetReferralCodeForFB(*codeID, fbID, /*mainPool=*/true);
  if (!code) {
    logging::Error(c.Ctx(), "Failed to reload referral code after toggle", "error", code.error(), "fbID", fbID,
                   "codeID", *codeID);
    // The change is already stored, and an error status would report it as failed. The client gets
    // a 200 without the record instead.
    c.Status(200);
    return;
  }
  c.JSON(200, *code);
}

}  // namespace foodbanks
