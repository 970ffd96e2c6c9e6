// Reading the audit log through the real binary: the list with filters, scope and paging, one row
// expanded for every kind of reference, the CSV export with its options and row cap, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using fixture::uniqueName;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

// Drives the audit log endpoints over HTTP against a running server. Each test makes its own food
// bank and signs in a viewer who may read its log, so exact totals do not depend on rows that
// other tests wrote for theirs. Tests that need rows insert them straight into the auditLog table,
// which lets them choose the time, leave columns null or store malformed references. Rows without
// a food bank are visible through their volunteer's approved membership, so the volunteer given to
// such a row decides who sees it.
constexpr int64_t kViewAuditLog = 103;
constexpr int64_t t0 = 1700000000;  // 2023-11-14 22:13:20 UTC

class AuditLogE2E : public fixture::WorldTest<"e2e_audit", fixture::Server::suite> {
 protected:
  // A food bank with a volunteer who may read its audit log, signed in.
  struct Viewer {
    int64_t fb = 0;
    int64_t id = 0;
    std::string session;
  };
  // Creates an approved member with the one permission the audit endpoints need and signs them in.
  // Tests check the session for being empty first, since without one every later request would
  // fail for the wrong reason.
  Viewer viewerAt(int64_t fb) {
    Viewer v{.fb = fb};
    const std::string user = uniqueName("auditviewer");
    v.id = world().volunteer({.userName = user, .first = "Val", .last = "Viewer", .email = user + "@example.org"}).id;
    world().membership(v.id, fb);
    world().grant(v.id, fb, {kViewAuditLog});
    v.session = fixture::signIn(world().port(), user);
    return v;
  }

  // Returns the new row's id. Ids grow in the order of the calls, and the tests of equal times
  // rely on that. The references are stored as the given text, unchecked, so a test can pass
  // broken JSON.
  int64_t addRow(const std::string& message, const std::string& action, std::optional<int64_t> volunteer,
                 std::optional<int64_t> fb, int64_t unixTime, std::optional<std::string> refs = std::nullopt) {
    return world().exec(
        "INSERT INTO `{s}`.auditLog (message, volunteerID, foodbankID, unixTime, actionType, entityRefs) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        message, volunteer, fb, unixTime, action, refs);
  }

  // Checks the status and hands back the parsed body only for a 200; otherwise the result is
  // empty, and calls that expect a refusal ignore it. The checks are EXPECT ones because
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  nlohmann::ordered_json getJSON(const std::string& target, const std::string& session, int wantStatus = 200) {
    auto r = world().client(session).tryCall("GET", target);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, wantStatus) << target << ": " << r->body;
    if (r->body.empty() || r->status != 200) return {};
    return nlohmann::ordered_json::parse(r->body);
  }

  // Keeps the order of the page, so comparing the result with a list checks the sorting too.
  static std::vector<int64_t> ids(const nlohmann::ordered_json& page) {
    std::vector<int64_t> out;
    for (const auto& e : page["entries"]) out.push_back(e["id"].get<int64_t>());
    return out;
  }
};

