// Stock figures: the settings behind them, the sums they are made of, and the on-hand and available
// figures in a unit, for display and for redistribution, net of partner holds.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "database/database.h"
#include "foodbanks/prefrences.h"
#include "inventory/inventory.h"
#include "inventory/sql_lists.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// Turns lot rows, the item's active pool and partner holds into on-hand and available figures for
// one item in one unit. A figure first reads the food bank's inventory mode: packaged stock counts
// the lots of exactly the asked unit, while simple stock sums everything in base units and divides
// by the unit's factor. Redistribution figures also drop near-expired lots and let a preference
// decide on the pool. Holds come from a process-wide source, replaceable at start-up, which
// reports nothing held by default. The batch read near the end must give the same numbers as the
// one-unit functions, so a rule changed in one place has to change in both.
class noopReservationSource final : public ReservationSource {
 public:
  base::Result<int64_t> ActiveReservations(database::querier&, int64_t, int64_t, std::optional<int64_t>) override {
    return 0;
  }
  base::Result<int64_t> ActiveReservedBase(database::querier&, int64_t, int64_t) override { return 0; }
  std::string ActiveReservationsByUnitSQL(size_t) const override { return {}; }
  std::string ActiveReservedBaseByItemSQL(size_t) const override { return {}; }
  base::Result<bool> HasActiveHolds(database::querier&, int64_t) override { return false; }
};

// The static inside the function is built on first use, so the no-op source is in place whenever a
// caller first asks. Returning a reference to the pointer itself is what lets the setter swap it.
std::shared_ptr<ReservationSource>& currentSource() {
  static std::shared_ptr<ReservationSource> source = std::make_shared<noopReservationSource>();
  return source;
}

std::string lockSuffix(bool forUpdate) { return forUpdate ? " FOR UPDATE" : ""; }

}  // namespace

// A null pointer is ignored and the current source stays, so the dereference in
// reservationSource() has an object behind it.
void SetReservationSource(std::shared_ptr<ReservationSource> source) {
  if (source) currentSource() = std::move(source);
}
// The reference is borrowed from the shared pointer and does not keep the source alive across a
// later replacement.
ReservationSource& reservationSource() { return *currentSource(); }

// Integer division in C++ drops the fraction toward zero, so a negative inexact quotient is
// lowered by one to reach the floor. For a = -7 and b = 2, q starts at -3, the remainder is not
// zero and the signs differ, giving -4; 7 and 2 stay at 3. b must not be zero, which the callers
// here ensure by raising a factor of zero or below to 1.
int64_t floorDivInt(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---- Settings -----------------------------------------------------------------------------------

constexpr std::string_view kInventoryMode = "SELECT inventory_mode FROM foodbank WHERE id = ?";
constexpr std::string_view kNearExpiredWindow = "SELECT near_expired_window_days FROM foodbank WHERE id = ?";
constexpr std::string_view kSetNearExpiredWindow = "UPDATE foodbank SET near_expired_window_days = ? WHERE id = ?";

// Any stored mode other than the packaged one reads as simple, so callers need to test for just
// one value. A food bank with no row is an error, not simple mode.
base::Result<std::string> getInventoryMode_DB(database::querier& q, int64_t fbID) {
  std::string mode;
  if (auto st = q.QueryRow(kInventoryMode, fbID).Scan(mode); !st) return base::Fail(st.error());
  return mode == kModePackaged ? std::string(kModePackaged) : std::string(kModeSimple);
}

// A stored window of zero or below means the default window, so the result is usable as a day
// count without another check.
base::Result<int64_t> getNearExpiredWindowDays_DB(database::querier& q, int64_t fbID) {
  int64_t days = 0;
  if (auto st = q.QueryRow(kNearExpiredWindow, fbID).Scan(days); !st) return base::Fail(st.error());
  return days > 0 ? days : defaultNearExpiredWindowDays;
}

// The number is stored as given; storing zero or a negative one has the effect of returning to the
// default, because the reader replaces it.
base::Status setNearExpiredWindowDays_DB(int64_t fbID, int64_t days) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kSetNearExpiredWindow, days, fbID); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kSetLowStockDigestHour = "UPDATE foodbank SET low_stock_digest_hour = ? WHERE id = ?";

