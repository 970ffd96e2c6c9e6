// Partner holds met by outflows. No hold is stored yet, so no outflow demotes one and nobody is
// e-mailed.
#include "partners/holds.h"

#include <fmt/format.h>

namespace partners {
namespace {
template <class J>
void holdToJSON(J& j, const DemotedHold& h) {
  j = J::object();
  j["reservation_id"] = h.ReservationID;
  j["request_id"] = h.RequestID;
  j["demoted_by"] = h.DemotedBy;
  j["remaining_allocated_qty"] = h.RemainingAllocatedQty;
}
template <class J>
void warningToJSON(J& j, const OutflowDemotionWarning& w) {
  j = J::object();
  j["item_id"] = w.ItemID;
  j["pack_definition_id"] = w.PackDefinitionID ? J(*w.PackDefinitionID) : J(nullptr);
  j["shortfall_qty"] = w.ShortfallQty;
  J holds = J::array();
  for (const auto& h : w.AffectedHolds) holds.push_back(h);
  j["affected_holds"] = std::move(holds);
}
}  // namespace

void to_json(nlohmann::json& j, const DemotedHold& h) { holdToJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const DemotedHold& h) { holdToJSON(j, h); }
void to_json(nlohmann::json& j, const OutflowDemotionWarning& w) { warningToJSON(j, w); }
void to_json(nlohmann::ordered_json& j, const OutflowDemotionWarning& w) { warningToJSON(j, w); }

base::Error OutflowConfirmationRequiredError(const std::vector<OutflowDemotionWarning>& warnings) {
  int64_t holds = 0, shortfall = 0;
  for (const auto& w : warnings) {
    holds += static_cast<int64_t>(w.AffectedHolds.size());
    shortfall += w.ShortfallQty;
  }
  return base::Error(fmt::format("internal outflow would demote {} active hold(s) totalling {} unit(s); resubmit "
                                 "with confirm=true to proceed",
                                 holds, shortfall),
                     std::string(kOutflowConfirmationRequired));
}

void notifyPartnersOfHoldDemotions(int64_t, const std::vector<OutflowDemotionWarning>&) {}

}  // namespace partners
