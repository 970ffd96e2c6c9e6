// The routes of households, their points, family groups and their statistics.
#include "families/routes/routes.h"

#include "accounts/membership_steps.h"
#include "core/route_groups.h"
#include "foodbanks/foodbank.h"
#include "families/routes/route_steps.h"
#include "http/http.h"

namespace families {

// Binds method and path pairs to chains of steps on the route groups it is given. The steps of a
// chain stand in running order with the handler last: a permission step, where one is listed,
// comes first, and a route with :famID in its path then checks that family against the food bank.
// Handlers rely on their place in the chain, so moving or dropping a step changes what a request
// has passed before it reaches them.
void RegisterRoutes(core::RouteGroups& g) {
  // The RunOn entry ties this route to http::WholeListPool, which it shares with the family size
  // statistics, the member list and the family group list.
  g.familyGroup.GET("", checkPermissionViewAllFamilies, http::RunOn{&http::WholeListPool}, getAllFamiliesForFB_HTTP);
  g.familyGroup.POST("", checkPermissionAddFamily, addNewFamilyToFB_HTTP);
  // The permission step stands ahead of the ownership step, so a caller without the permission is
  // turned away before the family in the path is considered. Creating a family uses the same verb
  // on the bare path and has no family to check yet.
  g.familyGroup.POST("/:famID", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP, updateFamily_HTTP);
  g.familyGroup.DELETE("/:famID", checkPermissionPermissionDeleteFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                       deleteFamily_HTTP);
  // The reset step sits between the ownership check and the read: it acts on a family already
  // checked, and the handler then reads what the reset left. The points route below needs the same
  // order.
  g.familyGroup.GET("/:famID", checkPermissionLookupFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                    resetMonthlyPointsIfNeedForFamily_HTTP, getFamilyByID_HTTP);
  g.familyGroup.GET("/points/:famID", checkPermissionGetCarts, VerifyFamilyBelongsToFoodbank_HTTP,
                    resetMonthlyPointsIfNeedForFamily_HTTP, getFamilyPoints_HTTP);
  // The online-orders feature check comes last before the handler, so this switch can be set only
  // where that module is on.
  g.familyGroup.PUT("/:famID/canOrderOnline", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                    VerifyOnlineOrdersFeatureEnabled_HTTP, SetIsFamilyAbleToOrderOnline_HTTP);
  g.familyGroup.POST("/:famID/resetPoints", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                     HandleResetFamilyPoints_HTTP);

  // Reading and changing the reset mode share one path but ask for different permissions, so a
  // role may see the mode without being able to change it.
  g.requiresFoodbankSelection.GET("/resetMode", checkPermissionViewMonthlyPoints, HandleGetResetMode_HTTP);
  g.requiresFoodbankSelection.PUT("/resetMode", checkPermissionManageResetMode, HandleUpdateResetMode_HTTP);

  g.requiresFoodbankSelection.GET("/stats/family/size", checkPermissionViewFamilyStats,
                                  http::RunOn{&http::WholeListPool}, getFamilySizeStats_HTTP);
  g.requiresFoodbankSelection.GET("/stats/family/pointUsage", checkPermissionViewFamilyStats,
                                  getFamilyPointUsageStats_HTTP);

  g.requiresFoodbankSelection.GET("/point_templates/active", checkPermissionViewMonthlyPoints,
                                  getFoodbankMonthlyPointSettings_HTTP);
  g.requiresFoodbankSelection.GET("/point_templates/all", checkPermissionViewMonthlyPoints,
                                  getFoodbankMonthlyPointSettings_ALL_HTTP);
  g.requiresFoodbankSelection.POST("/point_templates/active", checkPermissionEditMonthlyPoints,
                                   setMonthlyPointSettings_HTTP);
  // Every member of the food bank may ask these two: the sign-in, food-bank and membership checks only.
  g.requiresVolunteerLogin.GET("/:fbID/points/auto", foodbanks::VerifyFBIDExists_HTTP,
                               accounts::VerifyVolunteerBelongssToFBViaCTX, doesFBUsePointTemplates_HTTP);
  // This path carries its own :fbID, so the chain first establishes the food bank and then tests
  // membership in it. The membership step depends on the one before it.
  g.requiresVolunteerLogin.GET("/:fbID/points/current", foodbanks::VerifyFBIDExists_HTTP,
                               accounts::VerifyVolunteerBelongssToFBViaCTX, getCurrentMonthlyPoints_HTTP);
  g.requiresFoodbankSelection.GET("/pointCategories", checkPermissionViewMonthlyPoints, getPointCategories_HTTP);
  g.requiresFoodbankSelection.POST("/pointCategories", checkPermissionEditMonthlyPoints, createPointCategory_HTTP);
  g.requiresFoodbankSelection.PUT("/pointCategories/:categoryID", checkPermissionEditMonthlyPoints,
                                  updatePointCategory_HTTP);
  g.requiresFoodbankSelection.DELETE("/pointCategories/:categoryID", checkPermissionEditMonthlyPoints,
                                     deletePointCategory_HTTP);
  g.requiresFoodbankSelection.GET("/tieredPointRules/:month", checkPermissionViewMonthlyPoints,
                                  getTieredPointRules_HTTP);
  g.requiresFoodbankSelection.POST("/tieredPointRules/:month", checkPermissionEditMonthlyPoints,
                                   saveTieredPointRules_HTTP);
  // Turning tiered points on or off asks for a permission of its own, while editing the rules of a
  // month above goes with the monthly points.
  g.requiresFoodbankSelection.PUT("/tieredPoints", checkPermissionManageTieredPoints, setUseTieredPoints_HTTP);
  g.requiresFoodbankSelection.GET("/member/list_all", checkPermissionGetAllMembers, http::RunOn{&http::WholeListPool},
                                  getAllMembersForFB_HTTP);

  g.requiresFoodbankSelection.GET("/stats/points/history", checkPermissionViewPointStats, getPointStatsOverTime_HTTP);
  g.requiresFoodbankSelection.GET("/stats/points/usage/monthly", checkPermissionViewPointStats,
                                  getPointsMonthlyHistory_HTTP);

  g.requiresFoodbankSelection.GET("/requireMemberDob", checkPermissionManageTieredPoints, getRequireMemberDOB_HTTP);
  g.requiresFoodbankSelection.GET("/requireMemberDob/check", checkPermissionManageTieredPoints,
                                  checkRequireMemberDOBReadiness_HTTP);
  g.requiresFoodbankSelection.PUT("/requireMemberDob", checkPermissionManageTieredPoints, setRequireMemberDOB_HTTP);

  // The permission is attached to the group, so a route added to limitRules inherits it and need
  // not list it again.
  http::RouterGroup limitRules =
      g.requiresFoodbankSelection.Group("/limitRuleSets", {checkPermissionManageLimitRules});
  limitRules.GET("", getLimitRuleSets_HTTP);
  limitRules.POST("", createLimitRuleSet_HTTP);
  // The literal segment has no rival here because no other POST in this group takes one segment. A
  // later POST on "/:ruleSetID" would match "/preview" too.
  limitRules.POST("/preview", previewLimitRuleSet_HTTP);
  limitRules.GET("/:ruleSetID", getLimitRuleSet_HTTP);
  limitRules.PUT("/:ruleSetID", updateLimitRuleSet_HTTP);
  limitRules.PUT("/:ruleSetID/archive", archiveLimitRuleSet_HTTP);
  limitRules.DELETE("/:ruleSetID", deleteLimitRuleSet_HTTP);

  http::RouterGroup groups = g.requiresFoodbankSelection.Group("/groups/family", {CheckPermissionManageFamilyGroups});
  groups.GET("", http::RunOn{&http::WholeListPool}, getAllFamilyGroupsHandler);
  groups.POST("", createFamilyGroupHandler);
  groups.POST("/:id", VerifyFamilyGroupBelongsToFoodbank_HTTP, updateFamilyGroupHandler);
  // Two ids in the path need two checks, the group first and then the family, so that a link is
  // made only when both sides belong to the same food bank. Removal below repeats the pair.
  groups.PUT("/:id/:famID", VerifyFamilyGroupBelongsToFoodbank_HTTP, VerifyFamilyBelongsToFoodbank_HTTP,
             addFamilyToGroup_HTTP);
  groups.DELETE("/:id/:famID", VerifyFamilyGroupBelongsToFoodbank_HTTP, VerifyFamilyBelongsToFoodbank_HTTP,
                removeFamilyFromGroup_HTTP);
  groups.PUT("/:id/sendInvites", VerifyOnlineOrdersFeatureEnabled_HTTP, HandleSendInvitesToFamilyGroup_HTTP);
}

}  // namespace families
