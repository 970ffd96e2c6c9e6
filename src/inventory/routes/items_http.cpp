// The item and item-group routes, the stock log route and the stock dashboard.
#include <utility>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "inventory/items_json.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/routes.h"
#include "inventory/routes/route_steps.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// Confirmation flags confirm only for the exact text "true".
bool flagIsTrue(const http::Context& c, std::string_view name) { return c.Query(name).value_or("") == "true"; }

// Turns a list into a JSON array through the element type's own to_json. The explicit array start
// makes an empty list come out as [] and not null.
template <class T>
nlohmann::ordered_json listJSON(const std::vector<T>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : v) out.push_back(e);
  return out;
}

}  // namespace

void getAllItemsForFoodbank_HTTP(http::Context& c) {
  // The answer is put together from separate reads: items, barcodes, groups and stock lots, joined
  // in memory by item id. If one of them fails the whole request is a 500, so a client never gets
  // a list with parts left out.
  const int64_t fbID = core::RequestFoodbankID(c);
  auto items = loadAllItemsForFoodbank_DB(fbID, false);
  if (!items) {
    return core::AbortLogged(c, 500, "Error loading itmes for foodbank", "error", items.error());
  }
  // Longer lists load their barcodes in one batch call, shorter ones item by item. The limit is
  // exclusive: 50 items go one by one, 51 go to the batch. Both ways work on the same list, so the
  // steps below need not know which ran.
  if (items->size() > 50) {
    if (auto st = batchLoadItemBarcodes(*items); !st) {
      return core::AbortLogged(c, 500, "Error batch loading items", "error", st.error());
    }
  } else if (auto st = loadBarcodesItemByItem(*items); !st) {
    return core::AbortLogged(c, 500, "Error loading barcodes for item", "error", st.error());
  }
  auto groups = getGroupsForItemsInFB_DB(fbID);
  if (!groups) {
    return core::AbortLogged(c, 500, "Error loading groups for foodbank items", "error", groups.error());
  }
  auto lots = GetInventoryMapForFoodBank_DB(fbID);
  if (!lots) {
    return core::AbortLogged(c, 500, "Error getting inventory map", "error", lots.error());
  }
  // Item ids are unique in the list, so each item takes its entries rather than a copy.
  for (auto& i : *items) {
    // Looking up with find leaves an item without an entry at its default and adds nothing to the
    // map, which operator[] would do.
    if (auto it = lots->find(i.ID); it != lots->end()) i.InventoryLocations = std::move(it->second);
    if (auto it = groups->find(i.ID); it != groups->end()) i.Groups = std::move(it->second);
  }
  // The text is made directly by itemsJSONText and sent as it is, without building a JSON tree for
  // the whole list first.
  c.JSONText(200, itemsJSONText(*items));
}

void getItemBarcodesForFoodbank_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto items = loadAllItemsForFoodbank_DB(fbID, false);
  if (!items) {
    return core::AbortLogged(c, 500, "Error loading items for foodbank", "error", items.error());
  }
  // The map is made from the items just read, so it covers only this foodbank's items.
  auto byCode = getBarcodeMapForFB(*items);
  if (!byCode) {
    return core::AbortLogged(c, 500, "Error getting barcode map", "error", byCode.error());
  }
  c.JSONText(200, barcodeMapJSONText(*byCode));
}

void handleUpdateItemInventory_HTTP(http::Context& c) {
  // Three cases come back: an error for text that is no number, a result marked not present, and a
  // real value.
  auto delta = core::getQueryStrAsInt(c, "delta");
  if (!delta) {
    return core::AbortLogged(c, 400, "Unable to get delta", "error", delta.error());
  }
  int64_t change = delta->value;
  // Only a missing delta becomes 1. An explicit delta=0 stays 0 and delta=-3 stays -3, which is
  // why presence is tested and not the value.
  if (!delta->present) {
    logging::Info(c.Ctx(), "Delta not set. Defaulting to 1");
    change = 1;
  }
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // Only the id is filled in; the other fields hold defaults and must not be taken for the stored
  // item. The foodbank and the volunteer are passed to the call separately.
  Item item{.ID = itemIDFromRequest(c)};
  if (auto st = item.ModifyInventory(change, core::RequestFoodbankID(c), v->ID); !st) {
    return core::AbortLogged(c, 500, "Error changing item inventory", "error", st.error());
  }
  c.Status(202);
}

