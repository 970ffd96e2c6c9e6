/*
 * Stores and loads receipts with their lines and payments, and answers the ownership checks made
 * before a receipt is written. Each Save is an upsert that runs in the caller's transaction or in
 * its own; saving a receipt writes its row first, because the lines and payments need its id. To
 * replace a receipt's lines, a caller takes lockReceipt, then deleteItemsOfReceipt, then Save, all
 * in one transaction. Loads use the read pool unless given a transaction, while checks that guard
 * a write use the main pool. Money columns travel as text and are parsed into Decimal.
 */
#include <algorithm>

#include <fmt/format.h>

#include "Purchases/purchases.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"

namespace Purchases {

namespace {

// Amounts are read as text and parsed, so they never pass through a binary floating-point value
// that could change the last digit.
base::Result<Decimal> scanDecimal(const std::string& text) { return Decimal::Parse(text); }

// The new row id after an insert of id 0.
void keepInsertID(int64_t& id, const database::ExecResult& r) {
  // A row saved with an id keeps it; only id 0 asks the database to assign one. With id 0 and a
  // last insert id of 57 the record becomes 57, while a record with id 12 stays 12 whatever the
  // result says.
  if (id != 0) return;
  if (r.lastInsertId <= 0) {
    FB_PLAIN("Error getting last insert id: {}", "no id was assigned");
    return;
  }
  id = r.lastInsertId;
}

// Shared by both receipt queries and read by position in scanReceipt. The 14 columns and the 14
// Scan targets must stay in the same order; a new column has to be added to both, and to
// kUpsertReceipt.
constexpr std::string_view kReceiptColumns =
    "id, store_id, foodBankID, purchase_date, total_cost, tax, preTax, image_path, processing_state, currency_id, "
    "autoProcessed, parsedDetails, lastUpdate, userID";

base::Result<Receipt> scanReceipt(database::rowScanner& row) {
  Receipt r;
  std::string total, tax, preTax;
  if (auto st = row.Scan(r.ID, r.StoreID, r.FoodBankID, r.PurchaseDate, total, tax, preTax, r.ImagePath,
                         r.ProcessingState, r.CurrencyID, r.AutoProcessed, r.ParsedDetails, r.LastUpdateUnix, r.UserID);
      !st) {
    return base::Fail(st.error());
  }
  // All three amounts are parsed before any is assigned, and the first that does not parse fails
  // the whole row.
  auto t = scanDecimal(total), x = scanDecimal(tax), p = scanDecimal(preTax);
  if (!t) return base::Fail(t.error());
  if (!x) return base::Fail(x.error());
  if (!p) return base::Fail(p.error());
  r.TotalCost = *t;
  r.Tax = *x;
  r.PreTaxTotalCost = *p;
  return r;
}

}  // namespace

// The placeholders follow the order of the arguments in Save(Receipt&). A column missing from the
// UPDATE part would be stored for a new receipt but stay unchanged when an existing one is saved
// again.
constexpr std::string_view kUpsertReceipt =
    "INSERT INTO receipts (id, store_id, foodBankID, purchase_date, total_cost, tax, preTax, image_path, "
    "processing_state, currency_id, autoProcessed, parsedDetails, lastUpdate, userID) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE store_id = VALUES(store_id), "
    "foodBankID = VALUES(foodBankID), purchase_date = VALUES(purchase_date), total_cost = VALUES(total_cost), "
    "tax = VALUES(tax), preTax = VALUES(preTax), image_path = VALUES(image_path), "
    "processing_state = VALUES(processing_state), currency_id = VALUES(currency_id), "
    "autoProcessed = VALUES(autoProcessed), parsedDetails = VALUES(parsedDetails), lastUpdate = VALUES(lastUpdate), "
    "userID = VALUES(userID)";

base::Status Save(Receipt& r, database::Tx* tx) {
  // The work is done on a copy, so a failure leaves the caller's receipt as it was, without ids
  // from rows that were rolled back. The copy replaces r only after the transaction step has
  // succeeded.
  Receipt out = r;
  // The stored column gets an empty JSON object instead of empty text, and the caller's receipt
  // holds "{}" too once the save succeeds.
  if (out.ParsedDetails.empty()) out.ParsedDetails = "{}";
  auto st = database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto res = t.Exec(kUpsertReceipt, out.ID, out.StoreID, out.FoodBankID, out.PurchaseDate, out.TotalCost.String(),
                      out.Tax.String(), out.PreTaxTotalCost.String(), out.ImagePath, out.ProcessingState,
                      out.CurrencyID, out.AutoProcessed, out.ParsedDetails, out.LastUpdateUnix, out.UserID);
    if (!res) {
      return base::Fail(res.error().Wrap(fmt::format("saving receipt {} (foodbank {}, store {}, currency {}): ", out.ID,
                                                     out.FoodBankID, out.StoreID, out.CurrencyID)));
    }
    // Must come before the loops: a new receipt has id 0 until now, and every line and payment
    // below takes its receipt id from out.ID.
    keepInsertID(out.ID, *res);
    for (size_t i = 0; i < out.Items.size(); ++i) {
      auto& item = out.Items[i];
      // Whatever receipt id the line carried is replaced, so lines sent by a client cannot attach
      // to another receipt. Lines already stored but not in Items are left alone here;
      // deleteItemsOfReceipt removes those.
      item.ReceiptID = out.ID;
      // Passing &t makes the line join this transaction. Without it the line would be saved in a
      // transaction of its own and could outlive a rollback of the receipt.
      if (auto s = Save(item, &t); !s) {
        return base::Fail(s.error().Wrap(fmt::format("saving item {} of {} (item {}) on receipt {}: ", i + 1,
                                                     out.Items.size(), item.ItemID, out.ID)));
      }
    }
    for (size_t i = 0; i < out.Payments.size(); ++i) {
      auto& pay = out.Payments[i];
      pay.ReceiptID = out.ID;
      // Payments take both the receipt id and the food bank from the receipt, so the two rows
      // agree on the owner.
      pay.FoodBankID = out.FoodBankID;
      if (auto s = Save(pay, &t); !s) {
        return base::Fail(s.error().Wrap(fmt::format("saving payment {} of {} (type {}) on receipt {}: ", i + 1,
                                                     out.Payments.size(), pay.Type, out.ID)));
      }
    }
    return {};
  });
  if (!st) return st;
  r = std::move(out);
  return {};
}

