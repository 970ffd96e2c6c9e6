// Bundles, the most-needed list, scales and monthly-limited items through the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "support/fixture.h"

namespace catalogue_test {
namespace {

using fixture::json;
using Json = nlohmann::ordered_json;

constexpr int64_t kManageMostNeeded = 14, kGetAllItems = 27, kCheckoutCart = 31, kItemStats = 48, kViewScales = 72, kManageBundles = 74;

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class Catalogue : public fixture::WorldTest<"inv_catalogue", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({kManageMostNeeded, kGetAllItems, kCheckoutCart, kItemStats, kViewScales, kManageBundles});
  }
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}{}", t.fb, path), body);
  }
  int64_t item(int64_t fb = 0) {
    return world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Soup')", fb == 0 ? t.fb : fb);
  }
  Json bundle(const std::string& barcode, std::vector<int64_t> items) {
    Json lines = Json::array();
    for (int64_t i : items) lines.push_back(Json{{"itemID", i}, {"quantity", 2}});
    return Json{{"name", "Kit"}, {"bundleBarcode", barcode}, {"items", lines}};
  }
  fixture::Tenant t;
};

TEST_F(Catalogue, BundlesAreStoredReadChangedAndDeleted) {
  const int64_t a = item(), b = item();
  EXPECT_EQ(json(call("GET", "/bundles")), Json::array());
  auto created = call("POST", "/bundles", bundle("B-1", {a, b, a}));
  ASSERT_EQ(created.status, 201) << created.body;
  Json c = json(created);
  EXPECT_EQ(keysOf(c), (std::vector<std::string>{"id", "fbID", "bundleBarcode", "name", "description", "createdBy",
                                                 "createdAt", "deletedAt", "items"}));
  EXPECT_EQ(c["description"], nullptr);
  EXPECT_EQ(c["createdBy"], t.staff.id);
  ASSERT_EQ(c["items"].size(), 3u);
  const int64_t id = c["id"];
  const int64_t firstLine = c["items"][0]["id"];

  // A second live bundle with the barcode is refused; so is changing another bundle's to it.
  auto dup = call("POST", "/bundles", bundle("B-1", {a}));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(json(dup)["error"], "A bundle with this barcode already exists");
  auto other = json(call("POST", "/bundles", bundle("B-2", {b})));
  auto clash = call("PUT", fmt::format("/bundles/{}", other["id"].get<int64_t>()), bundle("B-1", {b}));
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(json(call("GET", fmt::format("/bundles/{}", other["id"].get<int64_t>())))["bundleBarcode"], "B-2");

  Json change = bundle("B-1b", {b});
  change["description"] = "for families";
  auto up = call("PUT", fmt::format("/bundles/{}", id), change);
  ASSERT_EQ(up.status, 200) << up.body;
  Json u = json(up);
  EXPECT_EQ(u["description"], "for families");
  EXPECT_EQ(u["createdAt"], c["createdAt"]);
  ASSERT_EQ(u["items"].size(), 1u);
  EXPECT_NE(u["items"][0]["id"], firstLine);
  EXPECT_EQ(json(call("GET", "/bundles")).size(), 2u);

  EXPECT_EQ(call("DELETE", fmt::format("/bundles/{}", id)).status, 204);
  EXPECT_EQ(call("GET", fmt::format("/bundles/{}", id)).status, 404);
  EXPECT_EQ(call("PUT", fmt::format("/bundles/{}", id), change).status, 403);
  EXPECT_EQ(call("DELETE", fmt::format("/bundles/{}", id)).status, 403);
  // A deleted bundle frees its barcode.
  EXPECT_EQ(call("POST", "/bundles", bundle("B-1b", {a})).status, 201);
}

