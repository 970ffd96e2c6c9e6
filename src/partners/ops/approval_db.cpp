// Approval and rejection of a submitted request. Decisions rest on an unlocked snapshot of the
// stock; the status change, the holds, the price snapshots and the total are one transaction.
#include <fmt/format.h>

#include <map>

#include "base/clock.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/pricing.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Turns a submitted request into an approved one with holds and prices, or into a rejected one.
// Approval first compares each line with the stock its requester may see and requires a resolution
// for lines that fall short. Lines that would go below the keep floor then need a confirmation,
// for which a warning is handed back. Only after that does one transaction change the status,
// place the holds and store the prices; the request is then read again and the requester notified.
// Rejection needs just the status change, the second read and the notice.
nlohmann::ordered_json optionalJSON(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ShortStockLineDetail& d) {
  j = nlohmann::ordered_json::object();
  j["line_item_id"] = d.LineItemID;
  j["item_id"] = d.ItemID;
  j["pack_definition_id"] = optionalJSON(d.PackDefinitionID);
  j["requested_qty"] = d.RequestedQty;
  j["partner_visible_qty"] = d.PartnerVisibleQty;
  j["physical_available"] = d.PhysicalAvailable;
}

// The lines key is an array even when there is nothing to warn about.
void to_json(nlohmann::ordered_json& j, const BelowFloorWarning& w) {
  j = nlohmann::ordered_json::object();
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& l : w.Lines) j["lines"].push_back(l);
}

void to_json(nlohmann::ordered_json& j, const ApproveRequestResult& r) {
  j = nlohmann::ordered_json::object();
  j["request"] = r.Request;
  j["reservations"] = nlohmann::ordered_json::array();
  for (const auto& h : r.Reservations) j["reservations"].push_back(h);
}

// Yields two figures for one unit: what is physically available, and what the requester may see
// once the keep floor is taken into account. It reads without locks, so the figures can be out of
// date by the time holds are placed; approveInTx covers the case where that matters.
base::Result<LineAvailability> lineAvailability_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::querier& q = **db;
  auto physical = inventory::availableForRedistribution_DB(q, fbID, itemID, packUnitID);
  if (!physical) return base::Fail(physical.error());
  auto onHand = inventory::onHandForRedistribution_DB(q, fbID, itemID, packUnitID, /*forUpdate=*/false);
  if (!onHand) return base::Fail(onHand.error());
  auto overrides = getKeepFloorOverridesMap_DB(q, fbID, itemID);
  if (!overrides) return base::Fail(overrides.error());
  KeepFloorNameDefaultsMap nameDefaults;
  std::string packName;
  if (packUnitID) {
    auto packs = inventory::getPackDefinitionsForItem_DB(itemID, fbID);
    if (!packs) return base::Fail(packs.error());
    for (const auto& p : *packs) {
      if (p.ID == *packUnitID) packName = p.Name;
    }
    // The defaults are keyed by pack name, so they are of use only if the pack was found.
    // Otherwise the floor is resolved from the overrides and an empty map.
    if (!packName.empty()) {
      auto defaults = getKeepFloorNameDefaultsMap_DB(q, fbID);
      if (!defaults) return base::Fail(defaults.error());
      nameDefaults = std::move(*defaults);
    }
  }
  auto floor = resolveKeepFloor(*overrides, nameDefaults, packUnitID, packName);
  return LineAvailability{
      .PartnerVisible =
          partnerQuantity(*physical, *onHand, floor ? std::optional<int64_t>(floor->Floor) : std::nullopt),
      .PhysicalAvailable = *physical};
}

