#pragma once
// The steps this subsystem's route groups put before their handlers: permission checks, the item
// guard and the item-group guard.
#include <cstdint>
#include <string_view>

namespace http {
class Context;
}

namespace inventory {

void checkPermissionViewScales(http::Context& c);
void checkPermissionManageItemGroups(http::Context& c);
void checkPermissionGetAllItems(http::Context& c);
void checkPermissionUpdateItemInventory(http::Context& c);
void checkPermissionEditItem(http::Context& c);
void checkPermissionDeleteItem(http::Context& c);
void checkPermissionViewInventoryDashboard(http::Context& c);
void checkPermissionManagePackDefinitions(http::Context& c);
void checkPermissionManageInventoryMode(http::Context& c);
void checkPermissionManageOutboundLocations(http::Context& c);
void checkPermissionManageOutboundTransfers(http::Context& c);
void checkPermissionManageBundles(http::Context& c);
void checkPermissionManageMostNeededItems(http::Context& c);
void checkPermissionCheckoutCart(http::Context& c);
void checkPermissionViewItemStats(http::Context& c);

// Context keys the item guard fills.
inline constexpr std::string_view kItemIDKey = "itemID";      // int64_t
inline constexpr std::string_view kItemOBJKey = "itemOBJ";    // inventory::Item
inline constexpr std::string_view kItemNameKey = "itemName";  // std::string

// The path's "itmID" must name an item of the request's food bank (deleted items pass).
void verifyItemBelongsToFB_HTTP(http::Context& c);
// The path's "id" must name an item group of the request's food bank.
void VerifyItemGroupBelongsToFoodBank(http::Context& c);

// The path's "bundleID" must name a live bundle of the request's food bank (403 otherwise).
void verifyBundleBelongsToFB_HTTP(http::Context& c);
// The path's "id" must name a scale of the request's food bank; its id goes under "scaleID".
void verifyScaleBelongsToFoodbank_HTTP(http::Context& c);

// The item id the guard stored; 0 without the guard.
int64_t itemIDFromRequest(const http::Context& c);

}  // namespace inventory
