// The inventory mode switch: down to SIMPLE collapses lots into base units, up to PACKAGED may
// replace an item's lots by seeded ones.
#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/redis.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "inventory/inventory.h"
#include "inventory/json_fields.h"

namespace inventory {

using jsonfields::boolField;
using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// An absent or null seeds list leaves r.Seeds as it was. The list is built aside and moved in when
// complete, so a refused seed leaves no partial list behind.
void from_json(const nlohmann::ordered_json& j, SetInventoryModeRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  // The switch itself refuses any other mode, an absent one included, with its own error.
  r.Mode = http::textField(j, "mode", http::kUnstored);
  if (auto it = j.find("seeds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("seeds", "must be a list");
    std::vector<SeedLot> seeds;
    size_t i = 0;
    for (const auto& s : *it) {
      // The index goes into the field path, so a bad third entry is reported under seeds[2].
      const std::string at = fmt::format("seeds[{}]", i++);
      if (!s.is_object()) http::refuseField(at, "must be an object");
      SeedLot seed;
      seed.ItemID = http::intField<int64_t>(s, "itemID");
      http::ruleRequired(at + ".itemID", seed.ItemID);
      seed.Location = http::textField(s, "location", http::varchar(255));
      http::ruleRequired(at + ".location", seed.Location);
      seed.ExpireUnix = http::intField<int64_t>(s, "expireUnix");
      seed.PackUnitID = optionalIntField(s, "packUnitId");
      seed.Quantity = http::intField<int64_t>(s, "quantity");
      // Zero passes, unlike in a receive or distribute request, so an empty lot can be seeded.
      http::ruleMin(at + ".quantity", seed.Quantity, 0);
      seed.Capacity = optionalIntField(s, "capacity");
      seeds.push_back(std::move(seed));
    }
    r.Seeds = std::move(seeds);
  }
}

void to_json(nlohmann::ordered_json& j, const InventoryModeSwitchResult& r) {
  j = nlohmann::ordered_json::object();
  j["foodBankID"] = r.FoodBankID;
  j["fromMode"] = r.FromMode;
  j["toMode"] = r.ToMode;
  j["lotsCollapsed"] = r.LotsCollapsed;
  j["lotsSeeded"] = r.LotsSeeded;
  j["countCorrections"] = r.CountCorrections;
}

base::Result<std::string> getInventoryModeForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return getInventoryMode_DB(**db, fbID);
}

namespace {

// The LEFT JOIN keeps lots without a pack unit and counts them with factor 1. The rows are locked
// so their quantities cannot change between this sum and the rewrite.
constexpr std::string_view kLiveLotsForCollapse =
    "SELECT l.id, l.itemID, l.location, l.expire_date, l.qty, COALESCE(pd.base_factor, 1) FROM inventory l "
    "LEFT JOIN pack_definitions pd ON pd.id = l.pack_unit_id WHERE l.FoodBankID = ? AND l.deleted_at IS NULL "
    "ORDER BY l.itemID, l.location, l.expire_date, l.id FOR UPDATE";
constexpr std::string_view kSetBaseLot = "UPDATE inventory SET pack_unit_id = NULL, qty = ? WHERE id = ?";
constexpr std::string_view kRetireLot = "UPDATE inventory SET deleted_at = ? WHERE id = ?";

// Merges the live lots that share item, place and expiry into one base-unit lot. Lot 7 with 2
// packs of 12 and lot 9 with 5 single units become lot 7 with 29 and no pack unit, lot 9 is
// retired, and the result is 1. A lot alone in its group is converted in place and not counted.
base::Result<int64_t> collapseLotsToBase_Tx(database::Tx& tx, int64_t fbID) {
  auto rows = tx.Query(kLiveLotsForCollapse, fbID);
  if (!rows) return base::Fail(rows.error());
  struct Group {
    std::vector<int64_t> ids;
    int64_t total = 0;
  };
  std::vector<Group> groups;
  // Maps each key to an index in groups; a pointer would dangle once the growing vector
  // reallocates.
  std::map<std::tuple<int64_t, std::string, int64_t>, size_t> at;
  while (rows->Next()) {
    int64_t id = 0, item = 0, expire = 0, qty = 0, factor = 0;
    std::string place;
    if (auto st = rows->Scan(id, item, place, expire, qty, factor); !st) return base::Fail(st.error());
    auto key = std::make_tuple(item, place, expire);
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.emplace(key, groups.size()).first;
      groups.emplace_back();
    }
    groups[it->second].ids.push_back(id);
    groups[it->second].total += qty * factor;
  }
  const int64_t now = base::NowUnix();
  int64_t retired = 0;
  for (auto& g : groups) {
    // The lowest id survives, and the explicit sort keeps that choice independent of the query's
    // order.
    std::sort(g.ids.begin(), g.ids.end());
    if (auto r = tx.Exec(kSetBaseLot, g.total, g.ids.front()); !r) return base::Fail(r.error());
    for (size_t i = 1; i < g.ids.size(); ++i) {
      if (auto r = tx.Exec(kRetireLot, now, g.ids[i]); !r) return base::Fail(r.error());
      ++retired;
    }
  }
  return retired;
}

constexpr std::string_view kRetireLotsOfItem =
    "UPDATE inventory SET deleted_at = ? WHERE itemID = ? AND FoodBankID = ? AND deleted_at IS NULL";
constexpr std::string_view kInsertSeed =
    "INSERT INTO inventory (location, expire_date, qty, itemID, FoodBankID, capacity, pack_unit_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

struct SeedCounts {
  int64_t seeded = 0;
  int64_t corrections = 0;
};

// Replaces the lots of each item named in seeds; items not named keep theirs. If the old lots came
// to 24 base units and the seeds are 1 pack of 12 plus 10 single units, the new total is 22 and a
// correction of -2 is logged. An error on any item fails the whole switch.
base::Result<SeedCounts> applySeedLots_Tx(database::Tx& tx, int64_t fbID, int64_t volunteerID,
                                          const std::vector<SeedLot>& seeds) {
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<const SeedLot*>> byItem;
  for (const auto& s : seeds) {
    // An empty list marks the first sight of an item, so order holds each item once, in request
    // order.
    if (byItem[s.ItemID].empty()) order.push_back(s.ItemID);
    byItem[s.ItemID].push_back(&s);
  }
  const int64_t now = base::NowUnix();
  SeedCounts out;
  for (int64_t itemID : order) {
    auto belongs = verifyItemBelongsToFB_DB(itemID, fbID);
    if (!belongs) return base::Fail(belongs.error());
    if (!*belongs) return base::Fail(ErrSeedItemNotInFoodbank);
    // Locking reads: a plain one would sum the snapshot taken before a concurrent lot change
    // committed, and the correction would leave that change out of the log.
    auto before = baseUnitTotal_DB(tx, itemID, /*includeActive=*/false, /*forUpdate=*/true);
    if (!before) return base::Fail(before.error());
    // This must come after the old total is read and before the seeds go in: earlier the total
    // would be 0, later the new lots would be retired as well.
    if (auto r = tx.Exec(kRetireLotsOfItem, now, itemID, fbID); !r) return base::Fail(r.error());
    int64_t seededTotal = 0;
    for (const SeedLot* s : byItem[itemID]) {
      auto factor = lensFactor_DB(tx, fbID, itemID, s->PackUnitID);
      if (!factor) return base::Fail(factor.error());
      if (auto r = tx.Exec(kInsertSeed, s->Location, s->ExpireUnix, s->Quantity, itemID, fbID, s->Capacity,
                           s->PackUnitID);
          !r) {
        return base::Fail(r.error());
      }
      seededTotal += s->Quantity * *factor;
      ++out.seeded;
    }
    // Equal totals mean the stock was merely rearranged, so nothing is logged.
    if (seededTotal != *before) {
      // Read after the inserts, so it covers the seeded lots plus the active pool. The pool is
      // untouched here, which is why the delta compares lots alone while the logged total includes
      // both.
      auto whole = baseUnitTotal_DB(tx, itemID, /*includeActive=*/true, /*forUpdate=*/true);
      if (!whole) return base::Fail(whole.error());
      if (auto st = logInventoryTransactionWithPack_DB(tx, fbID, itemID, seededTotal - *before, *whole, volunteerID,
                                                       "CountCorrection");
          !st) {
        return base::Fail(st.error());
      }
      ++out.corrections;
    }
  }
  return out;
}

// The lock makes two switches of the same food bank run one after the other, so the second sees
// the mode the first stored.
constexpr std::string_view kLockFoodbankMode = "SELECT inventory_mode FROM foodbank WHERE id = ? FOR UPDATE";
constexpr std::string_view kStoreMode = "UPDATE foodbank SET inventory_mode = ? WHERE id = ?";

}  // namespace

