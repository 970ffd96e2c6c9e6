// Listings, the default listing visibility, keep-floor rules and the auto-list switch through the
// real binary, and the keep-floor resolution with the partner quantity in-process.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "partners/catalog.h"
#include "partners/pricing.h"
#include "support/server_process.h"
#include "support/fixture.h"

namespace {

// Checks the partner catalog at two levels: the pure rules for keep floors, partner quantities,
// visibility and prices in-process, and the HTTP routes through a running server. Route tests make
// a tenant with chosen permissions, prepare rows by SQL, then send requests as its staff and
// compare status, error text and stored rows. Table-driven cases run against shared state, so
// their order counts where one call changes what the next one sees. The base unit runs through all
// of it: stored as pack 0, shown as null in JSON.
TEST(KeepFloorResolution, OverrideThenExactNameThenNone) {
  // Overrides are keyed by pack ID, with key 0 for the base unit. A floor of 0 is a real value
  // here: a lookup without a pack must return 0 from the override, not "no floor".
  const partners::KeepFloorOverridesMap overrides{{7, 5}, {0, 0}};
  const partners::KeepFloorNameDefaultsMap names{{"Case", 10}, {"Box", 2}};
  struct Case {
    const char* name;
    std::optional<int64_t> pack;
    std::string packName;
    std::optional<int64_t> floor;
    std::string source;
  };
  // Names must match exactly, so "case" and "Case " find nothing although "Case" has a default of
  // 10. Pack 7 has both an override of 5 and that name default, and the override wins.
  const Case cases[] = {
      {"override beats the name default", 7, "Case", 5, "override"},
      {"name default", 8, "Case", 10, "nameDefault"},
      {"other case", 8, "case", std::nullopt, ""},
      {"trailing space", 8, "Case ", std::nullopt, ""},
      {"base-unit override of 0 applies", std::nullopt, "", 0, "override"},
      {"unnamed pack", 9, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = partners::resolveKeepFloor(overrides, names, c.pack, c.packName);
    // Has to be an ASSERT: the lines below dereference c.floor, which is only valid once both
    // sides are known to hold a value.
    ASSERT_EQ(got.has_value(), c.floor.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->Floor, *c.floor) << c.name;
      EXPECT_EQ(got->Source, c.source) << c.name;
    }
  }
  // No name default for the base unit even when a default's name is empty-free.
  EXPECT_FALSE(partners::resolveKeepFloor({}, names, std::nullopt, "Case"));
}

// The floor is taken from the stock on hand, not from what is available, and the smaller result
// counts. With 8 available, 10 on hand and a floor of 4 the partner sees min(8, 10 - 4) = 6; with
// 3 available it stays 3. Negative results become 0, as with a floor of 12 or an availability of
// -2.
TEST(KeepFloorResolution, PartnerQuantity) {
  struct Case {
    int64_t available, onHand;
    std::optional<int64_t> floor;
    int64_t want;
  };
  const Case cases[] = {
      {8, 10, std::nullopt, 8}, {8, 10, 0, 8}, {8, 10, 4, 6}, {8, 10, 12, 0}, {3, 10, 4, 3}, {-2, 10, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partners::partnerQuantity(c.available, c.onHand, c.floor), c.want)
        << c.available << " " << c.onHand << " " << c.floor.value_or(-1);
  }
}

class PartnerCatalogE2E : public fixture::WorldTest<"partners", fixture::Server::suite> {
 protected:
  // Adds the portal feature flag to an ordinary tenant. A test that wants the portal closed calls
  // world().tenant() directly and so gets no flag row.
  fixture::Tenant partnerTenant(std::initializer_list<int64_t> perms) {
    fixture::Tenant t = world().tenant(perms);
    world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, "
                 "'communityPartnerPortalRequesterEnabled', 1)",
                 t.fb);
    return t;
  }
  int64_t item(int64_t fb) const {
    return world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, ?)", fb, fixture::uniqueName("Item "));
  }
  // The factor is fixed at 6 base units per pack, which the availability totals further down rely
  // on.
  int64_t pack(int64_t fb, int64_t it, const std::string& name, bool deleted = false) const {
    return world().exec(
        "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor, deletedAt) VALUES (?, ?, ?, 6, ?)", fb,
        it, name, deleted ? 1 : 0);
  }
};

