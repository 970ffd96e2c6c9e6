#pragma once
// The shopping cart of one member as far as the cart e-mails read it, with its lines, its status
// text and the loading of its food bank.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "observability/logging/logging.h"
#include "partners/holds.h"

namespace families {
struct Member;
struct Family;
}  // namespace families
namespace foodbanks {
struct FoodBank;
}
namespace database {
class Tx;
}

namespace carts {

// One line of a cart (or of an order).
struct ItemInCart {
  int64_t ItemID = 0;
  std::optional<nlohmann::ordered_json> Item;  // the catalogue item, when loaded
  int64_t Qty = 0;
  int64_t PointHistoryID = 0;
};
void to_json(nlohmann::ordered_json& j, const ItemInCart& i);

// Cart statuses.
inline constexpr int64_t CART_STATUS_SHOPPING = 0;
inline constexpr int64_t CART_STATUS_SUBMITTED = 1;
inline constexpr int64_t CART_STATUS_PACKING = 2;
inline constexpr int64_t CART_STATUS_PACKED = 3;
inline constexpr int64_t CART_STATUS_OUT_FOR_DELIVERY = 4;
inline constexpr int64_t CART_STATUS_READY_FOR_PICKUP = 5;

struct Cart {
  std::string CartGUID;
  int64_t MemberID = 0;
  std::shared_ptr<families::Member> Member;  // loaded on demand
  std::optional<std::vector<ItemInCart>> Items;  // null when never set
  int64_t Bags = 0;
  std::optional<int64_t> VolunteerID;
  base::TimePoint Created{};
  std::optional<base::TimePoint> FirstItemAddedAt;
  bool OnlineOrder = false;
  bool FoodbankInitiatedReorder = false;
  std::optional<double> WeightOverrideKG;
  std::optional<int64_t> AppointmentID;
  std::string Fulfillment;
  int64_t Status = CART_STATUS_SHOPPING;
  std::shared_ptr<foodbanks::FoodBank> FoodBank;  // loaded on demand; never stored
  bool ConfirmPartnerDemotion = false;            // per request; never stored
  // Demotions a checkout found, for the caller to pass on after its commit; never stored.
  std::vector<partners::OutflowDemotionWarning> PendingDemotionWarnings;

  // The member (when missing), its household (when missing) and the household's food bank through
  // the food-bank cache, kept in the cart.
  base::Status LoadFoodBank();
  std::string GetStatusString() const;
  // Hands the demotions of a committed checkout to the partner notice and clears them.
  void NotifyPartnersOfCheckoutDemotions(int64_t fbID);
};
void to_json(nlohmann::ordered_json& j, const Cart& c);

// The text of a cart status: 0 "Shopping In Progress" ... 5 "Ready For Pickup", else "Unknown".
std::string cartStatusString(int64_t status);

// The partner-hold guard of a checkout over the tracked items taken (repeats included), inside
// the checkout's transaction; with confirm the holds concerned are demoted there.
base::Result<std::vector<partners::OutflowDemotionWarning>> checkCheckoutReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs, bool confirm);

// Tests replace the guard's answer to reach the confirmation path; an empty function restores it.
using CheckoutReservationGuard = std::function<base::Result<std::vector<partners::OutflowDemotionWarning>>(
    database::Tx&, int64_t, const std::vector<int64_t>&, bool)>;
void SetCheckoutReservationGuardForTest(CheckoutReservationGuard guard);

// The id of the member's open cart; the Redis nil error when the member has none.
base::Result<std::string> GetCartForMemeber(int64_t fbID, int64_t memberID);

// Writes the households' current family tags into their open carts; failures are logged.
void refreshFamilyTagsOnOpenCarts(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs);

}  // namespace carts
