// The history of monthly-limited items a household took, which checkout writes.
#include "database/database.h"
#include "database/rows.h"
#include "inventory/inventory.h"

namespace inventory {

// Keys are written one by one because ordered_json keeps insertion order, which fixes their order
// in the output.
void to_json(nlohmann::ordered_json& j, const SpecialItemHistory& h) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = h.ItemID;
  j["familyID"] = h.FamilyID;
  j["unixTime"] = h.UnixTime;
  j["qty"] = h.Qty;
}

// The lower bound is inclusive and there is no upper one: with a start of 1000, takes at 1000 and
// 1001 are returned and one at 999 is not. No ORDER BY is given, so callers cannot count on any
// order.
constexpr std::string_view kSelectHistory =
    "SELECT idSpecialItem, familyID, unixTime, qty FROM specialItemHistory WHERE familyID = ? AND unixTime >= ?";

base::Result<std::vector<SpecialItemHistory>> getSpecialItemHistoryForFamily_DB(int64_t familyID, int64_t start) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectHistory, familyID, start);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<SpecialItemHistory> {
    SpecialItemHistory h;
    // The targets follow the SELECT list by position, with idSpecialItem landing in ItemID.
    if (auto st = row.Scan(h.ItemID, h.FamilyID, h.UnixTime, h.Qty); !st) return base::Fail(st.error());
    return h;
  });
}

}  // namespace inventory
