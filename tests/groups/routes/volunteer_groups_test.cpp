// Volunteer groups through the real binary: listing with members, creating in the request's food
// bank, renaming, membership changes, and the ownership and membership steps.
#include "documents/reviews.h"
#include "groups/groups.h"
#include "groups/routes/routes.h"
#include "accounts/routes/perms_env.h"
#include "support/recording_writer.h"

namespace permstest {
namespace {

using json = nlohmann::ordered_json;

class VolunteerGroups : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb = addSetUpFoodbank(uniqueName("VG FB "));
    other = addSetUpFoodbank(uniqueName("VG Other "));
    manager = addVolunteer("vgman");
    addMembership(manager, fb.ID, addGroup(fb.ID, "Managers", {66}));
    member = addVolunteer("vgmember");
    addMembership(member, fb.ID);
    managerSession = sessionFor(manager);
  }
  std::string base() const { return fmt::format("/api/{}/groups/volunteer", fb.ID); }

  foodbanks::FoodBank fb, other;
  int64_t manager = 0, member = 0;
  std::string managerSession;
};

TEST_F(VolunteerGroups, CreateListRenameAndMembers) {
  auto empty = call("GET", base(), managerSession);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(json::parse(empty.body), json::array());
  EXPECT_EQ(call("GET", base(), sessionFor(member)).status, 403);

  // A body naming another food bank is stored in the request's.
  auto created = call("POST", base(), managerSession,
                      json{{"name", "Drivers"}, {"description", "vans"}, {"shift_alerts", true}, {"fbID", other.ID}});
  ASSERT_EQ(created.status, 200) << created.body;
  auto group = json::parse(created.body);
  EXPECT_EQ(group["fbID"], fb.ID);
  EXPECT_TRUE(group["volunteers"].is_null());
  const int64_t id = group["id"];

  auto listed = json::parse(call("GET", base(), managerSession).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["volunteers"], json::array());

  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), id, member), managerSession).status, 204);
  listed = json::parse(call("GET", base(), managerSession).body);
  ASSERT_EQ(listed[0]["volunteers"].size(), 1u);
  EXPECT_EQ(listed[0]["volunteers"][0]["id"], member);

  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), id), managerSession, json{{"name", "Vans"}}).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND Name = 'Vans' AND fbID = ?", id, fb.ID), 1);

  EXPECT_EQ(call("DELETE", fmt::format("{}/{}/{}", base(), id, member), managerSession).status, 204);
  EXPECT_EQ(call("DELETE", fmt::format("{}/{}/{}", base(), id, member), managerSession).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_volunteerGroup WHERE idGroup = ?", id), 0);
  EXPECT_EQ(call("POST", base(), managerSession, json("x")).status, 400);

  // A deleted group is not listed but still passes the ownership step.
  mustExec("UPDATE volunteerGroup SET deleted_at = NOW() WHERE id = ?", id);
  EXPECT_EQ(json::parse(call("GET", base(), managerSession).body), json::array());
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), id), managerSession, json{{"name", "Back"}}).status, 204);
}

TEST_F(VolunteerGroups, OwnershipAndTargetMembership) {
  const int64_t foreign =
      mustExec("INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Theirs', '', 0)", other.ID);
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), foreign), managerSession, json{{"name", "Mine"}}).status, 403);
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), foreign, member), managerSession).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND Name = 'Theirs'", foreign), 1);

  const int64_t own =
      mustExec("INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Own', '', 0)", fb.ID);
  const int64_t outsider = addVolunteer("vgout");
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), own, outsider), managerSession).status, 400);
  EXPECT_EQ(call("PUT", fmt::format("{}/x/{}", base(), member), managerSession).status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_volunteerGroup WHERE idGroup = ?", own), 0);
}

}  // namespace
}  // namespace permstest

namespace permstest {
namespace {

// The last step of a document's review listing, on an engine of its own.
TEST(ReviewPopulation, ReviewersAreAttachedOrTheListFails) {
  if (!servicesConfigured()) GTEST_SKIP() << "services are not configured";
  auto schema = testsupport::FreshSchema("perms");
  if (!schema) GTEST_SKIP() << schema.error().message;
  useRunOwnIDs();
  const int64_t reviewer = addVolunteer("reviewer");

  auto serve = [](std::any reviews) {
    auto engine = http::Engine::New();
    engine->GET("/reviews", [reviews](http::Context& c) {
      if (reviews.has_value()) c.Set("docReviews", reviews);
    }, groups::HandlePopulateVolunteerForReviews_HTTP);
    auto w = std::make_shared<testsupport::RecordingWriter>();
    engine->ServeHTTP(testsupport::MakeRequest("GET", "/reviews"), w);
    return w;
  };
  documents::DocumentReviewDetails r{.DocumentID = 7, .VolunteerID = reviewer};

  auto list = serve(std::vector<documents::DocumentReviewDetails>{r});
  ASSERT_EQ(list->Status(), 200);
  auto body = nlohmann::ordered_json::parse(list->Body());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["volunteer"]["id"], reviewer);

  auto one = serve(r);
  ASSERT_EQ(one->Status(), 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(one->Body())["volunteer"]["id"], reviewer);

  documents::DocumentReviewDetails gone{.DocumentID = 7, .VolunteerID = 987654321};
  EXPECT_EQ(serve(std::vector<documents::DocumentReviewDetails>{r, gone})->Status(), 500);
  EXPECT_EQ(serve(std::any{})->Status(), 500);
}

}  // namespace
}  // namespace permstest
