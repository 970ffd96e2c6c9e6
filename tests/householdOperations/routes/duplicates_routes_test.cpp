// The duplicate routes through the real binary: the pre-save check, the review lists and counts,
// dismissals and their undo with the audit entries, rescans, the pairs a household edit leaves, and
// the pairs left by edits at once on two instances.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/locks.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "householdOperations/routes/route_support.h"
#include "support/http_client.h"
#include "support/race.h"

namespace duplicate_routes_test {

using fixture::uniqueName;
using nlohmann::ordered_json;

// Each test makes its own two food banks on the suite's shared server, so rows left by one test
// never reach another's lists. That is why tests may compare whole lists and totals of fb_
// exactly.
class DuplicateRoutes : public fixture::WorldTest<"duplicates_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  static uint16_t port() { return world().port(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it must be
    // checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fb_ = t().foodbank({.name = uniqueName("Dup Pantry")});
    other_ = t().foodbank({.name = uniqueName("Other Dup Pantry")});
    // The viewer gets a membership but no grant, and the tests count on its requests being
    // answered 403. With these rights denied by default, a 200 for the staff member comes from the
    // explicit grants on the next line.
    t().denyByDefault(fb_, {22, 23, 24, 25, 104});
    staff_ = signedIn(fb_, {22, 23, 24, 25, 104}, "Pat", "Staff");
    viewer_ = signedIn(fb_, {}, "No", "Rights");
  }
  struct who {
    int64_t id = 0;
    std::string session;
  };
  // Creates a volunteer, makes them a member of the food bank, grants the rights if there are any,
  // and signs in over HTTP. The returned id is what the tests expect in dismissedBy and in the
  // audit texts.
  who signedIn(int64_t fb, std::initializer_list<int64_t> perms, std::string first, std::string last) {
    const std::string user = uniqueName("dupstaff");
    const int64_t id = t().volunteer({.userName = user, .first = first, .last = last}).id;
    t().membership(id, fb);
    if (perms.size() > 0) t().grant(id, fb, perms);
    auto session = fixture::signIn(port(), user);
    // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a
    // value. After a failed sign-in the test goes on with an empty session.
    EXPECT_FALSE(session.empty());
    return {id, session};
  }
  // The path is always put under fb_, whatever household it names. A test reaches for another food
  // bank's household by placing that foreign id in the path or body.
  testsupport::HttpResponse call(const who& as, std::string method, const std::string& path, std::string body = "") {
    return householdtest::callAs(port(), as.session, std::move(method), fmt::format("/api/{}{}", fb_, path),
                                 std::move(body));
  }
  // A household with keys as a save leaves them (the normalised forms are written here directly).
  int64_t household(int64_t fb, std::string last, std::string address, int adults, std::vector<std::string> names,
                    std::string lastNorm, std::string soundex, std::string addressNorm) {
    // The row is written by SQL and not through the save route, so no pair is stored for it. Tests
    // that need stored pairs add them with candidate() or run a rescan.
    const int64_t id = t().exec(
        "INSERT INTO `{s}`.family (fbID, LastName, Address, Adults, lastNameNormalized, lastNameSoundex, "
        "addressNormalized) VALUES (?, ?, ?, ?, ?, ?, ?)",
        fb, last, address, adults, lastNorm, soundex, addressNorm);
    for (const auto& n : names) {
      // LOWER stands in for the normalised form, which is enough for plain names such as "Mai". A
      // name with accents or punctuation would need its key worked out separately.
      t().exec("INSERT INTO `{s}`.members (FamilyID, FirstName, firstNameNormalized) VALUES (?, ?, LOWER(?))", id, n, n);
    }
    return id;
  }
  // The smaller id always goes into familyA, so callers may pass the two in either order. An fb of
  // 0 means fb_, since a default argument cannot name a non-static member.
  void candidate(int64_t a, int64_t b, int score, std::string rules = R"(["last_name_exact"])", int64_t fb = 0) {
    t().exec("INSERT INTO `{s}`.family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) "
             "VALUES (?, ?, ?, ?, ?)",
             fb ? fb : fb_, std::min(a, b), std::max(a, b), score, rules);
  }
  std::string lastAudit(std::string_view action) { return householdtest::lastAudit(t(), fb_, action); }
  // Flattens the pairs into one run of ids: (1,2) and (1,3) become 1,2,1,3. One comparison then
  // checks which pairs are listed, their order, and which id comes first in each.
  static std::vector<int64_t> pairIDs(const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& p : list) {
      out.push_back(p["family_a"].get<int64_t>());
      out.push_back(p["family_b"].get<int64_t>());
    }
    return out;
  }
  // other_ holds the look-alikes and foreign ids that requests made under fb_ must not list or
  // change.
  int64_t fb_ = 0, other_ = 0;
  who staff_, viewer_;
};

