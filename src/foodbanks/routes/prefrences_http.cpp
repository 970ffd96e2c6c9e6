// The preference routes: every type, the signed-in volunteer's values and the food bank's.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/prefrences.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {

// Shared by three read routes, and the ids that are set choose the level: the volunteer alone for
// getUserPrefs, the food bank alone for getFoodbankPrefs, both for getCurentInstancePrefrences.
void serveResolved(http::Context& c, std::optional<int64_t> volunteerID, std::optional<int64_t> fbID) {
  auto prefs = getPrefrences(volunteerID, fbID);
  if (!prefs) {
    return core::AbortLogged(c, 500, "Error getting all prefrence types", "error", prefs.error());
  }
  // Created as an array on purpose. A default JSON value is null, so with no preferences the
  // client would receive null in place of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The map's ids are dropped and only the values are sent, in the map's own order.
  for (const auto& [id, p] : *prefs) out.push_back(p);
  c.JSON(200, out);
}

// Shared by the volunteer and food-bank writes. Each caller sets exactly one of the two ids, which
// decides whose values are changed, and passes the log text for a refusal.
void writePrefs(http::Context& c, std::optional<int64_t> volunteerID, std::optional<int64_t> fbID,
                std::string_view rejectedMessage) {
  auto prefs = c.BindJSON<std::vector<Prefrence>>();
  if (!prefs) {
    return core::AbortLogged(c, 400, "Error binding prefrenes to json", "error", prefs.error());
  }
  if (auto st = bulkSetPrefrencesInTransaction_DB(*prefs, volunteerID, fbID); !st) {
    // Splits the failures: one caused by the submitted values is logged as a warning and its
    // message returned with a 400, while any other is a 500.
    if (isPrefrenceBadRequest(st.error())) {
      logging::Warn(c.Ctx(), rejectedMessage, "error", st.error());
      c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", st.error().message}});
      return;
    }
    return core::AbortLogged(c, 500, "Error saving prefrence update", "error", st.error());
  }
  c.Status(204);
}

}  // namespace

// Runs as a route step ahead of setFoodbankPrefs, which makes no permission check itself. A new
// route to that handler needs this step too.
void checkCanSetFoodbankPrefs(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_UPDATE_FOODBANK_PREFRENCES);
}

void getAllPrefrencesTypes_HTTP(http::Context& c) {
  auto types = getAllPrefrenceTypes();
  if (!types) {
    return core::AbortLogged(c, 500, "Error getting all prefrence types", "error", types.error());
  }
  c.JSON(200, nlohmann::ordered_json(*types));
}

void getUserPrefs(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  serveResolved(c, v->ID, std::nullopt);
}

void setVolunteerPrefs(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  writePrefs(c, v->ID, std::nullopt, "Rejected invalid volunteer-level prefrence write");
}

void clearVolunteerPref(http::Context& c) {
  // The id is parsed before the volunteer is looked up, and a malformed one gets a 400 with no
  // body.
  auto typeID = core::getPathParamAsInt64(c, "typeID");
  if (!typeID) {
    c.AbortWithStatus(400);
    return;
  }
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  if (auto st = clearVolunteerPrefrenceOverride_DB(*typeID, v->ID); !st) {
    // Only an unknown type is the client's mistake here; every other failure becomes a 500.
    if (st.error().Is(ErrUnknownPreferenceType.kind)) {
      logging::Warn(c.Ctx(), "Rejected prefrence override clear", "error", st.error());
      c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", st.error().message}});
      return;
    }
    return core::AbortLogged(c, 500, "Error clearing prefrence override", "error", st.error());
  }
  c.Status(204);
}

void getCurentInstancePrefrences(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // Passing both ids resolves the volunteer's values within the food bank of the request.
  serveResolved(c, v->ID, getFBIDFromRequest(c));
}

void getFoodbankPrefs(http::Context& c) { serveResolved(c, std::nullopt, getFBIDFromRequest(c)); }

void setFoodbankPrefs(http::Context& c) {
  writePrefs(c, std::nullopt, getFBIDFromRequest(c), "Rejected invalid foodbank-level prefrence write");
}

}  // namespace foodbanks
