// The stock log: one writer inside the caller's transaction, and the paged reader.
#include <algorithm>
#include <span>

#include "database/database.h"
#include "inventory/inventory.h"

namespace inventory {

// Writes the stock log and reads it back page by page as JSON. A single entry either carries a
// total the caller supplies or copies the item's current count inside the insert; a batch first
// changes the counts of many items and then logs one row per line with the running count that line
// left. The writers run in the caller's transaction and leave commit or rollback to it, so a count
// and its log rows stand or fall together. The reader opens its own read-only connection.
void to_json(nlohmann::ordered_json& j, const InventoryTransactionRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["item_id"] = r.ItemID;
  j["location_name"] = r.LocationName;
  j["change_amount"] = r.ChangeAmount;
  j["new_total"] = r.NewTotal;
  j["volunteer_name"] = r.VolunteerName;
  j["created_at"] = r.CreatedAt;
  j["transaction_type"] = r.TransactionType;
  if (r.ReferenceID) j["reference_id"] = *r.ReferenceID;
  if (r.PackUnitID) j["pack_unit_id"] = *r.PackUnitID;
  if (r.PackQty) j["pack_qty"] = *r.PackQty;
  if (r.Notes) j["notes"] = *r.Notes;
}

void to_json(nlohmann::ordered_json& j, const InventoryTransactionPage& p) {
  j = nlohmann::ordered_json::object();
  // Created as an array before the loop so that a page without rows is sent as [] and not as null.
  j["transactions"] = nlohmann::ordered_json::array();
  for (const auto& r : p.Transactions) j["transactions"].push_back(r);
  j["total"] = p.Total;
  j["page"] = p.Page;
  j["page_size"] = p.PageSize;
}

constexpr std::string_view kLogTransaction =
    "INSERT INTO inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, volunteer_id, "
    "created_at, transaction_type, reference_id, pack_unit_id, pack_qty, notes) "
    "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(), ?, ?, ?, ?, ?)";

// Records the movement without touching the item's count. The total is stored as passed, so the
// caller must have worked it out for the same transaction.
base::Status logInventoryTransactionWithPack_DB(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t change,
                                                int64_t newTotal, int64_t volunteerID, std::string_view type,
                                                const LogOptions& opts) {
  if (auto r = tx.Exec(kLogTransaction, fbID, itemID, opts.locationID, change, newTotal, volunteerID, type,
                       opts.referenceID, opts.packUnitID, opts.packQty, opts.notes);
      !r) {
    return base::Fail(r.error());
  }
  return {};
}

// The same row with the item's count read in the statement itself.
constexpr std::string_view kLogTransactionAtCount =
    "INSERT INTO inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, volunteer_id, "
    "created_at, transaction_type, reference_id, pack_unit_id, pack_qty, notes) "
    "SELECT ?, id, ?, ?, currentInventory, ?, UTC_TIMESTAMP(), ?, ?, ?, ?, ? FROM items WHERE id = ?";

// Call this after the count has been changed in the same transaction, because the insert copies
// the count as it then stands. If a change of -2 took an item from 10 to 8, the row shows -2 and
// 8; called too early it would show 10.
base::Status logInventoryTransactionAtCount_DB(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t change,
                                               int64_t volunteerID, std::string_view type, const LogOptions& opts) {
  auto r = tx.Exec(kLogTransactionAtCount, fbID, opts.locationID, change, volunteerID, type, opts.referenceID,
                   opts.packUnitID, opts.packQty, opts.notes, itemID);
  if (!r) return base::Fail(r.error());
  // An INSERT ... SELECT from a missing item succeeds with no rows, so the row count is the one
  // sign that nothing was logged.
  if (r->rowsAffected == 0) return base::Fail(database::ErrNoRows);
  return {};
}

namespace {

// Lines per pair of statements: eleven placeholders a line in the log insert.
constexpr size_t kStockLinesPerStatement = 200;

// One CASE arm per item lets a single statement apply a different change to each. An id without an
// arm would add NULL, which is why the WHERE list names exactly the items that have arms.
constexpr std::string_view kChangeItemsInventory = "UPDATE items SET currentInventory = currentInventory + CASE id";
constexpr std::string_view kLogTransactionsAtCount =
    "INSERT INTO inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, volunteer_id, "
    "created_at, transaction_type, reference_id, pack_unit_id, pack_qty, notes) ";
// One line's row: the count after the whole statement's change, less what the item's later lines
// in it took, is the count that line left.
constexpr std::string_view kLogLineAtCount =
    "SELECT ?, id, ?, ?, currentInventory + ?, ?, UTC_TIMESTAMP(), ?, ?, ?, ?, ? FROM items WHERE id = ?";

// Works in two steps that must stay in this order: one update applies the summed change of each
// item, then one insert logs the lines from the counts that update left.
base::Status changeStockLines(database::Tx& tx, int64_t fbID, std::span<const StockChange> lines, int64_t volunteerID,
                              std::string_view type, const LogOptions& opts) {
  // Each item once, in the order of its first line, with the sum of its lines.
  std::vector<StockChange> items;
  for (const auto& l : lines) {
    // Summing is needed because CASE stops at the first matching arm, so a second arm for the same
    // item would be ignored and its change lost. The linear search stays cheap since a call gets
    // at most 200 lines.
    auto it = std::ranges::find(items, l.itemID, &StockChange::itemID);
    if (it == items.end()) {
      items.push_back(l);
    } else {
      it->delta += l.delta;
    }
  }
  std::string update(kChangeItemsInventory);
  database::Args updateArgs;
  updateArgs.reserve(3 * items.size());
  for (const auto& item : items) {
    update += " WHEN ? THEN ?";
    updateArgs.emplace_back(item.itemID);
    updateArgs.emplace_back(item.delta);
  }
  update += " END WHERE id IN (";
  // The ids are appended a second time after all the id and delta pairs, matching the placeholders
  // of the WHERE list; hence three arguments per item.
  for (size_t i = 0; i < items.size(); ++i) {
    update += i == 0 ? "?" : ", ?";
    updateArgs.emplace_back(items[i].itemID);
  }
  update += ")";
  if (auto r = tx.Exec(update, updateArgs); !r) return base::Fail(r.error());

  std::string insert(kLogTransactionsAtCount);
  database::Args insertArgs;
  insertArgs.reserve(11 * lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The count already includes every line of this call, so what later lines did to the item is
    // undone for this row. Take an item at 10 with lines -2 and -3: the update leaves 5, the first
    // line has later = -3 and logs 5 + 3 = 8, and the second has later = 0 and logs 5.
    int64_t later = 0;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].itemID == lines[i].itemID) later += lines[j].delta;
    }
    if (i > 0) insert += " UNION ALL ";
    insert += kLogLineAtCount;
    for (auto&& arg : database::makeArgs(fbID, opts.locationID, lines[i].delta, -later, volunteerID, type,
                                         opts.referenceID, opts.packUnitID, opts.packQty, opts.notes, lines[i].itemID)) {
      insertArgs.push_back(std::move(arg));
    }
  }
  auto r = tx.Exec(insert, insertArgs);
  if (!r) return base::Fail(r.error());
  // A line whose item does not exist adds no row, so a short count reveals it. The update has
  // already run by then, so the caller has to roll back on this error.
  if (r->rowsAffected < static_cast<int64_t>(lines.size())) return base::Fail(database::ErrNoRows);
  return {};
}

}  // namespace

