#pragma once
// The JSON line handler: one object per record, written whole to a LineOutput.
#include <memory>
#include <string>

#include "observability/logging/logging.h"
#include "observability/logging/output.h"

namespace logging::internal {

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<const LineOutput> out, Level minLevel);

// Appends t as RFC 3339 in the process's local zone, nanoseconds with trailing zeros dropped.
void AppendRFC3339Local(std::string& buf, std::chrono::system_clock::time_point t);

// "YYYY/MM/DD HH:MM:SS" in UTC or local time, as the plain-text loggers prefix their lines.
void AppendPlainDateTime(std::string& buf, std::chrono::system_clock::time_point t, bool utc);

}  // namespace logging::internal
