// Loading a cart's item details in two reads gives each line what the read of that line alone gives
// (the food-bank check, then the item with its barcodes), and refuses the same line.
#include <gtest/gtest.h>

#include "carts/cart.h"
#include "inventory/inventory.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mustExec;

// The line-by-line load: the food-bank check, then the single item read.
base::Status loadLineByLine(carts::Cart& cart, std::optional<int64_t> fbID) {
  // The check comes before the read, so another food bank's item is refused without being read. A
  // failure returns before line.Item is assigned, which leaves that line as it was.
  const auto load = [&](carts::ItemInCart& line) -> base::Status {
    if (fbID) {
      auto belongs = inventory::verifyItemBelongsToFB_DB(line.ItemID, *fbID);
      if (!belongs) return base::Fail(belongs.error());
      if (!*belongs) return base::Fail(carts::ErrItemFoodbankRelation);
    }
    auto item = inventory::getItemByID(line.ItemID, /*includeDisabledLimit=*/false);
    if (!item) return base::Fail(item.error());
    line.Item = std::move(*item);
    return {};
  };
  // Items is optional, so a cart without a list goes straight to the removed lines.
  if (cart.Items) {
    for (auto& line : *cart.Items) {
      if (auto st = load(line); !st) return st;
    }
  }
  // Removed lines come second. With a bad line in both lists, the error is the one from Items, and
  // no removed line has been loaded by then.
  for (auto& line : cart.RecoveryRemovedItems) {
    if (auto st = load(line); !st) return st;
  }
  return {};
}

// Renders the loaded items as one string, so two carts can be compared in full. A line whose item
// was not loaded becomes null and still holds its place.
std::string linesOf(const carts::Cart& cart) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  const auto add = [&](const carts::ItemInCart& l) {
    j.push_back(l.Item ? nlohmann::ordered_json(*l.Item) : nlohmann::ordered_json(nullptr));
  };
  if (cart.Items) std::ranges::for_each(*cart.Items, add);
  // The marker separates the two lists. Without it, an item loaded on the last cart line and one
  // loaded on the first removed line could look the same.
  j.push_back("recovery-removed");
  std::ranges::for_each(cart.RecoveryRemovedItems, add);
  return j.dump();
}

TEST(CartItems, TwoReadsGiveWhatEachLineReadGives) {
  auto schema = testsupport::FreshSchema("carts");
  if (!schema) GTEST_SKIP() << schema.error().message;
  const int64_t fb = mustExec("INSERT INTO foodbank (Name) VALUES ('Pantry')");
  const int64_t other = mustExec("INSERT INTO foodbank (Name) VALUES ('Other')");
  const auto item = [](int64_t fbID, const char* name, int64_t deletedAt = 0) {
    return mustExec("INSERT INTO items (fbID, name, pointValue, currentInventory, autoTrackInventory, deletedAt) "
                    "VALUES (?, ?, 2, 7, 1, ?)",
                    fbID, name, deletedAt);
  };
  const int64_t coded = item(fb, "Rice"), limited = item(fb, "Oil"), switchedOff = item(fb, "Tea");
  // The foreign item is the last row inserted, so an ID 1000 above it matches none of the items
  // made here.
  const int64_t deleted = item(fb, "Gone", 1700000000), foreign = item(other, "Theirs"), unknown = foreign + 1000;
  // One item has two barcodes, inserted out of alphabetical order, the deleted item has one and
  // the others have none.
  mustExec("INSERT INTO item_barcodes (item_id, barcode) VALUES (?, 'b2'), (?, 'a1'), (?, 'c3')", coded, coded,
           deleted);
  mustExec("INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (?, 3), (?, 0)", limited, switchedOff);

  struct Case {
    const char* name;
    std::vector<int64_t> lines, removed;
    std::optional<int64_t> fbID;
    bool refused;  // ErrItemFoodbankRelation
  };
  const std::vector<Case> cases = {
      {"empty cart", {}, {}, fb, false},
      {"one line", {coded}, {}, fb, false},
      {"many lines, one item on two, a deleted item, limits on and off",
       {coded, limited, deleted, coded, switchedOff}, {limited}, fb, false},
      {"another food bank's item after two lines", {coded, limited, foreign, deleted}, {}, fb, true},
      {"an unknown item", {coded, unknown}, {}, fb, true},
      {"another food bank's item among the recovery-removed lines", {coded}, {deleted, foreign}, fb, true},
      {"without a food bank, any food bank's item", {foreign, coded, deleted}, {foreign}, std::nullopt, false},
      {"without a food bank, an unknown item", {coded, unknown, limited}, {}, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    carts::Cart cart;
    cart.Items.emplace();
    for (int64_t id : tc.lines) cart.Items->push_back({.ItemID = id, .Qty = 1});
    for (int64_t id : tc.removed) cart.RecoveryRemovedItems.push_back({.ItemID = id, .Qty = 1});
    // The copy is taken before either load, so both start from the same lines with no items.
    carts::Cart old = cart;
    const auto want = loadLineByLine(old, tc.fbID);
    const auto got = cart.LoadItems(tc.fbID);
    // If the two outcomes differ, exactly one side holds an error, and the message is taken from
    // that side.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message : got.error().message);
    if (!got) {
      EXPECT_TRUE(got.error() == want.error()) << got.error().message << " / " << want.error().message;
      EXPECT_EQ(got.error().Is(carts::ErrItemFoodbankRelation.kind), tc.refused);
    } else {
      EXPECT_FALSE(tc.refused);
    }
    // Compared after a refusal too: for {coded, limited, foreign, deleted} the line-by-line load
    // leaves two items and two nulls, and LoadItems must leave the same.
    EXPECT_EQ(linesOf(cart), linesOf(old));
  }
}

}  // namespace