// The hour is written unchanged, so keeping it within the day is up to the caller.
base::Status updateLowStockDigestHour_DB(int64_t fbID, int64_t hour) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kSetLowStockDigestHour, hour, fbID); !r) return base::Fail(r.error());
  return {};
}

// The cutoff is a Unix time in seconds: a window of 7 days puts it 604800 seconds from now. It
// moves with the clock, so a computation that needs one consistent cutoff should take it once and
// pass it on, as the redistribution reads do.
base::Result<int64_t> nearExpiredCutoff_DB(database::querier& q, int64_t fbID) {
  auto days = getNearExpiredWindowDays_DB(q, fbID);
  if (!days) return base::Fail(days.error());
  return base::NowUnix() + *days * 86400;
}

base::Result<bool> includeActivePoolInRedistribution_DB(database::querier& q, int64_t fbID) {
  auto v = foodbanks::getFoodbankPrefrence_DB(q, fbID, kIncludeActivePoolPreference);
  if (!v) {
    // A missing preference type is treated as a setting that is off, with a warning, so figures
    // still come out. Any other error is passed up, since guessing the setting could misstate the
    // stock.
    if (v.error() == database::ErrNoRows) {
      logging::Warn(logging::Context::Background(), "include-active-pool preference type is not seeded; treating as off",
                    "foodbank_id", fbID, "preference_type", kIncludeActivePoolPreference);
      return false;
    }
    return base::Fail(v.error());
  }
  return *v != 0;
}

// ---- Sums ---------------------------------------------------------------------------------------

constexpr std::string_view kPackFactor = "SELECT base_factor FROM pack_definitions WHERE id = ?";
constexpr std::string_view kActivePool = "SELECT currentInventory FROM items WHERE id = ?";
// Lots of a missing pack row count one base unit each.
constexpr std::string_view kLotBaseTotal =
    "SELECT CAST(COALESCE(SUM(l.qty * COALESCE(pd.base_factor, 1)), 0) AS SIGNED) FROM inventory l "
    "LEFT JOIN pack_definitions pd ON pd.id = l.pack_unit_id WHERE l.itemID = ? AND l.deleted_at IS NULL";
constexpr std::string_view kLotQtyForUnit =
    "SELECT CAST(COALESCE(SUM(qty), 0) AS SIGNED) FROM inventory WHERE itemID = ? AND deleted_at IS NULL AND "
    "pack_unit_id <=> ?";
// A date of zero or below passes as a lot without an expiry. The comparison is strict, so a lot
// expiring exactly at the cutoff is left out. The text is appended after a complete WHERE clause,
// which must name the inventory table l, and the cutoff must then be the last argument.
constexpr std::string_view kNotNearExpired = " AND (l.expire_date <= 0 OR l.expire_date > ?)";

namespace {

// Locking reads lock the lot rows one by one (and their pack rows); a locking read cannot carry an
// aggregate, so those sums add up the rows here.
base::Result<int64_t> sumLots(database::querier& q, const std::string& sql, const database::Args& args, bool forUpdate) {
  // The flag has to match the statement's form. Without locking the SQL must be an aggregate
  // giving a single row, because just the first row is read here; a per-row statement would lose
  // the rest.
  if (!forUpdate) {
    int64_t n = 0;
    auto rows = q.Query(sql, args);
    if (!rows) return base::Fail(rows.error());
    if (rows->Next()) {
      if (auto st = rows->Scan(n); !st) return base::Fail(st.error());
    }
    return n;
  }
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  // No matching lots leaves this at 0, the same answer the aggregate form gives through COALESCE.
  int64_t total = 0;
  while (rows->Next()) {
    int64_t v = 0;
    if (auto st = rows->Scan(v); !st) return base::Fail(st.error());
    total += v;
  }
  return total;
}

// The per-row form of the sums above, for locking reads.
constexpr std::string_view kLotBaseRows =
    "SELECT l.qty * COALESCE(pd.base_factor, 1) FROM inventory l LEFT JOIN pack_definitions pd ON "
    "pd.id = l.pack_unit_id WHERE l.itemID = ? AND l.deleted_at IS NULL";
// The null-safe comparison <=> makes a null argument match lots whose pack unit is NULL, which are
// the base-unit lots. A plain = would match none of them.
constexpr std::string_view kLotQtyRows =
    "SELECT l.qty FROM inventory l WHERE l.itemID = ? AND l.deleted_at IS NULL AND l.pack_unit_id <=> ?";

}  // namespace

