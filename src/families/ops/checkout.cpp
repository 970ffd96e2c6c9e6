// The checkout transaction: a cart becomes an order of the household, its balance lowered, stock
// taken out, item history written and partner holds settled, all or nothing.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/linked_appointments.h"
#include "inventory/inventory.h"
#include "partners/holds.h"

namespace families {
namespace {

constexpr int kOrderInsertAttempts = 5;

struct LineItem {
  double pointValue = 0;
  bool tracked = false;
};

base::Result<LineItem> lineItem(const carts::ItemInCart& line) {
  if (!line.Item) return base::Fail(fmt::format("cart line of item {} carries no catalogue item", line.ItemID));
  return LineItem{.pointValue = line.Item->PointValue, .tracked = line.Item->TrackInventory};
}

// The household's row, locked to the commit: checkouts of one household follow each other, and
// each reads the balance the one before left. The order row takes the food bank from it. No row
// when the household does not exist.
constexpr std::string_view kLockBalance = "SELECT PointsAvailable, fbID FROM family WHERE id = ? FOR UPDATE";
// Its id is the connection's LAST_INSERT_ID(), which the insert's answer carries. A row of VALUES
// takes no table lock on the auto-increment, as an INSERT ... SELECT of an unknown row count does.
constexpr std::string_view kInsertOrder =
    "INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, bagsOfFood, "
    "memberID, volunteerID, orderType, weightOverrideKG, cartCreatedTime, firstItemAddedTime, cartUUID, appointmentID, "
    "fulfillment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertLines = "INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES ";
// Rows per insert: three placeholders a row, well inside a statement's 65535.
constexpr size_t kLinesPerInsert = 500;
constexpr std::string_view kInsertRequested =
    "INSERT INTO orderRequestedItems (pointHistoryID, itemID, qty) VALUES (?, ?, ?)";
constexpr std::string_view kWriteBalance = "UPDATE family SET PointsAvailable = ? WHERE id = ?";
constexpr std::string_view kWriteNextReset = "UPDATE family SET nextResetDate = ? WHERE id = ?";

// The order's line rows, in line order, a few hundred to a statement: they lock no stock row, so
// writing them ahead of the stock changes leaves the lock order as it was.
base::Status insertOrderLines(database::Tx& tx, int64_t historyID, const std::vector<carts::ItemInCart>& lines) {
  for (size_t from = 0; from < lines.size(); from += kLinesPerInsert) {
    const size_t to = std::min(lines.size(), from + kLinesPerInsert);
    std::string sql(kInsertLines);
    database::Args args;
    args.reserve(3 * (to - from));
    for (size_t i = from; i < to; ++i) {
      sql += i == from ? "(?, ?, ?)" : ", (?, ?, ?)";
      args.emplace_back(lines[i].ItemID);
      args.emplace_back(historyID);
      args.emplace_back(lines[i].Qty);
    }
    if (auto r = tx.Exec(sql, args); !r) return base::Fail(r.error());
  }
  return {};
}

// Steps 2 to 12 inside tx; fb is the food bank as read before them.
base::Result<processCartResult> checkoutSteps(Family& f, carts::Cart& cart,
                                              const std::vector<carts::ItemInCart>* packedLines, database::Tx& tx,
                                              const base::Result<foodbanks::FoodBank>& fb) {
  static const std::vector<carts::ItemInCart> kNoLines;
  const std::vector<carts::ItemInCart>& lines = packedLines != nullptr ? *packedLines : (cart.Items ? *cart.Items : kNoLines);

  std::vector<LineItem> items;
  double spent = 0;
  for (const auto& line : lines) {
    auto li = lineItem(line);
    if (!li) return base::Fail(li.error());
    spent += static_cast<double>(line.Qty) * li->pointValue;
    items.push_back(*li);
  }

  const int64_t orderType = (cart.OnlineOrder ? 1 : 0) + (cart.FoodbankInitiatedReorder ? 10 : 0);
  std::optional<int64_t> created;
  if (cart.Created != base::TimePoint{}) {
    created = std::chrono::duration_cast<std::chrono::seconds>(cart.Created.time_since_epoch()).count();
  }
  std::optional<int64_t> firstItem;
  if (cart.FirstItemAddedAt) {
    firstItem = std::chrono::duration_cast<std::chrono::seconds>(cart.FirstItemAddedAt->time_since_epoch()).count();
  }
  std::optional<std::string> uuid;
  if (!cart.CartGUID.empty()) uuid = cart.CartGUID;
  std::optional<std::string> fulfillment;
  if (cart.Fulfillment == "pickup" || cart.Fulfillment == "delivery") fulfillment = cart.Fulfillment;

  double before = 0;
  int64_t fbID = 0;
  if (auto st = tx.QueryRow(kLockBalance, f.ID).Scan(before, fbID); !st) return base::Fail(st.error());
  const double after = before - spent;

  const int64_t now = base::NowUnix();
  int64_t historyID = 0;
  for (int attempt = 0;; ++attempt) {
    const int64_t t = now + attempt;
    auto r = tx.Exec(kInsertOrder, f.ID, fbID, t, spent, before, after, cart.Bags, cart.MemberID, cart.VolunteerID,
                     orderType, cart.WeightOverrideKG, created, firstItem, uuid, cart.AppointmentID, fulfillment);
    if (r) {
      historyID = r->lastInsertId;
      break;
    }
    if (r.error().code != kMySQLDuplicateKey || attempt == kOrderInsertAttempts - 1) return base::Fail(r.error());
    logging::Plain().Print(fmt::format(
        "Checkout for family {} collided with an existing pointHistory row at {}, trying the next second", f.ID, t));
  }

  if (auto st = insertOrderLines(tx, historyID, lines); !st) return base::Fail(st.error());
  // The writes that lock no stock row come first, so that the tracked items stay locked for as
  // little of the transaction as they can: from their change through the hold guard to the commit.
  if (auto r = tx.Exec(kWriteBalance, after, f.ID); !r) return base::Fail(r.error());
  if (packedLines != nullptr && cart.Items) {
    for (const auto& line : *cart.Items) {
      if (auto r = tx.Exec(kInsertRequested, historyID, line.ItemID, line.Qty); !r) return base::Fail(r.error());
    }
  }

  std::vector<int64_t> tracked;
  std::vector<inventory::StockChange> taken;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!items[i].tracked) continue;
    tracked.push_back(lines[i].ItemID);
    taken.push_back({.itemID = lines[i].ItemID, .delta = -lines[i].Qty});
  }
  // Each log row's new total is the count its line left, read by the insert itself.
  if (auto st = inventory::changeItemsInventoryLogged_DB(tx, f.FBID, taken, cart.VolunteerID.value_or(0), "Checkout",
                                                         {.referenceID = historyID});
      !st) {
    return base::Fail(st.error());
  }

