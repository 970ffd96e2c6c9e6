#pragma once
// What other subsystems use of the partner subsystem's records and errors.
#include "base/error.h"

namespace partners {

// The food bank a partner operation names does not exist.
inline const base::Error ErrAgencyMigrationTargetNotFound{"target foodbank not found", "partners.target_not_found"};

}  // namespace partners
