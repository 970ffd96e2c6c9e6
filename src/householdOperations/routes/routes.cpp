/*
 * Binds the duplicate-check and duplicate-review URLs to their handlers, each behind a permission
 * step listed ahead of it. Paths about families hang on familyGroup, foodbank-wide ones on
 * requiresFoodbankSelection.
 */
#include "householdOperations/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "householdOperations/routes/route_steps.h"

namespace householdOperations {

void RegisterRoutes(core::RouteGroups& g) {
  // Beside POST family/:famID; the static segment wins.
  g.familyGroup.POST("/duplicateCheck", checkPermissionDuplicateCheck, duplicateCheck_HTTP);
  // The path names a family by ID, so an ownership step stands between the permission step and the
  // handler; keep it ahead of getFamilyDuplicates_HTTP.
  g.familyGroup.GET("/:famID/duplicates", families::checkPermissionLookupFamily,
                    families::VerifyFamilyBelongsToFoodbank_HTTP, getFamilyDuplicates_HTTP);

  g.requiresFoodbankSelection.GET("/duplicates", families::checkPermissionViewAllFamilies, getFoodbankDuplicates_HTTP);
  g.requiresFoodbankSelection.GET("/duplicates/counts", families::checkPermissionViewAllFamilies,
                                  getFoodbankDuplicateCounts_HTTP);
  g.requiresFoodbankSelection.POST("/duplicates/dismiss", checkPermissionManageDuplicateFlags, dismissDuplicate_HTTP);
  g.requiresFoodbankSelection.POST("/duplicates/rescan", checkPermissionManageDuplicateFlags,
                                   rescanFoodbankDuplicates_HTTP);
  // Though a GET, this takes the manage step that dismissing and undoing take, not the view step
  // of the two reads above.
  g.requiresFoodbankSelection.GET("/duplicates/dismissals", checkPermissionManageDuplicateFlags,
                                  listDuplicateDismissals_HTTP);
  g.requiresFoodbankSelection.DELETE("/duplicates/dismissals/:dismissalID", checkPermissionManageDuplicateFlags,
                                     undoDuplicateDismissal_HTTP);
}

}  // namespace householdOperations