TEST_F(AuditLogE2E, ListingFiltersScopeAndPaging) {
  const int64_t fbA = world().foodbank({.name = "Audit A"});
  const int64_t fbB = world().foodbank({.name = "Audit B"});
  Viewer va = viewerAt(fbA);
  ASSERT_FALSE(va.session.empty());
  // The second food bank is added after the sign-in, and the same session reads its log further
  // down: access is not fixed at the moment of signing in.
  world().membership(va.id, fbB);
  world().grant(va.id, fbB, {kViewAuditLog});

  const std::string staffUser = uniqueName("auditstaff");
  const int64_t staff =
      world()
          .volunteer({.userName = staffUser, .first = "Sam", .last = "Staff", .email = staffUser + "@example.org"})
          .id;
  world().membership(staff, fbA);
  const std::string pendUser = uniqueName("auditpend");
  const int64_t pend =
      world()
          .volunteer({.userName = pendUser, .first = "Pat", .last = "Pending", .email = pendUser + "@example.org"})
          .id;
  world().membership(pend, fbA);
  // Approved at A but only pending at B, so this volunteer's row without a food bank must show up
  // in A's log and not in B's.
  world().membership(pend, fbB, {.approved = false, .pending = true});

  const int64_t r1 = addRow("Created family 1", "CREATE", staff, fbA, t0);
  // This message and the next are made to catch unescaped LIKE patterns: as wildcards, "50%" would
  // also match "50 percent" and "points_x" would match "pointsyx". They share a second, so they
  // also test the order of ties.
  const int64_t r2 = addRow("Gave 50% off to points_x", "UPDATE", staff, fbA, t0 + 10);
  const int64_t r3 = addRow("Gave 50 percent off to pointsyx", "UPDATE", staff, fbA, t0 + 10);
  const int64_t r4 = addRow("Password reset", "PASSWORD_RESET", pend, std::nullopt, t0 + 20);
  const int64_t r5 = addRow("By a removed account", "UPDATE", int64_t{999}, fbA, t0 + 30);
  const int64_t r6 = addRow("By the system", "CART_CLEANUP", std::nullopt, fbA, t0 + 40,
                            R"([{"type":"family","id":1}])");
  const int64_t rB = addRow("Other bank", "UPDATE", staff, fbB, t0);

  const std::string base = fmt::format("/api/{}/audit/log", fbA);
  auto all = getJSON(base, va.session);
  // The six rows are A's own five and the password reset without a food bank; B's row is left out
  // although the viewer may read B as well.
  EXPECT_EQ(all["total"], 6);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 50);
  // Newest first; the two rows of one second by id, higher first.
  EXPECT_EQ(ids(all), (std::vector<int64_t>{r6, r5, r4, r3, r2, r1}));
  const auto& e6 = all["entries"][0];
  // A missing volunteer is reported as id 0 and a missing name as "Unknown". In the next entry the
  // id 999 is kept although no name is found for it.
  EXPECT_EQ(e6["volunteer_id"], 0);
  EXPECT_EQ(e6["volunteer_name"], "Unknown");
  EXPECT_EQ(e6["foodbank_id"], fbA);
  EXPECT_EQ(e6["has_refs"], true);
  EXPECT_EQ(all["entries"][1]["volunteer_id"], 999);
  EXPECT_EQ(all["entries"][1]["volunteer_name"], "Unknown");
  EXPECT_TRUE(all["entries"][2]["foodbank_id"].is_null());
  EXPECT_EQ(all["entries"][5]["volunteer_name"], "Sam Staff");
  EXPECT_EQ(all["entries"][5]["has_refs"], false);
  EXPECT_EQ(all["entries"][5]["message"], "Created family 1");

  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  // Both date bounds are inclusive, so t0 + 10 to t0 + 20 takes in the rows on either edge. A
  // start after the end and an unknown action are no errors, they just match nothing, and an empty
  // action or message counts as not given. Dates may also be written in hexadecimal.
  const std::vector<Case> cases = {
      {"?action=UPDATE", {r5, r3, r2}},
      {fmt::format("?volunteerId={}", staff), {r3, r2, r1}},
      {"?message=50%25", {r2}},  // the percent sign is literal
      {"?message=points_x", {r2}},
      {fmt::format("?startDate={}&endDate={}", t0 + 10, t0 + 20), {r4, r3, r2}},
      {fmt::format("?startDate=0x{:x}", t0 + 30), {r6, r5}},
      {fmt::format("?startDate={}&endDate={}", t0 + 20, t0 + 10), {}},
      {"?action=&message=", {r6, r5, r4, r3, r2, r1}},
      {"?action=NOT_AN_ACTION", {}},
  };
  for (const auto& c : cases) {
    auto page = getJSON(base + c.query, va.session);
    EXPECT_EQ(ids(page), c.want) << c.query;
    EXPECT_EQ(page["total"], static_cast<int64_t>(c.want.size())) << c.query;
    // A page without rows must still hold an empty array, not null.
    EXPECT_TRUE(page["entries"].is_array()) << c.query;
  }

  // The row without a food bank is B's only where its volunteer is an approved member: not here.
  auto atB = getJSON(fmt::format("/api/{}/audit/log", fbB), va.session);
  EXPECT_EQ(ids(atB), (std::vector<int64_t>{rB}));

  struct PageCase {
    std::string query;
    int64_t page, pageSize;
    std::vector<int64_t> want;
  };
  // Page and size values of 0 or below fall back to 1 and 50, and a size above 200 is cut to 200.
  // A page past the end is empty but keeps the total. In the last case (page - 1) * size is far
  // beyond 64 bits, and the answer must be an empty page rather than rows from a wrapped offset.
  const std::vector<PageCase> paging = {
      {"?page=2&pageSize=4", 2, 4, {r2, r1}},
      {"?page=0&pageSize=0", 1, 50, {r6, r5, r4, r3, r2, r1}},
      {"?pageSize=-5", 1, 50, {r6, r5, r4, r3, r2, r1}},
      {"?pageSize=500", 1, 200, {r6, r5, r4, r3, r2, r1}},
      {"?page=9&pageSize=2", 9, 2, {}},
      {"?page=9223372036854775807&pageSize=200", 9223372036854775807, 200, {}},
  };
  for (const auto& c : paging) {
    auto page = getJSON(base + c.query, va.session);
    EXPECT_EQ(page["page"], c.page) << c.query;
    EXPECT_EQ(page["page_size"], c.pageSize) << c.query;
    EXPECT_EQ(page["total"], 6) << c.query;
    EXPECT_EQ(ids(page), c.want) << c.query;
  }

  // An empty date is refused, unlike the empty action and message above. The volunteer id takes
  // decimal digits only, although dates accept 0x.
  for (const std::string bad : {"?startDate=", "?endDate=x", "?volunteerId=0x10", "?page=one", "?pageSize=1.5"}) {
    getJSON(base + bad, va.session, 400);
  }
}

