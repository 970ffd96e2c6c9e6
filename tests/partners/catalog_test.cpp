// The partner catalogue in-process against the real MariaDB: one donor's answer for two requesters
// in both inventory modes, pinned entry by entry over listings with and without floors, rules and
// visibility overrides, hidden and absent listings, holds of another requester, and a second food
// bank whose rows must not reach it; and the number of statements one catalogue read costs.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "http/json_text.h"
#include "inventory/inventory.h"
#include "partners/holds.h"
#include "partners/ops/ops.h"
#include "support/fixture.h"

namespace {

using Json = nlohmann::ordered_json;

std::atomic<int64_t> statements{0};
void countStatement(const database::QueryEvent& e) {
  if (e.operation == "query" || e.operation == "exec") statements.fetch_add(1);
}

class PartnerCatalogReads : public fixture::WorldTest<"partners"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inventory::SetReservationSource(std::make_shared<partners::communityPartnerReservationSource>());
    world().exec("INSERT IGNORE INTO {s}.prefrence_types (id, name, description, scope) "
                 "VALUES (8, 'Include active pool', '', 'FOODBANK')");
    donor = world().foodbank();
    other = world().foodbank();
    agency = fixture::freshID();
    agency2 = fixture::freshID();
    for (int64_t fb : {donor, other}) {
      world().exec("UPDATE {s}.foodbank SET near_expired_window_days = 3 WHERE id = ?", fb);
    }
    link = linkTo(donor, agency);
    link2 = linkTo(donor, agency2);
    otherLink = linkTo(other, agency);
  }

  int64_t linkTo(int64_t fb, int64_t requester) const {
    return world().exec("INSERT INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                        "requester_display_name, requester_email, status) VALUES (?, 'agency_org', ?, 'A', "
                        "'a@example.org', 'APPROVED')",
                        fb, requester);
  }
  int64_t item(const std::string& name, int64_t activePool = 0, int64_t fb = 0) const {
    return world().exec("INSERT INTO {s}.items (fbID, name, currentInventory) VALUES (?, ?, ?)", fb ? fb : donor, name,
                        activePool);
  }
  int64_t pack(int64_t it, const std::string& name, int64_t factor, bool deleted = false) const {
    return world().exec(
        "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor, deletedAt) VALUES (?, ?, ?, ?, ?)", donor,
        it, name, factor, deleted ? 1 : 0);
  }
  void lot(int64_t it, int64_t qty, int64_t packID = 0, int64_t expires = 0, bool deleted = false) const {
    world().exec("INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id, deleted_at) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 it, donor, qty, expires, packID ? std::optional<int64_t>(packID) : std::nullopt,
                 deleted ? std::optional<int64_t>(1) : std::nullopt);
  }
  struct ListingSpec {
    bool global = true;
    bool active = true;
    bool suppressed = false;
    std::optional<double> price;
    bool isFree = false;
    int64_t fb = 0;
  };
  int64_t listing(int64_t it, int64_t packID, ListingSpec s) const {
    const int64_t fb = s.fb ? s.fb : donor;
    const int64_t id = world().exec("INSERT INTO {s}.community_partner_product_listing (foodbank_id, item_id, "
                                    "pack_definition_id, active, manual_suppress, price, is_free) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                    fb, it, packID, s.active, s.suppressed, s.price, s.isFree);
    if (s.global) globalMark(fb, id);
    return id;
  }
  void globalMark(int64_t fb, int64_t listingID) const {
    world().exec("INSERT INTO {s}.community_partner_product_visibility_global (foodbank_id, listing_id) VALUES (?, ?)",
                 fb, listingID);
  }
  void visibility(int64_t fb, int64_t listingID, std::string_view type, int64_t requester, int effect) const {
    world().exec("INSERT INTO {s}.community_partner_product_visibility_override (foodbank_id, listing_id, "
                 "requester_type, requester_id, effect) VALUES (?, ?, ?, ?, ?)",
                 fb, listingID, type, requester, effect);
  }
  void floorOverride(int64_t fb, int64_t it, int64_t packID, int64_t keep) const {
    world().exec("INSERT INTO {s}.community_partner_portal_keep_floor_override (foodbank_id, item_id, "
                 "pack_definition_id, keep_floor) VALUES (?, ?, ?, ?)",
                 fb, it, packID, keep);
  }
  void floorDefault(int64_t fb, std::string_view name, int64_t keep) const {
    world().exec("INSERT INTO {s}.community_partner_portal_keep_floor_name_default (foodbank_id, pack_name, "
                 "keep_floor) VALUES (?, ?, ?)",
                 fb, name, keep);
  }
  // A rule: no pack and no requester is the global one, a requester alone its own, both a pair.
  void rule(int64_t fb, std::optional<int64_t> packID, std::optional<std::string> type, std::optional<int64_t> who,
            std::optional<double> price, int64_t currency = 1) const {
    world().exec("INSERT INTO {s}.community_partner_price_rule (foodbank_id, pack_definition_id, requester_type, "
                 "requester_id, is_free, price, currency_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 fb, packID, type, who, !price.has_value(), price, currency);
  }
  void hold(int64_t fb, int64_t it, int64_t packID, int64_t qty, std::string_view status = "ACTIVE") const {
    world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, item_id, pack_definition_id, qty, "
                 "allocated_qty, status) VALUES (?, ?, ?, ?, ?, ?)",
                 fb, it, packID, qty, qty, status);
  }

  Json catalogue(int64_t requester, int64_t linkID) const {
    auto got = partners::getPartnerCatalog_DB("agency_org", requester, linkID);
    EXPECT_TRUE(got) << got.error().message;
    if (!got) return Json();
    // The answer's text is the tree form's, byte for byte.
    EXPECT_EQ(partners::partnerCatalogJSONText(*got), http::DumpJSON(Json(*got)));
    return Json(*got);
  }

  int64_t donor = 0, other = 0, agency = 0, agency2 = 0, link = 0, link2 = 0, otherLink = 0;
};