TEST_F(DuplicateRoutes, CheckScoresTheTypedHouseholdAndRefuses) {
  const int64_t tran = household(fb_, "Tran", "45 Riverside Dr", 2, {"Mai"}, "tran", "T650", "45 riverside dr");
  // The twin shares surname and address with the first household but has no members and one adult
  // more, so it must come second. The household in other_ equals the first one in every key, and
  // only the food bank keeps it out of the two matches.
  const int64_t twin = household(fb_, "Tran", "45 Riverside Drive", 3, {}, "tran", "T650", "45 riverside dr");
  household(other_, "Tran", "45 Riverside Dr", 2, {"Mai"}, "tran", "T650", "45 riverside dr");

  // A new household: the typed side is family_a with its typed summary.
  auto r = call(staff_, "POST", "/family/duplicateCheck",
                R"({"last_name":" Tran ","address":"45 Riverside Ct","adults":1,"children":1,
                    "member_first_names":["Mai"," ","!!"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ordered_json::parse(r.body);
  ASSERT_EQ(j["matches"].size(), 2u) << r.body;
  // Best first.
  EXPECT_EQ(j["matches"][0]["family_b"], tran);
  EXPECT_EQ(j["matches"][0]["score"], 7);
  // The typed "Ct" against the stored "dr" makes the address similar and not exact. Of the typed
  // first names only "Mai" is found in the household, hence the 1 after member_first_names.
  EXPECT_EQ(j["matches"][0]["matched_rules"],
            ordered_json::parse(R"(["last_name_exact","address_similar","member_first_names:1","family_size"])"));
  // No candidate row was stored for these households, so there is no time of computation to
  // report.
  EXPECT_EQ(j["matches"][0]["computed_at"], 0);
  EXPECT_EQ(j["matches"][1]["family_b"], twin);
  const auto& typed = j["matches"][0]["family_a_summary"];
  // Compared as text, so the order of the keys counts too. The surname comes back trimmed, the
  // size is 1 adult + 1 child = 2, the blank first name is dropped, and "!!" stays although it
  // matches nobody.
  EXPECT_EQ(typed.dump(), ordered_json::parse(R"({"family_id":0,"last_name":"Tran","address":"45 Riverside Ct",
      "family_size":2,"members":[{"member_id":0,"firstname":"Mai","last_name":"Tran"},
      {"member_id":0,"firstname":"!!","last_name":"Tran"}]})").dump());
  EXPECT_EQ(j["matches"][0]["family_b_summary"]["members"][0]["firstname"], "Mai");

  // An edit lists neither the household itself nor a dismissed partner; its summary is the stored one.
  t().exec("INSERT INTO `{s}`.family_duplicate_dismissals (fbID, familyA, familyB, dismissedBy) VALUES (?, ?, ?, ?)",
           fb_, std::min(tran, twin), std::max(tran, twin), staff_.id);
  // The request names the first household itself, and its one look-alike in this food bank is the
  // twin, whose pair was just dismissed. Nothing is left to list, although the typed data would
  // match both rows.
  auto edit = call(staff_, "POST", "/family/duplicateCheck",
                   fmt::format(R"({{"family_id":{},"last_name":"Tran","address":"45 Riverside Dr"}})", tran));
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(ordered_json::parse(edit.body)["matches"], ordered_json::array());

  // Nothing to match on: an empty list.
  auto none = call(staff_, "POST", "/family/duplicateCheck", "{}");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"matches":[]})");

  struct Refusal {
    std::string what;
    // Points at a member of the fixture, which outlives the table.
    const who* as;
    std::string body;
    int status;
  };
  const int64_t foreign = household(other_, "X", "", 1, {}, "x", "X000", "");
  // Rights and ownership are answered with 403, malformed or overlong input with 400. All four
  // refusals have an empty body, so the status is the only thing a caller gets.
  const Refusal refusals[] = {
      {"neither 25 nor 24", &viewer_, "{}", 403},
      {"a household of another food bank", &staff_, fmt::format(R"({{"family_id":{}}})", foreign), 403},
      {"a wrong type", &staff_, R"({"adults":"two"})", 400},
      {"a name past its column", &staff_, fmt::format(R"({{"last_name":"{}"}})", std::string(256, 'a')), 400},
  };
  for (const auto& c : refusals) {
    auto refused = call(*c.as, "POST", "/family/duplicateCheck", c.body);
    EXPECT_EQ(refused.status, c.status) << c.what;
    EXPECT_TRUE(refused.body.empty()) << c.what;
  }
}