// The food bank's rows and the rows without a food bank come from two reads; every page of every
// size is the same slice of the one newest-first order, ties of one second across both by id.
TEST_F(AuditLogE2E, PagesInterleaveFoodbankAndGlobalRows) {
  const int64_t fb = world().foodbank({.name = "Audit interleave"});
  Viewer v = viewerAt(fb);
  ASSERT_FALSE(v.session.empty());
  const std::string memberUser = uniqueName("auditmember");
  const int64_t member =
      world().volunteer({.userName = memberUser, .first = "Mo", .last = "Member", .email = memberUser + "@example.org"}).id;
  world().membership(member, fb);
  const std::string outsiderUser = uniqueName("auditoutsider");
  const int64_t outsider =
      world()
          .volunteer({.userName = outsiderUser, .first = "Oz", .last = "Out", .email = outsiderUser + "@example.org"})
          .id;
  const std::string pendingUser = uniqueName("auditpending");
  const int64_t pending =
      world()
          .volunteer({.userName = pendingUser, .first = "Pe", .last = "Nding", .email = pendingUser + "@example.org"})
          .id;
  world().membership(pending, fb, {.approved = false, .pending = true});

  const int64_t base = t0 + 1000;
  // Two seconds are shared by a row of each kind. At base the food bank's row has the higher id,
  // and at base + 1 the row without a food bank has it, so a merge that always prefers one of the
  // two reads fails at one of them.
  const int64_t g1 = addRow("reset 1", "PASSWORD_RESET", member, std::nullopt, base);
  const int64_t f1 = addRow("fb 1", "UPDATE", member, fb, base);  // same second, higher id: first
  const int64_t f2 = addRow("fb 2", "UPDATE", member, fb, base + 1);
  const int64_t g2 = addRow("reset 2", "PASSWORD_RESET", member, std::nullopt, base + 1);
  const int64_t g3 = addRow("reset 3", "UPDATE", member, std::nullopt, base + 2);
  const int64_t f3 = addRow("fb 3", "UPDATE", member, fb, base + 3);
  const int64_t f4 = addRow("fb 4", "CREATE", member, fb, base + 4);
  const int64_t g4 = addRow("reset 4", "PASSWORD_RESET", member, std::nullopt, base + 5);
  // Never this food bank's: a stranger's, a pending member's, another food bank's.
  addRow("stranger", "PASSWORD_RESET", outsider, std::nullopt, base + 2);
  addRow("pending", "PASSWORD_RESET", pending, std::nullopt, base + 3);
  addRow("elsewhere", "UPDATE", member, world().foodbank({.name = "Audit elsewhere"}), base + 4);

  // By time this is +5, +4, +3 and +2, then the two ties by id: g2 before f2 at +1, and f1 before
  // g1 at +0.
  const std::vector<int64_t> all{g4, f4, f3, g3, g2, f2, f1, g1};
  const std::string path = fmt::format("/api/{}/audit/log", fb);
  for (int64_t size = 1; size <= 5; ++size) {
    // The bound lets the loop ask for a page starting exactly at the end: with size 4, page 3
    // begins at offset 8 and must be empty, while the total stays 8.
    for (int64_t page = 1; (page - 1) * size <= static_cast<int64_t>(all.size()); ++page) {
      // Both ends are held to the size of the list, so the last page may be short and the
      // iterators never pass the end.
      const auto from = all.begin() + std::min<int64_t>(all.size(), (page - 1) * size);
      const auto to = all.begin() + std::min<int64_t>(all.size(), page * size);
      auto got = getJSON(fmt::format("{}?page={}&pageSize={}", path, page, size), v.session);
      EXPECT_EQ(ids(got), std::vector<int64_t>(from, to)) << "page " << page << " of " << size;
      EXPECT_EQ(got["total"], 8) << "page " << page << " of " << size;
    }
  }
  // The filters apply to both reads.
  auto updates = getJSON(path + "?action=UPDATE&pageSize=2&page=2", v.session);
  EXPECT_EQ(ids(updates), (std::vector<int64_t>{f2, f1}));
  EXPECT_EQ(updates["total"], 4);
  // g1 is just before the start and g3 has another action. The stranger's and the pending member's
  // resets match both filters and must still be missing.
  auto resets = getJSON(fmt::format("{}?action=PASSWORD_RESET&startDate={}", path, base + 1), v.session);
  EXPECT_EQ(ids(resets), (std::vector<int64_t>{g4, g2}));
  EXPECT_EQ(resets["total"], 2);

  // The export lists the same rows in the same order.
  auto csv = world().client(v.session).tryCall("GET", path + "/export");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200) << csv->body;
  // Collects where each message first occurs in the file; rising positions then show that the rows
  // are in the expected order.
  std::vector<size_t> at;
  for (const char* m : {"reset 4", "fb 4", "fb 3", "reset 3", "reset 2", "fb 2", "fb 1", "reset 1"}) {
    at.push_back(csv->body.find(m));
    EXPECT_NE(at.back(), std::string::npos) << m;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(csv->body.find("stranger"), std::string::npos);
  EXPECT_EQ(csv->body.find("pending"), std::string::npos);
  EXPECT_EQ(csv->body.find("elsewhere"), std::string::npos);
}

