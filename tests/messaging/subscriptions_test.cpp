// The alert administration handlers on an engine of their own, behind a stand-in for the tenant
// chain that puts the food bank and the signed-in volunteer into the request.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "http/http.h"
#include "messaging/routes/routes.h"
#include "support/recording_writer.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mustExec;

// Sends requests through the five alert routes and checks both the answers and the rows they leave
// in the database. SetUp creates two food banks and an approved admin, then puts a middleware in
// front of the routes that names fb_ and admin_ as the caller. Tests prepare members, groups and
// foreign rows with direct SQL and use call() or create() for the requests. other_ owns the rows
// that requests made for fb_ must not use, count or delete.
class SubscriptionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("messaging");
    if (!schema) GTEST_SKIP() << schema.error().message;
    fb_ = addFoodbank();
    other_ = addFoodbank();
    admin_ = addMember(fb_, "admin", 1);
    engine_ = http::Engine::New();
    // Captures this, so fb_ and admin_ are read when a request arrives, not when the route is
    // registered. The food bank comes from here and not from the :fbID in the path; the volunteer
    // carries just its ID, which is what created_by is checked against.
    auto tenant = [this](http::Context& c) {
      c.Set("foodbankID", fb_);
      auto v = std::make_shared<accounts::Volunteer>();
      v->ID = admin_;
      c.Set("volunteer", v);
    };
    auto g = engine_->Group("/api/:fbID/alerts", {tenant});
    g.GET("/types", messaging::handleGetAlertTypes_HTTP);
    g.GET("/types/:typeID/subscriptions/preview", messaging::handleGetAlertSubscriptionPreview_HTTP);
    g.GET("/subscriptions", messaging::handleGetAlertSubscriptions_HTTP);
    g.POST("/subscription", messaging::handleCreateAlertSubscription_HTTP);
    g.DELETE("/subscription/:subID", messaging::handleDeleteAlertSubscription_HTTP);
  }
  int64_t addFoodbank() {
    return mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, active) VALUES ('F', 'a', 'b', 'c', "
                    "'f@example.org', 1)");
  }
  // A membership is either approved or pending: approved 0 stores pending 1. active is the
  // account's own flag and independent of that. The tag also becomes the last name, so the tag
  // member is listed as Sam member.
  int64_t addMember(int64_t fb, const std::string& tag, int approved, int active = 1) {
    static int n = 0;  // the schema lives for the whole binary: names stay unique across tests
    // Tag, process id and counter are joined: tag pending in process 4711 gives subpending47111 on
    // the first call. The process id keeps runs apart that share a database.
    const std::string user = fmt::format("sub{}{}{}", tag, ::getpid(), ++n);
    int64_t id = mustExec("INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES ('Sam', ?, ?, ?, ?)",
                          tag, user, user + "@example.org", active);
    mustExec("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) VALUES (?, ?, ?, ?)", id, fb,
             approved, approved ? 0 : 1);
    return id;
  }
  testsupport::Answer call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return testsupport::ServeAnswer(*engine_, method, fmt::format("/api/{}/alerts{}", fb_, target), body);
  }
  int create(const std::string& body) { return call("POST", "/subscription", body).status; }

  std::shared_ptr<http::Engine> engine_;
  int64_t fb_ = 0, other_ = 0, admin_ = 0;
};

TEST_F(SubscriptionRoutesTest, CreateChecksEveryFieldAndTheTargetsFoodBank) {
  const int64_t pending = addMember(fb_, "pending", 0);
  const int64_t inactive = addMember(fb_, "inactive", 1, /*active=*/0);
  const int64_t foreign = addMember(other_, "foreign", 1);
  const int64_t group = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Drivers')", fb_);
  const int64_t foreignGroup = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Theirs')", other_);
  const int64_t deletedGroup = mustExec("INSERT INTO volunteerGroup (fbID, Name, deleted_at) VALUES (?, 'Gone', NOW())", fb_);
  struct Case {
    std::string body;
    int status;
  };
  // Ten refused bodies come first, then four accepted ones. INDIVIDUAL is refused here although
  // the preview route knows it. A pending membership is refused, while an inactive account with an
  // approved membership passes. The GLOBAL body is posted twice with the same result, so an equal
  // subscription is not a conflict.
  for (const auto& c : std::vector<Case>{
           {R"({"target_type":"GLOBAL","delivery_method":"EMAIL"})", 400},
           {R"({"alert_type_id":0,"target_type":"GLOBAL","delivery_method":"EMAIL"})", 400},
           {R"({"alert_type_id":1,"target_type":"INDIVIDUAL","target_id":1,"delivery_method":"EMAIL"})", 400},
           {R"({"alert_type_id":1,"target_type":"GLOBAL","delivery_method":"SMS"})", 400},
           {R"({"alert_type_id":1,"target_type":"GROUP","delivery_method":"EMAIL"})", 400},
           {R"({"alert_type_id":999,"target_type":"GLOBAL","delivery_method":"EMAIL"})", 400},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"GROUP","target_id":{},"delivery_method":"PUSH"}})", foreignGroup), 400},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"GROUP","target_id":{},"delivery_method":"PUSH"}})", deletedGroup), 400},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"VOLUNTEER","target_id":{},"delivery_method":"EMAIL"}})", pending), 400},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"VOLUNTEER","target_id":{},"delivery_method":"EMAIL"}})", foreign), 400},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"VOLUNTEER","target_id":{},"delivery_method":"EMAIL"}})", inactive), 201},
           {fmt::format(R"({{"alert_type_id":1,"target_type":"GROUP","target_id":{},"delivery_method":"PUSH"}})", group), 201},
           {R"({"alert_type_id":1,"target_type":"GLOBAL","target_id":5,"delivery_method":"EMAIL"})", 201},
           {R"({"alert_type_id":1,"target_type":"GLOBAL","target_id":5,"delivery_method":"EMAIL"})", 201},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(create(c.body), c.status);
  }
  // Four rows for the four 201 answers: the ten refusals must have stored nothing. Filtering by
  // fb_ and admin_ also shows that both values come from the request context, since no body names
  // them.
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_subscriptions WHERE foodbank_id = ? AND created_by = ?", fb_,
                               admin_),
            4);
}