// Pairs the decisions with the request's lines and checks them against current stock. Take a line
// of 10 adjusted to 6, with 4 visible and 8 physically available: it is short, so it needs a
// resolution. Below-floor is accepted because 8 covers 6, and partial only if the request accepts
// it. The first violation ends the whole approval.
base::Result<std::vector<ResolvedLine>> resolveLineDecisions_DB(int64_t fbID, const CommunityPartnerRequest& req,
                                                                const std::vector<ApproveRequestLineDecision>& decisions) {
  // Holds pointers into the caller's decisions vector, which must stay unchanged while the map is
  // in use.
  std::map<int64_t, const ApproveRequestLineDecision*> byLine;
  for (const auto& d : decisions) {
    if (!byLine.emplace(d.LineItemID, &d).second) return base::Fail(ErrApprovalDuplicateDecision);
  }
  std::vector<ResolvedLine> out;
  size_t matched = 0;
  for (const auto& line : req.LineItems) {
    // A line without a decision keeps its full quantity and an empty resolution, so it passes only
    // if the visible stock covers it.
    ResolvedLine r{.Line = line, .Qty = line.Qty};
    if (auto it = byLine.find(line.ID); it != byLine.end()) {
      ++matched;
      const auto& d = *it->second;
      if (d.AdjustedQty) {
        if (*d.AdjustedQty <= 0) return base::Fail(ErrApprovalAdjustmentInvalidQty);
        if (*d.AdjustedQty > line.Qty) return base::Fail(ErrApprovalAdjustmentIncreasesQty);
        r.Qty = *d.AdjustedQty;
        // An adjustment equal to the requested quantity is accepted but does not count as
        // adjusted, so it triggers no notice later.
        r.Adjusted = r.Qty < line.Qty;
      }
      r.Resolution = d.Resolution;
    }
    auto avail = lineAvailability_DB(fbID, line.ItemID, line.PackDefinitionID);
    if (!avail) return base::Fail(avail.error());
    r.PartnerVisible = avail->PartnerVisible;
    r.PhysicalAvailable = avail->PhysicalAvailable;
    // Compares with the quantity after adjustment, so lowering a line far enough removes the need
    // for a resolution.
    if (r.PartnerVisible < r.Qty) {
      if (r.Resolution != kResolutionPartial && r.Resolution != kResolutionFullBackorder &&
          r.Resolution != kResolutionBelowFloor) {
        return base::Fail(ErrApprovalResolutionRequired);
      }
      if (r.Resolution == kResolutionPartial && !req.AcceptPartial) return base::Fail(ErrApprovalPartialNotAccepted);
      if (r.Resolution == kResolutionBelowFloor && r.PhysicalAvailable < r.Qty) {
        return base::Fail(ErrApprovalBelowFloorNotCovered);
      }
    } else if (!r.Resolution.empty()) {
      // A resolution on a line that is fully covered is refused, not ignored. This also catches a
      // decision made when stock was lower than it is now.
      return base::Fail(ErrApprovalResolutionNotApplicable);
    }
    out.push_back(std::move(r));
  }
  // Each line that found its decision was counted. A smaller count than the map's size means that
  // some decision names a line that is not part of this request.
  if (matched != byLine.size()) return base::Fail(ErrApprovalLineNotFound);
  return out;
}

namespace {

struct placedApproval {
  std::vector<CommunityPartnerReservation> holds;
};

// The status transition comes first, so a request that can no longer be approved fails before any
// hold is placed. The quantities and resolutions come from the earlier snapshot and are not worked
// out again here.
base::Result<placedApproval> approveInTx(database::Tx& tx, int64_t fbID, const CommunityPartnerRequest& req,
                                         const std::vector<ResolvedLine>& lines) {
  if (auto t = transitionRequestStatus_TX(tx, req.ID, fbID, kRequestApproved); !t) return base::Fail(*t.Err);
  const int64_t now = base::NowUnix();
  placedApproval out;
  double total = 0;
  std::optional<int64_t> currency;
  for (const auto& l : lines) {
    auto hold = placeHold_TX(tx, fbID, req.ID, l.Line.ID, l.Line.ItemID, l.Line.PackDefinitionID, l.Qty,
                             l.Resolution == kResolutionFullBackorder);
    if (!hold) return base::Fail(hold.error());
    // Stock moved since the snapshot: a line approved below its floor is never held short.
    if (l.Resolution == kResolutionBelowFloor && hold->AllocatedQty < l.Qty) {
      return base::Fail(ErrApprovalBelowFloorNotCovered);
    }
    auto price = resolvePriceForRequesterUnit_DB(fbID, l.Line.ItemID, l.Line.PackDefinitionID, req.RequesterType,
                                                 req.RequesterID);
    if (!price) return base::Fail(price.error());
    // The price is stored for every line, free or without a price included, so the line keeps what
    // applied at approval.
    if (auto st = snapshotLinePrice_TX(tx, l.Line.ID, price->Price, price->IsFree, now); !st) {
      return base::Fail(st.error());
    }
    // Charges the approved quantity, including any back-ordered part: 6 units at 2.50 add 15.00
    // even if only 4 are allocated now.
    if (!price->IsFree && price->Price) total += static_cast<double>(l.Qty) * *price->Price;
    // The first line whose price has a currency sets the currency of the total; a free line can
    // supply it too.
    if (!currency && price->CurrencyID) currency = price->CurrencyID;
    out.holds.push_back(std::move(*hold));
  }
  // If no line has a currency, no total is written.
  if (currency) {
    if (auto st = upsertRequestTotal_TX(tx, req.ID, fbID, *currency, now, total); !st) return base::Fail(st.error());
  }
  return out;
}

}  // namespace