// The total is counted in spans of the food bank's time range side by side: rows on each span's
// edges, at the range's ends and in the rows without a food bank are each counted once, with and
// without the filters that cut the range.
TEST_F(AuditLogE2E, TotalsCountEachRowOnceAcrossTheTimeSpans) {
  const int64_t fb = world().foodbank({.name = "Audit spans"});
  Viewer v = viewerAt(fb);
  ASSERT_FALSE(v.session.empty());
  const int64_t base = t0 + 5000;
  // The range is base .. base + 100: the spans meet at +25, +50 and +75.
  const std::vector<int64_t> own{0, 0, 1, 24, 25, 25, 26, 49, 50, 51, 74, 75, 76, 99, 100, 100};
  // Even offsets become UPDATE and odd ones CREATE, and the expected counts below apply the same
  // rule. The doubled offsets 0, 25 and 100 put two rows on one edge.
  for (int64_t at : own) addRow(fmt::format("own {}", at), at % 2 == 0 ? "UPDATE" : "CREATE", v.id, fb, base + at);
  // Two of these lie outside the food bank's own range and one on an edge between spans, so a
  // count limited to that range would lose rows. The viewer is their volunteer, which brings them
  // into scope.
  const std::vector<int64_t> global{-10, 25, 120};
  for (int64_t at : global) addRow(fmt::format("global {}", at), "PASSWORD_RESET", v.id, std::nullopt, base + at);

  struct Case {
    std::string query;
    // Repeats the filter in plain code, so the expected total is worked out from the offsets and
    // not written down by hand.
    std::function<bool(int64_t, const char*)> kept;  // offset, action
  };
  // Unfiltered, the total is 16 + 3 = 19. From +25 on it is 12 own rows and 2 others, 14 in all.
  // The window from +26 to +75 starts just past one edge and ends on another, leaving 6 own rows
  // and none of the others.
  const std::vector<Case> cases = {
      {"", [](int64_t, const char*) { return true; }},
      {fmt::format("&startDate={}", base + 25), [](int64_t at, const char*) { return at >= 25; }},
      {fmt::format("&endDate={}", base + 50), [](int64_t at, const char*) { return at <= 50; }},
      {fmt::format("&startDate={}&endDate={}", base + 26, base + 75),
       [](int64_t at, const char*) { return at >= 26 && at <= 75; }},
      {"&action=CREATE", [](int64_t, const char* action) { return std::string_view(action) == "CREATE"; }},
  };
  for (const Case& c : cases) {
    int64_t want = 0;
    for (int64_t at : own) want += c.kept(at, at % 2 == 0 ? "UPDATE" : "CREATE") ? 1 : 0;
    for (int64_t at : global) want += c.kept(at, "PASSWORD_RESET") ? 1 : 0;
    auto got = getJSON(fmt::format("/api/{}/audit/log?pageSize=3{}", fb, c.query), v.session);
    EXPECT_EQ(got["total"], want) << c.query;
    // The page is limited to three entries, while the total must still cover every matching row.
    EXPECT_EQ(got["entries"].size(), std::min<size_t>(3, want)) << c.query;
  }
}

