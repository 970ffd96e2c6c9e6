// The routes of food banks, memberships, homepages, referral codes, navigation, tours and
// preferences.
#include "foodbanks/routes/routes.h"

#include "accounts/membership_steps.h"
#include "accounts/permission_check.h"
#include "core/nocache.h"
#include "core/route_groups.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace foodbanks {

// Each route lists its steps in running order, checks first and the answering handler last. The
// group a route hangs on supplies the rest of its path and its shared steps, so moving a route to
// another group changes both.
void RegisterRoutes(core::RouteGroups& g) {
  // The caching step stands before the handler, so it can act before the answer is written.
  g.apiServerBase.GET("/closestFoodbanks", core::NoCache(), getClosestFoodbanks_HTTP);

  g.requiresVolunteerLogin.POST("/foodbank/create", handleCreateFoodbank_HTTP);
  g.requiresVolunteerLogin.GET("/foodbank/signup", handleVolunteerFoodbankSignup_HTTP);
  // The tenant checks on the route itself, on the signed-in group.
  g.requiresVolunteerLogin.GET("/foodbank/default", accounts::getUsersDefaultFoodbank_HTTP,
                               accounts::VerifyVolunteerBelongssToFBViaCTX, handleGetFoodbankByID_HTTP);
  // VerifyFBIDExists_HTTP has to be first: it loads the food bank and stores the record and its id
  // in the request for the steps after it. The word "default" has a route of its own above, as it
  // would fail this step's integer parse.
  g.requiresVolunteerLogin.GET("/foodbank/:fbID", VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                               handleGetFoodbankByID_HTTP);
  g.requiresVolunteerLogin.GET("/prefrences", getAllPrefrencesTypes_HTTP);
  g.requiresVolunteerLogin.GET("/prefrences/mine", getUserPrefs);
  g.requiresVolunteerLogin.PUT("/prefrences/mine", setVolunteerPrefs);
  // The name after the colon must match the one the handler asks for, here "typeID". Renaming one
  // without the other leaves the handler without its parameter.
  g.requiresVolunteerLogin.DELETE("/prefrences/mine/:typeID", clearVolunteerPref);
  g.tours.GET("/progress", getMyTourProgress_HTTP);
  // The handler reads this part of the path as "tourKey".
  g.tours.POST("/:tourKey/result", recordMyTourResult_HTTP);
  g.navRoutes.GET("/pages", getNavPages_HTTP);
  g.navRoutes.POST("/pages/sync", syncNavPages_HTTP);
  g.navRoutes.GET("/pins", getMyNavPins_HTTP);
  g.navRoutes.PUT("/pins", putMyNavPins_HTTP);
  // The empty path is the group's own address. Neither staff handler checks that the caller is
  // staff, so both belong on this group and not on navRoutes.
  g.employeeNavPages.GET("", getEmployeeNavPages_HTTP);
  g.employeeNavPages.PUT("/:navKey", updateEmployeeNavPage_HTTP);

  g.requiresFoodbankSelection.GET("/view_volunteers", checkPermissionViewVolunteers,
                                  handleFoodbankViewVolunteers_HTTP);
  g.requiresFoodbankSelection.GET("/view_volunteers/new", checkPermissionViewVolunteers,
                                  handleFoodbankViewNewVolunteers_HTTP);
  g.requiresFoodbankSelection.GET("/approve_signup", checkPermissionVolunteerSignup,
                                  handleVolunteerFoodbankAproval_HTTP);
  // Removal asks for two permissions, viewing volunteers and removing them, in that order.
  g.requiresFoodbankSelection.DELETE("/volunteer/:volunteerID", checkPermissionViewVolunteers,
                                     checkPermissionRemoveVolunteer, HandleRemoveVolunteerFromFoodbank_HTTP);
  g.requiresFoodbankSelection.PUT("/timezone", accounts::checkPermissionUpdateTimezone,
                                  handleUpdateFoodbankTimezone_HTTP);
  // Reading the setting needs the same permission as changing it.
  g.requiresFoodbankSelection.GET("/mealSetting", checkPermissionChangeKgPerMeal, HandleGetMealSetting_HTTP);
  g.requiresFoodbankSelection.PUT("/mealSetting", checkPermissionChangeKgPerMeal, HandleUpdateMealSetting_HTTP);
  // Homepage changes and homepage reads hang on separate groups, so a new route has to be placed
  // by what it does to the homepage.
  g.homepageWrite.PUT("/addNews", HandlePostFoodbankNews_HTTP);
  g.homepageWrite.PUT("/logo", HandleUploadFoodbankLogo_HTTP);
  g.homepageWrite.PUT("/staticValues", HandleUpdateFoodbankStaticValues_HTTP);
  g.homepageRead.GET("", HandleGetFoodbankHomepage_HTTP);
  g.homepageRead.GET("/logo", HandleGetFoodbankHomepageLogo_HTTP);
  g.homepageRead.GET("/news", HandleGetFoodbankNews_HTTP);
  // The three referral-code handlers make no permission check themselves and rely on the group for
  // it.
  g.referralCodes.GET("", getReferralCodes_HTTP);
  g.referralCodes.POST("", createReferralCode_HTTP);
  g.referralCodes.PUT("/:referralCodeID/active", setReferralCodeActive_HTTP);
  g.prefrences.GET("/mine", getCurentInstancePrefrences);
  g.prefrences.GET("/foodbank", getFoodbankPrefs);
  // Of the three routes on this group only the write adds a permission step; the two reads go
  // straight to their handlers.
  g.prefrences.PUT("/foodbank", checkCanSetFoodbankPrefs, setFoodbankPrefs);
}

}  // namespace foodbanks
