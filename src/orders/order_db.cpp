// Order rows of `pointHistory`, their lines and the records attached to them.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "base/rfc3339.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "families/family.h"
#include "families/points.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "observability/logging/logging.h"
#include "orders/order.h"

namespace orders {
namespace {

// Read by position in scanOrder, so both have to change together. The ph alias lets the same list
// serve pointHistory and pointHistoryWindow, as long as each statement names its table ph.
constexpr std::string_view kOrderColumns =
    "ph.id, ph.familyID, ph.time, ph.pointsSpent, ph.pointsBefore, ph.pointsAfter, ph.memberID, ph.volunteerID, "
    "ph.orderType, ph.weightOverrideKG, ph.cartCreatedTime, ph.firstItemAddedTime";

base::Result<Order> scanOrder(database::rowScanner& row) {
  Order o;
  // Both columns may be NULL, so they are scanned into optionals and flattened to 0 below.
  // UpdateInDB turns 0 back into NULL, which keeps a read and a later write consistent.
  std::optional<int64_t> member, volunteer;
  if (auto st = row.Scan(o.ID, o.FamilyID, o.UnixTime, o.PointsSpent, o.PointsBefore, o.PointsAfter, member, volunteer,
                         o.OrderType, o.WeightOverrideKG, o.CartCreatedTime, o.FirstItemAddedTime);
      !st) {
    return base::Fail(st.error());
  }
  o.MemberID = member.value_or(0);
  o.VolunteerID = volunteer.value_or(0);
  return o;
}

// The rows read so far stay in `out` when a scan fails.
base::Status appendOrders(database::Rows& rows, std::vector<Order>& out) {
  return database::EachRow(rows, [&](database::rowScanner& row) -> base::Status {
    auto o = scanOrder(row);
    if (!o) return base::Fail(o.error());
    out.push_back(std::move(*o));
    return {};
  });
}

// Rows are appended to what the caller passes in, and out is never cleared here. On a failure it
// may hold part of the result, so a caller has to decide whether to keep or drop it.
base::Status readOrders(std::string_view sql, const database::Args& args, std::vector<Order>& out) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return appendOrders(*rows, out);
}

using database::Placeholders;

// These seven columns follow the owner and the quantity in the three line statements below, and
// scanLine reads all nine by position.
constexpr std::string_view kLineColumns =
    "i.id, i.fbID, i.name, i.pointValue, i.currentInventory, i.autoTrackInventory, i.weightKG";

// One line with its item: the owner column, the quantity, then kLineColumns.
base::Result<std::pair<int64_t, OrderLine>> scanLine(database::rowScanner& row, bool given) {
  OrderLine l;
  inventory::Item item;
  int64_t owner = 0;
  if (auto st = row.Scan(owner, l.Qty, item.ID, item.FbID, item.Name, item.PointValue, item.CurrentInventory,
                         item.TrackInventory, item.WeightKG);
      !st) {
    return base::Fail(st.error());
  }
  l.ItemID = item.ID;
  l.Item = std::move(item);
  // Only given lines carry the order's id. A packed line of order 12 still returns owner 12 in the
  // pair, for grouping, but its PointHistoryID is 0, and to_json writes that 0.
  l.PointHistoryID = given ? owner : 0;
  return std::pair{owner, std::move(l)};
}

// The text ends right after IN because readLines appends the bracketed list for each batch. The
// inner join means that a line whose item row no longer exists is left out of the result.
const std::string kGivenLines = fmt::format(
    "SELECT th.pointHistoryID, th.qty, {} FROM transaction_history th JOIN items i ON i.id = th.itemID "
    "WHERE th.pointHistoryID IN ",
    kLineColumns);
// The cartID column is matched against order ids here: LoadItems and loadItemsForOrders_DB pass
// the same ids to this statement as to the other two.
const std::string kPackedLines = fmt::format(
    "SELECT p.cartID, p.qty, {} FROM packingListItems p JOIN items i ON i.id = p.itemID WHERE p.cartID IN ",
    kLineColumns);
const std::string kRequestedLines = fmt::format(
    "SELECT r.pointHistoryID, r.qty, {} FROM orderRequestedItems r JOIN items i ON i.id = r.itemID "
    "WHERE r.pointHistoryID IN ",
    kLineColumns);

// Each line of the statement (prefix + IN list) to `each(owner, line)`.
template <class F>
base::Status readLines(const std::string& prefix, const std::vector<int64_t>& ids, bool given, F&& each) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Declared outside the batch callback so that it lives until the last batch has been read.
  auto pin = (*db)->PinConnection();
  return database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    database::Args args(batch.begin(), batch.end());
    // The placeholders are counted from the batch and not from the whole id list, so they match
    // args: a batch of 3 ids gives three placeholders and three values.
    auto rows = (*db)->Query(prefix + "(" + Placeholders(batch.size()) + ")", args);
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      auto l = scanLine(row, given);
      if (!l) return base::Fail(l.error());
      // The owner goes along with the line so that a caller reading many orders at once can sort
      // lines by order. LoadItems asks for a single id and ignores it.
      each(l->first, std::move(l->second));
      return {};
    });
  });
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const OrderLine& l) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = l.ItemID;
  // The item is written only when it was loaded. A line that came in through from_json has just
  // its id and quantity, and so goes out without this key.
  if (l.Item) j["item"] = *l.Item;
  j["qty"] = l.Qty;
  j["point_history_id"] = l.PointHistoryID;
}