// No pack unit is the base unit, whose factor is 1 without a read. A given unit with no row is an
// error here, unlike in the lot sums, where such lots count one base unit each. The stored factor
// is returned raw, so code that divides by it goes through usableFactor.
base::Result<int64_t> packFactor_DB(database::querier& q, std::optional<int64_t> packUnitID) {
  if (!packUnitID) return 1;
  int64_t f = 0;
  if (auto st = q.QueryRow(kPackFactor, *packUnitID).Scan(f); !st) return base::Fail(st.error());
  return f;
}

// The pool is a count kept on the item row itself, in base units, apart from the lots. Locking it
// locks that item row, and a missing item is an error.
base::Result<int64_t> activePool_DB(database::querier& q, int64_t itemID, bool forUpdate) {
  int64_t pool = 0;
  if (auto st = q.QueryRow(std::string(kActivePool) + lockSuffix(forUpdate), itemID).Scan(pool); !st) {
    return base::Fail(st.error());
  }
  return pool;
}

// Adds each lot's quantity times its pack factor, then the pool if asked. Three packs of 12, five
// loose units and a pool of 10 make 36 + 5 + 10 = 51. When locking, lots are locked before the
// item row; the other sums here keep the same order, and mixing orders between transactions
// invites deadlocks.
base::Result<int64_t> baseUnitTotal_DB(database::querier& q, int64_t itemID, bool includeActive, bool forUpdate) {
  auto lots = forUpdate ? sumLots(q, std::string(kLotBaseRows) + " FOR UPDATE", database::makeArgs(itemID), true)
                        : sumLots(q, std::string(kLotBaseTotal), database::makeArgs(itemID), false);
  if (!lots) return base::Fail(lots.error());
  if (!includeActive) return *lots;
  auto pool = activePool_DB(q, itemID, forUpdate);
  if (!pool) return base::Fail(pool.error());
  return *lots + *pool;
}

// Counts lots in the unit itself with no conversion: three packs of 12 give 3. Without a pack unit
// it counts the base-unit lots, not the whole item.
base::Result<int64_t> lotQtyForUnit_DB(database::querier& q, int64_t itemID, std::optional<int64_t> packUnitID,
                                       bool forUpdate) {
  return forUpdate ? sumLots(q, std::string(kLotQtyRows) + " FOR UPDATE", database::makeArgs(itemID, packUnitID), true)
                   : sumLots(q, std::string(kLotQtyForUnit), database::makeArgs(itemID, packUnitID), false);
}

base::Result<int64_t> baseUnitTotalExcludingNearExpired_DB(database::querier& q, int64_t /*fbID*/, int64_t itemID,
                                                           int64_t cutoff, bool forUpdate) {
  // Order matters in this text: the expiry condition extends the WHERE clause, and FOR UPDATE has
  // to close the statement.
  const std::string sql = (forUpdate ? std::string(kLotBaseRows) : std::string(kLotBaseTotal)) +
                          std::string(kNotNearExpired) + lockSuffix(forUpdate);
  return sumLots(q, sql, database::makeArgs(itemID, cutoff), forUpdate);
}

