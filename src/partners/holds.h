#pragma once
// Partner holds as stock leaving the active pool meets them: the demotion warnings, the error that
// asks for confirmation, and the notices after a commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace partners {

struct DemotedHold {
  int64_t ReservationID = 0;
  int64_t RequestID = 0;
  int64_t DemotedBy = 0;
  int64_t RemainingAllocatedQty = 0;
  bool bookingCancelled = false;  // never serialised
};
void to_json(nlohmann::json& j, const DemotedHold& h);
void to_json(nlohmann::ordered_json& j, const DemotedHold& h);

struct OutflowDemotionWarning {
  int64_t ItemID = 0;
  std::optional<int64_t> PackDefinitionID;
  int64_t ShortfallQty = 0;
  std::vector<DemotedHold> AffectedHolds;
};
void to_json(nlohmann::json& j, const OutflowDemotionWarning& w);
void to_json(nlohmann::ordered_json& j, const OutflowDemotionWarning& w);

// The kind of the error that carries unconfirmed demotions; the warnings travel beside it.
inline constexpr std::string_view kOutflowConfirmationRequired = "partners.outflow_confirmation_required";
// "internal outflow would demote %d active hold(s) totalling %d unit(s); resubmit with confirm=true to proceed"
base::Error OutflowConfirmationRequiredError(const std::vector<OutflowDemotionWarning>& warnings);

// E-mails each requester whose holds the warnings demoted; empty entries and warnings without
// affected holds are skipped. Callers call it after their commit.
void notifyPartnersOfHoldDemotions(int64_t fbID, const std::vector<OutflowDemotionWarning>& warnings);

}  // namespace partners
