#pragma once
namespace core {
struct RouteGroups;
}

namespace families {

// The household, family group, reset and statistics routes.
void RegisterRoutes(core::RouteGroups& g);

}  // namespace families
