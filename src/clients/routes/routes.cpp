// The household sign-up code route for online ordering.
#include "clients/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "http/http.h"

namespace clients {

void RegisterRoutes(core::RouteGroups& g) {
  g.familyGroup.GET("/:famID/client/token", families::checkPermissionLookupFamily,
                    families::VerifyFamilyBelongsToFoodbank_HTTP, families::VerifyOnlineOrdersFeatureEnabled_HTTP,
                    families::VerifyFamilyCanOrderOnline, GetFamilyToken_HTTP);
}

}  // namespace clients
