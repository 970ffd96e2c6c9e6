// Pickup waves: the first-expiry-first-out preview, the confirmation that moves the picked stock
// out as one outbound transfer to the requester's location, its undo, the measured weight and the
// lot options for manual picking.
//
// A wave's holds carry the wave's id (fulfillment_id) and a remainder split off by a wave carries
// the hold it came from and that wave (split_of_id, split_fulfillment_id), so an undo finds exactly
// what its wave changed. Wave numbers follow the highest standing wave of the request.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "inventory/outbound.h"
#include "partners/bookings.h"
#include "partners/links.h"
#include "partners/ops/pickups.h"
#include "partners/sql_util.h"

namespace partners {

// ---- records --------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PickupLotPickPreview& p) {
  // nlohmann reads a braced list as an object only if each element is a pair that starts with a
  // string. One element of another shape would turn the whole value into an array.
  j = nlohmann::ordered_json{{"lot_id", p.LotID},        {"quantity", p.Quantity},  {"expire_unix", p.ExpireUnix},
                             {"near_expired", p.NearExpired}, {"location", p.Location}, {"base_factor", p.BaseFactor}};
}

void to_json(nlohmann::ordered_json& j, const PickupLinePreview& l) {
  j = nlohmann::ordered_json::object();
  j["reservation_id"] = l.ReservationID;
  // An absent request line leaves its key out, while an absent pack definition below is written as
  // null. Readers of the JSON have to handle both forms.
  if (l.RequestLineItemID) j["request_line_item_id"] = *l.RequestLineItemID;
  j["item_id"] = l.ItemID;
  j["pack_definition_id"] = l.PackDefinitionID ? nlohmann::ordered_json(*l.PackDefinitionID) : nlohmann::ordered_json();
  j["qty"] = l.Qty;
  j["base_factor"] = l.BaseFactor;
  // Set before the loop, so a line without picks still carries an empty array.
  j["picks"] = nlohmann::ordered_json::array();
  for (const auto& p : l.Picks) j["picks"].push_back(p);
  j["used_near_expired"] = l.UsedNearExpired;
  j["fulfillable"] = l.Fulfillable;
  if (!l.UnfulfillableReason.empty()) j["unfulfillable_reason"] = l.UnfulfillableReason;
}

void to_json(nlohmann::ordered_json& j, const PickupPreview& p) {
  j = nlohmann::ordered_json::object();
  j["request_id"] = p.RequestID;
  j["wave"] = p.Wave;
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& l : p.Lines) j["lines"].push_back(l);
}

void to_json(nlohmann::ordered_json& j, const NearExpiredWarning& w) {
  j = nlohmann::ordered_json::object();
  j["picks"] = nlohmann::ordered_json::array();
  for (const auto& p : w.Picks) {
    j["picks"].push_back({{"reservation_id", p.ReservationID},
                          {"lot_id", p.LotID},
                          {"quantity", p.Quantity},
                          {"expire_unix", p.ExpireUnix}});
  }
}

// The number counts picks, not lots: one near-expired lot picked for two holds counts as two.
std::string nearExpiredConfirmationText(size_t picks) {
  return fmt::format(
      "pickup would draw from {} near-expired/expired lot pick(s); resubmit with confirm=true to proceed", picks);
}

void to_json(nlohmann::ordered_json& j, const PickupResult& r) {
  j = nlohmann::ordered_json::object();
  j["request"] = r.Request;
  j["fulfillment"] = r.Fulfillment;
  j["outbound_transfer"] = r.OutboundTransfer;
  j["reservations_fulfilled"] = nlohmann::ordered_json::array();
  for (const auto& h : r.ReservationsFulfilled) j["reservations_fulfilled"].push_back(h);
}

void to_json(nlohmann::ordered_json& j, const PickupLotOptions& o) {
  j = nlohmann::ordered_json::object();
  j["request_id"] = o.RequestID;
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& l : o.Lines) {
    nlohmann::ordered_json line;
    line["reservation_id"] = l.ReservationID;
    line["item_id"] = l.ItemID;
    line["pack_definition_id"] = l.PackDefinitionID ? nlohmann::ordered_json(*l.PackDefinitionID) : nlohmann::ordered_json();
    line["qty"] = l.Qty;
    line["lots"] = nlohmann::ordered_json::array();
    for (const auto& o2 : l.Lots) {
      line["lots"].push_back(
          {{"lot_id", o2.LotID},
           {"location", o2.Location},
           {"expire_unix", o2.ExpireUnix},
           {"on_hand_qty", o2.OnHandQty},
           {"near_expired", o2.NearExpired},
           {"pack_unit_id", o2.PackUnitID ? nlohmann::ordered_json(*o2.PackUnitID) : nlohmann::ordered_json()},
           {"base_factor", o2.BaseFactor}});
    }
    j["lines"].push_back(std::move(line));
  }
}

// ---- candidates and the greedy pick -------------------------------------------------------------

namespace {

// An expiry of 0 means none and is never near. The cutoff itself counts, and so do lots already
// past their date: with a cutoff of 1000, 500 and 1000 are near-expired, 0 and 1001 are not.
bool isNearExpired(int64_t expire, int64_t cutoff) { return expire > 0 && expire <= cutoff; }
// Keeps a stored factor of 0 or less from reaching the division in greedyFEFOPicks or from turning
// a quantity into zero base units.
int64_t atLeastOne(int64_t f) { return f < 1 ? 1 : f; }

// The LEFT JOIN keeps lots that have no pack definition, and COALESCE gives them the factor 1.
// Conditions are appended to this text, so it must end inside its WHERE clause.
constexpr std::string_view kCandidateLots =
    "SELECT i.id, i.qty, i.expire_date, i.pack_unit_id, COALESCE(pd.base_factor, 1) FROM inventory i "
    "LEFT JOIN pack_definitions pd ON pd.id = i.pack_unit_id "
    "WHERE i.itemID = ? AND i.FoodBankID = ? AND i.deleted_at IS NULL AND i.qty > 0";

}  // namespace

