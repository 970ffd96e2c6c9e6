#pragma once
// The weight unit of donors and receipts. Header-only: the item catalogue's optional unit field
// reads it too.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace donations {

// "KG" or "LBS".
using WeightUnit = std::string;
inline constexpr std::string_view kWeightUnitKG = "KG";
inline constexpr std::string_view kWeightUnitLBS = "LBS";

// Trims surrounding white space and upper-cases; only "KG" and "LBS" are units.
inline std::optional<WeightUnit> ParseWeightUnit(std::string_view text) {
  auto isSpace = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (upper == kWeightUnitKG || upper == kWeightUnitLBS) return upper;
  return std::nullopt;
}

}  // namespace donations