constexpr std::string_view kUpsertItem =
    "INSERT INTO purchased_items (id, receipt_id, item_id, qty, unit_price, total_line_price) VALUES (?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE receipt_id = VALUES(receipt_id), item_id = VALUES(item_id), qty = VALUES(qty), "
    "unit_price = VALUES(unit_price), total_line_price = VALUES(total_line_price)";

base::Status Save(PurchasedItem& p, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kUpsertItem, p.ID, p.ReceiptID, p.ItemID, p.Qty, p.UnitPrice.String(), p.TotalPrice.String());
    if (!r) return base::Fail(r.error());
    keepInsertID(p.ID, *r);
    return {};
  });
}

constexpr std::string_view kUpsertPayment =
    "INSERT INTO receipt_payments (id, type, foodBankID, receiptID, payment_details, amount) VALUES (?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE type = VALUES(type), foodBankID = VALUES(foodBankID), receiptID = VALUES(receiptID), "
    "payment_details = VALUES(payment_details), amount = VALUES(amount)";

base::Status Save(ReceiptPayment& p, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    // ReceiptID is optional, so a payment saved outside a receipt can store NULL; through
    // Save(Receipt&) it is set beforehand.
    auto r = t.Exec(kUpsertPayment, p.ID, p.Type, p.FoodBankID, p.ReceiptID, p.PaymentDetails, p.Amount);
    if (!r) return base::Fail(r.error());
    keepInsertID(p.ID, *r);
    return {};
  });
}

constexpr std::string_view kLockReceipt = "SELECT id FROM receipts WHERE id = ? FOR UPDATE";

// FOR UPDATE holds the row until tx ends, so a second writer waits here until the first commits or
// rolls back. The lock only orders writers that also call this function. The scanned id is not
// used, but a receipt that does not exist makes Scan fail, so the caller learns of it.
base::Status lockReceipt(int64_t receiptID, database::Tx& tx) {
  int64_t id = 0;
  return tx.QueryRow(kLockReceipt, receiptID).Scan(id);
}