base::Result<int64_t> lotQtyForUnitExcludingNearExpired_DB(database::querier& q, int64_t itemID,
                                                           std::optional<int64_t> packUnitID, int64_t cutoff,
                                                           bool forUpdate) {
  // The aggregate is written out again with the alias l because kLotQtyForUnit has no alias, and
  // the appended expiry condition refers to l.expire_date.
  const std::string base = forUpdate ? std::string(kLotQtyRows)
                                     : std::string("SELECT CAST(COALESCE(SUM(l.qty), 0) AS SIGNED) FROM inventory l "
                                                   "WHERE l.itemID = ? AND l.deleted_at IS NULL AND "
                                                   "l.pack_unit_id <=> ?");
  return sumLots(q, base + std::string(kNotNearExpired) + lockSuffix(forUpdate),
                 database::makeArgs(itemID, packUnitID, cutoff), forUpdate);
}

// The expiry filter applies to lots alone. The pool has no expiry test, so when it is included it
// counts in full.
base::Result<int64_t> baseForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID, int64_t cutoff,
                                               bool includeActive, bool forUpdate) {
  auto lots = baseUnitTotalExcludingNearExpired_DB(q, fbID, itemID, cutoff, forUpdate);
  if (!lots) return base::Fail(lots.error());
  if (!includeActive) return *lots;
  auto pool = activePool_DB(q, itemID, forUpdate);
  if (!pool) return base::Fail(pool.error());
  return *lots + *pool;
}

// ---- Figures ------------------------------------------------------------------------------------

namespace {

// The unit's factor; 0 or below counts as 1.
base::Result<int64_t> usableFactor(database::querier& q, std::optional<int64_t> packUnitID) {
  // Raising a bad factor to 1 keeps the later divisions from dividing by zero or flipping the sign
  // of a figure.
  auto f = packFactor_DB(q, packUnitID);
  if (!f) return base::Fail(f.error());
  return *f <= 0 ? 1 : *f;
}

}  // namespace

// In simple mode the unit is just a way of expressing the item's whole stock, so a total of 50
// base units asked for in packs of 12 gives 4. In packaged mode the same question counts the lots
// held as that pack. Passing forUpdate locks the lots and, when it is included, the pool, so the
// figure holds until the caller's transaction ends.
base::Result<int64_t> onHand_DB(database::querier& q, int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID,
                                bool includeActive, bool forUpdate) {
  auto mode = getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  if (*mode == kModePackaged) {
    auto qty = lotQtyForUnit_DB(q, itemID, packUnitID, forUpdate);
    if (!qty) return base::Fail(qty.error());
    // Pool stock is loose, so in packaged mode it belongs to the base unit; adding it to a pack's
    // count would mix units.
    if (!includeActive || packUnitID) return *qty;
    auto pool = activePool_DB(q, itemID, forUpdate);
    if (!pool) return base::Fail(pool.error());
    return *qty + *pool;
  }
  auto total = baseUnitTotal_DB(q, itemID, includeActive, forUpdate);
  if (!total) return base::Fail(total.error());
  auto f = usableFactor(q, packUnitID);
  if (!f) return base::Fail(f.error());
  return *total / *f;  // toward zero
}

// Holds are read through the same querier as the stock, so both see the caller's transaction. The
// result is not clamped: holds larger than the stock give a negative figure. Nothing is locked
// here.
base::Result<int64_t> available_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                   std::optional<int64_t> packUnitID, bool includeActive) {
  auto mode = getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  if (*mode == kModePackaged) {
    auto on = onHand_DB(q, fbID, itemID, packUnitID, includeActive, false);
    if (!on) return base::Fail(on.error());
    auto held = reservationSource().ActiveReservations(q, fbID, itemID, packUnitID);
    if (!held) return base::Fail(held.error());
    return *on - *held;
  }
  auto total = baseUnitTotal_DB(q, itemID, includeActive, false);
  if (!total) return base::Fail(total.error());
  auto held = reservationSource().ActiveReservedBase(q, fbID, itemID);
  if (!held) return base::Fail(held.error());
  auto f = usableFactor(q, packUnitID);
  if (!f) return base::Fail(f.error());
  // Holds are taken off in base units before dividing. With 50 in stock, 5 held and packs of 12,
  // 45 / 12 gives 3 whole packs; dividing first would give 4 - 0 = 4. The floor shows a shortage
  // as one: 50 less 60 held is -10, which becomes -1 pack where plain division would show 0.
  return floorDivInt(*total - *held, *f);
}

