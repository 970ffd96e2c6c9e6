#pragma once
// The partner-hold guard of a checkout: after the checkout transaction took the cart's tracked
// items out of stock, the active partner holds on them must still fit what is left. The guard
// itself (checkCheckoutReservationGuard_TX) is declared with the cart record, which the checkout
// transaction includes.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/error.h"
#include "partners/holds.h"

namespace database {
class Tx;
}
namespace http {
class Context;
}

namespace carts {

// For each listed item, the units that carry ACTIVE holds at the food bank, in the order the
// query returns them; the base unit is an absent unit. No ids: an empty map, no query.
base::Result<std::map<int64_t, std::vector<std::optional<int64_t>>>> unitsWithActiveHolds_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs);

// A checkout refused for want of the user's confirmation: answers 409 {"error", "warnings"} with the
// warnings the transaction left on the cart and returns true. Any other error: false, no answer.
bool abortIfPartnerDemotionConfirmationRequired(http::Context& c, const base::Error& err,
                                                const std::vector<partners::OutflowDemotionWarning>& warnings);

}  // namespace carts
