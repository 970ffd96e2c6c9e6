// Order history, detail, edit and delete, and the replay of a household's month after them.
#include "orders/routes/orders_http.h"

#include <cmath>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/free_off_loop.h"
#include "base/local_time.h"
#include "base/run_all.h"
#include "base/time_slice.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "helpers/calendar.h"
#include "helpers/list_diff.h"
#include "http/json_text.h"
#include "inventory/inventory.h"
#include "tags/engine/engine.h"
#include "tags/family_tags.h"
#include "tags/tags.h"

namespace orders {
namespace {

// Both keys are set by ensureOrderBelongsToFoodbank. The stored order also steers
// recalculateFamilyPoints_HTTP, which picks the household and month from it when it is present.
constexpr std::string_view kOrderKey = "order";
constexpr std::string_view kOrderIDKey = "orderID";

// Takes and returns Unix seconds. In a zone five hours behind UTC the month begins at 05:00 UTC on
// the 1st, so orders from before that hour still count to the month before.
int64_t monthStartInZone(const date::time_zone* tz, int64_t now) {
  helpers::ZonedTime t{std::chrono::sys_seconds(std::chrono::seconds(now)), tz};
  return std::chrono::duration_cast<std::chrono::seconds>(helpers::GetBeginningOfMonth(t).instant.time_since_epoch())
      .count();
}

// Gives 1 to 12, reading the time as UTC when tz is null. The zone can change the answer: Unix
// time 0 is month 1 in UTC but month 12 in a zone five hours behind it.
int monthInZone(const date::time_zone* tz, int64_t unix) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix)};
  const auto local = tz ? tz->to_local(t) : date::local_seconds(t.time_since_epoch());
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return static_cast<int>(static_cast<unsigned>(ymd.month()));
}

}  // namespace

// Blank values are skipped, but one malformed value fails the whole list, so a filter is not
// silently widened. The values "5", " " and "7" give 5 and 7, while "5" and "x" give an error.
base::Result<std::vector<int64_t>> getQueryArrayAsInts(const http::Context& c, std::string_view key) {
  std::vector<int64_t> out;
  for (const std::string& raw : c.QueryArray(key)) {
    const std::string_view v = core::trimSpace(raw);
    if (v.empty()) continue;
    auto n = core::parseDecimalInt64(v);
    if (!n) return base::Fail(n.error());
    out.push_back(*n);
  }
  return out;
}

// A failure to read the context object comes back as nullopt, so a caller can't tell the reasons
// apart. The handlers for detail and edit treat it as 500, while the recalculation takes it to
// mean that no order is involved.
std::optional<Order> RequestOrder(const http::Context& c) {
  auto o = core::getContextObject<Order>(c, kOrderKey);
  if (!o) return std::nullopt;
  return std::move(*o);
}

void checkPermissionViewOrderHistory(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_ORDER_HISTORY);
}
void checkPermissionEditOrders(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_EDIT_ORDERS); }

// Has to run ahead of the handlers that take the order from the context. It loads the order by the
// id in the path and compares its food bank with the requester's.
void ensureOrderBelongsToFoodbank(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "orderID");
  if (!id) return core::AbortLogged(c, 400, "Parse order ID error", "error", id.error());
  auto o = GetOrderByID(*id);
  if (!o) {
    // An unknown id gets the same 401 status as an order of another food bank.
    if (o.error().Is(database::ErrNoRows.kind)) return c.AbortWithStatus(401);
    return core::AbortLogged(c, 500, "Error getting order", "error", o.error(), "order_id", *id);
  }
  auto [fbID, err] = o->FbID();
  if (err) return core::AbortLogged(c, 500, "Error getting order's foodbank", "error", *err, "order_id", *id);
  const int64_t requester = core::RequestFoodbankID(c);
  if (fbID != requester) {
    return core::AbortLogged(c, 401, logging::Level::Warn, "Attempt to access order that belongs to different foodbank",
                             "order_foodbank_id", fbID, "requester_foodbank_id", requester);
  }
  // Reached only when the food banks match, so an order found in the context under these keys has
  // passed the check.
  c.Set(std::string(kOrderIDKey), *id);
  c.Set(std::string(kOrderKey), std::move(*o));
}

