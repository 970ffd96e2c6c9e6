// Stock movements through the real binary: receive, distribute and on-hand through a unit in both
// modes, break and pack, the mode switch (also while a lot changes), partner holds read from rows,
// the log adding up to each place's change, concurrent writers, and the stock dashboard.
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "inventory/routes/inventory_e2e.h"
#include "support/eventually.h"
#include "support/race.h"

namespace invtest {
namespace {

// Fixture for the stock tests. It relies on the base suite for the world, the staff accounts and
// the row helpers, and adds three of its own: tree() builds an item with nested pack units, lens()
// posts to an item's stock routes, and loggedFor() sums the log so that it can be set against real
// quantities.
class StockRoutes : public InventorySuite<"inv_stock"> {
 protected:

  // An item with a case of 12 cans and a pallet of 40 cases.
  struct Tree {
    // Row ids, 0 until tree() fills them. kase and pallet are pack definition ids and go into
    // request bodies as packUnitId; a base unit has no id and is shown by leaving packUnitId out.
    int64_t item = 0, kase = 0, pallet = 0;
  };
  // Each pack carries two numbers that have to agree: its factor in base units and its count of
  // the next smaller unit. A case is 12 cans either way; a pallet is 480 cans and 40 cases, and 40
  // x 12 = 480. The pool is the item's loose stock in base units, 0 unless the test asks for some.
  Tree tree(const Staff& s, int64_t pool = 0) {
    Tree t;
    t.item = addItem(s.fb, uniqueName("Cans "), pool);
    t.kase = addPack(s.fb, t.item, "Case", 12, std::nullopt, 12);
    t.pallet = addPack(s.fb, t.item, "Pallet", 480, t.kase, 40);
    return t;
  }
  // Returns the raw answer, whatever its status, because many callers expect a refusal. In these
  // tests op is "receive" or "distribute".
  Answer lens(const Staff& s, int64_t item, const std::string& op, Json body) {
    return call("POST", s, fmt::format("/item/{}/{}", item, op), body);
  }
  // Sum of logged changes per place (0 = the pool).
  int64_t loggedFor(int64_t item, int64_t place) {
    // A pool change is logged with a null location_id, which COALESCE turns into place 0. The
    // outer COALESCE gives 0 when a place has no rows yet, and the cast makes the sum an integer
    // instead of MySQL's DECIMAL.
    return world().count("SELECT CAST(COALESCE(SUM(change_amount), 0) AS SIGNED) FROM `{s}`.inventory_transactions "
                     "WHERE item_id = ? AND COALESCE(location_id, 0) = ?",
                     item, place);
  }
};

// The steps build on each other, so an inserted movement shifts every later figure. The pool runs
// 50, 14, -6, 6 and the case lot 5, 3, 7.
TEST_F(StockRoutes, ReceiveDistributeAndOnHand) {
  Staff s = staffAt("SIMPLE");
  Tree tr = tree(s, 50);
  // The location and expiry matter later: the can lot added in PACKAGED mode uses the same pair,
  // which is what makes this lot its sibling.
  const int64_t caseLot = addLot(s.fb, tr.item, "Shelf", 5, tr.kase, 1900000000);

  // Three cases leave the pool as 3 x 12 = 36 base units, so 50 becomes 14. The notes are padded
  // on purpose; the log row is expected to hold them trimmed.
  auto d = lens(s, tr.item, "distribute", Json{{"packUnitId", tr.kase}, {"quantity", 3}, {"notes", "  out  "}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json, Json::parse(fmt::format(R"({{"itemID":{},"packUnitId":{},"quantity":3,"factor":12,)"
                                            R"("baseChange":-36,"newTotal":14}})",
                                            tr.item, tr.kase)));
  // Comparing against a vector also fixes the order in which keys() reports the fields, not just
  // their presence.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"itemID", "packUnitId", "quantity", "factor", "baseChange", "newTotal"}));
  // The log keeps both views of one movement: change_amount in the pool's base units (-36) and the
  // request as it was made (3 of the case unit).
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND change_amount = -36 "
                      "AND pack_qty = 3 AND pack_unit_id = ? AND notes = 'out' AND transaction_type = 'Distribute'",
                      tr.item, tr.kase),
            1);
  // A lot counts in its own unit, so newTotal is 5 - 2 = 3 cases, not 36 cans. The pool stays at
  // 14, which the next refusal reports as available.
  auto fromLot = lens(s, tr.item, "distribute", Json{{"packUnitId", tr.kase}, {"quantity", 2}, {"locationId", caseLot}});
  EXPECT_EQ(fromLot.json["newTotal"], 3);
  EXPECT_EQ(fromLot.json["locationId"], caseLot);

