#pragma once
#include <string_view>

namespace inventory {

// Sends the low-stock digests that are due.
void sweepLowStockDigests(std::string_view trigger);

}  // namespace inventory
