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

}  // namespace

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

}  // namespace orders
