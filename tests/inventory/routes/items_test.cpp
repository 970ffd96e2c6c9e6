// The item catalogue through the real binary: creation, the list and barcode map with their keys,
// saves through both confirmation rounds, deletion, item groups, the guards, and the stock log.
#include <functional>

#include "inventory/routes/inventory_e2e.h"

namespace invtest {
namespace {

// Each test makes its own food bank with staffAt(), because the schema is shared with other tests.
// Counts that filter on that food bank or its items therefore start from a known state. Tests that
// count by code text or by name alone rely on no other test using the same text.
class ItemRoutes : public InventorySuite<"inv_items"> {
 protected:

  // The stored item as the guard loads it, for a save body.
  Json itemBody(const Staff& s, int64_t item) {
    // Starting from the listed item means a save sends back the stored value of each field that
    // the test does not change. Fetch the body again after every successful save, or it carries
    // old stock and lots back in.
    auto items = call("GET", s, "/items");
    for (const auto& i : items.json) {
      if (i["id"] == item) return i;
    }
    // ADD_FAILURE is not fatal, so the caller goes on with an empty object and the test is still
    // marked as failed.
    ADD_FAILURE() << "item " << item << " not listed";
    return Json::object();
  }
};

TEST_F(ItemRoutes, CreateListAndBarcodeMap) {
  Staff s = staffAt();
  auto created = call("POST", s, "/item", Json{{"name", "Rice"}});
  EXPECT_EQ(created.status, 202);
  EXPECT_EQ(created.body, "");
  const int64_t rice = world().count("SELECT id FROM `{s}`.items WHERE fbID = ? AND name = 'Rice'", s.fb);
  // One sum checks two columns: a new item has no stock, and its deletedAt is 0, the value of an
  // item that is not deleted. The deletion test expects a value above 0 there.
  EXPECT_EQ(world().count("SELECT currentInventory + deletedAt FROM `{s}`.items WHERE id = ?", rice), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ?", rice), 0);
  // A limit of 0 without a rule set is not stored on creation; lots are, without log rows.
  EXPECT_EQ(call("POST", s, "/item",
                 Json{{"name", "Beans"}, {"has_limit", true}, {"limit", 0}, {"barcodes", {"B1", " B2", "  ", ""}},
                      {"inventory_locations", {{{"location", "Shelf"}, {"quantity", 4}}}}})
                .status,
            202);
  const int64_t beans = world().count("SELECT id FROM `{s}`.items WHERE fbID = ? AND name = 'Beans'", s.fb);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ?", beans), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE itemID = ? AND qty = 4", beans), 1);
  EXPECT_EQ(logRows(beans), 0);
  // A pack reference on a new item, and a foreign rule set, are refused with nothing stored.
  const int64_t foreignSet = world().exec("INSERT INTO `{s}`.limit_rule_sets (fbID, name) VALUES (?, 'x')", s.fb + 1);
  // Each refusal pairs a body with the exact error text, since the status alone would not tell the
  // two 400s apart.
  struct Refusal {
    Json body;
    std::string error;
  } refusals[] = {
      {Json{{"name", "Packed"}, {"default_pack_unit_id", 5}}, "pack unit is not an active pack definition for this item"},
      {Json{{"name", "Limited"}, {"has_limit", true}, {"limit", 2}, {"rule_set_id", foreignSet}},
       "rule_set_id does not name a limit rule set of this foodbank"},
  };
  for (const auto& r : refusals) {
    auto a = call("POST", s, "/item", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.json, (Json{{"error", r.error}}));
  }
  // The two rows are Rice and Beans, so neither refused body left an item behind.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE fbID = ?", s.fb), 2);

