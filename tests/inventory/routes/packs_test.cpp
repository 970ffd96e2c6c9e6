// Pack definitions through the real binary: the pallet/case/can tree with its recomputed factors,
// the edge rules, the in-use guard and deletion, and a case resized while its pallet is edited.
#include <thread>

#include "inventory/routes/inventory_e2e.h"
#include "support/race.h"

namespace invtest {
namespace {

class PackRoutes : public InventorySuite<"inv_packs"> {
 protected:
  int64_t factor(int64_t pack) { return world().count("SELECT base_factor FROM `{s}`.pack_definitions WHERE id = ?", pack); }
};

TEST_F(PackRoutes, PalletCaseCanTree) {
  Staff s = staffAt();
  const int64_t item = addItem(s.fb, "Cans");
  const int64_t otherItem = addItem(s.fb, "Jars");
  const std::string packs = fmt::format("/item/{}/packs", item);

  auto kase = call("POST", s, packs, Json{{"name", "Case"}, {"baseFactor", 12}});
  ASSERT_EQ(kase.status, 201) << kase.body;
  EXPECT_EQ(kase.keys(), (std::vector<std::string>{"id", "fbID", "itemID", "name", "baseFactor", "capacity",
                                                   "childPackID", "childCount", "createdBy", "createdAt", "updatedAt",
                                                   "deletedAt"}));
  EXPECT_TRUE(kase.json["childPackID"].is_null());
  const int64_t caseID = kase.json["id"];
  auto pallet = call("POST", s, packs, Json{{"name", "Pallet"}, {"childPackID", caseID}, {"childCount", 40}});
  ASSERT_EQ(pallet.status, 201) << pallet.body;
  EXPECT_EQ(pallet.json["baseFactor"], 480);
  const int64_t palletID = pallet.json["id"];

  // The case grows to 24 cans: the pallet above it follows in the same transaction.
  auto grown = call("PUT", s, fmt::format("{}/{}", packs, caseID), Json{{"name", "Case"}, {"baseFactor", 24}});
  EXPECT_EQ(grown.status, 200) << grown.body;
  EXPECT_EQ(factor(palletID), 960);

  const int64_t jarPack = addPack(s.fb, otherItem, "Box", 6, std::nullopt, 6);
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", packs, Json{{"name", "Both"}, {"baseFactor", 2}, {"childPackID", caseID}}, 400,
       "a pack must be defined either directly in base units or relative to exactly one child pack, not both"},
      {"POST", packs, Json{{"name", "Half"}, {"childPackID", caseID}}, 400,
       "a pack must be defined either directly in base units or relative to exactly one child pack, not both"},
      {"POST", packs, Json{{"name", "Ghost"}, {"childPackID", 999999999}, {"childCount", 2}}, 400,
       "child pack not found for this item"},
      {"POST", packs, Json{{"name", "Cross"}, {"childPackID", jarPack}, {"childCount", 2}}, 400,
       "a pack edge must connect two definitions of the same item"},
      {"PUT", fmt::format("{}/{}", packs, caseID), Json{{"name", "Case"}, {"childPackID", palletID}, {"childCount", 1}},
       409, "edge would create a cycle in the pack containment graph"},
      {"PUT", fmt::format("{}/{}", packs, caseID), Json{{"name", "Case"}, {"childPackID", caseID}, {"childCount", 1}},
       400, "a pack cannot contain itself"},
      {"POST", packs, Json{{"name", "Case"}, {"baseFactor", 3}}, 409, "A pack with this name already exists for this item"},
      {"DELETE", fmt::format("{}/{}", packs, caseID), nullptr, 409,
       "pack is referenced as a child by another pack and cannot be deleted"},
      {"POST", packs, Json{{"baseFactor", 3}}, 400, ""},
      {"POST", packs, Json{{"name", std::string(65, 'x')}, {"baseFactor", 3}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, s, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.json, (Json{{"error", c.error}})) << c.body;
    } else {
      EXPECT_TRUE(a.json.contains("error")) << a.body;
    }
  }
  EXPECT_EQ(factor(caseID), 24);