// Takes listings through creation, refusals, update and access from another tenant. The item ends
// with two listings, one for the base unit and one for the Case pack.
TEST_F(PartnerCatalogE2E, Listings) {
  auto t = partnerTenant({27, 92});
  auto c = world().client(t.staff);
  const int64_t it = item(t.fb);
  const int64_t cs = pack(t.fb, it, "Case");
  const int64_t gone = pack(t.fb, it, "Old", true);
  // Same foodbank and same pack name, but another item: this shows that a pack is checked against
  // the item and not just the foodbank.
  const int64_t foreignPack = pack(t.fb, item(t.fb), "Case");
  const std::string base = fmt::format("/api/{}/item/{}/listings", t.fb, it);

  EXPECT_EQ(fixture::json(c.get(base)).size(), 0u);
  // With this default on, creating a listing also writes its global visibility mark. It is
  // switched off again below, and the later Case listing must then get no mark.
  world().exec("UPDATE {s}.foodbank SET cpp_default_global_visibility = 1 WHERE id = ?", t.fb);
  auto created = c.call("POST", base, nlohmann::ordered_json{{"active", true}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto j = fixture::json(created);
  EXPECT_TRUE(j["packDefinitionID"].is_null());
  EXPECT_TRUE(j["price"].is_null());
  const int64_t id = j["id"];
  // The unit left out of the request is stored as 0, while the response above shows it as null.
  EXPECT_EQ(world().count("SELECT pack_definition_id FROM {s}.community_partner_product_listing WHERE id = ?", id), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_product_visibility_global WHERE listing_id = ?",
                          id),
            1);
  world().exec("UPDATE {s}.foodbank SET cpp_default_global_visibility = 0 WHERE id = ?", t.fb);

  struct Case {
    const char* name;
    nlohmann::ordered_json body;
    int status;
    std::string error;  // empty: a binding text
  };
  // These run while the base-unit listing exists, so an empty body, which means the base unit, is
  // a duplicate. A price of 0 still counts as a price and so conflicts with isFree.
  const Case cases[] = {
      {"second base-unit listing", nlohmann::ordered_json::object(), 409, "A listing for this item and unit already exists"},
      {"pack given as 0", {{"packDefinitionID", 0}}, 400, ""},
      {"deleted pack", {{"packDefinitionID", gone}}, 400, "unit is not an active pack definition for this item"},
      {"pack of another item", {{"packDefinitionID", foreignPack}}, 400,
       "unit is not an active pack definition for this item"},
      {"free and priced at 0", {{"packDefinitionID", cs}, {"isFree", true}, {"price", 0}}, 400,
       "a listing cannot be both free and priced"},
      {"negative price", {{"packDefinitionID", cs}, {"price", -1}}, 400, ""},
      {"not JSON", "{", 400, ""},
  };
  for (const auto& k : cases) {
    // A case whose body is a JSON string is sent as raw text, which is how the malformed "{"
    // reaches the server without being quoted into valid JSON.
    auto r = c.call("POST", base, k.body.is_string() ? fixture::Body(k.body.get<std::string>()) : fixture::Body(k.body));
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (!k.error.empty()) {
      EXPECT_EQ(fixture::json(r).value("error", ""), k.error) << k.name;
    }
  }
  // Only the listing created first may exist; none of the refused bodies left a row behind.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_product_listing WHERE item_id = ?", it), 1);

  auto packed = c.call("POST", base, nlohmann::ordered_json{{"packDefinitionID", cs}, {"price", 2.5}});
  ASSERT_EQ(packed.status, 201) << packed.body;
  EXPECT_EQ(fixture::json(packed)["price"], 2.5);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_product_visibility_global WHERE listing_id = ?",
                          fixture::json(packed)["id"].get<int64_t>()),
            0);

  // An update replaces all four values.
  auto upd = c.call("PUT", fmt::format("{}/{}", base, fixture::json(packed)["id"].get<int64_t>()),
                    nlohmann::ordered_json::object());
  ASSERT_EQ(upd.status, 200) << upd.body;
  auto u = fixture::json(upd);
  // The update body was empty, so fields left out fall back to their defaults instead of keeping
  // their values: the price of 2.5 becomes null. A client has to send the full state on each
  // update.
  EXPECT_FALSE(u["active"]);
  EXPECT_TRUE(u["price"].is_null());
  EXPECT_FALSE(u["isFree"]);
  EXPECT_EQ(c.call("PUT", fmt::format("{}/{}", base, id), nlohmann::ordered_json{{"isFree", true}, {"price", 1}}).status,
            400);
  EXPECT_EQ(c.call("PUT", fmt::format("{}/{}", base, id + 1000000), nlohmann::ordered_json::object()).status, 404);
  EXPECT_EQ(c.get(fmt::format("{}/abc", base)).status, 400);
  EXPECT_EQ(fixture::json(c.get(base)).size(), 2u);

  auto other = partnerTenant({27, 92});
  // Two different refusals: a foreign listing ID under the tenant's own item is not found, while a
  // foreign item under its own foodbank is forbidden.
  EXPECT_EQ(world().client(other.staff).get(fmt::format("/api/{}/item/{}/listings/{}", other.fb, item(other.fb), id)).status,
            404);
  EXPECT_EQ(world().client(other.staff).get(fmt::format("/api/{}/item/{}/listings", other.fb, it)).status, 403);

  // The gate runs before the permission on listing routes.
  auto closed = world().tenant({});
  EXPECT_EQ(world().client(closed.staff).get(fmt::format("/api/{}/item/{}/listings", closed.fb, item(closed.fb))).status,
            403);
}