// Reads the filtered orders first, collects the ids they mention, loads the related records in
// bulk and then joins them in memory by id. The cost in queries therefore does not grow with the
// number of orders.
void GetOrderHistoryForFB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto startArg = core::getQueryStrAsInt64(c, "startTime");
  if (!startArg) return core::AbortLogged(c, 400, "Error getting start time query string as int", "error", startArg.error());
  auto endArg = core::getQueryStrAsInt64(c, "endTime");
  if (!endArg) return core::AbortLogged(c, 400, "Error getting end time query string as int", "error", endArg.error());
  const int64_t now = base::NowUnix();
  int64_t start = startArg->value;
  // Tests presence and not the value, so an explicit startTime of 0 is kept and reaches back to
  // the epoch.
  if (!startArg->present) {
    // The current month's start in the food bank's zone (UTC when the zone cannot be had).
    const date::time_zone* tz = nullptr;
    // A failed food bank or zone lookup does not fail the request: tz stays null and the month
    // start is worked out in UTC.
    if (auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID); fb) {
      if (auto z = fb->GetTimezone(); z) tz = *z;
    }
    start = monthStartInZone(tz, now);
    logging::Info(c.Ctx(), "Start not found, overriding start", "start", start);
  }
  int64_t end = endArg->value;
  if (!endArg->present) {
    end = now;
    logging::Info(c.Ctx(), "End not found, overriding end", "end", end);
  }
  const bool includeZero = core::isQueryArgTruthy(c, "includeZeroPointOrders").value;
  auto tagIDs = getQueryArrayAsInts(c, "tag");
  if (!tagIDs) {
    logging::Error(c.Ctx(), "Invalid tag filter", "error", tagIDs.error());
    return c.AbortWithStatusJSON(400, {{"error", "tag filter must be integer tag IDs"}});
  }
  auto notTagIDs = getQueryArrayAsInts(c, "notTag");
  if (!notTagIDs) {
    logging::Error(c.Ctx(), "Invalid notTag filter", "error", notTagIDs.error());
    return c.AbortWithStatusJSON(400, {{"error", "notTag filter must be integer tag IDs"}});
  }
  auto list = GetFilteredOrdersForFB_DB(start, end, fbID, includeZero, *tagIDs, *notTagIDs);
  if (!list) return core::AbortLogged(c, 500, "Error getting orders", "error", list.error());
  // Answers an empty array and returns early, so the bulk readers below are not called with an
  // empty id list.
  if (list->empty()) return c.JSON(200, nlohmann::ordered_json::array());

  std::vector<int64_t> orderIDs;
  // Sets, because the same member or volunteer can appear on many orders and needs to be loaded
  // once. An id of 0 stands for none and is left out.
  std::set<int64_t> memberSet, volunteerSet;
  for (const auto& o : *list) {
    orderIDs.push_back(o.ID);
    if (o.MemberID != 0) memberSet.insert(o.MemberID);
    if (o.VolunteerID != 0) volunteerSet.insert(o.VolunteerID);
  }
  // The lines, households, members, volunteers and tags of the orders are read side by side, each
  // on a connection of its own; each fills its own result, so they may run on threads of their own
  // (the route runs on the whole-list pool).
  base::Result<OrderLinesByOrder> lines = base::Fail("not read");
  // Starts out as an error, so a read that did not run would be reported and not pass for an empty
  // result.
  base::Result<std::map<int64_t, families::Family>> familyMap = base::Fail("not read");
  // This one and the volunteers start as empty maps instead, because their reads are skipped when
  // there are no ids, and that has to count as success.
  base::Result<std::map<int64_t, families::Member>> memberRead = std::map<int64_t, families::Member>{};
  base::Result<std::map<int64_t, accounts::Volunteer>> volunteerRead = std::map<int64_t, accounts::Volunteer>{};
  // The call inside decltype is not executed; it only supplies the type of the result.
  decltype(tags::getTagInstancesForOrders_DB(orderIDs)) tagMap = base::Fail("not read");
  std::vector<std::move_only_function<void()>> reads;
  // The lambdas capture by reference, so the id lists and the results must outlive the run, and no
  // two lambdas may write to the same variable.
  reads.emplace_back([&] { lines = loadItemsForOrders_DB(orderIDs); });
  reads.emplace_back([&] { familyMap = families::getFamilyMapForOrderWindow_DB(fbID, start, end); });
  reads.emplace_back([&] {
    if (!memberSet.empty()) memberRead = getMembersForOrders_DB(std::vector<int64_t>(memberSet.begin(), memberSet.end()));
  });
  reads.emplace_back([&] {
    if (!volunteerSet.empty()) {
      volunteerRead = getVolunteersForOrders_DB(std::vector<int64_t>(volunteerSet.begin(), volunteerSet.end()));
    }
  });
  reads.emplace_back([&] { tagMap = tags::getTagInstancesForOrders_DB(orderIDs); });
  // Taken before the vector is moved. Written as reads.size() within the call, it could be
  // evaluated after the move. The width equals the number of reads, so none has to wait for
  // another to finish.
  const size_t width = reads.size();
  base::fiber::RunAll(std::move(reads), width, "order-parts");
  // The results are examined only after the run, in a fixed order. If several reads failed, the
  // first one tested here decides the answer.
  if (!lines) return core::AbortLogged(c, 500, "Error bulk loading order items", "error", lines.error());
  if (!familyMap) return core::AbortLogged(c, 500, "Error loading family map for orders", "error", familyMap.error());
  if (!memberRead) return core::AbortLogged(c, 500, "Error bulk loading order members", "error", memberRead.error());
  std::map<int64_t, families::Member> members = std::move(*memberRead);
  if (!volunteerRead) {
    return core::AbortLogged(c, 500, "Error bulk loading order volunteers", "error", volunteerRead.error());
  }
  std::map<int64_t, accounts::Volunteer> volunteers = std::move(*volunteerRead);
  if (!tagMap) return core::AbortLogged(c, 500, "Error bulk loading order tags", "error", tagMap.error());

  // Households and volunteers are shared by many orders: one copy each.
  std::map<int64_t, std::shared_ptr<families::Family>> familyPtrs;
  // Filled on first use in the loop below, so a volunteer who handled 40 of the orders is copied
  // once and shared by those 40.
  std::map<int64_t, std::shared_ptr<accounts::Volunteer>> volunteerPtrs;
  // A year's orders run to hundreds of megabytes: each order is written out as it is put together,
  // with no tree of the whole answer, and the loop serves others every few milliseconds meanwhile.
  std::string body = "[";
  base::fiber::TimeSlice slice;
  bool first = true;
  for (auto& o : *list) {
    slice.Step();
    // Moves the lines out of the map to spare a copy. An order's entry is spent afterwards, so
    // each map can be asked only once per order. An order without lines gets an empty vector.
    auto take = [&](std::map<int64_t, std::vector<OrderLine>>& m) {
      auto it = m.find(o.ID);
      return it == m.end() ? std::vector<OrderLine>{} : std::move(it->second);
    };
    o.Items = take(lines->given);
    o.PackedItems = take(lines->packed);
    o.RequestedItems = take(lines->requested);
    if (auto it = tagMap->find(o.ID); it != tagMap->end()) o.Tags = it->second;
    if (auto it = familyMap->find(o.FamilyID); it != familyMap->end()) {
      // operator[] creates a null pointer the first time a household is seen. The next line fills
      // it, and later orders of the household reuse it.
      auto& ptr = familyPtrs[o.FamilyID];
      if (!ptr) ptr = std::make_shared<families::Family>(it->second);
      o.Family = ptr;
    } else {
      // Not fatal: the order is still written, without its household.
      logging::Warn(c.Ctx(), "Failed to find family for order in family map", "foodbank_id", fbID, "family_id",
                    o.FamilyID);
    }
    if (auto it = members.find(o.MemberID); it != members.end()) {
      o.Member = std::make_shared<families::Member>(it->second);
    }
    if (auto it = volunteers.find(o.VolunteerID); it != volunteers.end()) {
      auto& ptr = volunteerPtrs[o.VolunteerID];
      if (!ptr) ptr = std::make_shared<accounts::Volunteer>(it->second);
      o.Volunteer = ptr;
    }
    // The comma goes before each order but the first, so the array needs no trimming at its end.
    if (!first) body += ',';
    first = false;
    http::AppendJSON(body, nlohmann::ordered_json(o));
    o = Order{};  // what was written goes now, not with the whole list at the end
  }
  body += ']';
  c.JSONText(200, body);
  // Comes after the response has been handed over, since body is among the things released. A
  // large container added to this handler has to be added to this list as well.
  base::fiber::FreeOffLoop(body, *list, *lines, *familyMap, members, volunteers, *tagMap, familyPtrs, volunteerPtrs);
}