// Five pairs are stored, but both pairs with ids[4] drop out, which leaves three. They are
// expected by falling score: 100, then 7, then 5.
TEST_F(DuplicateRoutes, ReviewListsOnlyListedPairs) {
  std::vector<int64_t> ids;
  // The surnames Ward0 to Ward4 differ so that a search for one of them can hit a single
  // household.
  for (int i = 0; i < 5; ++i) ids.push_back(household(fb_, fmt::format("Ward{}", i), "1 A St", 1, {"Kim"}, "w", "W630", "1 a st"));
  candidate(ids[0], ids[1], 100, R"(["address_exact","member_external_id"])");
  // Rules that cannot be parsed must not break the listing: the pair is still expected, with an
  // empty rule array.
  candidate(ids[0], ids[2], 7, "not json");
  candidate(ids[1], ids[3], 5);
  candidate(ids[2], ids[4], 6);  // dismissed below
  candidate(ids[3], ids[4], 9);  // ids[4] deleted below
  t().exec("INSERT INTO `{s}`.family_duplicate_dismissals (fbID, familyA, familyB, dismissedBy) VALUES (?, ?, ?, 1)",
           other_, ids[2], ids[4]);
  // Only a mark on the row: the household and its candidate rows stay in the tables, so the
  // listing itself has to leave them out.
  t().exec("UPDATE `{s}`.family SET deleted_at = 1 WHERE id = ?", ids[4]);

  auto all = call(staff_, "GET", "/duplicates");
  ASSERT_EQ(all.status, 200) << all.body;
  auto list = ordered_json::parse(all.body);
  // Without paging parameters the answer is a bare array. With page or pageSize it is an object
  // holding page, page_size, total and pairs, as the table below expects.
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(pairIDs(list), (std::vector<int64_t>{ids[0], ids[1], ids[0], ids[2], ids[1], ids[3]}));
  EXPECT_EQ(list[0]["matched_rules"], ordered_json::parse(R"(["address_exact","member_external_id"])"));
  EXPECT_EQ(list[1]["matched_rules"], ordered_json::array());
  EXPECT_EQ(list[0]["family_a_summary"]["members"][0]["last_name"], "Ward0");

  struct Page {
    std::string query;
    int64_t page, size, total;
    std::vector<int64_t> ids;
  };
  // A pageSize of 500 is cut to 100, and zeros fall back to page 1 and size 25. With three pairs
  // and size 2, page 2 holds only the third. A page past the end is empty but still reports the
  // total of 3. The search takes a household id or part of a name in any case; "50%25" arrives as
  // "50%" and finds nothing, and a search of blanks counts as no search.
  const Page pages[] = {
      {"?pageSize=500", 1, 100, 3, {ids[0], ids[1], ids[0], ids[2], ids[1], ids[3]}},
      {"?page=0&pageSize=0", 1, 25, 3, {ids[0], ids[1], ids[0], ids[2], ids[1], ids[3]}},
      {"?page=2&pageSize=2", 2, 2, 3, {ids[1], ids[3]}},
      {"?page=9", 9, 25, 3, {}},
      {fmt::format("?page=1&search={}", ids[3]), 1, 25, 1, {ids[1], ids[3]}},
      {"?page=1&search=ward2", 1, 25, 1, {ids[0], ids[2]}},
      {"?page=1&search=50%25", 1, 25, 0, {}},
      {"?page=1&search=%20%20", 1, 25, 3, {ids[0], ids[1], ids[0], ids[2], ids[1], ids[3]}},
  };
  for (const auto& p : pages) {
    auto r = call(staff_, "GET", "/duplicates" + p.query);
    ASSERT_EQ(r.status, 200) << p.query << r.body;
    auto j = ordered_json::parse(r.body);
    EXPECT_EQ(j["page"], p.page) << p.query;
    EXPECT_EQ(j["page_size"], p.size) << p.query;
    EXPECT_EQ(j["total"], p.total) << p.query;
    EXPECT_EQ(pairIDs(j["pairs"]), p.ids) << p.query;
  }
  EXPECT_EQ(call(staff_, "GET", "/duplicates?page=word").status, 400);
  // An empty value is refused like a word, unlike the 0 above, which is replaced by a default.
  EXPECT_EQ(call(staff_, "GET", "/duplicates?page=&pageSize=2").status, 400);
  EXPECT_EQ(call(staff_, "GET", "/duplicates?pageSize=x").status, 400);

  auto counts = call(staff_, "GET", "/duplicates/counts");
  ASSERT_EQ(counts.status, 200);
  // Counts cover the three listed pairs only: ids[0] and ids[1] are in two each, ids[2] and ids[3]
  // in one. ids[4] is absent rather than 0. The comparison of ordered objects also fixes the keys
  // in ascending id order.
  EXPECT_EQ(ordered_json::parse(counts.body),
            ordered_json::parse(fmt::format(R"({{"{}":2,"{}":2,"{}":1,"{}":1}})", ids[0], ids[1], ids[2], ids[3])));

  auto one = call(staff_, "GET", fmt::format("/family/{}/duplicates", ids[1]));
  ASSERT_EQ(one.status, 200);
  // The household is the second id in one pair and the first in the other, so both columns have to
  // be looked up.
  EXPECT_EQ(pairIDs(ordered_json::parse(one.body)), (std::vector<int64_t>{ids[0], ids[1], ids[1], ids[3]}));
  const int64_t foreign = household(other_, "Y", "", 1, {}, "y", "Y000", "");
  EXPECT_EQ(call(staff_, "GET", fmt::format("/family/{}/duplicates", foreign)).status, 403);
  EXPECT_EQ(call(staff_, "GET", "/family/abc/duplicates").status, 400);
  EXPECT_EQ(call(viewer_, "GET", "/duplicates").status, 403);
  EXPECT_EQ(call(viewer_, "GET", "/duplicates/counts").status, 403);
}