// One entry as the requester sees it; price none with isFree: free, none without: no price.
struct Want {
  int64_t listing, item;
  std::string name;
  int64_t pack;  // 0: the base unit
  std::string unit;
  int64_t factor;
  int64_t qty;
  std::optional<double> price;
  bool isFree;
  std::optional<int64_t> currency;
};

Json entries(const std::vector<Want>& want) {
  Json out = Json::array();
  for (const auto& w : want) {
    Json e = Json::object();
    e["listingID"] = w.listing;
    e["itemID"] = w.item;
    e["itemName"] = w.name;
    e["packDefinitionID"] = w.pack ? Json(w.pack) : Json();
    e["unitName"] = w.pack ? Json(w.unit) : Json();
    e["baseFactor"] = w.factor;
    e["quantityAvailable"] = w.qty;
    e["outOfStock"] = w.qty == 0;
    e["price"] = w.price ? Json(*w.price) : Json();
    e["isFree"] = w.isFree;
    e["currencyID"] = w.currency ? Json(*w.currency) : Json();
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(PartnerCatalogReads, EntriesForTwoRequestersInBothModes) {
  const int64_t now = base::NowUnix();
  // Items made in an order unlike their names' order, two of them under one name.
  const int64_t dup2 = item("Dup");
  const int64_t banana = item("Banana", /*activePool=*/12);
  const int64_t apple = item("apple");
  const int64_t carrot = item("Carrot");
  const int64_t dup1 = item("Dup");
  const int64_t honey = item("Honey");
  const int64_t gone = item("Gone");
  const int64_t eggplant = item("Eggplant");
  const int64_t fig = item("Fig");
  const int64_t grape = item("Grape");
  world().exec("UPDATE {s}.items SET deletedAt = 1 WHERE id = ?", gone);
  const int64_t box = pack(banana, "Box", 4);
  const int64_t bananaCase = pack(banana, "Case", 6);
  const int64_t carrotCase = pack(carrot, "case", 10);
  const int64_t tray = pack(eggplant, "Tray", 2, /*deleted=*/true);

  lot(banana, 30);
  lot(banana, 5, 0, now + 86400);  // near-expired
  lot(banana, 100, 0, 0, /*deleted=*/true);
  lot(banana, 3, box, now + 10 * 86400);
  lot(banana, 2, bananaCase);
  lot(apple, 12);
  lot(carrot, 8);
  lot(carrot, 3, carrotCase);
  lot(dup1, 5);
  lot(dup2, 7);
  lot(honey, 2);
  for (int64_t it : {gone, eggplant, fig, grape}) lot(it, 9);

  // The second listing of each name comes first by id.
  const int64_t lDup2 = listing(dup2, 0, {});
  const int64_t lBanana = listing(banana, 0, {});
  const int64_t lBox = listing(banana, box, {});
  const int64_t lCase = listing(banana, bananaCase, {});
  const int64_t lApple = listing(apple, 0, {.global = false});
  const int64_t lCarrot = listing(carrot, 0, {.price = 2.5});
  const int64_t lCarrotCase = listing(carrot, carrotCase, {});
  const int64_t lDup1 = listing(dup1, 0, {.isFree = true});
  const int64_t lHoney = listing(honey, 0, {});
  listing(gone, 0, {});
  listing(eggplant, tray, {});
  listing(eggplant, 0, {.active = false});
  listing(fig, 0, {.suppressed = true});
  const int64_t lGrape = listing(grape, 0, {.global = false});
  // Visibility: the agency loses the case and gains the apple; nothing of the other food bank, nor
  // a food bank requester of the same id, counts.
  visibility(donor, lCase, "agency_org", agency, 0);
  visibility(donor, lApple, "agency_org", agency, 1);
  visibility(donor, lApple, "foodbank", agency2, 1);
  visibility(donor, lBanana, "foodbank", agency, 0);
  globalMark(other, lGrape);
  visibility(other, lGrape, "agency_org", agency, 1);

  floorOverride(donor, banana, 0, 10);
  floorOverride(donor, banana, box, 1);
  floorDefault(donor, "Case", 1);
  floorOverride(other, carrot, 0, 20);
  floorDefault(other, "case", 3);

  rule(donor, std::nullopt, std::nullopt, std::nullopt, 1.0);
  rule(donor, std::nullopt, "agency_org", agency, 0.75);
  rule(donor, box, "agency_org", agency, 3.0);
  rule(donor, bananaCase, "agency_org", agency2, std::nullopt);
  rule(donor, carrotCase, "agency_org", agency2, 9.5);
  rule(donor, 0, "foodbank", agency, 0.25);
  rule(other, std::nullopt, std::nullopt, std::nullopt, 0.1, 2);
  rule(other, std::nullopt, "agency_org", agency2, 0.2, 2);
  rule(other, box, "agency_org", agency, 0.3, 2);

  hold(donor, banana, 0, 4);
  hold(donor, banana, 0, 50, "RELEASED");
  hold(donor, banana, box, 1);
  hold(donor, honey, 0, 5);
  hold(donor, carrot, carrotCase, 1);
  hold(other, banana, 0, 7);

  const int64_t almond = item("Almond", 0, other);
  world().exec("INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date) VALUES (?, ?, 4, 0)", almond, other);
  const int64_t lAlmond = listing(almond, 0, {.fb = other});

  struct Case {
    const char* mode;
    bool pool;
    // Quantities of banana, box, case, carrot, carrot case.
    int64_t qBanana, qBox, qCase, qCarrot, qCarrotCase;
  };
  const Case cases[] = {
      // Base totals: banana 30 + 3*4 + 2*6 = 54 less 8 held; carrot 8 + 3*10 = 38 less 10 held.
      {"SIMPLE", false, 44, 11, 7, 28, 2},
      // Each unit's own lots; the pool only for the base unit.
      {"PACKAGED", true, 32, 2, 1, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    world().exec("UPDATE {s}.foodbank SET inventory_mode = ? WHERE id = ?", c.mode, donor);
    world().exec("DELETE FROM {s}.prefrence_overrides WHERE prefrenceType = 8 AND foodbankID = ?", donor);
    if (c.pool) {
      world().exec("INSERT INTO {s}.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", donor);
    }
    const std::vector<Want> forAgency = {
        {lBanana, banana, "Banana", 0, "", 1, c.qBanana, 0.75, false, 1},
        {lBox, banana, "Banana", box, "Box", 4, c.qBox, 3.0, false, 1},
        {lCarrot, carrot, "Carrot", 0, "", 1, c.qCarrot, 0.75, false, 1},
        {lCarrotCase, carrot, "Carrot", carrotCase, "case", 10, c.qCarrotCase, 0.75, false, 1},
        {lDup2, dup2, "Dup", 0, "", 1, 7, 0.75, false, 1},
        {lDup1, dup1, "Dup", 0, "", 1, 5, 0.75, false, 1},
        {lHoney, honey, "Honey", 0, "", 1, 0, 0.75, false, 1},
        {lApple, apple, "apple", 0, "", 1, 12, 0.75, false, 1},
    };
    EXPECT_EQ(catalogue(agency, link), entries(forAgency));
    const std::vector<Want> forAgency2 = {
        {lBanana, banana, "Banana", 0, "", 1, c.qBanana, 1.0, false, 1},
        {lBox, banana, "Banana", box, "Box", 4, c.qBox, 1.0, false, 1},
        {lCase, banana, "Banana", bananaCase, "Case", 6, c.qCase, std::nullopt, true, 1},
        {lCarrot, carrot, "Carrot", 0, "", 1, c.qCarrot, 2.5, false, 1},
        {lCarrotCase, carrot, "Carrot", carrotCase, "case", 10, c.qCarrotCase, 9.5, false, 1},
        {lDup2, dup2, "Dup", 0, "", 1, 7, 1.0, false, 1},
        {lDup1, dup1, "Dup", 0, "", 1, 5, std::nullopt, true, 1},
        {lHoney, honey, "Honey", 0, "", 1, 0, 1.0, false, 1},
    };
    EXPECT_EQ(catalogue(agency2, link2), entries(forAgency2));
    EXPECT_EQ(catalogue(agency, otherLink), entries({{lAlmond, almond, "Almond", 0, "", 1, 4, 0.1, false, 2}}));
  }
}

// Without a rule for the requester, a listing's own price takes the currency of the food bank's
// first rule (another requester's), and without any rule there is none.
TEST_F(PartnerCatalogReads, RuleCurrencyWithoutRulesForTheRequester) {
  const int64_t oats = item("Oats");
  const int64_t rice = item("Rice");
  lot(oats, 5);
  lot(rice, 6);
  const int64_t lOats = listing(oats, 0, {.price = 2.0});
  const int64_t lRice = listing(rice, 0, {});
  EXPECT_EQ(catalogue(agency, link), entries({{lOats, oats, "Oats", 0, "", 1, 5, 2.0, false, std::nullopt},
                                              {lRice, rice, "Rice", 0, "", 1, 6, std::nullopt, true, std::nullopt}}));
  rule(donor, std::nullopt, "agency_org", agency2, 5.0, 3);
  EXPECT_EQ(catalogue(agency, link), entries({{lOats, oats, "Oats", 0, "", 1, 5, 2.0, false, 3},
                                              {lRice, rice, "Rice", 0, "", 1, 6, std::nullopt, true, std::nullopt}}));
  EXPECT_EQ(catalogue(agency2, link2), entries({{lOats, oats, "Oats", 0, "", 1, 5, 5.0, false, 3},
                                                {lRice, rice, "Rice", 0, "", 1, 6, 5.0, false, 3}}));
}

// The link is read with the listings: an approved link whose listings are all hidden, or whose food
// bank lists nothing, gives an empty catalogue; a missing, foreign or unapproved link none at all.
TEST_F(PartnerCatalogReads, LinkGatesTheCatalogue) {
  const int64_t pending = fixture::freshID();
  const int64_t pendingLink = linkTo(donor, pending);
  world().exec("UPDATE {s}.requester_donor_link SET status = 'PENDING' WHERE id = ?", pendingLink);
  const int64_t emptyLink = linkTo(other, agency2);
  const int64_t oats = item("Oats");
  lot(oats, 5);
  const int64_t lOats = listing(oats, 0, {});
  visibility(donor, lOats, "agency_org", agency2, 0);
  visibility(donor, lOats, "agency_org", pending, 1);
  struct Case {
    const char* what;
    int64_t requester, link;
    std::optional<size_t> entries;  // none: access denied
  };
  const Case cases[] = {
      {"visible", agency, link, 1},
      {"hidden by an override", agency2, link2, 0},
      {"nothing listed", agency2, emptyLink, 0},
      {"pending", pending, pendingLink, std::nullopt},
      {"another requester's link", agency2, link, std::nullopt},
      {"no such link", agency, link + 1000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = partners::getPartnerCatalog_DB("agency_org", c.requester, c.link);
    if (c.entries) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), *c.entries);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), partners::ErrCatalogAccessDenied);
    }
  }
}