  // A live pallet lot blocks a size change of the case below it, not its rename.
  const int64_t lot = addLot(s.fb, item, "Dock", 3, palletID);
  auto blocked = call("PUT", s, fmt::format("{}/{}", packs, caseID), Json{{"name", "Case"}, {"baseFactor", 6}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.json, Json::parse(fmt::format(
                              R"({{"error":"pack definition is referenced and cannot be edited or deleted while in use",)"
                              R"("references":[{{"packID":{},"packName":"Pallet","sources":[{{"type":"lot","count":1}}]}}]}})",
                              palletID)));
  EXPECT_EQ(call("PUT", s, fmt::format("{}/{}", packs, caseID), Json{{"name", "Big case"}, {"baseFactor", 24}}).status,
            200);
  EXPECT_EQ(factor(palletID), 960);

  // A pack whose lots hold nothing can go; then the case below it.
  world().exec("UPDATE `{s}`.inventory SET qty = 0 WHERE id = ?", lot);
  EXPECT_EQ(call("DELETE", s, fmt::format("{}/{}", packs, palletID)).status, 204);
  EXPECT_EQ(call("DELETE", s, fmt::format("{}/{}", packs, caseID)).status, 204);
  EXPECT_EQ(call("GET", s, fmt::format("{}/{}", packs, caseID)).status, 404);
  EXPECT_EQ(call("DELETE", s, fmt::format("{}/{}", packs, caseID)).status, 404);
  EXPECT_EQ(call("GET", s, fmt::format("{}/x", packs)).status, 400);
  EXPECT_EQ(call("GET", s, packs).body, "[]");
  // The other item's pack is found through this item's path: the pack is looked up by food bank.
  EXPECT_EQ(call("GET", s, fmt::format("{}/{}", packs, jarPack)).json["name"], "Box");

  // An item save naming a deleted or foreign pack unit is refused.
  auto save = call("POST", s, fmt::format("/item/{}", item), Json{{"name", "Cans"}, {"default_pack_unit_id", jarPack}});
  EXPECT_EQ(save.status, 400);
  EXPECT_EQ(save.json, (Json{{"error", "pack unit is not an active pack definition for this item"}}));
}

// A case resized while another connection edits the pallet above it, 20 rounds: the pallet edit
// holds the pallet's rows when the resize comes to recompute the pallet, and the pallet's factor
// is the new count times the new case size.
TEST_F(PackRoutes, ACaseResizedWhileItsPalletChangesCountsBoth) {
  Staff s = staffAt();
  const int64_t item = addItem(s.fb, "Beans");
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const std::string schema = world().schema();
  for (int round = 0; round < 20; ++round) {
    const std::string caseName = uniqueName("Case ");
    const int64_t kase = addPack(s.fb, item, caseName, 12, std::nullopt, 12);
    const int64_t pallet = addPack(s.fb, item, uniqueName("Pallet "), 480, kase, 40);

    // The pallet's edit, as its route writes it: 50 cases of 12.
    auto edit = (*db)->Begin();
    ASSERT_TRUE(edit);
    ASSERT_TRUE(edit->Query(fmt::format("SELECT id FROM `{}`.pack_definitions WHERE id = ? FOR UPDATE", schema), pallet));
    ASSERT_TRUE(edit->Exec(fmt::format("DELETE FROM `{}`.pack_relationships WHERE parent_pack_id = ?", schema), pallet));
    ASSERT_TRUE(edit->Exec(fmt::format("INSERT INTO `{}`.pack_relationships (parent_pack_id, child_pack_id, child_count) "
                                       "VALUES (?, ?, 50)",
                                       schema),
                           pallet, kase));
    ASSERT_TRUE(edit->Exec(fmt::format("UPDATE `{}`.pack_definitions SET base_factor = 600 WHERE id = ?", schema), pallet));
    Answer resized;
    std::thread resize([&] {
      resized = call("PUT", s, fmt::format("/item/{}/packs/{}", item, kase), Json{{"name", caseName}, {"baseFactor", 24}});
    });
    const bool waited = testsupport::awaitRowLockWait(schema);
    ASSERT_TRUE(edit->Commit());
    resize.join();
    ASSERT_TRUE(waited) << "round " << round << ": " << resized.status << " " << resized.body;
    ASSERT_EQ(resized.status, 200) << resized.body;
    EXPECT_EQ(factor(pallet), 50 * 24) << "round " << round;
  }
}

}  // namespace
}  // namespace invtest
