/*
 * Steps that run ahead of the inventory handlers and decide whether a request may go on. The
 * permission steps each pass the request to accounts::CheckPermission with one fixed permission.
 * The two ownership guards parse an id from the path, look it up, compare it with the request's
 * food bank, and then either abort with a status or call Next. The item guard also leaves its
 * findings in the request context, where itemIDFromRequest picks up the id for handlers further
 * down the chain.
 */
#include "inventory/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/request_params.h"
#include "database/database.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"

namespace inventory {

void checkPermissionViewScales(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_SCALES); }
void checkPermissionManageItemGroups(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ITEM_GROUPS);
}
void checkPermissionGetAllItems(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_GET_ALL_ITEMS); }
void checkPermissionUpdateItemInventory(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_UPDATE_ITEM_INVENTORY);
}
void checkPermissionEditItem(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_EDIT_ITEM); }
void checkPermissionDeleteItem(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_ITEM); }
void checkPermissionViewInventoryDashboard(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_INVENTORY_DASHBOARD);
}
void checkPermissionManagePackDefinitions(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PACK_DEFINITIONS);
}
void checkPermissionManageInventoryMode(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_INVENTORY_MODE);
}
void checkPermissionManageOutboundLocations(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_OUTBOUND_LOCATIONS);
}
void checkPermissionManageOutboundTransfers(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_OUTBOUND_TRANSFERS);
}
void checkPermissionManageBundles(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_BUNDLES); }
void checkPermissionManageMostNeededItems(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_MOST_NEEDED_ITEMS);
}
void checkPermissionCheckoutCart(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_CHECKOUT_CART); }
void checkPermissionViewItemStats(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_ITEM_STATS); }

// Three outcomes stop the request: an id that does not parse gives 400, a failed lookup 500, and
// an item of another food bank 403. Each path returns straight after the abort, so Next is reached
// only once ownership is confirmed.
void verifyItemBelongsToFB_HTTP(http::Context& c) {
  auto itemID = core::getPathParamAsInt(c, "itmID");
  if (!itemID) {
    logging::Error(c.Ctx(), "Item ID incorrect", "error", itemID.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = verifyItemBelongsToFB_DB(*itemID, fbID);
  if (!belongs) {
    logging::Error(c.Ctx(), "Error checking querying if item belongs to fB", "error", belongs.error());
    c.AbortWithStatus(500);
    return;
  }
  // The outer result says whether the lookup worked and the inner bool holds its answer, so both
  // must be tested, in this order.
  if (!*belongs) {
    logging::Warn(c.Ctx(), "Item does not belong to foodbank", "item_id", *itemID, "foodbank_id", fbID);
    c.AbortWithStatus(403);
    return;
  }
  if (auto item = getItemByID(*itemID, false); item) {
    // The name is stored before the item is moved into the context; the other way round it would
    // be read from a moved-from object.
    c.Set(std::string(kItemNameKey), item->Name);
    c.Set(std::string(kItemOBJKey), std::move(*item));
  } else {
    // A failed load is logged and the request continues with only the id stored, so a handler that
    // reads the item or its name must cope with those keys being absent.
    logging::Error(c.Ctx(), "Error loading item", "error", item.error());
  }
  c.Set(std::string(kItemIDKey), *itemID);
  c.Next();
}

void VerifyItemGroupBelongsToFoodBank(http::Context& c) {
  auto groupID = core::getPathParamAsInt(c, "id");
  if (!groupID) {
    logging::Error(c.Ctx(), "Error getting item group id", "error", groupID.error());
    c.AbortWithStatus(400);
    return;
  }
  auto group = getItemGroup_DB(*groupID);
  if (!group) {
    // Only the no-rows error means the group is missing and gives 404; other database errors
    // become 500.
    if (group.error().Is(database::ErrNoRows.kind)) {
      logging::Warn(c.Ctx(), "Item group does not exist", "group_id", *groupID);
      c.AbortWithStatus(404);
      return;
    }
    logging::Error(c.Ctx(), "Error getting item group", "error", group.error());
    c.AbortWithStatus(500);
    return;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // A group of another food bank gets the same 404 as a missing one, so the answer does not reveal
  // that the id exists. The log messages keep the two cases apart.
  if (group->FoodBankID != fbID) {
    logging::Warn(c.Ctx(), "Item group does not belong to foodbank", "group_id", *groupID, "foodbank_id", fbID);
    c.AbortWithStatus(404);
    return;
  }
  c.Next();
}

// The lookup type must match what the guard stored, int64_t. A missing value becomes 0 rather than
// an error, so routes whose handlers call this need verifyItemBelongsToFB_HTTP in front of them.
int64_t itemIDFromRequest(const http::Context& c) {
  auto id = core::getContextObject<int64_t>(c, kItemIDKey);
  return id ? *id : 0;
}

}  // namespace inventory
