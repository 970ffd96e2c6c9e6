// A lot's item and food bank: each is read by id on first use and kept on the record, so that later
// uses (and the record's copies' owners) see that first read; a missing row is an error that keeps
// nothing, so a later call reads again.
#include <gtest/gtest.h>

#include "core/redis.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "inventory/inventory.h"
#include "support/fixture.h"

namespace {

fixture::World& world() { return fixture::World::shared("inventory_lots"); }

inventory::Inventory lotOf(int64_t itemID, int64_t fbID) {
  inventory::Inventory lot;
  lot.ItemID = itemID;
  lot.FoodBankID = fbID;
  return lot;
}

TEST(LotLoaders, ItemIsReadOnceAndKeptMissingItemIsAnError) {
  auto& w = world();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  const int64_t fb = w.foodbank();
  const int64_t itemID =
      w.exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory) VALUES (?, 'Rice', 4, 1)", fb);
  w.exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, 'R1')", itemID);

  const auto lot = lotOf(itemID, fb);
  auto first = lot.GetItem();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->ID, itemID);
  EXPECT_EQ((*first)->Name, "Rice");
  EXPECT_EQ((*first)->FbID, fb);

  // The row renamed and then gone: the lot keeps the record it read, a new lot finds nothing.
  w.exec("UPDATE `{s}`.items SET name = 'Beans' WHERE id = ?", itemID);
  w.exec("DELETE FROM `{s}`.item_barcodes WHERE item_id = ?", itemID);
  w.exec("DELETE FROM `{s}`.items WHERE id = ?", itemID);
  auto again = lot.GetItem();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*again)->Name, "Rice");

  const auto orphan = lotOf(itemID, fb);
  auto missing = orphan.GetItem();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows.kind)) << missing.error().message;
  EXPECT_EQ(orphan.item_, nullptr);

  // Nothing was kept after the miss: once the row exists the same lot reads it.
  w.exec("INSERT INTO `{s}`.items (id, fbID, name, currentInventory, autoTrackInventory) VALUES (?, ?, 'Oats', 0, 1)",
         itemID, fb);
  auto found = orphan.GetItem();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)->Name, "Oats");
}

TEST(LotLoaders, FoodBankIsReadOnceAndKeptMissingFoodBankIsAnError) {
  auto& w = world();
  if (!w.skipReason().empty()) GTEST_SKIP() << w.skipReason();
  const int64_t fb = w.foodbank(fixture::FoodbankSpec{.name = fixture::uniqueName("Lot bank ")});
  auto redis = core::GetRedis();
  ASSERT_TRUE(redis);
  const std::vector<std::string> cacheKey{foodbanks::foodbankCacheKey(fb)};
  redis->Del(cacheKey);

  const auto lot = lotOf(0, fb);
  auto first = lot.GetFoodBank();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->ID, fb);
  const std::string name = (*first)->Name;

  // The row and its shared cached copy gone: the lot keeps the record it read, a new lot finds nothing.
  w.exec("DELETE FROM `{s}`.foodbank WHERE id = ?", fb);
  redis->Del(cacheKey);
  auto again = lot.GetFoodBank();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*again)->Name, name);

  const auto orphan = lotOf(0, fb);
  auto missing = orphan.GetFoodBank();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows.kind)) << missing.error().message;
  EXPECT_EQ(orphan.foodBank_, nullptr);
  redis->Del(cacheKey);
}

}  // namespace