TEST_F(SubscriptionRoutesTest, ListResolvesNamesAndCountsAndDeleteStaysInTheFoodBank) {
  const int64_t member = addMember(fb_, "member", 1);
  // Unapproved, so it must be missing from the count of 2 for GLOBAL below.
  addMember(fb_, "waiting", 0);
  const int64_t group = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Drivers')", fb_);
  mustExec("INSERT INTO volunteer_volunteerGroup (idVolunteer, idGroup) VALUES (?, ?)", member, group);
  ASSERT_EQ(create(R"({"alert_type_id":1,"target_type":"GLOBAL","target_id":5,"delivery_method":"EMAIL"})"), 201);
  ASSERT_EQ(create(fmt::format(R"({{"alert_type_id":4,"target_type":"GROUP","target_id":{},"delivery_method":"PUSH"}})", group)), 201);
  ASSERT_EQ(create(fmt::format(R"({{"alert_type_id":4,"target_type":"VOLUNTEER","target_id":{},"delivery_method":"EMAIL"}})", member)), 201);
  // Deleted after its subscription exists, because creating one for a deleted group is refused.
  // The name then falls back to Group and the id, while the member row is untouched and still
  // counts as 1.
  mustExec("UPDATE volunteerGroup SET deleted_at = NOW() WHERE id = ?", group);

  auto list = call("GET", "/subscriptions");
  ASSERT_EQ(list.status, 200) << list.body;
  auto rows = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, nlohmann::ordered_json> byType;
  for (auto& r : rows) byType[r["target_type"]] = r;
  EXPECT_EQ(byType["GLOBAL"]["target_name"], "All Volunteers");
  EXPECT_EQ(byType["GLOBAL"]["target_id"], 5);
  EXPECT_EQ(byType["GLOBAL"]["resolved_volunteer_count"], 2) << "the admin and the approved member";
  EXPECT_EQ(byType["GROUP"]["target_name"], fmt::format("Group {}", group));
  EXPECT_EQ(byType["GROUP"]["resolved_volunteer_count"], 1);
  EXPECT_EQ(byType["VOLUNTEER"]["target_name"], "Sam member");
  EXPECT_EQ(byType["VOLUNTEER"]["alert_type_name"], "SHIFT_CANCEL");

  auto types = nlohmann::ordered_json::parse(call("GET", "/types").body);
  // SHIFT_CANCEL is type 4, used by the GROUP and the VOLUNTEER subscription; the GLOBAL one is of
  // type 1. That makes 2, and the deleted group does not lower it.
  for (auto& t : types) {
    if (t["name"] == "SHIFT_CANCEL") {
      EXPECT_EQ(t["active_subscription_count"], 2);
      EXPECT_EQ(t["category"], "shifts");
    }
  }
  // The preview counts whom a target would reach: two approved members for GLOBAL, one for
  // INDIVIDUAL without any targetId. The target type is case-sensitive, so individual is a 400.
  EXPECT_EQ(call("GET", "/types/1/subscriptions/preview?targetType=GLOBAL").body, R"({"count":2})");
  EXPECT_EQ(call("GET", "/types/1/subscriptions/preview?targetType=INDIVIDUAL").body, R"({"count":1})");
  EXPECT_EQ(call("GET", "/types/1/subscriptions/preview?targetType=individual").status, 400);
  const int64_t foreignGroup = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Theirs')", other_);
  EXPECT_EQ(call("GET", fmt::format("/types/1/subscriptions/preview?targetType=GROUP&targetId={}", foreignGroup)).body,
            R"({"count":0})");

  // Inserted directly, because call() acts for fb_. The count after the 404 proves that the row
  // survived the refused deletion.
  const int64_t theirs = mustExec("INSERT INTO alert_subscriptions (foodbank_id, alert_type_id, target_type, "
                                  "delivery_method, active, created_at, created_by) VALUES (?, 1, 'GLOBAL', 'EMAIL', 1, "
                                  "NOW(), 1)",
                                  other_);
  EXPECT_EQ(call("DELETE", fmt::format("/subscription/{}", theirs)).status, 404);
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM alert_subscriptions WHERE id = ?", theirs), 1);
  EXPECT_EQ(call("DELETE", "/subscription/abc").status, 400);
  EXPECT_EQ(call("DELETE", fmt::format("/subscription/{}", byType["GLOBAL"]["id"].get<int64_t>())).status, 204);
}

}  // namespace
