#include "carts/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "http/http.h"

namespace carts {

void checkPermissionCheckoutCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CHECKOUT_CART); }
void checkPermissionGetCarts(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_GET_CARTS); }
void checkPermissionDeleteCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_CART); }

}  // namespace carts
