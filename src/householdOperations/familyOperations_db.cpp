// What the household operations read (inside the operation's transaction, else the read pool) and
// the shared writes that apply them.
#include <algorithm>

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "families/family_rows.h"
#include "householdOperations/duplicate_db_helpers.h"
#include "householdOperations/familyOperations.h"

namespace householdOperations {
namespace {

using dbhelpers::placeholders;
using dbhelpers::readerOr;

// The order of these nine columns is a contract with the Scan call in scanOrders, which fills its
// targets by position. Add, drop or move a column in both places together; the order queries that
// splice in this list then follow along.
constexpr std::string_view kOrderColumns =
    "id, familyID, time, pointsSpent, pointsBefore, PointsAfter, memberID, volunteerID, weightOverrideKG";

// Turns rows selected with kOrderColumns into orders, stopping at the first row that fails to
// scan. NULL memberID and volunteerID both come out as 0, so in an Order the value 0 means that
// nobody is recorded.
base::Result<std::vector<orders::Order>> scanOrders(database::Rows& rows) {
  return database::ScanAll(rows, [](database::rowScanner& row) -> base::Result<orders::Order> {
    orders::Order o;
    // These two columns can be NULL, so they are read into optionals first and flattened to 0
    // below.
    std::optional<int64_t> member, volunteer;
    if (auto st = row.Scan(o.ID, o.FamilyID, o.UnixTime, o.PointsSpent, o.PointsBefore, o.PointsAfter, member,
                           volunteer, o.WeightOverrideKG);
        !st) {
      return base::Fail(st.error());
    }
    o.MemberID = member.value_or(0);
    o.VolunteerID = volunteer.value_or(0);
    return o;
  });
}

// Shared path for the order reads: pick the handle, run the query, scan the rows. A query that
// matches nothing succeeds with an empty vector, so a caller that needs a row must check for that
// itself, as getOrderForMove_DB does.
base::Result<std::vector<orders::Order>> queryOrders(dbQuerier* q, const std::string& sql, const database::Args& args) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  auto rows = (*r)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return scanOrders(*rows);
}

}  // namespace

// The id breaks ties between orders with the same time, which keeps the sequence the same from one
// read to the next.
const std::string kSelectOrdersForMember =
    fmt::format("SELECT {} FROM pointHistory WHERE memberID = ? ORDER BY time, id", kOrderColumns);
base::Result<std::vector<orders::Order>> getOrdersForMember_DB(dbQuerier* q, int64_t memberID) {
  return queryOrders(q, kSelectOrdersForMember, database::makeArgs(memberID));
}

// Returns the orders in the sequence of ids, not in database order. Ids without a row are skipped
// and repeated ids yield repeated orders: for {7, 3, 7} with no order 3, the result is order 7
// twice. The output can therefore be shorter than the input, and positions in the two lists need
// not match.
base::Result<std::vector<orders::Order>> getOrdersByIDs_DB(dbQuerier* q, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<orders::Order>{};
  // Rows from an IN query come back in no promised order and are spread over several batches, so
  // they are collected by id here and put in sequence at the end.
  std::map<int64_t, orders::Order> byID;
  auto batched = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    auto found = queryOrders(
        q, fmt::format("SELECT {} FROM pointHistory WHERE id IN ({})", kOrderColumns, placeholders(batch.size())),
        database::Args(batch.begin(), batch.end()));
    if (!found) return base::Fail(found.error());
    // An id that appears in two batches is fetched twice; emplace keeps the first copy and ignores
    // the second.
    for (auto& o : *found) byID.emplace(o.ID, std::move(o));
    return {};
  });
  if (!batched) return base::Fail(batched.error());
  std::vector<orders::Order> out;
  for (auto id : ids) {
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  }
  return out;
}

const std::string kSelectAllOrdersForFamily =
    fmt::format("SELECT {} FROM pointHistory WHERE familyID = ? ORDER BY time, id", kOrderColumns);
base::Result<std::vector<orders::Order>> getAllOrdersForFamily_DB(dbQuerier* q, int64_t familyID) {
  return queryOrders(q, kSelectAllOrdersForFamily, database::makeArgs(familyID));
}

