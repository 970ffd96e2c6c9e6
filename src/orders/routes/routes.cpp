// The routes of orders.
#include "orders/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "orders/routes/orders_http.h"
#include "orders/routes/pack_list.h"
#include "orders/routes/reorder.h"

namespace orders {

void RegisterRoutes(core::RouteGroups& g) {
  g.requiresFoodbankSelection.GET("/orders", checkPermissionViewOrderHistory, GetOrderHistoryForFB_HTTP);
  g.requiresFoodbankSelection.GET("/orders/:orderID", checkPermissionViewOrderHistory, ensureOrderBelongsToFoodbank,
                                  GetOrderByID_HTTP);
  g.requiresFoodbankSelection.PUT("/orders/:orderID", checkPermissionEditOrders, ensureOrderBelongsToFoodbank,
                                  updateOrder_HTTP, recalculateFamilyPoints_HTTP);
  g.requiresFoodbankSelection.DELETE("/orders/:orderID", checkPermissionEditOrders, ensureOrderBelongsToFoodbank,
                                     deleteOrder_HTTP, recalculateFamilyPoints_HTTP);
  g.requiresFoodbankSelection.POST("/orders/:orderID/reorder", checkPermissionReorderPreviousOrder,
                                   ensureOrderBelongsToFoodbank, reorderPreviousOrder_HTTP);
  g.requiresFoodbankSelection.GET("/packing", CheckPermissionGetPackingList, GetPackList_HTTP);
  g.familyGroup.GET("/:famID/recalculatePoints", families::checkPermissionEditFamily,
                    families::VerifyFamilyBelongsToFoodbank_HTTP, recalculateFamilyPoints_HTTP);
}

}  // namespace orders
