// Donations through the binary: creation with stock, log and audit rows in one step, the refusals
// that write nothing, updates that leave lines and stock alone, deletion, and the list.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace donations_test {

using fixture::json;
using Json = nlohmann::ordered_json;

// Sends HTTP requests as a staff member of a test food bank, then checks the answer against the
// rows left in the database. Each test asks for its own tenant holding this permission, seeds
// items, donors and types by SQL, and reads stock, donation lines and audit entries back the same
// way. Requests go through the fixture's call(), so they share one food bank and one user. Where
// the routes would refuse the data a test needs, or would not allow enough control over its order,
// the donations too are inserted directly.
constexpr int64_t kHandleDonations = 47;

class Donations : public fixture::WorldTest<"donations_records", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({kHandleDonations});
  }
  // The path is appended as it stands: empty for the collection, "/" and an id for one donation,
  // or a query beginning with "?".
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) {
    return world().client(t.staff).call(method, fmt::format("/api/{}/donations{}", t.fb, path), body);
  }
  // Returns the new row's id. The food bank is a parameter so that a test can also create items
  // the tenant doesn't own.
  int64_t item(int64_t fb, int64_t pool, bool tracked) {
    return world().exec(
        "INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory) VALUES (?, 'Rice', ?, ?)", fb, pool,
        tracked ? 1 : 0);
  }
  // Reads the stock straight from the table, so the checks don't depend on what a route answers.
  int64_t pool(int64_t id) { return world().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", id); }
  int64_t donations() { return world().count("SELECT COUNT(*) FROM `{s}`.donations WHERE foodbankID = ?", t.fb); }
  // An empty address is stored as NULL, which gives a donor who has no address at all.
  int64_t donor(std::string_view name, bool receipts, std::string_view email = "") {
    return world().exec(
        "INSERT INTO `{s}`.donars (foodbankID, name, receipts_enabled, email) VALUES (?, ?, ?, NULLIF(?, ''))", t.fb,
        name, receipts ? 1 : 0, email);
  }
  fixture::Tenant t;
};

TEST_F(Donations, CreateAddsStockLogsAndAudits) {
  // One item has automatic tracking off and the other on, because a donation has to add stock to
  // both.
  const int64_t untracked = item(t.fb, 5, false);
  const int64_t tracked = item(t.fb, 0, true);
  const int64_t ann = donor("Ann", true, "ann@example.org");
  auto r = call("POST", "",
                Json{{"unixTime", 1700000000},
                     {"donarID", ann},
                     {"weightKG", 2.5},
                     {"notes", "n"},
                     {"items", Json::array({Json{{"item_id", untracked}, {"count", 3}, {"item", {{"name", "Rice"}}}},
                                            Json{{"item_id", tracked}, {"count", 2}}})}});
  // Creation answers 202, whereas the update and deletion further down answer 200.
  ASSERT_EQ(r.status, 202) << r.body;
  Json d = json(r)["donation"];
  const int64_t id = d["id"];
  EXPECT_EQ(d["sendReceipt"], true);  // the donor's own setting
  EXPECT_EQ(d["items"][0]["donation_id"], id);
  // Ann accepts receipts and has an address, so there is nothing to warn about.
  EXPECT_FALSE(json(r).contains("warnings"));
  // 5 + 3 = 8 for the untracked item and 0 + 2 = 2 for the tracked one.
  EXPECT_EQ(pool(untracked), 8);
  EXPECT_EQ(pool(tracked), 2);
  // The log row ties the change to the donation through reference_id and keeps the total after the
  // change, 8, as well as the amount, 3.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.inventory_transactions WHERE transaction_type = 'Donation' AND "
                          "reference_id = ? AND item_id = ? AND change_amount = 3 AND new_total = 8",
                          id, untracked),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.donation_items WHERE donation_id = ?", id), 2);
  // Both items are called Rice in the table, but only the first line of the request carried a
  // name. The second therefore appears by its id: the creation audit takes names from the body,
  // not from the catalogue.
  EXPECT_EQ(world().auditCount(t.fb, "DONATION_CREATE",
                               fmt::format("Recorded donation from \"Ann\" (no type, 2.50kg, sendReceipt=true) items "
                                           "[Rice x3, item {} x2] (donation {})",
                                           tracked, id)),
            1);
}

