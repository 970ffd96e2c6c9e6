// The staff detail of one request: each line with what partners can be offered now, what is
// physically there, and the holds that back it.
#include "database/database.h"
#include "partners/ops/ops.h"

namespace partners {

// Groups a request's holds under the lines they back and merges the result, with current
// availability, into the request's JSON. The grouping step works only on the holds passed in, and
// the detail builder reads those holds once before it walks the lines. Holds tied to no line are
// kept apart and shown at request level.
void to_json(nlohmann::ordered_json& j, const ReservationBackingView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["pack_definition_id"] = v.PackDefinitionID ? nlohmann::ordered_json(*v.PackDefinitionID) : nlohmann::ordered_json();
  j["qty"] = v.Qty;
  j["allocated_qty"] = v.AllocatedQty;
  j["status"] = v.Status;
  if (v.PickupDeadline) j["pickup_deadline"] = *v.PickupDeadline;
}

namespace {
// Adds to the object it is given without clearing it, so a line keeps its own fields; to_json for
// LineBacking starts from an empty object instead.
void putBacking(nlohmann::ordered_json& j, const LineBacking& b) {
  j["reservations"] = nlohmann::ordered_json::array();
  for (const auto& r : b.Reservations) j["reservations"].push_back(r);
  j["allocated_qty"] = b.AllocatedQty;
  j["back_ordered"] = b.BackOrdered;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const LineBacking& b) {
  j = nlohmann::ordered_json::object();
  putBacking(j, b);
}

requestBacking buildRequestBacking(const std::vector<CommunityPartnerReservation>& holds) {
  requestBacking out;
  for (const auto& h : holds) {
    ReservationBackingView v{.ID = h.ID,
                             .PackDefinitionID = h.PackDefinitionID,
                             .Qty = h.Qty,
                             .AllocatedQty = h.AllocatedQty,
                             .Status = h.Status,
                             .PickupDeadline = h.PickupDeadline};
    out.SplitConsumed = out.SplitConsumed || h.SplitConsumed;
    // A hold without a line counts in no line's sums, but its SplitConsumed flag has already been
    // taken into account.
    if (!h.RequestLineItemID) {
      out.Unmatched.push_back(std::move(v));
      continue;
    }
    // The entry is created by the line's first hold, so a line without holds is absent from the
    // map.
    auto& line = out.Lines[*h.RequestLineItemID];
    line.Reservations.push_back(std::move(v));
    line.AllocatedQty += h.AllocatedQty;
    // Only an active hold can set the flag, and a later full one does not clear it: an active hold
    // of 10 with 6 allocated marks the line. The allocated sum above takes holds of every status.
    if (h.Status == kHoldActive && h.AllocatedQty < h.Qty) line.BackOrdered = true;
  }
  return out;
}

base::Result<nlohmann::ordered_json> buildRequestDetailView_DB(int64_t fbID, const CommunityPartnerRequest& req) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto holds = getReservationsByRequest_Q(**db, fbID, req.ID);
  if (!holds) return base::Fail(holds.error());
  const requestBacking backing = buildRequestBacking(*holds);
  nlohmann::ordered_json view = req;
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const auto& l : req.LineItems) {
    auto avail = lineAvailability_DB(fbID, l.ItemID, l.PackDefinitionID);
    if (!avail) return base::Fail(avail.error());
    nlohmann::ordered_json line = l;
    line["partner_visible_qty"] = avail->PartnerVisible;
    line["physical_available"] = avail->PhysicalAvailable;
    // Measured against what partners can see, not the physical stock: 4 visible and 9 physical is
    // short for a line of 6.
    line["short_stock"] = avail->PartnerVisible < l.Qty;
    auto b = backing.Lines.find(l.ID);
    // A line without holds still gets the backing fields, from a default LineBacking.
    putBacking(line, b == backing.Lines.end() ? LineBacking{} : b->second);
    lines.push_back(std::move(line));
  }
  view["line_items"] = std::move(lines);
  view["split_consumed"] = backing.SplitConsumed;
  view["unmatched_reservations"] = nlohmann::ordered_json::array();
  for (const auto& u : backing.Unmatched) view["unmatched_reservations"].push_back(u);
  return view;
}

}  // namespace partners
