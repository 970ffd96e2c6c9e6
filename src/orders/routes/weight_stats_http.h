#pragma once
// GET /api/:fbID/orders/weight: outgoing and donated weight of a period.
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace orders {

void RegisterWeightStatsRoutes(core::RouteGroups& g);
void checkPermissionViewWeightStats(http::Context& c);
void GetOutgoingWeightStats_HTTP(http::Context& c);

}  // namespace orders