TEST_F(AuditLogE2E, RefusalsAndActionNames) {
  const int64_t fb = world().foodbank({.name = "Audit refusals"});
  const int64_t other = world().foodbank({.name = "Audit elsewhere"});
  Viewer v = viewerAt(fb);
  world().denyByDefault(fb, {kViewAuditLog});
  const std::string user = uniqueName("auditnoperm");
  const int64_t noperm =
      world().volunteer({.userName = user, .first = "No", .last = "Perm", .email = user + "@example.org"}).id;
  // This member belongs to the food bank but is never given the permission, so the refusals below
  // come from the permission and not from membership.
  world().membership(noperm, fb);
  const std::string session = fixture::signIn(world().port(), user);

  // The last path names a row, and the answer is still 403, not the 404 that a reader with the
  // permission gets for a row out of scope.
  for (const std::string path : {"/audit/log", "/audit/log/export", "/audit/actions", "/audit/log/1/expanded"}) {
    getJSON(fmt::format("/api/{}{}", fb, path), session, 403);
    // A food bank the viewer does not belong to is refused by the tenant chain.
    getJSON(fmt::format("/api/{}{}", other, path), v.session, 403);
  }
  // Sent without any session, which must be answered with 401 and not with the 403 given to a
  // known user.
  auto noSession = testsupport::httpDo(world().port(), {.target = fmt::format("/api/{}/audit/log", fb)});
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 401);

  auto actions = getJSON(fmt::format("/api/{}/audit/actions", fb), v.session);
  // Fixes the number of action names and the two ends of the list, so adding or removing an action
  // means changing this number.
  ASSERT_EQ(actions.size(), 89u);
  EXPECT_EQ(actions.front(), "ANONYMOUS_VOLUNTEER_CREATE");
  EXPECT_EQ(actions.back(), "VOLUNTEER_SHIFT_UNASSIGN");
}

