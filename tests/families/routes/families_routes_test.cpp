// Household routes through the real binary: create, list, look up, edit, delete, balance and
// online ordering, the resets in front of them, family groups and statistics; refusals with their
// texts and bodies, nothing written on refusal, and the audit entries.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/http_client.h"

namespace {

using fixture::uniqueName;
using nlohmann::ordered_json;

// Drives the household routes over HTTP as one signed-in staff member. SetUp creates two food
// banks and makes the volunteer a member of only the first. Tests send requests through call() and
// then read the tables directly through t(), so an answer and what was really stored are checked
// separately. Rows placed in other_ are how a test shows that a route keeps to the food bank named
// in its path.
class FamilyRoutes : public fixture::WorldTest<"families_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  static uint16_t port() { return world().port(); }
  // The base SetUp must run first, because everything after it needs the world it prepares. A skip
  // or fatal failure there does not unwind into this function, hence the explicit return before
  // any row is inserted or sign-in tried.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb_ = t().foodbank({.name = uniqueName("Families Pantry")});
    other_ = t().foodbank({.name = uniqueName("Other Pantry")});
    const std::string user = uniqueName("famstaff");
    volunteer_ = t().volunteer({.userName = user, .first = "Pat", .last = "Staff", .email = user + "@example.org"}).id;
    t().membership(volunteer_, fb_);
    // Permissions are given per food bank, so these hold for fb_ and not for other_. A test that
    // needs a number outside this list grants it itself, as the oversized-input test does with
    // 113, and a test about a lacking permission signs in a second volunteer.
    t().grant(volunteer_, fb_, {22, 23, 24, 25, 26, 32, 33, 39, 40, 43, 68, 71, 83});
    session_ = fixture::signIn(port(), user);
    // An empty session would make the later calls fail with misleading statuses, so the set-up
    // stops here instead.
    ASSERT_FALSE(session_.empty());
  }
  // Prefixes the path with the food bank's own /api/{fb_} and sends the session in the auth
  // header. The result is optional: it is empty when no answer came, so each caller asserts it
  // before reading the status or body. A request under another session cannot go through here and
  // uses fixture::Client.
  std::optional<testsupport::HttpResponse> call(std::string method, const std::string& path, std::string body = "") {
    testsupport::HttpRequest req;
    req.method = std::move(method);
    req.target = fmt::format("/api/{}{}", fb_, path);
    req.headers = {{"auth", session_}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return testsupport::httpDo(port(), req);
  }
  // Inserts a household straight into the tables, so no audit entry is written and no reset has
  // taken place. The balance of 5 under a quota of 80 is deliberate: the first route that opens
  // the household resets it, and the change from 5 to 80 is visible. It always has one member,
  // Ada, whose address later tests expect to find used or hidden.
  int64_t addFamily(int64_t fb, std::string_view lastName = "Okoro") {
    const int64_t id = t().exec("INSERT INTO `{s}`.family (fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay) "
                                "VALUES (?, ?, 80, 5, 1)",
                                fb, lastName);
    t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES ('Ada', ?, 'ada@example.org')", id);
    return id;
  }
  // Returns the newest message of fb_ only, so entries of other food banks cannot interfere. The
  // outcome of Scan is dropped; a failed read shows up as a mismatch in the caller's comparison.
  // This query goes to the database handle directly, so the schema name is formatted in here
  // rather than through the {s} mark that t() takes.
  std::string lastAudit() {
    auto db = database::GetDB(false);
    std::string msg;
    (void)(*db)->QueryRow(fmt::format("SELECT message FROM `{}`.auditLog WHERE foodbankID = ? ORDER BY id DESC LIMIT 1",
                                      t().schema()),
                          fb_)
        .Scan(msg);
    return msg;
  }
  // ordered_json keeps the keys in the order they were parsed, so comparing this list checks the
  // order of the fields in the answer as well as their names. With plain nlohmann::json the keys
  // would come back sorted.
  static std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  // fb_ is the food bank in the path of every call(); other_ exists to own the rows that must stay
  // out of reach.
  int64_t fb_ = 0, other_ = 0, volunteer_ = 0;
  std::string session_;
};

// One accepted create, a table of refused ones and one saved with a warning. The three outcomes
// differ in shape: 202 with no body, 400 with or without a message, and 200 with a body.
TEST_F(FamilyRoutes, CreateAnswersAndRefusals) {
  auto r = call("POST", "/family",
                R"({"lastName":"Mensah","point_quota":80,"points":12.5,"fbID":1,"adults":2,
                    "members":[{"firstname":"Kofi","date_of_birth":"1990-04-02"},{"firstname":"Ama"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_TRUE(r->body.empty());
  // The body named fbID 1, yet the household is looked up under fb_: the food bank comes from the
  // path. MAX(id) picks the row just created.
  const int64_t id = t().count("SELECT MAX(id) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Mensah'", fb_);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", id), 2);
  // Children and infants were not sent and are reported as 0, while the member count of 2 comes
  // from the members array. The balance keeps its fraction, 12.5.
  EXPECT_EQ(lastAudit(), fmt::format("Created family {} in foodbank {}: 2 member(s), adults 2, children 0, infants 0, "
                                     "quota 80, balance 12.5",
                                     id, fb_));

  struct Refusal {
    const char* name;
    const char* body;
    const char* message;  // "" for a bare 400
  };
  // OTHER in the fourth body is a mark, since the id of the foreign household is known only at run
  // time; the loop replaces it. The object bodies all use the last name Nobody, which lets a
  // single count after the loop show that none of them was saved.
  const Refusal refusals[] = {
      {"no members", R"({"lastName":"Nobody","members":[]})", "A family requires a minimum of 1 member"},
      {"an empty date of birth", R"({"lastName":"Nobody","members":[{"firstname":"Zed","date_of_birth":""}]})",
       "Invalid date of birth for member Zed: must be in YYYY-MM-DD format"},
      {"a date of birth to come", R"({"lastName":"Nobody","members":[{"firstname":"Zed","date_of_birth":"2999-01-01"}]})",
       "Date of birth for member Zed cannot be in the future"},
      {"a confirmed duplicate elsewhere", R"({"lastName":"Nobody","members":[{"firstname":"Zed"}],"confirmed_duplicate_family_ids":[OTHER]})",
       "families belong to different foodbanks"},
      {"not an object", R"([1,2])", ""},
  };
  // Must exist before the loop, which writes its id into the body of the duplicate case. It
  // belongs to other_, and that alone makes the confirmation a refusal.
  const int64_t foreign = addFamily(other_, "Foreign");
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    if (auto at = body.find("OTHER"); at != std::string::npos) body.replace(at, 5, std::to_string(foreign));
    auto refused = call("POST", "/family", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    // An empty message in the table means that the body must be empty too, not that the text goes
    // unchecked. JSON is therefore parsed only in the other branch.
    if (*c.message != '\0') {
      auto j = ordered_json::parse(refused->body);
      EXPECT_EQ(keys(j), (std::vector<std::string>{"error_message", "time"}));
      EXPECT_EQ(j["error_message"], c.message);
    } else {
      EXPECT_TRUE(refused->body.empty());
    }
  }
  // Counts over the whole schema, not just fb_, so a household saved under a wrong food bank would
  // be noticed as well.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE LastName = 'Nobody'"), 0);

  // A duplicate external id is saved with the warning.
  t().exec("UPDATE `{s}`.family SET external_id = 'X-1' WHERE id = ?", id);
  // The first household was given X-1 just above. The second is still saved, which is why the
  // status is 200 with the new family in the body and not a refusal.
  auto dup = call("POST", "/family", R"({"lastName":"Twin","external_id":"X-1","members":[{"firstname":"Abe"}]})");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->status, 200) << dup->body;
  auto j = ordered_json::parse(dup->body);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"family", "warning"}));
  EXPECT_EQ(j["warning"], "duplicate_external_id");
  EXPECT_GT(j["family"]["id"].get<int64_t>(), 0);
  // The start of the entry is the ordinary creation text; only the suffix tells this case apart,
  // so only the suffix is compared.
  EXPECT_TRUE(lastAudit().ends_with(" (saved despite duplicate external_id)")) << lastAudit();
}

