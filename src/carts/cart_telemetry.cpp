// Removal and line-write telemetry of carts.
#include "carts/cart_telemetry.h"

#include <mutex>

#include <fmt/format.h>

#include "carts/cart.h"
#include "observability/tracing/span.h"

namespace carts {

// Reports cart removals and line writes to the log and the request's span, and counts removals in
// a metric. Both recorders first reduce a possibly null cart to plain values and then hand those
// values on, so a log line and its span agree. The counter is made once per process and shared by
// every caller; when it could not be made, removals are still logged and traced.
const metrics::Counter* getCartRemovalCounter() {
  static std::once_flag once;
  static std::optional<metrics::Counter> counter;
  std::call_once(once, [] {
    auto c = metrics::GetMeter("foodbank/cart")
                 .Int64Counter("cart.removals", "Number of carts removed from the active view, by removal reason");
    if (!c) {
      logging::Plain().Print(fmt::format("Failed to create cart removal counter: {}\n", c.error().message));
      // A normal return completes the call_once, so a failed creation is reported once and not
      // tried again.
      return;
    }
    counter = std::move(*c);
  });
  // Points into the static optional, so callers may keep the pointer but must not delete it.
  return counter ? &*counter : nullptr;
}

void recordCartRemovalWithShopper(const logging::Context& ctx, std::string_view reason, int64_t fbID, const Cart* cart,
                                  const std::string& guid, int64_t volunteerID, std::optional<int64_t> shopperID) {
  const std::string cartGUID = guid.empty() && cart != nullptr ? cart->CartGUID : guid;
  const int64_t memberID = cart != nullptr ? cart->MemberID : 0;
  const int64_t itemCount = cart != nullptr && cart->Items ? static_cast<int64_t>(cart->Items->size()) : 0;
  const int64_t shopper = shopperID.value_or(0);
  // Tested on the optional, not on the 0 that stands for a missing shopper in the output. With
  // volunteer 7, shopper 9 gives true; shopper 7 or no shopper gives false.
  const bool thirdParty = shopperID.has_value() && *shopperID != volunteerID;

  logging::Info(ctx, "cart removed from active view", "removal_reason", reason, "foodbank_id", fbID, "cart_guid",
                cartGUID, "member_id", memberID, "item_count", itemCount, "volunteer_id", volunteerID,
                "shopper_volunteer_id", shopper, "third_party", thirdParty);
  tracing::SetAttributes(ctx, {{"cart.removal_reason", std::string(reason)},
                               {"cart.guid", cartGUID},
                               {"cart.member_id", memberID},
                               {"cart.item_count", itemCount},
                               {"cart.removed_by_volunteer_id", volunteerID},
                               {"cart.shopper_volunteer_id", shopper},
                               {"cart.third_party", thirdParty}});
  if (const auto* counter = getCartRemovalCounter()) {
    // Only the reason, food bank and third-party flag label the metric. Each distinct label set is
    // a series of its own, so the cart GUID and member id stay in the log and span.
    counter->Add(1, {{"reason", std::string(reason)}, {"foodbank_id", fbID}, {"third_party", thirdParty}});
  }
}

void recordCartItemWrite(const logging::Context& ctx, int64_t fbID, const std::string& guid, const Cart* cart,
                         int64_t priorCount, int64_t newCount, int64_t volunteerID) {
  const int64_t memberID = cart != nullptr ? cart->MemberID : 0;
  const bool recovery = cart != nullptr && cart->RecoveredFromOrderID.has_value();
  const int64_t delta = newCount - priorCount;
  // Only a change from some lines to none counts: 4 to 0 warns with a delta of -4, while 0 to 0 is
  // logged as an ordinary write.
  const bool emptied = priorCount > 0 && newCount == 0;
  logging::LogAttrs(ctx, emptied ? logging::Level::Warn : logging::Level::Info,
                    emptied ? "cart emptied by item write" : "cart items written",
                    {{"foodbank_id", fbID},
                     {"cart_guid", guid},
                     {"member_id", memberID},
                     {"prior_item_count", priorCount},
                     {"new_item_count", newCount},
                     {"item_count_delta", delta},
                     {"volunteer_id", volunteerID},
                     {"is_recovery_cart", recovery}});
  tracing::SetAttributes(ctx, {{"cart.guid", guid},
                               {"cart.member_id", memberID},
                               {"cart.prior_item_count", priorCount},
                               {"cart.new_item_count", newCount},
                               {"cart.item_count_delta", delta},
                               {"cart.updated_by_volunteer_id", volunteerID},
                               {"cart.is_recovery", recovery}});
}

}  // namespace carts
