#pragma once
// The shopping cart with which a volunteer serves one member of a household: the record and its
// JSON form in Redis, the rules that derive state from it, and the store operations every other
// cart operation uses (save, update, expiry, read by id, the member's active cart, soft delete and
// restore, the listings of open and deleted carts). Carts live only in Redis; the checkout's order
// is their lasting trace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"
#include "partners/holds.h"
#include "tags/family_tags.h"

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
namespace http {
class JSONWriter;
}
namespace inventory {
class ItemJSONTexts;
}

namespace carts {

// One line of a cart (or of an order).
struct ItemInCart {
  int64_t ItemID = 0;
  std::optional<inventory::Item> Item;  // the catalogue item, when loaded
  int64_t Qty = 0;
  int64_t PointHistoryID = 0;  // the order a line of an order belongs to; 0 on cart lines

  int64_t GetID() const { return ItemID; }
};
void to_json(nlohmann::ordered_json& j, const ItemInCart& i);
void from_json(const nlohmann::ordered_json& j, ItemInCart& i);

// The limit an item has for the cart's household.
struct EffectiveLimit {
  int64_t Limit = 0;
  bool HasLimit = false;
  bool IsDynamic = false;    // the limit comes from a rule set
  std::string RuleSetName;  // that rule set's name
  friend bool operator==(const EffectiveLimit&, const EffectiveLimit&) = default;
};
void to_json(nlohmann::ordered_json& j, const EffectiveLimit& l);
void from_json(const nlohmann::ordered_json& j, EffectiveLimit& l);

// The appointment shown with a cart in list answers; never stored.
struct AppointmentSummaryForCart {
  int64_t ID = 0;
  std::string DayCode;
  std::string ScheduledAtLocal;  // YYYY-MM-DDTHH:MM:SS in the food bank's zone, empty when unknown
  std::string Kind;
  std::optional<std::string> Colour;
  std::string Status;
  std::string LocalDate;  // YYYY-MM-DD
  base::TimePoint ScheduledAtUTC{};
  bool Cancelled = false;  // cancelled without a reason
};
void to_json(nlohmann::ordered_json& j, const AppointmentSummaryForCart& a);
void from_json(const nlohmann::ordered_json& j, AppointmentSummaryForCart& a);

// Cart statuses.
inline constexpr int64_t CartStatusShopping = 0;
inline constexpr int64_t CartStatusSubmitted = 1;
inline constexpr int64_t CartStatusPacking = 2;
inline constexpr int64_t CartStatusPackingComplete = 3;
inline constexpr int64_t CartStatusOutForDelivery = 4;
inline constexpr int64_t CartStatusReadyForPickup = 5;
inline constexpr int64_t CartStatusDone = 6;
// Lives of a cart key.
inline constexpr std::chrono::hours cartTTL{24};                  // after every full write
inline constexpr std::chrono::seconds cartCheckedOutTTL{120};     // after checkout
inline constexpr std::chrono::seconds cartDoneTTL{300};           // after the final status

inline const base::Error ErrItemFoodbankRelation{"item does not belong to fb", "carts.item_foodbank_relation"};

struct Cart {
  std::string CartGUID;
  int64_t MemberID = 0;
  std::shared_ptr<families::Member> Member;  // as last loaded, with its Family when loaded
  std::optional<std::vector<ItemInCart>> Items;  // null when never set
  int64_t Bags = 0;
  std::optional<std::vector<inventory::SpecialItemHistory>> SpecialItemHistory;  // null when never set
  std::optional<int64_t> VolunteerID;
  bool Submitted = false;
  base::TimePoint Created{};
  std::optional<base::TimePoint> FirstItemAddedAt;
  bool OnlineOrder = false;
  bool FoodbankInitiatedReorder = false;
  int64_t Status = CartStatusShopping;
  base::TimePoint LastUpdated{};
  std::shared_ptr<foodbanks::FoodBank> FoodBank;  // loaded by LoadFoodBank; never stored
  std::optional<std::vector<inventory::ItemGroup>> ItemGroups;  // null when never set
  std::optional<double> WeightOverrideKG;
  std::optional<int64_t> DeletedAt;  // Unix seconds
  std::optional<int64_t> DeletedByVolunteerID;
  std::optional<int64_t> RecoveredFromOrderID;
  bool ConfirmPartnerDemotion = false;  // per request; never stored
  // Demotions a checkout found, for the caller to pass on after its commit; never stored.
  std::vector<partners::OutflowDemotionWarning> PendingDemotionWarnings;
  std::vector<tags::CartFamilyTag> FamilyTags;
  std::vector<ItemInCart> RecoveryRemovedItems;
  std::map<int64_t, EffectiveLimit> EffectiveLimits;
  std::optional<int64_t> AppointmentID;
  std::string AppointmentDayCode;
  std::string Fulfillment;  // "pickup" or "delivery" for online and reorder carts
  std::optional<AppointmentSummaryForCart> Appointment;  // list answers only
  bool NotYetDue = false;                                 // list answers only

  bool IsDeleted() const { return DeletedAt.has_value(); }
  // Lines with loaded items: quantity times point value; the others count 0.
  double TotalPoints() const;
  std::string GetStatusString() const;
  // 0 in person, 1 online, plus 10 for a staff reorder.
  int64_t GetOrderType() const;
  // Last written more than 30 minutes ago.
  bool IsCartAbandoned() const;
  bool CanClientEdit() const;
  bool CanVolunteerEdit() const;

