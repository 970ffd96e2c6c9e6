// The routes of orders.
#include "orders/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "http/http.h"
#include "orders/routes/orders_http.h"
#include "orders/routes/pack_list.h"
#include "orders/routes/packing.h"
#include "orders/routes/reorder.h"

namespace orders {

// Binds the order, packing and point recalculation paths to chains of handlers, where the order of
// the arguments is the order of the steps. On a single order the permission check comes first,
// then the check that the order belongs to the food bank, and the acting handler stands behind
// both. Paths with a cart id turn the first two round, testing the cart before the permission.
void RegisterRoutes(core::RouteGroups& g) {
  // The one route here that names a pool to run on; the others pass handlers alone.
  g.requiresFoodbankSelection.GET("/orders", checkPermissionViewOrderHistory, http::RunOn{&http::WholeListPool},
                                  GetOrderHistoryForFB_HTTP);
  g.requiresFoodbankSelection.GET("/orders/:orderID", checkPermissionViewOrderHistory, ensureOrderBelongsToFoodbank,
                                  GetOrderByID_HTTP);
  // The recalculation follows the update as a second handler, so that it works from the changed
  // order; the delete route chains it the same way.
  g.requiresFoodbankSelection.PUT("/orders/:orderID", checkPermissionEditOrders, ensureOrderBelongsToFoodbank,
                                  updateOrder_HTTP, recalculateFamilyPoints_HTTP);
  g.requiresFoodbankSelection.DELETE("/orders/:orderID", checkPermissionEditOrders, ensureOrderBelongsToFoodbank,
                                     deleteOrder_HTTP, recalculateFamilyPoints_HTTP);
  g.requiresFoodbankSelection.POST("/orders/:orderID/reorder", checkPermissionReorderPreviousOrder,
                                   ensureOrderBelongsToFoodbank, reorderPreviousOrder_HTTP);
  g.requiresFoodbankSelection.GET("/packing", CheckPermissionGetPackingList, GetPackList_HTTP);
  // One cart's packing: the cart gate first, then the route's permission.
  g.requiresFoodbankSelection.GET("/packing/:cartID/new", EnsureCartExistsAndRequiresPackingList_HTTP,
                                  CheckPermissionCreatePackingList, CreateNewPackingList_HTTP);
  g.requiresFoodbankSelection.GET("/packing/:cartID", EnsureCartExistsAndRequiresPackingList_HTTP,
                                  CheckPermissionGetPackingList, GetPackingList_HTTP);
  g.requiresFoodbankSelection.PUT("/packing/:cartID", EnsureCartExistsAndRequiresPackingList_HTTP,
                                  CheckPermissionUpdatePackingList, UpdatePackingList_HTTP);
  g.requiresFoodbankSelection.DELETE("/packing/:cartID", EnsureCartExistsAndRequiresPackingList_HTTP,
                                     CheckPermissionDeletePackingList, DeletePackingList_HTTP);
  g.requiresFoodbankSelection.GET("/packing/:cartID/checkout", EnsureCartExistsAndRequiresPackingList_HTTP,
                                  CheckPermissionCheckoutPackingList, CheckoutPackingList_HTTP);
  // The same recalculation handler also ends the order edit and delete chains, so it must cope
  // with a path that carries :famID as well as one that carries :orderID.
  g.familyGroup.GET("/:famID/recalculatePoints", families::checkPermissionEditFamily,
                    families::VerifyFamilyBelongsToFoodbank_HTTP, recalculateFamilyPoints_HTTP);
}

}  // namespace orders
