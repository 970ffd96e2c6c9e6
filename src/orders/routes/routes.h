#pragma once
namespace core {
struct RouteGroups;
}

namespace orders {

// The order history, detail, edit and delete routes and the household's point recalculation.
void RegisterRoutes(core::RouteGroups& g);

}  // namespace orders