// A related row that no longer exists does not hide the order: for the lines, the household and
// the member, ErrNoRows leaves the part unset and the order is still answered. Other errors give
// 500.
void GetOrderByID_HTTP(http::Context& c) {
  auto o = RequestOrder(c);
  if (!o) return core::AbortLogged(c, 500, "Failed to get order from context");
  if (auto st = o->LoadItems(); !st && !st.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Error loading order items", "error", st.error());
  }
  if (auto f = families::getFamilyByID_DB(o->FamilyID); f) {
    o->Family = std::make_shared<families::Family>(std::move(*f));
  } else if (!f.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Error loading order family", "error", f.error());
  }
  if (o->MemberID != 0) {
    if (auto m = families::getMemberByID_DB(o->MemberID, /*includeDeleted=*/false); m) {
      o->Member = std::make_shared<families::Member>(std::move(*m));
    } else if (!m.error().Is(database::ErrNoRows.kind)) {
      return core::AbortLogged(c, 500, "Error loading order member", "error", m.error());
    }
  }
  if (auto st = o->LoadVolunteer(); !st) return core::AbortLogged(c, 500, "Error loading order volunteer", "error", st.error());
  // Uses the bulk reader with a single id, so the tags come back in a map and an order without
  // tags may have no entry there.
  auto tagMap = tags::getTagInstancesForOrders_DB({o->ID});
  if (!tagMap) return core::AbortLogged(c, 500, "Error loading order tags", "error", tagMap.error());
  if (auto it = tagMap->find(o->ID); it != tagMap->end()) o->Tags = it->second;
  c.JSON(200, nlohmann::ordered_json(*o));
}

