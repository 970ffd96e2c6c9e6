// The routes of households, their points, family groups and their statistics.
#include "families/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "http/http.h"

namespace families {

void RegisterRoutes(core::RouteGroups& g) {
  g.familyGroup.GET("", checkPermissionViewAllFamilies, getAllFamiliesForFB_HTTP);
  g.familyGroup.POST("", checkPermissionAddFamily, addNewFamilyToFB_HTTP);
  g.familyGroup.POST("/:famID", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP, updateFamily_HTTP);
  g.familyGroup.DELETE("/:famID", checkPermissionPermissionDeleteFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                       deleteFamily_HTTP);
  g.familyGroup.GET("/:famID", checkPermissionLookupFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                    resetMonthlyPointsIfNeedForFamily_HTTP, getFamilyByID_HTTP);
  g.familyGroup.GET("/points/:famID", checkPermissionGetCarts, VerifyFamilyBelongsToFoodbank_HTTP,
                    resetMonthlyPointsIfNeedForFamily_HTTP, getFamilyPoints_HTTP);
  g.familyGroup.PUT("/:famID/canOrderOnline", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                    VerifyOnlineOrdersFeatureEnabled_HTTP, SetIsFamilyAbleToOrderOnline_HTTP);
  g.familyGroup.POST("/:famID/resetPoints", checkPermissionEditFamily, VerifyFamilyBelongsToFoodbank_HTTP,
                     HandleResetFamilyPoints_HTTP);

  g.requiresFoodbankSelection.GET("/resetMode", checkPermissionViewMonthlyPoints, HandleGetResetMode_HTTP);
  g.requiresFoodbankSelection.PUT("/resetMode", checkPermissionManageResetMode, HandleUpdateResetMode_HTTP);

  g.requiresFoodbankSelection.GET("/stats/family/size", checkPermissionViewFamilyStats, getFamilySizeStats_HTTP);
  g.requiresFoodbankSelection.GET("/stats/family/pointUsage", checkPermissionViewFamilyStats,
                                  getFamilyPointUsageStats_HTTP);

  http::RouterGroup groups = g.requiresFoodbankSelection.Group("/groups/family", {CheckPermissionManageFamilyGroups});
  groups.GET("", getAllFamilyGroupsHandler);
  groups.POST("", createFamilyGroupHandler);
  groups.POST("/:id", VerifyFamilyGroupBelongsToFoodbank_HTTP, updateFamilyGroupHandler);
  groups.PUT("/:id/:famID", VerifyFamilyGroupBelongsToFoodbank_HTTP, VerifyFamilyBelongsToFoodbank_HTTP,
             addFamilyToGroup_HTTP);
  groups.DELETE("/:id/:famID", VerifyFamilyGroupBelongsToFoodbank_HTTP, VerifyFamilyBelongsToFoodbank_HTTP,
                removeFamilyFromGroup_HTTP);
  groups.PUT("/:id/sendInvites", VerifyOnlineOrdersFeatureEnabled_HTTP, HandleSendInvitesToFamilyGroup_HTTP);
}

}  // namespace families
