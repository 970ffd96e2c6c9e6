/*
 * Keeps a report row as key and value pairs in insertion order, turns rows into JSON and reads
 * numbers from SQL text. Set searches the pairs before it appends, so a key occurs once and keeps
 * its first position when its value is replaced. The two text readers take a text as a whole or
 * give monostate, which the JSON side writes as null.
 */
#include <charconv>
#include <cmath>

#include "AdvancedReports/v2/queries/queries.h"

namespace queries {

ReportRow::ReportRow(std::initializer_list<std::pair<std::string, RowValue>> values) {
  for (const auto& [k, v] : values) Set(k, v);
}

void ReportRow::Set(std::string key, RowValue v) {
  for (auto& [k, old] : values_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(v));
}

const RowValue* ReportRow::Find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

nlohmann::json rowValueJSON(const RowValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

nlohmann::json rowJSON(const ReportRow& r) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : r.Values()) j[k] = rowValueJSON(v);
  return j;
}

RowValue integerFromText(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text left over after the digits sends the value on to the float reading: "12.5" stops at the
  // dot here and is rounded to 13 below, while "12abc" fails both readings and gives monostate.
  if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) return v;
  // A DECIMAL sum of whole numbers may still carry a fraction part ("12.000").
  RowValue f = floatFromText(text);
  if (const double* d = std::get_if<double>(&f)) return static_cast<int64_t>(std::llround(*d));
  return std::monostate{};
}

RowValue floatFromText(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", and JSON has no number for either, so they count as
  // no value.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) {
    return std::monostate{};
  }
  return v;
}

}  // namespace queries
