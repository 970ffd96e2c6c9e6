// Partner requests: the rows, their lines and pickup waves, and the status machine.
#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "http/bind.h"
#include "partners/partners.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Keeps the key in the output with a JSON null when the optional is empty. Fields tested with a
// plain if in the converters below are left out instead, so the two forms are not interchangeable
// for a client.
template <class T>
nlohmann::ordered_json requestOrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// A line without a pack definition still carries pack_definition_id, as null. The price and its
// timestamp appear once they have been set.
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestLineItem& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["request_id"] = l.RequestID;
  j["item_id"] = l.ItemID;
  j["pack_definition_id"] = requestOrNull(l.PackDefinitionID);
  j["qty"] = l.Qty;
  // Tests whether a price is present, not its value, so a resolved price of 0 is still written.
  if (l.ResolvedPrice) j["resolved_price"] = *l.ResolvedPrice;
  j["resolved_is_free"] = l.ResolvedIsFree;
  if (l.ResolvedAt) j["resolved_at"] = *l.ResolvedAt;
  j["created_at"] = l.CreatedAt;
  j["updated_at"] = l.UpdatedAt;
}

// The transfer, pickup and weight keys are left out while unset, so a client has to test for the
// key rather than for null.
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequestFulfillment& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.ID;
  j["request_id"] = f.RequestID;
  j["wave"] = f.Wave;
  if (f.OutboundTransferID) j["outbound_transfer_id"] = *f.OutboundTransferID;
  if (f.PickedUpAt) j["picked_up_at"] = *f.PickedUpAt;
  j["created_at"] = f.CreatedAt;
  if (f.MeasuredWeightKG) j["measured_weight_kg"] = *f.MeasuredWeightKG;
  if (f.MeasuredWeightRecordedBy) j["measured_weight_recorded_by"] = *f.MeasuredWeightRecordedBy;
  if (f.MeasuredWeightRecordedAt) j["measured_weight_recorded_at"] = *f.MeasuredWeightRecordedAt;
}

// The children are written when the vectors hold something. A request whose children were not
// loaded therefore looks the same as one that has none; load them through withChildren or
// attachRequestChildren_DB first if the difference matters.
void to_json(nlohmann::ordered_json& j, const CommunityPartnerRequest& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["foodbank_id"] = r.FoodbankID;
  j["requester_type"] = r.RequesterType;
  j["requester_id"] = r.RequesterID;
  j["status"] = r.Status;
  j["accept_partial"] = r.AcceptPartial;
  j["pickup_cost"] = r.PickupCost;
  j["created_at"] = r.CreatedAt;
  j["updated_at"] = r.UpdatedAt;
  if (!r.LineItems.empty()) j["line_items"] = r.LineItems;
  if (!r.Fulfillments.empty()) j["fulfillments"] = r.Fulfillments;
}

// A missing pack_definition_id and an explicit null mean the same: no pack definition.
void from_json(const nlohmann::ordered_json& j, RequestLineItemInput& in) {
  in.ItemID = http::intField<int64_t>(j, "item_id");
  auto pack = j.find("pack_definition_id");
  // Clears a value left from earlier use of the same object; without this, input lacking the key
  // would keep the old pack.
  in.PackDefinitionID.reset();
  if (pack != j.end() && !pack->is_null()) in.PackDefinitionID = http::intValue<int64_t>(*pack, "pack_definition_id");
  in.Qty = http::intField<int64_t>(j, "qty");
}

// Maps a current status to the statuses it may move to. The end states stay in the table with
// empty lists because transitionRequestStatus_TX treats a status that is not a key as unknown. A
// new status therefore needs its own key as well as an entry in the lists that lead to it. The
// transparent comparator std::less<> lets find take a string_view without building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& requestTransitions() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table{
      {std::string(kRequestSubmitted),
       {std::string(kRequestApproved), std::string(kRequestRejected), std::string(kRequestCancelled)}},
      {std::string(kRequestApproved),
       {std::string(kRequestPickedUp), std::string(kRequestCancelled), std::string(kRequestExpired)}},
      {std::string(kRequestPickedUp), {std::string(kRequestApproved)}},
      {std::string(kRequestCancelled), {}},
      {std::string(kRequestRejected), {}},
      {std::string(kRequestExpired), {}},
  };
  return table;
}

// Reads by position: the arguments must keep the order of the columns in kRequestColumns.
base::Status scanRequest(database::rowScanner& row, CommunityPartnerRequest& r) {
  return row.Scan(r.ID, r.FoodbankID, r.RequesterType, r.RequesterID, r.Status, r.AcceptPartial, r.PickupCost,
                  r.CreatedAt, r.UpdatedAt);
}

