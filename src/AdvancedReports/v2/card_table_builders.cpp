// Indicator cards and tables, and the result limit a component's configuration sets.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "AdvancedReports/v2/reports_v2.h"
#include "base/quote.h"

namespace AdvancedReportsV2 {

namespace {

using OJ = nlohmann::ordered_json;
using queries::ReportRow;
using queries::ReportRows;
using queries::RowValue;

// Serves the arithmetic of comparisons, where a missing column, a null or a text all count as 0.
// Values meant for output go through numberJSON, which does not turn integers into doubles.
double numberOf(const RowValue* v) {
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v)) return *d;
  return 0;
}

// The JSON number as the row holds it (an integer stays an integer).
OJ numberJSON(const RowValue* v) {
  if (v != nullptr) {
    if (const auto* i = std::get_if<int64_t>(v)) return *i;
    if (const auto* d = std::get_if<double>(v)) return *d;
  }
  return 0;
}

std::string textOf(const RowValue* v) {
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

// Gives an empty string for a key it does not know, which BuildKPIData takes as the sign to try
// another source. The std::less<> comparator lets find take a string_view without building a
// string.
std::string unitFor(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> units{
      {"weight_lbs", "lbs"},          {"item_count", "items"},
      {"monetary_value", "$"},        {"household_count", "households"},
      {"unique_households", "households"}, {"unique_individuals", "individuals"},
      {"total_visits", "visits"},     {"transfer_count", "transfers"},
      {"wait_time", "min"},           {"shopping_time", "min"},
      {"appointment_wait", "min"},    {"service_level", "%"},
      {"appointment_no_show_rate", "%"}, {"points_per_order", "points"},
      {"appointment_count", "appointments"}};
  auto it = units.find(key);
  return it == units.end() ? std::string() : it->second;
}

struct Comparison {
  std::string direction;
  std::optional<double> percent;
};

// The percentage carries no sign, so direction must be read with it. For 150 against 120 the ratio
// is 0.25, giving 25.0 and "up"; for 1 against 3 it is 0.6667, which becomes 667 after rounding,
// then 66.7 and "down".
Comparison compare(double c, double p) {
  Comparison out;
  // No percentage exists against zero, so only the direction is set: 5 against 0 is "up" with
  // percent left empty, and callers then omit percent_change.
  if (p == 0) {
    out.direction = c > 0 ? "up" : (c < 0 ? "down" : "flat");
    return out;
  }
  // Rounded half away from zero to one decimal.
  out.percent = std::round(std::fabs((c - p) / p) * 1000) / 10;
  out.direction = c > p ? "up" : (c < p ? "down" : "flat");
  return out;
}

// Parses with exceptions off. Broken JSON, or JSON that is not an object, gives an empty object,
// so later lookups find nothing and the card is still built.
nlohmann::json parseConfig(std::string_view config) {
  if (config.empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(config, nullptr, false);
  return j.is_discarded() || !j.is_object() ? nlohmann::json::object() : j;
}

std::string configText(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// dump throws when a string is not valid UTF-8. The catch turns that into a failed result, so the
// exception does not leave the builder.
base::Result<std::string> encodeCard(const OJ& card) {
  try {
    return card.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

const std::vector<std::string>& preferredColumnOrder() {
  static const std::vector<std::string> order{"group",          "donor_name",      "month",         "period",
                                              "partner",        "metric",          "weight_lbs",    "item_count",
                                              "monetary_value", "household_count", "total_hours",   "volunteer_count",
                                              "count",          "total",           "average",       "percent",
                                              "value"};
  return order;
}

// A key without an entry serves as its own label, so a new query column still gets a heading.
std::string humanLabel(const std::string& key) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"group", "Group"},
      {"donor_name", "Donor"},
      {"month", "Month"},
      {"weight_lbs", "Weight (lbs)"},
      {"item_count", "Items"},
      {"monetary_value", "Value ($)"},
      {"household_count", "Households"},
      {"total_hours", "Total Hours"},
      {"volunteer_count", "Volunteers"},
      {"count", "Count"},
      {"percent", "Percent (%)"},
      {"value", "Value"},
      {"partner", "Partner"},
      {"period", "Period"},
      {"metric", "Metric"},
      {"total", "Total"},
      {"average", "Average"},
      {"datetime", "Date & Time"},
      {"family_last_name", "Family"},
      {"family_external_id", "Family ID"},
      {"member_name", "Member"},
      {"volunteer_name", "Volunteer"},
      {"order_type", "Order Type"},
      {"points_spent", "Points"},
      {"bags", "Bags"},
      {"wait_time", "Wait Time"},
      {"shopping_time", "Shopping Time"}};
  auto it = labels.find(key);
  return it == labels.end() ? key : it->second;
}

}  // namespace

// Reads the first row only. SubType picks the card's layout, and any subtype not named below gets
// the single-value card at the end.
base::Result<std::string> BuildKPIData(std::string_view config, const ReportRows& rows, const CatalogComponent& c) {
  if (rows.empty()) return base::Fail(fmt::format("kpi query {} returned no rows", base::Quoted(c.QueryKey)));
  const ReportRow& row = rows.front();
  const auto cfg = parseConfig(config);
  std::string metric = configText(cfg, "metric");
  // The unit is sought in order: the configured metric, count_type if metric is empty, then the
  // row's unit_metric if no unit came of those. A metric of weight_lbs gives lbs at once.
  if (metric.empty()) metric = configText(cfg, "count_type");
  std::string unit = unitFor(metric);
  if (unit.empty()) {
    if (const RowValue* um = row.Find("unit_metric"); um != nullptr && std::holds_alternative<std::string>(*um)) {
      unit = unitFor(std::get<std::string>(*um));
    }
  }

  if (c.SubType == "triple-value") {
    OJ card{{"donation_value", numberJSON(row.Find("donation_value"))},
            {"distribution_value", numberJSON(row.Find("distribution_value"))},
            {"outbound_value", numberJSON(row.Find("outbound_value"))},
            {"net", numberJSON(row.Find("net"))},
            {"label", c.Name}};
    if (!unit.empty()) card["unit"] = unit;
    return encodeCard(card);
  }
  if (c.SubType == "rate") {
    OJ card{{"rate", numberJSON(row.Find("rate"))},
            {"numerator_weight_lbs", numberJSON(row.Find("numerator_weight_lbs"))},
            {"denominator_weight_lbs", numberJSON(row.Find("denominator_weight_lbs"))}};
    // The comparison appears as soon as the column is present. A null in it counts as 0, so the
    // card then has a direction but no percent_change.
    if (const RowValue* prev = row.Find("previous_rate"); prev != nullptr) {
      card["previous_rate"] = numberJSON(prev);
      auto cmp = compare(numberOf(row.Find("rate")), numberOf(prev));
      card["direction"] = cmp.direction;
      if (cmp.percent) card["percent_change"] = *cmp.percent;
    }
    card["denominator_type"] = textOf(row.Find("denominator_type"));
    // The key is written in either case, as null when the row holds no list, so readers of a rate
    // card can count on its presence.
    const RowValue* types = row.Find("selected_types");
    if (types != nullptr && std::holds_alternative<std::vector<std::string>>(*types)) {
      card["selected_types"] = std::get<std::vector<std::string>>(*types);
    } else {
      card["selected_types"] = nullptr;
    }
    card["label"] = c.Name;
    return encodeCard(card);
  }
  if (c.SubType == "comparison") {
    OJ card{{"donation_value", numberJSON(row.Find("donation_value"))},
            {"distribution_value", numberJSON(row.Find("distribution_value"))},
            {"net", numberJSON(row.Find("net"))},
            {"label", c.Name}};
    if (!unit.empty()) card["unit"] = unit;
    return encodeCard(card);
  }

  OJ card = OJ::object();
  const RowValue* value = row.Find("value");
  // A missing or null value stays null on the card instead of becoming 0, which would read as a
  // real measurement. It also switches off the comparison below.
  const bool hasValue = value != nullptr && !std::holds_alternative<std::monostate>(*value);
  card["value"] = hasValue ? numberJSON(value) : OJ(nullptr);
  const std::string label = textOf(row.Find("label"));
  card["label"] = label.empty() ? c.Name : label;
  if (!unit.empty()) card["unit"] = unit;
  if (hasValue) {
    const RowValue* prev = row.Find("previous_value");
    if (prev != nullptr && !std::holds_alternative<std::monostate>(*prev)) {
      card["previous_value"] = numberJSON(prev);
      auto cmp = compare(numberOf(value), numberOf(prev));
      card["direction"] = cmp.direction;
      if (cmp.percent) card["percent_change"] = *cmp.percent;
      // The sentiment is given only when the row says which way is better. Without that flag the
      // card shows a direction and no judgement.
      const RowValue* lib = row.Find("lower_is_better");
      if (lib != nullptr && std::holds_alternative<bool>(*lib)) {
        const bool lower = std::get<bool>(*lib);
        if (cmp.direction == "flat") {
          card["direction_sentiment"] = "neutral";
        } else {
          const bool up = cmp.direction == "up";
          // Good means the movement matches the wish. With lower_is_better true, "up" makes both
          // sides true and gives "bad", while "down" gives "good"; with it false the two swap.
          card["direction_sentiment"] = (up != lower) ? "good" : "bad";
        }
      }
    }
  }
  const std::string note = textOf(row.Find("coverage_note"));
  if (!note.empty()) card["coverage_note"] = note;
  return encodeCard(card);
}

// Only orders-in-period lets its configuration choose columns. An empty result means there is no
// usable choice, and BuildTableData then derives the columns from the rows.
std::optional<std::vector<std::string>> configuredColumns(std::string_view queryKey, std::string_view config) {
  if (queryKey != "orders-in-period" || config.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("columns");
  if (it == j.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> chosen;
  for (const auto& v : *it) {
    // One entry that is not text discards the whole list, so a partly readable choice is never
    // applied.
    if (!v.is_string()) return std::nullopt;
    chosen.push_back(v.get<std::string>());
  }
  auto normalized = queries::NormalizeOrdersColumns(chosen);
  if (!normalized) return std::nullopt;
  return *normalized;
}

base::Result<std::string> BuildTableData(const ReportRows& rows, std::string_view config, const CatalogComponent& c) {
  std::vector<std::string> keys;
  // A configured choice comes before the test for rows, so an empty result still shows its
  // headings. Without a choice, no rows means no columns.
  if (auto configured = configuredColumns(c.QueryKey, config)) {
    keys = std::move(*configured);
  } else if (!rows.empty()) {
    const ReportRow& first = rows.front();
    // Known keys come first in their fixed order and the rest follow alphabetically, so the layout
    // does not depend on how the row stores its values. A first row with zone, total, bags and
    // group gives group, total, bags, zone. Later rows add no columns.
    for (const auto& k : preferredColumnOrder()) {
      if (first.Has(k)) keys.push_back(k);
    }
    std::vector<std::string> rest;
    for (const auto& [k, v] : first.Values()) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) rest.push_back(k);
    }
    std::sort(rest.begin(), rest.end());
    keys.insert(keys.end(), rest.begin(), rest.end());
  }
  OJ columns = OJ::array();
  for (const auto& k : keys) columns.push_back(OJ{{"key", k}, {"label", humanLabel(k)}});
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(queries::rowJSON(r));
  // The columns are ordered JSON, which keeps key before label, and the rows are in a plain JSON
  // array. The two are therefore serialised apart and joined as text.
  std::string text = "{\"columns\":" + columns.dump() + ",\"rows\":";
  try {
    text += out.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
  return text + "}";
}

base::Result<std::string> buildComponentData(const CatalogComponent& c, const ReportRows& rows,
                                             const std::string& chartTitle, std::string_view config) {
  // Category selects the builder: 1 a chart, 2 a card, 3 a table. The title is used only by the
  // chart and the configuration only by the other two.
  switch (c.Category) {
    case 1:
      return BuildEChartsOption(rows, chartTitle, c);
    case 2:
      return BuildKPIData(config, rows, c);
    case 3:
      return BuildTableData(rows, config, c);
    default:
      return base::Fail(fmt::format("unknown category: {}", c.Category), std::string(kUnknownCategory));
  }
}

// Trims the rows to the configured "limit". Any configuration that cannot be read, or has no such
// key, leaves them as they are.
ReportRows applyResultLimit(ReportRows rows, std::string_view config) {
  if (config.empty() || rows.empty()) return rows;
  auto j = nlohmann::json::parse(config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rows;
  auto it = j.find("limit");
  // The limit must be a JSON integer. Both 10.0 and "10" are ignored.
  if (it == j.end() || !it->is_number_integer()) return rows;
  const int64_t limit = it->get<int64_t>();
  // Only a limit that would really shorten the list goes on to resize: of 10 rows, 9 keeps the
  // first nine, while 0, -1, 10 or 50 leaves all ten. Without the upper bound, resize would pad
  // the list with empty rows.
  if (limit < 1 || limit > static_cast<int64_t>(rows.size()) - 1) return rows;
  rows.resize(static_cast<size_t>(limit));
  return rows;
}

}  // namespace AdvancedReportsV2
