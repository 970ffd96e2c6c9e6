// The volunteer groups' routes.
#include "groups/routes/routes.h"

#include "core/route_groups.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace groups {

// List and create have no id in their path and take the food bank from the request, so they need
// no check in front.
void RegisterRoutes(core::RouteGroups& g) {
  g.volunteerGroups.GET("", GetVolunteerGroupsForFoodBank_HTTP);
  g.volunteerGroups.POST("", CreateVolunteerGroup_HTTP);
  g.volunteerGroups.POST("/:id", VerifyVolunteerGroupBelongsToFB_HTTP, UpdateVolunteerGroup_HTTP);
  // The checks must stand before the handler: adding and removing a member do not compare food
  // banks themselves.
  g.volunteerGroups.PUT("/:id/:volunteerID", VerifyVolunteerGroupBelongsToFB_HTTP,
                        foodbanks::VerifyTargetVolunteerBelongsToFB_HTTP, AddVolunteerToGroup_HTTP);
  g.volunteerGroups.DELETE("/:id/:volunteerID", VerifyVolunteerGroupBelongsToFB_HTTP,
                           foodbanks::VerifyTargetVolunteerBelongsToFB_HTTP, RemoveVolunteerFromGroup_HTTP);
}

}  // namespace groups