// Only the item's id and the quantity are taken from the body. An item object or a
// point_history_id sent along is ignored, so a client cannot attach a line to another order this
// way.
void from_json(const nlohmann::ordered_json& j, OrderLine& l) {
  l.ItemID = http::intField<int64_t>(j, "itemID");
  l.Qty = http::intField<int64_t>(j, "qty");
}

// Ids and points are always present, with 0 for no member or volunteer. Loaded records, line lists
// and tags appear only when there is something in them, so a reader cannot tell an empty list from
// one that was not loaded. The cart times are not written at all.
void to_json(nlohmann::ordered_json& j, const Order& o) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["id"] = o.ID;
  j["family_id"] = o.FamilyID;
  if (o.Family) j["family"] = *o.Family;
  j["member_id"] = o.MemberID;
  if (o.Member) j["member"] = *o.Member;
  j["volunteerID"] = o.VolunteerID;
  if (o.Volunteer) j["volunteer"] = *o.Volunteer;
  j["unix_time"] = o.UnixTime;
  j["points_before"] = o.PointsBefore;
  j["points_after"] = o.PointsAfter;
  j["points_spent"] = o.PointsSpent;
  if (!o.Items.empty()) j["items"] = o.Items;
  if (!o.PackedItems.empty()) j["packed_items"] = o.PackedItems;
  if (!o.RequestedItems.empty()) j["requested_items"] = o.RequestedItems;
  if (!o.Tags.empty()) j["tags"] = o.Tags;
  j["orderType"] = o.OrderType;
  if (o.WeightOverrideKG) j["weight_override_kg"] = *o.WeightOverrideKG;
}

// The order's own id, its type, its tags and its packed and requested lines are not read from the
// body. Those fields keep whatever the target object already held.
void from_json(const nlohmann::ordered_json& j, Order& o) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  o.FamilyID = http::intField<int64_t>(j, "family_id");
  o.MemberID = http::intField<int64_t>(j, "member_id");
  o.VolunteerID = http::intField<int64_t>(j, "volunteerID");
  o.UnixTime = http::intField<int64_t>(j, "unix_time");
  o.PointsSpent = http::floatField(j, "points_spent");
  o.PointsBefore = http::floatField(j, "points_before");
  o.PointsAfter = http::floatField(j, "points_after");
  // Cleared before the lookup, so a missing or null "items" leaves an empty list and not the
  // target's earlier lines. Any other value that is not an array is refused.
  o.Items.clear();
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("items", "must be a list");
    for (const auto& line : *it) o.Items.push_back(line.get<OrderLine>());
  }
}

// ---- single orders ------------------------------------------------------------------------------

const std::string kSelectOrderByID = fmt::format("SELECT {} FROM pointHistory ph WHERE ph.id = ?", kOrderColumns);

base::Result<Order> GetOrderByID(int64_t orderID) {
  std::vector<Order> got;
  if (auto st = readOrders(kSelectOrderByID, database::makeArgs(orderID), got); !st) return base::Fail(st.error());
  // No row is reported as ErrNoRows, the same kind LoadVolunteer tests for, so a caller can tell
  // an unknown id from a database failure.
  if (got.empty()) return base::Fail(database::ErrNoRows);
  return std::move(got.front());
}

