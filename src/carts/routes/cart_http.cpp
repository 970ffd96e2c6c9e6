// Opening a member's cart, reading carts, replacing their lines and the weight override.
#include "carts/routes/cart_http.h"

#include <algorithm>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/cart_telemetry.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_locks.h"
#include "carts/ops/cartCreate.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "families/family.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "orders/lists/cart_lists.h"

namespace carts {
namespace {

// The handlers below do not renew the lock, so the work between taking it and saving the cart has
// to stay well within this time.
constexpr std::chrono::seconds kEditLockTTL{5};
constexpr double kMaxWeightOverrideKG = 10000;

// The body of PUT items: only its lines count.
struct cartItemsRequest {
  std::vector<ItemInCart> items;
};
void from_json(const nlohmann::ordered_json& j, cartItemsRequest& r) {
  if (!j.is_object()) http::refuseBody("a cart must be a JSON object");
  // A missing or null "items" leaves the list empty, so the body {} is valid and removes all lines
  // from the cart.
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) r.items = it->get<std::vector<ItemInCart>>();
}

struct SetCartWeightOverrideRequest {
  // Empty for both a missing key and an explicit null; the handler stores it as it is, which
  // removes an earlier override.
  std::optional<double> WeightOverrideKG;
};
void from_json(const nlohmann::ordered_json& j, SetCartWeightOverrideRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  if (auto it = j.find("weightOverrideKG"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) {
      http::refuseBody("weightOverrideKG must be a number or null");
    }
    r.WeightOverrideKG = it->get<double>();
  }
}

// The list answer: stored carts keep their limits, but the list never shows them.
nlohmann::ordered_json cartsForListPayload(const std::vector<Cart>& carts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& cart : carts) {
    if (cart.EffectiveLimits.empty()) {
      out.push_back(cart);
      continue;
    }
    // The input is const and the limits must go, so a copy is cleared and sent. Carts without
    // limits take the branch above and are spared the copy.
    Cart copy = cart;
    copy.EffectiveLimits.clear();
    out.push_back(copy);
  }
  return out;
}

}  // namespace

// The cart is opened without an appointment. The client gets the bare GUID with 200 whether the
// cart is new or reused, but only a new one is announced, as reuse changes nothing for other
// screens.
void createNewCart_HTTP(http::Context& c) {
  auto memberID = core::getPathParamAsInt(c, "clientID");
  if (!memberID) return core::AbortLogged(c, 400, "Error getting client id as int", "error", memberID.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = families::verifyMemberBelongsToFB_DB(*memberID, fbID, /*includeDeleted=*/false);
  if (!belongs) return core::AbortLogged(c, 500, "Error verifying member", "error", belongs.error());
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Requested member is not a part of this foodbank!");
  }
  auto cart = createCartForMemberLinked(c.Ctx(), fbID, *memberID, nullptr);
  if (!cart) {
    return core::AbortLogged(c, 500, "Error creating cart for member", "error", cart.error(), "member_id", *memberID);
  }
  if (cart->Created) sendCartNotification(fbID, kEventCartCreated, cart->GUID);
  c.String(200, cart->GUID);
}

// Null means the response is already set and the caller must simply return. Otherwise the caller
// has to keep the guard in a local variable until the cart is saved; ignoring the result would
// destroy the guard at once.
std::unique_ptr<CartLockRelease> lockCartForRequest(http::Context& c, const std::string& guid, int64_t volunteerID,
                                                         const cartLockMessages& messages) {
  auto lock = tryAcquireCartLock(guid, volunteerID, kEditLockTTL);
  if (!lock) {
    // The flag changes only the log fields, adding the cart's GUID; the client sees the same 500
    // either way.
    if (messages.errorNamesCart) {
      core::AbortLogged(c, 500, messages.error, "error", lock.error(), "cartID", guid);
    } else {
      core::AbortLogged(c, 500, messages.error, "error", lock.error());
    }
    return nullptr;
  }
  if (!lock->acquired) {
    core::AbortLogged(c, 409, logging::Level::Warn, messages.held, "locked_by_user_id", lock->holder, "cartID", guid);
    return nullptr;
  }
  return std::make_unique<CartLockRelease>(guid, volunteerID);
}

// Each step takes over the list of the one before: stored carts, then online orders merged in,
// then appointments added. The limits are stripped last, so both earlier steps still see them.
void getAllCarts_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto carts = GetCartsForFoodbankNew(fbID);
  if (!carts) return core::AbortLogged(c, 500, "Error getting all carts", "error", carts.error());
  auto merged = orders::mergeOnlineOrdersIntoCartList(fbID, std::move(*carts));
  auto decorated = orders::decorateCartsWithAppointments(c.Ctx(), fbID, std::move(merged));
  c.JSON(200, cartsForListPayload(decorated));
}

void GetCartByID_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto cart = GetCartByID(fbID, c.Param("cartID"));
  if (!cart) return core::AbortLogged(c, 400, "Error getting cart by id", "error", cart.error());
  // The stored member may be stale: show the member and household as they are now.
  if (auto st = cart->LoadMemeber(); !st) return core::AbortLogged(c, 500, "Error gettig carts memeber", "error", st.error());
  // The lookup needs the FamilyID of the member loaded just above, so the order matters. Either
  // failure ends the request, and a 200 therefore carries both. The refreshed data goes only into
  // this answer; the stored cart is not written.
  auto family = families::getFamilyByID_DB(cart->Member->FamilyID);
  if (!family) return core::AbortLogged(c, 500, "Error loading member family for cart", "error", family.error());
  cart->Member->Family = std::make_shared<families::Family>(std::move(*family));
  c.JSON(200, nlohmann::ordered_json(*cart));
}

