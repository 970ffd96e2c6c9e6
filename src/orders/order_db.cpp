// Order rows of `pointHistory`. Order tags are not stored yet, so tag filters match every order.
#include "database/database.h"
#include "orders/order.h"

namespace orders {
namespace {

base::Result<std::vector<Order>> readOrders(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Order> out;
  while (rows->Next()) {
    Order o;
    std::optional<int64_t> member, volunteer;
    if (auto st = rows->Scan(o.ID, o.FamilyID, o.UnixTime, o.PointsSpent, o.PointsBefore, o.PointsAfter, member,
                             volunteer);
        !st) {
      return base::Fail(st.error());
    }
    o.MemberID = member.value_or(0);
    o.VolunteerID = volunteer.value_or(0);
    out.push_back(o);
  }
  return out;
}

constexpr std::string_view kSelectFamilyOrders =
    "SELECT id, familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID, volunteerID FROM pointHistory "
    "WHERE familyID = ? AND time BETWEEN ? AND ? ORDER BY time";
constexpr std::string_view kSelectFBOrders =
    "SELECT ph.id, ph.familyID, ph.time, ph.pointsSpent, ph.pointsBefore, ph.pointsAfter, ph.memberID, "
    "ph.volunteerID FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
    "WHERE f.fbID = ? AND ph.time BETWEEN ? AND ? AND (? OR ph.pointsSpent > 0) ORDER BY ph.time";
constexpr std::string_view kSelectFBFamilyOrders =
    "SELECT ph.id, ph.familyID, ph.time, ph.pointsSpent, ph.pointsBefore, ph.pointsAfter, ph.memberID, "
    "ph.volunteerID FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
    "WHERE f.fbID = ? AND ph.familyID = ? AND ph.time BETWEEN ? AND ? AND ph.pointsSpent > 0 ORDER BY ph.time";

constexpr std::string_view kSelectOrderLines =
    "SELECT th.itemID, th.pointHistoryID, th.qty FROM transaction_history th JOIN items i ON i.id = th.itemID "
    "WHERE th.pointHistoryID = ? ORDER BY th.id";
constexpr std::string_view kSelectOrderIDByCart =
    "SELECT ph.id FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.cartUUID = ? AND ph.memberID = ? AND f.fbID = ? ORDER BY ph.id LIMIT 1";
constexpr std::string_view kSelectNewestOrderByCart =
    "SELECT ph.id, ph.memberID, ph.familyID, ph.volunteerID, ph.time FROM pointHistory ph "
    "JOIN family f ON f.id = ph.familyID WHERE ph.cartUUID = ? AND f.fbID = ? ORDER BY ph.id DESC LIMIT 1";

}  // namespace

base::Status Order::LoadItems() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectOrderLines, ID);
  if (!rows) return base::Fail(rows.error());
  Items.clear();
  while (rows->Next()) {
    OrderLine l;
    if (auto st = rows->Scan(l.ItemID, l.PointHistoryID, l.Qty); !st) return st;
    Items.push_back(l);
  }
  return {};
}

base::Result<std::optional<int64_t>> GetOrderIDByCartUUID_DB(int64_t fbID, int64_t memberID, const std::string& cartGUID,
                                                             bool readOnly) {
  auto db = database::GetDB(readOnly);
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  auto st = (*db)->QueryRow(kSelectOrderIDByCart, cartGUID, memberID, fbID).Scan(id);
  if (!st) {
    if (st.error().Is(database::ErrNoRows.kind)) return std::optional<int64_t>{};
    return base::Fail(st.error());
  }
  return std::optional<int64_t>{id};
}

base::Result<std::optional<CartOrder>> GetOrderByCartUUID_DB(int64_t fbID, const std::string& cartGUID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  CartOrder o;
  std::optional<int64_t> member;
  auto st = (*db)->QueryRow(kSelectNewestOrderByCart, cartGUID, fbID).Scan(o.ID, member, o.FamilyID, o.VolunteerID,
                                                                            o.UnixTime);
  if (!st) {
    if (st.error().Is(database::ErrNoRows.kind)) return std::optional<CartOrder>{};
    return base::Fail(st.error());
  }
  o.MemberID = member.value_or(0);
  return std::optional<CartOrder>{o};
}

base::Status Order::UpdateInDB(database::Tx& tx) const {
  auto r = tx.Exec(
      "UPDATE pointHistory SET pointsSpent = ?, pointsBefore = ?, pointsAfter = ?, memberID = NULLIF(?, 0), "
      "volunteerID = NULLIF(?, 0) WHERE id = ?",
      PointsSpent, PointsBefore, PointsAfter, MemberID, VolunteerID, ID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<Order>> GetOrders(int64_t familyID, int64_t start, int64_t end) {
  return readOrders(kSelectFamilyOrders, database::makeArgs(familyID, start, end));
}

base::Result<std::vector<Order>> GetFilteredOrdersForFB_DB(int64_t start, int64_t end, int64_t fbID, bool includeZero,
                                                           const std::vector<int64_t>&, const std::vector<int64_t>&) {
  return readOrders(kSelectFBOrders, database::makeArgs(fbID, start, end, includeZero));
}

base::Result<std::vector<Order>> GetSpendingOrdersOfFamilyInFB_DB(int64_t start, int64_t end, int64_t fbID,
                                                                  int64_t familyID) {
  return readOrders(kSelectFBFamilyOrders, database::makeArgs(fbID, familyID, start, end));
}

}  // namespace orders