// Unlike kSelectAllOrdersForFamily, this leaves out rows whose memberID is NULL. An order moved
// with kMoveOrderClear therefore drops out of this list but stays in the full one.
const std::string kSelectRealOrdersForFamily = fmt::format(
    "SELECT {} FROM pointHistory WHERE familyID = ? AND memberID IS NOT NULL ORDER BY time, id", kOrderColumns);
base::Result<std::vector<orders::Order>> getRealOrdersForFamily_DB(dbQuerier* q, int64_t familyID) {
  return queryOrders(q, kSelectRealOrdersForFamily, database::makeArgs(familyID));
}

constexpr std::string_view kSelectOrderTimes = "SELECT time FROM pointHistory WHERE familyID = ?";
// Covers all pointHistory rows of the household, including those without a member. The set gives
// one entry per distinct second, so its size is not an order count.
base::Result<std::set<int64_t>> getOrderTimestampsForFamily_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  auto rows = (*r)->Query(kSelectOrderTimes, familyID);
  if (!rows) return base::Fail(rows.error());
  std::set<int64_t> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t t = 0;
    if (auto s = row.Scan(t); !s) return s;
    out.insert(t);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// There is no filter on deleted_at, so a soft-deleted household is returned like a live one. A
// caller that cares has to look at the deletion state itself.
base::Result<families::Family> getFamilyByIDForOp_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  static const std::string sql = fmt::format("SELECT {} FROM family WHERE id = ?", families::kFamilyColumnList);
  families::Family f;
  auto row = (*r)->QueryRow(sql, familyID);
  if (auto st = families::scanFamily(row, f); !st) return base::Fail(st.error());
  return f;
}

constexpr std::string_view kCountLiveMembers =
    "SELECT COUNT(*) FROM members WHERE FamilyID = ? AND deleted_at IS NULL";
base::Result<int64_t> countLiveMembersForFamily_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  int64_t n = 0;
  if (auto st = (*r)->QueryRow(kCountLiveMembers, familyID).Scan(n); !st) return base::Fail(st.error());
  return n;
}

const std::string kSelectLiveMembersForFamily = fmt::format(
    "SELECT {} FROM members m WHERE m.FamilyID = ? AND m.deleted_at IS NULL ORDER BY m.id", families::kMemberColumnList);
base::Result<std::vector<families::Member>> membersForFamilyForOp_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  auto rows = (*r)->Query(kSelectLiveMembersForFamily, familyID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<families::Member> {
    families::Member m;
    if (auto st = families::scanMember(row, m); !st) return base::Fail(st.error());
    return m;
  });
}

