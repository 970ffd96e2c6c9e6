// Outbound locations and transfers through the binary: the refusals with their texts and nothing
// written, stock deducted and put back, partner holds, and concurrent creations and deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/event_stream.h"
#include "support/fixture.h"

namespace {

using fixture::json;
using Json = nlohmann::ordered_json;

// Permission ids that SetUp grants to the tenant's staff. LocationRefusals builds a tenant with
// neither and gets 403 on a location write.
constexpr int64_t kManageLocations = 78, kManageTransfers = 79;

// Tests act through the HTTP routes with call() but seed and check stock with direct SQL, so a
// wrong reply and a wrong row show up separately. In the SQL helpers, `{s}` stands for the test
// schema. An `fb` of 0 means the tenant's own food bank.
class Outbound : public fixture::WorldTest<"inv_outbound", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A fatal failure or skip in the base SetUp returns from that function alone, so control would
    // carry on here. Without this check the next line would use a world that may not have started.
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({kManageLocations, kManageTransfers});
  }
  // Prefixes the tenant's food bank and signs in as its staff, so `path` starts with a slash and
  // leaves out "/api" and the id. A request as somebody else needs its own client, as in
  // LocationRefusals.
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}{}", t.fb, path), body);
  }
  // `pool` is the item's active stock in base units, kept on the item row and apart from its lots.
  // `weight` is kilograms per base unit, and the transfer's total weight check depends on it.
  int64_t item(int64_t pool = 0, double weight = 0, int64_t fb = 0) {
    return world().exec(
        "INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory, weightKG) VALUES (?, 'Beans', ?, 1, ?)",
        fb == 0 ? t.fb : fb, pool, weight);
  }
  // `qty` counts in the lot's own unit: packs when `pack` is given, base units otherwise. A lot of
  // 5 with a pack of factor 6 therefore holds 30 base units.
  int64_t lot(int64_t item, int64_t qty, std::optional<int64_t> pack = std::nullopt, int64_t fb = 0) {
    return world().exec("INSERT INTO `{s}`.inventory (location, qty, itemID, FoodBankID, pack_unit_id) VALUES ('Shelf', ?, ?, ?, ?)",
                        qty, item, fb == 0 ? t.fb : fb, pack);
  }
  // `factor` is the number of base units in one pack. The row is written under the tenant's own
  // food bank, so `item` should be one of the tenant's items.
  int64_t pack(int64_t item, int64_t factor) {
    return world().exec(
        "INSERT INTO `{s}`.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, ?, ?)", t.fb, item,
        fixture::uniqueName("Case"), factor);
  }
  // Goes through the route rather than SQL, so the transfer tests also depend on location creation
  // working. A refused creation is recorded without stopping the test, and a reply with no id
  // yields 0.
  int64_t destination(bool active = true) {
    auto r = call("POST", "/outbound/location", Json{{"name", fixture::uniqueName("Shelter ")}, {"type", "DIVERSION"},
                                                     {"active", active}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r).value("id", int64_t{0});
  }
  // Read in the lot's own unit and without a filter on deleted_at, so it still answers for a
  // retired lot. The deletion test relies on that.
  int64_t lotQty(int64_t id) { return world().count("SELECT qty FROM `{s}`.inventory WHERE id = ?", id); }
  int64_t pool(int64_t id) { return world().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", id); }
  // Counts rows, not quantities. A transfer logs one row for each of its lines, so two lines
  // drawing on the same item give 2.
  int64_t logRows(int64_t item, std::string_view type) {
    return world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND transaction_type = ?",
                         item, type);
  }
  // Has no filter on deletion, so a soft-deleted transfer still counts.
  int64_t transfers() {
    return world().count("SELECT COUNT(*) FROM `{s}`.outbound_transfers WHERE foodbank_id = ?", t.fb);
  }

  // Set anew before each test. Several tests compare with absolute counts, such as 0 or 20
  // transfers, so the tenant must start with none.
  fixture::Tenant t;
};