// ---- edit and delete ------------------------------------------------------------------------------

constexpr std::string_view kReadOrderRowForUpdate = "SELECT id FROM pointHistory WHERE id = ? FOR UPDATE";
// The given lines as the order's detail reads them (lines of an item row that is gone are left out).
constexpr std::string_view kGivenLinesOfOrder =
    "SELECT th.itemID, th.qty FROM transaction_history th JOIN items i ON i.id = th.itemID "
    "WHERE th.pointHistoryID = ?";
// An edit never moves an order to another household (refused before), so its food bank column stays:
// a subquery on the household here would take a shared lock on its row, which the recalculation
// of the household's points then waits to take for itself.
constexpr std::string_view kUpdateOrderRow =
    "UPDATE pointHistory SET familyID = ?, time = ?, "
    "pointsSpent = ?, pointsBefore = ?, pointsAfter = ?, bagsOfFood = 0, memberID = ?, volunteerID = ? WHERE id = ?";
constexpr std::string_view kInsertGivenLine =
    "INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)";
// The parameters run quantity, order, item, whereas the insert above takes item, order, quantity.
// All are integers, so a swap would compile and write to the wrong rows.
constexpr std::string_view kUpdateGivenLine =
    "UPDATE transaction_history SET qty = ? WHERE pointHistoryID = ? AND itemID = ?";
constexpr std::string_view kDeleteGivenLine = "DELETE FROM transaction_history WHERE pointHistoryID = ? AND itemID = ?";
// This statement names no order id: the row is found by item, household and time together.
constexpr std::string_view kUpdateSpecialItem =
    "UPDATE specialItemHistory SET qty = ? WHERE idSpecialItem = ? AND familyID = ? AND unixTime = ?";
constexpr std::string_view kDeleteSpecialItem =
    "DELETE FROM specialItemHistory WHERE idSpecialItem = ? AND familyID = ? AND unixTime = ?";
// The quantity narrows the match further. When a household has two rows for one item at the same
// second, with quantities 1 and 3, deleting the order that gave 3 leaves the row with 1.
constexpr std::string_view kDeleteSpecialItemOfQty =
    "DELETE FROM specialItemHistory WHERE idSpecialItem = ? AND familyID = ? AND unixTime = ? AND qty = ?";

namespace {

// The order's given lines, read in t after its row is locked.
base::Result<std::vector<OrderLine>> givenLinesUnderLock(database::Tx& t, int64_t orderID) {
  auto rows = t.Query(kGivenLinesOfOrder, orderID);
  if (!rows) return base::Fail(rows.error());
  // Fills in the item and the quantity only, which is what the diff and the deletes use. The other
  // fields of the line keep their defaults.
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<OrderLine> {
    OrderLine l;
    if (auto st = row.Scan(l.ItemID, l.Qty); !st) return base::Fail(st.error());
    return l;
  });
}

}  // namespace