// Both switches share one contract, so one loop tests them: off at the start, and an empty body
// turns them off, since an absent "enabled" reads as false. A value of the wrong type is refused.
TEST_F(PartnerCatalogE2E, DefaultVisibilityAndAutoList) {
  auto t = partnerTenant({27, 93, 94});
  auto c = world().client(t.staff);
  struct Switch {
    std::string path;
  };
  for (const char* path : {"visibility/defaultGlobal", "keepFloor/autoListEnabled"}) {
    const std::string url = fmt::format("/api/{}/{}", t.fb, path);
    EXPECT_EQ(fixture::json(c.get(url))["enabled"], false) << path;
    EXPECT_EQ(c.call("PUT", url, nlohmann::ordered_json{{"enabled", true}}).status, 204) << path;
    EXPECT_EQ(fixture::json(c.get(url))["enabled"], true) << path;
    EXPECT_EQ(c.call("PUT", url, nlohmann::ordered_json::object()).status, 204) << path;
    EXPECT_EQ(fixture::json(c.get(url))["enabled"], false) << path;
    EXPECT_EQ(c.call("PUT", url, nlohmann::ordered_json{{"enabled", "yes"}}).status, 400) << path;
  }
  // Permission 27 alone is enough to read the default visibility but not to change it.
  auto reader = partnerTenant({27});
  EXPECT_EQ(world().client(reader.staff).get(fmt::format("/api/{}/visibility/defaultGlobal", reader.fb)).status, 200);
  EXPECT_EQ(world()
                .client(reader.staff)
                .call("PUT", fmt::format("/api/{}/visibility/defaultGlobal", reader.fb), nlohmann::ordered_json::object())
                .status,
            403);
}

