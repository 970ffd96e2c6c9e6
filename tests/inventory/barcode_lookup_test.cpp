// The cart scan's two lookups against the stored rows: a code matches exactly (case and trailing
// blanks count), only the food bank's live items and live bundles answer, and a hit is the whole
// record (an item as read by id with its barcodes, a bundle with its lines in line order).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "inventory/bundles.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

// In-process reads go through the process's pools, which open once on one world's schema: share it.
fixture::World& lookupWorld() { return fixture::World::shared("inventory_lots"); }

class BarcodeLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lookupWorld().skipReason().empty()) GTEST_SKIP() << lookupWorld().skipReason();
    fb_ = lookupWorld().foodbank();
    other_ = lookupWorld().foodbank();
  }
  int64_t item(const std::string& name, int64_t fbID, bool deleted = false) const {
    return lookupWorld().exec("INSERT INTO `{s}`.items (fbID, name, pointValue, deletedAt) VALUES (?, ?, 2, ?)", fbID, name,
                        deleted ? 1 : 0);
  }
  void code(int64_t itemID, const std::string& barcode) const {
    lookupWorld().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, ?)", itemID, barcode);
  }
  int64_t bundle(const std::string& barcode, int64_t fbID, int64_t deletedAt = 0) const {
    return lookupWorld().exec("INSERT INTO `{s}`.bundles (fbID, bundleBarcode, name, deletedAt) VALUES (?, ?, 'Kit', ?)",
                        fbID, barcode, deletedAt);
  }
  int64_t line(int64_t bundleID, int64_t itemID, int64_t quantity) const {
    return lookupWorld().exec("INSERT INTO `{s}`.bundle_items (bundleID, itemID, quantity) VALUES (?, ?, ?)", bundleID,
                        itemID, quantity);
  }
  // The item as the scan answers it, or null for no match.
  ordered_json scanItem(const std::string& barcode) const {
    auto r = inventory::getItemByBarcode_DB(barcode, fb_);
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !*r) return nullptr;
    return ordered_json(**r);
  }
  static ordered_json byID(int64_t id) {
    auto r = inventory::getItemByID(id, /*includeDisabledLimit=*/false);
    EXPECT_TRUE(r) << r.error().message;
    return r ? ordered_json(*r) : ordered_json(nullptr);
  }
  ordered_json scanBundle(const std::string& barcode) const {
    auto r = inventory::getBundleByBarcode_DB(barcode, fb_);
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !*r) return nullptr;
    return ordered_json(**r);
  }

  int64_t fb_ = 0, other_ = 0;
};

TEST_F(BarcodeLookup, ItemCodeMatchesExactlyOnTheFoodBanksLiveItems) {
  const int64_t rice = item("Rice", fb_);
  code(rice, "LK-RICE");
  code(rice, "LK-RICE-2");
  lookupWorld().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 3)", rice);
  const int64_t padded = item("Padded", fb_);
  code(padded, "LK-PAD ");
  const int64_t gone = item("Gone", fb_, /*deleted=*/true);
  code(gone, "LK-GONE");
  code(item("Theirs", other_), "LK-THEIRS");
  // One code on a deleted and a live item; one on two live items (the first registered answers).
  const int64_t oldBeans = item("Old beans", fb_, /*deleted=*/true);
  const int64_t beans = item("Beans", fb_);
  code(oldBeans, "LK-BEANS");
  code(beans, "LK-BEANS");
  const int64_t firstOats = item("Oats", fb_);
  const int64_t secondOats = item("Oats again", fb_);
  code(secondOats, "LK-OATS-2");
  code(firstOats, "LK-OATS");
  code(secondOats, "LK-OATS");
  // The other food bank's item registered the code first.
  const int64_t theirsFirst = item("Their tea", other_);
  code(theirsFirst, "LK-TEA");
  const int64_t tea = item("Tea", fb_);
  code(tea, "LK-TEA");

  const ordered_json riceJSON = byID(rice);
  ASSERT_EQ(riceJSON["barcodes"], (ordered_json{"LK-RICE", "LK-RICE-2"}));
  struct Case {
    std::string code;
    ordered_json want;  // null: no match
  };
  const std::vector<Case> cases{
      {"LK-RICE", riceJSON},
      {"LK-RICE-2", riceJSON},
      {"lk-rice", nullptr},
      {"LK-RICE ", nullptr},
      {" LK-RICE", nullptr},
      {"LK-PAD ", byID(padded)},
      {"LK-PAD", nullptr},
      {"LK-PAD  ", nullptr},
      {"LK-GONE", nullptr},
      {"LK-THEIRS", nullptr},
      {"LK-BEANS", byID(beans)},
      {"LK-OATS", byID(firstOats)},
      {"LK-TEA", byID(tea)},
      {"LK-NONE", nullptr},
      {"", nullptr},
  };
  for (const auto& tc : cases) EXPECT_EQ(scanItem(tc.code), tc.want) << "code \"" << tc.code << "\"";
}

TEST_F(BarcodeLookup, BundleCodeMatchesExactlyOnTheFoodBanksLiveBundles) {
  const int64_t rice = item("Rice", fb_), beans = item("Beans", fb_);
  const int64_t kit = bundle("LB-KIT", fb_);
  const int64_t l1 = line(kit, beans, 2), l2 = line(kit, rice, 1);
  const int64_t empty = bundle("LB-EMPTY", fb_);
  const int64_t padded = bundle("LB-PAD ", fb_);
  line(padded, rice, 4);
  bundle("LB-GONE", fb_, /*deletedAt=*/1700000000);
  bundle("LB-THEIRS", other_);
  // A deleted bundle and a live one with the same code: the live one answers.
  bundle("LB-AGAIN", fb_, /*deletedAt=*/1700000000);
  const int64_t again = bundle("LB-AGAIN", fb_);

  auto want = [&](int64_t id, const std::string& barcode, std::vector<ordered_json> lines) {
    return ordered_json{{"id", id},          {"fbID", fb_},     {"bundleBarcode", barcode}, {"name", "Kit"},
                        {"description", nullptr}, {"createdBy", 0}, {"createdAt", 0},     {"deletedAt", 0},
                        {"items", lines}};
  };
  auto lineJSON = [](int64_t id, int64_t bundleID, int64_t itemID, int64_t qty) {
    return ordered_json{{"id", id}, {"bundleID", bundleID}, {"itemID", itemID}, {"quantity", qty}};
  };
  auto pad = scanBundle("LB-PAD ");
  ASSERT_TRUE(pad.is_object());
  struct Case {
    std::string code;
    ordered_json want;
  };
  const std::vector<Case> cases{
      {"LB-KIT", want(kit, "LB-KIT", {lineJSON(l1, kit, beans, 2), lineJSON(l2, kit, rice, 1)})},
      {"lb-kit", nullptr},
      {"LB-KIT ", nullptr},
      {"LB-EMPTY", want(empty, "LB-EMPTY", {})},
      {"LB-PAD ", want(padded, "LB-PAD ", {pad["items"][0]})},
      {"LB-PAD", nullptr},
      {"LB-GONE", nullptr},
      {"LB-THEIRS", nullptr},
      {"LB-AGAIN", want(again, "LB-AGAIN", {})},
      {"LB-NONE", nullptr},
  };
  for (const auto& tc : cases) EXPECT_EQ(scanBundle(tc.code), tc.want) << "code \"" << tc.code << "\"";
  // A bundle code is not an item code.
  EXPECT_EQ(scanItem("LB-KIT"), nullptr);
}

}  // namespace