// The order of the reads matters: the list comes first, then the single household, whose opening
// changes its balance and adds a history row, then the points read that must find both already in
// place.
TEST_F(FamilyRoutes, ReadsListAndGuards) {
  const int64_t fam = addFamily(fb_);
  const int64_t foreign = addFamily(other_);
  auto list = call("GET", "/family");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  auto all = ordered_json::parse(list->body);
  // Two households exist, one in each food bank; a size of 1 shows that the list leaves out the
  // foreign one.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(keys(all[0]),
            (std::vector<std::string>{"id", "points", "point_quota", "fbID", "lastName", "family_size", "other_info",
                                      "members", "last_refresh", "refresh_day", "online_orders_enabled",
                                      "fulfillment_mode", "pickup_appointment_mode", "delivery_appointment_mode"}));
  EXPECT_EQ(all[0]["members"][0]["firstname"], "Ada");

  auto none = call("GET", "/family?external_id=");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]");  // present but empty searches for the empty id

  // Opening a household never reset resets it to its quota first.
  auto one = call("GET", fmt::format("/family/{}", fam));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  // The stored balance was 5, so 80 can only come from the reset made while answering this GET. A
  // reset leaves a pointHistory row with no member, which the next line counts.
  EXPECT_EQ(ordered_json::parse(one->body)["points"], 80);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ? AND memberID IS NULL", fam), 1);
  auto again = call("GET", fmt::format("/family/points/{}", fam));
  ASSERT_TRUE(again);
  // The doubled braces are fmt's escape for literal ones. The whole text is compared, so the
  // balance must be written as 80.0 and not 80.
  EXPECT_EQ(again->body, fmt::format(R"({{"id":{},"points":80.0}})", fam));
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ?", fam), 1);  // once per period

  struct Guard {
    std::string path;
    int status;
  };
  // An id that is no number is refused as malformed with 400, while a well-formed id of another
  // food bank's household gives 403. The points route is listed separately because it must make
  // the same ownership check.
  const Guard guards[] = {{"/family/abc", 400}, {fmt::format("/family/{}", foreign), 403},
                          {fmt::format("/family/points/{}", foreign), 403}};
  for (const auto& g : guards) {
    SCOPED_TRACE(g.path);
    auto r = call("GET", g.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, g.status);
  }
}

// External ids compare exactly: the search finds a household by its own id or a member's only in
// the same letter case and without trailing blanks, and so does the members' duplicate check.
TEST_F(FamilyRoutes, ExternalIDsMatchExactly) {
  // One household carries an id of its own and the other only on its member, so each hit also
  // proves which of the two places was searched.
  const int64_t byFamily = addFamily(fb_, "Ext");
  const int64_t byMember = addFamily(fb_, "Mem");
  t().exec("UPDATE `{s}`.family SET external_id = 'Hh-7q' WHERE id = ?", byFamily);
  t().exec("UPDATE `{s}`.members SET external_id = 'Mm-3k' WHERE FamilyID = ?", byMember);
  // Under a collation that ignores case and pads with spaces, a plain = in SQL would match every
  // row of this table. The %20 is a blank encoded for the query string: Hh-7q%20 searches for the
  // id with one trailing blank and must find nothing.
  struct Case {
    std::string id;
    int64_t found;  // 0: none
  } cases[] = {{"Hh-7q", byFamily},     {"HH-7Q", 0}, {"hh-7q", 0}, {"Hh-7Q", 0}, {"Hh-7q%20", 0},
               {"Hh-7q%20%20", 0},      {"Mm-3k", byMember}, {"MM-3K", 0}, {"mm-3k", 0}, {"Mm-3k%20", 0}};
  for (const auto& c : cases) {
    auto r = call("GET", "/family?external_id=" + c.id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.id << " " << r->body;
    auto list = ordered_json::parse(r->body);
    if (c.found == 0) {
      EXPECT_EQ(list.size(), 0u) << c.id;
    } else {
      ASSERT_EQ(list.size(), 1u) << c.id;
      EXPECT_EQ(list[0]["id"], c.found) << c.id;
    }
  }

  // A new member's external id in another case or with a trailing blank is no duplicate.
  const auto withMember = [](const std::string& id) {
    // The extra pair of braces makes members an array holding one object; with one pair fewer the
    // two pairs would become the member object itself.
    return ordered_json{{"lastName", "Other"}, {"members", {{{"firstname", "Cy"}, {"external_id", id}}}}}.dump();
  };
  // The ids go into a JSON body, so the trailing blank is written literally here. Each save leaves
  // its id behind, so the second and third must also count as different from the ones saved just
  // before, not only from Mm-3k.
  for (const std::string id : {"MM-3K", "mm-3k", "Mm-3k "}) {
    auto saved = call("POST", "/family", withMember(id));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 202) << "'" << id << "' " << saved->body;
  }
  // The exact spelling is the control for the loop above: 200 is the answer of a save with a
  // duplicate warning, where 202 is a plain save. Without it, a check that never found anything
  // would pass too.
  auto dup = call("POST", "/family", withMember("Mm-3k"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 200) << dup->body;
}

// Refused edit, accepted edit and deletion run on the same household, each relying on the state
// that the step before left.
TEST_F(FamilyRoutes, EditAndDelete) {
  const int64_t fam = addFamily(fb_);
  const int64_t second = t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ben', ?)", fam);
  // addFamily inserted Ada before Ben was added, so the lowest id is hers.
  const int64_t first = t().count("SELECT MIN(id) FROM `{s}`.members WHERE FamilyID = ?", fam);
  // The body names only Ada, so an edit that handled members before checking fulfillment_mode
  // would already have removed Ben. The member count of 2 below shows that the refusal came first.
  auto bad = call("POST", fmt::format("/family/{}", fam),
                  fmt::format(R"({{"lastName":"Okoro","fulfillment_mode":"drone","members":[{{"id":{}}}]}})", first));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body,
            R"({"error":"must be pickup_only, delivery_only or client_choice","field":"fulfillment_mode","message":"must be pickup_only, delivery_only or client_choice"})");
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", fam), 2);

  // The members array is the complete new list. Ada is kept because her id is sent, Cy has no id
  // and is added, and Ben is absent and is removed, so the total stays at 2.
  auto ok = call("POST", fmt::format("/family/{}", fam),
                 fmt::format(R"({{"lastName":"Okoro","point_quota":80,"points":5,"refresh_day":15,"adults":1,
                                 "members":[{{"id":{},"firstname":"Ada"}},{{"firstname":"Cy"}}]}})",
                             first));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 202) << ok->body;
  // No filter on deleted_at here: the member's row itself is gone. The household below is treated
  // differently, its row stays and gets a deleted_at.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ?", second), 0);  // left out: deleted
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", fam), 2);
  // The entry names changes only. Quota 80 and balance 5 were sent with the values already stored
  // and do not appear; adults went up by 1 and the refresh day from 1 to 15, so those do.
  EXPECT_EQ(lastAudit(), fmt::format("Updated family {} in foodbank {}: members +1, members -1, adults +1, "
                                     "refresh day changed",
                                     fam, fb_));
  EXPECT_GT(t().count("SELECT lastResetPeriod FROM `{s}`.family WHERE id = ?", fam), 0);  // re-anchored

  auto del = call("DELETE", fmt::format("/family/{}", fam));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND deleted_at IS NOT NULL", fam), 1);
  EXPECT_EQ(lastAudit(), fmt::format("Deleted family {} in foodbank {}", fam, fb_));
  auto list = call("GET", "/family");
  ASSERT_TRUE(list);
  // The row is still in the table, so the empty list shows that reads leave out households with
  // deleted_at set.
  EXPECT_EQ(list->body, "[]");
}