// Covers both kinds of keep-floor rule: defaults by pack name for the whole foodbank, then
// overrides for one item and unit.
TEST_F(PartnerCatalogE2E, KeepFloorRules) {
  auto t = partnerTenant({94});
  auto c = world().client(t.staff);
  const std::string names = fmt::format("/api/{}/keepFloor/nameDefaults", t.fb);
  auto a = c.call("POST", names, nlohmann::ordered_json{{"packName", "Case"}, {"keepFloor", 10}});
  ASSERT_EQ(a.status, 201) << a.body;
  // Differs from the first default only in case and must be accepted, in line with the exact-name
  // lookup. The exact repeat after it is the conflict.
  EXPECT_EQ(c.call("POST", names, nlohmann::ordered_json{{"packName", "case"}}).status, 201);
  auto dup = c.call("POST", names, nlohmann::ordered_json{{"packName", "Case"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(fixture::json(dup)["error"], "A keep-floor default for this pack name already exists");
  EXPECT_EQ(c.call("POST", names, nlohmann::ordered_json{{"packName", ""}}).status, 400);
  EXPECT_EQ(c.call("POST", names, nlohmann::ordered_json{{"packName", "X"}, {"keepFloor", -1}}).status, 400);
  const int64_t id = fixture::json(a)["id"];
  // The second pass writes the value already stored. MariaDB by default reports no affected rows
  // for such an update, and that must not be mistaken for a rule that does not exist.
  for (int i = 0; i < 2; ++i) {
    auto u = c.call("PUT", fmt::format("{}/{}", names, id), nlohmann::ordered_json{{"keepFloor", 3}});
    EXPECT_EQ(u.status, 200) << u.body;
    EXPECT_EQ(fixture::json(u)["keepFloor"], 3);
  }
  // An absent keepFloor means 0, not "leave it alone", so this changes the stored 3 to 0.
  auto zero = c.call("PUT", fmt::format("{}/{}", names, id), nlohmann::ordered_json::object());
  EXPECT_EQ(fixture::json(zero)["keepFloor"], 0);
  auto list = fixture::json(c.get(names));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["packName"], "Case");
  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", names, id)).status, 204);
  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", names, id)).status, 404);
  // A deleted rule cannot be brought back by an update.
  EXPECT_EQ(c.call("PUT", fmt::format("{}/{}", names, id), nlohmann::ordered_json::object()).status, 404);

  const int64_t it = item(t.fb);
  const int64_t cs = pack(t.fb, it, "Case");
  const int64_t gone = pack(t.fb, it, "Old", true);
  const std::string ov = fmt::format("/api/{}/item/{}/keepFloorOverrides", t.fb, it);
  auto base = c.call("POST", ov, nlohmann::ordered_json{{"keepFloor", 0}});
  ASSERT_EQ(base.status, 201) << base.body;
  EXPECT_TRUE(fixture::json(base)["packDefinitionID"].is_null());
  // The empty body means the base unit, which got its override just above. A floor of 0 occupies
  // that place like any other value.
  EXPECT_EQ(c.call("POST", ov, nlohmann::ordered_json::object()).status, 409);
  EXPECT_EQ(fixture::json(c.call("POST", ov, nlohmann::ordered_json{{"packDefinitionID", gone}}))["error"],
            "unit is not an active pack definition for this item");
  auto packed = c.call("POST", ov, nlohmann::ordered_json{{"packDefinitionID", cs}, {"keepFloor", 5}});
  ASSERT_EQ(packed.status, 201);
  EXPECT_EQ(fixture::json(c.get(ov)).size(), 2u);
  const int64_t ovID = fixture::json(packed)["id"];
  EXPECT_EQ(c.call("PUT", fmt::format("{}/{}", ov, ovID), nlohmann::ordered_json{{"keepFloor", 7}}).status, 200);
  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", ov, ovID)).status, 204);
  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", ov, ovID)).status, 404);
  // An ID that is not a number is a bad request, unlike the well-formed ID of a deleted override,
  // which is not found.
  EXPECT_EQ(c.call("DELETE", ov + "/x").status, 400);
}

}  // namespace

namespace {

// Sets up one item with every kind of exclusion and checks that the breakdown accounts for all of
// its stock. On hand are 5 in the pool, 20 loose, 3 near expiry and 2 cases of 6: 5 + 20 + 3 + 12
// = 40 base units, or 6 whole cases.
TEST_F(PartnerCatalogE2E, AvailabilityBreakdownAddsUpToOnHand) {
  auto t = partnerTenant({27, 92});
  auto c = world().client(t.staff);
  const int64_t it = world().exec("INSERT INTO {s}.items (fbID, name, currentInventory) VALUES (?, 'Rice', 5)", t.fb);
  const int64_t cs = pack(t.fb, it, "Case");
  // Created active because a listing for a deleted pack is refused. It is marked deleted further
  // down, once its listing exists.
  const int64_t gone = pack(t.fb, it, "Old");
  const std::string lots = "INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id) VALUES (?, ?, ?, ?, ?)";
  world().exec(lots, it, t.fb, 20, 0, std::nullopt);
  world().exec(lots, it, t.fb, 3, base::NowUnix() + 86400, std::nullopt);
  world().exec(lots, it, t.fb, 2, 0, cs);
  // Nothing is allocated to this reservation, yet the full 4 must be excluded: the requested
  // quantity counts, as it does for holds.
  world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, item_id, qty, allocated_qty, "
               "status) VALUES (?, 1, ?, 4, 0, 'ACTIVE')",
               t.fb, it);
  // Pack 0 makes this an override for the base unit only, which is why the Case row further down
  // has no keep floor.
  world().exec("INSERT INTO {s}.community_partner_portal_keep_floor_override (foodbank_id, item_id, pack_definition_id, "
               "keep_floor) VALUES (?, ?, 0, 10)",
               t.fb, it);
  // A window of 0 stands for the default, reported below as 7 days. The lot expiring in one day
  // therefore falls inside it.
  world().exec("UPDATE {s}.foodbank SET near_expired_window_days = 0 WHERE id = ?", t.fb);
  const std::string base = fmt::format("/api/{}/item/{}/listings", t.fb, it);
  // The breakdown has one row per listing, so an item with stock but no listing gives an empty
  // list.
  EXPECT_EQ(fixture::json(c.get(base + "/availability")).size(), 0u);
  for (auto body : {nlohmann::ordered_json::object(), nlohmann::ordered_json{{"packDefinitionID", cs}},
                    nlohmann::ordered_json{{"packDefinitionID", gone}}}) {
    ASSERT_EQ(c.call("POST", base, body).status, 201);
  }
  world().exec("UPDATE {s}.pack_definitions SET deletedAt = 1 WHERE id = ?", gone);
  auto r = c.get(base + "/availability");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = fixture::json(r);
  // Three listings were created, but the one whose pack is now deleted is left out.
  ASSERT_EQ(rows.size(), 2u) << r.body;
  const auto& b = rows[0];
  EXPECT_TRUE(b["packDefinitionID"].is_null());
  EXPECT_TRUE(b["unitName"].is_null());
  EXPECT_EQ(b["baseFactor"], 1);
  EXPECT_EQ(b["activePoolExcluded"], 5);
  EXPECT_EQ(b["expiredOrNearExpiredExcluded"], 3);
  EXPECT_EQ(b["reservedExcluded"], 4);
  EXPECT_EQ(b["nearExpiredWindowDays"], 7);
  EXPECT_EQ(b["keepFloor"], 10);
  EXPECT_EQ(b["keepFloorSource"], "override");
  // After the exclusions 40 - 5 - 3 - 4 = 28 remain. The floor applies to the usable lots, 20 + 12
  // = 32, so partners may see 32 - 10 = 22 and the floor's own reduction is 28 - 22 = 6.
  EXPECT_EQ(b["available"], 22);
  EXPECT_EQ(b["keepFloorReduction"], 6);
  EXPECT_EQ(rows[1]["unitName"], "Case");
  EXPECT_TRUE(rows[1]["keepFloor"].is_null());
  // The exclusions and A add up to T: T = 40 base units, 6 cases.
  const int64_t totals[] = {40, 6};
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Adding the floor's reduction back gives the quantity before the floor, which is the part
    // that belongs in the sum.
    const int64_t a = row["available"].get<int64_t>() + row["keepFloorReduction"].get<int64_t>();
    EXPECT_EQ(row["activePoolExcluded"].get<int64_t>() + row["expiredOrNearExpiredExcluded"].get<int64_t>() +
                  row["reservedExcluded"].get<int64_t>() + a,
              totals[i])
        << row.dump();
  }
}

}  // namespace

