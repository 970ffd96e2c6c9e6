// The routes of carts, all under /api/:fbID/cart behind the tenant chain.
#include "carts/routes/routes.h"

#include "carts/routes/cart_http.h"
#include "carts/routes/checkout_http.h"
#include "carts/routes/route_steps.h"
#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "http/http.h"

namespace carts {

// Steps are listed in running order, with the permission check first on each route, so that a
// request is checked before any cart work starts.
void RegisterRoutes(core::RouteGroups& g) {
  // The order matters: setFamilyIDFromClientID puts the household on the request, the points step
  // needs it there, and the cart is created last.
  g.cartGroup.GET("/new/:clientID", checkPermissionCreateCart, setFamilyIDFromClientID,
                  families::resetMonthlyPointsIfNeedForFamily_HTTP, createNewCart_HTTP);
  g.cartGroup.GET("/all", checkPermissionGetCarts, getAllCarts_HTTP);
  g.cartGroup.GET("/:cartID", checkPermissionGetCarts, GetCartByID_HTTP);
  g.cartGroup.PUT("/:cartID", checkPermissionUpdateCart, UpdateCartItems_HTTP);
  g.cartGroup.PUT("/:cartID/weightOverride", checkPermissionOverrideCartWeight, SetCartWeightOverride_HTTP);
  // Guarded by the update permission although it is a GET.
  g.cartGroup.GET("/:cartID/status/:status", checkPermissionUpdateCart, UpdateCartStatus_HTTP);
  g.cartGroup.POST("/:cartID/scan", checkPermissionUpdateCart, scanBarcode_HTTP);
  // Recovering asks for the permission to create carts, not the one to update them.
  g.cartGroup.POST("/:cartID/recover", checkPermissionCreateCart, RecoverCart_HTTP);
  g.cartGroup.GET("/checkout/:cartID", checkPermissionCheckoutCart, checkoutCart_HTTP);
  g.cartGroup.GET("/deleted", checkPermissionGetCarts, GetDeletedCarts_HTTP);
  g.cartGroup.DELETE("/:cartID", checkPermissionDeleteCart, DeleteCart_HTTP);
  g.cartGroup.POST("/:cartID/restore", checkPermissionGetCarts, RestoreCart_HTTP);
}

}  // namespace carts