// Follows the column order of kLineColumns. The pack column goes through a plain integer because
// the table stores 0, not NULL, for a line without a pack.
base::Status scanRequestLineItem(database::rowScanner& row, CommunityPartnerRequestLineItem& l) {
  int64_t pack = 0;
  if (auto st = row.Scan(l.ID, l.RequestID, l.ItemID, pack, l.Qty, l.ResolvedPrice, l.ResolvedIsFree, l.ResolvedAt,
                         l.CreatedAt, l.UpdatedAt);
      !st) {
    return st;
  }
  // Undoes the value_or(0) that insertRequest_DB applies when it writes the line.
  l.PackDefinitionID = unitFromStored(pack);
  return {};
}

// Follows the column order of kWaveColumns; change the two together.
base::Status scanRequestFulfillment(database::rowScanner& row, CommunityPartnerRequestFulfillment& f) {
  return row.Scan(f.ID, f.RequestID, f.Wave, f.OutboundTransferID, f.PickedUpAt, f.CreatedAt, f.MeasuredWeightKG,
                  f.MeasuredWeightRecordedBy, f.MeasuredWeightRecordedAt);
}

// The status and the pickup cost of 1 are literals here and are repeated in the struct that
// insertRequest_DB returns. Change both places, or the caller sees values that differ from the
// stored row.
constexpr std::string_view kInsertRequest =
    "INSERT INTO community_partner_request (foodbank_id, requester_type, requester_id, status, accept_partial, "
    "pickup_cost, created_at, updated_at) VALUES (?, ?, ?, 'SUBMITTED', ?, 1, ?, ?)";
// A new line starts without a price: NULL price, not free, no resolve time. snapshotLinePrice_TX
// fills these columns later.
constexpr std::string_view kInsertLine =
    "INSERT INTO community_partner_request_line_item (request_id, item_id, pack_definition_id, qty, resolved_price, "
    "resolved_is_free, resolved_at, created_at, updated_at) VALUES (?, ?, ?, ?, NULL, 0, NULL, ?, ?)";

