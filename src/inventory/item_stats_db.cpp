// Popular-item statistics over the checkout tables.
#include <algorithm>
#include <cmath>

#include "database/database.h"
#include "database/rows.h"
#include "families/points.h"
#include "inventory/item_stats.h"

namespace inventory {

void to_json(nlohmann::ordered_json& j, const ItemStat& s) {
  j = nlohmann::ordered_json::object();
  j["item"] = s.Item ? nlohmann::ordered_json(*s.Item) : nlohmann::ordered_json(nullptr);
  // A limit of 0 is left out, so an item without a limit row and one whose limit is 0 look the
  // same to the reader.
  if (s.Limit != 0) j["limit"] = s.Limit;
  j["count"] = s.Count;
  j["lastMonth"] = s.LastMonth;
  j["avgPercentOfLimit"] = s.PercentOfMonthlyLimit;
}

// Households are counted live or deleted.
constexpr std::string_view kTakesPerHousehold =
    "SELECT sh.idSpecialItem, CAST(SUM(sh.qty) AS SIGNED) FROM specialItemHistory sh JOIN family f ON f.id = sh.familyID "
    "WHERE f.fbID = ? AND sh.unixTime BETWEEN ? AND ? GROUP BY sh.idSpecialItem, sh.familyID HAVING SUM(sh.qty) > 0";

// Averages over the households that took the item, not over all households. The query gives one
// row per item and household, so totals of 2, 4 and 6 give 12 / 3 = 4. Items nobody took are
// absent from the map.
base::Result<std::map<int64_t, double>> GetSpecialItemsAverageOverTimespan(int64_t start, int64_t end, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kTakesPerHousehold, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::pair<int64_t, int64_t>> sums;  // item -> (sum of totals, households)
  auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    int64_t item = 0, total = 0;
    if (auto s = r.Scan(item, total); !s) return s;
    sums[item].first += total;
    sums[item].second += 1;
    return {};
  });
  if (!st) return base::Fail(st.error());
  std::map<int64_t, double> out;
  // The household count is at least 1 here, since an entry exists only once a row has been added
  // to it.
  for (const auto& [item, s] : sums) out[item] = static_cast<double>(s.first) / static_cast<double>(s.second);
  return out;
}

// One pass gives both periods, split at the start of the current one; a checkout at exactly that
// second falls into the comparison figure. The fourth column tells an item without a limit row
// from one whose limit is 0, which COALESCE alone would merge.
constexpr std::string_view kItemFigures =
    "SELECT th.itemID, CAST(SUM(CASE WHEN ph.time > ? THEN th.qty ELSE 0 END) AS SIGNED) AS cnt, "
    "CAST(SUM(CASE WHEN ph.time <= ? THEN th.qty ELSE 0 END) AS SIGNED), MAX(s.itemID IS NOT NULL), "
    "CAST(COALESCE(MAX(s.MaxPerMonth), 0) AS SIGNED) "
    "FROM transaction_history th JOIN pointHistoryWindow ph ON ph.id = th.pointHistoryID "
    "JOIN family f ON f.id = ph.familyID "
    "LEFT JOIN SpecialItems s ON s.itemID = th.itemID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID GROUP BY th.itemID "
    "ORDER BY cnt DESC";

base::Result<std::vector<ItemStat>> getItemStatsFromDB(int64_t start, int64_t compareStart, int64_t end, int64_t fbID,
                                                       const std::string& limitFilter) {
  // The later of the two starts opens the current period and the earlier one the comparison, so
  // the callers' order does not matter: 200 and 100 give the same as 100 and 200.
  const int64_t current = std::max(start, compareStart);
  const int64_t comparison = std::min(start, compareStart);
  auto averages = GetSpecialItemsAverageOverTimespan(current, end, fbID);
  if (!averages) return base::Fail(averages.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The current start is passed twice, once for each CASE, followed by the arguments of the WHERE
  // clause.
  auto rows = families::queryPointHistoryWindow(**db, kItemFigures, {fbID, comparison, end},
                                                database::makeArgs(current, current, fbID, comparison, end));
  if (!rows) return base::Fail(rows.error());
  std::vector<ItemStat> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    ItemStat s;
    bool hasLimitRow = false;
    int64_t limit = 0;
    if (auto e = r.Scan(s.ItemID, s.Count, s.LastMonth, hasLimitRow, limit); !e) return e;
    // The filter words are matched exactly, as the front end spells them.
    if (limitFilter == "limted" && !(hasLimitRow && limit > 0)) return {};
    // An item with a limit row of 0 counts as unlimited. A filter other than the two words keeps
    // every item.
    if (limitFilter == "unlimted" && hasLimitRow && limit > 0) return {};
    if (hasLimitRow) {
      s.Limit = limit;
      // Gives a percentage with one decimal: an average of 1 against a limit of 3 is 333.3,
      // rounded to 333 and written as 33.3. A limit of 0 is skipped, as it would divide by zero,
      // and an item without an average stays at 0.
      if (auto a = averages->find(s.ItemID); limit > 0 && a != averages->end()) {
        s.PercentOfMonthlyLimit = std::round(a->second / static_cast<double>(limit) * 1000.0) / 10.0;
      }
    }
    out.push_back(std::move(s));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Attaches the item records by id. The loader returns live items only, so a statistic for an item
// deleted since keeps an empty Item, written as null.
base::Status BindItemsToStats(std::vector<ItemStat>& stats, int64_t fbID) {
  auto items = loadAllItemsForFoodbank_DB(fbID, /*includeDissabledSpecialItems=*/true);
  if (!items) return base::Fail(items.error());
  // Points into the loaded list, which must stay unchanged while the map is in use; the statistics
  // receive copies.
  std::map<int64_t, const Item*> byID;
  for (const auto& i : *items) byID[i.ID] = &i;
  for (auto& s : stats) {
    auto it = byID.find(s.ItemID);
    s.Item = it == byID.end() ? std::nullopt : std::optional<Item>(*it->second);
  }
  return {};
}

}  // namespace inventory