namespace {

// Goes through the global mark, its backfill and the per-requester overrides of one listing. The
// second listing is created without "active" and serves as the one the backfill must pass over.
TEST_F(PartnerCatalogE2E, Visibility) {
  auto t = partnerTenant({92, 93});
  auto c = world().client(t.staff);
  const int64_t it = item(t.fb);
  const int64_t cs = pack(t.fb, it, "Case");
  const std::string listings = fmt::format("/api/{}/item/{}/listings", t.fb, it);
  const int64_t shown = fixture::json(c.call("POST", listings, nlohmann::ordered_json{{"active", true}}))["id"];
  const int64_t hidden = fixture::json(c.call("POST", listings, nlohmann::ordered_json{{"packDefinitionID", cs}}))["id"];
  const std::string vis = fmt::format("/api/{}/visibility", t.fb);

  // Backfill: the dry run counts what the real run marks; inactive listings are never marked.
  const std::pair<const char*, int> runs[] = {{"?dryRun=true", 1}, {"?dryRun=TRUE", 1}, {"?dryRun=true", 0}, {"", 0}};
  for (const auto& [q, want] : runs) {
    auto r = c.call("POST", vis + "/backfillGlobal" + q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fixture::json(r)["count"], want) << q;
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_product_visibility_global WHERE listing_id = ?",
                          shown),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_product_visibility_global WHERE listing_id = ?",
                          hidden),
            0);
  EXPECT_EQ(fixture::json(c.call("POST", vis + "/backfillGlobal?dryRun=true"))["count"], 0);

  const std::string one = fmt::format("{}/listings/{}", vis, shown);
  auto state = fixture::json(c.get(one));
  EXPECT_EQ(state["global"], true);
  EXPECT_EQ(state["overrides"].size(), 0u);
  // The effect is sent as a word and returned as a number: DENY is 0 and GRANT is 1.
  auto deny = c.call("PUT", one + "/overrides/agency_org/7", nlohmann::ordered_json{{"effect", "DENY"}});
  ASSERT_EQ(deny.status, 200) << deny.body;
  EXPECT_EQ(fixture::json(deny)["effect"], 0);
  const int64_t created = fixture::json(deny)["createdAt"];
  auto grant = c.call("PUT", one + "/overrides/agency_org/7", nlohmann::ordered_json{{"effect", "GRANT"}});
  EXPECT_EQ(fixture::json(grant)["effect"], 1);
  // A second PUT for the same requester changes the existing override. It keeps its creation time,
  // and the list still holds one entry.
  EXPECT_EQ(fixture::json(grant)["createdAt"], created);
  EXPECT_EQ(fixture::json(c.get(one))["overrides"].size(), 1u);

  struct Bad {
    std::string path;
    nlohmann::ordered_json body;
    int status;
    std::string error;
  };
  // The second case is wrong in type, ID and body at once, and the expected text shows that the
  // type is checked first. Effects are case-sensitive, so "grant" is refused.
  const Bad bad[] = {
      {one + "/overrides/agency/7", {{"effect", "GRANT"}}, 400, "requester type must be agency_org or foodbank"},
      {one + "/overrides/agency/x", "{", 400, "requester type must be agency_org or foodbank"},
      {one + "/overrides/foodbank/x", {{"effect", "GRANT"}}, 400, ""},
      {one + "/overrides/foodbank/3", {{"effect", "grant"}}, 400, ""},
      {fmt::format("{}/listings/{}/overrides/foodbank/3", vis, shown + 1000000), {{"effect", "GRANT"}}, 404, ""},
  };
  for (const auto& b : bad) {
    auto r = c.call("PUT", b.path, b.body.is_string() ? fixture::Body(b.body.get<std::string>()) : fixture::Body(b.body));
    EXPECT_EQ(r.status, b.status) << b.path << " " << r.body;
    if (!b.error.empty()) {
      EXPECT_EQ(fixture::json(r).value("error", ""), b.error) << b.path;
    }
  }
  EXPECT_EQ(c.call("DELETE", one + "/overrides/agency_org/7").status, 204);
  EXPECT_EQ(c.call("DELETE", one + "/overrides/agency_org/7").status, 404);
  // An empty body again reads as "enabled" being false, so this takes the global mark away.
  EXPECT_EQ(c.call("PUT", one + "/global", nlohmann::ordered_json::object()).status, 204);
  EXPECT_EQ(fixture::json(c.get(one))["global"], false);
}

}  // namespace