// An edit that leaves out a member with an open cart is refused and changes nothing.
TEST_F(FamilyRoutes, AnEditCannotDropAMemberWhoIsShopping) {
  const int64_t fam = addFamily(fb_);
  const int64_t ada = t().count("SELECT MIN(id) FROM `{s}`.members WHERE FamilyID = ?", fam);
  const int64_t ben = t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ben', ?)", fam);
  const std::string user = uniqueName("cashier");
  // The cart is opened by a second volunteer with permissions 42 and 43, because 42 is not among
  // those the staff member got in SetUp.
  const int64_t cashier = t().volunteer({.userName = user}).id;
  t().membership(cashier, fb_);
  t().grant(cashier, fb_, {42, 43});
  // This GET has an effect: it opens a cart for Ben, and that is the state the edit must run into.
  // Its status is asserted, since without a cart the edit would simply remove him.
  auto cart = fixture::Client(port(), fixture::signIn(port(), user)).get(fmt::format("/api/{}/cart/new/{}", fb_, ben));
  ASSERT_EQ(cart.status, 200) << cart.body;

  auto edit = call("POST", fmt::format("/family/{}", fam),
                   fmt::format(R"({{"lastName":"Okoro","members":[{{"id":{},"firstname":"Ada"}}]}})", ada));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->status, 409);
  EXPECT_EQ(edit->body, R"({"error":"Member Ben is currently shopping and cannot be deleted"})");
  // Ben must be present and not marked deleted, so both ways of removing a member would be caught.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND deleted_at IS NULL", fam), 2);
  // Zero can be expected for the whole food bank because the rows were inserted directly and
  // opening the cart writes no entry either. A refused edit that was logged all the same would
  // make it 1.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ?", fb_), 0);
}

// The food bank's feature flag is checked before anything else matters: without it the request is
// 403. Once the flag is set, the same request succeeds, so the later statuses are about the value
// of enabled.
TEST_F(FamilyRoutes, OnlineOrderingSwitch) {
  const int64_t fam = addFamily(fb_);
  auto noFlag = call("PUT", fmt::format("/family/{}/canOrderOnline", fam));
  ASSERT_TRUE(noFlag);
  EXPECT_EQ(noFlag->status, 403);
  t().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'onlineOrdersEnabled', 1)", fb_);
  // The word yes is not taken as a boolean and gives 400, whereas the single letter F further down
  // is read as false.
  auto word = call("PUT", fmt::format("/family/{}/canOrderOnline?enabled=yes", fam));
  ASSERT_TRUE(word);
  EXPECT_EQ(word->status, 400);
  auto flip = call("PUT", fmt::format("/family/{}/canOrderOnline", fam));
  ASSERT_TRUE(flip);
  EXPECT_EQ(flip->status, 204);
  // The request carried no enabled value and the household ends up switched on.
  EXPECT_EQ(t().count("SELECT onlineOrdersEnabled FROM `{s}`.family WHERE id = ?", fam), 1);
  auto off = call("PUT", fmt::format("/family/{}/canOrderOnline?enabled=F", fam));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 204);
  EXPECT_EQ(t().count("SELECT onlineOrdersEnabled FROM `{s}`.family WHERE id = ?", fam), 0);
}

// Follows one group from creation to its last household leaving. Creation and membership come
// first because the invitations later count what has joined.
TEST_F(FamilyRoutes, FamilyGroups) {
  auto created = call("POST", "/groups/family", R"({"name":"Seniors","description":"65+","online_orders_enabled":false,"id":9})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  auto g = ordered_json::parse(created->body);
  EXPECT_EQ(keys(g), (std::vector<std::string>{"id", "fbID", "name", "description", "online_orders_enabled", "families"}));
  EXPECT_EQ(g["fbID"], fb_);
  // A new group answers null for its families, not an empty array; a client that reads the field
  // must expect both null and a list.
  EXPECT_TRUE(g["families"].is_null());
  const int64_t group = g["id"];
  const int64_t fam = addFamily(fb_);
  // The same household is added twice on purpose. Both requests succeed, yet the join table holds
  // one row, so repeating the request is harmless and cannot list a household twice.
  for (int i = 0; i < 2; ++i) {
    auto add = call("PUT", fmt::format("/groups/family/{}/{}", group, fam));
    ASSERT_TRUE(add);
    EXPECT_EQ(add->status, 204);
  }
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.familyGroupJoin WHERE groupID = ?", group), 1);
  auto list = call("GET", "/groups/family");
  ASSERT_TRUE(list);
  auto groups = ordered_json::parse(list->body);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["families"][0]["id"], fam);
  // The household now carries the group.
  auto one = call("GET", fmt::format("/family/{}", fam));
  ASSERT_TRUE(one);
  EXPECT_EQ(ordered_json::parse(one->body)["groups"][0]["name"], "Seniors");

  // An id far above the one just created stands for a group this food bank does not have. The
  // route answers 500 here, unlike the 403 for a household of another food bank.
  auto foreignGroup = call("PUT", fmt::format("/groups/family/{}/{}", group + 100000, fam));
  ASSERT_TRUE(foreignGroup);
  EXPECT_EQ(foreignGroup->status, 500);
  // The flag is switched on before the first invitation attempt, so the 403 that follows is due to
  // the group's own online_orders_enabled being false and not to the food bank.
  t().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'onlineOrdersEnabled', 1)", fb_);
  auto offline = call("PUT", fmt::format("/groups/family/{}/sendInvites", group));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 403);
  // An edit replaces the whole group: description is left out, and the stored 65+ becomes an empty
  // text, as the next count shows. The switch to true is what lets the repeated invitation request
  // through.
  auto update = call("POST", fmt::format("/groups/family/{}", group), R"({"name":"Seniors","online_orders_enabled":true})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 200);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family_groups WHERE id = ? AND description = ''", group), 1);
  auto invites = call("PUT", fmt::format("/groups/family/{}/sendInvites", group));
  ASSERT_TRUE(invites);
  EXPECT_EQ(invites->status, 200);
  // The group holds one household with one member who has an address, hence 1.
  EXPECT_EQ(invites->body, R"({"Count":1})");
  auto remove = call("DELETE", fmt::format("/groups/family/{}/{}", group, fam));
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->status, 204);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.familyGroupJoin WHERE groupID = ?", group), 0);
}

