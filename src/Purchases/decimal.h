#pragma once
// Exact decimal money amounts: up to 18 digits before and 18 after the point, kept in shortest
// form, compared by value (1.10 equals 1.1). In JSON a string holding the shortest form, read from
// a string or a number; in SQL its text.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace Purchases {

// 38 decimal digits: two amounts of 18 + 18 digits compare at a common scale without overflow.
__extension__ typedef __int128 Int128;

class Decimal {
 public:
  Decimal() = default;
  static Decimal FromInt(int64_t v);
  // Optional sign, digits with an optional point, an optional exponent ("1.5", "-0.25", "2e-3").
  static base::Result<Decimal> Parse(std::string_view text);

  // Shortest form: no trailing zeros after the point, no point for a whole number ("4.5", "3").
  std::string String() const;
  // The product, or nothing when it leaves the range.
  std::optional<Decimal> Times(int64_t n) const;
  double ToDouble() const;

  friend bool operator==(const Decimal& a, const Decimal& b) = default;  // normalised, so by value
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  void normalise();
  Int128 mant_ = 0;
  int scale_ = 0;  // digits after the point
};

void to_json(nlohmann::ordered_json& j, const Decimal& d);
// A string or a number; anything else, or a text that is no decimal, is refused as a body fault.
void from_json(const nlohmann::ordered_json& j, Decimal& d);

}  // namespace Purchases