constexpr std::string_view kSelectItemIDsOfReceipt = "SELECT id FROM purchased_items WHERE receipt_id = ?";
constexpr std::string_view kDeleteItem = "DELETE FROM purchased_items WHERE id = ?";

base::Status deleteItemsOfReceipt(int64_t receiptID, database::Tx& tx) {
  // Row by row on the key: a delete over the receipt's range of the line index would take gap locks
  // there, and a receipt without lines shares its gap with the newest receipts, whose verifications
  // inserting lines meanwhile would deadlock with this one.
  auto rows = tx.Query(kSelectItemIDsOfReceipt, receiptID);
  if (!rows) return base::Fail(rows.error());
  // The ids are gathered in full before the first delete. The plain SELECT does not lock the
  // lines, which is why the receipt's lock must already be held.
  auto ids = database::ScanIDs(*rows);
  if (!ids) return base::Fail(ids.error());
  for (int64_t id : *ids) {
    // Stops at the first failure with earlier deletes already done in tx; the caller has to roll
    // back to get those lines back.
    if (auto r = tx.Exec(kDeleteItem, id); !r) return base::Fail(r.error());
  }
  return {};
}

namespace {
// The statement on tx when given, else on the read pool.
template <class... A>
base::Result<database::Rows> queryOn(database::Tx* tx, std::string_view sql, const A&... args) {
  // A transaction sees its own uncommitted rows and the read pool does not, so a caller that has
  // just changed lines in tx must pass it to read them back.
  if (tx != nullptr) return tx->Query(sql, args...);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return (*db)->Query(sql, args...);
}
}  // namespace

constexpr std::string_view kSelectItems =
    "SELECT id, receipt_id, item_id, qty, unit_price, total_line_price FROM purchased_items WHERE receipt_id = ?";

base::Status LoadItems(Receipt& r, database::Tx* tx) {
  auto rows = queryOn(tx, kSelectItems, r.ID);
  if (!rows) return base::Fail(rows.error());
  auto items = database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<PurchasedItem> {
    PurchasedItem p;
    std::string unit, total;
    if (auto st = row.Scan(p.ID, p.ReceiptID, p.ItemID, p.Qty, unit, total); !st) return base::Fail(st.error());
    auto u = Decimal::Parse(unit), t = Decimal::Parse(total);
    if (!u) return base::Fail(u.error());
    if (!t) return base::Fail(t.error());
    p.UnitPrice = *u;
    p.TotalPrice = *t;
    return p;
  });
  if (!items) return base::Fail(items.error());
  // Replaced only after every row has been read and parsed, so an error leaves the earlier Items
  // in place. A receipt without lines gets an empty list. The query has no ORDER BY, so callers
  // must not rely on the order.
  r.Items = std::move(*items);
  return {};
}

constexpr std::string_view kSelectPayments =
    "SELECT id, type, foodBankID, receiptID, payment_details, amount FROM receipt_payments WHERE receiptID = ?";

base::Status LoadPayments(Receipt& r, database::Tx* tx) {
  auto rows = queryOn(tx, kSelectPayments, r.ID);
  if (!rows) return base::Fail(rows.error());
  auto pays = database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<ReceiptPayment> {
    ReceiptPayment p;
    if (auto st = row.Scan(p.ID, p.Type, p.FoodBankID, p.ReceiptID, p.PaymentDetails, p.Amount); !st) {
      return base::Fail(st.error());
    }
    return p;
  });
  if (!pays) return base::Fail(pays.error());
  r.Payments = std::move(*pays);
  return {};
}

const std::string kSelectReceiptByID = fmt::format("SELECT {} FROM receipts WHERE id = ?", kReceiptColumns);

base::Result<Receipt> LoadReceiptByID(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectReceiptByID, id);
  auto r = scanReceipt(row);
  // The row comes first because LoadItems and LoadPayments look up by r->ID. A missing receipt
  // ends here, and an error in either list fails the whole load instead of returning a receipt
  // without its lines.
  if (!r) return r;
  if (auto st = LoadItems(*r); !st) return base::Fail(st.error());
  if (auto st = LoadPayments(*r); !st) return base::Fail(st.error());
  return r;
}

