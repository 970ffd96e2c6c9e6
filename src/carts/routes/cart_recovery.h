#pragma once
// Cart recovery's comparison and the creation of its cart.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "observability/logging/logging.h"

namespace http {
class Context;
}

namespace carts {

// One line of what the shopper holds, or of a difference against the order.
struct RecoverCartItem {
  int64_t ItemID = 0;
  int64_t Qty = 0;
};
void to_json(nlohmann::ordered_json& j, const RecoverCartItem& i);
void from_json(const nlohmann::ordered_json& j, RecoverCartItem& i);

// (in hand but not charged, charged but not in hand), each ascending by item id. Shopper lines of
// 0 or less are ignored; repeated item ids add up.
std::pair<std::vector<RecoverCartItem>, std::vector<RecoverCartItem>> diffShopperStateAgainstOrder(
    const std::vector<RecoverCartItem>& shopper, const std::vector<RecoverCartItem>& order);
// "item 3 x1, item 7 x2"; empty for no lines.
std::string formatItemDeltas(const std::vector<RecoverCartItem>& lines);

// The new cart's GUID, or the member's other active cart, which blocks the recovery.
struct recoveryCart {
  std::string newGUID;
  std::string conflictGUID;
};
// Under the member's creation lock, so it cannot race another cart for the member.
base::Result<recoveryCart> createRecoveryCart(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                              int64_t orderID, const std::vector<RecoverCartItem>& added,
                                              int64_t volunteerID, const std::vector<RecoverCartItem>& removed);
base::Result<recoveryCart> createRecoveryCartLocked(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                                    int64_t orderID, const std::vector<RecoverCartItem>& added,
                                                    int64_t volunteerID, const std::vector<RecoverCartItem>& removed);
void writeCartRecoveryAudit(http::Context& c, const std::string& message, int64_t fbID, int64_t memberID,
                            int64_t orderID, int64_t volunteerID);

}  // namespace carts
