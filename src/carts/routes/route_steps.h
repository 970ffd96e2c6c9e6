#pragma once
// The steps of the cart routes: the permission checks, one fixed permission each, and the step
// that puts a member's household under the request for the points step after it.

namespace http {
class Context;
}

namespace carts {

void checkPermissionCheckoutCart(http::Context& c);        // 31 "Checkout Cart"
void checkPermissionCreateCart(http::Context& c);          // 42 "Create new cart"
void checkPermissionGetCarts(http::Context& c);            // 43 "Get Existing carts"
void checkPermissionDeleteCart(http::Context& c);          // 44 "Delete Cart"
void checkPermissionUpdateCart(http::Context& c);          // 45 "Update Cart Items"
void checkPermissionOverrideCartWeight(http::Context& c);  // 84 "Override Cart Weight"

// The live member ":clientID" (400 when not a number, 500 when missing or deleted); its household
// id under the request (core::SetRequestFamilyID).
void setFamilyIDFromClientID(http::Context& c);

}  // namespace carts