// Writes the request and its lines in one transaction and returns a struct built from the inputs
// and the new ids, without reading the rows back. The first failing insert ends the callback with
// its error, and the partly filled struct is then dropped. An empty list of lines gives a request
// with no lines.
base::Result<CommunityPartnerRequest> insertRequest_DB(int64_t fbID, std::string_view requesterType,
                                                       int64_t requesterID, bool acceptPartial,
                                                       const std::vector<RequestLineItemInput>& lines) {
  // One reading of the clock serves the request, its lines and the returned struct, so their
  // timestamps agree even if the inserts run across a second boundary.
  const int64_t now = base::NowUnix();
  CommunityPartnerRequest req{.FoodbankID = fbID,
                              .RequesterType = std::string(requesterType),
                              .RequesterID = requesterID,
                              .Status = std::string(kRequestSubmitted),
                              .AcceptPartial = acceptPartial,
                              .PickupCost = 1,
                              .CreatedAt = now,
                              .UpdatedAt = now};
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto r = tx.Exec(kInsertRequest, fbID, requesterType, requesterID, acceptPartial, now, now);
    if (!r) return base::Fail(r.error());
    // The lines refer to this id, so the request row has to be inserted before them.
    req.ID = r->lastInsertId;
    for (const auto& in : lines) {
      auto l = tx.Exec(kInsertLine, req.ID, in.ItemID, in.PackDefinitionID.value_or(0), in.Qty, now, now);
      if (!l) return base::Fail(l.error());
      req.LineItems.push_back(CommunityPartnerRequestLineItem{.ID = l->lastInsertId,
                                                              .RequestID = req.ID,
                                                              .ItemID = in.ItemID,
                                                              .PackDefinitionID = in.PackDefinitionID,
                                                              .Qty = in.Qty,
                                                              .CreatedAt = now,
                                                              .UpdatedAt = now});
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return req;
}

// This and the two column lists below end in a space so that a WHERE clause can be appended
// directly. Their column order is what the matching scan function relies on.
constexpr std::string_view kRequestColumns =
    "SELECT id, foodbank_id, requester_type, requester_id, status, accept_partial, pickup_cost, created_at, "
    "updated_at FROM community_partner_request ";
constexpr std::string_view kLineColumns =
    "SELECT id, request_id, item_id, pack_definition_id, qty, resolved_price, resolved_is_free, resolved_at, "
    "created_at, updated_at FROM community_partner_request_line_item ";
constexpr std::string_view kWaveColumns =
    "SELECT id, request_id, wave, outbound_transfer_id, picked_up_at, created_at, measured_weight_kg, "
    "measured_weight_recorded_by, measured_weight_recorded_at FROM community_partner_request_fulfillment ";

namespace {

// Takes the query result still unchecked, so both lookups share one path for query errors, for no
// match and for loading the children. The request rows are read to the end before the child
// queries run on the same connection. The callers filter by id, so the first row is the one
// wanted.
base::Result<CommunityPartnerRequest> withChildren(database::querier& q, base::Result<database::Rows> rows) {
  auto found = readAll<CommunityPartnerRequest>(std::move(rows), scanRequest);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(ErrRequestNotFound);
  CommunityPartnerRequest r = std::move(found->front());
  auto lines = getRequestLineItems_DB(q, r.ID);
  if (!lines) return base::Fail(lines.error());
  r.LineItems = std::move(*lines);
  auto waves = getRequestFulfillments_DB(q, r.ID);
  if (!waves) return base::Fail(waves.error());
  r.Fulfillments = std::move(*waves);
  return r;
}

}  // namespace

// The food bank is part of the filter, so a request that belongs to another food bank gives
// ErrRequestNotFound, just like an id that does not exist.
base::Result<CommunityPartnerRequest> getRequestByID_DB(int64_t requestID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return withChildren(**db, (*db)->Query(std::string(kRequestColumns) + "WHERE id = ? AND foodbank_id = ?",
                                         requestID, fbID));
}

// The requester's view of the same lookup. Type and id must both match, and a request of another
// requester is reported as not found.
base::Result<CommunityPartnerRequest> getRequestByIDForRequester_DB(int64_t requestID, std::string_view requesterType,
                                                                    int64_t requesterID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return withChildren(**db, (*db)->Query(std::string(kRequestColumns) +
                                             "WHERE id = ? AND requester_type = ? AND requester_id = ?",
                                         requestID, requesterType, requesterID));
}

// Ordering by id keeps the result stable between calls. Takes the querier from the caller, so it
// can run on the connection or transaction already in use.
base::Result<std::vector<CommunityPartnerRequestLineItem>> getRequestLineItems_DB(database::querier& q,
                                                                                  int64_t requestID) {
  return readAll<CommunityPartnerRequestLineItem>(
      q.Query(std::string(kLineColumns) + "WHERE request_id = ? ORDER BY id", requestID), scanRequestLineItem);
}

// Sorted by wave number; the id settles the order if two rows share a wave.
base::Result<std::vector<CommunityPartnerRequestFulfillment>> getRequestFulfillments_DB(database::querier& q,
                                                                                        int64_t requestID) {
  return readAll<CommunityPartnerRequestFulfillment>(
      q.Query(std::string(kWaveColumns) + "WHERE request_id = ? ORDER BY wave, id", requestID),
      scanRequestFulfillment);
}

namespace {

// Loads the children of many requests and sorts them into a map by request id. A request without
// rows gets no key, so callers must use find and treat a miss as an empty list. The columns text
// must end in a space and select request_id, and order is pasted into the SQL as it stands, so
// pass constants there and not user input.
template <class T, class ScanFn>
base::Result<std::map<int64_t, std::vector<T>>> groupedByRequest(database::querier& q, std::string_view columns,
                                                                 std::string_view order,
                                                                 const std::vector<int64_t>& ids, ScanFn scan) {
  std::map<int64_t, std::vector<T>> out;
  // Returns before building SQL, as MySQL does not accept an empty IN list.
  if (ids.empty()) return out;
  // In batches of requests: each request's rows come from one statement, in its order.
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    const std::string sql = std::string(columns) + "WHERE request_id IN (" + placeholderList(batch.size()) +
                            ") ORDER BY " + std::string(order);
    auto all = readAll<T>(q.Query(sql, idArgs(std::vector<int64_t>(batch.begin(), batch.end()))), scan);
    if (!all) return base::Fail(all.error());
    // std::move is just a cast, so RequestID is still intact when it is used as the key; the
    // contents move inside push_back.
    for (auto& v : *all) out[v.RequestID].push_back(std::move(v));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace

// Sorting by id within a request gives the same line order as getRequestLineItems_DB.
base::Result<std::map<int64_t, std::vector<CommunityPartnerRequestLineItem>>> getRequestLineItemsForRequests_DB(
    database::querier& q, const std::vector<int64_t>& requestIDs) {
  return groupedByRequest<CommunityPartnerRequestLineItem>(q, kLineColumns, "request_id, id", requestIDs,
                                                           scanRequestLineItem);
}

// Wave, then id, within a request: the same order as getRequestFulfillments_DB.
base::Result<std::map<int64_t, std::vector<CommunityPartnerRequestFulfillment>>> getRequestFulfillmentsForRequests_DB(
    database::querier& q, const std::vector<int64_t>& requestIDs) {
  return groupedByRequest<CommunityPartnerRequestFulfillment>(q, kWaveColumns, "request_id, wave, id", requestIDs,
                                                              scanRequestFulfillment);
}

// Fills the children of a whole list with batched queries instead of two queries per request. Both
// maps are loaded before the first request is changed, so an error leaves the list as it was.
base::Status attachRequestChildren_DB(database::querier& q, std::vector<CommunityPartnerRequest>& requests) {
  if (requests.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(requests.size());
  for (const auto& r : requests) ids.push_back(r.ID);
  auto lines = getRequestLineItemsForRequests_DB(q, ids);
  if (!lines) return base::Fail(lines.error());
  auto waves = getRequestFulfillmentsForRequests_DB(q, ids);
  if (!waves) return base::Fail(waves.error());
  for (auto& r : requests) {
    // Requests without rows have no map entry, so old children must be cleared here or they would
    // survive.
    r.LineItems.clear();
    r.Fulfillments.clear();
    // Moves the vector out of the map, which relies on a request id appearing once in the list: a
    // second entry with that id would find the vector already moved from.
    if (auto it = lines->find(r.ID); it != lines->end()) r.LineItems = std::move(it->second);
    if (auto it = waves->find(r.ID); it != waves->end()) r.Fulfillments = std::move(it->second);
  }
  return {};
}

constexpr std::string_view kRequestRequester =
    "SELECT requester_type, requester_id FROM community_partner_request WHERE id = ? AND foodbank_id = ?";

// Reads just who made the request, without its children. No match is an empty optional and not an
// error, unlike getRequestByID_DB, so callers must test both the result and the optional.
base::Result<std::optional<RequesterIdentity>> getRequestRequester_DB(int64_t fbID, int64_t requestID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kRequestRequester, requestID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return std::optional<RequesterIdentity>{};
  RequesterIdentity who;
  if (auto st = rows->Scan(who.Type, who.ID); !st) return base::Fail(st.error());
  return std::optional<RequesterIdentity>{std::move(who)};
}

// The row lock lasts until the transaction ends, so two concurrent changes cannot both be judged
// against the same old status.
constexpr std::string_view kLockRequestStatus =
    "SELECT status FROM community_partner_request WHERE id = ? AND foodbank_id = ? FOR UPDATE";
// Filters by id alone; the locking read before it has already matched the food bank.
constexpr std::string_view kSetRequestStatus =
    "UPDATE community_partner_request SET status = ?, updated_at = ? WHERE id = ?";

// Locks the request, checks the move against the table and writes the new status, leaving commit
// or rollback to the caller. Setting the status a request already has is refused, since no status
// lists itself. Previous is filled once the row has been read, so it is also there when the move
// is refused.
TransitionResult transitionRequestStatus_TX(database::Tx& tx, int64_t requestID, int64_t fbID,
                                            std::string_view newStatus) {
  const auto& table = requestTransitions();
  // An unknown status is refused before the row is read (and locked).
  if (table.find(newStatus) == table.end()) return {.Err = ErrRequestIllegalTransition};
  auto rows = tx.Query(kLockRequestStatus, requestID, fbID);
  if (!rows) return {.Err = rows.error()};
  if (!rows->Next()) return {.Err = ErrRequestNotFound};
  TransitionResult out;
  if (auto st = rows->Scan(out.Previous); !st) return {.Err = st.error()};
  // A stored status that is not in the table finds no entry, leaves allowed false and is refused
  // like a forbidden move.
  auto from = table.find(out.Previous);
  bool allowed = false;
  if (from != table.end()) {
    for (const auto& s : from->second) allowed = allowed || s == newStatus;
  }
  if (!allowed) {
    out.Err = ErrRequestIllegalTransition;
    return out;
  }
  if (auto r = tx.Exec(kSetRequestStatus, newStatus, base::NowUnix(), requestID); !r) out.Err = r.error();
  return out;
}

// The same change in a transaction of its own, for callers that have nothing else to write with
// it.
TransitionResult transitionRequestStatus_DB(int64_t requestID, int64_t fbID, std::string_view newStatus) {
  auto tx = database::GetTx();
  if (!tx) return {.Err = tx.error()};
  TransitionResult r = transitionRequestStatus_TX(*tx, requestID, fbID, newStatus);
  // A refused move also ends in a rollback, which gives up the row lock at once.
  if (!r) {
    (void)tx->Rollback();
    return r;
  }
  // A failed commit sets Err but leaves Previous filled, so callers must look at Err before they
  // take the change as done.
  if (auto st = tx->Commit(); !st) r.Err = st.error();
  return r;
}

}  // namespace partners