  // Too much without confirm: 409 and nothing written; with confirm the pool goes below zero.
  const int64_t rows = logRows(tr.item);
  // 14 - 20 = -6, hence one location and 6 units below zero. The null location_id in the warning
  // stands for the pool and the null pack_unit_id for base units.
  auto refused = lens(s, tr.item, "distribute", Json{{"quantity", 20}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json, Json::parse(fmt::format(
                              R"({{"error":"this would take 1 location(s) below zero by 6 unit(s) in total; resubmit )"
                              R"(with confirm=true to proceed","negative_stock_warnings":[{{"item_id":{},)"
                              R"("location_id":null,"pack_unit_id":null,"available":14,"requested":20,"resulting":-6}}]}})",
                              tr.item)));
  // A refusal must leave no trace in the log, so the count taken just before the request still
  // holds.
  EXPECT_EQ(logRows(tr.item), rows);
  EXPECT_EQ(lens(s, tr.item, "distribute", Json{{"quantity", 20}, {"confirm", true}}).json["newTotal"], -6);

  // SIMPLE: a pack unit into the pool is base units; into a lot of another unit it is refused.
  EXPECT_EQ(lens(s, tr.item, "receive", Json{{"packUnitId", tr.kase}, {"quantity", 1}}).json["newTotal"], 6);
  // The error field selects the check: "*" accepts any JSON object with an error key, an empty one
  // demands an empty body, and other text must match exactly. All rows run against a pool of 6 and
  // 3 cases in the lot, and none may change that, since the on-hand figures below depend on it.
  struct Refusal {
    std::string op;
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {"receive", Json{{"quantity", 4}, {"locationId", caseLot}}, 400,
       "received unit does not match the target lot's pack unit"},
      {"distribute", Json{{"packUnitId", 999999999}, {"quantity", 1}}, 400,
       "pack unit is not an active pack definition for this item"},
      {"distribute", Json{{"quantity", 1}, {"locationId", 999999999}}, 404, ""},
      {"receive", Json{{"quantity", 0}}, 400, "*"},
      {"receive", Json{{"quantity", -1}}, 400, "*"},
      {"receive", Json{{"quantity", 1}, {"notes", std::string(2001, 'n')}}, 400, "*"},
  };
  for (const auto& r : refusals) {
    auto a = lens(s, tr.item, r.op, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << a.body;
    if (r.error == "*") {
      EXPECT_TRUE(a.json.contains("error")) << a.body;
    } else if (!r.error.empty()) {
      EXPECT_EQ(a.json, (Json{{"error", r.error}}));
    } else {
      EXPECT_EQ(a.body, "");
    }
  }

  // On-hand: pool 6 + 3 cases = 42 base units; truncation and the includeActive rule.
  auto onhand = call("GET", s, fmt::format("/item/{}/onhand?packUnitId={}", tr.item, tr.kase));
  // 42 / 12 = 3.5, reported as 3 whole cases. There are no holds, so available equals onHand.
  EXPECT_EQ(onhand.json, Json::parse(fmt::format(R"({{"itemID":{},"packUnitId":{},"includeActive":true,)"
                                                 R"("baseTotal":42,"onHand":3,"available":3}})",
                                                 tr.item, tr.kase)));
  // Only the exact lower-case "false" leaves the pool out: "False" still gives 42, while "false"
  // gives the 3 x 12 = 36 held in lots.
  EXPECT_EQ(call("GET", s, fmt::format("/item/{}/onhand?includeActive=False", tr.item)).json["baseTotal"], 42);
  EXPECT_EQ(call("GET", s, fmt::format("/item/{}/onhand?includeActive=false", tr.item)).json["baseTotal"], 36);
  // An empty value, a non-number and an unknown id are all refused alike; none of them falls back
  // to base units.
  for (const std::string q : {"?packUnitId=", "?packUnitId=x", "?packUnitId=999999999"}) {
    auto a = call("GET", s, fmt::format("/item/{}/onhand{}", tr.item, q));
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.json, (Json{{"error", "invalid packUnitId"}})) << q;
  }

  // PACKAGED: a pack unit needs a lot; into a lot of another unit it finds the sibling lot.
  world().exec("UPDATE `{s}`.foodbank SET inventory_mode = 'PACKAGED' WHERE id = ?", s.fb);
  // Same shelf and expiry as the case lot but counted in cans, so a receipt of cases aimed here
  // has a sibling lot to go to.
  const int64_t canLot = addLot(s.fb, tr.item, "Shelf", 7, std::nullopt, 1900000000);
  auto needsLot = lens(s, tr.item, "receive", Json{{"packUnitId", tr.kase}, {"quantity", 1}});
  EXPECT_EQ(needsLot.status, 400);
  EXPECT_EQ(needsLot.json["error"],
            "receiving a pack unit into the active pool is not allowed in PACKAGED mode; target a named lot");
  // The request names the can lot, yet the 4 cases land in the case lot: 3 + 4 = 7. The can lot's
  // own 7 is checked afterwards because it must not move.
  auto sibling = lens(s, tr.item, "receive", Json{{"packUnitId", tr.kase}, {"quantity", 4}, {"locationId", canLot}});
  EXPECT_EQ(sibling.json["locationId"], caseLot);
  EXPECT_EQ(sibling.json["newTotal"], 7);
  EXPECT_FALSE(sibling.json.contains("allocationPrompt"));
  EXPECT_EQ(lotQty(canLot), 7);
  // No pallet lot exists on this shelf, so one is created. It takes its location and expiry from
  // the lot named in the request, but has no capacity.
  auto toNewLot = lens(s, tr.item, "receive", Json{{"packUnitId", tr.pallet}, {"quantity", 1}, {"locationId", canLot}});
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE id = ? AND pack_unit_id = ? AND capacity IS NULL "
                      "AND location = 'Shelf' AND expire_date = 1900000000",
                      toNewLot.json["locationId"].get<int64_t>(), tr.pallet),
            1);
  // PACKAGED on-hand in cases counts only case lots; in base units the pool and base lots.
  EXPECT_EQ(call("GET", s, fmt::format("/item/{}/onhand?packUnitId={}", tr.item, tr.kase)).json["onHand"], 7);
  // Pool 6 plus can lot 7 is 13. The cases and the pallet are left out here, whereas SIMPLE mode
  // folded every lot into one base total.
  EXPECT_EQ(call("GET", s, fmt::format("/item/{}/onhand", tr.item)).json["onHand"], 13);
}

// Follows one case lot and the can lot that a break creates from it through a break, a refused
// pack and a confirmed pack, then runs the refusals against the same two lots.
TEST_F(StockRoutes, BreakAndPack) {
  Staff s = staffAt("PACKAGED");
  Tree tr = tree(s);
  const int64_t cases = addLot(s.fb, tr.item, "Shelf", 5, tr.kase, 1900000000);

  // Breaking 2 of 5 cases leaves 3 and yields 2 x 12 = 24 cans. No can lot exists yet, so the
  // answer's targetLotId is the only way to learn the new lot's id.
  auto broken = call("POST", s, "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 2}});
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_EQ(broken.keys(), (std::vector<std::string>{"operation", "itemID", "location", "targetLocation", "expireUnix",
                                                     "sourceLotId", "sourcePackUnitId", "sourceNewQty", "targetLotId",
                                                     "targetPackUnitId", "targetNewQty", "baseUnitsMoved"}));
  EXPECT_EQ(broken.json["sourceNewQty"], 3);
  EXPECT_EQ(broken.json["targetNewQty"], 24);
  // Null means base units, the finest level, so this lot cannot be broken again; the refusals
  // below rely on that.
  EXPECT_TRUE(broken.json["targetPackUnitId"].is_null());
  EXPECT_EQ(broken.json["baseUnitsMoved"], 24);
  const int64_t cans = broken.json["targetLotId"];
  // Both rows in the same second: target first when read back.
  auto log = call("GET", s, fmt::format("/inventory/transactions?itemId={}&type=Break", tr.item));
  // A break writes one row for each lot, each in that lot's own unit: +24 cans and -2 cases. The
  // plain sum of the two is therefore not zero, although no stock was gained.
  ASSERT_EQ(log.json["transactions"].size(), 2u);
  EXPECT_EQ(log.json["transactions"][0]["change_amount"], 24);
  EXPECT_EQ(log.json["transactions"][1]["change_amount"], -2);

  // Packing 2 cases needs 24 cans; 20 are too few without confirm.
  world().exec("UPDATE `{s}`.inventory SET qty = 20 WHERE id = ?", cans);
  // A blank destination counts as none given: the packed cases go back to the lot on the source's
  // own shelf, as the targetLotId check below shows.
  Json pack{{"sourceLotId", cans}, {"targetParentPackUnitId", tr.kase}, {"quantity", 2}, {"destinationLocation", "  "}};
  auto refused = call("POST", s, "/inventory/pack", pack);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.keys(), (std::vector<std::string>{"error", "negative_stock_warnings"}));
  // 2 cases x 12 = 24 cans wanted from 20, which would leave -4. The warning counts in the source
  // lot's unit, not in the cases asked for.
  EXPECT_EQ(refused.json["negative_stock_warnings"][0]["requested"], 24);
  EXPECT_EQ(refused.json["negative_stock_warnings"][0]["resulting"], -4);
  // The same body is sent again with only confirm added, so the different outcome is due to that
  // flag alone.
  pack["confirm"] = true;
  auto packed = call("POST", s, "/inventory/pack", pack);
  EXPECT_EQ(packed.status, 200) << packed.body;
  // The source really goes to 20 - 24 = -4, and the case lot returns from 3 to 5.
  EXPECT_EQ(lotQty(cans), -4);
  EXPECT_EQ(packed.json["targetLotId"], cases);
  EXPECT_EQ(lotQty(cases), 5);

  // Material for the refusals: a pack unit of another item, a pack unit with a factor but no
  // relationship row, and a lot of another food bank.
  const int64_t jars = addItem(s.fb, "Jars");
  const int64_t jarBox = addPack(s.fb, jars, "Box", 6, std::nullopt, 6);
  const int64_t loose = addPack(s.fb, tr.item, "Loose", 12, std::nullopt, 12);
  // Without its relationship row the pack still has a factor of 12, so a break refused here shows
  // that the factor alone is not enough.
  world().exec("DELETE FROM `{s}`.pack_relationships WHERE parent_pack_id = ?", loose);
  const int64_t looseLot = addLot(s.fb, tr.item, "Shelf", 1, loose);
  Staff other = staffAt("PACKAGED");
  const int64_t foreignLot = addLot(other.fb, addItem(other.fb, "x"), "Shelf", 1, std::nullopt);
  // The error field works as in the earlier refusal table, except that an empty one checks the
  // status only. The pallet row is refused because a pallet is made of cases: cans cannot skip a
  // level, even though 480 of them would fill one.
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string error;
  } cases_[] = {
      {"break", Json{{"sourceLotId", cans}, {"quantity", 1}}, 400,
       "cannot break a base-unit lot; it is already the finest unit"},
      {"break", Json{{"sourceLotId", looseLot}, {"quantity", 1}}, 400,
       "break/pack is only legal along a defined pack relationship edge"},
      {"pack", Json{{"sourceLotId", cans}, {"targetParentPackUnitId", jarBox}, {"quantity", 1}}, 400,
       "pack unit is not an active pack definition for this item"},
      {"pack", Json{{"sourceLotId", cans}, {"targetParentPackUnitId", tr.pallet}, {"quantity", 1}}, 400,
       "break/pack is only legal along a defined pack relationship edge"},
      {"break", Json{{"sourceLotId", foreignLot}, {"quantity", 1}}, 404, ""},
      {"break", Json{{"sourceLotId", 0}, {"quantity", 1}}, 400, "*"},
  };
  for (const auto& c : cases_) {
    auto a = call("POST", s, "/inventory/" + c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (c.error == "*") {
      EXPECT_TRUE(a.json.contains("error"));
    } else if (!c.error.empty()) {
      EXPECT_EQ(a.json, (Json{{"error", c.error}}));
    }
  }
  // A factor that disagrees with its edge moves nothing and answers 500.
  world().exec("UPDATE `{s}`.pack_definitions SET base_factor = 13 WHERE id = ?", tr.kase);
  auto bad = call("POST", s, "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 1}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  // Still the 5 from after the confirmed pack, so neither the refusals nor the failed break took a
  // case.
  EXPECT_EQ(lotQty(cases), 5);

  // The lots and pack units named here belong to another food bank, yet the answer is the mode's
  // 409 and not a 404: the mode refusal takes precedence over looking up the lot.
  Staff simple = staffAt("SIMPLE");
  for (const std::string route : {"break", "pack"}) {
    auto a = call("POST", simple, "/inventory/" + route,
                  Json{{"sourceLotId", cases}, {"targetParentPackUnitId", tr.kase}, {"quantity", 1}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json, (Json{{"error", "break/pack requires the foodbank to be in PACKAGED inventory mode"}}));
  }
}

// Goes from PACKAGED to SIMPLE and back with seeds. The refusals in between must leave the lots as
// they are, because the later sums start from the quantities set here.
TEST_F(StockRoutes, ModeSwitchBothWays) {
  Staff s = staffAt("PACKAGED");
  Tree tr = tree(s, 9);
  // keep and folded share shelf and expiry and differ only in unit, so the switch down merges
  // them. keep is inserted first and has the lower id, which makes it the survivor. apart lies on
  // another shelf and must stay separate.
  const int64_t keep = addLot(s.fb, tr.item, "Shelf", 3, tr.kase, 100);
  const int64_t folded = addLot(s.fb, tr.item, "Shelf", 5, std::nullopt, 100);
  const int64_t apart = addLot(s.fb, tr.item, "Back", 2, std::nullopt, 100);
  // Taken before any switch, to show later that folding lots together writes nothing to the log.
  const int64_t rows = logRows(tr.item);

  EXPECT_EQ(call("GET", s, "/inventory/mode").json, (Json{{"mode", "PACKAGED"}}));
  // Asking for the current mode succeeds and reports zero work. With seeds the same request is
  // refused, as one of the rows below shows.
  auto same = call("PUT", s, "/inventory/mode", Json{{"mode", "PACKAGED"}});
  EXPECT_EQ(same.json, Json::parse(fmt::format(R"({{"foodBankID":{},"fromMode":"PACKAGED","toMode":"PACKAGED",)"
                                               R"("lotsCollapsed":0,"lotsSeeded":0,"countCorrections":0}})",
                                               s.fb)));
  // An empty error checks the status only, where the wording of the message is not pinned down.
  struct Refusal {
    Json body;
    std::string error;
  } refusals[] = {
      // Letter case counts; any other mode, none included, is the switch's own refusal.
      {Json{{"mode", "packaged"}}, "inventory mode must be SIMPLE or PACKAGED"},
      {Json{{"mode", "Simple"}}, "inventory mode must be SIMPLE or PACKAGED"},
      {Json{{"mode", "BULK"}}, "inventory mode must be SIMPLE or PACKAGED"},
      {Json{{"mode", ""}}, "inventory mode must be SIMPLE or PACKAGED"},
      {Json::object(), "inventory mode must be SIMPLE or PACKAGED"},
      {Json{{"mode", 5}}, "mode must be a string, but is number"},
      {Json{{"mode", "PACKAGED"}, {"seeds", {{{"itemID", tr.item}, {"location", "x"}, {"quantity", 1}}}}},
       "seeded lots are only accepted when switching SIMPLE \u2192 PACKAGED"},
      {Json{{"mode", "SIMPLE"}, {"seeds", {{{"itemID", tr.item}, {"location", ""}, {"quantity", 1}}}}}, ""},
      {Json{{"mode", "SIMPLE"}, {"seeds", {{{"itemID", 0}, {"location", "x"}, {"quantity", 1}}}}}, ""},
  };
  for (const auto& r : refusals) {
    auto a = call("PUT", s, "/inventory/mode", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    if (!r.error.empty()) {
      EXPECT_EQ(a.json, (Json{{"error", r.error}}));
    }
  }

  // A hold blocks a real switch.
  const int64_t hold = addHold(s.fb, tr.item, 0, 1, 1);
  auto blocked = call("PUT", s, "/inventory/mode", Json{{"mode", "SIMPLE"}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.json, (Json{{"error", "cannot switch inventory mode while active reservations/holds exist"}}));
  world().exec("UPDATE `{s}`.community_partner_reservation SET status = 'RELEASED' WHERE id = ?", hold);

  // Down: the lower-id lot of a place and expiry holds 3 x 12 + 5 in base units; no log rows.
  auto down = call("PUT", s, "/inventory/mode", Json{{"mode", "SIMPLE"}});
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.json["lotsCollapsed"], 1);
  // 3 x 12 + 5 = 41. The lot keeps its id, but its pack unit becomes null because it now counts
  // cans.
  EXPECT_EQ(lotQty(keep), 41);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE id = ? AND pack_unit_id IS NULL", keep), 1);
  // The merged lot is marked as deleted and not removed, so its row can still be found by id.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE id = ? AND deleted_at IS NOT NULL", folded), 1);
  EXPECT_EQ(lotQty(apart), 2);
  EXPECT_EQ(logRows(tr.item), rows);
  // The pool is outside the folding: 9 before and 9 after.
  EXPECT_EQ(pool(tr.item), 9);
  // The food bank's record shows the new mode at once (its cached copy was dropped).
  auto fbRecord = callOn(port(), "GET", fmt::format("/api/foodbank/{}", s.fb), s.session);
  EXPECT_EQ(fbRecord.json["inventory_mode"], "SIMPLE") << fbRecord.body;

  // Up with seeds: old lots (43 base units) replaced by 2 cases and 4 cans = 28: one correction of -15.
  Json seeds = {{{"itemID", tr.item}, {"location", "Shelf"}, {"packUnitId", tr.kase}, {"quantity", 2}},
                {{"itemID", tr.item}, {"location", "Shelf"}, {"quantity", 4}, {"capacity", 10}}};
  Staff other = staffAt();
  const int64_t foreign = addItem(other.fb, "Theirs");
  // The first seed is valid and only the second names a foreign item. The whole request is
  // refused, and keep still at 41 shows that the valid seed was not applied on its own.
  auto foreignSeed = call("PUT", s, "/inventory/mode",
                          Json{{"mode", "PACKAGED"}, {"seeds", {seeds[0], {{"itemID", foreign}, {"location", "x"}}}}});
  EXPECT_EQ(foreignSeed.status, 400);
  EXPECT_EQ(foreignSeed.json["error"], "a seeded lot references an item that does not belong to this foodbank");
  EXPECT_EQ(lotQty(keep), 41);
  auto up = call("PUT", s, "/inventory/mode", Json{{"mode", "PACKAGED"}, {"seeds", seeds}});
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json["lotsSeeded"], 2);
  EXPECT_EQ(up.json["countCorrections"], 1);
  // The old lots held 41 + 2 = 43 and the new ones hold 2 x 12 + 4 = 28, a change of -15.
  // new_total is the whole item, pool included: 9 + 28 = 37. The correction covers the item and
  // not one lot, so its location is null.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND change_amount = -15 AND "
                      "new_total = 37 AND location_id IS NULL AND transaction_type = 'CountCorrection'",
                      tr.item),
            1);
  // Only the two seeded lots are live; those from before the switch no longer count.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE itemID = ? AND deleted_at IS NULL", tr.item), 2);
  EXPECT_EQ(call("GET", s, "/inventory/mode").json["mode"], "PACKAGED");
}

// A switch up with seeds while another connection changes a lot of the seeded item, 20 rounds:
// the switch comes to wait for that lot's row, and its correction counts the change.
TEST_F(StockRoutes, ASeededSwitchCountsALotChangedMeanwhile) {
  Staff s = staffAt("SIMPLE");
  // A connection of the test's own, separate from the server's, so that it can hold a row lock
  // while the server works.
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const std::string schema = world().schema();
  for (int round = 0; round < 20; ++round) {
    // The previous round left the food bank in PACKAGED mode, and seeds are only accepted on a
    // switch from SIMPLE. Setting the column directly avoids a switch down through the route.
    world().exec("UPDATE `{s}`.foodbank SET inventory_mode = 'SIMPLE' WHERE id = ?", s.fb);
    const int64_t item = addItem(s.fb, uniqueName("Rice "), 3);
    const int64_t lot = addLot(s.fb, item, "Shelf", 10, std::nullopt);

    // The transaction stays open after the update and so keeps the lot's row locked. The switch
    // started below has to stop at that row.
    auto change = (*db)->Begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->Exec(fmt::format("UPDATE `{}`.inventory SET qty = qty + 5 WHERE id = ?", schema), lot));
    Answer up;
    // Runs on its own thread because the request cannot finish until this thread commits.
    std::thread switcher([&] {
      up = call("PUT", s, "/inventory/mode",
                Json{{"mode", "PACKAGED"}, {"seeds", {{{"itemID", item}, {"location", "Shelf"}, {"quantity", 4}}}}});
    });
    // Waits until the database shows a session waiting for a row of this table, so the commit
    // falls in the middle of the switch and not before it. The result is only asserted after join,
    // when up can be read for the message.
    const bool waited = testsupport::awaitRowLockWait(schema, "inventory");
    ASSERT_TRUE(change->Commit());
    switcher.join();
    // A switch that had used the quantity from before the change would log 4 - 10 = -6; with the 5
    // added meanwhile it is 4 - 15 = -11.
    ASSERT_TRUE(waited) << "round " << round << ": " << up.status << " " << up.body;
    ASSERT_EQ(up.status, 200) << up.body;
    // 15 base units in the lot replaced by 4: -11; the pool's 3 stay beside the seeded lot.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND "
                            "change_amount = -11 AND new_total = 7 AND transaction_type = 'CountCorrection'",
                            item),
              1)
        << "round " << round;
  }
}

