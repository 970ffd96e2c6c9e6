#pragma once
// The account subsystem's handlers: login, the signed-in routes of the current volunteer,
// invitations; sign-up and recovery are in recovery.h, permission administration in
// permission_routes.h.
#include "accounts/records/permissions.h"

namespace http {
class Context;
}

namespace core {
struct RouteGroups;
struct InternalRouteGroups;
}

namespace accounts {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);
void RegisterInternalRoutes(core::InternalRouteGroups& g);

// Handlers behind the login check.
void getCurrentVolunteer_HTTP(http::Context& c);
void getVolunteersFoodbanks_HTTP(http::Context& c);
void getVolunteersAdminFoodbanks_HTTP(http::Context& c);
void getVolunteersAvailableFoodbanks_HTTP(http::Context& c);
// Deactivates the signed-in account and removes every approved membership.
void deleteVolunteer_HTTP(http::Context& c);

// Guards the volunteer-group routes.
void checkPermissionVolunteerGroups(http::Context& c);

// Login, the second factor, remember-me and logout.
void handleVolunteerLogin_HTTP(http::Context& c);
void handleMFALogin_HTTP(http::Context& c);
void handleVolunteerRememberMe_HTTP(http::Context& c);
void handleVolunteerLogout_HTTP(http::Context& c);

// Invitations: the partner portal's roster (internal API), and the invited person's link.
void issuePartnerStaffInvitesInternal_HTTP(http::Context& c);
void getVolunteerInvite_HTTP(http::Context& c);
void acceptVolunteerInvite_HTTP(http::Context& c);
void linkVolunteerInvite_HTTP(http::Context& c);


}  // namespace accounts
