// The routes of the item catalogue and its stock.
#include "inventory/routes/routes.h"

#include "core/route_groups.h"
#include "families/routes/route_steps.h"
#include "http/http.h"
#include "inventory/routes/route_steps.h"

namespace inventory {

// Steps are listed in the order they are meant to run: permission first, then the guard that ties
// the path's id to the food bank, then the handler. Keeping that order puts the guard's database
// reads behind the permission check, and puts the context values in place before a handler reads
// them.
void RegisterRoutes(core::RouteGroups& g) {
  auto& t = g.requiresFoodbankSelection;
  // RunOn names http::WholeListPool for this list, the barcode list and the popular-items
  // statistics further down. The other routes here name no pool.
  t.GET("/items", checkPermissionGetAllItems, http::RunOn{&http::WholeListPool}, getAllItemsForFoodbank_HTTP);
  t.GET("/items/barcodes", checkPermissionGetAllItems, http::RunOn{&http::WholeListPool},
        getItemBarcodesForFoodbank_HTTP);
  t.GET("/items/barcodes/pdf", checkPermissionGetAllItems, GetAllItemBarcodesPDF_HTTP);
  t.POST("/items/barcodes/custom-pdf", checkPermissionGetAllItems, GetCustomBarcodePDF_HTTP);
  // The item id is the first path segment here, not the one after "/item", but it keeps the name
  // "itmID" because the guard looks it up by that name.
  t.PUT("/:itmID/Inventory", checkPermissionUpdateItemInventory, verifyItemBelongsToFB_HTTP,
        handleUpdateItemInventory_HTTP);
  t.POST("/item", checkPermissionEditItem, addItemToFoodbank_HTTP);
  t.POST("/item/:itmID", checkPermissionEditItem, verifyItemBelongsToFB_HTTP, handleItemUpdate_HTTP);
  t.DELETE("/item/:itmID", checkPermissionDeleteItem, verifyItemBelongsToFB_HTTP, handleItemDelete_HTTP);

  g.itemGroups.GET("", GetItemGroupsForFoodbank_HTTP);
  g.itemGroups.POST("", CreateItemGroup_HTTP);
  g.itemGroups.POST("/:id", VerifyItemGroupBelongsToFoodBank, UpdateItemGroup_HTTP);
  // Both guards are needed because the path carries two ids: one reads "id" for the group, the
  // other "itmID" for the item. With only one of them, the other id would reach the handler
  // unchecked by these steps.
  g.itemGroups.PUT("/:id/:itmID", VerifyItemGroupBelongsToFoodBank, verifyItemBelongsToFB_HTTP, AddItemToGroup_HTTP);
  g.itemGroups.DELETE("/:id/:itmID", VerifyItemGroupBelongsToFoodBank, verifyItemBelongsToFB_HTTP,
                      RemoveItemFromGroup_HTTP);

  t.GET("/inventory/transactions", getInventoryTransactionHistory_HTTP);
  t.GET("/inventory/stats", checkPermissionViewInventoryDashboard, getInventoryStats_HTTP);
  t.GET("/inventory/low-stock", checkPermissionViewInventoryDashboard, getLowStockItems_HTTP);

  // The guard reads "itmID", which none of the pack paths below contain, so the prefix of g.packs
  // has to supply it. Reading definitions takes the catalogue permission, while changing them
  // takes the pack-definition one.
  g.packs.GET("", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP, getPackDefinitions_HTTP);
  g.packs.GET("/:packID", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP, getPackDefinition_HTTP);
  g.packs.POST("", checkPermissionManagePackDefinitions, verifyItemBelongsToFB_HTTP, createPackDefinition_HTTP);
  g.packs.PUT("/:packID", checkPermissionManagePackDefinitions, verifyItemBelongsToFB_HTTP,
              updatePackDefinition_HTTP);
  g.packs.DELETE("/:packID", checkPermissionManagePackDefinitions, verifyItemBelongsToFB_HTTP,
                 deletePackDefinition_HTTP);

  // Receive, distribute and on-hand take their item id from the guard through itemIDFromRequest,
  // so dropping the guard would make them work on item 0.
  t.POST("/item/:itmID/receive", checkPermissionUpdateItemInventory, verifyItemBelongsToFB_HTTP, receiveInUnit_HTTP);
  t.POST("/item/:itmID/distribute", checkPermissionUpdateItemInventory, verifyItemBelongsToFB_HTTP,
         distributeInUnit_HTTP);
  t.GET("/item/:itmID/onhand", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP, getItemOnHandInUnit_HTTP);
  // Break and pack have no item in the path: the request body names a source lot, and the handlers
  // pass the food bank along with it to the database call.
  t.POST("/inventory/break", checkPermissionUpdateItemInventory, breakLot_HTTP);
  t.POST("/inventory/pack", checkPermissionUpdateItemInventory, packLot_HTTP);
  t.GET("/inventory/mode", checkPermissionGetAllItems, getInventoryMode_HTTP);
  t.PUT("/inventory/mode", checkPermissionManageInventoryMode, setInventoryMode_HTTP);

  // A GET of "/outbound/locations" also fits the pattern "/outbound/:id" below, so the literal
  // path has to win in the router.
  t.GET("/outbound/locations", getOutboundLocations_HTTP);
  t.POST("/outbound/location", checkPermissionManageOutboundLocations, createOutboundLocation_HTTP);
  // The load step stands before both handlers that change an existing location; creating one has
  // no id to load and goes without it.
  t.POST("/outbound/location/:id", checkPermissionManageOutboundLocations, loadOutboundLocation_HTTP,
         updateOutboundLocation_HTTP);
  t.DELETE("/outbound/location/:id", checkPermissionManageOutboundLocations, loadOutboundLocation_HTTP,
           deleteOutboundLocation_HTTP);
  t.POST("/outbound", checkPermissionManageOutboundTransfers, createOutboundTransfer_HTTP);
  t.GET("/outbound", checkPermissionManageOutboundTransfers, listOutboundTransfers_HTTP);
  // As with locations, the load step precedes each handler that works on one existing transfer,
  // while create and list skip it.
  t.GET("/outbound/:id", checkPermissionManageOutboundTransfers, loadOutboundTransfer_HTTP, getOutboundTransfer_HTTP);
  t.DELETE("/outbound/:id", checkPermissionManageOutboundTransfers, loadOutboundTransfer_HTTP,
           softDeleteOutboundTransfer_HTTP);

  t.POST("/bundles", checkPermissionManageBundles, createBundle_HTTP);
  t.GET("/bundles", checkPermissionManageBundles, getAllBundles_HTTP);
  t.GET("/bundles/:bundleID", checkPermissionManageBundles, getBundleByID_HTTP);
  t.PUT("/bundles/:bundleID", checkPermissionManageBundles, verifyBundleBelongsToFB_HTTP, updateBundle_HTTP);
  t.DELETE("/bundles/:bundleID", checkPermissionManageBundles, verifyBundleBelongsToFB_HTTP, deleteBundle_HTTP);

  // This list hangs on publicFoodbankGroup, while the "/all" variant and the write sit in the food
  // bank selection group behind the most-needed permission.
  g.publicFoodbankGroup.GET("/neededItems", GetNeededItemsForFoodbank_HTTP);
  t.GET("/neededItems/all", checkPermissionManageMostNeededItems, GetAllNeededItemsForFoodbank_HTTP);
  t.POST("/neededItems", checkPermissionManageMostNeededItems, SetNeededItemsForFoodbank_HTTP);

  g.scales.GET("", getScalesForFoodbank_HTTP);
  // The scale's id does not appear in this path, so it has to come from the group, as the item id
  // does for packs.
  g.scaleByID.GET("/weight", getScaleLastWeight_HTTP);

  t.GET("/specialItems", checkPermissionGetAllItems, GetAllSpecialItemsForFB_HTTP);
  // One household's history is gated by the checkout permission, and the guard from the families
  // subsystem stands before the handler because the path names a family.
  t.GET("/specialItems/:famID", checkPermissionCheckoutCart, families::VerifyFamilyBelongsToFoodbank_HTTP,
        GetSpecialItemHistoryMonth_HTTP);
  g.fbStats.GET("/items/popular", checkPermissionViewItemStats, http::RunOn{&http::WholeListPool}, getItemStats_HTTP);

  // Viewing these settings takes the dashboard permission, but changing them takes the
  // stock-update permission, so a volunteer may hold one without the other.
  t.GET("/inventory/lowStockDigestSettings", checkPermissionViewInventoryDashboard, getLowStockDigestSettings_HTTP);
  t.PUT("/inventory/lowStockDigestSettings", checkPermissionUpdateItemInventory, updateLowStockDigestSettings_HTTP);
}

}  // namespace inventory