// The first half reads statistics from three households with different sizes, the second the reset
// settings of the food bank; they share only the fixture.
TEST_F(FamilyRoutes, StatisticsAndResetMode) {
  // Each household has a single member row, so the sizes 2, 10 and 3 exist only in the Adults
  // column. The series names below therefore show that size is taken from the recorded counts and
  // not from the member rows.
  for (int adults : {2, 10, 3}) {
    const int64_t fam = addFamily(fb_);
    t().exec("UPDATE `{s}`.family SET Adults = ? WHERE id = ?", adults, fam);
  }
  auto size = call("GET", "/stats/family/size");
  ASSERT_TRUE(size);
  ASSERT_EQ(size->status, 200) << size->body;
  auto s = ordered_json::parse(size->body);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"series", "new_families_this_month", "total_individuals_served",
                                               "zero_visit_families", "avg_visits_per_family"}));
  ASSERT_EQ(s["series"].size(), 3u);
  // Compared as text, 10 comes before 2 because its first character is smaller. Sorting by number
  // would put 2 members first.
  EXPECT_EQ(s["series"][0]["name"], "10 members");  // sorted as text
  EXPECT_EQ(s["series"][1]["name"], "2 members");
  EXPECT_EQ(s["zero_visit_families"], 3);
  auto bad = call("GET", "/stats/family/pointUsage?start=abc");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // A hexadecimal number is accepted as a start, while abc is not. With no purchases made the
  // result is an empty array, not null.
  auto usage = call("GET", "/stats/family/pointUsage?start=0x10");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 200);
  EXPECT_EQ(usage->body, "[]");

  struct ModeCase {
    const char* body;
    int status;
  };
  // The interval matters only for mode 1, where 0 is refused. Mode 2 is refused, and mode 0
  // accepts even -5. The accepted row has to stay last, because the read after the loop expects
  // exactly its values.
  const ModeCase modes[] = {{R"({"reset_mode":1,"reset_interval_days":0})", 400}, {R"({"reset_mode":2})", 400},
                            {R"({"reset_mode":0,"reset_interval_days":-5})", 200}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.body);
    auto r = call("PUT", "/resetMode", m.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, m.status);
  }
  auto mode = call("GET", "/resetMode");
  ASSERT_TRUE(mode);
  // The -5 comes back unchanged, so an interval that mode 0 does not use is stored as sent and not
  // corrected to 0.
  EXPECT_EQ(mode->body, R"({"reset_mode":0,"reset_interval_days":-5})");
}