void addItemToFoodbank_HTTP(http::Context& c) {
  auto item = c.BindJSON<Item>();
  if (!item) {
    return core::AbortLogged(c, 400, "Error getting item json", "error", item.error());
  }
  // Overwrites what the body may have carried: a posted ID of 7 is reset to 0, so the item is
  // saved as new, and the foodbank is that of the request. This has to come before the conflict
  // check and the save, which both use these fields.
  item->FbID = core::RequestFoodbankID(c);
  item->ID = 0;
  BarcodeConflictRequiredError conflict;
  // An item without barcodes is checked with an empty list. On an unconfirmed conflict the call
  // reports kBarcodeConflictRequired and the details go out as the 409 body; the client can then
  // repeat the request with confirmBarcodeConflict=true. Other texts, such as "1" or "True", do
  // not confirm.
  if (auto st = checkBarcodeConflicts(item->FbID, 0, item->Barcodes.value_or(std::vector<std::string>{}),
                                      flagIsTrue(c, "confirmBarcodeConflict"), &conflict);
      !st) {
    if (st.error().Is(kBarcodeConflictRequired)) {
      abortWithJSON(c, 409, conflict.Body());
      return;
    }
    return core::AbortLogged(c, 500, "Error checking barcode conflicts", "error", st.error());
  }
  if (auto st = item->SaveAsNew(); !st) {
    // A bad pack unit or rule set comes from the request itself, so it is answered 400 with the
    // error's own message; other errors are logged and answered 500.
    if (st.error().Is(ErrInvalidPackUnitForItem.kind) || st.error().Is(ErrInvalidRuleSet.kind)) {
      abortWithError(c, 400, st.error().message);
      return;
    }
    return core::AbortLogged(c, 500, "Error saving item", "error", st.error());
  }
  c.Status(202);
}