// Follows onHand_DB, except that near-expired lots are dropped and the food bank's preference, not
// a parameter, decides on the pool. The settings are read without locks; forUpdate covers just the
// lots and the pool.
base::Result<int64_t> onHandForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                                 std::optional<int64_t> packUnitID, bool forUpdate) {
  auto mode = getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  auto cutoff = nearExpiredCutoff_DB(q, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  auto includePool = includeActivePoolInRedistribution_DB(q, fbID);
  if (!includePool) return base::Fail(includePool.error());
  if (*mode == kModePackaged) {
    auto qty = lotQtyForUnitExcludingNearExpired_DB(q, itemID, packUnitID, *cutoff, forUpdate);
    if (!qty) return base::Fail(qty.error());
    if (!*includePool || packUnitID) return *qty;
    auto pool = activePool_DB(q, itemID, forUpdate);
    if (!pool) return base::Fail(pool.error());
    return *qty + *pool;
  }
  auto total = baseForRedistribution_DB(q, fbID, itemID, *cutoff, *includePool, forUpdate);
  if (!total) return base::Fail(total.error());
  auto f = usableFactor(q, packUnitID);
  if (!f) return base::Fail(f.error());
  return *total / *f;
}

// Applies the same hold rules as available_DB to redistributable stock. Holds are subtracted in
// full, though near-expired lots are already gone from the stock side, so the figure can be
// negative while ordinary availability is not.
base::Result<int64_t> availableForRedistribution_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                                    std::optional<int64_t> packUnitID) {
  auto mode = getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  if (*mode == kModePackaged) {
    auto on = onHandForRedistribution_DB(q, fbID, itemID, packUnitID, false);
    if (!on) return base::Fail(on.error());
    auto held = reservationSource().ActiveReservations(q, fbID, itemID, packUnitID);
    if (!held) return base::Fail(held.error());
    return *on - *held;
  }
  auto f = usableFactor(q, packUnitID);
  if (!f) return base::Fail(f.error());
  auto cutoff = nearExpiredCutoff_DB(q, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  auto includePool = includeActivePoolInRedistribution_DB(q, fbID);
  if (!includePool) return base::Fail(includePool.error());
  auto total = baseForRedistribution_DB(q, fbID, itemID, *cutoff, *includePool, false);
  if (!total) return base::Fail(total.error());
  auto held = reservationSource().ActiveReservedBase(q, fbID, itemID);
  if (!held) return base::Fail(held.error());
  return floorDivInt(*total - *held, *f);
}

namespace {

// Rows of (key columns..., value) into a map, over one statement per chunk of ids; the ids fill the
// IN list that the statement ends with, after the leading arguments.
template <class Key, class ScanRow>
base::Status readGrouped(database::querier& q, const std::string& sqlBeforeIDs, const database::Args& leading,
                         std::span<const int64_t> ids, std::string_view sqlAfterIDs, std::map<Key, int64_t>& out,
                         ScanRow scanRow) {
  // Arguments must follow the placeholders' order in the text: the leading ones, then the ids. The
  // copy leaves the caller's list unchanged for its next chunk.
  database::Args args = leading;
  for (int64_t id : ids) args.emplace_back(id);
  auto rows = q.Query(sqlBeforeIDs + placeholders(ids.size()) + ")" + std::string(sqlAfterIDs), args);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    Key key{};
    int64_t v = 0;
    if (auto st = scanRow(*rows, key, v); !st) return st;
    // Results are added to whatever the map already holds, so successive chunks build up one map.
    // A key read twice keeps the last value instead of a sum.
    out[key] = v;
  }
  return {};
}

base::Status scanIDValue(database::rowScanner& row, int64_t& key, int64_t& v) { return row.Scan(key, v); }

// A value that the figure needs and its read did not return: the same error as the one-unit read.
base::Result<int64_t> mustHave(const std::map<int64_t, int64_t>& m, int64_t key) {
  auto it = m.find(key);
  if (it == m.end()) return base::Fail(database::ErrNoRows);
  return it->second;
}

// For grouped sums, where GROUP BY returns no row for an item or unit without lots or holds.
// Absence there means zero, not an error as it does in mustHave.
template <class Key>
int64_t orZero(const std::map<Key, int64_t>& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The lots' sums of these items and the holds' sums that the reservation source gives for them, in
// one statement: the lots' rows lead with 0 (lotsSQL selects it), the holds' with 1, and the rest of
// each row is a key then a value (scanned by scanKey, the key's columns the same in both). lotsSQL
// ends with the IN list's opening and lotsGroupBy follows the list; holdsSQL is the source's SELECT
// for the same ids (empty: nothing held, the lots read alone).
template <class Key, class ScanKey>
base::Status readLotsAndHolds(database::querier& q, std::string_view lotsSQL, std::string_view lotsGroupBy,
                              const std::string& holdsSQL, int64_t cutoff, int64_t fbID, std::span<const int64_t> ids,
                              std::map<Key, int64_t>& lots, std::map<Key, int64_t>& held, ScanKey scanKey) {
  constexpr std::string_view kSelect = "SELECT ";
  std::string sql(lotsSQL);
  sql += placeholders(ids.size());
  sql += ")";
  sql += lotsGroupBy;
  // The cutoff comes first because the expiry condition stands before the IN list in both lot
  // statements. The full order is cutoff, ids, food bank, ids, so three ids with holds need 1 + 3
  // + 1 + 3 = 8 arguments, which is the reserved size.
  database::Args args = database::makeArgs(cutoff);
  args.reserve(2 + 2 * ids.size());
  for (int64_t id : ids) args.emplace_back(id);
  if (!holdsSQL.empty()) {
    // The leading keyword is cut off so that the literal 1 can become the first column, lining up
    // with the lots' 0. The test is on the exact text, so a source whose SQL starts with a space,
    // a line break or lower case is refused.
    if (!holdsSQL.starts_with(kSelect)) return base::Fail("reservation source: not a SELECT");
    sql += " UNION ALL SELECT 1, ";
    sql += std::string_view(holdsSQL).substr(kSelect.size());
    args.emplace_back(fbID);
    for (int64_t id : ids) args.emplace_back(id);
  }
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    // Every row names its side in this first column, so the loop does not depend on the order in
    // which the union returns rows.
    int64_t kind = 0;
    Key key{};
    int64_t v = 0;
    if (auto st = scanKey(*rows, kind, key, v); !st) return st;
    (kind == 0 ? lots : held)[key] = v;
  }
  return {};
}

constexpr std::string_view kActivePools = "SELECT id, currentInventory FROM items WHERE id IN (";
constexpr std::string_view kPackFactors = "SELECT id, base_factor FROM pack_definitions WHERE id IN (";
// GROUP BY gathers the NULL pack units of an item into one row, which scans into an empty optional
// and so matches the base-unit StockUnit key.
constexpr std::string_view kLotQtyByUnit =
    "SELECT 0, l.itemID, l.pack_unit_id, CAST(COALESCE(SUM(l.qty), 0) AS SIGNED) FROM inventory l "
    "WHERE l.deleted_at IS NULL AND (l.expire_date <= 0 OR l.expire_date > ?) AND l.itemID IN (";
constexpr std::string_view kLotBaseByItem =
    "SELECT 0, l.itemID, CAST(COALESCE(SUM(l.qty * COALESCE(pd.base_factor, 1)), 0) AS SIGNED) FROM inventory l "
    "LEFT JOIN pack_definitions pd ON pd.id = l.pack_unit_id "
    "WHERE l.deleted_at IS NULL AND (l.expire_date <= 0 OR l.expire_date > ?) AND l.itemID IN (";

}  // namespace