TEST_F(AuditLogE2E, ExpansionResolvesEveryReferenceType) {
  const int64_t fb = world().foodbank({.name = "Audit expand"});
  const int64_t other = world().foodbank({.name = "Audit expand other"});
  Viewer v = viewerAt(fb);
  const std::string su = uniqueName("expstaff");
  const int64_t staff =
      world().volunteer({.userName = su, .first = "Sam", .last = "Staff", .email = su + "@example.org"}).id;
  world().membership(staff, fb);
  const std::string pu = uniqueName("exppend");
  const int64_t pend =
      world().volunteer({.userName = pu, .first = "Pat", .last = "Pending", .email = pu + "@example.org"}).id;
  world().membership(pend, fb, {.approved = false, .pending = true});

  const int64_t fam = world().household(fb, {.lastName = "Nguyen"});
  // A deleted household still resolves and is marked as deleted. The one of the other food bank
  // must not resolve at all, and its mention stays a bare number.
  const int64_t famGone = world().household(fb, {.lastName = "Old", .deleted = true});
  const int64_t famOther = world().household(other, {.lastName = "Elsewhere"});
  // Ann has no last name of her own and takes the household's, giving "Ann Nguyen". Bo's override
  // wins over it, giving "Bo Tran".
  const int64_t ann = world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ann', ?)", fam);
  const int64_t bo = world().exec(
      "INSERT INTO `{s}`.members (FirstName, last_name_override, FamilyID, deleted_at) VALUES ('Bo', 'Tran', ?, NOW())",
      fam);
  // An order has no name, so its time is shown in its place: t0 appears as "2023-11-14 22:13" in
  // UTC.
  const int64_t order = world().exec("INSERT INTO `{s}`.pointHistory (time, familyID) VALUES (?, ?)", t0, fam);
  const int64_t item = world().exec("INSERT INTO `{s}`.items (name, fbID) VALUES ('Rice \"long\"', ?)", fb);
  const int64_t tag = world().exec("INSERT INTO `{s}`.tags (name, foodbankID, deletedAt) VALUES ('VIP', ?, NOW())", fb);
  const int64_t donor = world().exec("INSERT INTO `{s}`.donars (name, foodbankID) VALUES ('Acme', ?)", fb);
  const int64_t donation =
      world().exec("INSERT INTO `{s}`.donations (unixTime, donarID, foodbankID, notes) VALUES (?, ?, ?, '')", t0, donor, fb);
  const int64_t anonymous =
      world().exec("INSERT INTO `{s}`.donations (unixTime, donarID, foodbankID, notes) VALUES (?, 0, ?, '')", t0, fb);  // no donor
  // The deletion mark is a plain number in this table and a date in the tags table, and both must
  // be reported as deleted.
  const int64_t dtype =
      world().exec("INSERT INTO `{s}`.donationCatagory (name, foodbankID, deletedAt) VALUES ('Cash', ?, 9)", fb);

  // Ann is mentioned twice so that the list of references can be checked for duplicates. The
  // pending volunteer and the other food bank's family are the two mentions that must stay
  // unexpanded.
  const std::string raw = fmt::format(
      "FAMILY {} merged into family #{}; member {}, moved_member_ids=[{}, {}]; volunteer {} and volunteer {}; "
      "prior order {}; item {}; tag {}; donor {}; donation {}; donation {}; donation type {}; family {}",
      fam, famGone, ann, ann, bo, staff, pend, order, item, tag, donor, donation, anonymous, dtype, famOther);
  const int64_t parsedRow = addRow(raw, "MERGE_FAMILIES", staff, fb, t0);
  auto parsed = getJSON(fmt::format("/api/{}/audit/log/{}/expanded", fb, parsedRow), v.session);
  EXPECT_EQ(parsed["id"], parsedRow);
  EXPECT_EQ(parsed["raw_message"], raw);
  // The row was stored without references, so the mentions had to be read from the text.
  EXPECT_EQ(parsed["source"], "parsed");
  EXPECT_EQ(parsed["expanded_message"],
            fmt::format("FAMILY \"Nguyen\" (#{}) merged into family #\"Old\" (#{}, deleted); member \"Ann Nguyen\" "
                        "(#{}), moved_member_ids=[\"Ann Nguyen\" (#{}), \"Bo Tran\" (#{}, deleted)]; volunteer \"Sam "
                        "Staff\" (#{}) and volunteer {}; prior order \"2023-11-14 22:13\" (#{}); item \"Rice "
                        "\\\"long\\\"\" (#{}); tag \"VIP\" (#{}, deleted); donor \"Acme\" (#{}); donation \"2023-11-14 "
                        "- Acme\" (#{}); donation \"2023-11-14 - unknown donor\" (#{}); donation type \"Cash\" (#{}, "
                        "deleted); family {}",
                        fam, famGone, ann, ann, bo, staff, pend, order, item, tag, donor, donation, anonymous, dtype,
                        famOther));
  // Each resolved record once, in the order of first mention by pattern; unresolved ones left out.
  std::set<std::string> refKeys;
  for (const auto& r : parsed["refs"]) refKeys.insert(fmt::format("{}:{}", r["type"].get<std::string>(), r["id"].get<int64_t>()));
  // The set drops duplicates, so equal sizes mean that no record was listed twice. Ann's two
  // mentions therefore give a single entry.
  EXPECT_EQ(parsed["refs"].size(), refKeys.size());
  EXPECT_EQ(refKeys, (std::set<std::string>{
                         fmt::format("family:{}", fam), fmt::format("family:{}", famGone), fmt::format("member:{}", ann),
                         fmt::format("member:{}", bo), fmt::format("volunteer:{}", staff),
                         fmt::format("order:{}", order), fmt::format("item:{}", item), fmt::format("tag:{}", tag),
                         fmt::format("donor:{}", donor), fmt::format("donation:{}", donation),
                         fmt::format("donation:{}", anonymous), fmt::format("donation_type:{}", dtype)}));
  for (const auto& r : parsed["refs"]) {
    const bool wantDeleted = (r["type"] == "family" && r["id"] == famGone) || (r["type"] == "member" && r["id"] == bo) ||
                             r["type"] == "tag" || r["type"] == "donation_type";
    EXPECT_EQ(r["deleted"], wantDeleted) << r.dump();
  }

  // Stored references decide: member bo is mentioned but not listed, and a shift never resolves.
  const int64_t refsRow =
      addRow(fmt::format("member {} and member {}", ann, bo), "MOVE_MEMBER", staff, fb, t0,
             fmt::format(R"([{{"type":"member","id":{}}},{{"type":"shift","id":5}},{{"type":"member","id":{}}}])", ann, ann));
  // The stored list names Ann twice and a shift once. Ann must come back as a single entry and the
  // shift not at all.
  auto withRefs = getJSON(fmt::format("/api/{}/audit/log/{}/expanded", fb, refsRow), v.session);
  EXPECT_EQ(withRefs["source"], "refs");
  EXPECT_EQ(withRefs["expanded_message"], fmt::format("member \"Ann Nguyen\" (#{}) and member {}", ann, bo));
  ASSERT_EQ(withRefs["refs"].size(), 1u);
  EXPECT_EQ(withRefs["refs"][0], (nlohmann::ordered_json{{"type", "member"}, {"id", ann}, {"name", "Ann Nguyen"}, {"deleted", false}}));

  // Unreadable stored references fall back to the parser.
  const int64_t badRefs = addRow(fmt::format("tag {}", tag), "APPLY_TAG", staff, fb, t0, std::string("{not json"));
  auto fallback = getJSON(fmt::format("/api/{}/audit/log/{}/expanded", fb, badRefs), v.session);
  EXPECT_EQ(fallback["source"], "parsed");
  EXPECT_EQ(fallback["expanded_message"], fmt::format("tag \"VIP\" (#{}, deleted)", tag));

  const int64_t plain = addRow("Nothing to name here", "UPDATE", staff, fb, t0);
  auto none = getJSON(fmt::format("/api/{}/audit/log/{}/expanded", fb, plain), v.session);
  // With nothing to resolve the message comes back unchanged, and the references are an empty
  // array rather than null.
  EXPECT_EQ(none["source"], "none");
  EXPECT_EQ(none["expanded_message"], "Nothing to name here");
  EXPECT_TRUE(none["refs"].is_array());
  EXPECT_TRUE(none["refs"].empty());

  const int64_t foreign = addRow("family 1", "UPDATE", staff, other, t0);
  // The row exists, but it belongs to another food bank, so the answer is the one for a row that
  // is not found. An id that is not a number is a 400 instead.
  getJSON(fmt::format("/api/{}/audit/log/{}/expanded", fb, foreign), v.session, 404);
  getJSON(fmt::format("/api/{}/audit/log/abc/expanded", fb), v.session, 400);
}