  auto list = call("GET", s, "/items");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.contentType.value_or(""), "application/json; charset=utf-8");
  ASSERT_EQ(list.json.size(), 2u);
  for (const auto& i : list.json) {
    // The keys are compared as a sequence, which pins the order the fields are written in as well
    // as their names.
    std::vector<std::string> keys;
    for (auto it = i.begin(); it != i.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want{"id", "fbID", "name", "point_value", "cur_inventory", "capacity", "track_inventory",
                                  "barcodes", "limit", "has_limit", "weight_KG"};
    // Only Beans was created with a lot. The key is left out for an item without lots, and when
    // present it stands between weight_KG and available_online, hence the push at this point.
    if (i["id"] == beans) want.push_back("inventory_locations");
    for (const char* k : {"available_online", "reorder_threshold", "default_pack_unit_id", "rule_set_id"}) {
      want.push_back(k);
    }
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(i["barcodes"].is_array());
  }
  auto beansJSON = itemBody(s, beans);
  // Of the four codes sent, the blank and the empty one are dropped. The leading blank of " B2" is
  // kept, so codes are not trimmed.
  EXPECT_EQ(beansJSON["barcodes"], (Json{"B1", " B2"}));

  auto map = call("GET", s, "/items/barcodes");
  ASSERT_EQ(map.status, 200);
  // The keys come sorted by byte, and a blank sorts before "B", which puts " B2" first although it
  // was sent second.
  EXPECT_EQ(map.keys(), (std::vector<std::string>{" B2", "B1"}));
  EXPECT_EQ(map.json["B1"]["id"], beans);
  // An entry of the map carries null for its barcodes, while the list gives an array even for
  // Rice, which has none.
  EXPECT_TRUE(map.json["B1"]["barcodes"].is_null());
  Staff empty = staffAt();
  // Comparing the raw text tells an empty object or array apart from null.
  EXPECT_EQ(call("GET", empty, "/items/barcodes").body, "{}");
  EXPECT_EQ(call("GET", empty, "/items").body, "[]");
}

// The steps build on each other and cannot be reordered: the pool goes from 10 to -3, then to -7
// with a lot of 4, and at the end the lot is removed.
TEST_F(ItemRoutes, SaveConfirmationsAndLog) {
  Staff s = staffAt();
  const int64_t item = addItem(s.fb, "Soup", 10);
  const int64_t other = addItem(s.fb, "Other soup");
  // The row is written straight to the database, so the conflict exists before the first save and
  // leaves no trace in the log of either item.
  world().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, 'X1')", other);
  Json body = itemBody(s, item);
  // This one body triggers both rounds: the stock goes below zero and X1 belongs to another item.
  body["cur_inventory"] = -3;
  body["barcodes"] = {"X1"};
  const std::string path = fmt::format("/item/{}", item);