namespace {

// The three settings the figures depend on, as getInventoryMode_DB, nearExpiredCutoff_DB and
// includeActivePoolInRedistribution_DB give them, in one read of the food bank's row.
struct RedistributionSettings {
  bool Packaged = false;
  // Unix seconds; a lot must expire after this moment to count.
  int64_t Cutoff = 0;
  bool IncludePool = false;
};

// The left joins keep the food bank's row when the preference type or its override is missing, so
// just an unknown food bank gives no row. The o.userID IS NULL condition picks the override set
// for the whole food bank and must stay in the join: an absent override then still yields NULL
// columns.
constexpr std::string_view kRedistributionSettings =
    "SELECT f.inventory_mode, f.near_expired_window_days, t.defaultValue, t.scope, o.override FROM foodbank f "
    "LEFT JOIN prefrence_types t ON t.id = ? LEFT JOIN prefrence_overrides o ON o.prefrenceType = t.id "
    "AND o.foodbankID = f.id AND o.userID IS NULL WHERE f.id = ? LIMIT 1";

base::Result<RedistributionSettings> redistributionSettings_DB(database::querier& q, int64_t fbID) {
  std::string mode;
  int64_t days = 0;
  // These are optional because the left joins can leave them NULL; a missing default or scope is
  // read below as a missing preference type.
  std::optional<int64_t> def, override;
  std::optional<std::string> scope;
  if (auto st = q.QueryRow(kRedistributionSettings, kIncludeActivePoolPreference, fbID)
                    .Scan(mode, days, def, scope, override);
      !st) {
    return base::Fail(st.error());
  }
  RedistributionSettings out{.Packaged = mode == kModePackaged,
                             .Cutoff = base::NowUnix() + (days > 0 ? days : defaultNearExpiredWindowDays) * 86400};
  if (!def || !scope) {
    logging::Warn(logging::Context::Background(), "include-active-pool preference type is not seeded; treating as off",
                  "foodbank_id", fbID, "preference_type", kIncludeActivePoolPreference);
  } else {
    out.IncludePool = foodbanks::foodbankPrefrenceValue(*def, *scope, override) != 0;
  }
  return out;
}

}  // namespace