// A shelter's look-alikes: the whole list is written in parts; read back it is the pages' pairs,
// in their order, with the same summaries, and the counts name every household.
TEST_F(DuplicateRoutes, WholeListOfLookAlikesEqualsItsPages) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 45; ++i) {
    // The KidN member is different in each household, so a summary attached to the wrong pair
    // would show up in the comparison with the pages.
    ids.push_back(household(fb_, "Shelter", "100 Main Street", 1, {"Alex", fmt::format("Kid{}", i)}, "shelter", "S436",
                            "100 main st"));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) {
      // The scores run only from 5 to 7, so hundreds of pairs tie. The whole list and the pages
      // can agree only if ties are ordered the same way in both.
      candidate(ids[i], ids[j], 5 + static_cast<int>((i + j) % 3), R"(["family_size","last_name_exact"])");
    }
  }
  auto all = call(staff_, "GET", "/duplicates");
  ASSERT_EQ(all.status, 200);
  EXPECT_GT(all.body.size(), 2u * 256u * 1024u);  // more than two parts
  auto list = ordered_json::parse(all.body);
  ASSERT_EQ(list.size(), 45u * 44u / 2u);
  ordered_json paged = ordered_json::array();
  // 990 pairs at 100 a page give nine full pages and one of 90. The eleventh is empty and ends the
  // loop, after its total has been checked as well.
  for (int page = 1;; ++page) {
    auto r = call(staff_, "GET", fmt::format("/duplicates?page={}&pageSize=100", page));
    ASSERT_EQ(r.status, 200);
    auto j = ordered_json::parse(r.body);
    EXPECT_EQ(j["total"], 990);
    if (j["pairs"].empty()) break;
    for (auto& p : j["pairs"]) paged.push_back(p);
  }
  EXPECT_EQ(list, paged);  // ordered objects: the keys' order too
  auto counts = call(staff_, "GET", "/duplicates/counts");
  ASSERT_EQ(counts.status, 200);
  auto c = ordered_json::parse(counts.body);
  ASSERT_EQ(c.size(), ids.size());
  // Each of the 45 households is paired with the other 44.
  for (int64_t id : ids) EXPECT_EQ(c[std::to_string(id)], 44) << id;
}

TEST_F(DuplicateRoutes, DismissAndUndoWithTheirAuditEntries) {
  const int64_t a = household(fb_, "Lee", "", 1, {}, "lee", "L000", "");
  const int64_t b = household(fb_, "Lee", "", 1, {}, "lee", "L000", "");
  candidate(a, b, 5);
  const int64_t foreign = household(other_, "Lee", "", 1, {}, "lee", "L000", "");
  // Taken as a baseline, so that the check after the refusals does not depend on what the setup
  // itself has logged.
  const int64_t auditsBefore = t().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ?", fb_);

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  // The first three bodies parse but name an impossible pair, so they get a message: the same id
  // twice, a zero id, and a household of another food bank. The last one fails on its type and
  // gets a bare 400.
  const Refusal refusals[] = {
      {fmt::format(R"({{"family_a":{0},"family_b":{0}}})", a), 400,
       "Two different families are required to record a duplicate decision"},
      {fmt::format(R"({{"family_a":0,"family_b":{}}})", a), 400,
       "Two different families are required to record a duplicate decision"},
      {fmt::format(R"({{"family_a":{},"family_b":{}}})", a, foreign), 400, "families belong to different foodbanks"},
      {R"({"family_a":"x"})", 400, ""},
  };
  for (const auto& c : refusals) {
    auto r = call(staff_, "POST", "/duplicates/dismiss", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.message.empty()) {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(fixture::json(r)["error_message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(call(viewer_, "POST", "/duplicates/dismiss", fmt::format(R"({{"family_a":{},"family_b":{}}})", b, a)).status,
            403);
  // Neither the refused bodies nor the viewer's request may leave a dismissal or an audit entry
  // behind.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_dismissals WHERE fbID = ?", fb_), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ?", fb_), auditsBefore);

  // Larger id first in the request; a note of blanks is stored as NULL but quoted in the audit.
  auto d = call(staff_, "POST", "/duplicates/dismiss", fmt::format(R"({{"family_a":{},"family_b":{},"note":"  "}})", b, a));
  ASSERT_EQ(d.status, 200) << d.body;
  // a was inserted before b and so has the smaller id. The answer puts it first although the
  // request had them the other way round.
  EXPECT_EQ(d.body, fmt::format(R"({{"family_a":{},"family_b":{},"dismissed":true}})", a, b));
  EXPECT_EQ(lastAudit("DISMISS_DUPLICATE"),
            fmt::format("Dismissed potential duplicate: families {} and {} in foodbank {} marked as not duplicates by "
                        "volunteer {}. note=\"  \";",
                        a, b, fb_, staff_.id));
  EXPECT_EQ(call(staff_, "GET", "/duplicates").body, "[]");
  // count() simply returns the single integer of a query, here the id of the row and not a number
  // of rows.
  const int64_t dismissalID = t().count("SELECT id FROM `{s}`.family_duplicate_dismissals WHERE familyA = ?", a);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_dismissals WHERE id = ? AND note IS NULL", dismissalID),
            1);

  // Again, with a note: same row, new note; no note fragment for an empty one.
  auto again = call(staff_, "POST", "/duplicates/dismiss",
                    fmt::format(R"({{"family_a":{},"family_b":{},"note":"Twins \"A\"\n"}})", a, b));
  ASSERT_EQ(again.status, 200);
  // In the raw string the escapes are JSON's, so the note is Twins "A" followed by a newline. The
  // audit entry quotes it as sent, with quotes and newline escaped, while the stored note read
  // back below has lost the newline.
  EXPECT_EQ(lastAudit("DISMISS_DUPLICATE"),
            fmt::format("Dismissed potential duplicate: families {} and {} in foodbank {} marked as not duplicates by "
                        "volunteer {}. note=\"Twins \\\"A\\\"\\n\";",
                        a, b, fb_, staff_.id));
  auto list = call(staff_, "GET", "/duplicates/dismissals");
  ASSERT_EQ(list.status, 200);
  auto dl = ordered_json::parse(list.body);
  ASSERT_EQ(dl.size(), 1u);
  // The same id as after the first dismissal: repeating it updates the row. A second row for the
  // pair would also make the list two long.
  EXPECT_EQ(dl[0]["id"], dismissalID);
  EXPECT_EQ(dl[0]["dismissed_by_name"], "Pat Staff");
  EXPECT_EQ(dl[0]["note"], "Twins \"A\"");
  // Dismissing hides the pair but keeps its candidate row. The undo below depends on this to bring
  // the pair back without a rescan.
  EXPECT_EQ(dl[0]["still_candidate"], true);
  EXPECT_EQ(dl[0]["family_b_summary"]["family_id"], b);
  call(staff_, "POST", "/duplicates/dismiss", fmt::format(R"({{"family_a":{},"family_b":{},"note":""}})", a, b));
  EXPECT_EQ(lastAudit("DISMISS_DUPLICATE"),
            fmt::format("Dismissed potential duplicate: families {} and {} in foodbank {} marked as not duplicates by "
                        "volunteer {}.",
                        a, b, fb_, staff_.id));

  // Undo: refused for a word, another food bank's or an unknown id; then restored and resurfaced.
  EXPECT_EQ(call(staff_, "DELETE", "/duplicates/dismissals/abc").status, 400);
  // Only the dismissal's own food bank and id matter for the refusal, so the second household id
  // need not exist.
  const int64_t foreignDismissal = t().exec(
      "INSERT INTO `{s}`.family_duplicate_dismissals (fbID, familyA, familyB, dismissedBy) VALUES (?, ?, ?, 1)", other_,
      foreign, foreign + 1);
  // Both ids give the same 404 and message, so the answer does not tell another food bank's
  // dismissal from one that does not exist.
  for (int64_t id : {foreignDismissal, dismissalID + 1000000}) {
    auto r = call(staff_, "DELETE", fmt::format("/duplicates/dismissals/{}", id));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(fixture::json(r)["error_message"], "Dismissal not found");
  }
  auto undo = call(staff_, "DELETE", fmt::format("/duplicates/dismissals/{}", dismissalID));
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.body, fmt::format(R"({{"family_a":{},"family_b":{},"restored":true,"resurfaced":true,"dismissal_id":{}}})",
                                   a, b, dismissalID));
  EXPECT_EQ(lastAudit("RESTORE_DUPLICATE"),
            fmt::format("Restored potential duplicate: dismissal {} for families {} and {} in foodbank {} undone by "
                        "volunteer {}.",
                        dismissalID, a, b, fb_, staff_.id));
  EXPECT_EQ(pairIDs(ordered_json::parse(call(staff_, "GET", "/duplicates").body)), (std::vector<int64_t>{a, b}));
  // The first undo removed the row, so a repeat finds nothing and is a 404, not a second success.
  EXPECT_EQ(call(staff_, "DELETE", fmt::format("/duplicates/dismissals/{}", dismissalID)).status, 404);
  EXPECT_EQ(call(staff_, "GET", "/duplicates/dismissals").body, "[]");
}

