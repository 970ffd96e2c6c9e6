#pragma once
#include <string>

namespace instanceid {

// The process's instance name for telemetry.
std::string Get();

}  // namespace instanceid