base::Status Order::LoadItems() {
  // A list of one id lets a single order go through the same batch reader as many. The three reads
  // run one after another and the first failure ends the method, so given lines already read
  // remain in Items while the requested lines have not been touched.
  const std::vector<int64_t> id{ID};
  Items.clear();
  if (auto st = readLines(kGivenLines, id, true, [&](int64_t, OrderLine l) { Items.push_back(std::move(l)); }); !st) {
    return st;
  }
  if (auto st = readLines(kPackedLines, id, false, [&](int64_t, OrderLine l) { PackedItems.push_back(std::move(l)); });
      !st) {
    return st;
  }
  RequestedItems.clear();
  return readLines(kRequestedLines, id, false, [&](int64_t, OrderLine l) { RequestedItems.push_back(std::move(l)); });
}

base::Status Order::UpdateInDB(database::Tx& tx) const {
  // Each id is bound twice, once for the test and once for the value: member 7 binds 7, 7 and
  // stores 7, while 0 binds 0, 0 and stores NULL. The remaining columns of the row are left alone,
  // and the change takes effect only when the caller commits tx.
  auto r = tx.Exec(
      "UPDATE pointHistory SET pointsSpent = ?, pointsBefore = ?, pointsAfter = ?, "
      "memberID = IF(? > 0, ?, NULL), volunteerID = IF(? > 0, ?, NULL) WHERE id = ?",
      PointsSpent, PointsBefore, PointsAfter, MemberID, MemberID, VolunteerID, VolunteerID, ID);
  if (!r) return base::Fail(r.error());
  return {};
}

// On failure the first value is a code and not a food bank: -1 for a negative family id, -2 when
// no database is available, 0 when the lookup fails. Callers have to check the error before using
// the number, as GetFoodbank does.
std::pair<int64_t, std::optional<base::Error>> Order::FbID() const {
  if (FamilyID < 0) return {-1, base::Error("family ID not set")};
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return {-2, db.error()};
  int64_t fbID = 0;
  if (auto st = (*db)->QueryRow("SELECT fbID FROM family WHERE id = ?", FamilyID).Scan(fbID); !st) {
    return {0, st.error()};
  }
  return {fbID, std::nullopt};
}

base::Result<foodbanks::FoodBank> Order::GetFoodbank() const {
  auto [fbID, err] = FbID();
  if (err) return base::Fail(*err);
  return foodbanks::getFoodbankFromDBByID(logging::Context::Background(), fbID);
}

// Gives 1 to 12 in the food bank's local time, or -1 when the food bank cannot be loaded and -2
// when its timezone cannot. The zone matters at month ends: 1704070800 is 01:00 UTC on 1 January
// 2024, but in a zone five hours behind it is still 31 December, so the result is 12.
std::pair<int, std::optional<base::Error>> Order::GetMonth() const {
  auto fb = GetFoodbank();
  if (!fb) return {-1, fb.error()};
  auto tz = fb->GetTimezone();
  if (!tz) return {-2, tz.error()};
  const std::chrono::sys_seconds t{std::chrono::seconds(UnixTime)};
  // Without a zone the timestamp is relabelled as local time unchanged, so the month is the UTC
  // one.
  const auto local = *tz ? (*tz)->to_local(t) : date::local_seconds(t.time_since_epoch());
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return {static_cast<int>(static_cast<unsigned>(ymd.month())), std::nullopt};
}

base::Status Order::LoadVolunteer() {
  if (VolunteerID == 0) return {};
  auto v = std::make_shared<accounts::Volunteer>();
  v->ID = VolunteerID;
  if (auto st = v->refreshFromDB(); !st) {
    // An order can outlive its volunteer's row. That counts as success with Volunteer left as it
    // was, so listing old orders does not fail over it.
    if (st.error().Is(database::ErrNoRows.kind)) return {};
    return st;
  }
  // Assigned only after a successful read, so a failure never leaves a half-filled volunteer on
  // the order.
  Volunteer = std::move(v);
  return {};
}

// ---- lists ----------------------------------------------------------------------------------------

const std::string kSelectFamilyOrders =
    fmt::format("SELECT {} FROM pointHistory ph WHERE ph.familyID = ? AND ph.time BETWEEN ? AND ? ORDER BY ph.time",
                kOrderColumns);

