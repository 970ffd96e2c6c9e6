#pragma once
// The shopping cart of one member as far as the cart e-mails read it, with its lines, its status
// text and the loading of its food bank.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace families {
struct Member;
struct Family;
}  // namespace families
namespace foodbanks {
struct FoodBank;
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

  // The member (when missing), its household (when missing) and the household's food bank through
  // the food-bank cache, kept in the cart.
  base::Status LoadFoodBank();
  std::string GetStatusString() const;
};
void to_json(nlohmann::ordered_json& j, const Cart& c);

// The text of a cart status: 0 "Shopping In Progress" ... 5 "Ready For Pickup", else "Unknown".
std::string cartStatusString(int64_t status);

// One member by id with the household fields the cart needs; database::ErrNoRows when absent.
base::Result<families::Member> getMemberForCart_DB(int64_t memberID);
base::Result<families::Family> getFamilyForCart_DB(int64_t familyID);

}  // namespace carts