TEST_F(DuplicateRoutes, RescanStartsOncePerFoodbank) {
  const int64_t a = household(fb_, "Moss", "2 Elm St", 1, {}, "moss", "M200", "2 elm st");
  const int64_t b = household(fb_, "Moss", "2 Elm St", 1, {}, "moss", "M200", "2 elm st");
  // Another rescan holds the lock: this one is refused.
  const std::string key = fmt::format("foodbank:duplicateRescan:{}", fb_);
  auto held = core::GetRedisLockWithValue(key, std::chrono::seconds(60), "test-holder");
  ASSERT_TRUE(held.ok() && held.value);
  auto refused = call(staff_, "POST", "/duplicates/rescan");
  // The status is 202 whether or not a rescan starts; only the body tells the two apart.
  EXPECT_EQ(refused.status, 202);
  EXPECT_EQ(refused.body, R"({"started":false,"already_running":true})");
  // Released with the value it was taken with. Were it still held, for up to its 60 seconds, the
  // next request would be refused too.
  ASSERT_TRUE(core::ReleaseRedisLockWithValue(key, logging::Context::Background(), core::GetRedis(), "test-holder"));

  auto started = call(staff_, "POST", "/duplicates/rescan");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, R"({"started":true,"already_running":false})");
  // The 202 comes before the work is done, so the test polls the table for up to 20 seconds. On a
  // timeout the loop just ends and the check below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_candidates WHERE fbID = ?", fb_) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_candidates WHERE familyA = ? AND familyB = ? "
                      "AND score = 100",
                      a, b),
            1);
  EXPECT_EQ(call(viewer_, "POST", "/duplicates/rescan").status, 403);
}

