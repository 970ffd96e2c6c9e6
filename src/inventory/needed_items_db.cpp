// The most-needed list and the monthly-limited items.
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "inventory/needed_items.h"

namespace inventory {

// Name and unit are written even when empty, unlike the numbers. A reader has to take a missing
// amount as zero: a need with nothing received yet carries no amount_received key.
void to_json(nlohmann::ordered_json& j, const NeededItem& n) {
  j = nlohmann::ordered_json::object();
  if (n.ID != 0) j["id"] = n.ID;
  if (n.FoodbankID != 0) j["foodbank_id"] = n.FoodbankID;
  j["name"] = n.ItemName;
  if (n.AmountWanted != 0) j["amount_wanted"] = n.AmountWanted;
  if (n.AmountRecevied != 0) j["amount_received"] = n.AmountRecevied;
  if (n.AmountMissing != 0) j["amount_missing"] = n.AmountMissing;
  j["unit_string"] = n.UnitString;
}

// AmountMissing is read from the request, but neither write statement below stores it. The value
// that lists show comes from the table's own column, so a sent amount_missing does not change what
// is saved.
void from_json(const nlohmann::ordered_json& j, NeededItem& n) {
  if (!j.is_object()) http::refuseField("element", "must be an object");
  n.ID = http::intField<int64_t>(j, "id");
  n.FoodbankID = http::intField<int64_t>(j, "foodbank_id");
  n.ItemName = http::textField(j, "name", http::varchar(255));
  n.AmountWanted = http::intField<int64_t>(j, "amount_wanted");
  n.AmountRecevied = http::intField<int64_t>(j, "amount_received");
  n.AmountMissing = http::intField<int64_t>(j, "amount_missing");
  n.UnitString = http::textField(j, "unit_string", http::varchar(255));
}

// The id is paired with the food bank, so an id from another food bank's list matches no row.
// Unlike the insert below, this path can rename an item.
constexpr std::string_view kUpdateNeeded =
    "UPDATE MostNeededItems SET ItemName = ?, AmountWanted = ?, AmountReceived = ?, unitString = ? "
    "WHERE id = ? AND foodbankID = ?";
// A name the food bank already has updates that row's amounts and unit; its name stays.
constexpr std::string_view kInsertNeeded =
    "INSERT INTO MostNeededItems (foodbankID, ItemName, AmountWanted, AmountReceived, unitString) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE AmountWanted = VALUES(AmountWanted), AmountReceived = VALUES(AmountReceived), "
    "unitString = VALUES(unitString)";

// Saves the list in one transaction, so a failing item undoes those written before it. Rows the
// list does not mention stay as they are, and an empty list takes the lock and writes nothing.
base::Status UpsertNeededItems(int64_t fbID, std::vector<NeededItem> items) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Saves of one food bank's list follow each other: without it, two lists naming the same needs
    // in other orders each wait for a row (or a name's gap) the other already holds.
    if (auto st = foodbanks::lockFoodbankRow_TX(tx, fbID); !st) return st;
    for (auto& n : items) {
      n.FoodbankID = fbID;
      // An ID of 0 marks an entry sent without a row id. Two such entries with the same name end
      // in one row with the later amounts, because the second insert turns into an update.
      auto r = n.ID != 0 ? tx.Exec(kUpdateNeeded, n.ItemName, n.AmountWanted, n.AmountRecevied, n.UnitString, n.ID, fbID)
                         : tx.Exec(kInsertNeeded, fbID, n.ItemName, n.AmountWanted, n.AmountRecevied, n.UnitString);
      if (!r) return base::Fail(r.error());
    }
    return {};
  });
}

// There is no ORDER BY, so the rows come in no promised order. The columns stand in the order the
// Scan below reads them; change both together.
constexpr std::string_view kAllNeeded =
    "SELECT id, foodbankID, ItemName, AmountWanted, AmountReceived, AmountMissing, unitString FROM MostNeededItems "
    "WHERE foodbankID = ?";

base::Result<std::vector<NeededItem>> GetNeededItemsForFB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kAllNeeded, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<NeededItem> {
    NeededItem n;
    if (auto st = r.Scan(n.ID, n.FoodbankID, n.ItemName, n.AmountWanted, n.AmountRecevied, n.AmountMissing, n.UnitString);
        !st) {
      return base::Fail(st.error());
    }
    return n;
  });
}

// The largest shortfall comes first, so the LIMIT keeps what is lacking most: with missing amounts
// 5, 40 and 12 and a count of 2, the result is 40, then 12.
constexpr std::string_view kTopNeeded =
    "SELECT id, foodbankID, ItemName, AmountMissing, unitString FROM MostNeededItems WHERE foodbankID = ? "
    "ORDER BY AmountMissing DESC LIMIT ?";

base::Result<std::vector<NeededItem>> GetTopNeededItems_DB(int64_t fbID, int64_t count) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kTopNeeded, fbID, count);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<NeededItem> {
    NeededItem n;
    // AmountWanted and AmountRecevied are not selected and stay 0, so to_json leaves them out for
    // these items.
    if (auto st = r.Scan(n.ID, n.FoodbankID, n.ItemName, n.AmountMissing, n.UnitString); !st) return base::Fail(st.error());
    return n;
  });
}

void to_json(nlohmann::ordered_json& j, const SpecialItem& s) {
  j = nlohmann::ordered_json{{"maxPerMonth", s.MaxPerMonth}, {"itemID", s.ItemID}};
}

// The join is needed because the food bank is matched on the items row. A NULL limit is read as 0,
// so it fits a plain int64_t.
constexpr std::string_view kSpecialItems =
    "SELECT COALESCE(s.MaxPerMonth, 0), s.itemID FROM SpecialItems s JOIN items i ON i.id = s.itemID WHERE i.fbID = ?";

base::Result<std::vector<SpecialItem>> getSpecialItemsForFB_DB(int64_t fbID, bool includeDisabled) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // A limit of 0 counts as disabled. The added test looks at the raw column, where NULL > 0 is not
  // true, so rows without a limit drop out too. Its leading space keeps it apart from the
  // placeholder before it.
  auto rows = (*db)->Query(std::string(kSpecialItems) + (includeDisabled ? "" : " AND s.MaxPerMonth > 0"), fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<SpecialItem> {
    SpecialItem s;
    if (auto st = r.Scan(s.MaxPerMonth, s.ItemID); !st) return base::Fail(st.error());
    return s;
  });
}

// Unlike kSpecialItems, this leaves out items whose deletedAt is not 0, and it keeps those with a
// limit of 0 or NULL.
constexpr std::string_view kLimitedItems =
    "SELECT s.itemID, COALESCE(s.MaxPerMonth, 0), s.rule_set_id FROM SpecialItems s JOIN items i ON i.id = s.itemID "
    "WHERE i.fbID = ? AND i.deletedAt = 0";

base::Result<std::vector<limitedItem>> getLimitedItemsForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kLimitedItems, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<limitedItem> {
    limitedItem l;
    // A NULL rule_set_id leaves RuleSetID empty, whereas a NULL limit has already become 0 in the
    // statement.
    if (auto st = r.Scan(l.ItemID, l.MaxPerMonth, l.RuleSetID); !st) return base::Fail(st.error());
    return l;
  });
}

}  // namespace inventory