// A listing's unit counts only while it is a live pack unit of the listing's own item: read with the
// link's listings or apart (the catalogue of an already checked link), the same entries.
TEST_F(PartnerCatalogReads, ListedUnitsOfTheirOwnItemOnly) {
  const int64_t oats = item("Oats");
  const int64_t rice = item("Rice");
  const int64_t oatsBag = pack(oats, "Bag", 3);
  pack(oats, "Box", 5);  // live, not listed
  const int64_t riceSack = pack(rice, "Sack", 10);
  const int64_t oldBag = pack(rice, "Old bag", 2, /*deleted=*/true);
  const int64_t otherItem = item("Elsewhere", 0, other);
  const int64_t foreignCase = world().exec(
      "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'Case', 4)", other, otherItem);
  lot(oats, 30);
  lot(rice, 40);
  const int64_t lOats = listing(oats, 0, {});
  const int64_t lBag = listing(oats, oatsBag, {});
  listing(oats, riceSack, {});     // another item's pack unit
  listing(rice, foreignCase, {});  // another food bank's
  listing(rice, oldBag, {});       // deleted
  const int64_t lSack = listing(rice, riceSack, {});
  const auto want = entries({{lOats, oats, "Oats", 0, "", 1, 30, std::nullopt, true, std::nullopt},
                             {lBag, oats, "Oats", oatsBag, "Bag", 3, 10, std::nullopt, true, std::nullopt},
                             {lSack, rice, "Rice", riceSack, "Sack", 10, 4, std::nullopt, true, std::nullopt}});
  EXPECT_EQ(catalogue(agency, link), want);
  auto checked = partners::approvedLinkForRequester_DB("agency_org", agency, link);
  ASSERT_TRUE(checked) << checked.error().message;
  auto apart = partners::getPartnerCatalogForLink_DB(*checked);
  ASSERT_TRUE(apart) << apart.error().message;
  EXPECT_EQ(Json(*apart), want);
}

