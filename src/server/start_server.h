#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

// The kind of the error startServer gives when a listener could not start or stopped; the failure
// is logged by then.
inline constexpr std::string_view kListenerFailed = "server.listener";

// The listeners step: builds the engines, starts the scheduler, the internal listener and the
// internal service API, then serves the public API until that listener stops.
base::Status startServer(const std::string& startTimerKey);

}  // namespace server