TEST_F(DuplicateRoutes, EditsLeaveTheirPairsAndConfirmationsDismiss) {
  // Saves through the real route and takes the highest id in the food bank as the new household's.
  // That holds only while nothing else creates households there at the same time.
  auto create = [&](std::string body) {
    auto r = call(staff_, "POST", "/family", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return t().count("SELECT MAX(id) FROM `{s}`.family WHERE fbID = ?", fb_);
  };
  const int64_t first = create(R"({"lastName":"Okafor","address":"3 Pine Lane","adults":2,"members":[{"firstname":"Ada"}]})");
  const int64_t second = create(R"({"lastName":"Okafur","address":"9 Far Rd","adults":1,"members":[{"firstname":"Ada"}]})");
  // "Lane" is stored as "ln" in the key, so the later edit typed with "Ln" is an exact address
  // match.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND addressNormalized = '3 pine ln'", first), 1);

  // The edit moves the second household to the first's address: the fan-out stores the pair.
  auto edit = call(staff_, "POST", fmt::format("/family/{}", second),
                   R"({"lastName":"Okafur","address":"3 Pine Ln","adults":1,"members":[{"firstname":"Ada"}]})");
  EXPECT_TRUE(edit.status == 200 || edit.status == 202) << edit.status << edit.body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string pairs;
  while (std::chrono::steady_clock::now() < deadline) {
    pairs = call(staff_, "GET", fmt::format("/family/{}/duplicates", second)).body;
    // The pair is computed after the edit has been answered, so an empty list only means not yet.
    // If the time runs out, pairs is still "[]" and the size check below reports it.
    if (pairs != "[]") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto j = ordered_json::parse(pairs);
  ASSERT_EQ(j.size(), 1u) << pairs;
  EXPECT_EQ(j[0]["family_a"], first);
  EXPECT_EQ(j[0]["score"], 100);

  // A save confirming a household of another food bank keeps nothing; one of this food bank dismisses.
  const int64_t foreign = household(other_, "Okafor", "", 1, {}, "okafor", "O216", "");
  auto refused = call(staff_, "POST", "/family",
                      fmt::format(R"({{"lastName":"Nobody","members":[{{"firstname":"Zed"}}],
                                     "confirmed_duplicate_family_ids":[{},{}]}})",
                                  first, foreign));
  EXPECT_EQ(refused.status, 400);
  // The refusal undoes the whole save: no household is left, and no dismissal either for the valid
  // id that stood beside the foreign one.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE LastName = 'Nobody'"), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_dismissals WHERE fbID = ?", fb_), 0);
  // The list holds one id twice, a 0 and a negative number. Repeats and ids that are not positive
  // are passed over without refusing the save, so two dismissals remain, one for each real
  // household.
  const int64_t third = create(fmt::format(
      R"({{"lastName":"Okafor","address":"3 Pine Ln","members":[{{"firstname":"Ada"}}],
          "confirmed_duplicate_family_ids":[{0},{0},0,-4,{1}]}})",
      first, second));
  // The new household has the highest id, so it is familyB in both rows.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_dismissals WHERE fbID = ? AND dismissedBy = ? "
                      "AND note = 'Confirmed at family create' AND familyB = ?",
                      fb_, staff_.id, third),
            2);
}

}  // namespace duplicate_routes_test

namespace duplicate_routes_test {

// "fbID familyA familyB score matchedRules" of each stored pair (of the food bank when given), in
// pair order.
std::vector<std::string> storedPairRows(const std::string& schema, std::optional<int64_t> fb = std::nullopt) {
  std::vector<std::string> out;
  auto db = database::GetDB(false);
  // Joining the columns into one string lets whole tables be compared as vectors, with a readable
  // difference on failure. The schema is formatted in because an identifier cannot be bound; the
  // food bank id is bound.
  const std::string sql = fmt::format("SELECT CONCAT_WS(' ', fbID, familyA, familyB, score, matchedRules) FROM "
                                      "`{}`.family_duplicate_candidates{} ORDER BY familyA, familyB",
                                      schema, fb ? " WHERE fbID = ?" : "");
  // The argument must be passed exactly when the WHERE clause with its placeholder was added
  // above.
  auto rows = fb ? (*db)->Query(sql, *fb) : (*db)->Query(sql);
  EXPECT_TRUE(rows);
  // A failed query gives an empty vector after its EXPECT, so callers check that the result is not
  // empty before comparing two of them.
  while (rows && rows->Next()) {
    std::string r;
    EXPECT_TRUE(rows->Scan(r));
    out.push_back(r);
  }
  return out;
}

// Two instances starting together on households and members never normalised.
class DuplicateBackfill : public fixture::WorldTest<"duplicates_backfill"> {};

// Adds up the number after "key": on each log line that contains the message. Two lines with 700
// and 500 give 1200; a line without the key adds nothing.
int64_t sumOf(const std::string& logs, const std::string& message, const std::string& key) {
  int64_t total = 0;
  size_t at = 0;
  while ((at = logs.find(message, at)) != std::string::npos) {
    const size_t lineEnd = logs.find('\n', at);
    const size_t lineStart = logs.rfind('\n', at);
    // The whole line is cut out, from the newline before the match to the one after it, because
    // the key may stand before the message. The first and last lines lack one of these newlines
    // and use the ends of the text.
    const std::string line =
        logs.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                    (lineEnd == std::string::npos ? logs.size() : lineEnd) - (lineStart == std::string::npos ? 0 : lineStart + 1));
    const std::string needle = "\"" + key + "\":";
    if (auto k = line.find(needle); k != std::string::npos) total += std::stoll(line.substr(k + needle.size()));
    // Goes on from the end of the line, so a line that contains the message twice is counted once.
    at = lineEnd == std::string::npos ? logs.size() : lineEnd;
  }
  return total;
}