TEST_F(Catalogue, BundleRefusals) {
  const int64_t mine = item();
  const int64_t theirs = item(world().foodbank());
  std::string name45(45, 'n');
  Json ok = bundle("R-1", {mine});
  ok["name"] = name45;
  EXPECT_EQ(call("POST", "/bundles", ok).status, 201);
  const int64_t before = world().count("SELECT COUNT(*) FROM `{s}`.bundles WHERE fbID = ?", t.fb);
  Json longName = bundle("R-2", {mine});
  longName["name"] = name45 + "n";
  Json zeroQty = bundle("R-3", {mine});
  zeroQty["items"][0]["quantity"] = 0;
  for (const Json& body : {longName, bundle("R-4", {}), bundle("R-5", {0}), zeroQty, bundle("R-6", {theirs}),
                           Json{{"name", "x"}, {"items", Json::array({Json{{"itemID", mine}, {"quantity", 1}}})}}}) {
    auto r = call("POST", "/bundles", body);
    EXPECT_EQ(r.status, 400) << body.dump() << " " << r.body;
    EXPECT_TRUE(json(r).contains("error"));
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.bundles WHERE fbID = ?", t.fb), before);

  const int64_t foreign = world().exec(
      "INSERT INTO `{s}`.bundles (fbID, bundleBarcode, name) VALUES (?, 'F-1', 'Theirs')", world().foodbank());
  EXPECT_EQ(call("GET", fmt::format("/bundles/{}", foreign)).status, 404);
  EXPECT_EQ(call("PUT", fmt::format("/bundles/{}", foreign), bundle("F-1", {mine})).status, 403);
  EXPECT_EQ(call("DELETE", fmt::format("/bundles/{}", foreign)).status, 403);
  EXPECT_EQ(call("GET", "/bundles/abc").status, 400);
  EXPECT_EQ(call("DELETE", "/bundles/abc").status, 400);
}

TEST_F(Catalogue, MostNeededListPublicAndStaff) {
  ASSERT_EQ(call("POST", "/neededItems",
                 Json::array({Json{{"name", "Rice"}, {"amount_wanted", 100}, {"amount_received", 40}, {"unit_string", "kg"}},
                              Json{{"name", "Soap"}, {"amount_wanted", 5}, {"amount_received", 5}, {"unit_string", "bars"}},
                              Json{{"name", "Milk"}, {"amount_wanted", 30}, {"unit_string", "l"}}}))
                .status,
            202);
  // A repeated name updates the row's amounts; an id of another food bank changes nothing.
  const int64_t theirs = world().exec(
      "INSERT INTO `{s}`.MostNeededItems (foodbankID, ItemName, AmountWanted) VALUES (?, 'Theirs', 9)", world().foodbank());
  ASSERT_EQ(call("POST", "/neededItems",
                 Json::array({Json{{"name", "Milk"}, {"amount_wanted", 70}, {"unit_string", "litres"}},
                              Json{{"id", theirs}, {"name", "Mine now"}, {"unit_string", ""}}}))
                .status,
            202);
  EXPECT_EQ(world().count("SELECT AmountWanted FROM `{s}`.MostNeededItems WHERE id = ?", theirs), 9);

  // The public list: no sign-in, largest missing first, only three keys, zero left out.
  fixture::Client anon = world().client();
  auto pub = anon.get(fmt::format("/api/{}/neededItems", t.fb));
  ASSERT_EQ(pub.status, 200) << pub.body;
  Json list = json(pub);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"name", "Milk"}, {"amount_missing", 70}, {"unit_string", "litres"}}));
  EXPECT_EQ(list[1]["name"], "Rice");
  EXPECT_EQ(list[2], (Json{{"name", "Soap"}, {"unit_string", "bars"}}));
  EXPECT_EQ(json(anon.get(fmt::format("/api/{}/neededItems?count=1", t.fb))).size(), 1u);
  EXPECT_EQ(json(anon.get(fmt::format("/api/{}/neededItems?count=0", t.fb))), Json::array());
  EXPECT_EQ(json(anon.get(fmt::format("/api/{}/neededItems?count=100", t.fb))).size(), 3u);
  for (std::string bad : {"x", "-1"}) {
    EXPECT_EQ(anon.get(fmt::format("/api/{}/neededItems?count={}", t.fb, bad)).status, 400) << bad;
  }
  EXPECT_EQ(anon.get("/api/999999999/neededItems").status, 404);
  // An allowed origin gets the cross-origin headers.
  auto cors = anon.call("GET", fmt::format("/api/{}/neededItems", t.fb), {}, {{"Origin", "http://localhost"}});
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin").value_or(""), "http://localhost");

  // The staff list carries every field; its writes need permission 14.
  Json all = json(call("GET", "/neededItems/all"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].contains("id"));
  EXPECT_EQ(anon.get(fmt::format("/api/{}/neededItems/all", t.fb)).status, 401);

  // A rename onto a name the food bank has fails on the unique key and rolls back the whole list.
  const int64_t rice = world().count("SELECT id FROM `{s}`.MostNeededItems WHERE foodbankID = ? AND ItemName = 'Rice'", t.fb);
  auto clash = call("POST", "/neededItems",
                    Json::array({Json{{"name", "Beans"}, {"amount_wanted", 3}, {"unit_string", "cans"}},
                                 Json{{"id", rice}, {"name", "Milk"}, {"unit_string", "kg"}}}));
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.MostNeededItems WHERE foodbankID = ?", t.fb), 3);
  EXPECT_EQ(call("POST", "/neededItems", Json{{"name", "x"}}).status, 400);
  EXPECT_EQ(call("POST", "/neededItems", Json::array()).status, 202);

  // The texts fit their columns, counted in characters; a longer one refuses the whole list.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "\u00e9";
  EXPECT_EQ(call("POST", "/neededItems", Json::array({Json{{"name", longest}, {"unit_string", longest}}})).status, 202);
  EXPECT_EQ(world().count("SELECT CHAR_LENGTH(ItemName) FROM `{s}`.MostNeededItems WHERE foodbankID = ? AND "
                          "CHAR_LENGTH(ItemName) = 255",
                          t.fb),
            255);
  for (const char* field : {"name", "unit_string"}) {
    Json over{{"name", "Pasta"}, {"unit_string", "kg"}};
    over[field] = std::string(256, 'a');
    EXPECT_EQ(call("POST", "/neededItems", Json::array({Json{{"name", "Oats"}}, over})).status, 400) << field;
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.MostNeededItems WHERE foodbankID = ?", t.fb), 4);
}

