#pragma once
// The front desk's routes under /api/:fbID/appointments, and its internal appointments API.
namespace core {
struct RouteGroups;
struct InternalRouteGroups;
}  // namespace core

namespace frontDesk {

void RegisterRoutes(core::RouteGroups& g);
void RegisterInternalRoutes(core::InternalRouteGroups& g);

}  // namespace frontDesk