// Locks the order's row, writes its own columns, then brings the stored lines into step with the
// edited ones. It all runs in one transaction, tx when the caller gives one, so the order and its
// lines change together.
base::Status updateOrder_DB(const Order& edited, const Order& /*stored*/, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    // The row is read in the transaction, so a row whose values equal the edit's counts as matched.
    // Its lock comes first: a second edit of the order waits here for the first to commit.
    auto rows = t.Query(kReadOrderRowForUpdate, edited.ID);
    if (!rows) return base::Fail(rows.error());
    int64_t matched = 0;
    while (rows->Next()) ++matched;
    // Without this check an edit of an order deleted in the meantime would update nothing, then
    // insert lines pointing to an order that is gone.
    if (matched == 0) {
      return base::Fail(fmt::format(
          "expected 1 row affected updating order id={}, got {} (order may not exist or id is zero)", edited.ID,
          matched));
    }
    if (auto r = t.Exec(kUpdateOrderRow, edited.FamilyID, edited.UnixTime, edited.PointsSpent, edited.PointsBefore,
                        edited.PointsAfter, edited.MemberID, edited.VolunteerID, edited.ID);
        !r) {
      return base::Fail(r.error());
    }
    // The lines diffed against are those stored now, read under the lock: the caller's copy was read
    // before the transaction, and an edit that committed meanwhile would have its added lines added again.
    auto current = givenLinesUnderLock(t, edited.ID);
    if (!current) return base::Fail(current.error());
    // The comparison goes by item. With items 7 and 3 stored and items 7 and 9 in the edit, 9 is
    // added, 3 is removed and 7 is unchanged. Unchanged means present on both sides, not of equal
    // quantity, which is why those lines are still written below.
    const auto diff = helpers::GetDiffsByID(*current, edited.Items);
    for (const auto& l : diff.added) {
      if (auto r = t.Exec(kInsertGivenLine, l.ItemID, edited.ID, l.Qty); !r) return base::Fail(r.error());
    }
    for (const auto& l : diff.removed) {
      if (auto r = t.Exec(kDeleteGivenLine, edited.ID, l.ItemID); !r) return base::Fail(r.error());
      if (auto r = t.Exec(kDeleteSpecialItem, l.ItemID, edited.FamilyID, edited.UnixTime); !r) {
        return base::Fail(r.error());
      }
    }
    for (const auto& l : diff.unchanged) {
      if (auto r = t.Exec(kUpdateGivenLine, l.Qty, edited.ID, l.ItemID); !r) return base::Fail(r.error());
      if (auto r = t.Exec(kUpdateSpecialItem, l.Qty, l.ItemID, edited.FamilyID, edited.UnixTime); !r) {
        return base::Fail(r.error());
      }
    }
    return {};
  });
}

// Besides taking the lock, it fetches the household and time, which are needed to find the special
// item rows and can't be read once the order's row is gone.
constexpr std::string_view kLockOrderForDelete = "SELECT familyID, time FROM pointHistory WHERE id = ? FOR UPDATE";

// Removes what hangs on the order first and its own row last, in one transaction.
base::Status deleteOrderByID(int64_t orderID) {
  return database::InTx(nullptr, [&](database::Tx& t) -> base::Status {
    // The order's row is locked first and its lines are read under that lock, before anything is
    // deleted: an edit committed a moment before leaves no line of the deleted order behind.
    int64_t familyID = 0, unixTime = 0;
    // For an unknown order the scan returns an error, so the call ends before the first delete.
    if (auto st = t.QueryRow(kLockOrderForDelete, orderID).Scan(familyID, unixTime); !st) return st;
    auto lines = givenLinesUnderLock(t, orderID);
    if (!lines) return base::Fail(lines.error());
    for (const auto& l : *lines) {
      if (auto r = t.Exec(kDeleteSpecialItemOfQty, l.ItemID, familyID, unixTime, l.Qty); !r) {
        return base::Fail(r.error());
      }
      if (auto r = t.Exec(kDeleteGivenLine, orderID, l.ItemID); !r) return base::Fail(r.error());
    }
    if (auto r = t.Exec("DELETE FROM orderRequestedItems WHERE pointHistoryID = ?", orderID); !r) {
      return base::Fail(r.error());
    }
    auto r = t.Exec("DELETE FROM pointHistory WHERE id = ?", orderID);
    if (!r) return base::Fail(r.error());
    // Returning an error here, inside the transaction callback, keeps a delete that did not hit
    // exactly one row from being reported as done.
    if (r->rowsAffected != 1) {
      return base::Fail(
          fmt::format("delete by id did not effect only 1 row. delete would have effected {} rows", r->rowsAffected));
    }
    return {};
  });
}