// The answer and the table differ by design: the answer carries the balance of 5 from before the
// reset, the row already holds the quota of 80.
TEST_F(FamilyRoutes, ManualResetIsAudited) {
  const int64_t fam = addFamily(fb_);
  auto r = call("POST", fmt::format("/family/{}/resetPoints", fam));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = ordered_json::parse(r->body);
  EXPECT_EQ(j["points"], 5);  // the values read before the reset
  EXPECT_GT(j["last_reset_period"].get<int64_t>(), 20000000);
  EXPECT_EQ(t().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", fam), 80);
  // A household never reset is logged with the start of 1970 as its previous reset. The new time
  // varies with each run, so the comparison stops just before it.
  EXPECT_TRUE(lastAudit().starts_with(fmt::format(
      "Family {} points reset by volunteer {}. Previous reset: 1970-01-01T00:00:00Z, New reset: ", fam, volunteer_)))
      << lastAudit();
}

// A longer chain in which later steps use what earlier ones saved: templates, then a category,
// then tier rules for that category, then the attempt to delete it, and last the member list.
TEST_F(FamilyRoutes, TemplatesCategoriesRulesAndMembers) {
  // Months count from 0 here. With a repeatMonth of 0 or more, the twelfth entry gets that month
  // instead of 11: templates(12, 3) has the right length but holds month 3 twice and month 11 not
  // at all. A value of -1 leaves the list regular.
  auto templates = [](int count, int repeatMonth) {
    ordered_json list = ordered_json::array();
    for (int m = 0; m < count; ++m) {
      list.push_back({{"month", m == 11 && repeatMonth >= 0 ? repeatMonth : m}, {"base", 50}, {"adult", 10},
                      {"adultsInBase", 2}});
    }
    return list.dump();
  };
  auto autoBefore = call("GET", "/points/auto");
  ASSERT_TRUE(autoBefore);
  EXPECT_EQ(autoBefore->body, R"({"templates":false})");
  auto eleven = call("POST", "/point_templates/active", templates(11, -1));
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->status, 400);
  auto twice = call("POST", "/point_templates/active", templates(12, 3));
  ASSERT_TRUE(twice);
  // A wrong number of entries is refused with 400, but a repeated month gets as far as an error
  // answered with 500. The count of 0 that follows shows that no part of the set stayed behind.
  EXPECT_EQ(twice->status, 500);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.monthlyPointDetails WHERE fbID = ?", fb_), 0);
  // Saving twice shows what happens to the earlier set: it is kept but no longer active, so the
  // full list has 24 entries and the active one 12.
  for (int round = 0; round < 2; ++round) {
    auto saved = call("POST", "/point_templates/active", templates(12, -1));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 202);
  }
  auto all = call("GET", "/point_templates/all");
  ASSERT_TRUE(all);
  EXPECT_EQ(ordered_json::parse(all->body).size(), 24u);
  auto active = call("GET", "/point_templates/active");
  ASSERT_TRUE(active);
  auto rows = ordered_json::parse(active->body);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"id", "fbID", "month", "base", "adult", "child", "infant",
                                                    "adultsInBase", "active"}));
  auto autoAfter = call("GET", "/points/auto");
  ASSERT_TRUE(autoAfter);
  EXPECT_EQ(autoAfter->body, R"({"templates":true})");

  auto cat = call("POST", "/pointCategories", R"({"name":"Kids","family_field":"children","min_age":0,"sort_order":1})");
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->status, 201) << cat->body;
  auto c = ordered_json::parse(cat->body);
  EXPECT_EQ(keys(c), (std::vector<std::string>{"id", "fb_id", "name", "family_field", "min_age", "sort_order", "active"}));
  auto same = call("POST", "/pointCategories", R"({"name":"Tots","min_age":0})");
  ASSERT_TRUE(same);
  // Kids already starts at age 0. Two active categories with the same lower age would leave it
  // open which of them a child belongs to, so the second is refused.
  EXPECT_EQ(same->status, 400);
  EXPECT_EQ(same->body, R"({"error":"an active category already uses min_age 0; age bands must be distinct"})");
  struct RuleCase {
    std::string path, body;
    int status;
    std::string answer;
  };
  const int64_t catID = c["id"];
  // The cases go from refused to accepted, and the accepted one is last because the read after the
  // loop needs its rule. The second case has a rule for threshold 2 but none for 1, which would
  // leave the first person without a rate. Months count from 1 on this route, unlike in the
  // templates.
  const RuleCase rules[] = {
      {"/tieredPointRules/13", "[]", 400, R"({"error":"month must be an integer between 1 and 12"})"},
      {"/tieredPointRules/3", fmt::format(R"([{{"category_id":{},"rules":[{{"threshold":2,"points_per_person":5}}]}}])", catID),
       400,
       fmt::format(R"({{"error":"category_id {} is missing a rule with threshold=1; a base tier is required"}})", catID)},
      {"/tieredPointRules/3", fmt::format(R"([{{"category_id":{},"rules":[{{"threshold":1,"points_per_person":5}}]}}])", catID),
       204, ""},
  };
  for (const auto& rc : rules) {
    SCOPED_TRACE(rc.path + " " + rc.body);
    auto r = call("POST", rc.path, rc.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, rc.status);
    EXPECT_EQ(r->body, rc.answer);
  }
  auto read = call("GET", "/tieredPointRules/3");
  ASSERT_TRUE(read);
  EXPECT_EQ(ordered_json::parse(read->body)[0]["rules"][0]["points_per_person"], 5);
  auto locked = call("DELETE", fmt::format("/pointCategories/{}", catID));
  ASSERT_TRUE(locked);
  // Asked only after a rule for the category was saved; deleting it is then answered with 409.
  EXPECT_EQ(locked->status, 409);

  // Added this late so that the member list has exactly one entry to check.
  addFamily(fb_);
  auto members = call("GET", "/member/list_all?loadFamily=TRUE");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->status, 200) << members->body;
  auto list = ordered_json::parse(members->body);
  ASSERT_EQ(list.size(), 1u);
  // addFamily stored an address for Ada, so the empty text shows that the list blanks it and not
  // that there was none. The upper-case TRUE in the query is accepted as well.
  EXPECT_EQ(list[0]["email"], "");  // never shown here
  EXPECT_EQ(list[0]["Family"]["lastName"], "Okoro");
}

// Tiered points through the binary: PUT tieredPoints switches the food bank (refusals change
// nothing), and while it is on a household's reset quota is the tiered one, templates ignored, 0
// included; switched off with {} the month's template decides again.
TEST_F(FamilyRoutes, TieredPointsSwitchAndTheHouseholdQuota) {
  // Every month gets the same template, so the quota under it does not depend on when the test
  // runs: 50, plus 10 for each adult beyond two.
  ordered_json templates = ordered_json::array();
  for (int m = 0; m < 12; ++m) templates.push_back({{"month", m}, {"base", 50}, {"adult", 10}, {"adultsInBase", 2}});
  auto saved = call("POST", "/point_templates/active", templates.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 202);
  // gtest's ASSERT macros need a function returning void, so this helper records a failure with
  // EXPECT and returns 0 as the id when there was no answer.
  auto category = [&](std::string_view body) {
    auto r = call("POST", "/pointCategories", std::string(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    return r ? ordered_json::parse(r->body)["id"].get<int64_t>() : int64_t{0};
  };
  const int64_t adults = category(R"({"name":"Adults","family_field":"adults","sort_order":1})");
  const int64_t children = category(R"({"name":"Children","family_field":"children","sort_order":2})");
  // Every month, so that the reset's month in the food bank's zone does not matter.
  const std::string rules = fmt::format(
      R"([{{"category_id":{},"rules":[{{"threshold":1,"points_per_person":30}},{{"threshold":3,"points_per_person":20}}]}},
          {{"category_id":{},"rules":[{{"threshold":1,"points_per_person":15}}]}}])",
      adults, children);
  for (int month = 1; month <= 12; ++month) {
    auto r = call("POST", fmt::format("/tieredPointRules/{}", month), rules);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << r->body;
  }
  // Reads the column itself, so that a refused request is judged by what is stored and not by what
  // it answered.
  auto tiered = [&] { return t().count("SELECT use_tiered_points FROM `{s}`.foodbank WHERE id = ?", fb_); };

  // Refusals: an unreadable body, a value that is no boolean, a member without the permission.
  const std::string user = uniqueName("notiers");
  // This volunteer belongs to the food bank and holds 22 and 23, but not 83. Membership is needed
  // so that the 403 below is about the permission and not about being a stranger.
  const int64_t plain = t().volunteer({.userName = user}).id;
  t().membership(plain, fb_);
  t().grant(plain, fb_, {22, 23});
  t().denyByDefault(fb_, {83});
  const std::string plainSession = fixture::signIn(port(), user);
  struct Refusal {
    const char* name;
    std::string session, body;
    int status;
  };
  // Each row fails at a different stage: reading the JSON, its shape, the type of the value, the
  // permission and the session. The last two send a correct body, so nothing but the caller can be
  // the cause.
  const Refusal refusals[] = {
      {"not JSON", session_, "{use", 400},
      {"not an object", session_, "[true]", 400},
      {"not a boolean", session_, R"({"use_tiered_points":"yes"})", 400},
      {"without permission 83", plainSession, R"({"use_tiered_points":true})", 403},
      {"without a session", "", R"({"use_tiered_points":true})", 401},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // A client is built for each row because call() would send the staff member's session every
    // time.
    auto res = fixture::Client(port(), r.session).call("PUT", fmt::format("/api/{}/tieredPoints", fb_), r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status != 401) {
      EXPECT_TRUE(res.body.empty()) << res.body;
    }
    // Checked inside the loop, so that a change made by one row is reported under that row's name.
    EXPECT_EQ(tiered(), 0);
  }

  // A household never reset gets its quota when first opened (stored quota 80, balance 5).
  auto balanceOf = [&](int64_t fam) {
    // Reading the points also performs the first reset, so this is the step that works out the
    // quota. The -1 for a missing answer is no quota any case expects.
    auto r = call("GET", fmt::format("/family/points/{}", fam));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? ordered_json::parse(r->body)["points"].get<double>() : -1.0;
  };
  // Adults and Children are typed counts, set directly; the household still has Ada as its only
  // member row.
  auto newHousehold = [&](int64_t a, int64_t c) {
    const int64_t fam = addFamily(fb_);
    t().exec("UPDATE `{s}`.family SET Adults = ?, Children = ? WHERE id = ?", a, c, fam);
    return fam;
  };
  // Takes a new household for each size. One already reset in this period keeps its balance and
  // would show the old quota again.
  auto openedBalance = [&](int64_t a, int64_t c) { return balanceOf(newHousehold(a, c)); };
  // Reset under the template before the switch (50, and 10 for each adult past two).
  const int64_t early = newHousehold(4, 2);
  // Four adults are two past the base: 50 + 2 * 10 = 70. The two children add nothing, as the
  // template gives no rate for them.
  EXPECT_EQ(balanceOf(early), 70);

  auto on = call("PUT", "/tieredPoints", R"({"use_tiered_points":true})");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 204) << on->body;
  EXPECT_TRUE(on->body.empty());
  EXPECT_EQ(tiered(), 1);
  // The switch recalculates nothing: a household reset this period keeps its balance.
  EXPECT_EQ(balanceOf(early), 70);
  struct Size {
    int64_t adults, children;
    double quota;
  };
  // Each person is paid at the rate of the tier their own position falls in. Three adults get 30 +
  // 30 + 20 = 80; paying all of them at the rate of threshold 3 would give 60. Four adults and two
  // children get 100 + 2 * 15 = 130. For the empty household 0 is the real quota, with no return
  // to the template's 50 or the stored 80.
  const Size sizes[] = {{1, 0, 30}, {2, 0, 60}, {3, 0, 80}, {4, 0, 100}, {4, 2, 130}, {0, 3, 45}, {0, 0, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(fmt::format("{} adult(s), {} child(ren)", s.adults, s.children));
    EXPECT_EQ(openedBalance(s.adults, s.children), s.quota);
  }

  // {} switches it off: the template decides again.
  auto off = call("PUT", "/tieredPoints", "{}");
  ASSERT_TRUE(off);
  ASSERT_EQ(off->status, 204);
  EXPECT_EQ(tiered(), 0);
  // The same size gave 130 under the tiers, so 70 shows that the template is in use again.
  EXPECT_EQ(openedBalance(4, 2), 70);
}