base::Result<std::vector<Order>> GetOrders(int64_t familyID, int64_t start, int64_t end) {
  std::vector<Order> out;
  if (auto st = readOrders(kSelectFamilyOrders, database::makeArgs(familyID, start, end), out); !st) {
    return base::Fail(st.error());
  }
  // The replay rewrites only points, member and volunteer: type and cart times are not its business.
  for (auto& o : out) {
    o.OrderType = 0;
    o.CartCreatedTime.reset();
    o.FirstItemAddedTime.reset();
  }
  return out;
}

base::Result<std::vector<Order>> GetFilteredOrdersForFB_DB(int64_t start, int64_t end, int64_t fbID, bool includeZero,
                                                           const std::vector<int64_t>& tagIDs,
                                                           const std::vector<int64_t>& excludedTagIDs) {
  // The row's own food bank column: the window is one range of (foodbankID, time), whatever the
  // food bank's size.
  std::string sql = fmt::format(
      "SELECT {} FROM pointHistoryWindow ph WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ?", kOrderColumns);
  // From here on the SQL text and args grow in step. Each clause with placeholders has to add its
  // values in the same order, or later values bind to the wrong column.
  database::Args args = database::makeArgs(fbID, start, end);
  if (!includeZero) sql += " AND ph.pointsSpent > 0";
  // Each tag adds its own EXISTS, and the clauses are joined by AND, so an order must carry all of
  // them: with {3, 8}, an order tagged only 3 is left out. An empty list adds no restriction.
  for (int64_t tag : tagIDs) {
    sql +=
        " AND EXISTS (SELECT 1 FROM tag_instances ti JOIN tags t ON t.id = ti.tagID WHERE ti.entityID = ph.id "
        "AND ti.tagID = ? AND t.entityType = 'order')";
    args.emplace_back(tag);
  }
  // One shared list is enough here because a single match excludes the order: with {4, 9},
  // carrying either tag drops it. The check for empty is needed because IN () is not valid SQL.
  if (!excludedTagIDs.empty()) {
    sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM tag_instances ti JOIN tags t ON t.id = ti.tagID WHERE ti.entityID = ph.id "
        "AND t.entityType = 'order' AND ti.tagID IN ({}))",
        Placeholders(excludedTagIDs.size()));
    args.insert(args.end(), excludedTagIDs.begin(), excludedTagIDs.end());
  }
  sql += " ORDER BY ph.time ASC";
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The food bank and time bounds go in twice, as the window and as the first three statement
  // arguments. Change them together.
  auto rows = families::queryPointHistoryWindow(**db, sql, {fbID, start, end}, std::move(args));
  if (!rows) return base::Fail(rows.error());
  std::vector<Order> out;
  if (auto st = appendOrders(*rows, out); !st) return base::Fail(st.error());
  return out;
}

// The household has to belong to the food bank through the family join, so a familyID of another
// food bank gives an empty list and not an error.
const std::string kSelectFBFamilyOrders = fmt::format(
    "SELECT {} FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
    "WHERE f.fbID = ? AND ph.familyID = ? AND ph.time BETWEEN ? AND ? AND ph.pointsSpent > 0 ORDER BY ph.time",
    kOrderColumns);