// The visibility decision in-process: an override decides alone, else the global mark.
TEST(PartnerVisibilityDecision, OverrideThenGlobal) {
  // This test uses no fixture class, so it fetches the shared world itself and has to check that
  // it is usable before touching the database.
  auto& w = fixture::World::shared("partners");
  FB_REQUIRE_WORLD(w);
  const int64_t fb = w.foodbank();
  const int64_t it = w.exec("INSERT INTO {s}.items (fbID, name) VALUES (?, 'x')", fb);
  auto l = partners::insertListing_DB(fb, it, std::nullopt, true, false, std::nullopt, false);
  ASSERT_TRUE(l);
  struct Case {
    bool global;
    std::optional<int64_t> effect;
    bool want;
  };
  // Effect 1 grants and 0 denies, and either one outweighs the global mark: a listing marked
  // global is hidden by 0, and an unmarked one is shown by 1. Without an override the mark
  // decides.
  const Case cases[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {true, 0, false},
                        {false, 1, true},             {true, 1, true},          {false, 0, false}};
  for (const auto& c : cases) {
    // One listing serves all cases, so the mark is set and the last override removed on each pass.
    // The result of the removal is ignored because there may be nothing to remove.
    ASSERT_TRUE(partners::setListingGlobalVisibility_DB(fb, l->ID, c.global));
    (void)partners::deleteVisibilityOverride_DB(fb, l->ID, "agency_org", 5);
    if (c.effect) {
      ASSERT_TRUE(partners::upsertVisibilityOverride_DB(fb, l->ID, "agency_org", 5, *c.effect));
    }
    auto v = partners::isListingVisibleToRequester_DB(fb, l->ID, "agency_org", 5);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.want) << c.global << " " << c.effect.value_or(-1);
    // Another requester follows the global mark.
    EXPECT_EQ(*partners::isListingVisibleToRequester_DB(fb, l->ID, "agency_org", 6), c.global);
  }
}

