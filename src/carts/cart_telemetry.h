#pragma once
// Carts leaving the staff's view of open carts, and line writes, made visible to operations: one
// log line each, attributes on the request's span, and for removals the counter "cart.removals".
// Nothing here can fail its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observability/logging/logging.h"
#include "observability/metrics/metrics.h"

namespace carts {

struct Cart;

// Removal reasons.
inline constexpr std::string_view kRemovalCheckout = "checkout";
inline constexpr std::string_view kRemovalNaturalTTL = "natural_ttl";
inline constexpr std::string_view kRemovalStatusDone = "status_done";
inline constexpr std::string_view kRemovalManualDelete = "manual_delete";
inline constexpr std::string_view kRemovalCleanerSubmitted = "cleaner_submitted";
inline constexpr std::string_view kRemovalCleanerDuplicate = "cleaner_duplicate";

// ctx: the request's where there is one, else a background context. The GUID falls back to the
// cart's; third party: a shopper was given and differs from the volunteer.
void recordCartRemovalWithShopper(const logging::Context& ctx, std::string_view reason, int64_t fbID, const Cart* cart,
                                  const std::string& guid, int64_t volunteerID, std::optional<int64_t> shopperID);
void recordCartItemWrite(const logging::Context& ctx, int64_t fbID, const std::string& guid, const Cart* cart,
                         int64_t priorCount, int64_t newCount, int64_t volunteerID);
// The counter, made on the first call; empty for the life of the process when that failed.
const metrics::Counter* getCartRemovalCounter();

}  // namespace carts
