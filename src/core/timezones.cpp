#include "core/timezones.h"

namespace core {

base::Status PopulateTimezoneCache() { return {}; }

}  // namespace core
