// The rule that every member has a date of birth: read it, check whether it can be switched on, and
// switch it (on: only when ready, then the households' counts are derived from dates of birth).
#include "core/abort.h"
#include "core/request_params.h"
#include "families/dob_readiness.h"
#include "families/ops/households.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace families {
namespace {

// Enabled stays false when the key is missing or null, so the body {} is a valid request to switch
// the rule off.
struct requireMemberDOBInput {
  bool Enabled = false;
};
// A body that is not an object is refused here; an "enabled" that is not a boolean makes
// get<bool>() throw.
void from_json(const nlohmann::ordered_json& j, requireMemberDOBInput& in) {
  if (!j.is_object()) http::refuseBody("input must be an object");
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) in.Enabled = it->get<bool>();
}

}  // namespace

void getRequireMemberDOB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank", "foodbank_id", fbID, "error", fb.error());
  c.JSON(200, nlohmann::ordered_json{{"enabled", fb->RequireMemberDOB}});
}

void checkRequireMemberDOBReadiness_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto readiness = buildDOBReadiness(fbID);
  if (!readiness) {
    return core::AbortLogged(c, 500, "Error building DOB readiness", "foodbank_id", fbID, "error", readiness.error());
  }
  c.JSON(200, nlohmann::ordered_json(*readiness));
}

// Switching off needs no readiness check and returns early with 204. Switching on builds the
// readiness afresh in this request, so an earlier answer from the readiness route is not relied
// on.
void setRequireMemberDOB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto in = c.BindJSON<requireMemberDOBInput>();
  if (!in) return core::AbortLogged(c, 400, "Error binding require_member_dob input", "error", in.error());
  if (!in->Enabled) {
    if (auto st = setRequireMemberDOB_DB(fbID, false); !st) {
      return core::AbortLogged(c, 500, "Error disabling require_member_dob", "foodbank_id", fbID, "error", st.error());
    }
    return c.AbortWithStatus(204);
  }
  auto readiness = buildDOBReadiness(fbID);
  if (!readiness) {
    return core::AbortLogged(c, 500, "Error building DOB readiness for enable", "foodbank_id", fbID, "error",
                             readiness.error());
  }
  // The 409 carries the same readiness body that the check route gives, so a client can show what
  // still stands in the way.
  if (!readiness->CanEnable) return c.AbortWithStatusJSON(409, nlohmann::ordered_json(*readiness));
  if (auto st = setRequireMemberDOB_DB(fbID, true); !st) {
    return core::AbortLogged(c, 500, "Error enabling require_member_dob", "foodbank_id", fbID, "error", st.error());
  }
  // The rule is stored by now. Failures from here on are logged and do not switch it back.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    return core::AbortLogged(c, 204, "Error reloading foodbank after enabling DOB mode", "foodbank_id", fbID, "error",
                             fb.error());
  }
  // Set by hand so that the count sync runs with the rule on, whatever value the reload brought
  // back.
  fb->RequireMemberDOB = true;
  if (auto st = syncAllFamiliesAgeGroupCounts(*fb); !st) {
    logging::Error(c.Ctx(), "Error syncing family counts after enabling DOB mode", "foodbank_id", fbID, "error",
                   st.error());
  }
  c.AbortWithStatus(204);
}

}  // namespace families