// Applies and logs the changes in the order given; an empty list does nothing and succeeds. Each
// batch updates before the next one starts, so an item split across batches still gets correct
// running totals. A failure in a later batch leaves the earlier ones applied within the
// transaction until the caller rolls back.
base::Status changeItemsInventoryLogged_DB(database::Tx& tx, int64_t fbID, const std::vector<StockChange>& changes,
                                           int64_t volunteerID, std::string_view type, const LogOptions& opts) {
  const std::span<const StockChange> all(changes);
  for (size_t from = 0; from < all.size(); from += kStockLinesPerStatement) {
    const size_t n = std::min(kStockLinesPerStatement, all.size() - from);
    if (auto st = changeStockLines(tx, fbID, all.subspan(from, n), volunteerID, type, opts); !st) return st;
  }
  return {};
}

// The left joins keep log rows whose lot or volunteer cannot be found. A row without a matching
// lot is shown as 'Active', and a missing name part turns the whole name into 'Unknown'.
constexpr std::string_view kSelectTransactions =
    "SELECT t.id, t.item_id, COALESCE(l.location, 'Active'), t.change_amount, t.new_total, "
    "CASE WHEN v.FirstName IS NULL OR v.LastName IS NULL THEN 'Unknown' ELSE CONCAT(v.FirstName, ' ', v.LastName) END, "
    "CAST(UNIX_TIMESTAMP(t.created_at) AS SIGNED), t.transaction_type, t.reference_id, t.pack_unit_id, t.pack_qty, "
    "t.notes FROM inventory_transactions t LEFT JOIN inventory l ON l.id = t.location_id "
    "LEFT JOIN volunteer v ON v.id = t.volunteer_id WHERE ";