// Holds are written straight to the table, which fixes their amounts and their order. The first
// half covers availability in SIMPLE mode, the second what happens in PACKAGED mode when stock
// drops below what is held.
TEST_F(StockRoutes, HoldsFromRows) {
  Staff s = staffAt("SIMPLE");
  Tree tr = tree(s, 30);
  // SIMPLE: holds in base units are subtracted before dividing; available floors.
  addHold(s.fb, tr.item, 0, 7, 1);
  auto a = call("GET", s, fmt::format("/item/{}/onhand?packUnitId={}", tr.item, tr.kase));
  // 30 / 12 = 2.5 gives 2 on hand. After the hold of 7, 23 / 12 gives 1 available. Dividing first
  // and then subtracting would give a different figure.
  EXPECT_EQ(a.json["onHand"], 2);
  EXPECT_EQ(a.json["available"], 1);
  addHold(s.fb, tr.item, tr.kase, 2, 2);  // 24 more base units: 30 - 31 = -1 -> -1 case
  // -1 / 12 rounded down is -1; plain integer division would give 0 and hide the shortage. onHand
  // may truncate, but available has to floor.
  EXPECT_EQ(call("GET", s, fmt::format("/item/{}/onhand?packUnitId={}", tr.item, tr.kase)).json["available"], -1);

  // An item save lowering a lot below the holds on it: "warnings" only, then demotions on confirm.
  Staff p = staffAt("PACKAGED");
  Tree pt = tree(p);
  const int64_t lot = addLot(p.fb, pt.item, "Shelf", 5, pt.kase);
  // Both holds take 2 cases; they differ in their fifth argument, 100 against 200, which decides
  // the order. The later one loses its stock first.
  const int64_t older = addHold(p.fb, pt.item, pt.kase, 2, 100, 11);
  const int64_t newer = addHold(p.fb, pt.item, pt.kase, 2, 200, 12);
  // Sends the item back as the list returned it with one quantity changed, so whatever the save
  // does can be traced to that field. Index 0 works because this food bank has a single item.
  Json body = call("GET", p, "/items").json[0];
  body["inventory_locations"][0]["quantity"] = 1;  // 1 case left for 4 held
  auto refused = call("POST", p, fmt::format("/item/{}", pt.item), body);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.keys(), (std::vector<std::string>{"error", "warnings"}));
  EXPECT_EQ(refused.json["error"], "2 active hold(s) would be demoted; resubmit with confirm=true to proceed");
  // 4 held against 1 case is a shortfall of 3. The newer hold gives up both of its cases and the
  // older one the third, keeping 1. The order of affected_holds is the order of demotion.
  EXPECT_EQ(refused.json["warnings"], Json::parse(fmt::format(
                                          R"([{{"item_id":{},"pack_definition_id":{},"shortfall_qty":3,"affected_holds":[)"
                                          R"({{"reservation_id":{},"request_id":12,"demoted_by":2,"remaining_allocated_qty":0}},)"
                                          R"({{"reservation_id":{},"request_id":11,"demoted_by":1,"remaining_allocated_qty":1}}]}}])",
                                          pt.item, pt.kase, newer, older)));
  // The refused save changed nothing; the lot drops to 1 only once confirm is given, which for
  // this route is a query parameter and not a body field.
  EXPECT_EQ(lotQty(lot), 5);
  EXPECT_EQ(call("POST", p, fmt::format("/item/{}?confirm=true", pt.item), body).status, 202);
  EXPECT_EQ(lotQty(lot), 1);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", newer), 0);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", older), 1);

  // A break whose source unit's holds no longer fit: "warnings", then demotion on confirm.
  addHold(p.fb, pt.item, pt.kase, 1, 300, 13);  // 2 held on 1 case
  // Held now are the older hold's remaining 1 and the new hold's 1. Breaking the only case leaves
  // none, so both would have to go.
  auto breakRefused = call("POST", p, "/inventory/break", Json{{"sourceLotId", lot}, {"quantity", 1}});
  EXPECT_EQ(breakRefused.status, 409);
  EXPECT_EQ(breakRefused.keys(), (std::vector<std::string>{"error", "warnings"}));
  EXPECT_EQ(call("POST", p, "/inventory/break", Json{{"sourceLotId", lot}, {"quantity", 1}, {"confirm", true}}).status,
            200);
  // With no case left, the holds on the case unit must sum to 0. The holds already demoted to 0
  // keep their rows and add nothing.
  EXPECT_EQ(world().count("SELECT CAST(SUM(allocated_qty) AS SIGNED) FROM `{s}`.community_partner_reservation WHERE item_id = ? "
                      "AND pack_definition_id = ?",
                      pt.item, pt.kase),
            0);
}