  // The barcode round comes first, then the stock round; nothing is written by either.
  auto first = call("POST", s, path, body);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.json["error"], "1 barcode(s) already assigned to 1 other item(s); resubmit with "
                                 "confirmBarcodeConflict=true to proceed");
  // Doubled braces are fmt's escape for literal ones; only the single pair in the text takes the
  // id.
  EXPECT_EQ(first.json["warnings"], (Json::parse(fmt::format(
                                        R"([{{"barcode":"X1","conflicting_items":[{{"item_id":{},"name":"Other soup",)"
                                        R"("track_inventory":true}}]}}])",
                                        other))));
  for (const char* flag : {"?confirmBarcodeConflict=1", "?confirmBarcodeConflict=TRUE"}) {
    EXPECT_EQ(call("POST", s, path + flag, body).status, 409) << flag;
  }
  auto second = call("POST", s, path + "?confirmBarcodeConflict=true", body);
  EXPECT_EQ(second.status, 409);
  // Once the barcode conflict is confirmed, the reply holds no "warnings" key, only the stock
  // question that is left.
  EXPECT_EQ(second.keys(), (std::vector<std::string>{"error", "negative_stock_warnings"}));
  EXPECT_EQ(second.json["error"], "1 location(s) would go below zero; resubmit with confirm=true to proceed");
  // The requested figure is the amount taken away, not the new count: 10 available less 13 gives
  // -3. The null location and pack unit stand for the pool, as opposed to a lot.
  EXPECT_EQ(second.json["negative_stock_warnings"],
            Json::parse(fmt::format(R"([{{"item_id":{},"location_id":null,"pack_unit_id":null,"available":10,)"
                                    R"("requested":13,"resulting":-3}}])",
                                    item)));
  EXPECT_EQ(pool(item), 10);
  EXPECT_EQ(logRows(item), 0);

  auto saved = call("POST", s, path + "?confirmBarcodeConflict=true&confirm=true", body);
  EXPECT_EQ(saved.status, 202) << saved.body;
  EXPECT_EQ(pool(item), -3);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ? AND barcode = 'X1'", item), 1);

  // The log reads it back: one pool row, typed, newest first.
  auto log = call("GET", s, fmt::format("/inventory/transactions?itemId={}", item));
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(log.keys(), (std::vector<std::string>{"transactions", "total", "page", "page_size"}));
  // This has to be an ASSERT, because the next line takes element 0, which must exist.
  ASSERT_EQ(log.json["transactions"].size(), 1u);
  const Json& row = log.json["transactions"][0];
  std::vector<std::string> rowKeys;
  for (auto it = row.begin(); it != row.end(); ++it) rowKeys.push_back(it.key());
  EXPECT_EQ(rowKeys, (std::vector<std::string>{"id", "item_id", "location_name", "change_amount", "new_total",
                                               "volunteer_name", "created_at", "transaction_type"}));
  // The log keeps the signed difference and the total after it: from 10 to -3 is a change of -13.
  // The pool has no location of its own, and the log shows it as "Active".
  EXPECT_EQ(row["change_amount"], -13);
  EXPECT_EQ(row["new_total"], -3);
  EXPECT_EQ(row["location_name"], "Active");
  EXPECT_EQ(row["volunteer_name"], "Sam Stock");
  EXPECT_EQ(row["transaction_type"], "CountCorrection");

  // Moving 4 from the pool into a base-unit lot is a transfer; the limit switched off stays a row.
  world().exec("DELETE FROM `{s}`.item_barcodes WHERE item_id = ?", other);
  // With a limit of 3 already stored, the next save has a row to change. Creating an item with a
  // limit of 0 stores none, so the two paths differ.
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 3)", item);
  body = itemBody(s, item);
  // The pool goes from -3 to -7, a change of -4, and the new lot gains 4. The item's total stays
  // at -3, so the save is logged as two LocationTransfer rows, one for each side, and not as a
  // count correction.
  body["cur_inventory"] = -7;
  body["has_limit"] = false;
  // The outermost braces make a JSON array, the next pair an object, and the inner pairs its keys
  // and values.
  body["inventory_locations"] = {{{"location", "Back"}, {"quantity", 4}}};
  // Only the stock needs confirming here: the other item's X1 row was deleted above, so no barcode
  // round comes up.
  EXPECT_EQ(call("POST", s, path + "?confirm=true", body).status, 202);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND "
                      "transaction_type = 'LocationTransfer'",
                      item),
            2);
  // Switching the limit off sets the stored 3 to 0 and leaves the rule set null. The list then
  // reads this row as has_limit false, as the check after it shows.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ? AND MaxPerMonth = 0 AND "
                      "rule_set_id IS NULL",
                      item),
            1);
  EXPECT_EQ(itemBody(s, item)["has_limit"], false);

  // A body without lots removes them all.
  body = itemBody(s, item);
  // The body just fetched holds the "Back" lot, so the key must be taken out. Leaving it out
  // counts as an empty list, not as "unchanged".
  body.erase("inventory_locations");
  EXPECT_EQ(call("POST", s, path + "?confirm=true", body).status, 202);
  // Removed lots may stay as rows with deleted_at set, so the count has to filter on that column.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE itemID = ? AND deleted_at IS NULL", item), 0);
}

