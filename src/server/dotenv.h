#pragma once
#include <string_view>

#include "base/error.h"

namespace server {

// Reads KEY=VALUE lines of the file into the environment, never overriding a variable that is
// already set. A missing file is not an error.
base::Status loadDotEnv(std::string_view path = ".env");

}  // namespace server