// With dates of birth required, the tiered quota counts the household's members by age band, not
// by the typed counts: a child, an adult and a member of 70 in a third band.
TEST_F(FamilyRoutes, TieredQuotaCountsMembersByAgeWhenDatesOfBirthAreRequired) {
  // Set in the table because the route would refuse at this point: it answers 409 while no age
  // groups are configured, and the categories are created only below.
  t().exec("UPDATE `{s}`.foodbank SET require_member_dob = 1 WHERE id = ?", fb_);
  auto category = [&](std::string_view body) {
    auto r = call("POST", "/pointCategories", std::string(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    return r ? ordered_json::parse(r->body)["id"].get<int64_t>() : int64_t{0};
  };
  // Each band runs from its own min_age up to the next one: 0 to 17, 18 to 64, and 65 upwards. The
  // third uses a family_field that is none of the household's three count columns, which is what
  // the last check of this test is about.
  const int64_t kids = category(R"({"name":"Kids","family_field":"children","min_age":0,"sort_order":1})");
  const int64_t adults = category(R"({"name":"Adults","family_field":"adults","min_age":18,"sort_order":2})");
  const int64_t seniors = category(R"({"name":"Seniors","family_field":"seniors","min_age":65,"sort_order":3})");
  const std::string rules = fmt::format(
      R"([{{"category_id":{},"rules":[{{"threshold":1,"points_per_person":15}}]}},
          {{"category_id":{},"rules":[{{"threshold":1,"points_per_person":30}}]}},
          {{"category_id":{},"rules":[{{"threshold":1,"points_per_person":12}}]}}])",
      kids, adults, seniors);
  // The rules are saved for all twelve months, so the month of the reset plays no part.
  for (int month = 1; month <= 12; ++month) {
    auto r = call("POST", fmt::format("/tieredPointRules/{}", month), rules);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << r->body;
  }
  auto on = call("PUT", "/tieredPoints", R"({"use_tiered_points":true})");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 204);

  const int64_t fam = addFamily(fb_);  // Ada, no date of birth: left out of the counts
  // A deliberately wrong count. If the quota were still worked out from it, five adults would give
  // 5 * 30 = 150.
  t().exec("UPDATE `{s}`.family SET Adults = 5, Children = 0 WHERE id = ?", fam);
  // One birth date for each band. Ages move on with the calendar: the member born in 2016 leaves
  // the first band in March 2034, and the expected numbers hold until then.
  for (const char* dob : {"2016-03-01", "1990-07-15", "1950-01-20"}) {
    t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, date_of_birth) VALUES ('Kin', ?, ?)", fam, dob);
  }
  auto r = call("GET", fmt::format("/family/points/{}", fam));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // One person in each band: 15 + 30 + 12 = 57.
  EXPECT_EQ(ordered_json::parse(r->body)["points"], 57);
  // The counts derived on the way: the member of 70 adds to none of the three.
  EXPECT_EQ(t().count("SELECT Adults * 100 + Children * 10 + Infants FROM `{s}`.family WHERE id = ?", fam), 110);
}

