#pragma once
namespace http {
class Context;
}

namespace core {
struct RouteGroups;
}

namespace clients {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);

// Handler: the code of the request's household (core::RequestFamilyID) as plain text.
void GetFamilyToken_HTTP(http::Context& c);

}  // namespace clients