void handleItemUpdate_HTTP(http::Context& c) {
  const int64_t itemID = itemIDFromRequest(c);
  // The item as it stood before this request is taken from the context, where an earlier step has
  // to have put it. Its stock count is kept as oldPool for UpdateWithConfirm; without a stored
  // item that count is 0.
  auto stored = core::getContextObject<Item>(c, kItemOBJKey);
  const int64_t oldPool = stored ? stored->CurrentInventory : 0;
  auto item = c.BindJSON<Item>();
  if (!item) {
    return core::AbortLogged(c, 400, "Error getting item", "error", item.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // The ids of the request replace those in the body, so a body naming another item or foodbank
  // cannot redirect the update.
  item->ID = itemID;
  item->FbID = fbID;
  // The update has two confirmations with separate flags: confirm for the stock change,
  // confirmBarcodeConflict for the barcodes. Barcodes are checked first, so a request that needs
  // both gets the barcode 409 first and the stock 409 only once that is confirmed.
  const bool confirm = flagIsTrue(c, "confirm");
  BarcodeConflictRequiredError conflict;
  // The item's own id is passed here, where addItemToFoodbank_HTTP passes 0 because its item has
  // no id yet.
  if (auto st = checkBarcodeConflicts(fbID, itemID, item->Barcodes.value_or(std::vector<std::string>{}),
                                      flagIsTrue(c, "confirmBarcodeConflict"), &conflict);
      !st) {
    if (st.error().Is(kBarcodeConflictRequired)) {
      abortWithJSON(c, 409, conflict.Body());
      return;
    }
    return core::AbortLogged(c, 500, "Error checking barcode conflicts", "error", st.error(), "itemID", itemID);
  }
  logging::Info(c.Ctx(), "Preparing to update item", "item", nlohmann::ordered_json(*item));
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // Handed to the update to be filled in, and only read when the error is
  // kInventoryConfirmationRequired, where it supplies the 409 body.
  InventoryConfirmationRequiredError confirmation;
  if (auto st = item->UpdateWithConfirm(v->ID, fbID, oldPool, confirm, &confirmation); !st) {
    // The expected refusals are sorted out before the general 500: faulty input gives 400, a
    // missing confirmation 409. Only what remains is logged as a failure.
    if (st.error().Is(ErrInvalidPackUnitForItem.kind) || st.error().Is(ErrInvalidRuleSet.kind)) {
      abortWithError(c, 400, st.error().message);
      return;
    }
    if (st.error().Is(kInventoryConfirmationRequired)) {
      abortWithJSON(c, 409, confirmation.Body());
      return;
    }
    return core::AbortLogged(c, 500, "Error updating item", "error", st.error());
  }
  c.Status(202);
}

void handleItemDelete_HTTP(http::Context& c) {
  if (auto st = deleteItemByID_DB(itemIDFromRequest(c)); !st) {
    return core::AbortLogged(c, 500, "Error deleting item", "error", st.error());
  }
  c.Status(204);
}

void GetItemGroupsForFoodbank_HTTP(http::Context& c) {
  auto groups = getItemGroupsForFB_DB(core::RequestFoodbankID(c));
  if (!groups) {
    return core::AbortLogged(c, 500, "Error getting item groups for foodbank", "error", groups.error());
  }
  // The groups are taken by reference because LoadItems fills each one in place. There is one load
  // per group, and the first failure ends the request with no list sent.
  for (auto& g : *groups) {
    if (auto st = g.LoadItems(); !st) {
      return core::AbortLogged(c, 500, "Error loading items for item group", "error", st.error());
    }
  }
  answerJSON(c, 200, listJSON(*groups));
}

namespace {

// Creating and updating a group differ only in the store call, the failure text and the status.
template <class Store>
void saveItemGroup(http::Context& c, Store store, const char* failure, int status) {
  auto group = c.BindJSON<ItemGroup>();
  if (!group) {
    return core::AbortLogged(c, 400, "Error getting item group json", "error", group.error());
  }
  // Set before the rule set check, which compares the rule set against this foodbank, and before
  // the store, so a foodbank id in the body has no effect.
  group->FoodBankID = core::RequestFoodbankID(c);
  // A rule set that does not fit the foodbank is the client's mistake and gives 400; a check that
  // could not be made gives 500 under the caller's failure text. In both cases the store is not
  // called.
  if (auto st = checkRuleSetBelongsToFB_DB(group->RuleSetID, group->FoodBankID); !st) {
    if (st.error().Is(ErrInvalidRuleSet.kind)) {
      abortWithError(c, 400, st.error().message);
      return;
    }
    return core::AbortLogged(c, 500, failure, "error", st.error());
  }
  // The store gets the group by reference, so a change it makes to the group shows in the answer
  // below.
  if (auto st = store(*group); !st) {
    return core::AbortLogged(c, 500, failure, "error", st.error());
  }
  answerJSON(c, status, nlohmann::ordered_json(*group));
}

}  // namespace

void CreateItemGroup_HTTP(http::Context& c) {
  // Creating answers 201, updating 202; both send the group back.
  saveItemGroup(c, [](ItemGroup& g) { return createItemGroup_DB(g, nullptr); }, "Error creating item group", 201);
}

void UpdateItemGroup_HTTP(http::Context& c) {
  saveItemGroup(c, [](ItemGroup& g) { return updateItemGroup_DB(g, nullptr); }, "Error updating item group", 202);
}

namespace {

// Both ids are plain int64_t, so naming them keeps the item and the group from being swapped on
// the way to the store calls.
struct GroupMembership {
  int64_t item = 0;
  int64_t group = 0;
};

// Reads both ids from the path and gives the 400 itself when one cannot be read. On an empty
// result the caller must return without answering again. The item is read first, so with two bad
// ids only the item's is logged.
std::optional<GroupMembership> membershipFromPath(http::Context& c) {
  auto item = core::getPathParamAsInt(c, "itmID");
  if (!item) {
    logging::Error(c.Ctx(), "Error getting item id", "error", item.error());
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  auto group = core::getPathParamAsInt(c, "id");
  if (!group) {
    logging::Error(c.Ctx(), "Error getting item group id", "error", group.error());
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return GroupMembership{*item, *group};
}

}  // namespace

void AddItemToGroup_HTTP(http::Context& c) {
  auto m = membershipFromPath(c);
  if (!m) return;
  if (auto st = addItemToGroup_DB(m->item, m->group, nullptr); !st) {
    return core::AbortLogged(c, 500, "Error adding item to group", "error", st.error());
  }
  c.Status(202);
}

void RemoveItemFromGroup_HTTP(http::Context& c) {
  auto m = membershipFromPath(c);
  if (!m) return;
  if (auto st = removeItemFromGroup_DB(m->item, m->group, nullptr); !st) {
    return core::AbortLogged(c, 500, "Error removing item from group", "error", st.error());
  }
  c.Status(202);
}

void getInventoryTransactionHistory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto itemID = core::getQueryStrAsInt(c, "itemId");
  // The outer test guards the access to present, which exists only when the parse worked. A
  // missing itemId and an unreadable one are both 400, but the missing one is logged as a warning
  // under its own text.
  if (itemID && !itemID->present) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "itemId query param is required");
  }
  if (!itemID) {
    return core::AbortLogged(c, 400, "Invalid itemId param", "error", itemID.error());
  }
  auto start = core::getQueryStrAsInt64(c, "startDate");
  if (!start) {
    return core::AbortLogged(c, 400, "Invalid startDate param", "error", start.error());
  }
  auto end = core::getQueryStrAsInt64(c, "endDate");
  if (!end) {
    return core::AbortLogged(c, 400, "Invalid endDate param", "error", end.error());
  }
  // The type stays optional and goes on as given, so leaving it out differs from sending an empty
  // text.
  const std::optional<std::string> type = c.Query("type");
  auto page = core::getQueryStrAsInt(c, "page");
  if (!page) {
    return core::AbortLogged(c, 400, "Invalid page param", "error", page.error());
  }
  auto pageSize = core::getQueryStrAsInt(c, "pageSize");
  if (!pageSize) {
    return core::AbortLogged(c, 400, "Invalid pageSize param", "error", pageSize.error());
  }
  // Unreadable numbers were refused above, but out-of-range ones are corrected:
  // page=0&pageSize=500 becomes page 1 with 200 rows, and a missing or non-positive pageSize
  // becomes 50. The query therefore gets a page of at least 1 and a size from 1 to 200.
  const int64_t pageNo = page->present && page->value >= 1 ? page->value : 1;
  int64_t size = pageSize->present && pageSize->value >= 1 ? pageSize->value : 50;
  if (size > 200) size = 200;
  // A date that was left out is passed as nullopt, which keeps it apart from a date given as 0.
  auto result = getInventoryTransactions_DB(fbID, itemID->value,
                                            start->present ? std::optional<int64_t>(start->value) : std::nullopt,
                                            end->present ? std::optional<int64_t>(end->value) : std::nullopt, type,
                                            pageNo, size);
  if (!result) {
    return core::AbortLogged(c, 500, "Error querying inventory transactions", "foodbank_id", fbID, "item_id", itemID->value, "error", result.error());
  }
  answerJSON(c, 200, nlohmann::ordered_json(*result));
}

void getInventoryStats_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto stats = getInventoryStats_DB(fbID);
  if (!stats) {
    return core::AbortLogged(c, 500, "Error loading inventory stats", "error", stats.error(), "fbID", fbID);
  }
  answerJSON(c, 200, nlohmann::ordered_json(*stats));
}

void getLowStockItems_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto items = getLowStockItems_DB(fbID);
  if (!items) {
    return core::AbortLogged(c, 500, "Error loading low stock items", "error", items.error(), "fbID", fbID);
  }
  // The list sits under a key in an object, unlike the bare arrays of the other list routes. The
  // doubled braces matter: a pair that starts with a string is what makes nlohmann build an object
  // here.
  answerJSON(c, 200, nlohmann::ordered_json{{"low_stock_items", listJSON(*items)}});
}

}  // namespace inventory
