// The barcode and group loaders put their rows in order themselves: each item's barcodes in the
// order they were added, each item's groups in id order, exactly as the ordered statements they
// replace gave them, over rows added out of order, shared codes, deleted items and another food
// bank's rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/database.h"
#include "inventory/inventory.h"
#include "support/fixture.h"

namespace {

// The world of the lot loaders' tests: in-process loaders read the schema the pool opened on first.
fixture::World& loadersWorld() { return fixture::World::shared("inventory_lots"); }

struct LoaderCatalogue {
  int64_t fb = 0, other = 0;
  int64_t rice = 0, beans = 0, bare = 0, gone = 0, foreign = 0;
  int64_t dry = 0, canned = 0, foreignGroup = 0;
};

// Barcodes and memberships are added in an order that is neither the item's nor the group's.
LoaderCatalogue seedCatalogue(fixture::World& w) {
  LoaderCatalogue c;
  c.fb = w.foodbank();
  c.other = w.foodbank();
  auto item = [&](int64_t fb, const char* name, int64_t deletedAt = 0) {
    return w.exec("INSERT INTO `{s}`.items (fbID, name, deletedAt) VALUES (?, ?, ?)", fb, name, deletedAt);
  };
  c.rice = item(c.fb, "Rice");
  c.beans = item(c.fb, "Beans");
  c.bare = item(c.fb, "Bare");
  c.gone = item(c.fb, "Gone", 1700000000);
  c.foreign = item(c.other, "Foreign");
  auto code = [&](int64_t itemID, const char* barcode) {
    w.exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, ?)", itemID, barcode);
  };
  code(c.beans, "Z9");
  code(c.rice, "R2");
  code(c.beans, "SHARED");
  code(c.rice, "R1");
  code(c.rice, "SHARED");
  code(c.rice, "R2");
  code(c.gone, "GONE");
  code(c.foreign, "SHARED");
  code(c.beans, " lead");
  auto group = [&](int64_t fb, const char* name) {
    return w.exec("INSERT INTO `{s}`.itemGroups (fbID, Name, Description) VALUES (?, ?, 'd')", fb, name);
  };
  c.dry = group(c.fb, "Dry");
  c.canned = group(c.fb, "Canned");
  c.foreignGroup = group(c.other, "Theirs");
  auto member = [&](int64_t itemID, int64_t groupID) {
    w.exec("INSERT INTO `{s}`.item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", itemID, groupID);
  };
  member(c.rice, c.canned);
  member(c.rice, c.foreignGroup);
  member(c.rice, c.dry);
  member(c.beans, c.dry);
  member(c.gone, c.canned);
  member(c.gone, c.dry);
  member(c.foreign, c.foreignGroup);
  return c;
}

// What the ordered statement gave: (item id, barcode) rows ordered by item and then row id.
std::vector<std::pair<int64_t, std::string>> orderedBarcodes(const std::vector<int64_t>& ids) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto db = database::GetDB(true);
  EXPECT_TRUE(db);
  for (int64_t id : ids) {
    auto rows = (*db)->Query("SELECT item_id, barcode FROM item_barcodes WHERE item_id = ? ORDER BY item_id, id", id);
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::pair<int64_t, std::string> r;
      EXPECT_TRUE(rows->Scan(r.first, r.second));
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(ItemLoaders, BarcodesInTheOrderTheyWereAdded) {
  auto& w = loadersWorld();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  const LoaderCatalogue c = seedCatalogue(w);
  const std::map<int64_t, std::vector<std::string>> want{
      {c.rice, {"R2", "R1", "SHARED", "R2"}}, {c.beans, {"Z9", "SHARED", " lead"}}, {c.bare, {}}, {c.gone, {"GONE"}}};

  // Item by item and in one statement; the live items of the food bank and, as a caller may give
  // any items, a deleted one.
  std::vector<inventory::Item> batch;
  for (const auto& [id, codes] : want) {
    inventory::Item one{.ID = id};
    ASSERT_TRUE(one.loadBarcodes());
    EXPECT_EQ(one.Barcodes, codes) << id;
    batch.push_back(inventory::Item{.ID = id});
  }
  batch.push_back(inventory::Item{.ID = c.rice});  // the same item twice gets its codes twice
  ASSERT_TRUE(inventory::batchLoadItemBarcodes(batch));
  for (const auto& i : batch) EXPECT_EQ(i.Barcodes, want.at(i.ID)) << i.ID;

  // The map: the highest item id among the given items wins a shared code; codes of items not
  // given (the other food bank's) do not appear.
  std::vector<inventory::Item> items;
  std::vector<int64_t> ids;
  for (int64_t id : {c.beans, c.rice, c.bare}) {
    items.push_back(inventory::Item{.ID = id, .Name = "n" + std::to_string(id)});
    ids.push_back(id);
  }
  auto byCode = inventory::getBarcodeMapForFB(items);
  ASSERT_TRUE(byCode) << byCode.error().message;
  std::map<std::string, int64_t> got;
  for (const auto& [code, item] : *byCode) {
    got[code] = item.ID;
    EXPECT_EQ(item.Name, "n" + std::to_string(item.ID));
  }
  const std::map<std::string, int64_t> wantMap{
      {"R1", c.rice}, {"R2", c.rice}, {"SHARED", c.beans}, {"Z9", c.beans}, {" lead", c.beans}};
  EXPECT_EQ(got, wantMap);

  // Both agree with the ordered statement row for row.
  std::map<int64_t, std::vector<std::string>> fromOrdered;
  for (auto& [id, code] : orderedBarcodes({c.rice, c.beans, c.bare, c.gone})) fromOrdered[id].push_back(code);
  for (const auto& [id, codes] : want) {
    if (!codes.empty()) {
      EXPECT_EQ(fromOrdered.at(id), codes) << id;
    }
  }

  std::vector<inventory::Item> noItems;
  EXPECT_TRUE(inventory::batchLoadItemBarcodes(noItems));
  auto none = inventory::getBarcodeMapForFB({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ItemLoaders, EachItemsGroupsInIDOrder) {
  auto& w = loadersWorld();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  const LoaderCatalogue c = seedCatalogue(w);
  auto groups = inventory::getGroupsForItemsInFB_DB(c.fb);
  ASSERT_TRUE(groups) << groups.error().message;
  std::map<int64_t, std::vector<int64_t>> got;
  for (const auto& [itemID, list] : *groups) {
    for (const auto& g : list) {
      got[itemID].push_back(g.ID);
      EXPECT_EQ(g.Description, "d");
    }
  }
  // Deleted items keep their memberships; a group of another food bank is listed as it is linked.
  const std::map<int64_t, std::vector<int64_t>> want{
      {c.rice, {c.dry, c.canned, c.foreignGroup}}, {c.beans, {c.dry}}, {c.gone, {c.dry, c.canned}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(groups->at(c.rice).back().FoodBankID, c.other);

  auto empty = inventory::getGroupsForItemsInFB_DB(w.foodbank());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