TEST_F(Donations, RefusalsWriteNothing) {
  const int64_t mine = item(t.fb, 1, true);
  // Belongs to a different food bank number, as does the donor below, so both exist but must be
  // refused.
  const int64_t theirs = item(t.fb + 100000, 1, true);
  const int64_t otherDonor =
      world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'Theirs')", t.fb + 100000);
  struct Case {
    Json body;
    std::string answer;
  } cases[] = {
      {Json{{"donarID", otherDonor}}, R"({"error":"donarID: is not a donor of this foodbank","field":"donarID"})"},
      {Json{{"donationTypeID", 123456789}},
       R"({"error":"donationTypeID: is not a donation type of this foodbank","field":"donationTypeID"})"},
      {Json{{"items", Json::array({Json{{"item_id", mine}, {"count", -4}}})}},
       R"({"error":"items[0].count: must be at least 1","field":"items[0].count"})"},
      {Json{{"items", Json::array({Json{{"item_id", mine}, {"count", 1}}, Json{{"item_id", theirs}, {"count", 1}}})}},
       R"({"error":"items: every item must be an item of this foodbank","field":"items"})"},
      {Json{{"weightKG", "heavy"}}, ""},
  };
  // The answers are compared as exact text. Errors in a line name its index, as in items[0].count,
  // while a body whose weight isn't a number can't be read at all and gets 400 with an empty
  // answer.
  for (const auto& c : cases) {
    auto r = call("POST", "", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body, c.answer) << c.body.dump();
  }
  EXPECT_EQ(donations(), 0);
  // One refused body listed this valid item before the foreign one. Its stock is still 1, so no
  // line may take effect until all of them have been accepted.
  EXPECT_EQ(pool(mine), 1);
  EXPECT_EQ(pool(theirs), 1);
}