// Checks that what the log gained for a place equals what the place gained, after each operation.
// Each change is counted in its place's own unit, so no conversion is needed.
TEST_F(StockRoutes, LoggedChangesAddUpPerPlace) {
  Staff s = staffAt("PACKAGED");
  Tree tr = tree(s, 100);
  const int64_t caseLot = addLot(s.fb, tr.item, "Shelf", 10, tr.kase);
  const int64_t canLot = addLot(s.fb, tr.item, "Shelf", 30, std::nullopt);
  const std::string item = std::to_string(tr.item);
  // logged says whether the operation writes to the log. The operations run in order on the same
  // stock, and the mode switch comes last because it folds lots together and changes the unit they
  // count in.
  struct Op {
    std::string method, path;
    Json body;
    bool logged;
  } ops[] = {
      {"POST", "/item/" + item + "/receive", Json{{"quantity", 5}}, true},
      {"POST", "/item/" + item + "/distribute", Json{{"packUnitId", tr.kase}, {"quantity", 2}}, true},
      {"POST", "/item/" + item + "/receive", Json{{"packUnitId", tr.kase}, {"quantity", 3}, {"locationId", caseLot}}, true},
      {"POST", "/item/" + item + "/distribute", Json{{"quantity", 4}, {"locationId", canLot}}, true},
      {"POST", "/inventory/break", Json{{"sourceLotId", caseLot}, {"quantity", 2}}, true},
      {"POST", "/inventory/pack", Json{{"sourceLotId", canLot}, {"targetParentPackUnitId", tr.kase}, {"quantity", 1}}, true},
      {"PUT", "/" + item + "/Inventory?delta=-7", Json::object(), true},
      {"PUT", "/inventory/mode", Json{{"mode", "SIMPLE"}}, false},
  };
  // Snapshot of the stock by place: key 0 is the pool, the others are the ids of live lots. This
  // matches the place numbers that loggedFor() takes.
  auto places = [&] {
    std::map<int64_t, int64_t> out{{0, pool(tr.item)}};
    auto db = database::GetDB(false);
    auto rows = (*db)->Query(fmt::format("SELECT id, qty FROM `{}`.inventory WHERE itemID = ? AND deleted_at IS NULL",
                                         world().schema()),
                             tr.item);
    while (rows && rows->Next()) {
      int64_t id = 0, qty = 0;
      (void)rows->Scan(id, qty);
      out[id] = qty;
    }
    return out;
  };
  for (const auto& op : ops) {
    const auto before = places();
    const int64_t rowsBefore = logRows(tr.item);
    // The opening stock was inserted without going through the routes, so the log does not add up
    // to the totals. Only the difference made by each operation is compared.
    std::map<int64_t, int64_t> loggedBefore;
    for (const auto& [place, qty] : before) loggedBefore[place] = loggedFor(tr.item, place);
    auto a = call(op.method, s, op.path, op.body);
    // The delta route answers 202 and the rest 200. The mode switch is also a PUT, hence the look
    // at the path.
    ASSERT_EQ(a.status, op.method == "PUT" && op.path.ends_with("Inventory?delta=-7") ? 202 : 200)
        << op.path << " " << a.body;
    const auto after = places();
    // Folding changes lot quantities on purpose without logging, so comparing place by place would
    // fail here. Only the number of log rows is checked.
    if (!op.logged) {
      EXPECT_EQ(logRows(tr.item), rowsBefore) << op.path;
      continue;
    }
    // Goes by the places that exist afterwards, so a lot the operation created counts from 0 and
    // its whole quantity must have been logged.
    for (const auto& [place, qty] : after) {
      const int64_t was = before.contains(place) ? before.at(place) : 0;
      const int64_t logged = loggedFor(tr.item, place) - (loggedBefore.contains(place) ? loggedBefore[place] : 0);
      EXPECT_EQ(logged, qty - was) << op.path << " place " << place;
    }
  }
}