TEST_F(Catalogue, ScalesListAndLastReading) {
  EXPECT_EQ(json(call("GET", "/scales")), Json::array());
  const std::string device = fixture::uniqueName("dev-");
  world().exec("INSERT INTO `{s}`.iot_devices (device_uuid, foodbank_id) VALUES (?, ?)", device, t.fb);
  const int64_t other = world().foodbank();
  world().exec("INSERT INTO `{s}`.iot_devices (device_uuid, foodbank_id) VALUES (?, ?)", device, other);
  const int64_t named = world().exec("INSERT INTO `{s}`.scales (friendly_name, scale_id, device_uuid) VALUES ('Front', 'S-1', ?)", device);
  const int64_t bare = world().exec("INSERT INTO `{s}`.scales (scale_id, device_uuid) VALUES ('S-2', ?)", device);
  const int64_t elsewhere = world().exec("INSERT INTO `{s}`.scales (scale_id, device_uuid) VALUES ('S-3', 'nowhere')");
  Json list = json(call("GET", "/scales"));
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> names{list[0]["name"], list[1]["name"]};
  EXPECT_EQ(names, (std::set<std::string>{"Front", "S-2"}));
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "name", "foodbankID"}));

  auto redis = core::GetRedis();
  (void)redis->Del({fmt::format("foodbank:scale:{}:weight", named), fmt::format("foodbank:scale:{}:weight", bare)});
  EXPECT_EQ(call("GET", fmt::format("/scales/{}/weight", named)).status, 404);
  ASSERT_TRUE(redis->Set(fmt::format("foodbank:scale:{}:weight", named), R"({"value":2.5,"units":"kg"})"));
  auto w = call("GET", fmt::format("/scales/{}/weight", named));
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(json(w), (Json{{"value", 2.5}, {"units", "kg"}}));
  ASSERT_TRUE(redis->Set(fmt::format("foodbank:scale:{}:weight", bare), "not a weight"));
  EXPECT_EQ(call("GET", fmt::format("/scales/{}/weight", bare)).status, 500);
  EXPECT_EQ(call("GET", fmt::format("/scales/{}/weight", elsewhere)).status, 404);
  EXPECT_EQ(call("GET", "/scales/abc/weight").status, 400);

  fixture::Tenant without = world().tenant({});
  EXPECT_EQ(world().client(without.staff).get(fmt::format("/api/{}/scales", without.fb)).status, 403);
}

TEST_F(Catalogue, MonthlyLimitedItemsList) {
  EXPECT_EQ(json(call("GET", "/specialItems")), Json::array());
  const int64_t limited = item(), disabled = item(), gone = item();
  world().exec("UPDATE `{s}`.items SET deletedAt = 5 WHERE id = ?", gone);
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 3), (?, 0), (?, 2)", limited, disabled, gone);
  Json list = json(call("GET", "/specialItems"));
  ASSERT_EQ(list.size(), 2u);  // the disabled limit is left out, a deleted item's is listed
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"maxPerMonth", "itemID"}));
}

TEST_F(Catalogue, HouseholdTakesInTheCurrentPeriod) {
  const int64_t soup = item();
  const int64_t home = world().household(t.fb);
  // Refresh day 1 in a food bank without a zone: the period began at midnight UTC on the 1st.
  const auto today = date::year_month_day{date::floor<date::days>(std::chrono::system_clock::now())};
  const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(
                            date::sys_days{today.year() / today.month() / 1}.time_since_epoch())
                            .count();
  world().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, 1), (?, ?, ?, 2), "
               "(?, ?, ?, 3), (?, ?, ?, 4)",
               soup, home, since, soup, home, since - 1, soup, home, since + 5, soup, home + 1, since + 5);
  Json got = json(call("GET", fmt::format("/specialItems/{}", home)));
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(keysOf(got[0]), (std::vector<std::string>{"itemID", "familyID", "unixTime", "qty"}));
  int64_t qty = 0;
  for (const auto& h : got) qty += h["qty"].get<int64_t>();
  EXPECT_EQ(qty, 4);
  EXPECT_EQ(call("GET", fmt::format("/specialItems/{}", world().household(world().foodbank()))).status, 403);
  EXPECT_EQ(call("GET", "/specialItems/abc").status, 400);
}