namespace {

// RecalculatePointsForThisMonth of the order: its household's replay for the order's month.
base::Status recalculateMonthOfOrder(const Order& o) {
  // The household is read afresh, since the order passed in may carry no more than its id.
  auto f = families::getFamilyByID_DB(o.FamilyID);
  if (!f) return base::Fail(f.error());
  auto [month, err] = o.GetMonth();
  if (err) return base::Fail(*err);
  auto r = families::RecalculateFamilyPointsForMonth(*f, month, nullptr, nullptr, nullptr);
  if (!r) return base::Fail(r.error());
  return {};
}

// Advisory only: it runs after the edit has been saved and neither changes the order nor writes to
// the response. A mismatch is logged and put in the audit log, and a failure in here is logged as
// well.
void checkSubmittedPoints(http::Context& c, int64_t fbID, const Order& edited) {
  auto items = inventory::loadItemMapForFB(fbID);
  if (!items) {
    logging::Error(c.Ctx(), "Error loading items for points_spent validation", "error", items.error());
    return;
  }
  double expected = 0;
  for (const auto& l : edited.Items) {
    // An item missing from the map adds nothing to the sum. Two items at 1.5 points and one at 3
    // give an expected total of 6.
    if (auto it = items->find(l.ItemID); it != items->end()) expected += static_cast<double>(l.Qty) * it->second.PointValue;
  }
  // The tolerance absorbs rounding in the doubles: against an expected 6, a submitted 6.005 passes
  // and 6.5 is reported.
  if (std::fabs(expected - edited.PointsSpent) <= 0.01) return;
  logging::Warn(c.Ctx(), "points_spent mismatch on order update", "order_id", edited.ID, "family_id", edited.FamilyID,
                "expected_points", expected, "submitted_points", edited.PointsSpent);
  auto volunteerID = core::RequestVolunteerID(c);
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Order {} update: points_spent mismatch (expected {:.2f}, submitted {:.2f}) — may reflect a "
                      "price change since original order",
                      edited.ID, expected, edited.PointsSpent),
          "UPDATE", volunteerID.value_or(0), fbID, c.ClientIP(), nullptr, {{"order", edited.ID}});
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for points_spent mismatch", "error", st.error());
  }
}

}  // namespace