// Finds external ids of the moving members that are already held in food bank fbID by a live
// member of a live household outside the moving group. With members 4 ("A1") and 5 ("B2") moving
// and member 9 there holding "A1", the result is {"A1"}. An empty result means no clash. The
// strings are those stored on the other members, and one appears twice if two outsiders hold it.
base::Result<std::vector<std::string>> findConflictingMemberExternalIDs_DB(
    dbQuerier* q, int64_t fbID, const std::vector<families::Member>& moving) {
  std::set<int64_t> movingIDs;
  // The argument order mirrors the SQL: the food bank id binds first, then one value for each
  // placeholder in the IN list. The candidates counter must grow with each appended id or the two
  // no longer match.
  database::Args args{fbID};
  size_t candidates = 0;
  for (const auto& m : moving) {
    movingIDs.insert(m.ID);
    if (m.ExternalID && !m.ExternalID->empty()) {
      args.emplace_back(*m.ExternalID);
      ++candidates;
    }
  }
  // Without any external id the IN list would be empty, which MySQL rejects as a syntax error, and
  // there is nothing that could clash.
  if (candidates == 0) return std::vector<std::string>{};
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  // The comparison is the column's own collation, as every external-id check of the food bank.
  auto rows = (*r)->Query(fmt::format("SELECT DISTINCT m.id, m.external_id FROM members m JOIN family f ON f.id = "
                                      "m.FamilyID WHERE f.fbID = ? AND f.deleted_at IS NULL AND m.deleted_at IS NULL "
                                      "AND m.external_id IN ({})",
                                      placeholders(candidates)),
                          args);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    std::optional<std::string> ext;
    if (auto s = row.Scan(id, ext); !s) return s;
    // The moving members may already belong to this food bank, in which case the query finds them
    // by their own ids. Without this check each of them would be reported as clashing with itself.
    if (movingIDs.contains(id) || !ext) return {};
    out.push_back(*ext);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

const std::string kSelectOrderByID = fmt::format("SELECT {} FROM pointHistory WHERE id = ?", kOrderColumns);
// Turns an empty result into errOrderNotFound, so callers can tell a missing order from a failed
// query.
base::Result<orders::Order> getOrderForMove_DB(dbQuerier* q, int64_t orderID) {
  auto found = queryOrders(q, kSelectOrderByID, database::makeArgs(orderID));
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(errOrderNotFound);
  return found->front();
}

constexpr std::string_view kSelectGroupIDs = "SELECT groupID FROM familyGroupJoin WHERE familyID = ?";
base::Result<std::vector<int64_t>> getGroupIDsForFamily_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  auto rows = (*r)->Query(kSelectGroupIDs, familyID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanIDs(*rows);
}

// ---- Shared writes ----

constexpr std::string_view kSetMemberFamily = "UPDATE members SET FamilyID = ? WHERE id = ?";
// Changes the member row alone; the member's orders stay with the old household until
// reparentOrders_DB or moveOrderToFamily_DB moves them. As in the other updates here, success
// means that the statement ran, not that a row matched.
base::Status setMemberFamily_DB(database::Tx& tx, int64_t memberID, int64_t familyID) {
  auto r = tx.Exec(kSetMemberFamily, familyID, memberID);
  if (!r) return base::Fail(r.error());
  return {};
}

// An order keeps its household's food bank with it.
constexpr std::string_view kReparentOrder =
    "UPDATE pointHistory SET familyID = ?, foodbankID = (SELECT fbID FROM family WHERE id = ?) WHERE id = ?";
// The orders must be passed as they were read before the move, because o.FamilyID is used as the
// source household of the special items. Moving order 12 with time 1000 from household 3 to 8
// updates order 12, then the special items of household 3 at second 1000. An error midway leaves
// the earlier orders already updated within the transaction, so the caller has to roll back.
base::Status reparentOrders_DB(database::Tx& tx, const std::vector<orders::Order>& orders, int64_t destFamilyID) {
  for (const auto& o : orders) {
    // The destination is bound twice: once as the new familyID and once to look up the food bank
    // in the subquery.
    if (auto r = tx.Exec(kReparentOrder, destFamilyID, destFamilyID, o.ID); !r) return base::Fail(r.error());
    if (auto st = moveSpecialItemHistoryForOrder_DB(tx, o.FamilyID, destFamilyID, o.UnixTime); !st) return st;
  }
  return {};
}

// Special-item rows belong to an order only through its household and its exact second.
constexpr std::string_view kMoveSpecialItems =
    "UPDATE specialItemHistory SET familyID = ? WHERE familyID = ? AND unixTime = ?";
// Needs the old household and the order's time, since the order id plays no part in the match. An
// order without special items matches no rows, and that is still a success.
base::Status moveSpecialItemHistoryForOrder_DB(database::Tx& tx, int64_t sourceFamilyID, int64_t destFamilyID,
                                               int64_t orderTime) {
  auto r = tx.Exec(kMoveSpecialItems, destFamilyID, sourceFamilyID, orderTime);
  if (!r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kReattributeOrder = "UPDATE pointHistory SET memberID = ? WHERE id = ?";
// The receiving member must be a real id. A 0 would be stored as 0 rather than NULL, so
// kSelectRealOrdersForFamily would still pick the order up although scanOrders reads it as having
// no member.
base::Status reattributeOrders_DB(database::Tx& tx, const std::vector<int64_t>& orderIDs, int64_t receivingMemberID) {
  for (auto id : orderIDs) {
    if (auto r = tx.Exec(kReattributeOrder, receivingMemberID, id); !r) return base::Fail(r.error());
  }
  return {};
}

constexpr std::string_view kApplyProjection =
    "UPDATE family SET Adults = ?, Children = ?, Infants = ?, MonthlyPoints = ?, PointsAvailable = ? WHERE id = ?";
// Writes finished totals, not differences, so whatever the row held before is replaced. Compute
// the projection from data read while the household is locked with lockFamilies_DB, or a
// concurrent change to the points or counts is overwritten.
base::Status applyFamilyProjection_DB(database::Tx& tx, int64_t familyID, const familyProjection& p) {
  auto r = tx.Exec(kApplyProjection, p.Adults, p.Children, p.Infants, p.Quota, p.Balance, familyID);
  if (!r) return base::Fail(r.error());
  return {};
}

// A household deleted earlier keeps its first deletion time.
constexpr std::string_view kSoftDeleteFamily = "UPDATE family SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
// The deletion time is stored as plain Unix seconds, unlike the date value in members.deleted_at.
// Only the family row is marked; its members and orders are left as they are.
base::Status softDeleteFamily_DB(database::Tx& tx, int64_t familyID, int64_t unixSeconds) {
  auto r = tx.Exec(kSoftDeleteFamily, unixSeconds, familyID);
  if (!r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kLockFamily = "SELECT id FROM family WHERE id = ? FOR UPDATE";
// Takes row locks that last until the transaction ends. Ids of 0 or below are dropped, the rest
// sorted and made unique, so {9, 0, 4, 9} locks 4 and then 9. An id without a row is not an error,
// so success does not prove that the household exists.
base::Status lockFamilies_DB(database::Tx& tx, std::vector<int64_t> familyIDs) {
  std::erase_if(familyIDs, [](int64_t id) { return id <= 0; });
  // Locking in ascending order is what prevents deadlocks: two transactions that need households 4
  // and 9 both ask for 4 first, so neither can hold one while waiting for the other. One query per
  // id keeps that order.
  std::sort(familyIDs.begin(), familyIDs.end());
  familyIDs.erase(std::unique(familyIDs.begin(), familyIDs.end()), familyIDs.end());
  for (auto id : familyIDs) {
    auto rows = tx.Query(kLockFamily, id);
    if (!rows) return base::Fail(rows.error());
  }
  return {};
}

constexpr std::string_view kLockOrder = "SELECT familyID FROM pointHistory WHERE id = ? FOR UPDATE";
// Locks the order and returns the household it belongs to at that moment, since a FOR UPDATE read
// sees the latest committed row rather than an older snapshot. No such order gives nullopt; any
// other failure stays an error.
base::Result<std::optional<int64_t>> lockOrder_DB(database::Tx& tx, int64_t orderID) {
  int64_t familyID = 0;
  auto st = tx.QueryRow(kLockOrder, orderID).Scan(familyID);
  if (st) return familyID;
  if (st.error() == database::ErrNoRows) return std::nullopt;
  return base::Fail(st.error());
}

// 1062 is MySQL's error for a duplicate value in a unique key. The test does not look at which key
// was hit, so it is meaningful only for errors from statements that write an order's household or
// time.
bool isDuplicateOrderTimeErr(const base::Error& err) { return err.code == 1062; }

constexpr std::string_view kInsertFamilyForMove =
    "INSERT INTO family (PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, OtherInfo, "
    "LastName, lastPointRefresh, refreshDay, onlineOrdersEnabled, nextResetDate, external_id) "
    "VALUES (0, 0, ?, 0, 0, 0, ?, '', ?, ?, ?, 0, NULL, NULL)";
// The member counts and both point columns start at 0; these are the five columns that
// applyFamilyProjection_DB fills. The arguments follow the placeholders, not the parameter list:
// address, food bank, last name, refresh time, refresh day. Returns the id of the new row.
base::Result<int64_t> createFamilyForMove_DB(database::Tx& tx, int64_t fbID, const std::string& lastName,
                                             const std::string& address, int64_t refreshDay, int64_t now) {
  auto r = tx.Exec(kInsertFamilyForMove, address, fbID, lastName, now, refreshDay);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

constexpr std::string_view kMoveOrderReassign =
    "UPDATE pointHistory SET familyID = ?, foodbankID = (SELECT fbID FROM family WHERE id = ?), memberID = ? "
    "WHERE id = ?";
constexpr std::string_view kMoveOrderClear =
    "UPDATE pointHistory SET familyID = ?, foodbankID = (SELECT fbID FROM family WHERE id = ?), memberID = NULL "
    "WHERE id = ?";
constexpr std::string_view kMoveOrderKeep =
    "UPDATE pointHistory SET familyID = ?, foodbankID = (SELECT fbID FROM family WHERE id = ?) WHERE id = ?";
// The three statements differ only in what happens to memberID: replaced, set to NULL or left
// alone. Special items are not touched here; they need a separate
// moveSpecialItemHistoryForOrder_DB call with the order's old household and time.
base::Status moveOrderToFamily_DB(database::Tx& tx, int64_t orderID, int64_t destFamilyID, const MoveOrderInput& in) {
  base::Result<database::ExecResult> r;
  // Reassignment is tested first, so it wins if clearing is requested as well. With neither, the
  // order keeps its member id even if that member stays behind in the old household.
  if (in.reassignsMember()) {
    r = tx.Exec(kMoveOrderReassign, destFamilyID, destFamilyID, in.ReceivingMemberID, orderID);
  } else if (in.ClearMemberAttribution) {
    r = tx.Exec(kMoveOrderClear, destFamilyID, destFamilyID, orderID);
  } else {
    r = tx.Exec(kMoveOrderKeep, destFamilyID, destFamilyID, orderID);
  }
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- Restores ----

constexpr std::string_view kSelectDeletedFamilies =
    "SELECT f.id, f.LastName, f.Address, f.deleted_at, "
    "(SELECT COUNT(*) FROM members m WHERE m.FamilyID = f.id AND m.deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM pointHistory p WHERE p.familyID = f.id) "
    "FROM family f WHERE f.fbID = ? AND f.deleted_at IS NOT NULL ORDER BY f.deleted_at DESC, f.id DESC";
// Lists the most recently deleted households first. The member count covers only members who are
// not deleted themselves, while the order count includes orders without a member. It reads through
// its own read-only handle, so it does not see uncommitted changes of a running transaction.
base::Result<std::vector<DeletedFamilySummary>> getDeletedFamiliesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectDeletedFamilies, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<DeletedFamilySummary> {
    DeletedFamilySummary s;
    if (auto st = row.Scan(s.FamilyID, s.LastName, s.Address, s.DeletedAt, s.LiveMemberCount, s.OrderCount); !st) {
      return base::Fail(st.error());
    }
    return s;
  });
}

// Converts the date value to whole Unix seconds, the unit that family.deleted_at already uses. For
// a member who is not deleted the expression stays NULL.
constexpr std::string_view kSelectMemberDeletedAt =
    "SELECT FamilyID, CAST(UNIX_TIMESTAMP(deleted_at) AS SIGNED) FROM members WHERE id = ?";
base::Result<memberDeletion> getMemberDeletedAt_DB(dbQuerier& q, int64_t memberID) {
  memberDeletion d;
  if (auto st = q.QueryRow(kSelectMemberDeletedAt, memberID).Scan(d.FamilyID, d.DeletedAt); !st) {
    return base::Fail(st.error());
  }
  return d;
}

constexpr std::string_view kSelectFamilyDeletedAt = "SELECT deleted_at FROM family WHERE id = ?";
// An empty optional means that the household exists and is live. A household that does not exist
// comes back as an error instead, so the two cases stay distinct.
base::Result<std::optional<int64_t>> getFamilyDeletedAt_DB(dbQuerier* q, int64_t familyID) {
  auto r = readerOr(q);
  if (!r) return base::Fail(r.error());
  std::optional<int64_t> at;
  if (auto st = (*r)->QueryRow(kSelectFamilyDeletedAt, familyID).Scan(at); !st) return base::Fail(st.error());
  return at;
}

constexpr std::string_view kRestoreFamily = "UPDATE family SET deleted_at = NULL WHERE id = ?";
// Clears the mark on the family row only; members deleted individually stay deleted. Once it is
// NULL again, softDeleteFamily_DB can set a new deletion time.
base::Status restoreFamily_DB(database::Tx& tx, int64_t familyID) {
  auto r = tx.Exec(kRestoreFamily, familyID);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace householdOperations