// Returns the lots in the order in which greedyFEFOPicks uses them up. The pack unit narrows the
// lots only in packaged mode; otherwise lots of differing units come back together, each with its
// factor. The cutoff matters only when near-expired lots are excluded.
base::Result<std::vector<pickupLotCandidate>> candidateLots_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packUnitID, bool packaged,
                                                              bool excludeNearExpired, int64_t cutoff) {
  std::string sql(kCandidateLots);
  // Arguments are bound by position, so each condition added below must append its argument in the
  // same step and in the same order.
  database::Args args = database::makeArgs(itemID, fbID);
  if (packaged) {
    if (packUnitID) {
      sql += " AND i.pack_unit_id = ?";
      args.emplace_back(*packUnitID);
    } else {
      // NULL and 0 both stand for a lot without a pack unit, so both have to match.
      sql += " AND (i.pack_unit_id IS NULL OR i.pack_unit_id = 0)";
    }
  }
  if (excludeNearExpired) {
    // The exact opposite of isNearExpired. If one of the two changes alone, the preview could call
    // a lot fresh here and near-expired in its picks.
    sql += " AND (i.expire_date <= 0 OR i.expire_date > ?)";
    args.emplace_back(cutoff);
  }
  // Lots without an expiry go last, although their 0 would sort first: expiries 0, 300 and 200
  // come out as 200, 300, 0. The id settles ties, so the same stock gives the same picks.
  sql += " ORDER BY CASE WHEN i.expire_date <= 0 THEN 1 ELSE 0 END, i.expire_date, i.id";
  return readAll<pickupLotCandidate>(q.Query(sql, args), [](database::rowScanner& r, pickupLotCandidate& c) {
    std::optional<int64_t> unit;
    if (auto st = r.Scan(c.ID, c.Qty, c.ExpireUnix, unit, c.Factor); !st) return st;
    // Stored 0 becomes an empty unit, so callers see a single form of "no pack unit". A negative
    // expiry likewise becomes 0 in the next step.
    c.PackUnitID = unit && *unit != 0 ? unit : std::nullopt;
    if (c.ExpireUnix < 0) c.ExpireUnix = 0;
    if (c.Factor < 1) c.Factor = 1;
    return base::Status{};
  });
}

// Walks the lots once in the given order, counting the need in the hold's own units in packaged
// mode and in base units otherwise. A pick is not taken back: a need of 10 with one lot of 1 x 6
// and then one of 2 x 5 takes the 6, skips the fives and ends inexact. The picks made so far are
// returned in that case too.
fefoResult greedyFEFOPicks(const std::vector<pickupLotCandidate>& lots, bool packaged, int64_t needUnit,
                           int64_t needBase) {
  fefoResult out;
  int64_t need = packaged ? needUnit : needBase;
  for (const auto& lot : lots) {
    if (need <= 0) break;
    if (packaged) {
      const int64_t take = std::min(need, lot.Qty);
      if (take > 0) {
        out.Picks.push_back({.LotID = lot.ID, .Quantity = take});
        need -= take;
      }
      continue;
    }
    // A lot whose unit is larger than what is left is never opened.
    const int64_t factor = atLeastOne(lot.Factor);
    // The division rounds down to whole units. With 25 left, a factor of 12 and 5 on hand, 2 units
    // are taken and 1 base unit is left for a later lot with factor 1.
    const int64_t take = std::min(lot.Qty, need / factor);
    if (take > 0) {
      out.Picks.push_back({.LotID = lot.ID, .Quantity = take});
      need -= take * factor;
    }
  }
  // Each take is capped by what is left, so the need cannot be overshot and 0 means that it was
  // met to the unit.
  out.Exact = need == 0;
  return out;
}

// Ends in an open parenthesis; the caller adds one placeholder per id and closes it.
constexpr std::string_view kLotLocations = "SELECT id, location FROM inventory WHERE FoodBankID = ? AND id IN (";

// Maps lot ids to their locations. A NULL location becomes an empty string, and an id that is not
// a lot of this food bank has no entry, so callers must cope with a missing key.
base::Result<std::map<int64_t, std::string>> lotLocations_Q(database::querier& q, int64_t fbID,
                                                            const std::vector<int64_t>& lotIDs) {
  std::map<int64_t, std::string> out;
  // An IN list without entries is not valid SQL, so an empty request is answered without a query.
  if (lotIDs.empty()) return out;
  auto rows = q.Query(std::string(kLotLocations) + placeholderList(lotIDs.size()) + ")", fbID, idArgs(lotIDs));
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    int64_t id = 0;
    std::optional<std::string> loc;
    if (auto st = rows->Scan(id, loc); !st) return base::Fail(st.error());
    out[id] = loc.value_or("");
  }
  return out;
}

// ---- preview --------------------------------------------------------------------------------------