// A newline at the very end adds no empty line, so the result counts the header and the rows. A
// newline inside a quoted cell would split it, so this suits only messages without one.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::stringstream ss(body);
  std::string line;
  while (std::getline(ss, line, '\n')) out.push_back(line);
  return out;
}

TEST_F(AuditLogE2E, CSVExport) {
  const int64_t fb = world().foodbank({.name = "Audit export"});
  Viewer v = viewerAt(fb);
  const std::string su = uniqueName("expostaff");
  // The first name starts with an equals sign so that the formula guard is tested on the volunteer
  // name as well as on the messages.
  const int64_t staff =
      world().volunteer({.userName = su, .first = "=Eve", .last = "Staff", .email = su + "@example.org"}).id;
  world().membership(staff, fb);
  const int64_t fam = world().household(fb, {.lastName = "Nguyen"});

  // 2024-07-01 16:05:09 UTC is 12:05:09 in Toronto.
  const int64_t when = 1719849909;
  // The rows are inserted out of time order. The file must list them newest first: b, then d 30
  // seconds earlier, then a 60 seconds earlier.
  const int64_t a = addRow("-1 point adjustment", "UPDATE", staff, fb, when - 60);
  const int64_t b = addRow(fmt::format("Created family {}", fam), "CREATE", staff, fb, when);
  const int64_t c = addRow("\tTabbed, \"quoted\"", "UPDATE", std::nullopt, std::nullopt, when - 120);
  (void)c;  // no food bank and no volunteer: outside every food bank's scope
  const int64_t d = addRow("By the system", "CART_CLEANUP", std::nullopt, fb, when - 30);

  auto r = world().client(v.session).tryCall(
      "GET", fmt::format(
                 "/api/{}/audit/log/export?hydrateVolunteers=true&hydrateMessages=true&localTime=America/Toronto", fb));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("Content-Type").value_or(""), "text/csv");
  // No dates were asked for, so the name is taken from the rows, which all fall on July 1st.
  EXPECT_EQ(r->header("Content-Disposition").value_or(""), "attachment; filename=AuditLog-2024-07-01-2024-07-01.csv");
  const auto csv = lines(r->body);
  // A header and three rows; the row with neither a food bank nor a volunteer is not among them.
  ASSERT_EQ(csv.size(), 4u) << r->body;
  EXPECT_EQ(csv[0], "ID,Unix Time,Local Time,Action,Volunteer ID,Volunteer Name,Foodbank ID,Message,Expanded Message");
  // The name in the expanded message is already in quotes, so the cell is quoted and each inner
  // quote doubled.
  EXPECT_EQ(csv[1], fmt::format("{},{},2024-07-01 12:05:09,CREATE,{},'=Eve Staff,{},Created family {},\"Created family "
                                "\"\"Nguyen\"\" (#{})\"",
                                b, when, staff, fb, fam, fam));
  EXPECT_EQ(csv[2], fmt::format("{},{},2024-07-01 12:04:39,CART_CLEANUP,0,Unknown,{},By the system,By the system", d,
                                when - 30, fb));
  // Both the message and its expanded copy start with a minus, and each gets its own apostrophe.
  EXPECT_EQ(csv[3], fmt::format("{},{},2024-07-01 12:04:09,UPDATE,{},'=Eve Staff,{},'-1 point adjustment,'-1 point "
                                "adjustment",
                                a, when - 60, staff, fb));
  // The export is audited for the viewer, outside the file.
  EXPECT_EQ(
      world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'EXPORT_AUDIT_LOG' AND foodbankID = ? "
                    "AND volunteerID = ? AND message = 'Exported audit log (3 rows, filters: none)'",
                    fb, v.id),
      1);

  // Only the exact "true" adds a column; filters narrow the rows and name the file.
  auto narrow = world().client(v.session).tryCall(
      "GET",
      fmt::format("/api/{}/audit/log/export?hydrateMessages=TRUE&action=UPDATE&startDate=86400&endDate={}", fb, when));
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->status, 200);
  // Given dates take the place of the rows' own: 86400 is January 2nd 1970, long before the only
  // matching row.
  EXPECT_EQ(narrow->header("Content-Disposition").value_or(""),
            "attachment; filename=AuditLog-1970-01-02-2024-07-01.csv");
  EXPECT_EQ(narrow->body, fmt::format("ID,Unix Time,Action,Volunteer ID,Foodbank ID,Message\n{},{},UPDATE,{},{},'-1 "
                                      "point adjustment\n",
                                      a, when - 60, staff, fb));
  // The audit message records the filters in use but not the hydrateMessages option, and it says
  // "rows" even for a single one.
  EXPECT_EQ(world().count(
                "SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND message = ?", fb,
                fmt::format("Exported audit log (1 rows, filters: startDate=86400, endDate={}, action=UPDATE)", when)),
            1);

  // No rows: the header only, named after today twice.
  auto empty = world().client(v.session).tryCall("GET", fmt::format("/api/{}/audit/log/export?action=NOPE", fb));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "ID,Unix Time,Action,Volunteer ID,Foodbank ID,Message\n");
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  const std::string d8 = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  EXPECT_EQ(empty->header("Content-Disposition").value_or(""), fmt::format("attachment; filename=AuditLog-{}-{}.csv", d8, d8));

  auto badZone =
      world().client(v.session).tryCall("GET", fmt::format("/api/{}/audit/log/export?localTime=Mars/Base", fb));
  ASSERT_TRUE(badZone);
  EXPECT_EQ(badZone->status, 400);
  EXPECT_EQ(nlohmann::ordered_json::parse(badZone->body)["error"], "localTime \"Mars/Base\" is not a valid IANA timezone");
  // An empty zone counts as not given and adds no Local Time column, whereas an unknown one is
  // refused. An empty startDate, checked last, is refused too.
  auto emptyZone =
      world().client(v.session).tryCall("GET", fmt::format("/api/{}/audit/log/export?localTime=&action=NOPE", fb));
  ASSERT_TRUE(emptyZone);
  EXPECT_EQ(emptyZone->body, "ID,Unix Time,Action,Volunteer ID,Foodbank ID,Message\n");
  getJSON(fmt::format("/api/{}/audit/log/export?startDate=", fb), v.session, 400);
}