// The guards run first and the deletion last, because the stock and group steps in between need
// the item alive.
TEST_F(ItemRoutes, DeleteCountGroupsAndGuards) {
  Staff s = staffAt();
  Staff other = staffAt();
  const int64_t item = addItem(s.fb, "Pasta", 2);
  const int64_t foreign = addItem(other.fb, "Theirs");
  const int64_t lot = addLot(s.fb, item, "Shelf", 3, std::nullopt);

  struct Case {
    std::string method, path;
    int status;
  } guards[] = {
      {"POST", fmt::format("/item/{}", foreign), 403}, {"POST", "/item/abc", 400},
      {"DELETE", fmt::format("/item/{}", foreign), 403}, {"PUT", fmt::format("/{}/Inventory", foreign), 403},
      {"POST", "/groups/items/999999999", 404},
  };
  // Another food bank's item gives 403, an id that is not a number 400, and an unknown group 404.
  // Another food bank's group also answers 404 further down, so groups and items differ in this.
  for (const auto& g : guards) EXPECT_EQ(call(g.method, s, g.path, Json::object()).status, g.status) << g.path;
  std::string memberSession;
  addMember(s.fb, {}, &memberSession);
  // The member belongs to the same food bank, so the 403 comes from the kind of session and not
  // from the food bank in the path.
  EXPECT_EQ(callOn(port(), "GET", fmt::format("/api/{}/items", s.fb), memberSession).status, 403);

  // Without a delta the route adds 1. From 2 the pool goes to 3, then by -5 to -2, and the
  // unreadable delta changes nothing. Unlike an item save, this route goes below zero without a
  // confirmation.
  EXPECT_EQ(call("PUT", s, fmt::format("/{}/Inventory", item)).status, 202);
  EXPECT_EQ(call("PUT", s, fmt::format("/{}/Inventory?delta=-5", item)).status, 202);
  EXPECT_EQ(call("PUT", s, fmt::format("/{}/Inventory?delta=x", item)).status, 400);
  EXPECT_EQ(pool(item), -2);
  // Two accepted changes give two rows, and the refused third gives none. The null location marks
  // them as pool rows, so the lot on "Shelf" was left alone.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE item_id = ? AND "
                      "transaction_type = 'CountCorrection' AND location_id IS NULL",
                      item),
            2);

  // Creating a group answers 201 with the stored group, which supplies the id used below. Creating
  // an item answers 202 with an empty body.
  auto group = call("POST", s, "/groups/items", Json{{"name", "Grains"}, {"has_limit", true}, {"limit", 2}});
  ASSERT_EQ(group.status, 201);
  const int64_t gid = group.json["id"];
  EXPECT_EQ(group.keys(), (std::vector<std::string>{"id", "fbID", "name", "description", "has_limit", "limit", "items",
                                                    "settings", "rule_set_id"}));
  // Adding the same item twice succeeds both times but leaves a single join row, so a client may
  // repeat the request.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("PUT", s, fmt::format("/groups/items/{}/{}", gid, item)).status, 202);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_itemGroups_JoinTable WHERE itemGroupID = ?", gid), 1);
  // Here the group is the food bank's own and the item is foreign, which gives 403. In the next
  // request the group is foreign, which gives 404.
  EXPECT_EQ(call("PUT", s, fmt::format("/groups/items/{}/{}", gid, foreign)).status, 403);
  EXPECT_EQ(call("POST", other, fmt::format("/groups/items/{}", gid), Json{{"id", gid}}).status, 404);
  auto groups = call("GET", s, "/groups/items");
  ASSERT_EQ(groups.json.size(), 1u);
  EXPECT_EQ(groups.json[0]["items"][0]["id"], item);
  EXPECT_EQ(call("POST", s, fmt::format("/groups/items/{}", gid), Json{{"id", gid}, {"name", "Grain"}}).status, 202);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.itemGroups WHERE id = ? AND Name = 'Grain'", gid), 1);
  EXPECT_EQ(call("DELETE", s, fmt::format("/groups/items/{}/{}", gid, item)).status, 202);

  // A repeated deletion answers 204 as well, so a client may retry without seeing an error.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("DELETE", s, fmt::format("/item/{}", item)).status, 204);
  // Deletion keeps the rows: the item gets a nonzero deletedAt and its lot a deleted_at, and the
  // list leaves the item out.
  EXPECT_GT(world().count("SELECT deletedAt FROM `{s}`.items WHERE id = ?", item), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE id = ? AND deleted_at IS NOT NULL", lot), 1);
  EXPECT_EQ(call("GET", s, "/items").body, "[]");
}

