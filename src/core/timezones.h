#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace core {

// Walks /usr/share/zoneinfo/ once and keeps the time-zone names for the lookup route.
base::Status PopulateTimezoneCache();

// The same walk over another zone directory (tests). The cache is emptied first; the names found
// before a failure stay in it. Builds never run at the same time.
base::Status populateTimezoneCacheFrom(const std::filesystem::path& root);

// The names currently cached, in the order found.
std::vector<std::string> timezoneCache();

// GET /api/timezones (signed-in group): the JSON array of names, built on first use when empty.
void getAvailbleTimeZones_HTTP(http::Context& c);

}  // namespace core