// Everything up to the transaction only reads and checks. The warning is an out-parameter that is
// filled for below-floor lines even when confirm is set, but it stops the approval only when
// confirm is missing.
base::Result<ApproveRequestResult> ApproveRequest_DB(int64_t fbID, int64_t requestID, const ApproveRequestInput& in,
                                                     BelowFloorWarning& warning) {
  auto req = getRequestByID_DB(requestID, fbID);
  if (!req) return base::Fail(req.error());
  auto lines = resolveLineDecisions_DB(fbID, *req, in.Lines);
  if (!lines) return base::Fail(lines.error());
  // The object belongs to the caller and may hold lines from an earlier call.
  warning.Lines.clear();
  for (const auto& l : *lines) {
    if (l.Resolution != kResolutionBelowFloor) continue;
    warning.Lines.push_back(ShortStockLineDetail{.LineItemID = l.Line.ID,
                                                 .ItemID = l.Line.ItemID,
                                                 .PackDefinitionID = l.Line.PackDefinitionID,
                                                 .RequestedQty = l.Qty,
                                                 .PartnerVisibleQty = l.PartnerVisible,
                                                 .PhysicalAvailable = l.PhysicalAvailable});
  }
  if (!warning.Lines.empty() && !in.Confirm) {
    return base::Fail(ErrBelowFloorConfirmationRequired);
  }

  auto placed =
      inRetriedTx<placedApproval>([&](database::Tx& tx) { return approveInTx(tx, fbID, *req, *lines); });
  if (!placed) return base::Fail(placed.error());

  // The copy loaded at the start still has the old status, so the result needs a fresh read.
  auto reloaded = getRequestByID_DB(requestID, fbID);
  if (!reloaded) return base::Fail(reloaded.error());
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
  for (const auto& l : *lines) {
    if (!l.Adjusted) continue;
    logging::Info(ctx, "community partner request line adjusted down at approval", "foodbank_id", fbID, "request_id",
                  requestID, "line_item_id", l.Line.ID, "original_qty", l.Line.Qty, "adjusted_qty", l.Qty);
    // Sent once for each lowered line, before the approval notice.
    notifyRequesterWithDetails(fbID, req->RequesterType, req->RequesterID, notice::kAdjustedHeading,
                               fmt::format(fmt::runtime(notice::kAdjustedMessage), requestID), {});
  }
  logging::Info(ctx, "community partner request approved", "foodbank_id", fbID, "request_id", requestID);
  bool backOrdered = false;
  // A single back-ordered hold is enough to choose the plain approval text; the ready text is used
  // only when every hold is fully allocated.
  for (const auto& h : placed->holds) backOrdered = backOrdered || h.IsBackOrdered();
  notifyRequesterWithDetails(fbID, req->RequesterType, req->RequesterID,
                             backOrdered ? notice::kApprovedHeading : notice::kApprovedReadyHeading,
                             fmt::format(fmt::runtime(backOrdered ? notice::kApprovedMessage
                                                                  : notice::kApprovedReadyMessage),
                                         requestID),
                             {});
  return ApproveRequestResult{.Request = std::move(*reloaded), .Reservations = std::move(placed->holds)};
}

// The transition decides whether the request may still be rejected, and its error is returned
// before any notice is sent. The second read supplies both the returned request and the requester
// to notify.
base::Result<CommunityPartnerRequest> RejectRequest_DB(int64_t fbID, int64_t requestID) {
  if (auto t = transitionRequestStatus_DB(requestID, fbID, kRequestRejected); !t) return base::Fail(*t.Err);
  auto reloaded = getRequestByID_DB(requestID, fbID);
  if (!reloaded) return base::Fail(reloaded.error());
  logging::Info(logging::ContextWithFoodbankID(logging::Context::Background(), fbID),
                "community partner request rejected", "foodbank_id", fbID, "request_id", requestID);
  notifyRequesterWithDetails(fbID, reloaded->RequesterType, reloaded->RequesterID, notice::kRejectedHeading,
                             fmt::format(fmt::runtime(notice::kRejectedMessage), requestID), {});
  return reloaded;
}

}  // namespace partners