TEST_F(AuditLogE2E, ExportRowCap) {
  const int64_t fb = world().foodbank({.name = "Audit cap"});
  Viewer v = viewerAt(fb);
  // MariaDB's sequence table yields the numbers 1 to 50001, so one statement writes exactly one
  // row more than the cap. Each row is a second later than the one before, which makes row 50001
  // the newest.
  world().exec(
      "INSERT INTO `{s}`.auditLog (message, foodbankID, unixTime, actionType) "
      "SELECT CONCAT('row ', seq), ?, ? + seq, 'UPDATE' FROM seq_1_to_50001",
      fb, t0);
  // Filtering by action keeps the count to the generated rows, whatever else has been logged for
  // this food bank.
  auto over = world().client(v.session).tryCall("GET", fmt::format("/api/{}/audit/log/export?action=UPDATE", fb));
  ASSERT_TRUE(over);
  ASSERT_EQ(over->status, 400);
  // Above the cap the export is refused as a whole, with the true count in the answer, instead of
  // being cut off at 50,000 rows.
  EXPECT_EQ(nlohmann::ordered_json::parse(over->body),
            (nlohmann::ordered_json{{"error", "export matches 50001 rows, above the 50000-row cap \u2014 narrow the date range"},
                            {"count", 50001}}));
  // Removing one row leaves exactly 50,000, which must still be exported: the cap itself is
  // allowed.
  world().exec("DELETE FROM `{s}`.auditLog WHERE foodbankID = ? AND message = 'row 1'", fb);
  // 50,000 rows take a sanitizer build on a busy machine longer than the usual 10 s wait.
  auto at = testsupport::httpDo(world().client(v.session).port(),
                                testsupport::HttpRequest{.method = "GET",
                                                         .target = fmt::format("/api/{}/audit/log/export?action=UPDATE", fb),
                                                         .headers = {{"auth", v.session}}},
                                60000);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->status, 200);
  const auto csv = lines(at->body);
  // The header and 50,000 rows.
  EXPECT_EQ(csv.size(), 50001u);
  // The id is not known here, so the comparison starts at the action, after the id and the time.
  // The first row after the header is the newest, and its missing volunteer appears as 0.
  EXPECT_EQ(csv[1].substr(csv[1].find(",UPDATE")), fmt::format(",UPDATE,0,{},row 50001", fb));
}

}  // namespace
