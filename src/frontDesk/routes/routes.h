#pragma once
// The front desk's routes under /api/:fbID/appointments.
namespace core {
struct RouteGroups;
}

namespace frontDesk {

void RegisterRoutes(core::RouteGroups& g);

}  // namespace frontDesk
