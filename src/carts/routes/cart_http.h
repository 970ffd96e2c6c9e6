#pragma once
// The cart handlers: opening a member's cart, listing and reading carts, replacing their lines, the weight override, the
// status route with post-pack fulfilment, the barcode scan and recovery.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "carts/cart_locks.h"

namespace http {
class Context;
}

namespace carts {

// GET /api/:fbID/cart/new/:clientID: the member's open cart, or a new one; its GUID as plain text.
void createNewCart_HTTP(http::Context& c);
void getAllCarts_HTTP(http::Context& c);
void GetCartByID_HTTP(http::Context& c);
void UpdateCartItems_HTTP(http::Context& c);
void SetCartWeightOverride_HTTP(http::Context& c);
void UpdateCartStatus_HTTP(http::Context& c);
void scanBarcode_HTTP(http::Context& c);
void RecoverCart_HTTP(http::Context& c);

// The handlers' take of a cart's edit lock for the signed-in volunteer (5 s), released when the
// returned guard goes at the end of the request. Null after answering: 500 with errorMessage on a
// Redis error, 409 with heldMessage when another holder keeps it.
struct cartLockMessages {
  std::string_view error;
  std::string_view held;
  bool errorNamesCart = false;  // the error line carries "cartID" too
};
std::unique_ptr<CartLockRelease> lockCartForRequest(http::Context& c, const std::string& guid, int64_t volunteerID,
                                                         const cartLockMessages& messages);

}  // namespace carts
