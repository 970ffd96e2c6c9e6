#pragma once
namespace core {
struct RouteGroups;
}

namespace tags {

// The tag definition routes, the tags on orders and households, backfill and rescan.
void RegisterRoutes(core::RouteGroups& g);

}  // namespace tags