// Two races: many callers for one small lot, then two operations that move stock between the same
// two lots in opposite directions.
TEST_F(StockRoutes, ConcurrentWriters) {
  Staff s = staffAt("PACKAGED");
  Tree tr = tree(s);
  const int64_t lot = addLot(s.fb, tr.item, "Shelf", 10, std::nullopt);
  std::atomic<int> ok{0}, refused{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        // A 200 counts as ok and a 409 as refused; another status adds 0. The two counters then
        // fall short of 20, so an unexpected error cannot pass unnoticed.
        auto a = lens(s, tr.item, "distribute", Json{{"quantity", 1}, {"locationId", lot}});
        (a.status == 200 ? ok : refused) += a.status == 200 || a.status == 409 ? 1 : 0;
      });
    }
    for (auto& th : threads) th.join();
  }
  // 20 requests for 1 can each from a lot of 10, without confirm: exactly 10 can succeed. Two
  // requests acting on the same old quantity would show up as more than 10 successes, or as a lot
  // that is not at 0.
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(refused.load(), 10);
  EXPECT_EQ(lotQty(lot), 0);
  EXPECT_EQ(logRows(tr.item), 10);

  // A break and a pack over the same two lots in opposite directions: each succeeds.
  const int64_t cases = addLot(s.fb, tr.item, "Dock", 100, tr.kase);
  const int64_t cans = addLot(s.fb, tr.item, "Dock", 1200, std::nullopt);
  // Converts each live lot to base units, with factor 1 for a lot without a pack unit. The start
  // is 100 x 12 + 1200 = 2400, as the first lot is empty by now. Breaking and packing only change
  // the unit, so the total must hold.
  auto baseTotal = [&] {
    return world().count("SELECT CAST(SUM(l.qty * COALESCE(p.base_factor, 1)) AS SIGNED) FROM `{s}`.inventory l LEFT JOIN "
                     "`{s}`.pack_definitions p ON p.id = l.pack_unit_id WHERE l.itemID = ? AND l.deleted_at IS NULL",
                     tr.item);
  };
  const int64_t total = baseTotal();
  std::atomic<int> failures{0};
  // Break takes from cases and adds to cans, and pack does the reverse. Two transactions that
  // reach the same rows from opposite ends can deadlock in the database, and that must not reach
  // the caller as a failure.
  for (int round = 0; round < 10; ++round) {
    std::thread a([&] {
      if (call("POST", s, "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 1}}).status != 200) ++failures;
    });
    std::thread b([&] {
      if (call("POST", s, "/inventory/pack", Json{{"sourceLotId", cans}, {"targetParentPackUnitId", tr.kase}, {"quantity", 1}})
              .status != 200) {
        ++failures;
      }
    });
    a.join();
    b.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(baseTotal(), total);
  // Each round takes one case out and puts one back.
  EXPECT_EQ(lotQty(cases), 100);
}

}  // namespace
}  // namespace invtest

