#pragma once
namespace core {
struct RouteGroups;
}

namespace carts {

// The /api/:fbID/cart routes.
void RegisterRoutes(core::RouteGroups& g);

}  // namespace carts
