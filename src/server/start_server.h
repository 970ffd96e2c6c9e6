#pragma once
#include <string>

#include "base/error.h"

namespace server {

// The listeners step: builds the engines, starts the scheduler, the internal listener and the
// internal service API, then serves the public API until that listener stops.
base::Status startServer(const std::string& startTimerKey);

}  // namespace server
