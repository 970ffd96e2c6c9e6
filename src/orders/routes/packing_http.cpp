// The packing routes on one cart under /api/:fbID/packing/:cartID and the packing checkout.
#include <nlohmann/json.hpp>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/cart_locks.h"
#include "carts/checkout_reservation_guard.h"
#include "carts/routes/checkout_http.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "database/database.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "orders/lists/online_mirror.h"
#include "orders/lists/packing_list.h"
#include "orders/online_order.h"
#include "orders/routes/packing.h"
#include "tags/engine/engine.h"
#include "tags/family_tags.h"

namespace orders {
namespace {

// Lifetime passed to LockToUser for the checkout's locks. A checkout that returns normally
// releases them itself through UnlockOnReturn, so the expiry matters when that release never
// happens.
constexpr std::chrono::seconds kCheckoutLockTTL{10};

// The colon belongs to the JSON key, so clients must read "Cart State:" exactly. The value is the
// status the cart has now, not the one the route needed.
void answerCartState(http::Context& c, int64_t status) {
  c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"Cart State:", status}});
}

// Shared answer of the create, read and update routes. The limits are refreshed on the list just
// before it is serialized, after any Save the route made, so the answer can carry newer limits
// than the stored list.
void answerList(http::Context& c, int64_t fbID, PackingList& list) {
  list.RefreshLimits(c.Ctx(), fbID);
  c.JSON(200, nlohmann::ordered_json(list));
}

// The first line with a negative quantity, if any: it would credit the household points and put
// stock back at checkout.
const carts::ItemInCart* negativeLine(const std::vector<std::optional<carts::ItemInCart>>& lines) {
  // Null entries are skipped here. The returned pointer points into the caller's vector and is
  // good only while that vector lives unchanged.
  for (const auto& l : lines) {
    if (l && l->Qty < 0) return &*l;
  }
  return nullptr;
}

// Both packing locks, released when the checkout ends whatever its outcome.
struct UnlockOnReturn {
  // Held by reference, so the list must be declared before this guard and outlive it.
  PackingList& list;
  ~UnlockOnReturn() { list.Unlock(); }
};

// The order an earlier checkout of this cart already made, read after the household row is locked:
// a checkout that committed holds that lock until its commit, so a plain read after it sees the
// order. (A locking read that finds nothing would lock the index gap, and two checkouts of other
// carts inserting into that gap would deadlock.)
base::Result<std::optional<int64_t>> orderOfCart(database::Tx& tx, int64_t familyID, const std::string& guid) {
  // The balance only gives Scan a target; the query is here for its row lock. A household that
  // does not exist comes back as an error, not as "no order".
  double balance = 0;
  if (auto st = tx.QueryRow("SELECT PointsAvailable FROM family WHERE id = ? FOR UPDATE", familyID).Scan(balance); !st) {
    return base::Fail(st.error());
  }
  int64_t orderID = 0;
  // If several rows carry the cart's guid, the lowest id wins, so repeated calls settle on the
  // same order.
  auto st = tx.QueryRow("SELECT id FROM pointHistory WHERE cartUUID = ? ORDER BY id LIMIT 1", guid).Scan(orderID);
  if (!st) {
    // No row is the ordinary case of a first checkout: success with an empty optional, kept apart
    // from a failed query.
    if (st.error().Is(database::ErrNoRows.kind)) return std::optional<int64_t>();
    return base::Fail(st.error());
  }
  return std::optional<int64_t>(orderID);
}

// The stored list of the route's cart; none after answering 404 (no list) or 500.
std::optional<PackingList> storedListOrAbort(http::Context& c, int64_t fbID, const std::string& guid) {
  // When this returns empty the response is already written, so callers just return.
  auto list = GetPackingListByID(fbID, guid);
  if (list) return std::move(*list);
  if (core::IsNil(list.error())) {
    c.AbortWithStatus(404);
  } else {
    core::AbortLogged(c, 500, "Error getting packing list", "error", list.error(), "cart_guid", guid);
  }
  return std::nullopt;
}