TEST_F(Catalogue, PopularItemStatistics) {
  EXPECT_EQ(json(call("GET", "/stats/items/popular")), Json::array());
  const int64_t p = 1'700'000'000, c = p - 1000, end = p + 1000;
  const int64_t soup = item(), rice = item(), gone = item(), zero = item();
  world().exec("UPDATE `{s}`.items SET deletedAt = 1 WHERE id = ?", gone);
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 4), (?, 0)", soup, zero);
  const int64_t home = world().household(t.fb), away = world().household(t.fb, {.deleted = true});
  auto order = [&](int64_t family, int64_t time, std::vector<std::pair<int64_t, int64_t>> lines) {
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent) SELECT id, fbID, ?, 1 FROM `{s}`.family "
        "WHERE id = ?",
        time, family);
    for (auto [itemID, qty] : lines) {
      world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", itemID, id, qty);
    }
  };
  order(home, p + 10, {{soup, 2}, {rice, 1}});
  order(away, p + 20, {{soup, 3}, {gone, 1}, {zero, 1}});
  order(home, p, {{rice, 7}});  // exactly at P: the comparison period
  order(home, c - 1, {{rice, 100}});  // before both periods
  order(home, p + 30, {});
  world().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, 2), (?, ?, ?, 3)",
               soup, home, p + 10, soup, home, p + 11);
  auto stats = [&](std::string q) {
    return json(call("GET", fmt::format("/stats/items/popular?start={}&compareStart={}&endTime={}{}", p, c, end, q)));
  };
  Json all = stats("");
  ASSERT_EQ(all.size(), 4u) << all.dump();
  EXPECT_EQ(all[0]["count"], 5);  // soup, both households
  EXPECT_EQ(all[0]["item"]["id"], soup);
  EXPECT_EQ(all[0]["limit"], 4);
  EXPECT_EQ(all[0]["avgPercentOfLimit"], 125.0);  // one household, 2 + 3 against 4
  EXPECT_EQ(all.back()["item"].is_null() || all.back()["count"] == 1, true);
  std::map<int64_t, Json> byID;
  for (const auto& e : all) {
    if (!e["item"].is_null()) byID[e["item"]["id"].get<int64_t>()] = e;
  }
  EXPECT_EQ(byID[rice]["count"], 1);
  EXPECT_EQ(byID[rice]["lastMonth"], 7);
  EXPECT_FALSE(byID[rice].contains("limit"));
  EXPECT_FALSE(byID[zero].contains("limit"));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& e) { return e["item"].is_null(); }), 1);

  // Swapping the bounds gives the same figures (rows of equal count come in the database's order,
  // which may differ between the two reads); the filters are the misspelt words only.
  auto tiesInIDOrder = [](Json rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      auto id = [](const Json& e) { return e["item"].is_null() ? int64_t{0} : e["item"]["id"].get<int64_t>(); };
      if (a["count"] != b["count"]) return a["count"].get<double>() > b["count"].get<double>();
      return id(a) < id(b);
    });
    return rows;
  };
  EXPECT_EQ(tiesInIDOrder(json(call("GET", fmt::format("/stats/items/popular?start={}&compareStart={}&endTime={}", c, p, end)))),
            tiesInIDOrder(all));
  EXPECT_EQ(stats("&limitFilter=limted").size(), 1u);
  EXPECT_EQ(stats("&limitFilter=unlimted").size(), 3u);
  EXPECT_EQ(stats("&limitFilter=limited").size(), 4u);
  for (std::string bad : {"start=x", "compareStart=x", "endTime=x"}) {
    EXPECT_EQ(call("GET", "/stats/items/popular?" + bad).status, 400) << bad;
  }

  // A zone that cannot be loaded answers 424, before any parameter is read.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'Nowhere/Atlantis' WHERE id = ?", t.fb);
  (void)core::GetRedis()->Del({foodbanks::foodbankCacheKey(t.fb)});
  for (std::string q : {std::string(), fmt::format("?start={}&compareStart={}&endTime={}", p, c, end), std::string("?start=x")}) {
    auto r = call("GET", "/stats/items/popular" + q);
    EXPECT_EQ(r.status, 424) << q;
    EXPECT_EQ(r.body, "") << q;
  }
}

}  // namespace
}  // namespace catalogue_test
