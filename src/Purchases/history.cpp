/*
 * Reads the purchases of one item by one food bank within a period and folds them into daily,
 * monthly or yearly groups. GetPurchaseHistory writes each date as local RFC 3339 text, and
 * groupPurchaseHistory cuts its group key from the front of that text, so the date format and the
 * key lengths must change together. The item name is not queried; grouping takes it from its
 * caller.
 */
#include <ctime>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "Purchases/purchases.h"
#include "base/local_time.h"
#include "database/database.h"
#include "database/rows.h"

namespace Purchases {

void to_json(nlohmann::ordered_json& j, const PurchaseEvent& e) {
  j = nlohmann::ordered_json{{"date", e.Date},
                             {"itemId", e.ItemID},
                             {"itemName", e.ItemName},
                             {"storeName", e.StoreName},
                             {"price", e.Price}};
  // A zero bound is left out, so readers have to take a missing price_min or price_max as zero.
  if (e.PriceMin != 0) j["price_min"] = e.PriceMin;
  if (e.PriceMax != 0) j["price_max"] = e.PriceMax;
}

// The process's zone (TZ, else the system's).
std::string localRFC3339(int64_t unix) {
  const std::tm tm = base::LocalTm(unix);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first, since division and remainder of a negative offset would both be
  // negative. An offset of -12600 seconds gives 3 and 30, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

int64_t oneMonthBefore(int64_t unix) {
  std::tm tm = base::LocalTm(unix);
  // In January this sets the month to -1, so LocalTmToUnix has to accept fields out of range.
  tm.tm_mon -= 1;  // a day the month lacks carries into the next one
  return base::LocalTmToUnix(tm);
}

// BETWEEN includes both ends. Without an ORDER BY the rows come in no promised order.
constexpr std::string_view kSelectPurchaseHistory =
    "SELECT r.purchase_date, pi.item_id, CAST(pi.unit_price AS DOUBLE), s.store_name FROM purchased_items pi "
    "JOIN receipts r ON r.id = pi.receipt_id JOIN stores s ON s.id = r.store_id "
    "WHERE pi.item_id = ? AND r.foodBankID = ? AND r.purchase_date BETWEEN ? AND ?";

base::Result<std::vector<PurchaseEvent>> GetPurchaseHistory(int64_t foodbankID, int64_t itemID, int64_t start,
                                                            int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The arguments follow the placeholders, item before food bank, which is the reverse of this
  // function's parameters.
  auto rows = (*db)->Query(kSelectPurchaseHistory, itemID, foodbankID, start, end);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<PurchaseEvent> {
    PurchaseEvent e;
    int64_t when = 0;
    if (auto st = row.Scan(when, e.ItemID, e.Price, e.StoreName); !st) return base::Fail(st.error());
    e.Date = localRFC3339(when);
    return e;
  });
}

std::vector<PurchaseEvent> groupPurchaseHistory(const std::vector<PurchaseEvent>& events, std::string_view grouping,
                                                std::string_view itemName) {
  // The key is read back from the line's own RFC 3339 text, so it follows that text's offset.
  size_t keyLength = 0;
  if (grouping == "daily") keyLength = 10;         // 2024-03-05
  else if (grouping == "monthly") keyLength = 7;   // 2024-03
  else if (grouping == "yearly") keyLength = 4;    // 2024
  struct Group {
    PurchaseEvent agg;
    int count = 0;
  };
  std::map<std::string, Group> groups;
  // The map would give the groups sorted by key; this list keeps the order in which they first
  // appeared.
  std::vector<std::string> order;
  // An unknown grouping yields an empty result, not an error.
  if (keyLength == 0) return {};
  for (const auto& e : events) {
    if (e.Date.size() < keyLength) continue;
    const std::string key = e.Date.substr(0, keyLength);
    auto [it, added] = groups.try_emplace(key);
    Group& g = it->second;
    if (added) {
      order.push_back(key);
      g.agg.Date = e.Date;
      g.agg.ItemID = e.ItemID;
      g.agg.ItemName = std::string(itemName);
      g.agg.StoreName = "Multiple/Aggregated";
      g.agg.Price = 0;
      // The starting bounds are set so that the first price of zero or more replaces both.
      g.agg.PriceMin = std::numeric_limits<double>::max();
      g.agg.PriceMax = -1;
    }
    // Price holds the running sum until the last loop divides it. Prices 2, 3 and 7 give a sum of
    // 12, a minimum of 2, a maximum of 7 and a mean of 4.
    g.agg.Price += e.Price;
    if (e.Price < g.agg.PriceMin) g.agg.PriceMin = e.Price;
    if (e.Price > g.agg.PriceMax) g.agg.PriceMax = e.Price;
    ++g.count;
  }
  std::vector<PurchaseEvent> out;
  out.reserve(order.size());
  for (const auto& key : order) {
    Group& g = groups[key];
    // A group is created only together with its first event, so the count is at least 1. The mean
    // is per purchase line, with no weight for quantity.
    g.agg.Price /= g.count;
    out.push_back(std::move(g.agg));
  }
  return out;
}

}  // namespace Purchases
