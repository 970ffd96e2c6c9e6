// The routes of order and family tags.
#include "tags/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "orders/routes/orders_http.h"
#include "tags/routes/tags_http.h"

namespace tags {

// Binds the tag URLs to their handler chains in two route groups: definitions and order tags in
// requiresFoodbankSelection, household tags and suppressions in familyGroup. Each chain puts its
// checks, if it has any, ahead of the handler that does the work, and where it has both a
// permission check and an ownership check, the permission check comes first. Nothing is kept here;
// the function only fills the groups the caller passes in.
void RegisterRoutes(core::RouteGroups& g) {
  // Held by reference, as family is below, so the routes land in the caller's groups and not in a
  // copy.
  auto& fb = g.requiresFoodbankSelection;
  fb.GET("/tags", getTags_HTTP);
  fb.POST("/tags", createTag_HTTP);
  fb.PUT("/tags/:tagID", ensureTagBelongsToFoodbank, updateTag_HTTP);
  fb.DELETE("/tags/:tagID", ensureTagBelongsToFoodbank, deleteTag_HTTP);
  fb.POST("/tags/:tagID/rescan", ensureTagBelongsToFoodbank, rescanFamilyTag_HTTP);
  fb.GET("/orderTags", checkPermissionReadOrderTags, getOrderTags_HTTP);
  fb.POST("/orderTags", checkPermissionManageOrderTags, createOrderTag_HTTP);
  fb.PUT("/orderTags/:tagID", checkPermissionManageOrderTags, ensureOrderTagBelongsToFoodbank, updateOrderTag_HTTP);
  fb.DELETE("/orderTags/:tagID", checkPermissionManageOrderTags, ensureOrderTagBelongsToFoodbank, deleteOrderTag_HTTP);
  fb.POST("/orderTags/:tagID/backfill", checkPermissionManageOrderTags, ensureOrderTagBelongsToFoodbank,
          backfillOrderTag_HTTP);
  fb.POST("/orders/:orderID/tags", checkPermissionApplyOrderTags, orders::ensureOrderBelongsToFoodbank,
          applyTagToOrder_HTTP);
  fb.DELETE("/orders/:orderID/tags/:tagID", checkPermissionApplyOrderTags, orders::ensureOrderBelongsToFoodbank,
            removeTagFromOrder_HTTP);

  auto& family = g.familyGroup;
  family.GET("/:famID/tags", checkPermissionReadFamilyTags, families::VerifyFamilyBelongsToFoodbank_HTTP,
             getFamilyTags_HTTP);
  family.POST("/:famID/tags", checkPermissionApplyFamilyTags, families::VerifyFamilyBelongsToFoodbank_HTTP,
              applyTagToFamily_HTTP);
  family.DELETE("/:famID/tags/:tagID", checkPermissionApplyFamilyTags, families::VerifyFamilyBelongsToFoodbank_HTTP,
                removeTagFromFamily_HTTP);
  family.GET("/:famID/suppressions", checkPermissionReadFamilyTags, families::VerifyFamilyBelongsToFoodbank_HTTP,
             getFamilySuppressions_HTTP);
  // Lifting a suppression sits behind the manage check, while applying and removing a tag need the
  // apply check.
  family.DELETE("/:famID/suppressions/:tagID", checkPermissionManageFamilyTags,
                families::VerifyFamilyBelongsToFoodbank_HTTP, unsuppressFamilyTag_HTTP);
}

}  // namespace tags