// Steps after the order is committed (or found from an earlier checkout whose cart write failed).
void finishCheckout(http::Context& c, int64_t fbID, const std::string& guid, carts::Cart& cart, int64_t orderID,
                    bool newOrder) {
  if (newOrder) cart.NotifyPartnersOfCheckoutDemotions(fbID);
  // Runs for a retry as well, because the earlier checkout may have stopped before the link was
  // made. A failure is only logged: the order is committed and can no longer be undone from here.
  if (NeedsDurableOrder(cart)) {
    if (auto st = SetOnlineOrderPointHistory(fbID, guid, orderID); !st) {
      logging::Warn(c.Ctx(), "Could not link online order to its point history", "error", st.error(), "cart_guid",
                    guid, "point_history_id", orderID);
    }
  }
  // Skipped on a retry: a first run that failed at the cart write below had already passed this
  // point, and repeating it would evaluate and notify twice for one order.
  if (newOrder) {
    tags::runAutoTagEvaluation(c.Ctx(), fbID, orderID);
    tags::notifyFamilyChangedAsync(fbID, {cart.Member->FamilyID});
  }
  // Until this write succeeds the stored cart is not marked complete. The 500 then invites another
  // checkout, which finds the order through orderOfCart and comes back here with newOrder false.
  cart.Status = carts::CartStatusPackingComplete;
  if (auto st = cart.UpdateInRedis(fbID, guid); !st) {
    return core::AbortLogged(c, 500, "Error updating cart in redis", "error", st.error(), "cart_guid", guid);
  }
  // Sent after the write, so a listener that reloads the cart on this event finds the new status.
  carts::sendCartNotification(fbID, carts::kEventCartUpdate, guid);
  c.AbortWithStatus(204);
}

}  // namespace

// Passing the gate means returning without writing a response. The cart loaded here is not kept
// for the handlers, which load their own through the packing list.
void EnsureCartExistsAndRequiresPackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto cart = carts::LoadOnlineCart(fbID, guid);
  if (!cart) {
    if (core::IsNil(cart.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error getting cart", "error", cart.error(), "cart_guid", guid);
  }
  if (cart->OnlineOrder || cart->FoodbankInitiatedReorder) return;
  return core::AbortLogged(c, 400, logging::Level::Warn, "Cart does not require packing list flow", "cart_guid", guid);
}

void CheckPermissionCreatePackingList(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CREATE_PACKING_LIST);
}
void CheckPermissionUpdatePackingList(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_EDIT_PACKING_LIST);
}
void CheckPermissionDeletePackingList(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_DELETE_PACKING_LIST);
}
void CheckPermissionCheckoutPackingList(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CHECKOUT_PACKING_LIST);
}

// Safe to repeat: the first call moves a submitted cart to packing and stores a list; a second
// call finds that list and answers 200 with it, without reaching the status check that would
// otherwise give 409.
void CreateNewPackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto existing = GetPackingListByID(fbID, guid);
  if (existing) {
    if (auto st = existing->LoadCart(fbID); !st) {
      return core::AbortLogged(c, 500, "Error refreshing cart on existing packing list", "error", st.error(),
                               "cart_guid", guid);
    }
    return answerList(c, fbID, *existing);
  }
  // Only a nil error means there is no list yet. Going on after any other error could replace a
  // list that exists but could not be read.
  if (!core::IsNil(existing.error())) {
    return core::AbortLogged(c, 500, "Error checking to see if packing list exists", "error", existing.error(),
                             "cart_guid", guid);
  }
  auto [list, loaded] = CreatePackingList(guid, fbID);
  if (!loaded) {
    if (core::IsNil(loaded.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error creating packing list", "error", loaded.error(), "cart_guid", guid);
  }
  // Checked before Save, so a refused cart keeps its stored status and no list is saved for it
  // here.
  if (list.Cart->Status != carts::CartStatusSubmitted) {
    logging::Warn(c.Ctx(), "Cart is not in a state where it can be packed", "cart_guid", guid, "cart_status",
                  list.Cart->Status);
    return answerCartState(c, list.Cart->Status);
  }
  // Set before Save so that the list is saved with its cart already in packing, the status
  // CheckoutPackingList_HTTP requires.
  list.Cart->Status = carts::CartStatusPacking;
  if (auto st = list.Save(fbID); !st) {
    return core::AbortLogged(c, 500, "Error saving packing list", "error", st.error(), "cart_guid", guid);
  }
  answerList(c, fbID, list);
}

void GetPackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto list = storedListOrAbort(c, fbID, guid);
  if (!list) return;
  if (auto st = list->LoadCart(fbID); !st) {
    // A vanished cart does not hide the list: it is logged and the list is answered with whatever
    // cart data it already holds. Other load errors still end in 500.
    if (!core::IsNil(st.error())) {
      return core::AbortLogged(c, 500, "Error refreshing cart", "error", st.error(), "cart_guid", guid);
    }
    logging::Warn(c.Ctx(), "Packing list exists but cart does not. Unable to refresh cart", "cart_guid", guid);
  }
  answerList(c, fbID, *list);
}

void UpdatePackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto list = storedListOrAbort(c, fbID, guid);
  if (!list) return;
  auto body = c.BindJSON<PackingList>();
  if (!body) return core::AbortLogged(c, 400, "Error binding packing list", "error", body.error(), "cart_guid", guid);
  // Checked before the stored list is touched, so a rejected update changes nothing. A body
  // without packed lines passes.
  if (body->ItemsPacked) {
    if (const auto* bad = negativeLine(*body->ItemsPacked)) {
      return core::AbortLogged(c, 400, logging::Level::Warn, "Negative quantity in packing list update", "cart_guid",
                               guid, "itemID", bad->ItemID, "qty", bad->Qty);
    }
  }
  // Logged before the assignment below, which overwrites the old lines and moves the new ones out
  // of the body.
  logging::Info(c.Ctx(), "Updating packing list", "old_list", nlohmann::ordered_json(*list), "new_list",
                nlohmann::ordered_json(*body));
  // Only the packed lines come from the body; time and packer are set here and the rest of the
  // stored list stays. A body without lines clears the stored ones, and checkout then gives the
  // cart's own lines.
  list->ItemsPacked = std::move(body->ItemsPacked);
  list->LastUpdate = base::Now();
  list->PackerID = volunteer->ID;
  const int64_t packed = list->ItemsPacked ? static_cast<int64_t>(list->ItemsPacked->size()) : 0;
  carts::markFirstItemAdded(list->Cart ? &*list->Cart : nullptr, packed);
  if (auto st = list->Save(fbID); !st) {
    return core::AbortLogged(c, 500, "Error saving packing list", "error", st.error(), "cart_guid", guid);
  }
  answerList(c, fbID, *list);
}

// Deleting a list that is not there answers 204 too, so the call can be repeated.
void DeletePackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto list = GetPackingListByID(fbID, guid);
  if (!list) {
    if (core::IsNil(list.error())) return c.AbortWithStatus(204);
    return core::AbortLogged(c, 500, "Error getting packing list", "error", list.error(), "cart_guid", guid);
  }
  // The status reset matters because starting the list moved the cart to packing, while
  // CreateNewPackingList_HTTP accepts only a submitted cart.
  if (auto st = list->Delete(fbID, /*resetStatus=*/true); !st) {
    return core::AbortLogged(c, 500, "Error deleting packing list", "error", st.error(), "cart_guid", guid);
  }
  c.AbortWithStatus(204);
}