TEST_F(Outbound, LocationsAreCreatedListedUpdatedAndDeactivated) {
  auto created = call("POST", "/outbound/location", Json{{"name", "Zed shelter"}, {"type", "REDISTRIBUTION"}});
  ASSERT_EQ(created.status, 201) << created.body;
  Json l = json(created);
  std::vector<std::string> keys;
  // The reply is walked in its own order, which ordered_json keeps and the default nlohmann::json
  // would sort by name. The comparison below therefore fixes the order of the keys as well as
  // their names.
  for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "foodbank_id", "name", "type", "active", "created_at"}));
  // Seconds since 1970. The lower bound rules out the 0 that a destination embedded in a transfer
  // carries.
  EXPECT_GT(l["created_at"].get<int64_t>(), 1'600'000'000);
  EXPECT_EQ(l["active"], true);
  const int64_t id = l["id"];

  // Created second but first in the alphabet, so the listing below can tell sorting by name from
  // sorting by id.
  auto inactive = call("POST", "/outbound/location", Json{{"name", "Alpha bin"}, {"type", "DISPOSAL"}, {"active", false}});
  ASSERT_EQ(inactive.status, 201);
  EXPECT_EQ(json(inactive)["active"], false);

  // The flag is matched exactly: "TRUE" and "1" act as if it were absent and the inactive location
  // stays hidden. Lower-case "true" is the spelling that reveals it.
  for (std::string q : {"", "?include_inactive=TRUE", "?include_inactive=1"}) {
    auto list = json(call("GET", "/outbound/locations" + q));
    ASSERT_EQ(list.size(), 1u) << q;
    EXPECT_EQ(list[0]["name"], "Zed shelter");
  }
  auto all = json(call("GET", "/outbound/locations?include_inactive=true"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "Alpha bin");  // by name

  // An update without "active" re-activates; unchanged values still answer 200.
  const int64_t inactiveID = json(inactive)["id"];
  auto up = call("POST", fmt::format("/outbound/location/{}", inactiveID), Json{{"name", "Alpha bin"}, {"type", "DISPOSAL"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(json(up)["active"], true);
  // The first update turned the location active, so this one changes nothing. MySQL by default
  // reports zero affected rows for such an update, and a route that took zero to mean "not found"
  // would answer 404 here.
  EXPECT_EQ(call("POST", fmt::format("/outbound/location/{}", inactiveID), Json{{"name", "Alpha bin"}, {"type", "DISPOSAL"}})
                .status,
            200);
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/location/{}", id)).status, 204);
  // Deactivating twice is harmless and answers 204 both times, unlike a transfer, whose second
  // deletion answers 410.
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/location/{}", id)).status, 204);
  EXPECT_EQ(world().count("SELECT active FROM `{s}`.outbound_locations WHERE id = ?", id), 0);
}

TEST_F(Outbound, LocationRefusals) {
  std::string name128;
  // The character takes two bytes in UTF-8, so this name is 128 characters but 256 bytes. Its
  // acceptance, and the refusal of one character more, show that the limit counts characters.
  for (int i = 0; i < 128; ++i) name128 += "\u00e9";
  EXPECT_EQ(call("POST", "/outbound/location", Json{{"name", name128}, {"type", "DIVERSION"}}).status, 201);
  // Taken after the longest legal name was stored, so the comparison below covers just the refused
  // bodies.
  const int64_t before = world().count("SELECT COUNT(*) FROM `{s}`.outbound_locations WHERE foodbank_id = ?", t.fb);
  // The bodies are a name one character too long, an empty name, a type in the wrong case, an
  // unknown type and a missing type.
  for (const Json& body : {Json{{"name", name128 + "\u00e9"}, {"type", "DIVERSION"}}, Json{{"name", ""}, {"type", "DIVERSION"}},
                           Json{{"name", "x"}, {"type", "diversion"}}, Json{{"name", "x"}, {"type", "TRASH"}}, Json{{"name", "x"}}}) {
    auto r = call("POST", "/outbound/location", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_TRUE(json(r).contains("error")) << r.body;
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.outbound_locations WHERE foodbank_id = ?", t.fb), before);

  // Another food bank's location is absent here.
  const int64_t theirs = world().exec(
      "INSERT INTO `{s}`.outbound_locations (foodbank_id, name, type, active, created_at) VALUES (?, 'Theirs', 'DISPOSAL', 1, NOW())",
      world().foodbank());
  // The body is valid, so ownership alone decides. The answer is 404 rather than 403, which does
  // not reveal that the id exists elsewhere.
  EXPECT_EQ(call("POST", fmt::format("/outbound/location/{}", theirs), Json{{"name", "Mine"}, {"type", "DISPOSAL"}}).status, 404);
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/location/{}", theirs)).status, 404);
  EXPECT_EQ(call("DELETE", "/outbound/location/abc").status, 400);

  // Listing needs membership only; writing needs permission 78.
  fixture::Tenant member = world().tenant({});
  auto c = world().client(member.staff);
  EXPECT_EQ(c.get(fmt::format("/api/{}/outbound/locations", member.fb)).status, 200);
  // A valid body again, so that the missing permission is what refuses it.
  EXPECT_EQ(c.call("POST", fmt::format("/api/{}/outbound/location", member.fb), Json{{"name", "x"}, {"type", "DISPOSAL"}}).status,
            403);
}

TEST_F(Outbound, TransferDeductsLogsAndReadsBack) {
  const int64_t dest = destination();
  const int64_t beans = item(20, 0.5);
  const int64_t box = pack(beans, 6);
  const int64_t boxes = lot(beans, 5, box);
  // The first line names no lot and draws 3 from the pool: 20 - 3 = 17. The second takes 2 boxes
  // from the lot, 5 - 2 = 3, which is 2 * 6 = 12 base units. The pool is untouched by the second
  // line.
  auto r = call("POST", "/outbound", Json{{"destination_id", dest}, {"notes", "van"},
                                          {"items", Json::array({Json{{"item_id", beans}, {"quantity", 3}},
                                                                 Json{{"item_id", beans}, {"location_id", boxes},
                                                                      {"quantity", 2}, {"pack_unit_id", box}}})}});
  ASSERT_EQ(r.status, 201) << r.body;
  Json tr = json(r);
  // The creation reply leaves the destination out; reading the transfer back by id embeds it.
  EXPECT_FALSE(tr.contains("destination"));
  EXPECT_FALSE(tr.contains("deleted_at"));
  ASSERT_EQ(tr["items"].size(), 2u);
  EXPECT_EQ(tr["items"][0]["location_id"], nullptr);
  EXPECT_EQ(tr["items"][1]["base_factor"], 6);
  EXPECT_EQ(tr["items"][1]["base_quantity"], 12);
  EXPECT_EQ(pool(beans), 17);
  EXPECT_EQ(lotQty(boxes), 3);
  EXPECT_EQ(logRows(beans, "OutboundTransfer"), 2);

  auto back = call("GET", fmt::format("/outbound/{}", tr["id"].get<int64_t>()));
  ASSERT_EQ(back.status, 200);
  Json b = json(back);
  EXPECT_EQ(b["destination"]["id"], dest);
  // The embedded destination has no real creation time; the location's own reply does.
  EXPECT_EQ(b["destination"]["created_at"], 0);
  EXPECT_EQ(b["items"][1]["base_quantity"], 12);

  // No lines with a positive extra weight: no stock change and no "items" key.
  auto weightOnly = call("POST", "/outbound", Json{{"destination_id", dest}, {"extra_weight_kg", 12.5}});
  ASSERT_EQ(weightOnly.status, 201) << weightOnly.body;
  EXPECT_FALSE(json(weightOnly).contains("items"));
  EXPECT_EQ(json(weightOnly)["extra_weight_kg"], 12.5);

  // Without strict mode stock may go below zero.
  EXPECT_EQ(call("POST", "/outbound", Json{{"destination_id", dest}, {"items", Json::array({Json{{"item_id", beans}, {"quantity", 30}}})}})
                .status,
            201);
  // The pool stood at 17 after the first transfer, and 17 - 30 = -13.
  EXPECT_EQ(pool(beans), -13);
}

TEST_F(Outbound, CreationRefusalsWriteNothing) {
  const int64_t dest = destination();
  const int64_t closed = destination(false);
  const int64_t beans = item(10, 1.0);
  const int64_t rice = item(10);
  const int64_t shelf = lot(beans, 10);
  const int64_t riceLot = lot(rice, 10);
  const int64_t gone = lot(beans, 10);
  world().exec("UPDATE `{s}`.inventory SET deleted_at = 1 WHERE id = ?", gone);
  const int64_t otherFB = world().foodbank();
  const int64_t foreignItem = item(10, 0, otherFB);
  const int64_t foreignLot = lot(foreignItem, 10, std::nullopt, otherFB);
  const int64_t box = pack(beans, 4);
  // Optional keys are left out entirely when not given. No `location_id` means the active pool,
  // and no `pack_unit_id` means base units.
  auto line = [](int64_t item, int64_t qty, std::optional<int64_t> lot = {}, std::optional<int64_t> pack = {}) {
    Json l{{"item_id", item}, {"quantity", qty}};
    if (lot) l["location_id"] = *lot;
    if (pack) l["pack_unit_id"] = *pack;
    return l;
  };
  // An empty `error` means that the status alone is checked, not the wording.
  struct Case {
    std::string name;
    std::string query;
    Json body;
    int status;
    std::string error;
  };
  // Statuses split by cause: 400 for bad values, 422 for ids that do not fit, 409 for missing
  // stock. Ten beans weigh 10 kg, so an extra weight of -10 leaves zero and is refused, while the
  // -3 at the end of the test leaves 7 kg. In the strict shortfall, 6 and 5 would each fit the
  // shelf's 10, but together they ask for 11, so demand must be summed per lot.
  const std::vector<Case> cases = {
      {"no lines, no weight", "", Json{{"destination_id", dest}}, 400,
       "transfer must include at least one item or an extra_weight_kg > 0"},
      {"no lines, zero weight", "", Json{{"destination_id", dest}, {"extra_weight_kg", 0}}, 400,
       "transfer must include at least one item or an extra_weight_kg > 0"},
      {"weight too large", "", Json{{"destination_id", dest}, {"extra_weight_kg", 1000000}}, 400,
       "extra_weight_kg exceeds maximum of 999999.9999 kg"},
      {"weight below the lines'", "", Json{{"destination_id", dest}, {"extra_weight_kg", -10}, {"items", Json::array({line(beans, 10)})}},
       400, "extra_weight_kg cannot reduce total transfer weight to zero or below"},
      {"inactive destination", "", Json{{"destination_id", closed}, {"items", Json::array({line(beans, 1)})}}, 422,
       "destination_id does not exist or is inactive for this foodbank"},
      {"foreign item", "", Json{{"destination_id", dest}, {"items", Json::array({line(foreignItem, 1)})}}, 422,
       "one or more items do not belong to this foodbank"},
      {"foreign lot", "", Json{{"destination_id", dest}, {"items", Json::array({line(beans, 1, foreignLot)})}}, 422,
       "one or more inventory locations do not belong to this foodbank"},
      {"deleted lot", "", Json{{"destination_id", dest}, {"items", Json::array({line(beans, 1, gone)})}}, 422,
       "one or more inventory locations do not belong to this foodbank"},
      {"another item's lot", "", Json{{"destination_id", dest}, {"items", Json::array({line(beans, 1, riceLot)})}}, 422,
       "one or more inventory locations do not belong to this item"},
      {"unit of the wrong lot", "", Json{{"destination_id", dest}, {"items", Json::array({line(beans, 1, shelf, box)})}}, 422,
       "pack_unit_id does not match the target lot's tracked unit"},
      {"pool with a unit, strict", "?strict_inventory=true",
       Json{{"destination_id", dest}, {"items", Json::array({line(beans, 1, {}, box)})}}, 422,
       "pack_unit_id requires location_id; the active pool is always base units"},
      {"strict shortfall", "?strict_inventory=true",
       Json{{"destination_id", dest}, {"items", Json::array({line(beans, 6, shelf), line(beans, 5, shelf), line(beans, 3)})}}, 409,
       "insufficient inventory"},
      {"quantity 0", "", Json{{"destination_id", dest}, {"items", Json::array({line(beans, 0)})}}, 400, ""},
  };
  const int64_t before = transfers();
  for (const auto& c : cases) {
    auto r = call("POST", "/outbound" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json(r).value("error", ""), c.error) << c.name;
    }
    // Matches the name in the table above, so the two must change together. One shortfall is
    // expected, because the third line's 3 fit the pool's 10.
    if (c.name == "strict shortfall") {
      Json s = json(r)["shortfalls"];
      ASSERT_EQ(s.size(), 1u) << r.body;
      EXPECT_EQ(s[0]["location_id"], shelf);
      EXPECT_EQ(s[0]["available"], 10);
      EXPECT_EQ(s[0]["requested"], 11);
    }
  }
  // Checked once after all the refusals, so a partial write by any of them shows up here, for
  // instance the pool line of the strict shortfall being deducted before the request failed.
  EXPECT_EQ(transfers(), before);
  EXPECT_EQ(lotQty(shelf), 10);
  EXPECT_EQ(pool(beans), 10);
  EXPECT_EQ(logRows(beans, "OutboundTransfer"), 0);

  // A negative extra weight the lines outweigh is accepted.
  EXPECT_EQ(call("POST", "/outbound", Json{{"destination_id", dest}, {"extra_weight_kg", -3}, {"items", Json::array({line(beans, 10)})}})
                .status,
            201);
}

TEST_F(Outbound, HoldsAskForConfirmationThenDemote) {
  const int64_t dest = destination();
  const int64_t beans = item(0);
  const int64_t shelf = lot(beans, 10);
  const int64_t hold = world().exec(
      "INSERT INTO `{s}`.community_partner_reservation (foodbank_id, request_id, item_id, pack_definition_id, qty, "
      "allocated_qty, status, created_at) VALUES (?, 1, ?, 0, 8, 8, 'ACTIVE', 1)",
      t.fb, beans);
  // The hold claims 8 of the lot's 10 and the pool is empty. Sending 5 leaves 5, which is 3 short
  // of the hold, hence the warning's shortfall_qty.
  Json body{{"destination_id", dest}, {"items", Json::array({Json{{"item_id", beans}, {"location_id", shelf}, {"quantity", 5}}})}};
  auto refused = call("POST", "/outbound", body);
  ASSERT_EQ(refused.status, 409) << refused.body;
  Json w = json(refused);
  ASSERT_EQ(w["warnings"].size(), 1u);
  EXPECT_EQ(w["warnings"][0]["shortfall_qty"], 3);
  EXPECT_EQ(lotQty(shelf), 10);
  EXPECT_EQ(transfers(), 0);

  // The guard answers before validation: the same lines towards no destination still hear of the holds.
  Json nowhere = body;
  nowhere["destination_id"] = 999999999;
  // A destination that cannot be used answers 422 when no hold is in the way, so 409 proves which
  // check ran first.
  EXPECT_EQ(call("POST", "/outbound", nowhere).status, 409);

  body["confirm"] = true;
  // Confirming lets the transfer through and cuts the hold from 8 to the 5 that remain on the
  // shelf.
  ASSERT_EQ(call("POST", "/outbound", body).status, 201);
  EXPECT_EQ(lotQty(shelf), 5);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", hold), 5);
}

TEST_F(Outbound, DeletionRestoresAndRefusesASecondTime) {
  const int64_t dest = destination();
  const int64_t beans = item(10);
  const int64_t box = pack(beans, 6);
  const int64_t shelf = lot(beans, 10);
  const int64_t boxes = lot(beans, 4, box);
  // Draws on three sources at once: 2 from the pool, 3 from the shelf and 1 box of 6. This leaves
  // 8, 7 and 3, and reversing it must bring back 10, 10 and 4.
  auto make = [&] {
    auto r = call("POST", "/outbound", Json{{"destination_id", dest},
                                            {"items", Json::array({Json{{"item_id", beans}, {"quantity", 2}},
                                                                   Json{{"item_id", beans}, {"location_id", shelf}, {"quantity", 3}},
                                                                   Json{{"item_id", beans}, {"location_id", boxes},
                                                                        {"quantity", 1}, {"pack_unit_id", box}}})}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r)["id"].get<int64_t>();
  };
  const int64_t first = make();
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/{}?reverse_inventory=true", first)).status, 204);
  EXPECT_EQ(pool(beans), 10);
  EXPECT_EQ(lotQty(shelf), 10);
  EXPECT_EQ(lotQty(boxes), 4);
  EXPECT_EQ(logRows(beans, "OutboundTransferRollback"), 3);
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/{}", first)).status, 410);
  EXPECT_EQ(json(call("GET", fmt::format("/outbound/{}", first))).contains("deleted_at"), true);
  // The default of -1 keeps a missing total from passing as 0.
  EXPECT_EQ(json(call("GET", "/outbound")).value("total", -1), 0);
  EXPECT_EQ(json(call("GET", "/outbound?include_deleted=true")).value("total", -1), 1);

  // A lot retired since, or counted in another unit since: its base units go to the active pool.
  const int64_t second = make();
  world().exec("UPDATE `{s}`.inventory SET deleted_at = 1 WHERE id = ?", shelf);
  // The 3 boxes left become 18 loose units, so the transfer's "1 box" no longer matches the way
  // the lot counts.
  world().exec("UPDATE `{s}`.inventory SET pack_unit_id = NULL, qty = qty * 6 WHERE id = ?", boxes);
  EXPECT_EQ(call("DELETE", fmt::format("/outbound/{}?reverse_inventory=true", second)).status, 204);
  // The 8 left after the transfer, its own 2, the shelf's 3 and one box as 6 base units make 19.
  // Both lots keep the quantities they had before the deletion.
  EXPECT_EQ(pool(beans), 8 + 2 + 3 + 6);
  EXPECT_EQ(lotQty(shelf), 7);
  EXPECT_EQ(lotQty(boxes), 18);

  // Two deletions at once: one 204, one 410; the stock comes back once.
  auto poolOnly = call("POST", "/outbound", Json{{"destination_id", dest}, {"items", Json::array({Json{{"item_id", beans}, {"quantity", 11}}})}});
  ASSERT_EQ(poolOnly.status, 201);
  const int64_t third = json(poolOnly)["id"];
  const int64_t poolBefore = pool(beans);
  // Both threads run this same request. The pool went from 19 to 8 with the transfer, so one
  // restore gives 19 and a double restore would give 30.
  auto del = [&] { return call("DELETE", fmt::format("/outbound/{}?reverse_inventory=true", third)).status; };
  auto a = std::async(std::launch::async, del);
  auto b = std::async(std::launch::async, del);
  std::vector<int> got{a.get(), b.get()};
  // Either thread may win, so the statuses are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{204, 410}));
  EXPECT_EQ(pool(beans), poolBefore + 11);
}

TEST_F(Outbound, OppositeLineOrdersAtOnceBothSucceed) {
  const int64_t dest = destination();
  const int64_t beans = item(0);
  const int64_t a = lot(beans, 1000), b = lot(beans, 1000);
  // Opened before the first transfer is sent, because the test expects to hear an event for every
  // one of them.
  testsupport::EventStream stream(world().port(), t.fb, t.staff.session);
  ASSERT_TRUE(stream.registered()) << stream.text();
  // Runs on two threads and returns the ids that succeeded. A refused request is simply left out,
  // so the count of 20 below is what reveals a failure.
  auto send = [&](int64_t first, int64_t second) {
    std::vector<int64_t> created;
    for (int i = 0; i < 10; ++i) {
      auto r = call("POST", "/outbound?strict_inventory=true",
                    Json{{"destination_id", dest},
                         {"items", Json::array({Json{{"item_id", beans}, {"location_id", first}, {"quantity", 1}},
                                                Json{{"item_id", beans}, {"location_id", second}, {"quantity", 1}}})}});
      if (r.status == 201) created.push_back(json(r)["id"]);
    }
    return created;
  };
  auto x = std::async(std::launch::async, send, a, b);
  // The same two lots in reverse order. If rows were locked in line order, one transaction could
  // hold `a` and wait for `b` while the other did the opposite, which is a deadlock.
  auto y = std::async(std::launch::async, send, b, a);
  std::vector<int64_t> created = x.get();
  for (int64_t id : y.get()) created.push_back(id);
  EXPECT_EQ(created.size(), 20u);
  // Twenty transfers each take 1 from both lots: 1000 - 20 = 980, with 20 * 2 = 40 log rows.
  EXPECT_EQ(lotQty(a), 980);
  EXPECT_EQ(lotQty(b), 980);
  EXPECT_EQ(logRows(beans, "OutboundTransfer"), 40);
  EXPECT_EQ(transfers(), 20);
  // One event for each transfer, however many times its transaction was retried.
  for (int64_t id : created) {
    // The newline after the id is part of the match; without it, id 12 would also match the event
    // of id 123.
    const std::string event = fmt::format("event:OutboundTransferCreated\ndata:{}\n", id);
    EXPECT_TRUE(stream.waitFor(event)) << id << ": " << stream.text();
    EXPECT_EQ(stream.count(event), 1u) << id;
  }
  // Counted without an id, so it also catches an event sent for a transfer that is not among the
  // created ones.
  EXPECT_EQ(stream.count("event:OutboundTransferCreated"), 20u) << stream.text();
}

TEST_F(Outbound, ListingPagesAndBounds) {
  const int64_t dest = destination();
  // Page size runs from 1 to 100 and pages count from 1. Both limits are tried just outside, and
  // 100 itself is accepted below.
  for (std::string q : {"?page_size=0", "?page_size=101", "?page=0", "?page=x", "?start=x", "?end=x"}) {
    EXPECT_EQ(call("GET", "/outbound" + q).status, 400) << q;
  }
  EXPECT_EQ(call("GET", "/outbound?page_size=100").status, 200);
  const int64_t at = 1'700'000'000;
  // Inserted by SQL to control created_at: the three transfers lie at `at`, `at` + 100 and `at` +
  // 200.
  for (int i = 0; i < 3; ++i) {
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.outbound_transfers (foodbank_id, destination_id, created_at) VALUES (?, ?, FROM_UNIXTIME(?))", t.fb,
        dest, at + i * 100);
    world().exec("INSERT INTO `{s}`.outbound_transfer_items (transfer_id, item_id, quantity) VALUES (?, 1, 2)", id);
  }
  // Both ends of the range are inclusive, since the first and last transfers sit exactly on them.
  // `total` counts the 3 matches, not the 2 on the page.
  Json page = json(call("GET", fmt::format("/outbound?start={}&end={}&page_size=2", at, at + 200)));
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["transfers"].size(), 2u);
  // Newest first.
  EXPECT_EQ(page["transfers"][0]["created_at"], at + 200);
  EXPECT_EQ(page["transfers"][0]["items"].size(), 1u);
  EXPECT_EQ(page["transfers"][0]["destination"]["type"], "DIVERSION");
  // Two transfers are left from `at` + 100 on and they fill page 1, so page 2 is empty rather than
  // an error.
  EXPECT_EQ(json(call("GET", fmt::format("/outbound?start={}&page=2&page_size=2", at + 100)))["transfers"].size(), 0u);
  EXPECT_EQ(json(call("GET", "/outbound?start=0&page=9")).value("total", -1), 3);
  // A page whose offset no 64-bit count can hold is past the end, not an error.
  auto far = call("GET", "/outbound?start=0&page=9223372036854775807");
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_EQ(json(far).value("total", -1), 3);
  EXPECT_EQ(json(far)["transfers"].size(), 0u);
}

}  // namespace
