#pragma once
// How a weight unit prints on receipts. Apart from weight_unit.h, which the item catalogue reads.
#include <string>
#include <string_view>

#include "donations/weight_unit.h"

namespace donations {

// Weights are stored in kilograms; pounds are only ever printed.
inline constexpr double kPoundsPerKilogram = 2.20462;

// "lbs" only for exactly "LBS"; every other text, the empty one included, prints as kilograms.
inline std::string Label(std::string_view unit) { return unit == kWeightUnitLBS ? "lbs" : "kg"; }
inline std::string ColumnHeader(std::string_view unit) { return "Weight (" + Label(unit) + ")"; }

}  // namespace donations