// Locks the mode, checks the request, converts or seeds the lots and stores the new mode, all in
// one transaction.
base::Result<InventoryModeSwitchResult> setInventoryMode_DB(int64_t fbID, int64_t volunteerID, const std::string& mode,
                                                            const std::vector<SeedLot>& seeds) {
  if (mode != kModeSimple && mode != kModePackaged) return base::Fail(ErrInvalidInventoryMode);
  InventoryModeSwitchResult out{.FoodBankID = fbID, .ToMode = mode};
  bool changed = false;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto s = tx.QueryRow(kLockFoodbankMode, fbID).Scan(out.FromMode); !s) return s;
    const bool upswitch = out.FromMode == kModeSimple && mode == kModePackaged;
    // Tested before the same-mode exit, so seeds sent with a switch that changes nothing are
    // refused rather than silently dropped.
    if (!seeds.empty() && !upswitch) return base::Fail(ErrSeedsOnlyForUpswitch);
    // Succeeds with equal modes and zero counts, and changed stays false, so the cache is left
    // alone.
    if (mode == out.FromMode) return {};
    // Active holds block a switch in either direction, and the check comes before any lot is
    // touched.
    auto holds = reservationSource().HasActiveHolds(tx, fbID);
    if (!holds) return base::Fail(holds.error());
    if (*holds) return base::Fail(ErrActiveHoldsBlockSwitch);
    if (out.FromMode == kModePackaged && mode == kModeSimple) {
      auto n = collapseLotsToBase_Tx(tx, fbID);
      if (!n) return base::Fail(n.error());
      out.LotsCollapsed = *n;
    }
    // Going up without seeds is allowed and leaves the existing lots as they are.
    if (upswitch && !seeds.empty()) {
      auto n = applySeedLots_Tx(tx, fbID, volunteerID, seeds);
      if (!n) return base::Fail(n.error());
      out.LotsSeeded = n->seeded;
      out.CountCorrections = n->corrections;
    }
    if (auto r = tx.Exec(kStoreMode, mode, fbID); !r) return base::Fail(r.error());
    changed = true;
    return {};
  });
  if (!st) return base::Fail(st.error());
  // The delete waits until the transaction has ended. Done inside it, a reader could load the old
  // mode and cache it again before the commit.
  if (changed) {
    // The cached food-bank record carries the mode; a failed delete only delays the new mode there.
    if (auto redis = core::GetRedis()) (void)redis->Del({foodbanks::foodbankCacheKey(fbID)});
  }
  return out;
}

}  // namespace inventory
