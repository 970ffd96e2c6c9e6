/*
 * Declares request steps and handlers that share one signature: each takes the request context,
 * returns nothing and reports its outcome through that context, which lets them be chained in a
 * route. The permission steps are meant to run ahead of the handlers they guard, and
 * RegisterRoutes joins the two. The member-list functions are different: they take a food bank and
 * return a Result holding either the value or an error, which the caller must test first. Several
 * types are only forward-declared, so code that touches their fields has to include their own
 * headers.
 */
#pragma once
// The route handlers of food banks, memberships and user preferences, and the member lists that
// need the accounts layer. They sit above the accounts library; the record, its cache and the
// tenant steps stay in foodbanks/foodbank.h below it.
#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shifts/shift.h"

namespace accounts {
// Enough for declaring functions that return vectors of volunteers. A caller that uses such a
// vector needs accounts/records/volunteer.h as well.
struct Volunteer;
}
namespace http {
// Used here by reference only, so this header does not pull in the HTTP layer.
class Context;
}

namespace core {
struct RouteGroups;
}

namespace foodbanks {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);

// Functions here take it by reference. Include foodbanks/foodbank.h to create one or read its
// fields.
struct FoodBank;

// ---- Member lists ----
struct VolunteerShift {
  shifts::Shift Shift;
  // A vector member may have an incomplete element type, but code that creates, copies or destroys
  // a VolunteerShift must see the full Volunteer first.
  std::vector<accounts::Volunteer> Vols;
};
// The JSON library finds this by the argument's namespace, so it has to stay in foodbanks beside
// VolunteerShift.
void to_json(nlohmann::ordered_json& j, const VolunteerShift& vs);

base::Result<std::vector<accounts::Volunteer>> GetVolunteers(const FoodBank& fb);
base::Result<std::vector<accounts::Volunteer>> getNewVolunteers(const FoodBank& fb);
base::Result<std::vector<accounts::Volunteer>> GetVolunteersWithPermission(const FoodBank& fb, int64_t permission);
base::Result<std::vector<shifts::Shift>> getCurentShifts(const FoodBank& fb);
base::Result<std::vector<accounts::Volunteer>> getCurrneltyPunchedInVolunteers(const FoodBank& fb, int64_t shiftID);
base::Result<std::vector<VolunteerShift>> GetCurrentVolunteerShifts(const FoodBank& fb);
// Takes a non-const food bank, unlike the lists above, so neither a const record nor a temporary
// can be passed. The map is ordered by its integer key.
base::Result<std::map<int64_t, std::vector<shifts::MonthlyVolunteerTime>>> bulkGetMonthlyTimesViaShifts(
    FoodBank& fb, const std::vector<int64_t>& volunteerIDs, int64_t start, int64_t end);

// ---- Creation ----
base::Status verifyNewFoodbankIsValid(FoodBank& fb);

// ---- Permission steps ----
void checkPermissionViewVolunteers(http::Context& c);
void checkPermissionVolunteerSignup(http::Context& c);
// The removal route runs this after checkPermissionViewVolunteers, not in its place.
void checkPermissionRemoveVolunteer(http::Context& c);
void CheckPermissionEditFoodbankHomepage_HTTP(http::Context& c);
void checkPermissionChangeKgPerMeal(http::Context& c);
void checkPermissionManageReferralCodes(http::Context& c);
// Guards the food-bank preference write only; the reads do not pass through it.
void checkCanSetFoodbankPrefs(http::Context& c);

// ---- Handlers ----
// The record of the request's food bank.
void handleGetFoodbankByID_HTTP(http::Context& c);
void handleVolunteerFoodbankSignup_HTTP(http::Context& c);
void handleFoodbankViewVolunteers_HTTP(http::Context& c);
void handleFoodbankViewNewVolunteers_HTTP(http::Context& c);
void handleVolunteerFoodbankAproval_HTTP(http::Context& c);
void HandleRemoveVolunteerFromFoodbank_HTTP(http::Context& c);

void handleCreateFoodbank_HTTP(http::Context& c);
void getClosestFoodbanks_HTTP(http::Context& c);
void handleUpdateFoodbankTimezone_HTTP(http::Context& c);

void HandlePostFoodbankNews_HTTP(http::Context& c);
void HandleUploadFoodbankLogo_HTTP(http::Context& c);
void HandleUpdateFoodbankStaticValues_HTTP(http::Context& c);
void HandleGetFoodbankHomepage_HTTP(http::Context& c);
void HandleGetFoodbankHomepageLogo_HTTP(http::Context& c);
void HandleGetFoodbankNews_HTTP(http::Context& c);
void HandleGetMealSetting_HTTP(http::Context& c);
void HandleUpdateMealSetting_HTTP(http::Context& c);

void getReferralCodes_HTTP(http::Context& c);
void createReferralCode_HTTP(http::Context& c);
void setReferralCodeActive_HTTP(http::Context& c);

void getAllPrefrencesTypes_HTTP(http::Context& c);
// The three preference reads differ in scope: this one uses the volunteer alone,
// getCurentInstancePrefrences adds the food bank, and getFoodbankPrefs uses the food bank alone.
void getUserPrefs(http::Context& c);
void setVolunteerPrefs(http::Context& c);
// Removes a single override, named by the type id in the path, where setVolunteerPrefs takes a
// list in the body.
void clearVolunteerPref(http::Context& c);
void getCurentInstancePrefrences(http::Context& c);
void getFoodbankPrefs(http::Context& c);
void setFoodbankPrefs(http::Context& c);

void getMyTourProgress_HTTP(http::Context& c);
void recordMyTourResult_HTTP(http::Context& c);

void getNavPages_HTTP(http::Context& c);
// Open to more callers than the staff edit below: the handler itself decides, by who is calling,
// whether existing pages may be relabelled.
void syncNavPages_HTTP(http::Context& c);
void getEmployeeNavPages_HTTP(http::Context& c);
void updateEmployeeNavPage_HTTP(http::Context& c);
void getMyNavPins_HTTP(http::Context& c);
void putMyNavPins_HTTP(http::Context& c);

}  // namespace foodbanks