void CheckoutPackingList_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto found = storedListOrAbort(c, fbID, guid);
  if (!found) return;
  PackingList& list = *found;
  if (auto st = list.LockToUser(volunteer->ID, kCheckoutLockTTL); !st) {
    return core::AbortLogged(c, 500, "Error locking packing list", "error", st.error(), "cart_guid", guid);
  }
  // Declared after the lock succeeded, so a failed attempt does not unlock, and after `found`, so
  // it is destroyed while the list still exists.
  UnlockOnReturn unlock{list};

  if (auto st = list.PrepCartForCheckout(fbID); !st) {
    return core::AbortLogged(c, 500, "Error preparing cart for checkout", "error", st.error(), "cart_guid", guid);
  }
  // Dereferenced unchecked, as are Member and Family below: preparation must have filled all
  // three.
  carts::Cart& cart = *list.Cart;
  // This flag is separate from the status value CartStatusSubmitted. A cart with the flag answers
  // 208; one merely at that status falls through to the 409 below.
  if (cart.Submitted) {
    logging::Warn(c.Ctx(), "Cart has already been submitted", "cart_guid", guid);
    return c.AbortWithStatus(208);
  }
  if (cart.Status != carts::CartStatusPacking) {
    logging::Warn(c.Ctx(), "Cart is not in a state where its packing can be finalized", "cart_guid", guid,
                  "cart_status", cart.Status);
    return answerCartState(c, cart.Status);
  }
  // Without packed lines the cart's own lines are what is given.
  std::vector<std::optional<carts::ItemInCart>> cartLines;
  // This copy only gives negativeLine the element type it expects; ProcessCart gets a null pointer
  // in this case, not these lines.
  if (!list.ItemsPacked && cart.Items) cartLines.assign(cart.Items->begin(), cart.Items->end());
  if (const auto* bad = negativeLine(list.ItemsPacked ? *list.ItemsPacked : cartLines)) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "Negative quantity in packing list; refusing checkout",
                             "cart_guid", guid, "itemID", bad->ItemID, "qty", bad->Qty);
  }

  auto tx = database::GetTx();
  if (!tx) return core::AbortLogged(c, 500, "Error getting database transaction", "error", tx.error());
  // The order carries the packer who last updated the list; the volunteer checking out only owns
  // the lock.
  cart.VolunteerID = list.PackerID;
  carts::clearWeightOverrideIfFeatureDisabled(c, cart);
  // Only the exact text "true" confirms; "1" or a missing argument does not.
  cart.ConfirmPartnerDemotion = c.Query("confirm_partner_demotion") == "true";
  families::Family& family = *cart.Member->Family;

  auto prior = orderOfCart(*tx, family.ID, guid);
  if (!prior) return core::AbortLogged(c, 500, "Error processing cart", "error", prior.error(), "cart_guid", guid);
  if (*prior) {
    // An earlier checkout made the order and could not write the cart back: finish that one.
    (void)tx->Rollback();
    logging::Warn(c.Ctx(), "Packing checkout already recorded an order for this cart; finishing the cart", "cart_guid",
                  guid, "point_history_id", **prior);
    return finishCheckout(c, fbID, guid, cart, **prior, /*newOrder=*/false);
  }

  std::vector<carts::ItemInCart> packed;
  if (list.ItemsPacked) {
    packed.reserve(list.ItemsPacked->size());
    for (const auto& l : *list.ItemsPacked) packed.push_back(*l);  // preparation refused null lines
  }
  // Absent and empty packed lines stay distinct: absent passes null, while an empty list passes a
  // pointer to zero lines.
  auto done = families::ProcessCart(family, cart, list.ItemsPacked ? &packed : nullptr, &*tx);
  if (!done) {
    // Must come before the general 500, since this error asks the client to confirm. Nothing is
    // committed, so the checkout can be sent again with the query argument set.
    if (carts::abortIfPartnerDemotionConfirmationRequired(c, done.error(), cart.PendingDemotionWarnings)) return;
    return core::AbortLogged(c, 500, "Error processing cart", "error", done.error(), "cart_guid", guid);
  }
  // Written in the order's transaction, so the order and its packing list are committed together
  // or not at all.
  if (auto st = list.SaveToDB(done->historyID, &*tx); !st) {
    return core::AbortLogged(c, 500, "Error saving packing list to DB", "error", st.error(), "cart_guid", guid);
  }
  if (auto st = tx->Commit(); !st) {
    return core::AbortLogged(c, 500, "Error committing database transaction", "error", st.error(), "cart_guid", guid);
  }
  // Only after the commit, because notifications and cart writes cannot be rolled back with the
  // transaction.
  finishCheckout(c, fbID, guid, cart, done->historyID, /*newOrder=*/true);
}

}  // namespace orders
