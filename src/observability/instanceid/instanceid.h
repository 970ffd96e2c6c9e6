#pragma once
#include <string>

namespace instanceid {

// The process's instance name for telemetry (unrelated to the server id): OTEL_SERVICE_INSTANCE_ID
// when set, else "<host name>-<random UUID>". Computed once, on first use.
std::string Get();

}  // namespace instanceid