namespace {

// The food bank settings that one pickup call works with, read once so that its lines are judged
// by the same mode and cutoff.
struct pickupContext {
  bool packaged = false;
  int64_t cutoff = 0;
  bool includePool = false;
};

base::Result<pickupContext> readPickupContext(database::querier& q, int64_t fbID, bool withPool) {
  pickupContext ctx;
  auto mode = inventory::getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  // Only the exact text PACKAGED turns packaged mode on. Another mode is handled in base units.
  ctx.packaged = *mode == "PACKAGED";
  auto cutoff = inventory::nearExpiredCutoff_DB(q, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  ctx.cutoff = *cutoff;
  // Of the callers only the preview asks for the pool setting, to word its reason. For the others
  // includePool stays false whatever the food bank has set.
  if (withPool) {
    auto pool = inventory::includeActivePoolInRedistribution_DB(q, fbID);
    if (!pool) return base::Fail(pool.error());
    ctx.includePool = *pool;
  }
  return ctx;
}

constexpr std::string_view kPackFactor = "SELECT base_factor FROM pack_definitions WHERE id = ?";

// The base factor of a unit, at least 1; 1 for the base unit or a missing definition.
base::Result<int64_t> unitFactor(database::querier& q, std::optional<int64_t> unit) {
  if (!unit || *unit == 0) return 1;
  auto rows = q.Query(kPackFactor, *unit);
  if (!rows) return base::Fail(rows.error());
  int64_t f = 1;
  if (rows->Next()) {
    if (auto st = rows->Scan(f); !st) return base::Fail(st.error());
  }
  return atLeastOne(f);
}

// Tries the lots that are not near-expired first, and the full list only if those give no exact
// pick. The line therefore ends in one of three states: fulfillable from fresh stock, fulfillable
// with UsedNearExpired set, or not fulfillable with a reason.
base::Result<PickupLinePreview> previewLine_Q(database::querier& q, int64_t fbID, const pickupContext& ctx,
                                              const CommunityPartnerReservation& hold) {
  PickupLinePreview line{.ReservationID = hold.ID,
                         .RequestLineItemID = hold.RequestLineItemID,
                         .ItemID = hold.ItemID,
                         .PackDefinitionID = hold.PackDefinitionID,
                         .Qty = hold.AllocatedQty};
  int64_t needBase = 0;
  if (!ctx.packaged) {
    auto f = unitFactor(q, hold.PackDefinitionID);
    if (!f) return base::Fail(f.error());
    line.BaseFactor = *f;
    // A hold of 3 packs with factor 12 needs 36 base units, which lots of differing units may make
    // up together. In packaged mode needBase stays 0 and is not looked at.
    needBase = hold.AllocatedQty * *f;
  }
  auto fresh = candidateLots_Q(q, fbID, hold.ItemID, hold.PackDefinitionID, ctx.packaged, true, ctx.cutoff);
  if (!fresh) return base::Fail(fresh.error());
  auto first = greedyFEFOPicks(*fresh, ctx.packaged, hold.AllocatedQty, needBase);
  // Has to be the list that the picks came from, because the loop at the end looks up expiry and
  // factor in it. It is swapped together with the picks below.
  std::vector<pickupLotCandidate> used = *fresh;
  std::vector<PickupLotPick> picks = first.Picks;
  if (first.Exact) {
    line.Fulfillable = true;
  } else {
    auto all = candidateLots_Q(q, fbID, hold.ItemID, hold.PackDefinitionID, ctx.packaged, false, ctx.cutoff);
    if (!all) return base::Fail(all.error());
    auto second = greedyFEFOPicks(*all, ctx.packaged, hold.AllocatedQty, needBase);
    // The second pass starts again from the full need and replaces the first picks instead of
    // adding to them. As the list is sorted by expiry, near-expired lots are then drawn before
    // fresh ones.
    if (second.Exact) {
      line.Fulfillable = true;
      line.UsedNearExpired = true;
      picks = second.Picks;
      used = *all;
    } else {
      // The inexact picks of the first pass stay on the line, so an unfulfillable line can still
      // show some lots.
      line.UnfulfillableReason = std::string(kReasonNoExactPick);
      if (ctx.includePool) {
        auto pool = inventory::activePool_DB(q, hold.ItemID, /*forUpdate=*/false);
        if (!pool) return base::Fail(pool.error());
        // Stock in the active pool changes only the reason given. It neither makes the line
        // fulfillable nor adds a pick.
        if (*pool >= 1) line.UnfulfillableReason = std::string(kReasonActivePoolOnly);
      }
    }
  }
  std::vector<int64_t> ids;
  for (const auto& p : picks) ids.push_back(p.LotID);
  auto locations = lotLocations_Q(q, fbID, ids);
  if (!locations) return base::Fail(locations.error());
  for (const auto& p : picks) {
    const auto lot = std::find_if(used.begin(), used.end(), [&](const auto& c) { return c.ID == p.LotID; });
    PickupLotPickPreview pv{.LotID = p.LotID, .Quantity = p.Quantity};
    if (lot != used.end()) {
      pv.ExpireUnix = lot->ExpireUnix;
      pv.NearExpired = isNearExpired(lot->ExpireUnix, ctx.cutoff);
      // In packaged mode the quantity is already in the hold's own unit, so the factor is given as
      // 1 even where the lot's pack has a larger one.
      pv.BaseFactor = ctx.packaged ? 1 : atLeastOne(lot->Factor);
    }
    if (auto it = locations->find(p.LotID); it != locations->end()) pv.Location = it->second;
    line.Picks.push_back(std::move(pv));
  }
  return line;
}

// A hold must be both active and allocated. The remainder that a split inserts starts with nothing
// allocated, so it stays out of later waves until its allocated quantity is above 0.
bool eligibleForWave(const CommunityPartnerReservation& h) { return h.Status == kHoldActive && h.AllocatedQty > 0; }

// What the preview and the lot options read first, on the read pool: the request, its holds, and
// the food bank's mode and cutoff.
struct pickupRead {
  CommunityPartnerRequest request;
  // Borrowed from database::GetDB and not released here. Callers use it for the further lot
  // queries of the same call.
  database::DB* db = nullptr;
  std::vector<CommunityPartnerReservation> holds;
  pickupContext ctx;
};

// Reads in order and stops at the first error, starting with the request, so an unreadable request
// costs no further queries. What it returns can be out of date by the time a wave is confirmed,
// which is why confirmPickup_once locks the rows and checks them again.
base::Result<pickupRead> readForPickup(int64_t fbID, int64_t requestID, bool withPool) {
  pickupRead out;
  auto req = getRequestByID_DB(requestID, fbID);
  if (!req) return base::Fail(req.error());
  out.request = std::move(*req);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  out.db = *db;
  auto holds = getReservationsByRequest_Q(*out.db, fbID, requestID);
  if (!holds) return base::Fail(holds.error());
  out.holds = std::move(*holds);
  auto ctx = readPickupContext(*out.db, fbID, withPool);
  if (!ctx) return base::Fail(ctx.error());
  out.ctx = *ctx;
  return out;
}

// The first wave is 1, and after waves 1 and 3 comes 4. An undo deletes its wave row, so undoing
// the highest wave frees its number for the next one.
constexpr std::string_view kNextWave =
    "SELECT COALESCE(MAX(wave), 0) + 1 FROM community_partner_request_fulfillment WHERE request_id = ?";

}  // namespace

base::Result<PickupPreview> previewPickup_DB(int64_t fbID, int64_t requestID) {
  auto read = readForPickup(fbID, requestID, /*withPool=*/true);
  if (!read) return base::Fail(read.error());
  PickupPreview out{.RequestID = requestID, .Wave = 1, .Lines = {}};
  // Follows the same rule as kNextWave on the fulfillments already loaded. The number is a
  // forecast; the confirmation works out its own under the request lock.
  for (const auto& f : read->request.Fulfillments) out.Wave = std::max(out.Wave, f.Wave + 1);
  for (const auto& h : read->holds) {
    if (!eligibleForWave(h)) continue;
    auto line = previewLine_Q(*read->db, fbID, read->ctx, h);
    if (!line) return base::Fail(line.error());
    out.Lines.push_back(std::move(*line));
  }
  // A request with nothing to pick up is an error here, unlike in PickupLotOptions_DB, which
  // returns an empty list.
  if (out.Lines.empty()) return base::Fail(ErrPickupNoEligibleLines);
  return out;
}

// ---- confirmation ---------------------------------------------------------------------------------

namespace {

// The columns must stay in the order in which scanReservation reads them, and the trailing space
// lets a WHERE clause follow.
constexpr std::string_view kHoldColumns =
    "SELECT id, foodbank_id, request_id, request_line_item_id, item_id, pack_definition_id, qty, allocated_qty, "
    "status, pickup_deadline, split_consumed, created_at, updated_at FROM community_partner_reservation ";

// Locks the hold until the transaction ends, so its status and allocation cannot change between
// the checks and the update. A hold of another request or food bank gives the same not-found error
// as an unknown id.
base::Result<CommunityPartnerReservation> getReservationByIDForRequest_TX(database::Tx& tx, int64_t fbID,
                                                                          int64_t requestID, int64_t holdID) {
  auto all = readAll<CommunityPartnerReservation>(
      tx.Query(std::string(kHoldColumns) + "WHERE id = ? AND foodbank_id = ? AND request_id = ? FOR UPDATE", holdID,
               fbID, requestID),
      scanReservation);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(ErrReservationNotFound);
  return std::move(all->front());
}

// The state of a lot as read under its row lock, with 0 units and negative expiries brought to the
// same form as in candidateLots_Q.
struct lockedLot {
  std::optional<int64_t> PackUnitID;
  int64_t Qty = 0;
  int64_t ExpireUnix = 0;
};

// Matching on the item makes a lot of a different item not found. The quantity is not filtered
// here, as the caller compares it with the running total of picks.
constexpr std::string_view kLockLot =
    "SELECT pack_unit_id, qty, expire_date FROM inventory WHERE id = ? AND itemID = ? AND FoodBankID = ? "
    "AND deleted_at IS NULL FOR UPDATE";

base::Result<lockedLot> lockLotForPickup_TX(database::Tx& tx, int64_t lotID, int64_t itemID, int64_t fbID) {
  auto rows = tx.Query(kLockLot, lotID, itemID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrPickupLotNotFound);
  lockedLot l;
  if (auto st = rows->Scan(l.PackUnitID, l.Qty, l.ExpireUnix); !st) return base::Fail(st.error());
  // An empty optional equals only another empty one, so a stored 0 left in place would fail the
  // pack comparison against a hold without a pack.
  if (l.PackUnitID && *l.PackUnitID == 0) l.PackUnitID.reset();
  if (l.ExpireUnix < 0) l.ExpireUnix = 0;
  return l;
}

// Does not look at the allocation, so a remainder with nothing allocated still counts and keeps
// the request from being marked as picked up.
constexpr std::string_view kActiveHoldCount =
    "SELECT COUNT(*) FROM community_partner_reservation WHERE foodbank_id = ? AND request_id = ? AND status = 'ACTIVE'";

base::Result<bool> hasRemainingActiveReservations_TX(database::Tx& tx, int64_t fbID, int64_t requestID) {
  int64_t n = 0;
  if (auto st = tx.QueryRow(kActiveHoldCount, fbID, requestID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// This row lock makes confirmations of one request run one after another, and the wave number and
// the status check depend on that.
constexpr std::string_view kLockRequestForPickup =
    "SELECT status, requester_type, requester_id FROM community_partner_request WHERE id = ? AND foodbank_id = ? "
    "FOR UPDATE";
constexpr std::string_view kInsertWave =
    "INSERT INTO community_partner_request_fulfillment (request_id, wave, outbound_transfer_id, picked_up_at, "
    "created_at, measured_weight_kg, measured_weight_recorded_by, measured_weight_recorded_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Cuts the hold down to the part that left. The rest lives on in the row written by
// kInsertRemainder.
constexpr std::string_view kFulfilSplitHold =
    "UPDATE community_partner_reservation SET status = 'FULFILLED', qty = allocated_qty, pickup_deadline = NULL, "
    "updated_at = ?, fulfillment_id = ? WHERE id = ?";
constexpr std::string_view kFulfilHold =
    "UPDATE community_partner_reservation SET status = 'FULFILLED', pickup_deadline = NULL, updated_at = ?, "
    "fulfillment_id = ? WHERE id = ?";
// The remainder starts active, with nothing allocated and no deadline. Its last two columns name
// the hold and the wave it came from, and kLockRemainder finds it by them on an undo.
constexpr std::string_view kInsertRemainder =
    "INSERT INTO community_partner_reservation (foodbank_id, request_id, request_line_item_id, item_id, "
    "pack_definition_id, qty, allocated_qty, status, pickup_deadline, split_consumed, created_at, updated_at, "
    "split_of_id, split_fulfillment_id) VALUES (?, ?, ?, ?, ?, ?, 0, 'ACTIVE', NULL, 0, ?, ?, ?, ?)";
// Touches each hold of the request, not just those that were split, and moves their updated_at as
// well.
constexpr std::string_view kSetSplitConsumed =
    "UPDATE community_partner_reservation SET split_consumed = ?, updated_at = ? WHERE foodbank_id = ? AND request_id = ?";

// Request is still unset in this result; ConfirmPickup_DB fills it in after the commit.
struct confirmOutcome {
  PickupResult result;
};

// One attempt at a confirmation. It locks the request, checks each line and pick, and then writes
// the transfer, the wave, the holds and the request status in one transaction. The checks on the
// body are complete before the first write. The attempt can be run again after a lock error, so
// its working state is local and starts fresh each time.
base::Result<confirmOutcome> confirmPickup_once(int64_t fbID, int64_t requestID, int64_t volunteerID,
                                                const PickupConfirmInput& in, NearExpiredWarning* warningOut) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Each failure before the commit goes through here. The rollback's own result is dropped, so the
  // caller sees the error that caused it.
  auto fail = [&](base::Error e) -> base::Result<confirmOutcome> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };

  auto req = tx->Query(kLockRequestForPickup, requestID, fbID);
  if (!req) return fail(req.error());
  if (!req->Next()) return fail(ErrRequestNotFound);
  std::string status;
  RequesterIdentity requester;
  if (auto st = req->Scan(status, requester.Type, requester.ID); !st) return fail(st.error());
  if (status != kRequestApproved) return fail(ErrRequestIllegalTransition);

  int64_t wave = 1;
  // Has to follow the request lock. Read earlier, two confirmations running side by side could
  // both arrive at the same number.
  if (auto st = tx->QueryRow(kNextWave, requestID).Scan(wave); !st) return fail(st.error());
  auto ctx = readPickupContext(*tx, fbID, /*withPool=*/false);
  if (!ctx) return fail(ctx.error());

  std::vector<CommunityPartnerReservation> toFulfil;
  std::vector<inventory::CreateTransferItemRequest> lines;
  NearExpiredWarning warning;
  std::set<int64_t> seen;
  std::map<int64_t, int64_t> pickedFromLot;  // picks of one lot over the whole body
  for (const auto& line : in.Lines) {
    // A hold listed twice would pass its quantity check once per line and then be moved out twice.
    if (!seen.insert(line.ReservationID).second) return fail(ErrPickupReservationNotEligible);
    if (line.Picks.empty()) return fail(ErrPickupNoPicks);
    auto hold = getReservationByIDForRequest_TX(*tx, fbID, requestID, line.ReservationID);
    if (!hold) return fail(hold.error());
    if (!eligibleForWave(*hold)) return fail(ErrPickupReservationNotEligible);
    int64_t needBase = 0;
    if (!ctx->packaged) {
      auto f = unitFactor(*tx, hold->PackDefinitionID);
      if (!f) return fail(f.error());
      needBase = hold->AllocatedQty * *f;
    }
    int64_t sum = 0;
    for (const auto& pick : line.Picks) {
      // Zero and negative picks are refused, since a negative one would lower both the sum and the
      // running total of its lot and so hide an overdraw.
      if (pick.Quantity <= 0) return fail(ErrPickupLotInsufficientQty);
      auto lot = lockLotForPickup_TX(*tx, pick.LotID, hold->ItemID, fbID);
      if (!lot) return fail(lot.error());
      // Starts at 0 on first use and carries over between lines. For a lot of 10, a pick of 6 on
      // one line leaves 4, so a pick of 5 on a later line is refused.
      int64_t& taken = pickedFromLot[pick.LotID];
      if (lot->Qty - taken < pick.Quantity) return fail(ErrPickupLotInsufficientQty);
      taken += pick.Quantity;
      if (ctx->packaged) {
        if (lot->PackUnitID != hold->PackDefinitionID) return fail(ErrPickupPackUnitMismatch);
        sum += pick.Quantity;
      } else {
        auto f = unitFactor(*tx, lot->PackUnitID);
        if (!f) return fail(f.error());
        // Lots of differing units may be mixed. A hold of 2 packs of 12 needs 24, which one such
        // pack and 12 single units cover.
        sum += pick.Quantity * *f;
      }
      // Near-expired picks are collected rather than refused one by one, so the caller gets the
      // full list in one answer.
      if (isNearExpired(lot->ExpireUnix, ctx->cutoff)) {
        warning.Picks.push_back({.ReservationID = hold->ID,
                                 .LotID = pick.LotID,
                                 .Quantity = pick.Quantity,
                                 .ExpireUnix = lot->ExpireUnix});
      }
      // The transfer item names its source by the lot id, passed in the LocationID field, and its
      // quantity counts units of that lot, not base units.
      lines.push_back({.ItemID = hold->ItemID,
                       .LocationID = pick.LotID,
                       .Quantity = pick.Quantity,
                       .PackUnitID = lot->PackUnitID});
    }
    // The picks must equal the allocated quantity. Both too few and too many are refused, so a
    // wave takes a hold's allocation whole or not at all.
    if (ctx->packaged && sum != hold->AllocatedQty) return fail(ErrPickupQtyMismatch);
    if (!ctx->packaged && sum != needBase) return fail(ErrPickupBaseUnitMismatch);
    toFulfil.push_back(std::move(*hold));
  }
  // Comes after the loop, so a wrong pick is reported before a confirmation is asked for. Without
  // Confirm the transaction is rolled back and nothing is written.
  if (!warning.Picks.empty() && !in.Confirm) {
    // The text needs the number of picks, so it is built before the warning is moved out to the
    // caller.
    const std::string text = nearExpiredConfirmationText(warning.Picks.size());
    if (warningOut != nullptr) *warningOut = std::move(warning);
    return fail(base::Error(text, std::string(kNearExpiredConfirmationRequired)));
  }

  auto dest = getApprovedOutboundLocationID_TX(*tx, fbID, requester.Type, requester.ID);
  if (!dest) return fail(dest.error());
  if (!*dest) return fail(ErrPickupNoDestination);
  // Created before the wave row, which stores the transfer's id.
  auto transfer = inventory::createOutboundTransfer_TX(
      *tx, fbID, volunteerID, /*strict=*/true, **dest,
      fmt::format("Community partner pickup \u2014 request {}, wave {}", requestID, wave), std::nullopt, lines,
      /*confirm=*/false);
  if (!transfer) return fail(transfer.error());

  const int64_t now = base::NowUnix();
  CommunityPartnerRequestFulfillment f{.RequestID = requestID,
                                       .Wave = wave,
                                       .OutboundTransferID = transfer->ID,
                                       .PickedUpAt = now,
                                       .CreatedAt = now};
  // The weight, who recorded it and when belong together. Without a weight all three stay empty.
  if (in.MeasuredWeightKG) {
    f.MeasuredWeightKG = in.MeasuredWeightKG;
    f.MeasuredWeightRecordedBy = volunteerID;
    f.MeasuredWeightRecordedAt = now;
  }
  auto ins = tx->Exec(kInsertWave, requestID, wave, transfer->ID, now, now, f.MeasuredWeightKG,
                      f.MeasuredWeightRecordedBy, f.MeasuredWeightRecordedAt);
  if (!ins) return fail(ins.error());
  // The holds, the remainders and the compliance metrics below refer to the wave by this id.
  f.ID = ins->lastInsertId;

  bool split = false;
  for (auto& h : toFulfil) {
    // A hold of 10 with 6 allocated is fulfilled with a quantity of 6, and a new hold of 4 stays
    // open. A fully allocated hold takes the simpler update and leaves no remainder.
    if (h.AllocatedQty < h.Qty) {
      split = true;
      if (auto r = tx->Exec(kFulfilSplitHold, now, f.ID, h.ID); !r) return fail(r.error());
      // A hold without a pack is stored with the pack id 0, not NULL.
      if (auto r = tx->Exec(kInsertRemainder, fbID, requestID, h.RequestLineItemID, h.ItemID,
                            h.PackDefinitionID.value_or(0), h.Qty - h.AllocatedQty, now, now, h.ID, f.ID);
          !r) {
        return fail(r.error());
      }
      h.Qty = h.AllocatedQty;
    } else if (auto r = tx->Exec(kFulfilHold, now, f.ID, h.ID); !r) {
      return fail(r.error());
    }
    // Brings the copy in memory in line with the update, as these holds are returned without being
    // read again.
    h.Status = std::string(kHoldFulfilled);
    h.PickupDeadline.reset();
    h.UpdatedAt = now;
  }
  if (split) {
    // Runs after the loop so that it also reaches the new remainders, which are inserted with the
    // flag at 0.
    if (auto r = tx->Exec(kSetSplitConsumed, 1, now, fbID, requestID); !r) return fail(r.error());
  }
  if (auto st = captureDefaultComplianceMetrics_TX(*tx, fbID, f.ID, *transfer, now); !st) return fail(st.error());
  auto completed = completeActiveBookingForRequest_TX(*tx, requestID, now);
  if (!completed) return fail(completed.error());
  if (*completed) {
    auto days = getPickupDeadlineDays_DB(*tx, fbID);
    if (!days) return fail(days.error());
    // When a booking was completed, the holds' deadline is counted anew from now: 3 days add
    // 259200 seconds.
    if (auto st = syncReservationDeadlinesForRequest_TX(*tx, requestID, now + *days * 86400); !st) {
      return fail(st.error());
    }
  }
  // Has to come after the updates and inserts above. Counted earlier, the holds of this wave would
  // still be active and a new remainder would be missed.
  auto remaining = hasRemainingActiveReservations_TX(*tx, fbID, requestID);
  if (!remaining) return fail(remaining.error());
  if (!*remaining) {
    if (auto t = transitionRequestStatus_TX(*tx, requestID, fbID, kRequestPickedUp); !t) return fail(*t.Err);
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  confirmOutcome out;
  out.result.Fulfillment = std::move(f);
  out.result.OutboundTransfer = std::move(*transfer);
  out.result.ReservationsFulfilled = std::move(toFulfil);
  return out;
}

}  // namespace

// Checks the input that needs no database, runs the transaction with retries on lock errors, and
// completes the result. The warning is filled only when the confirmation for near-expired picks is
// missing.
base::Result<PickupResult> ConfirmPickup_DB(int64_t fbID, int64_t requestID, int64_t volunteerID,
                                            const PickupConfirmInput& in, NearExpiredWarning* warning) {
  if (in.MeasuredWeightKG &&
      (!std::isfinite(*in.MeasuredWeightKG) || *in.MeasuredWeightKG < 0 || *in.MeasuredWeightKG > kMaxMeasuredWeightKG)) {
    return base::Fail(ErrInvalidMeasuredWeight);
  }
  if (in.Lines.empty()) return base::Fail(ErrPickupNoEligibleLines);
  auto done = database::retryTxOnLockErr([&] { return confirmPickup_once(fbID, requestID, volunteerID, in, warning); });
  if (!done) return base::Fail(done.error());
  // Read after the commit, so that it reflects the new wave and a possible change of status.
  auto req = getRequestByID_DB(requestID, fbID);
  if (!req) return base::Fail(req.error());
  done->result.Request = std::move(*req);
  return std::move(done->result);
}

// The columns must stay in the order in which scanRequestFulfillment reads them. The lock keeps an
// undo and a weight change from working on the same wave at once.
constexpr std::string_view kWaveByTransfer =
    "SELECT id, request_id, wave, outbound_transfer_id, picked_up_at, created_at, measured_weight_kg, "
    "measured_weight_recorded_by, measured_weight_recorded_at FROM community_partner_request_fulfillment "
    "WHERE outbound_transfer_id = ? LIMIT 1 FOR UPDATE";
constexpr std::string_view kRequestOfFoodbank =
    "SELECT COUNT(*) FROM community_partner_request WHERE id = ? AND foodbank_id = ?";

// Finds the wave by its transfer and then checks through the request that it belongs to the food
// bank. A wave of another food bank gives the same error as an unknown transfer. The row is locked
// before that check, so callers must roll back on failure.
base::Result<CommunityPartnerRequestFulfillment> getRequestFulfillmentByTransferID_TX(database::Tx& tx, int64_t fbID,
                                                                                     int64_t transferID) {
  auto all = readAll<CommunityPartnerRequestFulfillment>(tx.Query(kWaveByTransfer, transferID), scanRequestFulfillment);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail(ErrPickupFulfillmentNotFound);
  int64_t n = 0;
  if (auto st = tx.QueryRow(kRequestOfFoodbank, all->front().RequestID, fbID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  if (n == 0) return base::Fail(ErrPickupFulfillmentNotFound);
  return std::move(all->front());
}

// ---- undo -----------------------------------------------------------------------------------------

namespace {

// Serves both for a fulfilled hold and for its remainder, as an undo needs only the id and
// quantity of each.
struct restoredRow {
  int64_t ID = 0;
  int64_t Qty = 0;
};

// The fulfillment id limits the undo to this wave, so holds fulfilled by other waves of the
// request stay as they are.
constexpr std::string_view kLockWaveHolds =
    "SELECT id, qty FROM community_partner_reservation WHERE foodbank_id = ? AND request_id = ? "
    "AND status = 'FULFILLED' AND fulfillment_id = ? ORDER BY id FOR UPDATE";
// Matches a remainder only while it is still active and unallocated. One that has since been
// allocated or fulfilled is left alone, and the original hold then comes back without it.
constexpr std::string_view kLockRemainder =
    "SELECT id, qty FROM community_partner_reservation WHERE split_of_id = ? AND split_fulfillment_id = ? "
    "AND status = 'ACTIVE' AND allocated_qty = 0 ORDER BY id LIMIT 1 FOR UPDATE";
constexpr std::string_view kDeleteHold = "DELETE FROM community_partner_reservation WHERE id = ?";
// Clearing fulfillment_id cuts the tie to the wave, whose row is deleted later in the same
// transaction.
constexpr std::string_view kRestoreHold =
    "UPDATE community_partner_reservation SET status = 'ACTIVE', qty = ?, allocated_qty = ?, pickup_deadline = ?, "
    "updated_at = ?, fulfillment_id = NULL WHERE id = ?";
constexpr std::string_view kLockRequestStatusForUndo =
    "SELECT status FROM community_partner_request WHERE id = ? AND foodbank_id = ? FOR UPDATE";
constexpr std::string_view kDeleteWaveValues =
    "DELETE FROM community_partner_compliance_value WHERE fulfillment_id = ?";
constexpr std::string_view kDeleteWave = "DELETE FROM community_partner_request_fulfillment WHERE id = ?";

// One attempt at an undo: the transfer is reversed, the wave's holds become active again and take
// back their remainders, the request is reopened if needed, and the wave is deleted. A failure on
// the way rolls the whole of it back.
base::Result<CommunityPartnerRequestFulfillment> cancelPickup_once(int64_t fbID, int64_t transferID,
                                                                   int64_t volunteerID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<CommunityPartnerRequestFulfillment> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto wave = getRequestFulfillmentByTransferID_TX(*tx, fbID, transferID);
  if (!wave) return fail(wave.error());
  if (!wave->PickedUpAt) return fail(ErrPickupFulfillmentNotFound);
  if (auto st = inventory::softDeleteOutboundTransfer_TX(*tx, transferID, fbID, volunteerID, /*reverse=*/true); !st) {
    // A finished undo has deleted its wave, so a second call already ends at the lookup above.
    // This branch answers for a transfer that was deleted while its wave still stands.
    if (st.error().Is(inventory::ErrOutboundTransferAlreadyDeleted.kind)) return fail(ErrPickupAlreadyCancelled);
    return fail(st.error());
  }
  auto held = readAll<restoredRow>(tx->Query(kLockWaveHolds, fbID, wave->RequestID, wave->ID),
                                   [](database::rowScanner& r, restoredRow& v) { return r.Scan(v.ID, v.Qty); });
  if (!held) return fail(held.error());
  auto days = getPickupDeadlineDays_DB(*tx, fbID);
  if (!days) return fail(days.error());
  const int64_t now = base::NowUnix();
  bool merged = false;
  for (const auto& h : *held) {
    auto rem = readAll<restoredRow>(tx->Query(kLockRemainder, h.ID, wave->ID),
                                    [](database::rowScanner& r, restoredRow& v) { return r.Scan(v.ID, v.Qty); });
    if (!rem) return fail(rem.error());
    // For a fulfilled hold of 6 with a remainder of 4, the quantity returns to 10 and the
    // allocation to 6. Without a remainder both are 6.
    int64_t qty = h.Qty;
    if (!rem->empty()) {
      if (auto r = tx->Exec(kDeleteHold, rem->front().ID); !r) return fail(r.error());
      qty += rem->front().Qty;
      merged = true;
    }
    // The old deadline was cleared when the hold was fulfilled, so a new one is counted from now.
    // The hold keeps its allocation and can go straight into another wave.
    if (auto r = tx->Exec(kRestoreHold, qty, h.Qty, now + *days * 86400, now, h.ID); !r) return fail(r.error());
  }
  // The flag is cleared only if a remainder was folded back. An undo without one leaves it as it
  // was.
  if (merged) {
    if (auto r = tx->Exec(kSetSplitConsumed, 0, now, fbID, wave->RequestID); !r) return fail(r.error());
  }
  auto req = tx->Query(kLockRequestStatusForUndo, wave->RequestID, fbID);
  if (!req) return fail(req.error());
  if (req->Next()) {
    std::string status;
    if (auto st = req->Scan(status); !st) return fail(st.error());
    // A request that still had active holds after the wave was never marked as picked up, so its
    // status needs no change.
    if (status == kRequestPickedUp) {
      if (auto t = transitionRequestStatus_TX(*tx, wave->RequestID, fbID, kRequestApproved); !t) return fail(*t.Err);
    }
  }
  // The compliance values refer to the wave by its id, so they are removed before the wave row.
  if (auto r = tx->Exec(kDeleteWaveValues, wave->ID); !r) return fail(r.error());
  if (auto r = tx->Exec(kDeleteWave, wave->ID); !r) return fail(r.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Returns the wave as it was read at the start, although its row is now gone.
  return std::move(*wave);
}

}  // namespace

base::Result<CommunityPartnerRequestFulfillment> CancelPickup_DB(int64_t fbID, int64_t transferID,
                                                                 int64_t volunteerID) {
  return database::retryTxOnLockErr([&] { return cancelPickup_once(fbID, transferID, volunteerID); });
}

// ---- measured weight ------------------------------------------------------------------------------

std::string measuredWeightDelta(std::optional<double> previous, std::optional<double> next) {
  // An absent weight is written as none, which keeps clearing a weight apart from setting it to 0.
  auto side = [](std::optional<double> v) { return v ? base::FormatG(*v) : std::string("none"); };
  return fmt::format("{}->{} kg", side(previous), side(next));
}

namespace {

constexpr std::string_view kSetWeight =
    "UPDATE community_partner_request_fulfillment SET measured_weight_kg = ?, measured_weight_recorded_by = ?, "
    "measured_weight_recorded_at = ? WHERE id = ?";

// Sets or clears the weight of a wave together with who recorded it and when. The time and
// volunteer are written again even if the weight stays the same.
base::Result<MeasuredWeightUpdate> setMeasuredPickupWeight_once(int64_t fbID, int64_t transferID, int64_t volunteerID,
                                                                std::optional<double> weight) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto wave = getRequestFulfillmentByTransferID_TX(*tx, fbID, transferID);
  if (!wave) {
    (void)tx->Rollback();
    return base::Fail(wave.error());
  }
  MeasuredWeightUpdate out{.Fulfillment = std::move(*wave), .Previous = {}, .Changed = false};
  // Has to be taken before the new weight overwrites the field, or the comparison at the end would
  // find no change.
  out.Previous = out.Fulfillment.MeasuredWeightKG;
  const int64_t now = base::NowUnix();
  auto& f = out.Fulfillment;
  f.MeasuredWeightKG = weight;
  f.MeasuredWeightRecordedBy = weight ? std::optional<int64_t>(volunteerID) : std::nullopt;
  f.MeasuredWeightRecordedAt = weight ? std::optional<int64_t>(now) : std::nullopt;
  if (auto r = tx->Exec(kSetWeight, f.MeasuredWeightKG, f.MeasuredWeightRecordedBy, f.MeasuredWeightRecordedAt, f.ID);
      !r) {
    (void)tx->Rollback();
    return base::Fail(r.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Two absent weights count as unchanged. The last test reads Previous only when the first has
  // shown that both sides agree on having a value, so it is present there. From 5 to 5 gives
  // false, from none to 0 gives true.
  out.Changed = out.Previous.has_value() != weight.has_value() || (weight && *out.Previous != *weight);
  return out;
}

}  // namespace

base::Result<MeasuredWeightUpdate> SetMeasuredPickupWeight_DB(int64_t fbID, int64_t transferID, int64_t volunteerID,
                                                              std::optional<double> weight) {
  // An absent weight is valid and clears the stored one. A given weight has the same limits as in
  // ConfirmPickup_DB.
  if (weight && (!std::isfinite(*weight) || *weight < 0 || *weight > kMaxMeasuredWeightKG)) {
    return base::Fail(ErrInvalidMeasuredWeight);
  }
  return database::retryTxOnLockErr(
      [&] { return setMeasuredPickupWeight_once(fbID, transferID, volunteerID, weight); });
}

// ---- lot options ----------------------------------------------------------------------------------

base::Result<PickupLotOptions> PickupLotOptions_DB(int64_t fbID, int64_t requestID) {
  auto read = readForPickup(fbID, requestID, /*withPool=*/false);
  if (!read) return base::Fail(read.error());
  auto& db = read->db;
  const auto* ctx = &read->ctx;
  PickupLotOptions out{.RequestID = requestID, .Lines = {}};
  for (const auto& h : read->holds) {
    if (!eligibleForWave(h)) continue;
    PickupLotOptionsLine line{
        .ReservationID = h.ID, .ItemID = h.ItemID, .PackDefinitionID = h.PackDefinitionID, .Qty = h.AllocatedQty};
    // Near-expired lots are not left out but flagged, so they can be picked by hand. Outside
    // packaged mode lots of other units of the item are offered as well.
    auto lots = candidateLots_Q(*db, fbID, h.ItemID, h.PackDefinitionID, ctx->packaged, false, ctx->cutoff);
    if (!lots) return base::Fail(lots.error());
    if (!lots->empty()) {
      std::vector<int64_t> ids;
      for (const auto& l : *lots) ids.push_back(l.ID);
      auto locations = lotLocations_Q(*db, fbID, ids);
      if (!locations) return base::Fail(locations.error());
      for (const auto& l : *lots) {
        line.Lots.push_back(PickupLotOption{.LotID = l.ID,
                                            .Location = (*locations)[l.ID],
                                            .ExpireUnix = l.ExpireUnix,
                                            .OnHandQty = l.Qty,
                                            .NearExpired = isNearExpired(l.ExpireUnix, ctx->cutoff),
                                            .PackUnitID = l.PackUnitID,
                                            .BaseFactor = ctx->packaged ? 1 : atLeastOne(l.Factor)});
      }
    }
    // A hold without lots is still listed, with an empty lot list, so it remains visible that
    // nothing is there to pick.
    out.Lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace partners