// The answer's writer against the tree form on the values that format differently: escapes,
// multi-byte and invalid UTF-8, doubles of every shape, absent units, prices and currencies.
TEST(PartnerCatalogText, MatchesTheTreeForm) {
  using E = partners::PartnerCatalogEntry;
  const std::vector<std::vector<E>> cases = {
      {},
      {E{.ListingID = 1, .ItemID = 2, .ItemName = "Plain"}},
      {E{.ListingID = 3, .ItemID = 4, .ItemName = "Cr\xc3\xa8me \"br\xc3\xbbl\xc3\xa9" "e\" \\ tab\t nl\n \x01 \x7f",
         .PackDefinitionID = 5, .UnitName = "Case \xe2\x82\xac", .BaseFactor = 12, .QuantityAvailable = 0,
         .OutOfStock = true, .Price = 0.1, .IsFree = false, .CurrencyID = 7},
       E{.ListingID = INT64_MAX, .ItemID = -1, .ItemName = "bad \xff\xfe utf8", .PackDefinitionID = 0, .UnitName = "",
         .BaseFactor = 0, .QuantityAvailable = -3, .Price = 1e20, .CurrencyID = 0},
       E{.ListingID = 8, .ItemID = 9, .ItemName = "", .Price = 0.0, .IsFree = true},
       E{.ListingID = 10, .ItemID = 11, .ItemName = "x", .Price = -2.5},
       E{.ListingID = 12, .ItemID = 13, .ItemName = "y", .Price = 123456.789, .CurrencyID = 1},
       E{.ListingID = 14, .ItemID = 15, .ItemName = "z", .Price = 1.0 / 3.0},
       E{.ListingID = 16, .ItemID = 17, .ItemName = "w", .Price = 5e-324}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(partners::partnerCatalogJSONText(cases[i]), http::DumpJSON(Json(cases[i])));
  }
}

// Every kind of row is read once per call: a donor offering three times the items costs the same
// statements.
TEST_F(PartnerCatalogReads, StatementsDoNotGrowWithListings) {
  world().exec("INSERT INTO {s}.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", donor);
  floorDefault(donor, "Case", 1);
  rule(donor, std::nullopt, std::nullopt, std::nullopt, 1.0);
  rule(donor, std::nullopt, "agency_org", agency, 0.75);
  int made = 0;
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i, ++made) {
      const int64_t it = item(fmt::format("Item {:02d}", made), 3);
      const int64_t cs = pack(it, "Case", 6);
      lot(it, 40);
      lot(it, 5, cs);
      floorOverride(donor, it, 0, 2);
      rule(donor, cs, "agency_org", agency, 4.5);
      hold(donor, it, cs, 1);
      listing(it, 0, {});
      visibility(donor, listing(it, cs, {.global = false}), "agency_org", agency, 1);
    }
  };
  auto counted = [&]() {
    statements = 0;
    database::SetQueryObserver(countStatement);
    auto got = partners::getPartnerCatalog_DB("agency_org", agency, link);
    database::SetQueryObserver(nullptr);
    EXPECT_TRUE(got) << got.error().message;
    return std::pair<size_t, int64_t>{got ? got->size() : 0, statements.load()};
  };
  for (const char* mode : {"SIMPLE", "PACKAGED"}) {
    SCOPED_TRACE(mode);
    world().exec("UPDATE {s}.foodbank SET inventory_mode = ? WHERE id = ?", mode, donor);
    made = 0;
    world().exec("DELETE FROM {s}.community_partner_product_listing WHERE foodbank_id = ?", donor);
    offer(2);
    const auto small = counted();
    offer(4);
    const auto large = counted();
    EXPECT_EQ(small.first, 4u);
    EXPECT_EQ(large.first, 12u);
    EXPECT_EQ(large.second, small.second);
    EXPECT_GT(small.second, 0);
    // The link with its visible listings and their items and packs, the floor rules, the stock
    // settings, the active pools, the lots with the holds and the price rules.
    EXPECT_LE(small.second, 6) << "statements of one call";
  }
}

}  // namespace