// Gives on-hand and available redistribution figures for many units with a few statements per
// chunk of ids in place of several per unit. Factors the caller already has go in knownFactors and
// are not read again. The first failure ends the call with no partial map, and repeated units
// collapse into one entry.
base::Result<std::map<StockUnit, RedistributionFigures>> redistributionFigures_DB(
    database::querier& q, int64_t fbID, const std::vector<StockUnit>& units,
    const std::map<int64_t, int64_t>& knownFactors) {
  std::map<StockUnit, RedistributionFigures> out;
  if (units.empty()) return out;
  auto settings = redistributionSettings_DB(q, fbID);
  if (!settings) return base::Fail(settings.error());
  const bool packaged = settings->Packaged;
  const int64_t cutoff = settings->Cutoff;
  const bool includePool = settings->IncludePool;

  std::vector<int64_t> itemIDs, packIDs;
  bool anyBaseUnit = false;
  for (const auto& [item, pack] : units) {
    itemIDs.push_back(item);
    // Factors are needed for simple stock alone; the packaged branch returns before these ids are
    // used.
    if (pack && !knownFactors.contains(*pack)) packIDs.push_back(*pack);
    if (!pack) anyBaseUnit = true;
  }
  // Several units often share an item, so duplicates are removed to keep the IN lists short and
  // each item in a single chunk.
  std::sort(itemIDs.begin(), itemIDs.end());
  itemIDs.erase(std::unique(itemIDs.begin(), itemIDs.end()), itemIDs.end());
  std::sort(packIDs.begin(), packIDs.end());
  packIDs.erase(std::unique(packIDs.begin(), packIDs.end()), packIDs.end());

  // Packaged stock adds the pool to the base unit only; simple stock to every unit's base total.
  std::map<int64_t, int64_t> pools;
  if (includePool && (!packaged || anyBaseUnit)) {
    for (auto chunk : idChunks(itemIDs)) {
      if (auto st = readGrouped(q, std::string(kActivePools), {}, chunk, "", pools, scanIDValue); !st) {
        return base::Fail(st.error());
      }
    }
  }
  // With the pool switched off the map is empty by design, so it must not be searched. With it on,
  // an item without a row is an error, as in activePool_DB.
  auto poolOf = [&](int64_t item) -> base::Result<int64_t> {
    if (!includePool) return 0;
    return mustHave(pools, item);
  };

  if (packaged) {
    std::map<StockUnit, int64_t> lots, held;
    for (auto chunk : idChunks(itemIDs)) {
      if (auto st = readLotsAndHolds(q, kLotQtyByUnit, " GROUP BY l.itemID, l.pack_unit_id",
                                     reservationSource().ActiveReservationsByUnitSQL(chunk.size()), cutoff, fbID,
                                     chunk, lots, held,
                                     [](database::rowScanner& row, int64_t& kind, StockUnit& key, int64_t& v) {
                                       return row.Scan(kind, key.first, key.second, v);
                                     });
          !st) {
        return base::Fail(st.error());
      }
    }
    // Walking the requested units, not the rows read, gives a unit without lots or holds its zeros
    // and ignores other units of the same items that the statement returned.
    for (const auto& unit : units) {
      int64_t on = orZero(lots, unit);
      if (!unit.second) {
        auto pool = poolOf(unit.first);
        if (!pool) return base::Fail(pool.error());
        on += *pool;
      }
      out[unit] = {.OnHand = on, .Available = on - orZero(held, unit)};
    }
    return out;
  }

  // Starting from the caller's factors lets the lookup below treat known and freshly read ones
  // alike.
  std::map<int64_t, int64_t> totals, held, factors = knownFactors;
  for (auto chunk : idChunks(itemIDs)) {
    if (auto st = readLotsAndHolds(q, kLotBaseByItem, " GROUP BY l.itemID",
                                   reservationSource().ActiveReservedBaseByItemSQL(chunk.size()), cutoff, fbID, chunk,
                                   totals, held,
                                   [](database::rowScanner& row, int64_t& kind, int64_t& key, int64_t& v) {
                                     return row.Scan(kind, key, v);
                                   });
        !st) {
      return base::Fail(st.error());
    }
  }
  for (auto chunk : idChunks(packIDs)) {
    if (auto st = readGrouped(q, std::string(kPackFactors), {}, chunk, "", factors, scanIDValue); !st) {
      return base::Fail(st.error());
    }
  }
  for (const auto& unit : units) {
    int64_t f = 1;
    if (unit.second) {
      auto stored = mustHave(factors, *unit.second);
      if (!stored) return base::Fail(stored.error());
      f = *stored <= 0 ? 1 : *stored;
    }
    auto pool = poolOf(unit.first);
    if (!pool) return base::Fail(pool.error());
    const int64_t total = orZero(totals, unit.first) + *pool;
    // With 50 base units, 60 held and a factor of 12, OnHand is 4 and Available is -1. The two
    // roundings differ on purpose and match onHandForRedistribution_DB and
    // availableForRedistribution_DB.
    out[unit] = {.OnHand = total / f, .Available = floorDivInt(total - orZero(held, unit.first), f)};
  }
  return out;
}

// Near-expired lots are included, and the total is in base units whatever the inventory mode.
base::Result<int64_t> BaseUnitTotal(int64_t itemID, bool includeActive) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return baseUnitTotal_DB(**db, itemID, includeActive, false);
}

// Reads on a read-only connection without locks, so the figure suits display. Code that goes on to
// change stock should call onHand_DB with its own transaction and forUpdate.
base::Result<int64_t> OnHand(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, bool includeActive) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return onHand_DB(**db, fbID, itemID, packUnitID, includeActive, false);
}

base::Result<int64_t> Available(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, bool includeActive) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return available_DB(**db, fbID, itemID, packUnitID, includeActive);
}

}  // namespace inventory
