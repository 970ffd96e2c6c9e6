#pragma once
// Writers of the online order mirror and the rebuild of an expired online or reorder cart from it.
#include <cstdint>
#include <optional>
#include <string>

#include "carts/cart.h"
#include "database/database.h"
#include "orders/online_order.h"

namespace orders {

// Online and staff-reorder carts are mirrored; no other cart is written to or rebuilt from it.
bool NeedsDurableOrder(const carts::Cart& c);

// The submit-time write: the row (insert, or status, fulfilment, appointment and points on a
// repeat) and the cart's lines, which replace the stored ones.
base::Status UpsertOnlineOrder(database::execQuerier& q, int64_t fbID, const carts::Cart& cart);
// UpsertOnlineOrder inside the submit's transaction; nothing for a cart that is not mirrored.
base::Status PersistSubmittedOrderTx(database::Tx& tx, int64_t fbID, const carts::Cart* cart);
// The status write after a cart rewrite: status, first milestones, deletion time.
base::Status MirrorOnlineOrderStatus(database::execQuerier& q, int64_t fbID, const carts::Cart& cart);
// MirrorOnlineOrderStatus on the main pool for a mirrored cart; failures are logged, never returned.
void mirrorOnlineOrder(int64_t fbID, const std::string& guid, const carts::Cart& cart);

// The cart rebuilt from its live row (not deleted, status 5 or lower) and written back to Redis
// only where its key is still absent; none when there is nothing to rebuild.
base::Result<std::optional<carts::Cart>> rebuildOnlineCart(int64_t fbID, const std::string& guid);
// The cart from Redis, else rebuilt; the Redis nil error when there is no such cart.
base::Result<carts::Cart> loadOnlineCart(int64_t fbID, const std::string& guid);

// Installs the mirror and the rebuild behind the cart store's hooks, and the steps appointment
// cancellations take on an online order.
void InstallOnlineOrderHooks();

}  // namespace orders