  auto warnings = carts::checkCheckoutReservationGuard_TX(tx, f.FBID, tracked, cart.ConfirmPartnerDemotion);
  if (!warnings) return base::Fail(warnings.error());
  cart.PendingDemotionWarnings = *warnings;
  if (!warnings->empty() && !cart.ConfirmPartnerDemotion) {
    const partners::OutflowConfirmationRequiredError refusal{.Warnings = *warnings};
    return base::Fail(refusal.Error(), std::string(partners::kOutflowConfirmationRequired));
  }

  if (auto st = RecordSpecialItems(f, lines, tx); !st) return base::Fail(st.error());

  if (!fb) {
    logging::Error(logging::Context::Background(), "ProcessCart: error getting foodbank for interval reset",
                   "family_id", f.ID, "error", fb.error());
  } else if (fb->ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    const int64_t next = CalculateNextResetDate(fb->ResetIntervalDays);
    if (auto r = tx.Exec(kWriteNextReset, next, f.ID); !r) return base::Fail(r.error());
    f.NextResetDate = next;
  }
  return processCartResult{before, after, historyID};
}

}  // namespace

base::Result<std::map<int64_t, std::optional<int64_t>>> GetGroupSpecialItemMap(const Family& f, database::Tx& tx) {
  auto rows = tx.Query(
      "SELECT j.itemID, g.groupLimit FROM item_itemGroups_JoinTable j JOIN itemGroups g ON g.id = j.itemGroupID "
      "JOIN items i ON i.id = j.itemID WHERE i.fbID = ? AND i.deletedAt = 0",
      f.FBID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::optional<int64_t>> out;
  if (auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t item = 0;
        std::optional<int64_t> limit;
        if (auto s = row.Scan(item, limit); !s) return s;
        out[item] = limit;  // the last group read wins
        return {};
      });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status RecordSpecialItems(const Family& f, const std::vector<carts::ItemInCart>& lines, database::Tx& tx) {
  // Only whether an item is monthly-limited or grouped counts here: the food bank's limited and
  // grouped items come back in one read, with the same joins as the limit and group maps. A
  // monthly limit is still read as a number, so a limit row without one fails the checkout as the
  // map of limits does.
  auto rows = tx.Query(
      "SELECT s.MaxPerMonth, s.itemID FROM SpecialItems s JOIN items i ON i.id = s.itemID "
      "WHERE i.fbID = ? AND i.deletedAt = 0 "
      "UNION ALL SELECT g.groupLimit, j.itemID FROM item_itemGroups_JoinTable j "
      "JOIN itemGroups g ON g.id = j.itemGroupID JOIN items i ON i.id = j.itemID WHERE i.fbID = ? AND i.deletedAt = 0",
      f.FBID, f.FBID);
  if (!rows) return base::Fail(rows.error());
  std::set<int64_t> special;
  if (auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t limit = 0, item = 0;
        if (auto s = row.Scan(limit, item); !s) return s;
        special.insert(item);
        return {};
      });
      !st) {
    return st;
  }
  for (const auto& line : lines) {
    if (!special.contains(line.ItemID)) continue;
    auto r = tx.Exec("INSERT INTO specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, ?)",
                     line.ItemID, f.ID, base::NowUnix(), line.Qty);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

base::Result<processCartResult> processCart(Family& f, carts::Cart& cart,
                                            const std::vector<carts::ItemInCart>* packedLines, database::Tx* tx) {
  // The food bank (its reset mode) is read ahead of the transaction: read inside it, its cache
  // round trip would keep the transaction's connection from the pool's other callers.
  const auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), f.FBID);
  if (tx != nullptr) return checkoutSteps(f, cart, packedLines, *tx, fb);
  auto own = database::GetTx();
  if (!own) return base::Fail(own.error());
  auto result = checkoutSteps(f, cart, packedLines, *own, fb);
  if (!result) {
    (void)own->Rollback();
    return result;
  }
  if (auto st = own->Commit(); !st) return base::Fail(st.error());
  auto warnings = std::move(cart.PendingDemotionWarnings);
  cart.PendingDemotionWarnings.clear();
  partners::notifyPartnersOfHoldDemotions(f.FBID, warnings);
  return result;
}

base::Result<processCartResult> ProcessCart(Family& f, carts::Cart& cart,
                                            const std::vector<carts::ItemInCart>* packedLines, database::Tx* tx) {
  if (tx != nullptr) return processCart(f, cart, packedLines, tx);
  auto result = database::retryTxOnLockErr([&] { return processCart(f, cart, packedLines, nullptr); });
  if (result) completeLinkedAppointmentForCheckout(f, &cart);
  return result;
}

void completeLinkedAppointmentForCheckout(const Family& f, const carts::Cart* cart) {
  if (cart == nullptr || !cart->AppointmentID || cart->OnlineOrder) return;
  frontDesk::completeLinkedAppointment(logging::Context::Background(), f.FBID, *cart->AppointmentID,
                                       cart->VolunteerID);
}

}  // namespace families