// A rule set of another food bank is refused by every write that names one, with nothing written;
// the food bank's own set is taken by the same requests.
TEST_F(ItemRoutes, ForeignRuleSetRefusedBySaveAndGroups) {
  Staff s = staffAt();
  Staff other = staffAt();
  // For an INSERT, exec() returns the id of the new row, which the requests and counts below
  // depend on.
  const int64_t own = world().exec("INSERT INTO `{s}`.limit_rule_sets (fbID, name) VALUES (?, 'own')", s.fb);
  const int64_t foreign = world().exec("INSERT INTO `{s}`.limit_rule_sets (fbID, name) VALUES (?, 'theirs')", other.fb);
  const int64_t item = addItem(s.fb, "Limited", 4);
  const int64_t group = world().exec("INSERT INTO `{s}`.itemGroups (fbID, Name) VALUES (?, 'Kept group')", s.fb);
  // The save changes the name, the stock and the limit together, so a partial write would show up
  // in at least one of the counts below.
  Json save = itemBody(s, item);
  save["name"] = "Renamed";
  save["cur_inventory"] = 9;
  save["has_limit"] = true;
  save["limit"] = 2;

  // Each case brings its own probe, because the three requests leave their marks in different
  // tables.
  struct Case {
    std::string name, method, path;
    Json body;  // without its rule_set_id
    int okStatus;
    std::function<int64_t()> traces;  // rows showing the body was written
  };
  // The lambdas capture by reference, so the cases must not outlive the locals of this test.
  const std::vector<Case> cases{
      {"item save", "POST", fmt::format("/item/{}?confirm=true", item), save, 202,
       [&] {
         // The three counts cannot be negative, so a sum of 0 means that the item row is
         // unchanged, no limit row exists and nothing was logged.
         return world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND (name <> 'Limited' OR "
                              "currentInventory <> 4)",
                              item) +
                world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ?", item) + logRows(item);
       }},
      {"group create", "POST", "/groups/items", Json{{"name", "New group"}, {"has_limit", true}, {"limit", 2}}, 201,
       [&] { return world().count("SELECT COUNT(*) FROM `{s}`.itemGroups WHERE fbID = ? AND Name = 'New group'", s.fb); }},
      {"group update", "POST", fmt::format("/groups/items/{}", group),
       Json{{"id", group}, {"name", "Renamed group"}, {"has_limit", true}, {"limit", 2}}, 202,
       [&] {
         // The update would change the name and set a rule set, so either one alone is enough to
         // show a write.
         return world().count("SELECT COUNT(*) FROM `{s}`.itemGroups WHERE id = ? AND (Name <> 'Kept group' OR "
                              "rule_set_id IS NOT NULL)",
                              group);
       }},
  };
  // All refusals run first, against untouched rows. The second loop sends the same bodies with
  // only the rule set changed, which shows that the foreign id alone caused the 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const and used by both loops, so the rule set goes into a copy.
    Json body = c.body;
    body["rule_set_id"] = foreign;
    auto refused = call(c.method, s, c.path, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json, (Json{{"error", "rule_set_id does not name a limit rule set of this foodbank"}}));
    EXPECT_EQ(c.traces(), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = c.body;
    body["rule_set_id"] = own;
    auto taken = call(c.method, s, c.path, body);
    EXPECT_EQ(taken.status, c.okStatus) << taken.body;
    // This also proves the probes: a count that could never rise above 0 would make the refusal
    // checks meaningless.
    EXPECT_GT(c.traces(), 0);
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ? AND rule_set_id = ?", item, own), 1);
  // The two groups are the one created and the one updated in the second loop.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.itemGroups WHERE fbID = ? AND rule_set_id = ?", s.fb, own), 2);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.itemGroups WHERE rule_set_id = ?", foreign), 0);
}

// A barcode the database refuses to insert or delete fails the creation or save as a whole.
TEST_F(ItemRoutes, FailedBarcodeWriteFailsTheWholeSave) {
  // SIGNAL with SQLSTATE 45000 raises an error before the row is inserted, so the statement fails
  // as a real database error would. The prefix test leaves other barcodes alone.
  world().exec("CREATE TRIGGER IF NOT EXISTS `{s}`.test_refuse_barcode_insert BEFORE INSERT ON `{s}`.item_barcodes "
               "FOR EACH ROW IF NEW.barcode LIKE 'REFUSE-%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'barcode insert refused'; END IF");
  // The refused deletion has its own prefix, so a case can fail on the insert or on the delete
  // independently.
  world().exec("CREATE TRIGGER IF NOT EXISTS `{s}`.test_refuse_barcode_delete BEFORE DELETE ON `{s}`.item_barcodes "
               "FOR EACH ROW IF OLD.barcode LIKE 'KEEP-%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'barcode delete refused'; END IF");
  // The schema serves the rest of this program's tests.
  struct DropTriggers {
    // The destructor runs when the test's scope ends, even after an early return, so a failure
    // here does not leave the triggers in place for other tests.
    const fixture::World& w;
    ~DropTriggers() {
      w.exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_barcode_insert");
      w.exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_barcode_delete");
    }
  } dropTriggers{world()};
  Staff s = staffAt();
  const Json lots = {{{"location", "Shelf"}, {"quantity", 2}}};

  // The trigger lets OK-1 pass, so its absence afterwards shows that an accepted code is undone
  // together with the refused one, along with the item and its lot.
  auto created = call("POST", s, "/item",
                      Json{{"name", "Refused"}, {"has_limit", true}, {"limit", 3}, {"barcodes", {"OK-1", "REFUSE-1"}},
                           {"inventory_locations", lots}});
  EXPECT_EQ(created.status, 500);
  // The trigger's message text must not reach the client; the 500 has no body.
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE fbID = ?", s.fb), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE FoodBankID = ?", s.fb), 0);
  // There is no item id to narrow this count by, so it looks for the code alone. Another test that
  // stores OK-1 in this schema would break it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE barcode = 'OK-1'"), 0);

  const int64_t item = addItem(s.fb, "Kept", 5);
  // KEEP-1 may be inserted freely; the trigger refuses only its deletion.
  world().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, 'KEEP-1')", item);
  // The changed fields live in different tables: the item, its limit, its lots and its barcodes.
  // The checks in the loop look at each of them, and at the log.
  Json body = itemBody(s, item);
  body["name"] = "Changed";
  body["cur_inventory"] = 8;
  body["has_limit"] = true;
  body["limit"] = 3;
  body["inventory_locations"] = lots;
  const std::string path = fmt::format("/item/{}?confirm=true", item);
  // In the first case KEEP-1 stays and REFUSE-2 fails on insert. In the second KEEP-1 is missing
  // from the body, so the save has to delete it, and that is what fails.
  struct Case {
    std::string name;
    Json barcodes;
  } cases[] = {
      {"an insert refused", {"KEEP-1", "NEW-1", "REFUSE-2"}},
      {"a delete refused", {"NEW-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body["barcodes"] = c.barcodes;
    auto saved = call("POST", s, path, body);
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, "");
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND name = 'Kept' AND currentInventory = 5",
                            item),
              1);
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ?", item), 0);
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory WHERE itemID = ?", item), 0);
    EXPECT_EQ(logRows(item), 0);
    // The one row left is KEEP-1; NEW-1, which no trigger refuses, was undone in both cases.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ?", item), 1);
  }
  // The same save without a refused write goes through.
  body["barcodes"] = {"KEEP-1", "NEW-1"};
  // KEEP-1 is both stored and sent. The save leaves such a row in place: deleting and inserting it
  // again would run into the delete trigger and give a 500.
  EXPECT_EQ(call("POST", s, path, body).status, 202);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ?", item), 2);
  EXPECT_EQ(pool(item), 8);
}