namespace invtest {
namespace {

// The two routes count differently. The stats go by the pool alone for zero stock, weight and
// threshold, while the low-stock list adds the lots converted to base units. The items are chosen
// so that the two ways give different results.
TEST_F(StockRoutes, DashboardStatsAndLowStock) {
  Staff s = staffAt("PACKAGED");
  // Read once, so all the expiry dates have the same starting point. The offsets are whole days,
  // and the short time the test runs does not carry a lot across a limit.
  const int64_t now = std::time(nullptr), day = 86400;
  world().exec("UPDATE `{s}`.foodbank SET near_expired_window_days = 3 WHERE id = ?", s.fb);
  // Sets the remaining columns with a direct update after creating the item. A missing threshold
  // is stored as null, and an item with a non-zero deletedAt counts as deleted.
  auto item = [&](const std::string& name, int64_t pool, double weight, std::optional<int64_t> threshold,
                  bool tracked = true, bool deleted = false) {
    const int64_t id = addItem(s.fb, name, pool);
    world().exec("UPDATE `{s}`.items SET weightKG = ?, reorder_threshold = ?, autoTrackInventory = ?, deletedAt = ? "
                 "WHERE id = ?",
                 weight, threshold, tracked ? 1 : 0, deleted ? 1 : 0, id);
    return id;
  };
  // Low: pool 2 plus one case of 12 against 20. High: the same lot over a pool of 15, 27 in all,
  // yet below its threshold by the pool alone. VeryLow: a base-unit lot of 3 against 10; its
  // deleted lot counts for nothing. AtThreshold: 5 of 5 is not below.
  const int64_t low = item("Low", 2, 0.5, 20);
  const int64_t kase = addPack(s.fb, low, "Case", 12, std::nullopt, 12);
  addLot(s.fb, low, "Shelf", 1, kase, now + 2 * day);
  // 15 + 12 = 27 is above 20, so the list leaves it out, but 15 alone is below 20, so the stats
  // count it.
  const int64_t high = item("High", 15, 0.25, 20);
  const int64_t highCase = addPack(s.fb, high, "Case", 12, std::nullopt, 12);
  addLot(s.fb, high, "Shelf", 1, highCase, now + 5 * day);
  const int64_t zero = item("Zero", 0, 2, std::nullopt);
  const int64_t veryLow = item("VeryLow", 0, 1, 10);
  addLot(s.fb, veryLow, "Back", 3, std::nullopt);
  const int64_t gone = addLot(s.fb, veryLow, "Back", 100, std::nullopt);
  world().exec("UPDATE `{s}`.inventory SET deleted_at = UNIX_TIMESTAMP() WHERE id = ?", gone);
  item("AtThreshold", 5, 0, 5);
  // Neither counts among the items nor is listed, but their lots count as expiring.
  const int64_t untracked = item("Untracked", 100, 1, 500, /*tracked=*/false);
  addLot(s.fb, untracked, "Shelf", 1, std::nullopt, now + day);
  const int64_t deleted = item("Deleted", 10, 1, 500, true, /*deleted=*/true);
  addLot(s.fb, deleted, "Shelf", 1, std::nullopt, now + 10 * day);
  // Zero's lots: two in the window (one item), and those that count nowhere: empty, expired,
  // deleted, beyond 30 days.
  addLot(s.fb, zero, "A", 4, std::nullopt, now + day);
  addLot(s.fb, zero, "B", 1, std::nullopt, now + 2 * day);
  addLot(s.fb, zero, "C", 0, std::nullopt, now + day);
  addLot(s.fb, zero, "D", 5, std::nullopt, now - day);
  const int64_t deletedLot = addLot(s.fb, zero, "E", 5, std::nullopt, now + day);
  world().exec("UPDATE `{s}`.inventory SET deleted_at = UNIX_TIMESTAMP() WHERE id = ?", deletedLot);
  addLot(s.fb, zero, "F", 5, std::nullopt, now + 40 * day);

  auto stats = call("GET", s, "/inventory/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Tracked: Low, High, Zero, VeryLow, AtThreshold. At zero: Zero and VeryLow, whose pools are
  // empty although they have lots. Weight: 2 x 0.5 + 15 x 0.25 = 4.75, lots left out. Below
  // threshold by the pool: Low, High, VeryLow. Within 30 days: Low, High, Zero, Untracked,
  // Deleted.
  EXPECT_EQ(stats.keys(), (std::vector<std::string>{"total_items_tracked", "items_at_zero_stock", "items_expiring_7_days",
                                                    "items_expiring_30_days", "total_active_weight_kg",
                                                    "items_below_reorder_threshold"}));
  // The 7-day figure counts the food bank's window of 3 days: Low, Zero, Untracked.
  EXPECT_EQ(stats.json, (Json{{"total_items_tracked", 5}, {"items_at_zero_stock", 2}, {"items_expiring_7_days", 3},
                              {"items_expiring_30_days", 5}, {"total_active_weight_kg", 4.75},
                              {"items_below_reorder_threshold", 3}}));
  EXPECT_TRUE(stats.json["total_active_weight_kg"].is_number_float());

  auto lowStock = call("GET", s, "/inventory/low-stock");
  ASSERT_EQ(lowStock.status, 200) << lowStock.body;
  // Compares the raw text, which also fixes the order of fields and entries: the larger shortage
  // comes first, 10 - 3 = 7 before 20 - 14 = 6.
  EXPECT_EQ(lowStock.body, fmt::format(R"({{"low_stock_items":[)"
                                       R"({{"id":{},"name":"VeryLow","current_total":3,"reorder_threshold":10,"shortage":7}},)"
                                       R"({{"id":{},"name":"Low","current_total":14,"reorder_threshold":20,"shortage":6}}]}})",
                                       veryLow, low));

  // No tracked items: the item figures are 0, the expiry figures still count lots of untracked and
  // deleted items, and a window that is not positive counts as 7 days.
  Staff bare = staffAt();
  // With 0 taken as 7 days, the lot expiring in 5 days is inside the short window and the one in
  // 20 days only in the 30-day one. That gives the 1 and 2 expected below.
  world().exec("UPDATE `{s}`.foodbank SET near_expired_window_days = 0 WHERE id = ?", bare.fb);
  const int64_t loose = addItem(bare.fb, "Loose");
  world().exec("UPDATE `{s}`.items SET autoTrackInventory = 0, reorder_threshold = 50 WHERE id = ?", loose);
  addLot(bare.fb, loose, "Shelf", 2, std::nullopt, now + 5 * day);
  const int64_t old = addItem(bare.fb, "Old");
  world().exec("UPDATE `{s}`.items SET deletedAt = 1, reorder_threshold = 50 WHERE id = ?", old);
  addLot(bare.fb, old, "Shelf", 2, std::nullopt, now + 20 * day);
  auto bareStats = call("GET", bare, "/inventory/stats");
  ASSERT_EQ(bareStats.status, 200) << bareStats.body;
  EXPECT_EQ(bareStats.json, (Json{{"total_items_tracked", 0}, {"items_at_zero_stock", 0}, {"items_expiring_7_days", 1},
                                  {"items_expiring_30_days", 2}, {"total_active_weight_kg", 0},
                                  {"items_below_reorder_threshold", 0}}));
  EXPECT_EQ(call("GET", bare, "/inventory/low-stock").body, R"({"low_stock_items":[]})");

  // Permission 80, and a session.
  std::string without;
  // This member of the same food bank has three other inventory permissions, so the 403 shows that
  // none of them stands in for the one required. An empty session fails earlier, with 401.
  addMember(s.fb, {kGetAllItems, kUpdateItemInventory, kEditItem}, &without);
  for (const char* path : {"/inventory/stats", "/inventory/low-stock"}) {
    const std::string target = fmt::format("/api/{}{}", s.fb, path);
    auto refused = callOn(port(), "GET", target, without);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "") << path;
    EXPECT_EQ(callOn(port(), "GET", target, "").status, 401) << path;
  }
}

// Break and pack at once, each demoting holds on confirm: the partners hear of each demotion that
// committed, once, and of none made by an attempt that was rolled back and retried.
TEST_F(StockRoutes, ConcurrentBreakAndPackNotifyOncePerCommittedDemotion) {
  // Committed demotions, counted by the database in the demoting transaction itself.
  world().exec("CREATE TABLE IF NOT EXISTS `{s}`.test_hold_demotions (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
               "reservation_id BIGINT NOT NULL, demoted_by BIGINT NOT NULL)");
  // The trigger's insert belongs to the transaction that demotes, so a rollback removes the record
  // along with the demotion. It fires only when allocated_qty falls, so raising the holds again at
  // the start of a round is not recorded.
  world().exec("CREATE TRIGGER IF NOT EXISTS `{s}`.test_count_hold_demotions AFTER UPDATE ON "
               "`{s}`.community_partner_reservation FOR EACH ROW IF NEW.allocated_qty < OLD.allocated_qty THEN INSERT INTO "
               "`{s}`.test_hold_demotions (reservation_id, demoted_by) VALUES (NEW.id, OLD.allocated_qty - "
               "NEW.allocated_qty); END IF");
  // The schema serves the rest of this program's tests.
  struct DropTrigger {
    const fixture::World& w;
    // A destructor runs on every way out of the test, including the early return of a failed
    // ASSERT. Left behind, the trigger would go on recording the demotions of other tests.
    ~DropTrigger() { w.exec("DROP TRIGGER IF EXISTS `{s}`.test_count_hold_demotions"); }
  } dropTrigger{world()};
  Staff s = staffAt("PACKAGED");
  Tree tr = tree(s);
  const int64_t cases = addLot(s.fb, tr.item, "Dock", 100, tr.kase);
  const int64_t cans = addLot(s.fb, tr.item, "Dock", 1200, std::nullopt);
  // Both holds start empty and are raised before each round. One is on the case unit and one on
  // base units, the source units of the break and the pack.
  const int64_t caseHold = addHold(s.fb, tr.item, tr.kase, 0, 1);
  const int64_t canHold = addHold(s.fb, tr.item, 0, 0, 1);
  const int rounds = 10;
  std::atomic<int> failures{0};
  for (int round = 0; round < rounds; ++round) {
    // Holds far beyond the stock: each operation's source unit must demote.
    world().exec("UPDATE `{s}`.community_partner_reservation SET qty = 100000, allocated_qty = 100000 WHERE id IN (?, ?)", caseHold, canHold);
    // Which of the two goes first decides how much stock each finds and so how much it demotes.
    // That is why the expected amounts are read from the trigger's table and not written here as
    // numbers.
    std::thread a([&] {
      if (call("POST", s, "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 1}, {"confirm", true}}).status !=
          200) {
        ++failures;
      }
    });
    std::thread b([&] {
      if (call("POST", s, "/inventory/pack",
               Json{{"sourceLotId", cans}, {"targetParentPackUnitId", tr.kase}, {"quantity", 1}, {"confirm", true}})
              .status != 200) {
        ++failures;
      }
    });
    a.join();
    b.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Each round breaks one case into 12 cans and packs 12 cans into one case, so both lots end
  // where they began. An attempt applied twice would show here.
  EXPECT_EQ(lotQty(cases), 100);
  EXPECT_EQ(lotQty(cans), 1200);

  // (reservation, demoted by) of every committed demotion, against the notices written.
  auto committed = [&](int64_t hold) {
    return world().count("SELECT COUNT(*) FROM `{s}`.test_hold_demotions WHERE reservation_id = ?", hold);
  };
  const int64_t demotions = committed(caseHold) + committed(canHold);
  // 10 rounds with two operations each make at least 20. The exact number is left open, since an
  // operation may also demote holds on the other unit.
  EXPECT_GE(demotions, 2 * rounds);  // at least the source unit of each success
  // Reads the notices from the server's standard output, one JSON object per line. The output is
  // shared with the other tests, so lines of other food banks are skipped.
  auto notices = [&] {
    std::multiset<std::pair<int64_t, int64_t>> out;
    std::istringstream lines(world().server().stdoutText());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("community partner hold demoted by internal outflow") == std::string::npos) continue;
      // Parses without exceptions: a line that is not complete JSON, such as one still being
      // written, is marked as discarded and skipped.
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("foodbank_id", int64_t{0}) != s.fb) continue;
      out.emplace(j.value("reservation_id", int64_t{0}), j.value("demoted_by", int64_t{0}));
    }
    return out;
  };
  // A multiset keeps duplicates, so a demotion announced twice does not compare equal to one
  // announced once, even when hold and amount are the same.
  std::multiset<std::pair<int64_t, int64_t>> want;
  for (int64_t hold : {caseHold, canHold}) {
    auto db = database::GetDB(false);
    ASSERT_TRUE(db);
    auto rows = (*db)->Query(fmt::format("SELECT demoted_by FROM `{}`.test_hold_demotions WHERE reservation_id = ?",
                                         world().schema()),
                             hold);
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      int64_t by = 0;
      ASSERT_TRUE(rows->Scan(by));
      want.emplace(hold, by);
    }
  }
  // Guards the expected side: if reading the rows had stopped early, the set would be smaller than
  // the count taken before.
  ASSERT_EQ(static_cast<int64_t>(want.size()), demotions);
  // The lines are written before each answer; give the output a moment to reach the file.
  auto got = notices();
  // Waits for at least the wanted number and not for an exact match. Surplus notices also end the
  // wait, and the comparison below then fails on them.
  testsupport::eventually([&] { return (got = notices()).size() >= want.size(); }, std::chrono::milliseconds(50));
  EXPECT_EQ(got, want);
}

