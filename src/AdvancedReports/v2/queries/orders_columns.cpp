// The column choice of the orders-in-period table, which the table builder lays out too.
#include <algorithm>

#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

// Holds the known column names of the orders table in display order, and turns a designer's choice
// into a valid list in that order.
const std::vector<std::string>& OrdersTableColumns() {
  static const std::vector<std::string> columns{"datetime",     "family_last_name", "family_external_id",
                                                "member_name",  "volunteer_name",   "order_type",
                                                "points_spent", "item_count",       "weight_lbs",
                                                "bags",         "wait_time",        "shopping_time"};
  return columns;
}

const std::vector<std::string>& OrdersTableDefaultColumns() {
  // Returned as it stands when nothing is chosen, so it must itself follow the order of
  // OrdersTableColumns.
  static const std::vector<std::string> columns{"datetime",   "family_last_name", "member_name", "points_spent",
                                                "item_count", "wait_time",        "shopping_time"};
  return columns;
}

base::Result<std::vector<std::string>> NormalizeOrdersColumns(const std::vector<std::string>& chosen) {
  if (chosen.empty()) return OrdersTableDefaultColumns();
  const auto& known = OrdersTableColumns();
  for (const auto& c : chosen) {
    if (std::find(known.begin(), known.end(), c) == known.end()) {
      return base::Fail(fmt::format("unknown orders table column: {}", base::Quoted(c)));
    }
  }
  std::vector<std::string> out;
  // Walking the known list rather than the choice fixes the order and drops repeats: bags,
  // datetime, bags becomes datetime, bags. The result is never empty, since each chosen name was
  // found above.
  for (const auto& k : known) {
    if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) out.push_back(k);
  }
  return out;
}

}  // namespace queries