// Everything that can refuse the edit comes before updateOrder_DB. Once that has succeeded, later
// failures are only logged, and the chain continues to its last step, which replays the
// household's points.
void updateOrder_HTTP(http::Context& c) {
  auto edited = c.BindJSON<Order>();
  if (!edited) return core::AbortLogged(c, 400, "Order object not sent properly as part of update", "error", edited.error());
  auto stored = RequestOrder(c);
  if (!stored) return core::AbortLogged(c, 500, "Error getting old order");
  if (auto st = stored->LoadItems(); !st && !st.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Error loading old orders items", "error", st.error());
  }
  // The id comes from the order already checked against the food bank, so an id in the body cannot
  // redirect the edit to another order.
  edited->ID = stored->ID;
  // updateOrder_DB relies on this refusal, as it leaves the order's food bank column alone. It
  // also makes the household the same for both orders when the two months are compared below.
  if (edited->FamilyID != stored->FamilyID || edited->MemberID != stored->MemberID) {
    return core::AbortLogged(c, 501, logging::Level::Warn,
                             "Attempt to move order to new family or member, this is not currently supported");
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // One item of another food bank refuses the whole edit, and since this runs before the save,
  // nothing has been written by then.
  for (const auto& l : edited->Items) {
    auto ok = inventory::verifyItemBelongsToFB_DB(l.ItemID, fbID);
    if (!ok) return core::AbortLogged(c, 500, "Error checking item of order line", "error", ok.error());
    if (!*ok) return core::AbortLogged(c, 400, logging::Level::Warn, "Order line item does not belong to foodbank",
                                       "item_id", l.ItemID);
  }
  if (auto st = updateOrder_DB(*edited, *stored, nullptr); !st) {
    logging::LogAttrs(c.Ctx(), logging::Level::Error, "Error updating order",
                      {{"error", logging::ToValue(st.error())},
                       {"order_id", edited->ID},
                       {"family_id", edited->FamilyID},
                       {"member_id", edited->MemberID},
                       {"volunteer_id", edited->VolunteerID},
                       {"points_spent", edited->PointsSpent},
                       {"points_before", edited->PointsBefore},
                       {"points_after", edited->PointsAfter},
                       {"unix_time", edited->UnixTime},
                       {"item_count", static_cast<int64_t>(edited->Items.size())}});
    return c.AbortWithStatus(500);
  }
  // These follow the save because they act on the order and household as now stored.
  tags::runAutoTagEvaluationWithRemoval(fbID, edited->ID);
  tags::notifyFamilyChangedAsync(fbID, {edited->FamilyID});
  checkSubmittedPoints(c, fbID, *edited);

  auto [newMonth, newErr] = edited->GetMonth();
  if (newErr) {
    logging::Error(c.Ctx(), "Unable to get new month for checking if multiple point reclacs are required", "error",
                   *newErr);
    // The edit is already stored, so the chain goes on and its last step can still replay the
    // stored order's month.
    return c.Next();
  }
  auto [oldMonth, oldErr] = stored->GetMonth();
  if (oldErr) {
    logging::Error(c.Ctx(), "Unable to get old month for checking if multiple point recalcs are required", "error",
                   *oldErr);
    return c.Next();
  }
  // An order moved from March to April changes both months: April is replayed here, March by the
  // last step. Within one month the last step alone is enough.
  if (newMonth != oldMonth) {
    // The new month first; the chain's last step replays the stored order's month.
    if (auto st = recalculateMonthOfOrder(*edited); !st) {
      logging::Error(c.Ctx(), "Error recalculating monthly points! family left in a dirty state!", "error", st.error());
    }
  }
  c.Next();
}

// Relies on ensureOrderBelongsToFoodbank having put the id in the context.
void deleteOrder_HTTP(http::Context& c) {
  auto id = core::getContextObject<int64_t>(c, kOrderIDKey);
  if (!id) return core::AbortLogged(c, 500, "Failed to get order id from context", "error", id.error());
  if (auto st = deleteOrderByID(*id); !st) {
    return core::AbortLogged(c, 500, "Error deleting order", "error", st.error(), "order_id", *id);
  }
  // The row is gone by now, but the copy in the context is still there. It supplies the household
  // here, and the household and month to the recalculation that follows.
  if (auto o = RequestOrder(c)) tags::notifyFamilyChangedAsync(core::RequestFoodbankID(c), {o->FamilyID});
  c.Next();
}

// Serves two cases. After an edit or a delete it finds the order in the context and replays that
// order's month. Without an order it takes the household from the request and replays the current
// month.
void recalculateFamilyPoints_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank via ID", "error", fb.error());
  const date::time_zone* tz = nullptr;
  if (auto z = fb->GetTimezone(); z) {
    tz = *z;
  } else {
    // Falls back to the local zone from base, not to UTC as the order history does, so tz is not
    // left null by a food bank without a usable zone.
    tz = base::LocalZone();
  }
  int64_t familyID = 0;
  int month = 0;
  if (auto o = RequestOrder(c)) {
    familyID = o->FamilyID;
    // Uses the order as it was stored before the edit. An order at 02:00 UTC on the 1st belongs to
    // the previous month in a zone five hours behind UTC.
    month = monthInZone(tz, o->UnixTime);
  } else {
    auto id = core::RequestFamilyID(c);
    // A missing household id becomes -1, so it meets the same 400 as a negative one.
    familyID = id ? *id : -1;
    month = monthInZone(tz, base::NowUnix());
    if (familyID < 0) {
      return core::AbortLogged(c, 400, "Family id is invalid and editing an order did not trigger this");
    }
  }
  auto f = families::getFamilyByID_DB(familyID);
  if (!f) return core::AbortLogged(c, 500, "Error getting family from DB", "error", f.error());
  if (auto r = families::RecalculateFamilyPointsForMonth(*f, month, &*fb, nullptr, nullptr); !r) {
    return core::AbortLogged(c, 500, "Error recalculating family points", "error", r.error());
  }
  // Sent only after the replay has succeeded, so whoever reacts to it finds the new points.
  tags::notifyFamilyChangedAsync(fbID, {familyID});
  c.Status(202);
}

}  // namespace orders
