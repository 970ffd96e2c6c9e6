#pragma once
// Submitting a member's online cart: fulfilment, appointment and ordering gate settled in one
// transaction with the order's mirror; then the cart at status 1. Above the front desk, whose
// booking answers and appointment form it shares.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "base/error.h"
#include "carts/cart.h"
#include "http/http.h"

namespace database {
class Tx;
}
namespace families {
struct Family;
}
namespace foodbanks {
struct FoodBank;
}

namespace orders {

inline const base::Error ErrAppointmentRequired{"appointment_required", "orders.appointment_required"};
inline const base::Error ErrAppointmentNotAllowed{"appointment_not_allowed", "orders.appointment_not_allowed"};
inline const base::Error ErrAppointmentAlreadyLinked{"appointment_already_linked", "orders.appointment_already_linked"};
inline const base::Error ErrFulfillmentRequired{"fulfillment_required", "orders.fulfillment_required"};
inline const base::Error ErrFulfillmentNotAllowed{"fulfillment_not_allowed", "orders.fulfillment_not_allowed"};
// Kinds of the two submit errors that carry data (their data rides in the caller's out-values).
inline constexpr std::string_view kOrderingGateKind = "orders.ordering_gate";
inline constexpr std::string_view kUnavailableLinesKind = "orders.unavailable_lines";

struct UnavailableCartLine {
  int64_t ItemID = 0;
  std::string Name;
  std::string Reason;  // "removed" or "unavailable"
};

// The fulfilment the household's mode makes of the requested one, or ErrFulfillmentRequired /
// ErrFulfillmentNotAllowed.
base::Result<std::string> ResolveFulfillment(const std::string& mode, const std::string& requested);
// Empty when the appointment's local date (YYYY-MM-DD) is today or up to gateDays ahead in the
// zone, or does not parse; otherwise the date orders open on (appointment date minus gateDays).
std::optional<std::string> CheckOrderingGate(const std::string& localDate, base::TimePoint now,
                                             const date::time_zone* zone, int64_t gateDays);
// One entry per item whose line is no longer orderable online, in line order.
base::Result<std::vector<UnavailableCartLine>> RevalidateCartItemsOnline(int64_t fbID,
                                                                         const std::vector<carts::ItemInCart>& lines);

void RegisterInternalSubmitRoute(http::RouterGroup& g);

}  // namespace orders