namespace {

// Tiers are tried from the most specific to the most general: pair, requester, the listing itself
// (reported as "unit"), global. If none applies the result is "none", which counts as free with no
// price.
TEST(PriceTiers, FirstMatchWins) {
  using partners::PriceRule;
  const PriceRule pair{.IsFree = false, .Price = 1.0, .CurrencyID = 1};
  const PriceRule requester{.IsFree = true, .CurrencyID = 1};
  const PriceRule global{.IsFree = false, .Price = 3.0, .CurrencyID = 1};
  // A price of 0 is still a price, so this listing decides at its tier without being marked free.
  // The plain listing below has no price and lets the search go on to the global rule.
  partners::CommunityPartnerProductListing priced{.Price = 0.0};
  partners::CommunityPartnerProductListing plain{};
  struct Case {
    const char* name;
    std::optional<PriceRule> pair, requester;
    std::optional<partners::CommunityPartnerProductListing> listing;
    std::optional<PriceRule> global;
    std::optional<int64_t> currency;
    std::string tier;
    bool isFree;
    std::optional<double> price;
    std::optional<int64_t> currencyID;
  };
  // The listing carries no currency, so that tier takes the one passed in separately; with none
  // passed, the price of 0 comes back without a currency. A free rule yields no price at all.
  const Case cases[] = {
      {"pair", pair, requester, priced, global, 1, "pair", false, 1.0, 1},
      {"requester", std::nullopt, requester, priced, global, 1, "requester", true, std::nullopt, 1},
      {"listing priced at 0", std::nullopt, std::nullopt, priced, global, 1, "unit", false, 0.0, 1},
      {"listing without rules", std::nullopt, std::nullopt, priced, std::nullopt, std::nullopt, "unit", false, 0.0,
       std::nullopt},
      {"plain listing falls to global", std::nullopt, std::nullopt, plain, global, 1, "global", false, 3.0, 1},
      {"nothing", std::nullopt, std::nullopt, plain, std::nullopt, std::nullopt, "none", true, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = partners::ResolvePrice(c.pair, c.requester, c.listing, c.global, c.currency);
    EXPECT_EQ(got.Tier, c.tier) << c.name;
    EXPECT_EQ(got.IsFree, c.isFree) << c.name;
    EXPECT_EQ(got.Price, c.price) << c.name;
    EXPECT_EQ(got.CurrencyID, c.currencyID) << c.name;
  }
}

// Covers the price rule routes: refusals first, while no rule exists, then creation, conflicts,
// update, preview and deletion. The preview calls depend on the two rules left by the steps before
// them.
TEST_F(PartnerCatalogE2E, PriceRules) {
  auto t = partnerTenant({95, 92});
  auto c = world().client(t.staff);
  const std::string rules = fmt::format("/api/{}/priceRules", t.fb);
  const int64_t agency = fixture::freshID();
  // The link is REJECTED on purpose: creating a rule needs a link to exist between requester and
  // foodbank, not an approved one.
  world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, status) "
               "VALUES (?, 'agency_org', ?, 'REJECTED')",
               t.fb, agency);
  const int64_t it = item(t.fb);
  const int64_t cs = pack(t.fb, it, "Case");
  struct Case {
    const char* name;
    nlohmann::ordered_json body;
    int status;
    std::string error;
  };
  const nlohmann::ordered_json who{{"requesterType", "agency_org"}, {"requesterID", agency}};
  // Lays the extra fields over the linked agency's type and ID, so a case fails for the reason it
  // names and not for lack of a valid requester.
  auto with = [&](nlohmann::ordered_json extra) {
    nlohmann::ordered_json b = who;
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  // Pack 0 is a valid way to name the base unit here, unlike in the listing routes. It is refused
  // only without a requester, because a price for a unit alone belongs on the listing.
  const Case cases[] = {
      {"no currency", {{"price", 1}}, 400, ""},
      {"requester type alone", {{"requesterType", "agency_org"}, {"price", 1}, {"currencyID", 1}}, 400,
       "requesterType and requesterID must be supplied together"},
      {"unit only", {{"packDefinitionID", 0}, {"price", 1}, {"currencyID", 1}}, 400,
       "a unit-only rule is set via the listing's price/isFree, not the price-rule API"},
      {"bad type", {{"requesterType", "agency"}, {"requesterID", 3}, {"price", 1}, {"currencyID", 1}}, 400,
       "requester type must be agency_org or foodbank"},
      {"free and priced", with({{"isFree", true}, {"price", 1}, {"currencyID", 1}}), 400,
       "a rule cannot be both free and priced"},
      {"no price", with({{"currencyID", 1}}), 400, "price is required unless isFree is true"},
      {"deleted unit", with({{"packDefinitionID", cs + 1000000}, {"price", 1}, {"currencyID", 1}}), 400,
       "unit is not an active pack definition for this foodbank"},
      {"no link", {{"requesterType", "foodbank"}, {"requesterID", 1}, {"price", 1}, {"currencyID", 1}}, 400,
       "no requester_donor_link exists for this requester at this foodbank"},
      {"no currency row", {{"price", 1}, {"currencyID", 999}}, 400, "currency not found"},
  };
  for (const auto& k : cases) {
    auto r = c.call("POST", rules, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (!k.error.empty()) {
      EXPECT_EQ(fixture::json(r).value("error", ""), k.error) << k.name;
    }
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_price_rule WHERE foodbank_id = ?", t.fb), 0);

  auto global = c.call("POST", rules, nlohmann::ordered_json{{"price", 3}, {"currencyID", 1}});
  ASSERT_EQ(global.status, 201) << global.body;
  auto base = c.call("POST", rules, with({{"packDefinitionID", 0}, {"price", 1.5}, {"currencyID", 1}}));
  ASSERT_EQ(base.status, 201) << base.body;
  // A scope is the requester together with the unit. Price and isFree are not part of it, so a
  // different price for the same scope is still a conflict.
  for (const auto& dup : {nlohmann::ordered_json{{"price", 4}, {"currencyID", 1}},
                          with({{"packDefinitionID", 0}, {"isFree", true}, {"currencyID", 1}})}) {
    auto r = c.call("POST", rules, dup);
    EXPECT_EQ(r.status, 409) << dup.dump();
    EXPECT_EQ(fixture::json(r)["error"], "A price rule for this scope already exists");
  }
  // The agency without a unit is a new scope, so this conflict comes from the currency alone: the
  // existing rules of this foodbank use currency 1.
  auto other = c.call("POST", rules, with({{"price", 2}, {"currencyID", 2}}));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(fixture::json(other)["error"], "this foodbank's price rules already use a different currency");
  // The rule ID does not exist in either call. The unknown currency gives 400 and not 404, so the
  // currency is checked before the rule is looked up.
  EXPECT_EQ(c.call("PUT", rules + "/999999999", nlohmann::ordered_json{{"price", 1}, {"currencyID", 999}}).status, 400);
  EXPECT_EQ(c.call("PUT", rules + "/999999999", nlohmann::ordered_json{{"price", 1}, {"currencyID", 1}}).status, 404);
  const int64_t baseID = fixture::json(base)["id"];
  auto freed = c.call("PUT", fmt::format("{}/{}", rules, baseID), nlohmann::ordered_json{{"isFree", true}, {"currencyID", 1}});
  ASSERT_EQ(freed.status, 200) << freed.body;
  EXPECT_TRUE(fixture::json(freed)["price"].is_null());
  EXPECT_EQ(fixture::json(c.get(rules)).size(), 2u);

  auto preview = [&](const std::string& q) { return c.get(rules + "/preview?" + q); };
  const std::string agencyQ = fmt::format("&requesterType=agency_org&requesterID={}", agency);
  // Leaving the pack out of the preview means the base unit, which matches the agency's rule
  // stored for pack 0. That rule was just made free, hence no longer 1.5.
  auto p = fixture::json(preview(fmt::format("itemID={}", it) + agencyQ));
  EXPECT_EQ(p["tier"], "pair");
  EXPECT_EQ(p["isFree"], true);
  p = fixture::json(preview(fmt::format("itemID={}&packDefinitionID={}", it, cs) + agencyQ));
  // The agency has no rule for the Case pack and the item has no listing, so the search falls
  // through to the global price of 3.
  EXPECT_EQ(p["tier"], "global");
  EXPECT_EQ(p["price"], 3);
  // The ID in hexadecimal is accepted as a number. That requester has no rule of its own, so the
  // global one applies.
  EXPECT_EQ(fixture::json(preview(fmt::format("itemID={}&requesterType=foodbank&requesterID=0x10", it)))["tier"],
            "global");
  EXPECT_EQ(fixture::json(preview("requesterType=foodbank&requesterID=1"))["error"], "itemID is required");
  // An item of another foodbank is reported as not found, even though the requester fields are
  // well formed.
  EXPECT_EQ(preview(fmt::format("itemID={}&requesterType=foodbank&requesterID=1", item(partnerTenant({95}).fb))).status,
            404);
  EXPECT_EQ(fixture::json(preview(fmt::format("itemID={}&packDefinitionID=x", it) + agencyQ))["error"],
            "invalid packDefinitionID");
  EXPECT_EQ(fixture::json(preview(fmt::format("itemID={}&requesterID=1", it)))["error"],
            "requester type must be agency_org or foodbank");
  EXPECT_EQ(fixture::json(preview(fmt::format("itemID={}&requesterType=foodbank", it)))["error"],
            "requesterID is required");

  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", rules, baseID)).status, 204);
  EXPECT_EQ(c.call("DELETE", fmt::format("{}/{}", rules, baseID)).status, 404);
  EXPECT_EQ(c.get(fmt::format("{}/{}", rules, baseID)).status, 404);
}

// Two server processes receive first rules in different currencies for one foodbank at the same
// moment. A lock inside one process could not order them, so the rule of one currency per foodbank
// has to hold in the database both use.
TEST_F(PartnerCatalogE2E, RulesInTwoCurrenciesAcrossTwoInstances) {
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  auto t = partnerTenant({95});
  const uint16_t ports[2] = {world().port(), second.publicPort()};
  // Each request gets its own agency, so the two scopes differ and a 409 can only come from the
  // currency.
  const int64_t agencies[2] = {fixture::freshID(), fixture::freshID()};
  for (int64_t a : agencies) {
    world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, status) "
                 "VALUES (?, 'agency_org', ?, 'APPROVED')",
                 t.fb, a);
  }
  testsupport::HttpResponse out[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the thread runs. Each thread writes
    // only its own element of out, which is read after both joins.
    threads[i] = std::thread([&, i] {
      out[i] = fixture::Client(ports[i], t.staff.session)
                   .call("POST", fmt::format("/api/{}/priceRules", t.fb),
                         nlohmann::ordered_json{{"requesterType", "agency_org"},
                                                {"requesterID", agencies[i]},
                                                {"price", 1},
                                                {"currencyID", i + 1}});
    });
  }
  for (auto& th : threads) th.join();
  // Either request may win, so the sums ask for exactly one 201 and one 409 without saying which.
  EXPECT_EQ((out[0].status == 201) + (out[1].status == 201), 1) << out[0].body << out[1].body;
  EXPECT_EQ((out[0].status == 409) + (out[1].status == 409), 1);
  EXPECT_EQ(world().count("SELECT COUNT(DISTINCT currency_id) FROM {s}.community_partner_price_rule WHERE foodbank_id = ?",
                          t.fb),
            1);
}

}  // namespace
