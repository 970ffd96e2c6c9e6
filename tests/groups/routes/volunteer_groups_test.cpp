// Volunteer groups through the real binary: listing with members, creating in the request's food
// bank, renaming, membership changes, and the ownership and membership steps.
#include "documents/reviews.h"
#include "groups/groups.h"
#include "groups/routes/routes.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/recording_writer.h"

namespace {

using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

using json = nlohmann::ordered_json;

// Each test gets two new food banks, a manager who may edit groups in the first, and a plain
// member of it. The second food bank only serves as the wrong owner.
class VolunteerGroups : public fixture::WorldTest<"perms"> {
 protected:
  static void SetUpTestSuite() {
    // Types and templates exist before the binary starts; its start-up walk then has nothing to do.
    world().seedPermissions();
    world().startServer({}, 90000);
  }
  static void TearDownTestSuite() { world().stopServer(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().setUpFoodbank({.name = uniqueName("VG FB ")});
    other = world().setUpFoodbank({.name = uniqueName("VG Other ")});
    manager = world().volunteer({.userName = uniqueName("vgman")});
    // Only the manager's group holds permission 66. The member joins without a group and is
    // answered 403 on the listing.
    world().membership(manager.id, fb, {.group = world().permissionGroup(fb, "Managers", {66})});
    member = world().volunteer({.userName = uniqueName("vgmember")});
    world().membership(member.id, fb);
    managerSession = world().signIn(manager).session;
  }
  std::string base() const { return fmt::format("/api/{}/groups/volunteer", fb); }

  int64_t fb = 0, other = 0;
  fixture::Volunteer manager, member;
  std::string managerSession;
};

// The steps build on one group in order: it is created, listed, given a member, renamed, emptied
// and at last marked as deleted.
TEST_F(VolunteerGroups, CreateListRenameAndMembers) {
  auto empty = world().client(managerSession).call("GET", base());
  ASSERT_EQ(empty.status, 200);
  // A food bank without groups gets an empty array, not null.
  EXPECT_EQ(json::parse(empty.body), json::array());
  EXPECT_EQ(world().client(world().signIn(member).session).call("GET", base()).status, 403);

  // A body naming another food bank is stored in the request's.
  auto created = world()
                     .client(managerSession)
                     .call("POST", base(),
                           json{{"name", "Drivers"}, {"description", "vans"}, {"shift_alerts", true}, {"fbID", other}});
  ASSERT_EQ(created.status, 200) << created.body;
  auto group = json::parse(created.body);
  EXPECT_EQ(group["fbID"], fb);
  // The answer to a create has null for the volunteers, whereas the listing gives an empty array
  // for the same group. A client has to accept both.
  EXPECT_TRUE(group["volunteers"].is_null());
  const int64_t id = group["id"];

  auto listed = json::parse(world().client(managerSession).call("GET", base()).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["volunteers"], json::array());

  EXPECT_EQ(world().client(managerSession).call("PUT", fmt::format("{}/{}/{}", base(), id, member.id)).status, 204);
  listed = json::parse(world().client(managerSession).call("GET", base()).body);
  ASSERT_EQ(listed[0]["volunteers"].size(), 1u);
  EXPECT_EQ(listed[0]["volunteers"][0]["id"], member.id);

  // A POST to an existing id updates the group and answers 204 without a body, so the new name is
  // read from the table.
  EXPECT_EQ(
      world().client(managerSession).call("POST", fmt::format("{}/{}", base(), id), json{{"name", "Vans"}}).status,
      204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND Name = 'Vans' AND fbID = ?", id, fb), 1);

  EXPECT_EQ(world().client(managerSession).call("DELETE", fmt::format("{}/{}/{}", base(), id, member.id)).status, 204);
  // Removing a member who is already gone succeeds as well, so a repeated request does no harm.
  EXPECT_EQ(world().client(managerSession).call("DELETE", fmt::format("{}/{}/{}", base(), id, member.id)).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_volunteerGroup WHERE idGroup = ?", id), 0);
  // A bare string is valid JSON but not an object, and is refused.
  EXPECT_EQ(world().client(managerSession).call("POST", base(), json("x")).status, 400);

  // A deleted group is not listed but still passes the ownership step.
  mustExec("UPDATE volunteerGroup SET deleted_at = NOW() WHERE id = ?", id);
  EXPECT_EQ(json::parse(world().client(managerSession).call("GET", base()).body), json::array());
  EXPECT_EQ(
      world().client(managerSession).call("POST", fmt::format("{}/{}", base(), id), json{{"name", "Back"}}).status,
      204);
}

TEST_F(VolunteerGroups, OwnershipAndTargetMembership) {
  // The path names the manager's own food bank, where the permission holds, so the 403 has to come
  // from the group belonging to the other one.
  const int64_t foreign =
      mustExec("INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Theirs', '', 0)", other);
  EXPECT_EQ(
      world().client(managerSession).call("POST", fmt::format("{}/{}", base(), foreign), json{{"name", "Mine"}}).status,
      403);
  EXPECT_EQ(world().client(managerSession).call("PUT", fmt::format("{}/{}/{}", base(), foreign, member.id)).status,
            403);
  // The name is read back to show that the refused rename did not reach the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND Name = 'Theirs'", foreign), 1);

  const int64_t own =
      mustExec("INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Own', '', 0)", fb);
  // This volunteer has no membership in the food bank. The group is the manager's own, so the
  // fault lies in the request's target and the answer is 400, not 403.
  fixture::Volunteer outsider = world().volunteer({.userName = uniqueName("vgout")});
  EXPECT_EQ(world().client(managerSession).call("PUT", fmt::format("{}/{}/{}", base(), own, outsider.id)).status, 400);
  EXPECT_EQ(world().client(managerSession).call("PUT", fmt::format("{}/x/{}", base(), member.id)).status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_volunteerGroup WHERE idGroup = ?", own), 0);
}

// The last step of a document's review listing, on an engine of its own.
TEST(ReviewPopulation, ReviewersAreAttachedOrTheListFails) {
  fixture::World& world = fixture::World::shared("perms");
  FB_REQUIRE_WORLD(world);
  fixture::Volunteer reviewer = world.volunteer({.userName = uniqueName("reviewer")});

  // The first handler takes the place of the step that leaves the reviews in the request context,
  // and the handler under test reads them there. std::any lets one helper pass a list, a single
  // review or nothing; an empty one leaves the key unset.
  auto serve = [](std::any reviews) {
    auto engine = http::Engine::New();
    engine->GET("/reviews", [reviews](http::Context& c) {
      if (reviews.has_value()) c.Set("docReviews", reviews);
    }, groups::HandlePopulateVolunteerForReviews_HTTP);
    auto w = std::make_shared<testsupport::RecordingWriter>();
    engine->ServeHTTP(testsupport::MakeRequest("GET", "/reviews"), w);
    return w;
  };
  documents::DocumentReviewDetails r{.DocumentID = 7, .VolunteerID = reviewer.id};

  auto list = serve(std::vector<documents::DocumentReviewDetails>{r});
  ASSERT_EQ(list->Status(), 200);
  auto body = nlohmann::ordered_json::parse(list->Body());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["volunteer"]["id"], reviewer.id);

  // A single review comes back as one object, not as a list of one.
  auto one = serve(r);
  ASSERT_EQ(one->Status(), 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(one->Body())["volunteer"]["id"], reviewer.id);

  // One reviewer who cannot be found fails the whole list, although the other review in it is
  // good. An unset key is a server error too, not an empty list.
  documents::DocumentReviewDetails gone{.DocumentID = 7, .VolunteerID = 987654321};
  EXPECT_EQ(serve(std::vector<documents::DocumentReviewDetails>{r, gone})->Status(), 500);
  EXPECT_EQ(serve(std::any{})->Status(), 500);
}

}  // namespace