const std::string kSelectReceiptsOfFoodbank = fmt::format("SELECT {} FROM receipts WHERE foodBankID = ?", kReceiptColumns);

// Fills the receipt rows only: Items and Payments stay empty, and to_json then leaves out both
// keys. Use LoadReceiptByID when the lines are needed.
base::Result<std::vector<Receipt>> GetAllReceiptsForFoodBank(int64_t foodbankID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectReceiptsOfFoodbank, foodbankID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanReceipt);
}

constexpr std::string_view kSelectCurrencies = "SELECT id, shortName, longName FROM currency";

base::Result<std::vector<Currency>> GetAllCurrencies() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectCurrencies);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<Currency> {
    Currency c;
    if (auto st = row.Scan(c.ID, c.ShortName, c.LongName); !st) return base::Fail(st.error());
    return c;
  });
}

namespace {
// Whether the counting statement finds a row for (id, food bank). The checks before a write read the
// main pool, so that a row made a moment ago counts.
base::Result<bool> anyRow(bool readOnly, std::string_view sql, int64_t id, int64_t foodbankID) {
  auto db = database::GetDB(readOnly);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // COUNT(*) returns one row even when nothing matches, so a missing id gives 0 and false, not an
  // error. The statement must have its placeholders in the order id, food bank.
  if (auto st = (*db)->QueryRow(sql, id, foodbankID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}
}  // namespace

// IS NULL is needed because fbID = ? is not true for NULL, which would shut out shared stores.
constexpr std::string_view kStoreBelongs =
    "SELECT COUNT(*) FROM stores WHERE id = ? AND (fbID = ? OR fbID = 0 OR fbID IS NULL)";

base::Result<bool> VerifyStoreBelongsToFB(int64_t storeID, int64_t foodbankID) {
  return anyRow(/*readOnly=*/true, kStoreBelongs, storeID, foodbankID);
}

// For a store that exists this is the opposite of kStoreBelongs: with fbID 7, food bank 7 gets
// false here and food bank 8 gets true. For a missing store both statements count 0.
constexpr std::string_view kStoreOfAnotherFB =
    "SELECT COUNT(*) FROM stores WHERE id = ? AND fbID IS NOT NULL AND fbID <> 0 AND fbID <> ?";

base::Result<bool> storeOfAnotherFoodBank(int64_t storeID, int64_t foodbankID) {
  return anyRow(/*readOnly=*/false, kStoreOfAnotherFB, storeID, foodbankID);
}

constexpr std::string_view kLiveItemOfFB = "SELECT COUNT(*) FROM items WHERE id = ? AND fbID = ? AND deletedAt = 0";

base::Result<std::optional<int64_t>> firstItemNotOfFoodBank(const std::vector<PurchasedItem>& lines, int64_t foodbankID) {
  std::vector<int64_t> checked;
  for (const auto& line : lines) {
    // Each distinct item is queried once. Lines with items 5, 5 and 9 make two queries, and if 9
    // is not live the result is 9, the item's id and not the line's position. An empty list
    // returns none without touching the database.
    if (std::find(checked.begin(), checked.end(), line.ItemID) != checked.end()) continue;
    auto live = anyRow(/*readOnly=*/false, kLiveItemOfFB, line.ItemID, foodbankID);
    if (!live) return base::Fail(live.error());
    if (!*live) return line.ItemID;
    checked.push_back(line.ItemID);
  }
  return std::nullopt;
}

constexpr std::string_view kSetState = "UPDATE receipts SET processing_state = ?, lastUpdate = ? WHERE id = ?";

base::Status setProcessingState(int64_t receiptID, int state) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // Stamps lastUpdate with the current time, unlike Save, which stores the receipt's own
  // LastUpdateUnix. The number of changed rows is not looked at, so an id without a row also
  // returns success.
  if (auto r = (*db)->Exec(kSetState, state, base::NowUnix(), receiptID); !r) return base::Fail(r.error());
  return {};
}

}  // namespace Purchases