// Texts past their column and numbers past their type are refused with the route's 400 before
// any statement, on every write route of households, groups, points and limit rule sets.
TEST_F(FamilyRoutes, OversizedTextsAndOutOfRangeNumbersAreRefusedWithNothingWritten) {
  // Granted in this test only, the one that calls the limit rule set routes. A refusal for lack of
  // permission would otherwise hide the 400 the rows expect.
  t().grant(volunteer_, fb_, {113});
  const int64_t fam = addFamily(fb_, "Fixed");
  const int64_t group = t().exec("INSERT INTO `{s}`.family_groups (foodbankID, name) VALUES (?, 'Crew')", fb_);
  const int64_t category =
      t().exec("INSERT INTO `{s}`.point_categories (fb_id, name, family_field, sort_order) VALUES (?, 'Kids', "
               "'children', 1)",
               fb_);
  const int64_t ruleSet = t().exec("INSERT INTO `{s}`.limit_rule_sets (fbID, name) VALUES (?, 'Caps')", fb_);
  const std::string longText(10000, 'x');
  const std::string blob(70000, 'b');  // past a TEXT column's 65,535 bytes
  // Each character takes two bytes in UTF-8, so these texts tell a limit in characters from one in
  // bytes: 255 of them are 510 bytes and must still be accepted where the limit is 255 characters.
  auto accented = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
  };
  // Parsed from text because the value is one past the largest int64_t and could not be built by a
  // signed shift. It still fits an unsigned 64-bit number, so it survives parsing and only fails
  // when the route reads it as signed.
  const ordered_json twoTo63 = ordered_json::parse("9223372036854775808");
  // Valid by itself; two of them already add up to 2^63. It serves the row where each count fits
  // but the household size does not.
  const ordered_json twoTo62 = int64_t{1} << 62;
  // One past the largest value of a signed INT column, 2,147,483,647, while still an ordinary
  // 64-bit number.
  const ordered_json pastInt = int64_t{1} << 31;

  // Starts from a complete household and lays the change over it with merge_patch, so that a row
  // differs from a valid request only in the fields it names. A null in a change would remove the
  // field instead of setting it. The member has a change of its own because merge_patch replaces
  // arrays as a whole.
  auto household = [&](ordered_json change, ordered_json memberChange = ordered_json::object()) {
    ordered_json member = {{"firstname", "Ann"}, {"email", "ann@example.org"}};
    member.merge_patch(memberChange);
    ordered_json b = {{"lastName", "Fuzz"},   {"address", "1 Road"}, {"other_info", ""}, {"points", 5},
                      {"point_quota", 10},    {"adults", 1},         {"refresh_day", 1},
                      {"members", ordered_json::array({member})}};
    b.merge_patch(change);
    return b;
  };
  // The same household, its member kept, as an edit sends it.
  const int64_t ada = t().count("SELECT id FROM `{s}`.members WHERE FamilyID = ?", fam);
  // Adds the id of the existing member. Without it, the edit would read as dropping Ada and adding
  // someone new, and the refusal might have another cause.
  auto edit = [&](ordered_json change, ordered_json memberChange = ordered_json::object()) {
    memberChange["id"] = ada;
    return household(std::move(change), std::move(memberChange));
  };
  // Twelve regular months with the change applied to the first, so the list never fails for its
  // length.
  auto templates = [](ordered_json change) {
    ordered_json list = ordered_json::array();
    for (int m = 0; m < 12; ++m) list.push_back({{"month", m}, {"base", 10}, {"adult", 1}, {"adultsInBase", 1}});
    list[0].merge_patch(change);
    return list;
  };
  // The base rule for threshold 1 in an existing category is valid; a row that changes threshold
  // replaces it with a number out of range.
  auto tiers = [&](ordered_json rule) {
    ordered_json r = {{"threshold", 1}, {"points_per_person", 5}};
    r.merge_patch(rule);
    return ordered_json::array({{{"category_id", category}, {"rules", ordered_json::array({r})}}});
  };
  // The first argument changes the rule set itself, the second the only tier of its only rule.
  auto limits = [](ordered_json change, ordered_json tier = ordered_json::object()) {
    ordered_json t = {{"threshold", 1}, {"amount", 2}};
    t.merge_patch(tier);
    ordered_json b = {{"name", "Caps"},
                      {"rules", ordered_json::array({{{"kind", "tier"}, {"selector", "family_size"},
                                                      {"tiers", ordered_json::array({t})}}})}};
    b.merge_patch(change);
    return b;
  };

  struct Row {
    std::string what, method, path;
    ordered_json body;
  };
  const std::string editPath = fmt::format("/family/{}", fam);
  const std::string groupPath = fmt::format("/groups/family/{}", group);
  const std::string categoryPath = fmt::format("/pointCategories/{}", category);
  const std::string ruleSetPath = fmt::format("/limitRuleSets/{}", ruleSet);
  // Rows that spoil many fields at once show that the request is refused, but not which field did
  // it; the rows for adults, children and refresh_day alone settle that for those. 1e308 is a
  // finite double no 64-bit integer can hold. In the balance it is legal, as the accepted create
  // at the end shows, so those refusals come from the whole-number fields.
  const std::vector<Row> rows = {
      // household create
      {"create lastName", "POST", "/family", household({{"lastName", longText}})},
      {"create lastName of 256 accented characters", "POST", "/family", household({{"lastName", accented(256)}})},
      {"create address", "POST", "/family", household({{"address", longText}})},
      {"create address of 513 accented characters", "POST", "/family", household({{"address", accented(513)}})},
      {"create other_info", "POST", "/family", household({{"other_info", blob}})},
      {"create external_id", "POST", "/family", household({{"external_id", longText}})},
      {"create member firstname", "POST", "/family", household({}, {{"firstname", longText}})},
      {"create member email", "POST", "/family", household({}, {{"email", longText}})},
      {"create member external_id", "POST", "/family", household({}, {{"external_id", longText}})},
      {"create member last_name_override", "POST", "/family", household({}, {{"last_name_override", longText}})},
      {"create every number 2^63", "POST", "/family",
       household({{"points", twoTo63}, {"point_quota", twoTo63}, {"adults", twoTo63}, {"children", twoTo63},
                  {"infants", twoTo63}, {"refresh_day", twoTo63}, {"last_refresh", twoTo63},
                  {"next_reset_date", twoTo63}, {"id", twoTo63}, {"fbID", twoTo63}},
                 {{"id", twoTo63}, {"familyID", twoTo63}})},
      {"create every number 1e308", "POST", "/family",
       household({{"points", 1e308}, {"point_quota", 1e308}, {"adults", 1e308}, {"children", 1e308},
                  {"infants", 1e308}, {"refresh_day", 1e308}, {"last_refresh", 1e308}, {"next_reset_date", 1e308}},
                 {{"id", 1e308}})},
      {"create adults 2^63", "POST", "/family", household({{"adults", twoTo63}})},
      {"create children 1e308", "POST", "/family", household({{"children", 1e308}})},
      {"create a household size past 64 bits", "POST", "/family",
       household({{"adults", twoTo62}, {"children", twoTo62}, {"infants", twoTo62}})},
      {"create refresh_day 2^63", "POST", "/family", household({{"refresh_day", twoTo63}})},
      {"create a confirmed id 2^63", "POST", "/family",
       household({{"confirmed_duplicate_family_ids", ordered_json::array({twoTo63})}})},
      // household edit
      {"edit lastName", "POST", editPath, edit({{"lastName", longText}})},
      {"edit address", "POST", editPath, edit({{"address", longText}})},
      {"edit member firstname", "POST", editPath, edit({}, {{"firstname", longText}})},
      {"edit member email", "POST", editPath, edit({}, {{"email", longText}})},
      {"edit every number 2^63", "POST", editPath,
       edit({{"adults", twoTo63}, {"children", twoTo63}, {"infants", twoTo63}, {"refresh_day", twoTo63}})},
      {"edit every number 1e308", "POST", editPath,
       edit({{"adults", 1e308}, {"children", 1e308}, {"infants", 1e308}, {"refresh_day", 1e308}})},
      // family groups
      {"group name", "POST", "/groups/family", {{"name", longText}}},
      {"group name of 256 accented characters", "POST", "/groups/family", {{"name", accented(256)}}},
      {"group description", "POST", "/groups/family", {{"name", "Mark"}, {"description", blob}}},
      {"group id 2^63", "POST", "/groups/family", {{"name", "Mark"}, {"id", twoTo63}}},
      {"group edit name", "POST", groupPath, {{"name", longText}}},
      {"group edit description", "POST", groupPath, {{"name", "Crew"}, {"description", blob}}},
      // point categories, tiers and monthly templates
      {"category name", "POST", "/pointCategories", {{"name", longText}}},
      {"category family_field", "POST", "/pointCategories", {{"name", "Teens"}, {"family_field", longText}}},
      {"category min_age past INT", "POST", "/pointCategories", {{"name", "Teens"}, {"min_age", pastInt}}},
      {"category sort_order 1e308", "POST", "/pointCategories", {{"name", "Teens"}, {"sort_order", 1e308}}},
      {"category edit name", "PUT", categoryPath, {{"name", longText}}},
      {"category edit sort_order 2^63", "PUT", categoryPath, {{"name", "Kids"}, {"sort_order", twoTo63}}},
      {"tier threshold past INT", "POST", "/tieredPointRules/1", tiers({{"threshold", pastInt}})},
      {"tier threshold 1e308", "POST", "/tieredPointRules/1", tiers({{"threshold", 1e308}})},
      {"tier category 2^63", "POST", "/tieredPointRules/1",
       ordered_json::array({{{"category_id", twoTo63}, {"rules", ordered_json::array({{{"threshold", 1}}})}}})},
      {"template month past TINYINT", "POST", "/point_templates/active", templates({{"month", 300}})},
      {"template adultsInBase 2^63", "POST", "/point_templates/active", templates({{"adultsInBase", twoTo63}})},
      {"template adultsInBase 1e308", "POST", "/point_templates/active", templates({{"adultsInBase", 1e308}})},
      // reset mode
      {"reset_interval_days past INT", "PUT", "/resetMode", {{"reset_mode", 1}, {"reset_interval_days", pastInt}}},
      {"reset_mode 2^63", "PUT", "/resetMode", {{"reset_mode", twoTo63}, {"reset_interval_days", 7}}},
      // limit rule sets
      {"limit set min_clamp 2^63", "POST", "/limitRuleSets", limits({{"min_clamp", twoTo63}})},
      {"limit tier threshold 2^63", "POST", "/limitRuleSets", limits({}, {{"threshold", twoTo63}})},
      {"limit tier amount 1e308", "PUT", ruleSetPath, limits({}, {{"amount", 1e308}})},
      {"limit preview family_size 2^63", "POST", "/limitRuleSets/preview",
       {{"rule_set", limits({})}, {"family_size", twoTo63}}},
  };

  const std::string fb = std::to_string(fb_);
  // Condenses the food bank's rows into one number to compare before and after a request. SUM
  // makes the order of rows irrelevant, and COALESCE turns an empty table into 0, since a single
  // NULL would make the whole sum NULL. CONCAT_WS skips NULLs, so IFNULL puts a mark in their
  // place to keep a NULL apart from a missing value. The final cast gives count() a plain integer.
  std::string written =
      "SELECT CAST("
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, LastName, Address, PointsAvailable, MonthlyPoints, Adults, "
      "Children, Infants, OtherInfo, refreshDay, IFNULL(external_id, '-'), IFNULL(deleted_at, 0)))), 0) "
      "FROM `{s}`.family WHERE fbID = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', m.id, m.FirstName, m.email, IFNULL(m.external_id, '-'), "
      "IFNULL(m.last_name_override, '-')))), 0) FROM `{s}`.members m JOIN `{s}`.family f ON f.id = m.FamilyID "
      "WHERE f.fbID = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, description))), 0) FROM `{s}`.family_groups "
      "WHERE foodbankID = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, IFNULL(family_field, '-'), IFNULL(min_age, -1), "
      "sort_order, active))), 0) FROM `{s}`.point_categories WHERE fb_id = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', r.id, r.threshold, r.points_per_person))), 0) "
      "FROM `{s}`.tiered_point_rules r JOIN `{s}`.point_categories c ON c.id = r.category_id WHERE c.fb_id = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, month, base, adultsInBase, active))), 0) "
      "FROM `{s}`.monthlyPointDetails WHERE fbID = FB) + "
      "(SELECT COALESCE(SUM(CRC32(CONCAT_WS('|', id, name, IFNULL(min_clamp, -1), archived))), 0) "
      "FROM `{s}`.limit_rule_sets WHERE fbID = FB) + "
      "(SELECT COUNT(*) FROM `{s}`.limit_rules r JOIN `{s}`.limit_rule_sets s ON s.id = r.rule_set_id "
      "WHERE s.fbID = FB) + "
      "(SELECT CRC32(CONCAT_WS('|', resetMode, resetIntervalDays)) FROM `{s}`.foodbank WHERE id = FB) AS SIGNED)";
  // Puts the food bank's id wherever the query says FB, instead of binding it once for each
  // subquery. The search is case-sensitive, so fbID and fb_id are left alone, and it ends because
  // the digits put in contain no FB. The {s} marks remain for t() to fill.
  for (size_t at = written.find("FB"); at != std::string::npos; at = written.find("FB", at)) {
    written.replace(at, 2, fb);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken anew for each row, so that one request that does write something fails alone and not
    // all those after it.
    const int64_t before = t().count(written);
    auto r = call(row.method, row.path, row.body.dump());
    ASSERT_TRUE(r);
    // The answer is cut to 200 characters so that an echoed long text cannot flood the test
    // output.
    EXPECT_EQ(r->status, 400) << r->body.substr(0, 200);
    EXPECT_EQ(t().count(written), before) << "something was written";
  }

  // Within their bounds the same fields are taken: the refusals above are the bounds.
  auto created = call("POST", "/family",
                      household({{"lastName", accented(255)}, {"address", accented(512)}, {"points", 1e308}},
                                {{"firstname", accented(255)}})
                          .dump());
  ASSERT_TRUE(created);
  // Every text here is exactly at its limit and made of two-byte characters, and the balance is
  // the 1e308 that the rows above sent as well. The 202 shows that the refusals are not simply for
  // long or large input.
  EXPECT_EQ(created->status, 202) << created->body;
  // CHAR_LENGTH counts characters where LENGTH would count 1024 bytes. Finding 512 shows that the
  // address was stored whole and not cut.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND CHAR_LENGTH(Address) = 512", fb_), 1);
  auto named = call("POST", "/groups/family", ordered_json{{"name", accented(255)}}.dump());
  ASSERT_TRUE(named);
  // One character fewer than the refused group name of 256, which fixes the bound at 255.
  EXPECT_EQ(named->status, 201) << named->body;
}

}  // namespace
