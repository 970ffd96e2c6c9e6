/*
 * Steps that run ahead of the cart handlers in a route's chain. The permission steps each hand one
 * fixed permission to accounts::CheckPermission, so a route picks its requirement by naming a
 * step. The household step turns the member id in the path into a household id kept on the
 * request, where later steps of the same chain can find it.
 */
#include "carts/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "families/family.h"
#include "http/http.h"

namespace carts {

void checkPermissionCheckoutCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CHECKOUT_CART); }
void checkPermissionCreateCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CREATE_CART); }
void checkPermissionGetCarts(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_GET_CARTS); }
void checkPermissionDeleteCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_CART); }
void checkPermissionUpdateCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_UPDATE_CART); }
void checkPermissionOverrideCartWeight(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_OVERRIDE_CART_WEIGHT);
}

void setFamilyIDFromClientID(http::Context& c) {
  auto memberID = core::getPathParamAsInt(c, "clientID");
  if (!memberID) return core::AbortLogged(c, 400, "Client ID not set", "error", memberID.error());
  auto member = families::getMemberByID_DB(*memberID, /*includeDeleted=*/false);
  if (!member) return core::AbortLogged(c, 500, "Error loading memeber", "error", member.error());
  // Reached only after both lookups succeeded, since each failure above aborts and returns without
  // setting a household id.
  core::SetRequestFamilyID(c, member->FamilyID);
}

}  // namespace carts
