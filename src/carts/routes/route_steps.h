#pragma once
// The steps of the cart routes: the permission checks, one fixed permission each.

namespace http {
class Context;
}

namespace carts {

void checkPermissionCheckoutCart(http::Context& c);  // 31 "Checkout Cart"
void checkPermissionGetCarts(http::Context& c);      // 43 "Get Existing carts"
void checkPermissionDeleteCart(http::Context& c);    // 44 "Delete Cart"

}  // namespace carts