base::Result<std::vector<Order>> GetSpendingOrdersOfFamilyInFB_DB(int64_t start, int64_t end, int64_t fbID,
                                                                  int64_t familyID) {
  std::vector<Order> out;
  if (auto st = readOrders(kSelectFBFamilyOrders, database::makeArgs(fbID, familyID, start, end), out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

// ---- by cart ------------------------------------------------------------------------------------

constexpr std::string_view kSelectOrderIDByCart =
    "SELECT ph.id FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.cartUUID = ? AND ph.memberID = ? AND f.fbID = ? LIMIT 1";
// Newest means the highest id, not the latest ph.time.
constexpr std::string_view kSelectNewestOrderByCart =
    "SELECT ph.id, ph.memberID, ph.familyID, ph.volunteerID, ph.time FROM pointHistory ph "
    "JOIN family f ON f.id = ph.familyID WHERE ph.cartUUID = ? AND f.fbID = ? ORDER BY ph.id DESC LIMIT 1";

base::Result<std::optional<int64_t>> GetOrderIDByCartUUID_DB(int64_t fbID, int64_t memberID, const std::string& cartGUID,
                                                             bool readOnly) {
  auto db = database::GetDB(readOnly);
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  // The statement compares memberID with =, which never matches NULL, so an order without a member
  // cannot be found here. GetOrderByCartUUID_DB has no such condition and does find it.
  auto st = (*db)->QueryRow(kSelectOrderIDByCart, cartGUID, memberID, fbID).Scan(id);
  if (!st) {
    // No row becomes an empty optional, which leaves the error path for real database failures.
    if (st.error().Is(database::ErrNoRows.kind)) return std::optional<int64_t>{};
    return base::Fail(st.error());
  }
  return std::optional<int64_t>{id};
}

base::Result<std::optional<CartOrder>> GetOrderByCartUUID_DB(int64_t fbID, const std::string& cartGUID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  CartOrder o;
  // The member goes through a local optional because CartOrder stores it as a plain number with 0
  // for none. VolunteerID is itself optional there and takes NULL directly.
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

// ---- batch loaders ------------------------------------------------------------------------------

base::Result<OrderLinesByOrder> loadItemsForOrders_DB(const std::vector<int64_t>& orderIDs) {
  // Each map gets an entry only when a line arrives for that order. An order without packed lines
  // has no key in packed, so look ids up with find and treat a miss as no lines.
  OrderLinesByOrder out;
  if (auto st = readLines(kGivenLines, orderIDs, true,
                          [&](int64_t id, OrderLine l) { out.given[id].push_back(std::move(l)); });
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = readLines(kPackedLines, orderIDs, false,
                          [&](int64_t id, OrderLine l) { out.packed[id].push_back(std::move(l)); });
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = readLines(kRequestedLines, orderIDs, false,
                          [&](int64_t id, OrderLine l) { out.requested[id].push_back(std::move(l)); });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::map<int64_t, families::Member>> getMembersForOrders_DB(const std::vector<int64_t>& memberIDs) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::map<int64_t, families::Member> out;
  auto pin = (*db)->PinConnection();
  // Ids without a row are simply absent from the map. Deleted members are not filtered out, so
  // that old orders can still show who they belonged to; DeletedAt marks them.
  auto st = database::ForEachIDBatch(memberIDs, [&](std::span<const int64_t> batch) -> base::Status {
    database::Args args(batch.begin(), batch.end());
    auto rows = (*db)->Query(fmt::format("SELECT id, FirstName, last_name_override, FamilyID, emailAlerts, email, "
                                         "deleted_at FROM members WHERE id IN ({})",
                                         Placeholders(batch.size())),
                             args);
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      families::Member m;
      int64_t alerts = 0;
      std::optional<std::chrono::sys_seconds> deletedAt;
      if (auto s = row.Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID, alerts, m.Email, deletedAt); !s) {
        return s;
      }
      m.EmailAlerts = alerts > 0;
      if (deletedAt) m.DeletedAt = base::FormatRFC3339(*deletedAt);
      // The id is copied before m is moved, so the key does not depend on a moved-from object.
      // emplace keeps the first entry if an id turns up twice.
      const int64_t id = m.ID;
      out.emplace(id, std::move(m));
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::map<int64_t, accounts::Volunteer>> getVolunteersForOrders_DB(const std::vector<int64_t>& volunteerIDs) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::map<int64_t, accounts::Volunteer> out;
  auto pin = (*db)->PinConnection();
  // Inactive volunteers are included, with IsActive false, and ids without a row are left out of
  // the map.
  auto st = database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
    database::Args args(batch.begin(), batch.end());
    auto rows = (*db)->Query(fmt::format("SELECT id, FirstName, LastName, username, email, isActive, "
                                         "emailAlertsEnabled FROM volunteer WHERE id IN ({})",
                                         Placeholders(batch.size())),
                             args);
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      accounts::Volunteer v;
      int64_t active = 0, alerts = 0;
      if (auto s = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, active, alerts); !s) return s;
      // Only the value 1 counts as true for both flags, while getMembersForOrders_DB accepts any
      // alert value above 0.
      v.IsActive = active == 1;
      v.EmailAlerts = alerts == 1;
      const int64_t id = v.ID;
      out.emplace(id, std::move(v));
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace orders