TEST_F(Donations, UpdateIgnoresLinesAndDeleteKeepsStock) {
  const int64_t rice = item(t.fb, 0, true);
  const int64_t bo = donor("Bo", false);
  // The explicit sendReceipt overrides Bo's own setting, which is off. The donation is accepted
  // all the same, and the missing address only produces a warning.
  auto r = call("POST", "", Json{{"donarID", bo}, {"sendReceipt", true}, {"items", Json::array({Json{{"item_id", rice}, {"count", 4}}})}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json(r)["warnings"][0]["code"], "DONOR_HAS_NO_EMAIL");
  const int64_t id = json(r)["donation"]["id"];
  // The creation sent no time, so the one the server chose is sent back with the updates;
  // otherwise the time would count as a change and be audited.
  const int64_t at = json(r)["donation"]["unixTime"];

  // Only the lines differ: no audit, no stock, the body's lines answered; sendReceipt kept.
  auto same = call("POST", fmt::format("/{}", id),
                   Json{{"unixTime", at}, {"donarID", bo}, {"items", Json::array({Json{{"item_id", rice}, {"count", 9}}})}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same)["donation"]["sendReceipt"], true);
  EXPECT_EQ(json(same)["donation"]["items"][0]["count"], 9);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = 'DONATION_UPDATE'", t.fb), 0);
  EXPECT_EQ(pool(rice), 4);

  // Donor 0 detaches the donor. Only the two fields that differ appear in the audit text, and an
  // amount that was absent before reads as (none).
  auto changed = call("POST", fmt::format("/{}", id), Json{{"unixTime", at}, {"donarID", 0}, {"dollarValue", 12}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(world().auditCount(t.fb, "DONATION_UPDATE",
                               fmt::format("Updated donation {}: donor {} -> 0; dollarValue (none) -> 12.00", id, bo)),
            1);
  auto one = json(call("GET", fmt::format("/{}", id)));
  EXPECT_EQ(one["dollarValue"], 12);
  // A single donation is answered without its lines, although they are still stored, as the
  // deletion audit below shows.
  EXPECT_FALSE(one.contains("items"));

  EXPECT_EQ(call("DELETE", fmt::format("/{}", id)).status, 200);
  EXPECT_EQ(donations(), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.donation_items WHERE donation_id = ?", id), 0);
  // Deleting removes the donation and its lines but doesn't take back the four units it had added.
  EXPECT_EQ(pool(rice), 4);
  // The donor had been detached, hence "unknown donor". The line reads x4, the stored count, and
  // not the 9 sent with the update. Its name comes from the catalogue, as the deletion has no body
  // to supply one.
  EXPECT_EQ(world().auditCount(t.fb, "DONATION_DELETE",
                               fmt::format("Deleted donation from \"unknown donor\" (no type, $12.00, sendReceipt=true) "
                                           "items [Rice x4] (donation {})",
                                           id)),
            1);
  // Gone, or another food bank's: 401.
  EXPECT_EQ(call("GET", fmt::format("/{}", id)).status, 401);
  const int64_t theirs = world().exec("INSERT INTO `{s}`.donations (foodbankID, unixTime, notes) VALUES (?, 1, '')", t.fb + 1);
  // Answered just like a missing id, so the caller can't learn that the donation exists elsewhere.
  EXPECT_EQ(call("DELETE", fmt::format("/{}", theirs)).status, 401);
}

TEST_F(Donations, ListRangeSortAndAttachments) {
  const int64_t rice = item(t.fb, 0, true);
  const int64_t ann = donor("Ann", false);
  // The default range is relative to the current time, so fixed timestamps would drift out of it.
  const int64_t now = std::time(nullptr);
  auto add = [&](Json body) {
    auto r = call("POST", "", body);
    EXPECT_EQ(r.status, 202) << r.body;
  };
  add(Json{{"unixTime", now - 3600}, {"donarID", ann}, {"weightKG", 1}, {"items", Json::array({Json{{"item_id", rice}, {"count", 1}}})}});
  add(Json{{"unixTime", now - 60}, {"notes", "50%_off"}});
  add(Json{{"unixTime", now - 30 * 86400}, {"weightKG", 3}});
  // Deleted only after the donation was recorded, so the line remains and refers to an archived
  // item.
  world().exec("UPDATE `{s}`.items SET deletedAt = 1 WHERE id = ?", rice);

  // Without paging parameters the answer is a plain array, newest first; with pageSize it is an
  // object holding total and items.
  auto list = json(call("GET", ""));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);  // the month-old one is outside the default range
  EXPECT_EQ(list[0]["notes"], "50%_off");
  EXPECT_EQ(list[1]["donar"]["name"], "Ann");
  EXPECT_FALSE(list[1]["items"][0].contains("item"));  // its item was deleted

  // A start 40 days back brings in the donation from 30 days ago. Sorted by weight downwards, the
  // order is 3, 1, and then the one with no weight.
  auto all = json(call("GET", fmt::format("?start={}&sortBy=weight&sortDir=desc", now - 40 * 86400)));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["weightKG"], 3);
  EXPECT_FALSE(all[2].contains("weightKG"));
  // The query decodes to "%_". As LIKE wildcards these would match any text that isn't empty, so a
  // single hit shows they are searched for literally.
  auto found = json(call("GET", "?search=%25_&pageSize=1"));
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["notes"], "50%_off");
  EXPECT_EQ(call("GET", "?start=yesterday").status, 400);
}

// The list attaches the donors and types its page names, archived ones too, each with its count of
// the food bank's donations; a donor or type of another food bank is never attached. Ties in time
// list the lower id first, whichever page they fall on.
TEST_F(Donations, PagesAttachTheirOwnDonorsAndTypes) {
  const int64_t now = std::time(nullptr);
  const int64_t ann = donor("Ann", false), bo = donor("Bo", false);
  world().exec("UPDATE `{s}`.donars SET deletedAt = 5 WHERE id = ?", ann);
  auto type = [&](std::string_view name, int64_t deletedAt) {
    return world().exec("INSERT INTO `{s}`.donationCatagory (foodbankID, name, deletedAt) VALUES (?, ?, ?)", t.fb,
                        name, deletedAt);
  };
  const int64_t cash = type("Cash", 9), food = type("Food", 0);
  const auto other = world().tenant({kHandleDonations});
  const int64_t stranger = world().exec("INSERT INTO `{s}`.donars (foodbankID, name) VALUES (?, 'Stranger')", other.fb);
  const int64_t strangeType =
      world().exec("INSERT INTO `{s}`.donationCatagory (foodbankID, name) VALUES (?, 'Theirs')", other.fb);
  // Inserts directly because the create route refuses a donor or type of another food bank, and
  // such references are needed below.
  auto add = [&](int64_t at, int64_t donorID, int64_t typeID, int64_t fb) {
    return world().exec(
        "INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, donationType, notes) VALUES (?, ?, ?, ?, '')", fb,
        at, donorID, typeID);
  };
  const int64_t d1 = add(now - 50, ann, cash, t.fb);
  const int64_t d2 = add(now - 40, bo, food, t.fb);
  const int64_t d3 = add(now - 40, ann, food, t.fb);  // same second as d2, higher id
  const int64_t d4 = add(now - 30, 0, 0, t.fb);
  const int64_t d5 = add(now - 20, stranger, strangeType, t.fb);  // names another food bank's records
  // Lies outside the tenant, so it must not raise the total of 5 or appear on any page.
  add(now - 10, stranger, strangeType, other.fb);

  // An empty optional means the key must be absent from the answer, not present with null.
  struct Want {
    int64_t id;
    std::optional<std::pair<std::string, int64_t>> donor, type;  // name and donationCount
  };
  // Newest first, with d2 before d3 because they share a second. Ann counts d1 and d3, Food counts
  // d2 and d3, and Cash only d1.
  const std::vector<Want> all = {
      {d5, std::nullopt, std::nullopt},
      {d4, std::nullopt, std::nullopt},
      {d2, std::pair{std::string("Bo"), 1}, std::pair{std::string("Food"), 2}},
      {d3, std::pair{std::string("Ann"), 2}, std::pair{std::string("Food"), 2}},
      {d1, std::pair{std::string("Ann"), 2}, std::pair{std::string("Cash"), 1}},
  };
  // The sizes give five, three and one pages. At size 1 the tied donations fall on separate pages,
  // so the order has to be stable between requests. The counts must also cover the whole food
  // bank: Ann's is 2 even on a page showing one donation.
  for (int64_t size : {1, 2, 5}) {
    for (int64_t page = 0; page * size < static_cast<int64_t>(all.size()); ++page) {
      auto got = json(call("GET", fmt::format("?page={}&pageSize={}", page, size)));
      EXPECT_EQ(got["total"], 5);
      ASSERT_TRUE(got["items"].is_array()) << got.dump();
      for (size_t i = 0; i < got["items"].size(); ++i) {
        // Pages count from zero, so row i of a page is entry page * size + i of the full list. A
        // surplus row would make at() throw instead of reading past the end.
        const Want& w = all.at(page * size + i);
        const Json& d = got["items"][i];
        const std::string where = fmt::format("page {} of {}, row {}", page, size, i);
        EXPECT_EQ(d["id"], w.id) << where;
        EXPECT_EQ(d.contains("donar"), w.donor.has_value()) << where;
        EXPECT_EQ(d.contains("donationType"), w.type.has_value()) << where;
        // The key is tested again because reading a missing key of a const JSON object is
        // undefined, and the check above doesn't stop the test.
        if (w.donor && d.contains("donar")) {
          EXPECT_EQ(d["donar"]["name"], w.donor->first) << where;
          EXPECT_EQ(d["donar"]["donationCount"], w.donor->second) << where;
        }
        if (w.type && d.contains("donationType")) {
          EXPECT_EQ(d["donationType"]["name"], w.type->first) << where;
          EXPECT_EQ(d["donationType"]["donationCount"], w.type->second) << where;
        }
      }
    }
  }
}

// Each donation of a page carries its own lines in the order they were written, however the lines
// of the page's donations interleave, with the catalogue item of each line.
TEST_F(Donations, APageCarriesEachDonationsOwnLinesInTheirOrder) {
  const int64_t now = std::time(nullptr);
  const int64_t rice = item(t.fb, 0, true), beans = item(t.fb, 0, true);
  // Creates donations without lines, so that the lines can be written afterwards in a chosen
  // order.
  auto add = [&](int64_t at) {
    return world().exec(
        "INSERT INTO `{s}`.donations (foodbankID, unixTime, donarID, donationType, notes) VALUES (?, ?, 0, 0, '')",
        t.fb, at);
  };
  const int64_t older = add(now - 60), newer = add(now - 30), bare = add(now - 10);
  // The counts 1 to 5 follow the order of writing, so older must list 1, 3, 5 and newer 2, 4.
  // Beans occur twice in older, which shows that lines for the same item aren't merged.
  for (auto [donation, itemID, count] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {older, beans, 1}, {newer, rice, 2}, {older, rice, 3}, {newer, beans, 4}, {older, beans, 5}}) {
    world().exec("INSERT INTO `{s}`.donation_items (donation_id, item_id, count) VALUES (?, ?, ?)", donation, itemID,
                 count);
  }
  auto got = json(call("GET", "?page=0&pageSize=3"));
  EXPECT_EQ(got["total"], 3);
  ASSERT_EQ(got["items"].size(), 3u) << got.dump();
  EXPECT_EQ(got["items"][0]["id"], bare);
  // A donation that has no lines omits the key instead of giving an empty array.
  EXPECT_FALSE(got["items"][0].contains("items"));
  // Reduces each line to its item and count, in the order of the answer, so that one comparison
  // covers both content and sequence.
  auto lines = [](const Json& d) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& l : d["items"]) out.emplace_back(l["item_id"].get<int64_t>(), l["count"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(got["items"][1]["id"], newer);
  EXPECT_EQ(lines(got["items"][1]), (std::vector<std::pair<int64_t, int64_t>>{{rice, 2}, {beans, 4}}));
  EXPECT_EQ(got["items"][2]["id"], older);
  EXPECT_EQ(lines(got["items"][2]), (std::vector<std::pair<int64_t, int64_t>>{{beans, 1}, {rice, 3}, {beans, 5}}));
  for (const auto& d : {got["items"][1], got["items"][2]}) {
    for (const auto& l : d["items"]) {
      EXPECT_EQ(l["donation_id"], d["id"]);
      // Both items are named Rice, so the attached item is checked by its id.
      EXPECT_EQ(l["item"]["id"], l["item_id"]);
    }
  }
}

}  // namespace