  // The live member MemberID into Member.
  base::Status LoadMemeber();
  // The member (when missing), its household (when missing) and the household's food bank through
  // the food-bank cache, kept in the cart.
  base::Status LoadFoodBank();
  // Item details onto every line and every removed line, stopping at the first error; with a food
  // bank, each item must belong to it (ErrItemFoodbankRelation).
  base::Status LoadItems(std::optional<int64_t> fbID = std::nullopt);
  // Copies EffectiveLimits onto the loaded items of the lines and of the removed lines (items
  // absent from a non-empty map lose their limit); an empty map changes nothing.
  void applyEffectiveLimitsToItems();

  // A new GUID (always), a fresh family-tag snapshot, the value with 24 hours to live, then the
  // GUID in the open-cart set. A failed write: the error; a failed index add: the error, the value
  // being stored under the new GUID that CartGUID then holds.
  base::Result<std::string> SaveToRedis(int64_t fbID);
  // The whole value with 24 hours to live, then the online-order mirror; the write's error.
  base::Status UpdateInRedis(int64_t fbID, const std::string& guid);
  base::Status AdjustExpireTime(int64_t fbID, const std::string& guid, std::chrono::milliseconds ttl);
  // Whether the cart's edit lock is held; "Cart GUID Not Set" without a GUID.
  base::Result<bool> CheckIfLockedInRedis() const;
  // Hands the demotions of a committed checkout to the partner notice and clears them.
  void NotifyPartnersOfCheckoutDemotions(int64_t fbID);
};
void to_json(nlohmann::ordered_json& j, const Cart& c);
void from_json(const nlohmann::ordered_json& j, Cart& c);
// The cart's to_json form written straight into a larger answer, byte for byte, without its tree.
void writeCartJSON(http::JSONWriter& w, const Cart& c);
// The same, for one of several carts written into one answer: items keeps the texts of their items.
void writeCartJSON(http::JSONWriter& w, const Cart& c, inventory::ItemJSONTexts& items);

// The text of a cart status: 0 "Shopping In Progress" ... 5 "Ready For Pickup", else "Unknown".
std::string cartStatusString(int64_t status);

// "foodbank:{carts:N}:GUID": every key of a food bank's carts shares the hash tag, so one MGET and
// the index scripts reach one cluster slot.
std::string cartKey(int64_t fbID, const std::string& guid);

// ---- The store (background context; every call returns the first Redis or decode error) ----------
// One GET and decode; the Redis nil error when the key is gone.
base::Result<Cart> GetCartByID(int64_t fbID, const std::string& guid);
// The id of the member's open cart, trusting the member hint only for a live, unsubmitted cart of
// that member; the Redis nil error when the member has none.
base::Result<std::string> GetCartForMemeber(int64_t fbID, int64_t memberID);
// Marks the cart deleted keeping the key's remaining life, and moves it to the deleted set.
base::Status SoftDeleteCart(int64_t fbID, const std::string& guid, int64_t volunteerID);
// Clears the deletion keeping the key's remaining life, and moves it back to the open set.
base::Status RestoreCart(int64_t fbID, const std::string& guid);
// RestoreCart unless the member shops another cart: then that cart's GUID and nothing changes. On
// success the caller's copy is cleared of its deletion too and the GUID is empty.
base::Result<std::string> restoreDeletedCart(int64_t fbID, const std::string& guid, Cart& cart);
// The food bank's open carts (one index read, one MGET); expired ones are recorded and pruned in
// the background, soft-deleted ones skipped; one undecodable value fails the listing.
base::Result<std::vector<Cart>> GetCartsForFoodbankNew(int64_t fbID);
// The soft-deleted carts still in Redis; expired ones are pruned in the background.
base::Result<std::vector<Cart>> GetDeletedCartsForFoodbank(int64_t fbID);
// GUID -> Unix seconds at which its key expires (one PTTL pipeline); gone keys are left out.
base::Result<std::map<std::string, int64_t>> GetDeletedCartExpiries(int64_t fbID, const std::vector<std::string>& guids);

// Online ordering keeps a durable mirror of online and reorder carts; it installs these at
// start-up. Until then a deleted cart is read from Redis only and nothing is mirrored.
struct OnlineOrderHooks {
  // The cart, rebuilt from the mirror when its key is gone.
  std::function<base::Result<Cart>(int64_t fbID, const std::string& guid)> loadOnlineCart;
  // Upserts the mirror of an online or reorder cart; logs its own failures.
  std::function<void(int64_t fbID, const std::string& guid, const Cart& cart)> mirrorOnlineOrder;
};
void SetOnlineOrderHooks(OnlineOrderHooks hooks);
base::Result<Cart> LoadOnlineCart(int64_t fbID, const std::string& guid);
void mirrorOnlineOrderAsync(int64_t fbID, const std::string& guid, const Cart& cart);

// The household's tags shown on carts: the household of the loaded member, else the member's.
std::vector<tags::CartFamilyTag> buildCartFamilyTagSnapshot(const Cart& cart);

// ---- Checkout's partner-hold guard and the tag push (built with checkout) ----------------------
// The partner-hold guard of a checkout over the tracked items taken (repeats included), inside
// the checkout's transaction; with confirm the holds concerned are demoted there.
base::Result<std::vector<partners::OutflowDemotionWarning>> checkCheckoutReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs, bool confirm);

// Tests replace the guard's answer to reach the confirmation path; an empty function restores it.
using CheckoutReservationGuard = std::function<base::Result<std::vector<partners::OutflowDemotionWarning>>(
    database::Tx&, int64_t, const std::vector<int64_t>&, bool)>;
void SetCheckoutReservationGuardForTest(CheckoutReservationGuard guard);

// Writes the households' current family tags into their open carts; failures are logged.
void refreshFamilyTagsOnOpenCarts(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs);

}  // namespace carts
