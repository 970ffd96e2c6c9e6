/*
 * Declares the function that wires up the inventory routes and the handlers it wires. The handlers
 * share one signature, taking the request context and returning nothing, so that they can be
 * chained after the guard steps; results and failures go out through the context. Several of them
 * depend on a guard having run first, so a handler should be attached to a route together with the
 * steps RegisterRoutes gives it.
 */
#pragma once
// The routes of the item catalogue and its stock, and their handlers.
namespace core {
// Forward declarations are enough here because both types are used only by reference, which keeps
// the routing and HTTP headers out of every includer.
struct RouteGroups;
}
namespace http {
class Context;
}

namespace inventory {

void RegisterRoutes(core::RouteGroups& g);

// Items and item groups.
void getAllItemsForFoodbank_HTTP(http::Context& c);
void getItemBarcodesForFoodbank_HTTP(http::Context& c);
void handleUpdateItemInventory_HTTP(http::Context& c);
void addItemToFoodbank_HTTP(http::Context& c);
void handleItemUpdate_HTTP(http::Context& c);
void handleItemDelete_HTTP(http::Context& c);
void GetItemGroupsForFoodbank_HTTP(http::Context& c);
void CreateItemGroup_HTTP(http::Context& c);
void UpdateItemGroup_HTTP(http::Context& c);
void AddItemToGroup_HTTP(http::Context& c);
void RemoveItemFromGroup_HTTP(http::Context& c);

// The stock log and the dashboard.
void getInventoryTransactionHistory_HTTP(http::Context& c);
void getInventoryStats_HTTP(http::Context& c);
void getLowStockItems_HTTP(http::Context& c);

// Pack definitions.
void getPackDefinitions_HTTP(http::Context& c);
void getPackDefinition_HTTP(http::Context& c);
void createPackDefinition_HTTP(http::Context& c);
void updatePackDefinition_HTTP(http::Context& c);
void deletePackDefinition_HTTP(http::Context& c);

// Stock movements and the mode.
void receiveInUnit_HTTP(http::Context& c);
// Shares its whole implementation with receiveInUnit_HTTP and differs only in a direction flag.
void distributeInUnit_HTTP(http::Context& c);
// Takes the optional query values "packUnitId" and "includeActive"; without a pack unit the
// figures are asked for with no unit set.
void getItemOnHandInUnit_HTTP(http::Context& c);
// Like packLot_HTTP, may answer 409 with a body that asks for confirmation; the request's Confirm
// field is passed on to the database call.
void breakLot_HTTP(http::Context& c);
void packLot_HTTP(http::Context& c);
void getInventoryMode_HTTP(http::Context& c);
void setInventoryMode_HTTP(http::Context& c);

// Outbound locations and transfers.
void getOutboundLocations_HTTP(http::Context& c);
void createOutboundLocation_HTTP(http::Context& c);
// A step that is placed before the update and delete handlers, not an endpoint of its own.
void loadOutboundLocation_HTTP(http::Context& c);
void updateOutboundLocation_HTTP(http::Context& c);
void deleteOutboundLocation_HTTP(http::Context& c);
void createOutboundTransfer_HTTP(http::Context& c);
void listOutboundTransfers_HTTP(http::Context& c);
// Also a step, used ahead of the single-transfer read and the soft delete.
void loadOutboundTransfer_HTTP(http::Context& c);
void getOutboundTransfer_HTTP(http::Context& c);
void softDeleteOutboundTransfer_HTTP(http::Context& c);

// Bundles.
void createBundle_HTTP(http::Context& c);
void getAllBundles_HTTP(http::Context& c);
void getBundleByID_HTTP(http::Context& c);
void updateBundle_HTTP(http::Context& c);
void deleteBundle_HTTP(http::Context& c);

// The most-needed list, scales and monthly-limited items.
void GetNeededItemsForFoodbank_HTTP(http::Context& c);
void GetAllNeededItemsForFoodbank_HTTP(http::Context& c);
void SetNeededItemsForFoodbank_HTTP(http::Context& c);
void getScalesForFoodbank_HTTP(http::Context& c);
void getScaleLastWeight_HTTP(http::Context& c);
void GetAllSpecialItemsForFB_HTTP(http::Context& c);
void GetSpecialItemHistoryMonth_HTTP(http::Context& c);
void getItemStats_HTTP(http::Context& c);

// Barcode label sheets.
void GetAllItemBarcodesPDF_HTTP(http::Context& c);
void GetCustomBarcodePDF_HTTP(http::Context& c);

// The low-stock digest's send hour.
void getLowStockDigestSettings_HTTP(http::Context& c);
void updateLowStockDigestSettings_HTTP(http::Context& c);

}  // namespace inventory
