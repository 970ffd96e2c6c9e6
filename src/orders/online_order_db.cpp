// Reads of the online order mirror and the point history link.
#include <fmt/format.h>

#include "database/rows.h"
#include "orders/online_order.h"

namespace orders {
namespace {

// The order of these columns is a contract with scanOnlineOrder, which reads them by position. A
// column added, dropped or moved here needs the same change there. The o. prefix means that each
// statement using the list has to alias online_orders as o.
constexpr std::string_view kColumns =
    "o.id, o.cart_guid, o.foodbankID, o.familyID, o.memberID, o.status, o.fulfillment, o.appointmentID, "
    "o.is_reorder, o.is_staff_reorder, o.points_at_submit, o.submitted_at, o.packing_started_at, o.packed_at, "
    "o.done_at, o.deleted_at, o.pointHistoryID";

base::Result<OnlineOrder> scanOnlineOrder(database::rowScanner& row) {
  OnlineOrder o;
  // MemberID, Fulfillment, AppointmentID, the milestone times and PointHistoryID are optionals, so
  // NULL in those columns stays distinct from a real 0 or an empty text.
  if (auto st = row.Scan(o.ID, o.CartGUID, o.FoodbankID, o.FamilyID, o.MemberID, o.Status, o.Fulfillment,
                         o.AppointmentID, o.IsReorder, o.IsStaffReorder, o.PointsAtSubmit, o.SubmittedAt,
                         o.PackingStarted, o.PackedAt, o.DoneAt, o.DeletedAt, o.PointHistoryID);
      !st) {
    return base::Fail(st.error());
  }
  return o;
}

}  // namespace

bool IsValidFulfillment(std::string_view f) { return f == "pickup" || f == "delivery"; }

// Deleted rows are not filtered out. They come back with DeletedAt set, and a caller that wants
// only live orders has to test it, as openOrderCart does.
base::Result<std::optional<OnlineOrder>> LoadOnlineOrder(int64_t fbID, const std::string& guid) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql =
      fmt::format("SELECT {} FROM online_orders o WHERE o.foodbankID = ? AND o.cart_guid = ?", kColumns);
  auto rows = (*db)->Query(sql, fbID, guid);
  if (!rows) return base::Fail(rows.error());
  // Stays empty when the callback never runs, which is how a missing row differs from a failed
  // read. Were there several rows, the last one read would win.
  std::optional<OnlineOrder> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    auto o = scanOnlineOrder(row);
    if (!o) return base::Fail(o.error());
    out = std::move(*o);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<OnlineOrderItem>> LoadOnlineOrderItems(int64_t onlineOrderID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT itemID, qty, point_value_at_submit, name_at_submit FROM online_order_items "
      "WHERE online_order_id = ? ORDER BY id ASC",
      onlineOrderID);
  if (!rows) return base::Fail(rows.error());
  std::vector<OnlineOrderItem> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    OnlineOrderItem i;
    if (auto s = row.Scan(i.ItemID, i.Qty, i.PointValueAtSubmit, i.NameAtSubmit); !s) return s;
    out.push_back(std::move(i));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<OnlineOrder>> listOnlineOrders(int64_t fbID, std::string_view condition,
                                                         const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The condition is pasted in as text, and its parentheses keep an OR inside it from widening the
  // food bank filter. The id breaks ties between equal submit times, so the order is stable.
  const std::string sql = fmt::format(
      "SELECT {} FROM online_orders o WHERE o.foodbankID = ? AND ({}) ORDER BY o.submitted_at ASC, o.id ASC", kColumns,
      condition);
  database::Args all;
  all.reserve(args.size() + 1);
  // The food bank's placeholder comes before the condition in the statement, so its value has to
  // lead the list. With args {6} and food bank 3 the bound values are 3, 6.
  all.emplace_back(fbID);
  all.insert(all.end(), args.begin(), args.end());
  auto rows = (*db)->Query(sql, all);
  if (!rows) return base::Fail(rows.error());
  std::vector<OnlineOrder> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    auto o = scanOnlineOrder(row);
    if (!o) return base::Fail(o.error());
    out.push_back(std::move(*o));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<OnlineOrder>> ListOpenOnlineOrders(int64_t fbID) {
  // The bound is exclusive: status 5 is still listed and status 6 is not, in line with the Status
  // > 5 test in openOrderCart.
  return listOnlineOrders(fbID, "o.deleted_at IS NULL AND o.status < ?", database::Args{int64_t{6}});
}

base::Status SetOnlineOrderPointHistory(int64_t fbID, const std::string& guid, int64_t pointHistoryID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The affected row count is not looked at, so only a failing statement gives an error.
  auto r = (*db)->Exec("UPDATE online_orders SET pointHistoryID = ?, updated_at = ? WHERE foodbankID = ? AND cart_guid = ?",
                       pointHistoryID, base::Now(), fbID, guid);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace orders