// The lines sent replace the stored ones as a whole: a line missing from the body is gone from the
// cart. The body is read only after the cart has proved editable, so a malformed body for a
// submitted cart is answered with the checked-out response and not with 400.
void UpdateCartItems_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto lock = lockCartForRequest(c, guid, vol->ID,
                                 {.error = "Error locking cart for update in redis",
                                  .held = "Update sent while cart is locked by another user"});
  if (!lock) return;
  auto cart = GetCartByID(fbID, guid);
  if (!cart) {
    if (core::IsNil(cart.error())) return respondCartGone(c, fbID, guid);
    return core::AbortLogged(c, 400, "Error getting cart by id", "error", cart.error());
  }
  // A true result ends the request here; false lets the edit go on with the cart.
  if (ensureCartRestoredForAction(c, fbID, guid, *cart)) return;
  // Tested before the general edit check, so that a submitted cart gets the specific checked-out
  // answer and not the plain 409 below.
  if (cart->Submitted) return respondCartCheckedOut(c, 409, fbID, guid, *cart);
  if (!cart->CanVolunteerEdit()) {
    return core::AbortLogged(c, 409, logging::Level::Warn,
                             "Update attempted for cart, but cart can not be edited in current state", "cart_id", guid,
                             "status", cart->Status);
  }
  auto body = c.BindJSON<cartItemsRequest>();
  if (!body) return core::AbortLogged(c, 400, "Error binding new cart to json", "error", body.error());
  // A negative quantity would credit points and raise stock at checkout: refused before anything
  // is written.
  for (const auto& line : body->items) {
    // One bad line refuses the whole update: with quantities 2, 0 and -1 nothing is saved,
    // although 0 by itself is allowed.
    if (line.Qty < 0) {
      return core::AbortLogged(c, 400, logging::Level::Warn, "Negative quantity in cart update", "cart_id", guid,
                               "itemID", line.ItemID, "qty", line.Qty);
    }
  }
  // The old count must be taken before the next line replaces the items. Three stored lines and
  // five sent ones give before 3 and after 5, which the telemetry call gets once the save has
  // worked.
  const int64_t before = cart->Items ? static_cast<int64_t>(cart->Items->size()) : 0;
  cart->Items = std::move(body->items);
  const int64_t after = static_cast<int64_t>(cart->Items->size());
  // Has to follow the replacement; run earlier, it would work on the lines about to be thrown away
  // and leave the new ones untouched by the limits.
  cart->applyEffectiveLimitsToItems();
  markFirstItemAdded(&*cart, after);
  cart->VolunteerID = vol->ID;
  cart->LastUpdated = base::Now();
  // Telemetry and the notification come only after a successful save, so a client that reloads on
  // the event finds the new lines.
  if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
    return core::AbortLogged(c, 500, "Error updating cart in redis", "error", st.error());
  }
  recordCartItemWrite(c.Ctx(), fbID, guid, &*cart, before, after, vol->ID);
  sendCartNotification(fbID, kEventCartUpdate, guid);
  c.AbortWithStatus(204);
}

// The flag is checked before the volunteer and the lock, so a request without the feature never
// takes the cart's lock. A missing flag and any value other than 1 are both a 403, told apart in
// the log.
void SetCartWeightOverride_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  constexpr std::string_view kFlag = "weightOverrideEnabled";
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, kFlag);
  if (!flag.found) return core::AbortLogged(c, 403, logging::Level::Info, "Feature flag not found", "flag", kFlag);
  if (flag.value != 1) return core::AbortLogged(c, 403, logging::Level::Info, "Feature flag is not enabled", "flag", kFlag);
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto lock = lockCartForRequest(c, guid, vol->ID,
                                 {.error = "Error locking cart for weight override update in redis",
                                  .held = "Weight override update sent while cart is locked by another user"});
  if (!lock) return;
  auto cart = GetCartByID(fbID, guid);
  if (!cart) {
    if (core::IsNil(cart.error())) return respondCartGone(c, fbID, guid);
    return core::AbortLogged(c, 400, "Error getting cart by id", "error", cart.error());
  }
  // A deleted cart is not restored: the override is kept on it for when it comes back.
  if (cart->Submitted) return respondCartCheckedOut(c, 409, fbID, guid, *cart);
  if (!cart->CanVolunteerEdit()) {
    return core::AbortLogged(c, 409, logging::Level::Warn,
                             "Weight override update attempted for cart, but cart can not be edited in current state",
                             "cart_id", guid, "status", cart->Status);
  }
  auto body = c.BindJSON<SetCartWeightOverrideRequest>();
  if (!body) return core::AbortLogged(c, 400, "Error binding weight override request to json", "error", body.error());
  // Both ends are allowed: 0 and 10000 pass, -1 and 10000.5 are refused. An empty value skips the
  // check, since it clears the override.
  if (body->WeightOverrideKG && (*body->WeightOverrideKG < 0 || *body->WeightOverrideKG > kMaxWeightOverrideKG)) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "Weight override value out of range", "cart_id", guid, "value",
                             *body->WeightOverrideKG);
  }
  // Zero and empty differ: 0 is stored as an override of zero kilograms, while empty leaves the
  // cart with no override.
  cart->WeightOverrideKG = body->WeightOverrideKG;
  cart->LastUpdated = base::Now();
  if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
    return core::AbortLogged(c, 500, "Error updating cart in redis", "error", st.error());
  }
  sendCartNotification(fbID, kEventCartUpdate, guid);
  c.AbortWithStatus(204);
}

}  // namespace carts
