// The item list and the barcode map written as text give the bytes of the items' to_json forms,
// with every optional part present and absent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/json_text.h"
#include "inventory/items_json.h"

namespace {

using inventory::Item;

std::vector<Item> sampleItems() {
  Item bare{.ID = 1, .FbID = 7, .Name = "Rice"};
  Item full{.ID = 2,
            .FbID = 7,
            .Name = "Caf\xc3\xa9 \"beans\"\n",
            .PointValue = 1.5,
            .CurrentInventory = -3,
            .Capacity = 40,
            .TrackInventory = true,
            .Barcodes = std::vector<std::string>{"A1", "B\\2"},
            .Limit = 2,
            .HasLimit = true,
            .WeightKG = 0.1,
            .AvailableOnline = true,
            .ReorderThreshold = 5,
            .DefaultPackUnitID = 9,
            .RuleSetID = 11,
            .IsDynamic = true,
            .RuleSetName = "Winter"};
  full.InventoryLocations.push_back(inventory::Inventory{.ID = 3, .Location = "Shelf", .ExpireUnix = 1700000000,
                                                         .Quantity = 4, .Capacity = 10, .ItemID = 2, .FoodBankID = 7,
                                                         .PackUnitID = 9});
  full.InventoryLocations.push_back(inventory::Inventory{.ID = 4, .Location = "", .ItemID = 2, .FoodBankID = 7});
  inventory::ItemGroup group{.ID = 5, .FoodBankID = 7, .Name = "Dry", .Description = "d", .HasLimit = true, .Limit = 3,
                             .Settings = 1, .RuleSetID = 11, .IsDynamic = true, .RuleSetName = "Winter"};
  group.Items = std::vector<Item>{bare};
  full.Groups = {group, inventory::ItemGroup{.ID = 6, .FoodBankID = 7, .Name = "Plain"}};
  Item noCodes = bare;
  noCodes.ID = 3;
  noCodes.Barcodes = std::vector<std::string>{};
  noCodes.PointValue = 100.0 / 3;
  return {bare, full, noCodes};
}

TEST(ItemsJSONText, MatchesToJSON) {
  const auto items = sampleItems();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::map<std::string, Item> byCode;
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& i : items) {
    list.push_back(i);
    byCode["code" + std::to_string(i.ID)] = i;
  }
  for (const auto& [code, i] : byCode) map[code] = i;
  EXPECT_EQ(inventory::itemsJSONText(items), http::DumpJSON(list));
  EXPECT_EQ(inventory::itemsJSONText({}), "[]");
  EXPECT_EQ(inventory::barcodeMapJSONText(byCode), http::DumpJSON(map));
  EXPECT_EQ(inventory::barcodeMapJSONText({}), "{}");
}

}  // namespace
