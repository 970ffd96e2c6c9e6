#include "inventory/jobs.h"

namespace inventory {

// The digest arrives with the inventory subsystem.
void sweepLowStockDigests(std::string_view) {}

}  // namespace inventory