// The barcode column's collation pads trailing blanks; "A1" and "A1 " are still two codes.
TEST_F(ItemRoutes, BarcodesMatchExactly) {
  Staff s = staffAt();
  const int64_t plain = addItem(s.fb, "Plain");
  const int64_t padded = addItem(s.fb, "Padded");
  const int64_t third = addItem(s.fb, "Third");
  // The rows go in by SQL, so the test starts from two codes that differ by one trailing blank,
  // whatever the save route does.
  world().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, 'A1'), (?, 'A1 ')", plain, padded);

  // The higher id would win a shared code; here each code keeps its own item.
  auto map = call("GET", s, "/items/barcodes");
  ASSERT_EQ(map.status, 200);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"A1", "A1 "}));
  EXPECT_EQ(map.json["A1"]["id"], plain);
  EXPECT_EQ(map.json["A1 "]["id"], padded);

  // Each code conflicts with its own holder only.
  auto conflictsOf = [&](int64_t item, const std::string& code) {
    // The save is sent without a confirmation flag, so a conflict ends in 409 with nothing stored,
    // and the cases do not disturb one another.
    Json body = itemBody(s, item);
    body["barcodes"] = {code};
    return call("POST", s, fmt::format("/item/{}", item), body);
  };
  // The holder fields keep their defaults in the 202 cases, where an item saves the code it
  // already has and no warning is compared.
  struct Case {
    int64_t item;
    std::string code;
    int status;
    int64_t holder = 0;
    std::string holderName;
  } cases[] = {
      {third, "A1", 409, plain, "Plain"},
      {third, "A1 ", 409, padded, "Padded"},
      {plain, "A1", 202},
      {padded, "A1 ", 202},
  };
  for (const auto& c : cases) {
    auto a = conflictsOf(c.item, c.code);
    EXPECT_EQ(a.status, c.status) << c.item << " '" << c.code << "'";
    if (c.status != 409) continue;
    // The arrays and objects are spelled out because nlohmann reads a braced list of pairs that
    // start with a string as an object. A single entry in conflicting_items shows that the
    // near-identical code was not matched.
    EXPECT_EQ(a.json["warnings"], (Json::array({Json{{"barcode", c.code},
                                                     {"conflicting_items", Json::array({Json{{"item_id", c.holder},
                                                                                             {"name", c.holderName},
                                                                                             {"track_inventory", true}}})}}})))
        << "'" << c.code << "'";
  }

  // Saving "A1" over the stored "A1 " inserts the one and deletes the other, and only it.
  Json body = itemBody(s, padded);
  body["barcodes"] = {"A1"};
  // The flag is needed because "A1" still belongs to the plain item.
  EXPECT_EQ(call("POST", s, fmt::format("/item/{}?confirmBarcodeConflict=true", padded), body).status, 202);
  // LENGTH counts bytes, trailing blank included, so "A1" gives 2 and "A1 " gives 3. Comparing the
  // column with = under a padding collation would take both for the same code.
  auto rows = [&](int64_t item, int64_t length) {
    return world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ? AND LENGTH(barcode) = ?", item,
                         length);
  };
  EXPECT_EQ(rows(padded, 2), 1);
  EXPECT_EQ(rows(padded, 3), 0);
  // Confirming the conflict lets two items share "A1"; it does not take the code away from the
  // first holder.
  EXPECT_EQ(rows(plain, 2), 1);
}

