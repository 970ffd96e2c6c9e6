#pragma once
#include <memory>

#include "base/error.h"
#include "http/http.h"

namespace server {

struct Engines {
  std::shared_ptr<http::Engine> server;          // the public engine
  std::shared_ptr<http::Engine> internalServer;  // the health listener's engine
};

// Builds both engines once at start: global chain, cross-origin and compression settings,
// templates and the whole public route tree. An error stops the start.
base::Result<Engines> setupRouter();

// The internal service API engine with its guarded groups.
std::shared_ptr<http::Engine> setupInternalAPI();

// Adds the internal engine's two routes.
void addInternalRoutes(http::Engine& internalServer);

}  // namespace server