// Runs two server processes on one database and switches the mode on each in turn. The other one
// has to follow, although it may have cached the food bank's record.
TEST_F(StockRoutes, SecondInstanceSeesTheSwitch) {
  // Started with the same options as the suite's own server, so both work on the same data, and
  // the session obtained from one is accepted by the other.
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  Staff s = staffAt("SIMPLE");
  Tree tr = tree(s);
  const int64_t cases = addLot(s.fb, tr.item, "Shelf", 2, tr.kase);
  auto onSecond = [&](const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return callOn(second.publicPort(), method, fmt::format("/api/{}{}", s.fb, path), s.session, body);
  };
  // The second instance caches the record before the switch.
  auto before = callOn(second.publicPort(), "GET", fmt::format("/api/foodbank/{}", s.fb), s.session);
  EXPECT_EQ(before.json["inventory_mode"], "SIMPLE");
  // The break itself goes by SIMPLE mode on the second instance as well, so the later success is
  // due to the switch and not to the instance.
  EXPECT_EQ(onSecond("POST", "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 1}}).status, 409);

  // A switch up without seeds keeps the existing lots with their units, so the same lot of cases
  // can be broken straight afterwards.
  ASSERT_EQ(call("PUT", s, "/inventory/mode", Json{{"mode", "PACKAGED"}}).status, 200);
  auto after = callOn(second.publicPort(), "GET", fmt::format("/api/foodbank/{}", s.fb), s.session);
  // No waiting or retrying here: the second instance must show the new mode on its very next
  // answer, even though it served the old record a moment ago.
  EXPECT_EQ(after.json["inventory_mode"], "PACKAGED");
  EXPECT_EQ(onSecond("POST", "/inventory/break", Json{{"sourceLotId", cases}, {"quantity", 1}}).status, 200);

  // The same in the other direction, so that neither instance has a special role. The first server
  // must drop what it knew about the mode as well.
  ASSERT_EQ(onSecond("PUT", "/inventory/mode", Json{{"mode", "SIMPLE"}}).status, 200);
  EXPECT_EQ(callOn(port(), "GET", fmt::format("/api/foodbank/{}", s.fb), s.session).json["inventory_mode"], "SIMPLE");
  EXPECT_EQ(call("POST", s, "/inventory/pack", Json{{"sourceLotId", cases}, {"targetParentPackUnitId", tr.pallet},
                                                    {"quantity", 1}})
                .status,
            409);
}

}  // namespace
}  // namespace invtest
