#pragma once
// The volunteer-group routes and their middlewares.
namespace http {
class Context;
}

namespace core {
struct RouteGroups;
}

namespace groups {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);

void GetVolunteerGroupsForFoodBank_HTTP(http::Context& c);
void CreateVolunteerGroup_HTTP(http::Context& c);
void UpdateVolunteerGroup_HTTP(http::Context& c);
void AddVolunteerToGroup_HTTP(http::Context& c);
void RemoveVolunteerFromGroup_HTTP(http::Context& c);
// Middlewares: ":id" is a volunteer group of the request's food bank; ":userID" is an approved,
// non-pending member of it.
void VerifyVolunteerGroupBelongsToFB_HTTP(http::Context& c);
void VerifyUserBelongsToFB_HTTP(http::Context& c);
// Last handler of a document's review listing: puts each reviewer's account into the reviews
// of core::RequestDocReviews (a list, or one review) and answers 200 with them.
void HandlePopulateVolunteerForReviews_HTTP(http::Context& c);

}  // namespace groups