// Pages count from 1, and both time bounds are inclusive Unix seconds. The total covers all rows
// that pass the filters, not just the page returned.
base::Result<InventoryTransactionPage> getInventoryTransactions_DB(int64_t fbID, int64_t itemID,
                                                                   std::optional<int64_t> start,
                                                                   std::optional<int64_t> end,
                                                                   std::optional<std::string> type, int64_t page,
                                                                   int64_t pageSize) {
  // The condition and its arguments grow together, and the count and the page query share them, so
  // both see the same filter. Each of those statements must call the table t.
  std::string where = "t.foodbank_id = ? AND t.item_id = ?";
  database::Args args = database::makeArgs(fbID, itemID);
  if (start) {
    where += " AND t.created_at >= FROM_UNIXTIME(?)";
    args.emplace_back(*start);
  }
  if (end) {
    where += " AND t.created_at <= FROM_UNIXTIME(?)";
    args.emplace_back(*end);
  }
  if (type) {
    // An exact match on the type word: "RECEIVE" or "Receive " matches no row of "Receive".
    where += " AND " + database::exactEquals("t.transaction_type");
    const database::Args word = database::exactArg(*type);
    args.insert(args.end(), word.begin(), word.end());
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  InventoryTransactionPage out{.Page = page, .PageSize = pageSize};
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM inventory_transactions t WHERE " + where, args).Scan(out.Total);
      !st) {
    return base::Fail(st.error());
  }
  // The count takes just the filter's arguments; the page query needs the limit and offset after
  // them, in that order.
  database::Args pageArgs = args;
  pageArgs.emplace_back(pageSize);
  int64_t offset = 0;
  // A page far past the last row reads nothing rather than overflowing.
  if (__builtin_mul_overflow(pageSize, page - 1, &offset)) offset = INT64_MAX;
  pageArgs.emplace_back(offset);
  // Rows logged by one statement share a creation time, so the id breaks the tie. Without it their
  // order could change between queries, and a row could appear on two pages or on none. Page 3
  // with 50 rows a page skips 50 * 2 = 100.
  auto rows = (*db)->Query(std::string(kSelectTransactions) + where +
                               " ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
                           pageArgs);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    InventoryTransactionRecord r;
    if (auto st = rows->Scan(r.ID, r.ItemID, r.LocationName, r.ChangeAmount, r.NewTotal, r.VolunteerName, r.CreatedAt,
                             r.TransactionType, r.ReferenceID, r.PackUnitID, r.PackQty, r.Notes);
        !st) {
      return base::Fail(st.error());
    }
    out.Transactions.push_back(std::move(r));
  }
  return out;
}

}  // namespace inventory
