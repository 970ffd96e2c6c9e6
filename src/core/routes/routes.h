#pragma once
// The server core's own routes: health, downloads, the global lists, the feature flags, the
// retired report routes and the event stream.
namespace http {
class Context;
}

namespace core {

struct RouteGroups;

void RegisterRoutes(RouteGroups& g);

// Handler of retired routes: logs the attempt and answers 404.
void removedEndpoint(http::Context& c);

}  // namespace core