TEST_F(ItemRoutes, TransactionLogParameters) {
  Staff s = staffAt();
  const int64_t item = addItem(s.fb, "Logged");
  // The changes are -1, -2 and -3 in order of id, all at the same second, so only the id can
  // decide their order.
  for (int i = 0; i < 3; ++i) {
    world().exec("INSERT INTO `{s}`.inventory_transactions (foodbank_id, item_id, change_amount, new_total, volunteer_id, "
             "created_at, transaction_type) VALUES (?, ?, ?, 0, 0, FROM_UNIXTIME(1700000000), 'Checkout')",
             s.fb, item, -(i + 1));
  }
  // The total counts all matching rows and not the page: page 2 of size 2 shows 3 - 2 = 1 row with
  // a total of 3, and page 9 is empty but still 200. An empty type matches nothing instead of
  // switching the filter off. The text 0x10 is refused as an itemId but accepted as a startDate.
  struct Case {
    std::string query;
    int status;
    int64_t total = 0;
    size_t rows = 0;
  } cases[] = {
      {"", 400},
      {"?itemId=0x10", 400},
      {fmt::format("?itemId={}&page=x", item), 400},
      {fmt::format("?itemId={}&startDate=zz", item), 400},
      {fmt::format("?itemId={}", item), 200, 3, 3},
      {fmt::format("?itemId={}&pageSize=2&page=2", item), 200, 3, 1},
      {fmt::format("?itemId={}&page=9", item), 200, 3, 0},
      {fmt::format("?itemId={}&type=", item), 200, 0, 0},
      {fmt::format("?itemId={}&type=Checkout&startDate=0x10", item), 200, 3, 3},
      // The type word matches exactly.
      {fmt::format("?itemId={}&type=checkout", item), 200, 0, 0},
      {fmt::format("?itemId={}&type=CHECKOUT", item), 200, 0, 0},
      {fmt::format("?itemId={}&type=CheckOut", item), 200, 0, 0},
      {fmt::format("?itemId={}&type=Checkout%20", item), 200, 0, 0},
      {fmt::format("?itemId={}&type=Checkout%20%20", item), 200, 0, 0},
      {fmt::format("?itemId={}&startDate=1700000001", item), 200, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = call("GET", s, "/inventory/transactions" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.query;
      continue;
    }
    EXPECT_EQ(a.json["total"], c.total) << c.query;
    EXPECT_EQ(a.json["transactions"].size(), c.rows) << c.query;
  }
  // Same second: the higher id first; an absent volunteer reads "Unknown".
  auto page = call("GET", s, fmt::format("/inventory/transactions?itemId={}&pageSize=0", item));
  // A page size of 0 falls back to 50 instead of giving an empty page or an error.
  EXPECT_EQ(page.json["page_size"], 50);
  // The row with -3 was inserted last and so has the highest id.
  EXPECT_EQ(page.json["transactions"][0]["change_amount"], -3);
  EXPECT_EQ(page.json["transactions"][0]["volunteer_name"], "Unknown");
}

// Texts past their column and numbers past their type are refused with the route's 400 on the
// item, item-group, pack and stock routes, and nothing of the food bank's stock is written.
TEST_F(ItemRoutes, OversizedTextsAndOutOfRangeNumbersWriteNothing) {
  Staff s = staffAt();
  const int64_t item = addItem(s.fb, "Oats", 5);
  const int64_t group = world().exec("INSERT INTO `{s}`.itemGroups (fbID, name) VALUES (?, 'Grains')", s.fb);
  // The length is far beyond what the tested name, location and notes fields accept, so the test
  // does not depend on their exact limits.
  const std::string longText(10000, 'x');
  // 2^31 is 2147483648, one more than a signed INT column holds. The shift is done in 64 bits
  // because it would not fit a 32-bit int.
  const Json pastInt = int64_t{1} << 31;
  // 2^63 is one more than the largest int64_t, so the value is parsed from text; nlohmann keeps it
  // as an unsigned number.
  const Json twoTo63 = Json::parse("9223372036854775808");
  // The change is laid over a body with a valid name, so a refusal comes from the field under test
  // and not from a missing name.
  auto named = [](Json change) {
    Json b = {{"name", "Bounded"}};
    b.merge_patch(change);
    return b;
  };
  struct Row {
    std::string what, method, path;
    Json body;
  };
  const std::string one = fmt::format("/item/{}", item);
  const std::vector<Row> rows = {
      {"item name", "POST", "/item", named({{"name", longText}})},
      {"item limit past INT", "POST", "/item", named({{"has_limit", true}, {"limit", pastInt}})},
      {"item reorder_threshold past INT", "POST", "/item", named({{"reorder_threshold", pastInt}})},
      {"item cur_inventory 2^63", "POST", "/item", named({{"cur_inventory", twoTo63}})},
      {"item capacity 1e308", "POST", "/item", named({{"capacity", 1e308}})},
      {"item lot location", "POST", "/item",
       named({{"inventory_locations", {{{"location", longText}, {"quantity", 1}}}}})},
      {"item lot quantity 2^63", "POST", "/item",
       named({{"inventory_locations", {{{"location", "Shelf"}, {"quantity", twoTo63}}}}})},
      {"item edit name", "POST", one, named({{"name", longText}})},
      {"group name", "POST", "/groups/items", named({{"name", longText}})},
      {"group limit past INT", "POST", "/groups/items", named({{"has_limit", true}, {"limit", pastInt}})},
      {"group edit settings 2^63", "POST", fmt::format("/groups/items/{}", group), named({{"settings", twoTo63}})},
      {"pack name", "POST", one + "/packs", Json{{"name", longText}, {"baseFactor", 6}}},
      {"pack baseFactor 2^63", "POST", one + "/packs", Json{{"name", "Case"}, {"baseFactor", twoTo63}}},
      {"receive quantity 2^63", "POST", one + "/receive", Json{{"quantity", twoTo63}}},
      {"receive notes", "POST", one + "/receive", Json{{"quantity", 1}, {"notes", longText}}},
      {"distribute quantity 1e308", "POST", one + "/distribute", Json{{"quantity", 1e308}}},
  };
  const std::string fb = std::to_string(s.fb);
  // One number stands for the food bank's stock: checksums over its item and group rows, plus
  // counts of its lots and of this item's packs. A new row or a changed name, stock, group limit
  // or setting alters it. COALESCE turns the sum over no rows into 0, and the cast gives count() a
  // signed integer.
  const std::string written =
      "SELECT CAST((SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, currentInventory))), 0) FROM `{s}`.items "
      "WHERE fbID = " + fb + ") + (SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, Name, groupLimit, settings))), 0) "
      "FROM `{s}`.itemGroups WHERE fbID = " + fb + ") + (SELECT COUNT(*) FROM `{s}`.inventory l JOIN `{s}`.items i "
      "ON i.id = l.itemID WHERE i.fbID = " + fb + ") + (SELECT COUNT(*) FROM `{s}`.pack_definitions "
      "WHERE item_id = " + std::to_string(item) + ") AS SIGNED)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The value is taken afresh for each row, so one faulty route does not make the rows after it
    // fail too.
    const int64_t before = world().count(written);
    auto r = call(row.method, s, row.path, row.body);
    // The reply is cut to 200 bytes to keep a failure message readable.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(world().count(written), before) << "something was written";
  }
}

}  // namespace
}  // namespace invtest
