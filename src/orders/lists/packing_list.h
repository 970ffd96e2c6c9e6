#pragma once
// The staff packing list of an online order or staff reorder: what was put in the bags, kept in
// Redis beside its cart, and the two-key lock (packing list, then cart) that serialises its writers
// with the cart's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "carts/cart.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace orders {

inline const base::Error ErrPackingListLocked{"packing list locked", "orders.packing_list_locked"};
inline const base::Error ErrCartLocked{"cart locked", "orders.cart_locked"};
inline const base::Error ErrPackedLineMissing{"packing list has an empty packed line", "orders.packed_line_missing"};
inline constexpr std::chrono::hours kPackingListTTL{24};

struct PackingList {
  std::string CartGUID;
  std::optional<carts::Cart> Cart;  // the cart as it stood at the last save
  // As sent; an entry may be null, which checkout preparation refuses. The whole list is null when
  // an update left it out: the checkout then takes the cart's own lines as packed.
  std::optional<std::vector<std::optional<carts::ItemInCart>>> ItemsPacked{std::in_place};
  base::TimePoint LastUpdate{};
  int64_t PackerID = 0;

  // The cart from Redis or rebuilt from the mirror; on failure the snapshot stays.
  base::Status LoadCart(int64_t fbID);
  // Current limits onto the snapshot and the packed lines, in memory only; failures are logged.
  void RefreshLimits(const logging::Context& ctx, int64_t fbID);
  // Under both locks (the food bank's id as holder, 2 s): the live cart with the snapshot's status
  // (and first-item time when the live cart has none), then the list, 24 hours to live.
  base::Status Save(int64_t fbID);
  // With reset the cart goes back to status 1 first; the list then expires in 500 ms.
  base::Status Delete(int64_t fbID, bool resetStatus);
  // The packing-list lock, then the cart lock, one try each; the first is dropped when the second
  // fails ("packing list locked", "cart locked").
  base::Status LockToUser(int64_t holderID, std::chrono::seconds ttl);
  // Both locks, each only while it holds this list's holder.
  void Unlock();
  // Cart, its items, member and household, the packer as its volunteer, and the packed items.
  base::Status PrepCartForCheckout(int64_t fbID);
  // Each packed line's item from the catalogue (of that food bank when given).
  base::Status LoadItems(std::optional<int64_t> fbID);
  // One packingListItems row per packed line under the order's id, in tx when given (the caller
  // commits), else in a transaction of its own.
  base::Status SaveToDB(int64_t orderID, database::Tx* tx) const;

 private:
  int64_t lockHolder_ = 0;
};
void to_json(nlohmann::ordered_json& j, const PackingList& p);
void from_json(const nlohmann::ordered_json& j, PackingList& p);

std::string packingListKey(int64_t fbID, const std::string& guid);
std::string packingListLockKey(const std::string& guid);
// A new list of the cart, with the cart loaded (its error returned beside the list).
std::pair<PackingList, base::Status> CreatePackingList(const std::string& guid, int64_t fbID);
// The stored list; the Redis nil error when there is none.
base::Result<PackingList> GetPackingListByID(int64_t fbID, const std::string& guid);

}  // namespace orders
