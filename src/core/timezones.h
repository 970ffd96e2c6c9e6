#pragma once
#include "base/error.h"

namespace core {

// Walks /usr/share/zoneinfo/ once and keeps the time-zone names for the lookup route.
base::Status PopulateTimezoneCache();

}  // namespace core