// Polls every 100 ms. The check after the deadline catches a condition that came true during the
// last sleep, and means done() runs at least once.
bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST_F(DuplicateBackfill, TwoInstancesFillEachRowOnceAndMatchARescan) {
  auto& w = world();
  const int64_t fbs[] = {w.foodbank({.name = uniqueName("Backfill A")}), w.foodbank({.name = uniqueName("Backfill B")})};
  for (int64_t fb : fbs) {
    // The normalised columns are left out and stay NULL, which is the state a backfill has to
    // repair. 300 rows over 40 addresses put seven or eight households at each one, and spellings
    // such as Garcia and Garcya add near matches, so there are pairs to find.
    w.exec("INSERT INTO `{s}`.family (fbID, LastName, Address, Adults) "
           "SELECT ?, ELT(seq % 12 + 1, 'Nguyen', 'Nguyên', 'Garcia', 'Garcya', 'Smith', 'Smyth', 'Okafor', 'Lee', "
           "'Rossi', 'Singh', 'Moreau', 'Haddad'), CONCAT(seq % 40 + 1, ' Main Street'), seq % 4 + 1 "
           "FROM seq_1_to_300",
           fb);
  }
  // The join with a two-row sequence gives each household two members: 2 food banks x 300
  // households x 2 = 1200.
  w.exec("INSERT INTO `{s}`.members (FamilyID, FirstName) SELECT f.id, ELT(f.id % 9 + 1, 'Ana', 'Luis', 'Mai', 'Ada', "
         "'Omar', 'Lena', 'Ravi', 'Zoe', 'Kim') FROM `{s}`.family f JOIN seq_1_to_2 s WHERE f.fbID IN (?, ?)",
         fbs[0], fbs[1]);
  ASSERT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.members m JOIN `{s}`.family f ON f.id = m.FamilyID "
                    "WHERE f.fbID IN (?, ?) AND m.firstNameNormalized IS NULL",
                    fbs[0], fbs[1]),
            1200);

  auto opts = w.serverOptions();
  opts.readyTimeoutMs = 120000;
  // Both processes are created before either is waited for, so that their backfills can overlap.
  // Waiting for the first before starting the second could leave the second nothing to do.
  testsupport::ServerProcess one(opts), two(opts);
  ASSERT_TRUE(one.ready()) << one.stderrText();
  ASSERT_TRUE(two.ready()) << two.stderrText();
  // Either message means the instance is through, since the one that comes late may find every row
  // already filled.
  auto finished = [](const testsupport::ServerProcess& s) {
    const std::string out = s.stdoutText();
    return out.find("Duplicate detection backfill finished") != std::string::npos ||
           out.find("Duplicate detection backfill: nothing to do") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return finished(one) && finished(two); }, 180)) << one.stdoutText();
  const std::string logs = one.stdoutText() + two.stdoutText();
  EXPECT_EQ(logs.find("Duplicate detection backfill failed"), std::string::npos);
  // Each row was filled by one instance.
  EXPECT_EQ(sumOf(logs, "Duplicate detection backfill: normalization complete", "members_backfilled"), 1200);
  EXPECT_EQ(sumOf(logs, "Duplicate detection backfill: normalization complete", "families_backfilled"), 600);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.members WHERE firstNameNormalized IS NULL"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.family WHERE lastNameNormalized IS NULL"), 0);

  auto pairs = [&] { return storedPairRows(w.schema()); };
  const auto filled = pairs();
  ASSERT_FALSE(filled.empty());

  // A fresh rescan of both food banks, through the route, writes the same pairs.
  const std::string user = uniqueName("rescanner");
  const int64_t staff = w.volunteer({.userName = user}).id;
  for (int64_t fb : fbs) {
    w.membership(staff, fb);
    // Right 104 alone is granted, and it is enough for the rescan route.
    w.grant(staff, fb, {104});
  }
  const std::string session = fixture::signIn(one.publicPort(), user);
  auto rescansFinished = [&] {
    const std::string out = one.stdoutText();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("Duplicate rescan finished", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = rescansFinished();  // the backfill's own may have run on this instance
  for (int64_t fb : fbs) {
    // Both rescans go to the first instance, so its log alone shows when they are over.
    auto r = fixture::Client(one.publicPort(), session).call("POST", fmt::format("/api/{}/duplicates/rescan", fb));
    EXPECT_EQ(r.body, R"({"started":true,"already_running":false})");
  }
  ASSERT_TRUE(waitFor([&] { return rescansFinished() >= before + 2; }, 180)) << one.stdoutText();
  // Equal in food bank, ids, score and rules, so the backfill and the rescan must score the same
  // data alike.
  EXPECT_EQ(pairs(), filled);

  // A later start finds nothing to do.
  testsupport::ServerProcess later(opts);
  ASSERT_TRUE(later.ready());
  EXPECT_TRUE(waitFor(
      [&] { return later.stdoutText().find("Duplicate detection backfill: nothing to do") != std::string::npos; }, 60));
}

}  // namespace duplicate_routes_test

