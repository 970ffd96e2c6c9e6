// Each part of the desk registers its routes from a file of its own, one line per route there.
#include "frontDesk/routes/routes.h"

#include "core/route_groups.h"
#include "frontDesk/routes/board.h"
#include "frontDesk/routes/guest.h"
#include "frontDesk/routes/member.h"

namespace frontDesk {

void RegisterRoutes(core::RouteGroups& g) {
  // /api/:fbID/appointments: the tenant chain, then VerifyAppointmentsFeatureEnabled_HTTP.
  auto& a = g.appointments;
  registerBoardRoutes(a);
  registerGuestUnlockRoutes(a);
  registerBindRoutes(a);
}

void RegisterInternalRoutes(core::InternalRouteGroups& g) {
  // /internal/appointments: requiresClientOrderInternalSecret.
  registerMemberRoutes(g.appointments);
  registerMagicRoutes(g.appointments);
  registerGuestRoutes(g.appointments);
}

}  // namespace frontDesk