namespace duplicate_routes_test {

// Households of one food bank edited at once on two instances: every edit's fan-out recomputes
// its household's pairs, and afterwards the stored pairs are those a rescan writes.
class DuplicateRecomputeInstances : public fixture::WorldTest<"duplicates_instances", fixture::Server::suite> {
 protected:
  // Counts the log lines of one instance with this message for this food bank only, so other work
  // on the shared server does not disturb the totals.
  static int64_t linesFor(const testsupport::ServerProcess& p, std::string_view msg, int64_t fbID) {
    return testsupport::structuredLinesFor(p.stdoutText(), msg, fbID);
  }
};

TEST_F(DuplicateRecomputeInstances, EditsAtOnceLeaveTheRescansPairs) {
  auto& w = world();
  // Started with the world's own options beside the suite's server, so both work on the same data.
  testsupport::ServerProcess second(w.serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const testsupport::ServerProcess* instances[] = {&w.server(), &second};
  const auto tenant = w.tenant({22, 23, 24, 25, 104, 109, 110});
  const int64_t fb = tenant.fb;
  // The one session of the staff member is used on both instances.
  auto client = [&](size_t instance) { return fixture::Client(instances[instance]->publicPort(), tenant.staff.session); };
  // Adds up both logs, because an edit's work may be logged by either instance.
  auto lines = [&](std::string_view msg) { return linesFor(*instances[0], msg, fb) + linesFor(*instances[1], msg, fb); };

  // A tag on every household: each fan-out ends by tagging its household again, which is how the
  // test knows that its recomputation is over.
  auto tag = client(0).call("POST", fmt::format("/api/{}/tags", fb),
                            ordered_json{{"entityType", "family"}, {"name", "Everyone"}, {"color", "#445566"},
                                         {"autoApply", true}, {"ruleOperator", "always"}});
  ASSERT_EQ(tag.status, 201) << tag.body;
  const int64_t tagID = fixture::json(tag)["id"].get<int64_t>();

  // Apart, the households match nothing: names, sizes and first names differ. Each round gives
  // them one of three addresses, an exact match, so every round pairs them anew.
  const std::vector<std::string> last{"Abbot", "Brown", "Clark", "Dunn", "Evans", "Fox", "Gray", "Hill"};
  const std::vector<std::string> first{"Ann", "Bea", "Cal", "Dee", "Eve", "Fay", "Gus", "Hal"};
  const std::vector<std::string> streets{"Oak Street", "Birch Road", "Cedar Lane"};
  std::vector<int64_t> ids, members;
  for (size_t i = 0; i < last.size(); ++i) {
    auto r = client(0).call("POST", fmt::format("/api/{}/family", fb),
                            ordered_json{{"lastName", last[i]}, {"address", "9 Nowhere Way"},
                                         {"adults", static_cast<int64_t>(3 * i + 1)},
                                         {"members", {{{"firstname", first[i]}}}}});
    ASSERT_EQ(r.status, 202) << r.body;
    // The households are created one after another, so the highest id is the one just made. The
    // edits below must not be mixed into this step.
    ids.push_back(w.count("SELECT MAX(id) FROM `{s}`.family WHERE fbID = ?", fb));
    // Kept so that each edit can name the existing member and change it in place instead of
    // sending a new one.
    members.push_back(w.count("SELECT id FROM `{s}`.members WHERE FamilyID = ?", ids.back()));
  }
  const auto households = static_cast<int64_t>(ids.size());
  ASSERT_TRUE(waitFor([&] { return lines("Family tags converged") >= households; }, 120));
  // Exactly one line per household, neither more nor fewer. The waits in the rounds build on this:
  // after round r there must be 8 x (r + 2) lines, so 16 after round 0.
  EXPECT_EQ(lines("Family tags converged"), households);

  for (int round = 0; round < 20; ++round) {
    // With its tag removed, every household has to be tagged again by its fan-out, which gives the
    // wait below a fresh line per edit.
    w.exec("DELETE FROM `{s}`.tag_instances WHERE tagID = ?", tagID);
    const auto statuses = testsupport::atOnce(ids.size(), [&](size_t i) {
      // The multiplier changes the grouping each round. Round 0 uses i % 3 and puts three, three
      // and two households on the streets; round 1 uses (2i + 1) % 3; in round 2 the index is 2
      // for every i, so all eight share Cedar Lane and make 28 pairs.
      const std::string& street = streets[(i * (round % 3 + 1) + round) % streets.size()];
      // Four edits go to each instance, and a household changes instance from one round to the
      // next.
      return client((i + round) % 2)
          .call("POST", fmt::format("/api/{}/family/{}", fb, ids[i]),
                ordered_json{{"lastName", last[i]}, {"address", "12 " + street},
                             {"adults", static_cast<int64_t>(3 * i + 1)},
                             {"members", {{{"id", members[i]}, {"firstname", first[i]}}}}})
          .status;
    });
    for (int st : statuses) ASSERT_TRUE(st == 200 || st == 202) << "round " << round << ": " << st;
    ASSERT_TRUE(waitFor([&] { return lines("Family tags converged") >= households * (round + 2); }, 120))
        << "round " << round;
    // Must be read after the last fan-out has ended and before the rescan starts, because the
    // rescan writes the same table.
    const auto recomputed = storedPairRows(w.schema(), fb);
    ASSERT_FALSE(recomputed.empty());

    const std::string rescanLock = fmt::format("foodbank:duplicateRescan:{}", fb);
    // The line saying that a rescan finished does not prove its lock is gone. Asking while the key
    // still exists would be answered with started false, so the test waits for the key to vanish.
    ASSERT_TRUE(waitFor([&] { return core::GetRedis()->Do({"EXISTS", rescanLock})->integer == 0; }, 60));
    auto rescan = client(round % 2).call("POST", fmt::format("/api/{}/duplicates/rescan", fb));
    ASSERT_EQ(rescan.body, R"({"started":true,"already_running":false})");
    // One rescan per round, run on alternating instances, so the sum over both logs must reach
    // round + 1.
    ASSERT_TRUE(waitFor([&] { return lines("Duplicate rescan finished") >= round + 1; }, 120)) << "round " << round;
    EXPECT_EQ(recomputed, storedPairRows(w.schema(), fb)) << "round " << round;
  }
  // Equal tables alone could hide a recomputation that failed and was made good by a later one, so
  // neither log may hold an error for this food bank.
  EXPECT_EQ(lines("Error recomputing duplicate candidates"), 0);
}

}  // namespace duplicate_routes_test
