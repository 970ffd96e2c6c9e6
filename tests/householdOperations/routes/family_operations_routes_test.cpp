// The household operations through the real binary: each operation as a dry run (nothing written,
// the audit log included) and as a commit (exactly the preview's after-pictures stored, the audit
// text and references), appointments following moved members, the restores and their lists (also
// meeting a checkout), and the refusals as one table with nothing written.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auditLog/audit_log_read.h"
#include "base/clock.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "householdOperations/routes/route_support.h"
#include "support/http_client.h"
#include "support/race.h"

namespace family_operations_routes_test {

using fixture::uniqueName;
using nlohmann::ordered_json;

// Each test gets two food banks of its own in a world and server that come from the base fixture.
// The helpers put rows straight into the database, while the operations under test go over HTTP as
// a signed-in volunteer. A stored figure can therefore disagree with its orders or members until
// an operation recomputes it, and several tests rely on that.
class FamilyOperations : public fixture::WorldTest<"family_operations", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  static uint16_t port() { return world().port(); }
  // These are the permissions the operations check here. They are denied by default in the test's
  // food bank, so a volunteer holds one only through an explicit grant.
  static constexpr std::initializer_list<int64_t> kAll = {26, 99, 100, 101, 102};

  // The base set-up may skip or fail the test, and nothing may touch the world after that. Later
  // steps depend on earlier ones: signedIn() falls back to fb_, so the food bank must exist before
  // the staff do.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb_ = t().foodbank({.name = uniqueName("Ops Pantry"), .timeZone = "America/Toronto"});
    other_ = t().foodbank({.name = uniqueName("Other Ops Pantry")});
    t().denyByDefault(fb_, kAll);
    staff_ = signedIn({26, 99, 100, 101, 102});
    // The same grants as staff_ except 26. The tests use this volunteer to show that a request
    // that would also delete a household is refused, even as a dry run.
    noDelete_ = signedIn({99, 100, 101, 102});
    // Read once, so that every order time in a test is an offset from the same second. The
    // collision tests need two rows at exactly the same time, which separate clock reads could not
    // promise.
    now_ = base::NowUnix();
  }
  struct who {
    int64_t id = 0;
    std::string session;
  };
  // Creates a volunteer, makes it a member of the food bank, grants the permissions there and
  // signs in. An fb of 0 means the test's own food bank. The sign-in is checked with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  who signedIn(std::initializer_list<int64_t> perms, int64_t fb = 0) {
    const std::string user = uniqueName("opsstaff");
    const int64_t id = t().volunteer({.userName = user}).id;
    t().membership(id, fb ? fb : fb_);
    t().grant(id, fb ? fb : fb_, perms);
    auto session = fixture::signIn(port(), user);
    EXPECT_FALSE(session.empty());
    return {id, session};
  }
  // A food bank of the test's own with the given counting settings, and staff holding every
  // operation's permission there; later calls go to it.
  void switchTo(std::string_view settings) {
    // Replaces fb_, so call this before creating any household: family() and appointment() read
    // fb_ when they run. Only staff_ is signed in again; noDelete_ still belongs to the earlier
    // food bank. The zone is UTC so that the food bank's month agrees with currentMonth().
    fb_ = t().foodbank({.name = uniqueName("Ops Pantry"), .timeZone = "UTC"});
    // The doubled braces come out of fmt::format as `{s}`, which exec() then fills with the schema
    // name. The settings are pasted in as SQL text, not bound, so pass only literals such as
    // "use_tiered_points = 1".
    t().exec(fmt::format("UPDATE `{{s}}`.foodbank SET {} WHERE id = ?", settings), fb_);
    t().denyByDefault(fb_, kAll);
    staff_ = signedIn(kAll);
  }
  testsupport::HttpResponse call(const who& as, std::string method, const std::string& path, std::string body = "") {
    // The path takes fb_ at the time of the call, so calls made after switchTo() go to the new
    // food bank.
    return householdtest::callAs(port(), as.session, std::move(method),
                                 fmt::format("/api/{}/familyOperations/{}", fb_, path), std::move(body));
  }
  // Posts and expects 200. After any other status it returns an empty object instead of parsing,
  // because some refusals have an empty body and parsing that would throw.
  ordered_json ok(const who& as, const std::string& path, const ordered_json& body) {
    auto r = call(as, "POST", path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << " -> " << r.body;
    return r.status == 200 ? ordered_json::parse(r.body) : ordered_json{};
  }
  // Stores the counts, quota and balance exactly as given, whatever members or orders are added
  // later. An fb of 0 means the test's own food bank. The refresh day is always 1.
  int64_t family(std::string last, int adults, int children, double quota, double balance, int64_t fb = 0,
                 std::optional<std::string> external = std::nullopt) {
    return t().exec(
        "INSERT INTO `{s}`.family (fbID, LastName, Address, Adults, Children, MonthlyPoints, PointsAvailable, "
        "refreshDay, external_id) VALUES (?, ?, '1 Main St', ?, ?, ?, ?, 1, ?)",
        fb ? fb : fb_, last, adults, children, quota, balance, external);
  }
  int64_t member(int64_t fam, std::string first, std::optional<std::string> external = std::nullopt) {
    return t().exec("INSERT INTO `{s}`.members (FamilyID, FirstName, external_id) VALUES (?, ?, ?)", fam, first,
                    external);
  }
  // A memberID of 0 leaves the column out of the insert, which gives a row of the household as a
  // whole. The merge reports such a row as a family-level order and leaves it behind.
  int64_t order(int64_t fam, int64_t memberID, int64_t time, double spent) {
    if (memberID == 0) {
      return t().exec("INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent) VALUES (?, ?, ?)", fam, time,
                      spent);
    }
    return t().exec("INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, ?, ?)", fam,
                    time, spent, memberID);
  }
  // Booked for tomorrow with status 'scheduled', so the operations count it as open. Callers pass
  // a fresh day code each time.
  int64_t appointment(int64_t fam, int64_t memberID, std::string code) {
    return t().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, created_at, updated_at) VALUES (?, 0, ?, ?, "
        "UTC_TIMESTAMP() + INTERVAL 1 DAY, UTC_TIMESTAMP() + INTERVAL 1 DAY, CURDATE() + INTERVAL 1 DAY, "
        "'scheduled', 'staff', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        fb_, memberID, fam, code);
  }
  // Every row the operations may touch, folded into one number.
  int64_t digest() {
    // Adds up one CRC32 per row, so row order does not matter, and COALESCE turns the NULL sum of
    // an empty table into 0. IFNULL is needed because CONCAT_WS skips NULLs: without the '-', an
    // appointment with household 5 and no member would hash like one with member 5 and no
    // household. The audit log and group links enter by row count only. The sums cover the whole
    // schema, so a write to another food bank shows too.
    return t().count(
        "SELECT CAST("
        "(SELECT COALESCE(SUM(CRC32(CONCAT_WS(',', id, Adults, Children, Infants, MonthlyPoints, PointsAvailable, "
        "IFNULL(deleted_at, '-'), LastName))), 0) FROM `{s}`.family) + "
        "(SELECT COALESCE(SUM(CRC32(CONCAT_WS(',', id, FamilyID, IFNULL(deleted_at, '-')))), 0) FROM `{s}`.members) + "
        "(SELECT COALESCE(SUM(CRC32(CONCAT_WS(',', id, familyID, IFNULL(memberID, '-')))), 0) FROM `{s}`.pointHistory) "
        "+ (SELECT COALESCE(SUM(CRC32(CONCAT_WS(',', id, IFNULL(familyID, '-'), IFNULL(memberID, '-'), status))), 0) "
        "FROM `{s}`.appointments) + "
        "(SELECT COALESCE(SUM(CRC32(CONCAT_WS(',', id, familyID))), 0) FROM `{s}`.specialItemHistory) + "
        "(SELECT COUNT(*) FROM `{s}`.auditLog) + (SELECT COUNT(*) FROM `{s}`.familyGroupJoin) AS SIGNED)");
  }
  std::string lastAudit(std::string_view action) { return householdtest::lastAudit(t(), fb_, action); }
  // The flag asks for the entry's stored references, a JSON list of type and id, in place of its
  // text.
  std::string lastAuditRefs(std::string_view action) { return householdtest::lastAudit(t(), fb_, action, true); }
  // The stored figures of a household in the snapshot's form.
  void expectStored(int64_t fam, const ordered_json& after) {
    // One matching row means that all five figures agree at once; a mismatch gives 0 and prints
    // the expected picture. The picture's member and order counts are not columns of the
    // household, so they are not compared here.
    EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND Adults = ? AND Children = ? AND "
                        "Infants = ? AND MonthlyPoints = ? AND PointsAvailable = ?",
                        fam, after["adults"].get<int64_t>(), after["children"].get<int64_t>(),
                        after["infants"].get<int64_t>(), after["monthly_points"].get<double>(),
                        after["points_available"].get<double>()),
              1)
        << fam << " " << after.dump();
  }
  // Keeps only the type and id of each reference found in an audit text, so that a test can count
  // how often a household is linked.
  static std::vector<std::pair<std::string, int64_t>> tokens(const std::string& message) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& tk : auditLog::parseAuditMessageTokens(message)) out.emplace_back(tk.refType, tk.id);
    return out;
  }

  int64_t fb_ = 0, other_ = 0, now_ = 0;
  who staff_, noDelete_;
};

TEST_F(FamilyOperations, MoveMemberDryRunChangesNothingAndCommitStoresThePreview) {
  // The stored 60 does not follow from the orders, which would leave 100 - 40 - 20 = 40. That
  // separates the two ways to reach a new balance: giving A's 40 back would make 100, while
  // recomputing from B's remaining order gives 100 - 20 = 80, the value expected below.
  const int64_t src = family("Ames", 2, 0, 100, 60);
  const int64_t dst = family("Berg", 1, 0, 50, 50);
  const int64_t a = member(src, "Ann");
  const int64_t b = member(src, "Bo");
  member(dst, "Cy");
  const int64_t recent = order(src, a, now_ - 100, 40);
  const int64_t old = order(src, a, now_ - 400 * 86400, 10);
  order(src, b, now_ - 50, 20);
  const int64_t elsewhere = order(dst, a, now_ - 200, 5);  // placed for another household: stays
  const int64_t appt = appointment(src, a, uniqueName("A"));
  const int64_t other = appointment(src, b, uniqueName("B"));

  ordered_json req = {{"member_id", a},          {"source_family_id", src},       {"dest_family_id", dst},
                      {"order_handling", "MOVE_WITH_MEMBER"}, {"classic_age_bucket", "adult"}, {"dry_run", true}};
  // Taken after the last seeded row, since any insert, even by the test itself, would change the
  // number.
  const int64_t before = digest();
  auto dry = ok(staff_, "moveMember", req);
  EXPECT_EQ(digest(), before);
  EXPECT_EQ(dry["committed"], false);
  EXPECT_EQ(dry["dest_family_id"], dst);
  EXPECT_EQ(dry["source_family_deleted"], false);
  const auto& s = dry["summary"];
  // The summary lists orders by time: old comes first although it was inserted after recent. The
  // order of the array matters in this comparison.
  EXPECT_EQ(s["affected_order_ids"], ordered_json::parse(fmt::format("[{},{}]", old, recent)));
  EXPECT_EQ(s["order_disposition"], "REPARENTED");
  EXPECT_EQ(s["classic_age_buckets"], ordered_json::parse(fmt::format(R"({{"{}":"adult"}})", a)));
  // The source keeps B's 20 of this period; the destination takes A's 40 (not last year's 10).
  EXPECT_EQ(s["source"]["after"]["points_available"], 80.0);
  EXPECT_EQ(s["source"]["after"]["adults"], 1);
  EXPECT_EQ(s["source"]["after"]["order_count"], 1);
  // The destination's own earlier order counts as well: 50 - 40 - 5 = 5. Its three orders are that
  // one and A's two, because last year's order moves too even though it spends nothing of this
  // period.
  EXPECT_EQ(s["destination"]["after"]["points_available"], 5.0);
  EXPECT_EQ(s["destination"]["after"]["order_count"], 3);
  EXPECT_EQ(s["destination"]["after"]["member_count"], 2);
  EXPECT_EQ(s["warnings"], ordered_json::array());

  req["dry_run"] = false;
  auto done = ok(staff_, "moveMember", req);
  EXPECT_EQ(done["committed"], true);
  // The commit must report the very summary that the preview gave. ordered_json keeps keys in
  // insertion order and compares them that way, so a reordered key would fail here too.
  EXPECT_EQ(done["summary"], dry["summary"]);
  expectStored(src, s["source"]["after"]);
  expectStored(dst, s["destination"]["after"]);
  EXPECT_EQ(t().count("SELECT FamilyID FROM `{s}`.members WHERE id = ?", a), dst);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ? AND id IN (?, ?)", dst, old, recent),
            2);
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.pointHistory WHERE id = ?", elsewhere), dst);
  // The moved member's appointment follows; the other member's stays.
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.appointments WHERE id = ?", appt), dst);
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.appointments WHERE id = ?", other), src);

  const std::string msg = lastAudit("MOVE_MEMBER");
  // The audit text lists the moved orders by id, hence the min and max, while the summary and the
  // stored references list them by time.
  EXPECT_EQ(msg, fmt::format("Moved member {} from family {} to family {} in foodbank {} by volunteer {}. "
                             "order_handling=MOVE_WITH_MEMBER; moved_order_ids=[{}]; classic_buckets=[{}:adult]; "
                             "source_family {}: adults 2->1, children 0->0, infants 0->0, quota 100->100, balance "
                             "60->80; dest_family {}: adults 1->2, children 0->0, infants 0->0, quota 50->50, balance "
                             "50->5;",
                             a, src, dst, fb_, staff_.id, fmt::format("{},{}", std::min(old, recent), std::max(old, recent)),
                             a, src, dst));
  // The order is part of the check: source household, destination household, volunteer, member,
  // then the orders from oldest to newest.
  EXPECT_EQ(ordered_json::parse(lastAuditRefs("MOVE_MEMBER")),
            ordered_json::parse(fmt::format(R"([{{"type":"family","id":{}}},{{"type":"family","id":{}}},)"
                                            R"({{"type":"volunteer","id":{}}},{{"type":"member","id":{}}},)"
                                            R"({{"type":"order","id":{}}},{{"type":"order","id":{}}}])",
                                            src, dst, staff_.id, a, old, recent)));
}

TEST_F(FamilyOperations, MoveEveryMemberIntoANewHouseholdAndDeleteTheEmptiedOne) {
  const int64_t src = family("Cole", 1, 1, 80, 80);
  const int64_t a = member(src, "Al");
  const int64_t b = member(src, "Bea");
  // The two ways to name members add up: Bea comes in as member_id and Al through member_ids. A
  // destination of 0 asks for a new household, and a last name of blanks counts as none given. The
  // buckets are keyed by member id written as text.
  ordered_json req = {{"member_id", b},
                      {"member_ids", ordered_json::array({a})},
                      {"source_family_id", src},
                      {"dest_family_id", 0},
                      {"new_family_last_name", "   "},
                      {"order_handling", "APPLY_TO_MEMBER"},
                      {"receiving_member_id", 0},
                      {"classic_age_buckets", {{std::to_string(a), "adult"}, {std::to_string(b), "child"}}},
                      {"delete_emptied_family", true},
                      {"dry_run", true}};
  // Every member moves: no one remains to take the orders.
  auto refused = call(staff_, "POST", "moveMember", req.dump());
  // The request is a dry run and still gets 400: a preview goes through the same check of the
  // receiving member as a commit.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(fixture::json(refused)["error_message"],
            "receiving member must be a live member of the source family who is not being moved");
  // Without Delete Family the dry run is refused too.
  req["order_handling"] = "MOVE_WITH_MEMBER";
  auto blocked = call(noDelete_, "POST", "moveMember", req.dump());
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(fixture::json(blocked)["error_message"], "Deleting the emptied family requires the Delete Family permission");

  auto dry = ok(staff_, "moveMember", req);
  // A dry run creates no household, so there is no id to report and the key is left out instead of
  // being sent as 0.
  EXPECT_FALSE(dry.contains("dest_family_id"));
  EXPECT_EQ(dry["summary"]["destination"]["before"]["is_new"], true);
  EXPECT_EQ(dry["summary"]["source_will_be_empty"], true);
  EXPECT_EQ(dry["summary"]["source"]["after"]["will_be_deleted"], true);
  EXPECT_EQ(dry["summary"]["warnings"][0]["code"], "FAMILY_LEFT_EMPTY");

  req["dry_run"] = false;
  auto done = ok(staff_, "moveMember", req);
  const int64_t created = done["dest_family_id"].get<int64_t>();
  // The queries below need a real id, so the test stops here if none came back.
  ASSERT_GT(created, 0);
  // After the commit both pictures carry the new id, the one from before the move included. For a
  // new household the committed summary is therefore not identical to the preview's.
  EXPECT_EQ(done["summary"]["destination"]["after"]["family_id"], created);
  EXPECT_EQ(done["summary"]["destination"]["before"]["family_id"], created);
  EXPECT_EQ(done["source_family_deleted"], true);
  // The new household takes the source's last name; counts come from the buckets.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND LastName = 'Cole' AND Adults = 1 AND "
                      "Children = 1 AND fbID = ? AND deleted_at IS NULL",
                      created, fb_),
            1);
  // The emptied household keeps its row and is only marked as deleted.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND deleted_at IS NOT NULL", src), 1);
  const std::string msg = lastAudit("MOVE_MEMBER");
  EXPECT_NE(msg.find(fmt::format("Moved 2 members [{},{}] from family {} to family {} (family created by this "
                                 "operation) in foodbank {} by volunteer {}.",
                                 a, b, src, created, fb_, staff_.id)),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find(fmt::format(" source_family_soft_deleted={}; warnings=[FAMILY_LEFT_EMPTY];", src)),
            std::string::npos)
      << msg;
  // The expander links the source and destination families but not the soft-deleted key.
  const auto found = tokens(msg);
  // Each household is linked twice: once in the opening sentence ("from family", "to family") and
  // once where its figures start ("source_family", "dest_family"). A third link to the source
  // would mean that the key of the deletion was linked as well.
  EXPECT_EQ(std::count(found.begin(), found.end(), std::pair<std::string, int64_t>{"family", src}), 2) << msg;
  EXPECT_EQ(std::count(found.begin(), found.end(), std::pair<std::string, int64_t>{"family", created}), 2) << msg;
}

TEST_F(FamilyOperations, DeleteMemberHandsOrdersOverAndRestoresBringThemBack) {
  // The stored balance of 20 does not match the 15 spent below, so the 45 expected later can only
  // come from recomputing.
  const int64_t fam = family("Dane", 2, 1, 60, 20);
  const int64_t gone = member(fam, "Gus");
  const int64_t keeps = member(fam, "Kim");
  const int64_t o1 = order(fam, gone, now_ - 30, 10);
  const int64_t o2 = order(fam, gone, now_ - 20, 5);
  const int64_t appt = appointment(fam, gone, uniqueName("D"));
  ordered_json req = {{"member_id", gone},          {"family_id", fam},
                      {"order_handling", "APPLY_TO_MEMBER"}, {"receiving_member_id", keeps},
                      {"classic_age_bucket", "adult"},       {"appointment_handling", "bogus"},
                      {"dry_run", true}};
  auto dry = ok(staff_, "deleteMember", req);
  EXPECT_EQ(dry["summary"]["open_appointment_count"], 1);
  // The orders change their member but stay in the household, so its spending is still 10 + 5 and
  // the balance becomes 60 - 15 = 45.
  EXPECT_EQ(dry["summary"]["source"]["after"]["points_available"], 45.0);
  // An unknown handling passes the dry run and fails the commit, with nothing written.
  req["dry_run"] = false;
  const int64_t before = digest();
  auto bad = call(staff_, "POST", "deleteMember", req.dump());
  EXPECT_EQ(bad.status, 400);
  // This refusal names the offending field, unlike the answers that carry only error_message.
  EXPECT_EQ(fixture::json(bad)["field"], "appointment_handling");
  EXPECT_EQ(digest(), before);

  req["appointment_handling"] = "transfer";
  auto done = ok(staff_, "deleteMember", req);
  EXPECT_EQ(done["committed"], true);
  EXPECT_EQ(done["family_deleted"], false);
  expectStored(fam, dry["summary"]["source"]["after"]);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE memberID = ? AND id IN (?, ?)", keeps, o1, o2), 2);
  // The request names no receiver for the appointments, so the transfer goes to Kim, who also
  // takes the orders.
  EXPECT_EQ(t().count("SELECT memberID FROM `{s}`.appointments WHERE id = ?", appt), keeps);
  EXPECT_EQ(lastAudit("DELETE_MEMBER"),
            fmt::format("Soft-deleted member {} from family {} in foodbank {} by volunteer {}. "
                        "order_handling=APPLY_TO_MEMBER; receiving_member_id={}; reattributed_order_ids=[{},{}]; "
                        "classic_bucket=adult; family {}: adults 2->1, children 1->1, infants 0->0, quota 60->60, "
                        "balance 20->45; appointment_handling=transfer appointments=[{}]",
                        gone, fam, fb_, staff_.id, keeps, o1, o2, fam, appt));

  // The deleted member is listed; restoring it recomputes the household.
  auto listed = call(staff_, "GET", "deletedMembers");
  ASSERT_EQ(listed.status, 200);
  auto list = fixture::json(listed);
  ASSERT_FALSE(list.empty());
  // Gus is the only deleted member this new food bank can have, so he must be the first entry.
  EXPECT_EQ(list[0]["id"], gone);
  EXPECT_TRUE(list[0].contains("deleted_at"));
  // Without dry_run in the body the request commits. The same holds for the deletion of the
  // household further down.
  auto restored = ok(staff_, "restoreMember", {{"member_id", gone}});
  EXPECT_EQ(restored["family_id"], fam);
  EXPECT_EQ(restored["committed"], true);
  EXPECT_NE(restored["note"].get<std::string>().find("Quota and balance were recomputed."), std::string::npos);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ? AND deleted_at IS NULL", gone), 1);
  EXPECT_NE(lastAudit("RESTORE_MEMBER").find(fmt::format("Restored member {} into family {} in foodbank {} by volunteer "
                                                         "{}. prior_deleted_at=",
                                                         gone, fam, fb_, staff_.id)),
            std::string::npos);

  // Deleting the household with the member: restoring the member waits for the household.
  ordered_json whole = {{"member_id", keeps}, {"family_id", fam}, {"order_handling", "DELETE_FAMILY"},
                        {"classic_age_bucket", "adult"}};
  // DELETE_FAMILY removes the household along with the member, so it also needs the permission
  // that noDelete_ lacks.
  auto blocked = call(noDelete_, "POST", "deleteMember", whole.dump());
  EXPECT_EQ(blocked.status, 403);
  auto deleted = ok(staff_, "deleteMember", whole);
  EXPECT_EQ(deleted["family_deleted"], true);
  // The orders are neither moved nor removed when the household goes. They stay attached to it,
  // which is why the list of deleted households still counts them below.
  EXPECT_NE(lastAudit("DELETE_MEMBER").find(fmt::format(" deleted_family_id={}; orders_left_attached_to_family={};", fam,
                                                        fam)),
            std::string::npos);
  // A live member in a deleted household would be unreachable, so the refusal tells staff to
  // restore the household first. Kim is restored at the end, once that is done.
  auto early = call(staff_, "POST", "restoreMember", ordered_json{{"member_id", keeps}}.dump());
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(fixture::json(early)["error_message"],
            "the member's family is deleted; restore the family first, or move the member to a live family");
  auto families = fixture::json(call(staff_, "GET", "deletedFamilies"));
  ASSERT_FALSE(families.empty());
  EXPECT_EQ(families[0]["family_id"], fam);
  EXPECT_EQ(families[0]["live_member_count"], 1);  // Gus stayed live in the deleted household
  EXPECT_EQ(families[0]["order_count"], 2);
  // Restoring a household does not bring back its deleted members: only Gus, who never went with
  // it, is counted as live. The rfind from position 0 checks that the note begins with this text.
  auto back = ok(staff_, "restoreFamily", {{"family_id", fam}});
  EXPECT_EQ(back["note"].get<std::string>().rfind("The family was restored with 1 live member(s).", 0), 0u)
      << back.dump();
  // The request refused earlier now succeeds, since the household is live again.
  EXPECT_EQ(ok(staff_, "restoreMember", {{"member_id", keeps}})["committed"], true);
}

TEST_F(FamilyOperations, MergeMovesMembersOrdersAndGroupsOnce) {
  // The stored balance of 20 has no orders behind it. After the merge it must be 60 - 10 - 5 = 45,
  // counting just the orders that really move.
  const int64_t mainFam = family("Main", 2, 1, 60, 20);
  const int64_t loser = family("Lose", 1, 1, 40, 40);
  member(mainFam, "Mo");
  const int64_t m1 = member(loser, "Lu");
  const int64_t m2 = member(loser, "Li");
  // Of the losing household's four rows, o1 and o2 move. The reset row and the clashing order stay
  // behind.
  const int64_t o1 = order(loser, m1, now_ - 300, 10);
  const int64_t o2 = order(loser, m2, now_ - 200, 5);
  order(loser, 0, now_ - 100, 0);  // a reset row never moves
  const int64_t clash = order(loser, m1, now_ - 77, 3);
  order(mainFam, 0, now_ - 77, 0);  // the main household has a row at that second
  // Only the losing household is in this group, so the merge has exactly one group to add to the
  // main one.
  const int64_t group = t().exec("INSERT INTO `{s}`.family_groups (foodbankID, name) VALUES (?, 'G')", fb_);
  t().exec("INSERT INTO `{s}`.familyGroupJoin (familyID, groupID) VALUES (?, ?)", loser, group);

  ordered_json req = {{"main_family_id", mainFam}, {"losing_family_id", loser}, {"orders_mode", "all"},
                      {"delete_losing_family", true}, {"dry_run", true}};
  const int64_t before = digest();
  auto dry = ok(staff_, "mergeFamilies", req);
  EXPECT_EQ(digest(), before);
  EXPECT_EQ(dry["added_group_ids"], ordered_json::parse(fmt::format("[{}]", group)));
  // The clashing order is left out: a household does not get a second order at the same second. A
  // merge turns this into a warning and goes on, whereas moving that single order is refused at
  // the commit.
  EXPECT_EQ(dry["summary"]["affected_order_ids"], ordered_json::parse(fmt::format("[{},{}]", o1, o2)));
  EXPECT_EQ(dry["summary"]["warnings"][0]["code"], "ORDER_TIME_COLLISION");
  EXPECT_EQ(dry["summary"]["warnings"][0]["detail"], std::to_string(clash));
  // The two that stay are the reset row and the clashing order; only the reset row has no member,
  // which gives the 1 on the next line.
  EXPECT_EQ(dry["summary"]["orders_staying_with_loser"], 2);
  EXPECT_EQ(dry["summary"]["family_level_orders_staying"], 1);

  req["dry_run"] = false;
  auto done = ok(staff_, "mergeFamilies", req);
  EXPECT_EQ(done["losing_family_deleted"], true);
  expectStored(mainFam, dry["summary"]["destination"]["after"]);
  // Mo, Lu and Li. All members move, so no age buckets are needed: the stored counts are simply
  // added, adults 2 + 1 and children 1 + 1.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND deleted_at IS NULL", mainFam), 3);
  // The link is copied and not moved, so the deleted household keeps its own beside the new one.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.familyGroupJoin WHERE groupID = ?", group), 2);
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.pointHistory WHERE id = ?", clash), loser);
  EXPECT_EQ(lastAudit("MERGE_FAMILIES"),
            fmt::format("Merged family {} into family {} in foodbank {} by volunteer {}. moved_member_ids=[{},{}]; "
                        "staying_member_ids=[none]; added_group_ids=[{}]; orders_mode=all; "
                        "reparented_order_ids=[{},{}]; orders_left_attached_to_family={} count=2; main_family {}: "
                        "adults 2->3, children 1->2, infants 0->0, quota 60->60, balance 20->45; "
                        "losing_family_soft_deleted={}; warnings=[ORDER_TIME_COLLISION];",
                        loser, mainFam, fb_, staff_.id, m1, m2, group, o1, o2, loser, mainFam, loser));

  // A second merge of the same losing household moves no member, order or count again.
  auto again = call(staff_, "POST", "mergeFamilies", req.dump());
  // Repeating the request is not an error although the losing household is already deleted. It
  // answers 200 with nothing to move, so a client may send a merge again.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(fixture::json(again)["moved_member_ids"], ordered_json::array());
  // The main household's own row, o1 and o2. The clashing order is not picked up by the second
  // attempt either.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ?", mainFam), 3);
  expectStored(mainFam, dry["summary"]["destination"]["after"]);
}

TEST_F(FamilyOperations, MoveOrderAndATakenSecond) {
  // The 20 of the order is already taken from this balance: 50 - 20 = 30. Moving the order gives
  // it back here and takes it from the destination, 50 - 20 = 30 there.
  const int64_t src = family("Src", 1, 0, 50, 30);
  const int64_t dst = family("Dst", 1, 0, 50, 50);
  const int64_t owner = member(src, "Ola");
  const int64_t taker = member(dst, "Tia");
  const int64_t o = order(src, owner, now_ - 60, 20);
  // This row holds no order id. It belongs to the order only by sharing its household and second,
  // so it has to move along with it.
  t().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (1, ?, ?, 1)", src,
           now_ - 60);
  ordered_json req = {{"order_id", o}, {"dest_family_id", dst}, {"receiving_member_id", taker}, {"dry_run", true}};
  auto dry = ok(staff_, "moveOrder", req);
  // The request does not name the source; the server finds it from the order.
  EXPECT_EQ(dry["source_family_id"], src);
  EXPECT_EQ(dry["summary"]["source"]["after"]["points_available"], 50.0);
  EXPECT_EQ(dry["summary"]["destination"]["after"]["points_available"], 30.0);
  req["dry_run"] = false;
  auto done = ok(staff_, "moveOrder", req);
  expectStored(src, dry["summary"]["source"]["after"]);
  expectStored(dst, dry["summary"]["destination"]["after"]);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ? AND familyID = ? AND memberID = ?", o, dst,
                      taker),
            1);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.specialItemHistory WHERE familyID = ? AND unixTime = ?", dst,
                      now_ - 60),
            1);
  EXPECT_EQ(lastAudit("MOVE_ORDER"),
            fmt::format("Moved order {} from family {} to family {} in foodbank {} by volunteer {}. "
                        "reassigned_member_id={}; previous_member_id={}; source_family {}: adults 1->1, children "
                        "0->0, infants 0->0, quota 50->50, balance 30->50; dest_family {}: adults 1->1, children "
                        "0->0, infants 0->0, quota 50->50, balance 50->30;",
                        o, src, dst, fb_, staff_.id, taker, owner, src, dst));

  // Back to a household with a row at that second: the dry run passes, the commit is refused.
  order(src, 0, now_ - 60, 0);
  // No receiving member is given, so the order would keep its link to Tia, who lives in the
  // household it is leaving.
  ordered_json back = {{"order_id", o}, {"dest_family_id", src}, {"dry_run", true}};
  auto warned = ok(staff_, "moveOrder", back);
  // Its member now lives elsewhere than the destination.
  EXPECT_EQ(warned["summary"]["warnings"][0]["code"], "ORDER_MEMBER_OUTSIDE_FAMILY");
  // Only the commit refuses the taken second, so a successful preview is no promise that the order
  // can be moved.
  back["dry_run"] = false;
  const int64_t before = digest();
  auto taken = call(staff_, "POST", "moveOrder", back.dump());
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(fixture::json(taken)["error_message"],
            "the destination family already has an order recorded at exactly this time, so this order cannot be "
            "moved to it");
  EXPECT_EQ(digest(), before);
}

TEST_F(FamilyOperations, RefusalsWriteNothing) {
  const int64_t fam = family("Ref", 2, 0, 50, 50, 0, "EXT-1");
  const int64_t twin = family("Twin", 1, 0, 50, 50);
  // This household belongs to the other food bank, where staff_ has neither membership nor grants.
  const int64_t theirs = family("Theirs", 1, 0, 50, 50, other_);
  const int64_t a = member(fam, "A");
  const int64_t b = member(fam, "B");
  const int64_t t1 = member(twin, "T");
  const int64_t foreignMember = member(theirs, "F");
  const int64_t live = member(twin, "Live");
  const int64_t ord = order(fam, a, now_ - 10, 1);
  const int64_t foreignOrder = order(theirs, foreignMember, now_ - 10, 1);
  const int64_t deletedFam = family("Gone", 1, 0, 10, 10);
  const int64_t deletedMember = member(deletedFam, "Dee");
  t().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", deletedMember);
  // The two deletion marks differ in form: a household stores Unix seconds, a member a UTC date
  // and time.
  t().exec("UPDATE `{s}`.family SET deleted_at = ? WHERE id = ?", now_, deletedFam);
  // Gives the household an open appointment, which the deleteMember cases below ask to transfer.
  appointment(fam, a, uniqueName("R"));

  // One refused request. An empty text means that no message is compared: a 409 must then carry
  // its error code, and any other status an empty body.
  struct Case {
    std::string route;
    std::string body;
    int status;
    std::string text;  // error_message, or the field object's message
  };
  // The part of the body that several moveMember cases share: the source household and how its
  // orders are handled.
  const std::string move = fmt::format(R"("source_family_id":{},"order_handling":"MOVE_WITH_MEMBER")", fam);
  // The bodies contain no dry_run, so each would commit if it were accepted. The rows also fix
  // smaller rules: bucket and mode names are case-sensitive ("Adult" and "All" are refused), ids
  // of 0 or less select nobody, and an unknown destination gives a bare 500. A household of
  // another food bank gives 400 in a move but 403 in a restore.
  const Case cases[] = {
      {"moveMember", fmt::format(R"({{"member_id":{},{},"dest_family_id":{},"classic_age_bucket":"adult"}})", t1, move, twin), 400,
       "member does not belong to the specified family"},
      {"moveMember", fmt::format(R"({{"member_id":{},{},"dest_family_id":{}}})", a, move, fam), 400,
       "source and destination families are the same"},
      {"moveMember", fmt::format(R"({{"member_id":{},"source_family_id":{},"order_handling":"MOVE_WITH_MEMBER"}})",
                                 foreignMember, theirs),
       400, "families belong to different foodbanks"},
      {"moveMember", fmt::format(R"({{"member_id":{},{},"dest_family_id":{},"classic_age_bucket":"Adult"}})", a, move, twin), 400,
       "age bucket must be adult, child or infant"},
      {"moveMember",
       fmt::format(R"({{"member_id":{},"source_family_id":{},"order_handling":"APPLY_TO_MEMBER","receiving_member_id":{},)"
                   R"("classic_age_bucket":"adult"}})",
                   a, fam, a),
       400, "receiving member must be a live member of the source family who is not being moved"},
      {"moveMember", fmt::format(R"({{"member_ids":[0,-3],{}}})", move), 400, "select at least one member to move"},
      {"restoreMember", fmt::format(R"({{"member_id":{}}})", a), 400, "member is not deleted"},
      {"restoreFamily", fmt::format(R"({{"family_id":{}}})", fam), 400, "family is not deleted"},
      {"restoreMember", fmt::format(R"({{"member_id":{}}})", deletedMember), 400,
       "the member's family is deleted; restore the family first, or move the member to a live family"},
      {"moveOrder", fmt::format(R"({{"order_id":{},"dest_family_id":{}}})", fixture::freshID(), twin), 400,
       "order not found"},
      {"moveOrder", fmt::format(R"({{"order_id":{},"dest_family_id":{}}})", foreignOrder, twin), 400,
       "order does not belong to this foodbank"},
      {"moveOrder", fmt::format(R"({{"order_id":{},"dest_family_id":{}}})", ord, fam), 400,
       "the order already belongs to that family"},
      {"moveOrder", fmt::format(R"({{"order_id":{},"dest_family_id":{}}})", ord, theirs), 400,
       "families belong to different foodbanks"},
      {"moveOrder", fmt::format(R"({{"order_id":{},"dest_family_id":{},"receiving_member_id":{}}})", ord, twin, b), 400,
       "the chosen member is not a live member of the destination family"},
      {"moveOrder", R"({"order_id":1,"dest_family_id":2,"receiving_member_id":3,"clear_member_attribution":true})", 400,
       "choose either a member to take ownership of the order or to clear its member link, not both"},
      {"mergeFamilies", fmt::format(R"({{"main_family_id":{},"losing_family_id":{},"orders_mode":"All"}})", twin, fam),
       400, "orders mode must be all, moved_members or none"},
      {"mergeFamilies",
       fmt::format(R"({{"main_family_id":{},"losing_family_id":{},"member_ids_to_move":[{}]}})", twin, fam, t1), 400,
       "selected member does not belong to the losing family"},
      {"mergeFamilies",
       fmt::format(R"({{"main_family_id":{},"losing_family_id":{},"member_ids_to_move":[{}],"orders_mode":"all",)"
                   R"("classic_age_buckets":{{"{}":"adult"}}}})",
                   twin, fam, a, a),
       400, "orders mode all is only valid when every member moves; use moved_members for a partial merge"},
      {"mergeFamilies", R"({"main_family_id":5,"losing_family_id":5})", 400,
       "source and destination families are the same"},
      // Appointment answers.
      {"deleteMember",
       fmt::format(R"({{"member_id":{},"family_id":{},"order_handling":"APPLY_TO_MEMBER","receiving_member_id":{},)"
                   R"("classic_age_bucket":"adult","appointment_handling":"transfer","appointment_receiving_member_id":{}}})",
                   a, fam, b, live),
       400, "that member is not available to receive appointments"},
      {"deleteMember",
       fmt::format(R"({{"member_id":{},"family_id":{},"order_handling":"DELETE_FAMILY","classic_age_bucket":"adult",)"
                   R"("appointment_handling":"transfer"}})",
                   b, fam),
       409, ""},
      // Failures of the server and bare answers.
      {"moveMember", fmt::format(R"({{"member_id":{},{},"dest_family_id":{},"classic_age_bucket":"adult"}})", a, move,
                                 fixture::freshID()),
       500, ""},
      {"moveMember", "", 400, ""},
      {"deleteMember", "", 400, ""},
      {"mergeFamilies", "[1]", 400, ""},
      {"restoreMember", fmt::format(R"({{"member_id":{}}})", foreignMember), 403, ""},
      {"restoreFamily", fmt::format(R"({{"family_id":{}}})", theirs), 403, ""},
  };
  // One digest spans the whole table. It shows that some case wrote something, but not which one;
  // to find it, compare inside the loop.
  const int64_t before = digest();
  for (const auto& c : cases) {
    // The cases run one after another on the same rows, which works because none of them may
    // change anything. staff_ holds every permission in fb_, so no refusal comes from a missing
    // grant there.
    auto r = call(staff_, "POST", c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " -> " << r.body;
    auto j = fixture::json(r);
    // This answer uses the key error with a code in place of error_message: deleting the whole
    // household leaves nobody to take the appointments.
    if (c.status == 409) {
      EXPECT_EQ(j["error"], "no_household_to_transfer_to") << r.body;
    } else if (!c.text.empty() && j.contains("field")) {
      // The only case with both an expected text and a field is the one naming an unavailable
      // receiver for appointments, so the field name can be fixed here.
      EXPECT_EQ(j["message"], c.text) << r.body;
      EXPECT_EQ(j["field"], "appointment_receiving_member_id");
    } else if (!c.text.empty()) {
      EXPECT_EQ(j["error_message"], c.text) << c.route << " " << c.body;
    } else if (c.status != 409) {
      EXPECT_TRUE(r.body.empty()) << c.route << " " << r.body;
    }
  }
  EXPECT_EQ(digest(), before);
}

TEST_F(FamilyOperations, PartialMergeDeletingTheLoserCancelsItsStayingMembersAppointments) {
  const int64_t mainFam = family("Hub", 1, 0, 50, 50);
  const int64_t loser = family("Spoke", 2, 0, 50, 50);
  member(mainFam, "Kat");
  const int64_t moves = member(loser, "Mo");
  const int64_t stays = member(loser, "Sy");
  const int64_t moving = appointment(loser, moves, uniqueName("M"));
  const int64_t staying = appointment(loser, stays, uniqueName("S"));
  // Only Mo is selected, so the order mode must be moved_members, as "all" is refused for a
  // partial merge. His bucket has to be given because the household stores counts and not which
  // member is the adult.
  ordered_json req = {{"main_family_id", mainFam},
                      {"losing_family_id", loser},
                      {"member_ids_to_move", ordered_json::array({moves})},
                      {"orders_mode", "moved_members"},
                      {"delete_losing_family", true},
                      {"classic_age_buckets", {{std::to_string(moves), "adult"}}},
                      {"dry_run", true}};
  auto blocked = call(noDelete_, "POST", "mergeFamilies", req.dump());
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(fixture::json(blocked)["error_message"],
            "Deleting the losing family as part of a merge requires the Delete Family permission");
  auto dry = ok(staff_, "mergeFamilies", req);
  // Just Sy's appointment is counted. Mo's follows him to the main household and needs no
  // decision.
  EXPECT_EQ(dry["summary"]["open_appointment_count"], 1);
  EXPECT_EQ(dry["summary"]["warnings"][0]["code"], "MEMBERS_SOFT_DELETED_WITH_FAMILY");
  // The detail gives the staying member's first name and the household's last name.
  EXPECT_EQ(dry["summary"]["warnings"][0]["detail"], "Sy Spoke");
  req["dry_run"] = false;
  auto done = ok(staff_, "mergeFamilies", req);
  EXPECT_EQ(done["staying_member_ids"], ordered_json::array({stays}));
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.appointments WHERE id = ?", moving), mainFam);
  // The request says nothing about appointments, and cancelling is what happens then, as the audit
  // text below also records.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND status = 'cancelled' AND "
                      "cancel_reason = 'member_deleted'",
                      staying),
            1);
  // Deleting the losing household in a merge also deletes the members who stay in it. Deleting a
  // household through deleteMember is different: there the other members stay live inside it.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ? AND deleted_at IS NOT NULL", stays), 1);
  // The main household's 1 adult plus Mo from his bucket. Sy's share of the losing household's 2
  // adults is not added.
  EXPECT_EQ(t().count("SELECT Adults FROM `{s}`.family WHERE id = ?", mainFam), 2);
  const std::string msg = lastAudit("MERGE_FAMILIES");
  EXPECT_NE(msg.find(fmt::format(" losing_family_soft_deleted={}; members_soft_deleted_with_family=[{}]; "
                                 "warnings=[MEMBERS_SOFT_DELETED_WITH_FAMILY]; appointment_handling=cancel "
                                 "appointments=[{}]",
                                 loser, stays, staying)),
            std::string::npos)
      << msg;
}

TEST_F(FamilyOperations, TheFanOutRescoresBothHouseholdsAfterACommit) {
  const int64_t src = family("Ward", 2, 0, 50, 50);
  const int64_t dst = family("Quill", 1, 0, 50, 50);
  // Gives the destination the same last name and address as the household inserted next.
  t().exec("UPDATE `{s}`.family SET Address = '9 Elm St' WHERE id = ?", dst);
  // This household takes no part in the move, so the normalized name and address columns are
  // written by hand here; the family() helper does not fill them.
  const int64_t twin = t().exec(
      "INSERT INTO `{s}`.family (fbID, LastName, Address, Adults, lastNameNormalized, lastNameSoundex, "
      "addressNormalized) VALUES (?, 'Quill', '9 Elm St', 2, 'quill', 'Q400', '9 elm st')",
      fb_);
  t().exec("INSERT INTO `{s}`.members (FamilyID, FirstName, firstNameNormalized) VALUES (?, 'Zed', 'zed')", twin);
  // Once Zed moves, the destination and its twin share a first name as well as last name and
  // address. The pair must then appear among the duplicate candidates.
  const int64_t zed = member(src, "Zed");
  member(src, "Yan");
  ok(staff_, "moveMember",
     {{"member_id", zed}, {"source_family_id", src}, {"dest_family_id", dst}, {"order_handling", "MOVE_WITH_MEMBER"},
      {"classic_age_bucket", "adult"}});
  // Declared outside the lambda so that the last count read can still be checked after the wait.
  // The rescoring may finish after the response has been sent, so a single read could come too
  // early.
  int64_t pairs = 0;
  testsupport::eventually(
      [&] {
        // A pair is looked up with the smaller id as familyA, whichever household was created
        // first.
        pairs = t().count("SELECT COUNT(*) FROM `{s}`.family_duplicate_candidates WHERE familyA = ? AND familyB = ?",
                          std::min(dst, twin), std::max(dst, twin));
        return pairs != 0;
      },
      std::chrono::milliseconds(50));
  // Polling stops at the first non-zero count, so this catches both a pair that never appeared and
  // one stored twice.
  EXPECT_EQ(pairs, 1);
}

// The current month in UTC, 1-12.
int currentMonth() {
  // year_month_day converts only from whole days, so the time is first rounded down to its UTC
  // day.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(base::Now())};
  return static_cast<int>(static_cast<unsigned>(d.month()));
}

TEST_F(FamilyOperations, DateOfBirthCountingDerivesCountsAndTheTemplatesQuota) {
  // Must come first, because the categories, the template and the households below are all created
  // for the new fb_.
  switchTo("require_member_dob = 1");
  // The minimum ages split the members: Ann and Bea, born 1980 and 1990, count as adults, and Kid,
  // born 2018, counts as a child below 18.
  t().exec("INSERT INTO `{s}`.point_categories (fb_id, name, family_field, min_age, sort_order) VALUES "
           "(?, 'Kids', 'children', 0, 1), (?, 'Grown', 'adults', 18, 2)",
           fb_, fb_);
  // Months count from 0 in this table, hence the - 1; the tiered rules in the next test count from
  // 1. The quota is 10 + 20 for each adult + 5 for each child.
  t().exec("INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase, active) "
           "VALUES (?, ?, 10, 20, 5, 1, 0, 1)",
           fb_, currentMonth() - 1);
  // Stored counts that the dates of birth overrule.
  const int64_t src = family("Dob", 5, 5, 999, 999);
  const int64_t dst = family("Dest", 0, 0, 0, 0);
  t().exec("UPDATE `{s}`.members SET date_of_birth = '1980-02-02' WHERE id = ?", member(src, "Ann"));
  const int64_t kid = member(src, "Kid");
  t().exec("UPDATE `{s}`.members SET date_of_birth = '2018-06-01' WHERE id = ?", kid);
  member(src, "Undated");
  t().exec("UPDATE `{s}`.members SET date_of_birth = '1990-03-03' WHERE id = ?", member(dst, "Bea"));
  // Kid's order of 7 goes along with the move, so it must lower the destination's balance and not
  // the source's.
  order(src, kid, now_ - 40, 7);
  order(src, kid, now_ - 400 * 86400, 50);  // last year's: in neither period
  ordered_json req = {{"member_id", kid},          {"source_family_id", src},
                      {"dest_family_id", dst},     {"order_handling", "MOVE_WITH_MEMBER"},
                      {"classic_age_bucket", "Adult"}};  // ignored under date-of-birth counting
  auto done = ok(staff_, "moveMember", req);
  const auto& s = done["summary"];
  // The counts come from dates of birth, so no bucket is asked for or echoed. That is why "Adult",
  // refused elsewhere for its capital letter, does no harm here.
  EXPECT_EQ(s["requires_age_bucket"], false);
  EXPECT_FALSE(s.contains("classic_age_buckets"));
  const auto& srcAfter = s["source"]["after"];
  EXPECT_EQ(srcAfter["adults"], 1);
  EXPECT_EQ(srcAfter["children"], 0);
  EXPECT_EQ(srcAfter["member_count"], 2);  // the undated member counts as a member only
  // Only Ann is counted: 10 + 20 = 30, replacing the stored 999. Kid's order has left the
  // household, so the balance is the full 30.
  EXPECT_EQ(srcAfter["monthly_points"], 30.0);
  EXPECT_EQ(srcAfter["points_available"], 30.0);
  const auto& dstAfter = s["destination"]["after"];
  EXPECT_EQ(dstAfter["adults"], 1);
  EXPECT_EQ(dstAfter["children"], 1);
  // Bea and Kid: 10 + 20 + 5 = 35. Kid's order of this period leaves 35 - 7 = 28, and the old
  // order of 50 takes nothing.
  EXPECT_EQ(dstAfter["monthly_points"], 35.0);
  EXPECT_EQ(dstAfter["points_available"], 28.0);
  expectStored(src, srcAfter);
  expectStored(dst, dstAfter);
}

TEST_F(FamilyOperations, TieredPointsReprojectBothQuotas) {
  switchTo("use_tiered_points = 1");
  const int64_t adults = t().exec(
      "INSERT INTO `{s}`.point_categories (fb_id, name, family_field, sort_order) VALUES (?, 'Adults', 'adults', 1)",
      fb_);
  const int64_t kids = t().exec(
      "INSERT INTO `{s}`.point_categories (fb_id, name, family_field, sort_order) VALUES (?, 'Kids', 'children', 2)",
      fb_);
  // The threshold says from which person a rate applies: the first adult brings 30, the second 20,
  // and the child 10. Months count from 1 here.
  t().exec("INSERT INTO `{s}`.tiered_point_rules (category_id, month, threshold, points_per_person) VALUES "
           "(?, ?, 1, 30), (?, ?, 2, 20), (?, ?, 1, 10)",
           adults, currentMonth(), adults, currentMonth(), kids, currentMonth());
  // The stored quotas already follow the rules: 30 + 20 + 10 = 60 for this household and 30 for
  // the single adult of the other.
  const int64_t src = family("Tier", 2, 1, 60, 60);
  const int64_t dst = family("Other", 1, 0, 30, 30);
  const int64_t mover = member(src, "Max");
  const int64_t stay = member(src, "Stay");
  member(dst, "Dee");
  const int64_t o = order(src, mover, now_ - 30, 12);
  // No receiving member is named, so the order keeps its link to Max, who still lives in the
  // source. The destination's balance becomes 30 - 12 = 18.
  auto done = ok(staff_, "moveOrder", {{"order_id", o}, {"dest_family_id", dst}});
  EXPECT_EQ(done["summary"]["source"]["after"]["points_available"], 60.0);
  EXPECT_EQ(done["summary"]["destination"]["after"]["points_available"], 18.0);
  // Max's only order already belongs to the destination, so APPLY_TO_MEMBER has none to hand to
  // Stay.
  auto moved = ok(staff_, "moveMember",
                  {{"member_id", mover},
                   {"source_family_id", src},
                   {"dest_family_id", dst},
                   {"order_handling", "APPLY_TO_MEMBER"},
                   {"receiving_member_id", stay},
                   {"classic_age_bucket", "adult"}});
  // Source: 1 adult (30) and 1 child (10); destination: 2 adults (30 + 20), its moved order spent.
  EXPECT_EQ(moved["summary"]["source"]["after"]["monthly_points"], 40.0);
  // Nothing is spent in the source any more, so its balance equals the new quota. The destination
  // has 50 - 12 = 38.
  EXPECT_EQ(moved["summary"]["source"]["after"]["points_available"], 40.0);
  EXPECT_EQ(moved["summary"]["destination"]["after"]["monthly_points"], 50.0);
  EXPECT_EQ(moved["summary"]["destination"]["after"]["points_available"], 38.0);
  expectStored(src, moved["summary"]["source"]["after"]);
  expectStored(dst, moved["summary"]["destination"]["after"]);
}

// Waits until another connection of ours runs a household lock (the server's commit, waiting for
// the row this test holds); the server gives up on a statement after a few seconds.
TEST_F(FamilyOperations, ACheckoutDuringAMoveKeepsItsSpendAndMergesOnTwoServersMoveOnce) {
  const int64_t src = family("Race", 2, 0, 100, 100);
  const int64_t dst = family("Goal", 1, 0, 50, 50);
  const int64_t mover = member(src, "Mia");
  const int64_t stays = member(src, "Sam");
  member(dst, "Dan");

  // A checkout holds the source's row while the move commits; the move waits and then sees it.
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto checkout = (*db)->Begin();
  ASSERT_TRUE(checkout);
  // Takes the row lock that the move also needs, so the move has to wait until this transaction
  // ends. This connection does not fill `{s}`, so the schema name is formatted in.
  ASSERT_TRUE(checkout->Query(fmt::format("SELECT id FROM `{}`.family WHERE id = ? FOR UPDATE", t().schema()), src));
  testsupport::HttpResponse moved;
  // The request blocks until the checkout commits, so it needs a thread of its own. Its answer is
  // written there and must not be read before the join.
  std::thread move([&] {
    moved = call(staff_, "POST", "moveMember",
                 ordered_json{{"member_id", mover},
                              {"source_family_id", src},
                              {"dest_family_id", dst},
                              {"order_handling", "MOVE_WITH_MEMBER"},
                              {"classic_age_bucket", "adult"}}
                     .dump());
  });
  // Confirms that the server really is waiting for the household's row; without that the move
  // could simply run after the checkout and prove nothing. The result is checked with EXPECT so
  // that the test still goes on to commit and join.
  const bool waited = testsupport::awaitRowLockWait(t().schema(), "family");
  EXPECT_TRUE(waited);
  // The spend belongs to Sam, who is not moving, so it must stay with the source household.
  ASSERT_TRUE(checkout->Exec(
      fmt::format("INSERT INTO `{}`.pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 25, ?)",
                  t().schema()),
      src, now_ - 5, stays));
  ASSERT_TRUE(checkout->Exec(
      fmt::format("UPDATE `{}`.family SET PointsAvailable = PointsAvailable - 25 WHERE id = ?", t().schema()), src));
  ASSERT_TRUE(checkout->Commit());
  move.join();
  ASSERT_EQ(moved.status, 200) << moved.body;
  // 100 - 25 = 75. A move that had read the orders before it got the lock would have stored 100
  // and lost the checkout's spend.
  EXPECT_EQ(t().count("SELECT CAST(PointsAvailable AS SIGNED) FROM `{s}`.family WHERE id = ?", src), 75);

  // Two merges of one losing household at once: its member and order move once.
  const int64_t o = order(dst, mover, now_ - 7, 4);
  // By now the losing household holds Dan and Mia and has 2 stored adults, 1 + Mia from her
  // bucket.
  const int64_t mainFam = family("Keep", 1, 0, 40, 40);
  member(mainFam, "Kai");
  const ordered_json merge = {{"main_family_id", mainFam}, {"losing_family_id", dst}, {"orders_mode", "all"},
                              {"delete_losing_family", true}};
  // The second one through another server process on the same stores.
  testsupport::ServerProcess other(t().serverOptions());
  ASSERT_TRUE(other.ready()) << other.stderrText();
  testsupport::HttpResponse first, second;
  // The two servers share no memory, so only locks in the database can keep the merges apart.
  // Which one comes first is left open, and the checks below hold either way.
  std::thread a([&] { first = call(staff_, "POST", "mergeFamilies", merge.dump()); });
  std::thread b([&] {
    second = householdtest::callAs(other.publicPort(), staff_.session, "POST",
                                   fmt::format("/api/{}/familyOperations/mergeFamilies", fb_), merge.dump());
  });
  a.join();
  b.join();
  // The merge that comes second finds nothing left to move and still succeeds.
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  // Kai, Dan and Mia.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND deleted_at IS NULL", mainFam), 3);
  EXPECT_EQ(t().count("SELECT familyID FROM `{s}`.pointHistory WHERE id = ?", o), mainFam);
  // 1 + the loser's 2 stored adults, once.
  EXPECT_EQ(t().count("SELECT Adults FROM `{s}`.family WHERE id = ?", mainFam), 3);
  // Both merges are logged, including the one that moved nothing. The food bank belongs to this
  // test alone, so no other merge is counted.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = 'MERGE_FAMILIES'", fb_),
            2);
}

// A restore of a member meeting a checkout of its household, 20 rounds on two connections: the
// checkout holds the household's row when the restore comes to it, and the balance the restore
// recomputes counts the order that the checkout committed meanwhile.
TEST_F(FamilyOperations, ARestoreAfterACheckoutCountsItsOrder) {
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  // Every round uses a new household, so no balance or lock carries over. The connection is
  // shared, and each round begins its own transaction on it.
  for (int round = 0; round < 20; ++round) {
    const int64_t fam = family("Back", 2, 0, 60, 60);
    member(fam, "Kit");
    const int64_t gone = member(fam, "Lou");
    // Marked as deleted directly in the table, so the household's counts and balance stay as they
    // were stored.
    t().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);

    auto checkout = (*db)->Begin();
    ASSERT_TRUE(checkout);
    ASSERT_TRUE(checkout->Query(fmt::format("SELECT id FROM `{}`.family WHERE id = ? FOR UPDATE", t().schema()), fam));
    // The order is written but not yet committed when the restore starts, so other connections
    // cannot normally see it.
    ASSERT_TRUE(checkout->Exec(
        fmt::format("INSERT INTO `{}`.pointHistory (familyID, time, pointsSpent) VALUES (?, ?, 10)", t().schema()), fam,
        now_ - 5));
    ASSERT_TRUE(checkout->Exec(
        fmt::format("UPDATE `{}`.family SET PointsAvailable = PointsAvailable - 10 WHERE id = ?", t().schema()), fam));
    testsupport::HttpResponse restored;
    std::thread restore([&] { restored = call(staff_, "POST", "restoreMember", ordered_json{{"member_id", gone}}.dump()); });
    // Only a restore that is seen waiting shows anything, so the result is kept and checked below,
    // once the lock is released and the thread has ended.
    const bool waited = testsupport::awaitRowLockWait(t().schema(), "family");
    ASSERT_TRUE(checkout->Commit());
    restore.join();
    ASSERT_TRUE(waited) << "round " << round;
    ASSERT_EQ(restored.status, 200) << restored.body;
    // Compares quota with balance instead of fixed figures, so it holds for whatever quota the
    // restore stores. A restore that missed the checkout's order would give 0.
    EXPECT_EQ(t().count("SELECT CAST(MonthlyPoints - PointsAvailable AS SIGNED) FROM `{s}`.family WHERE id = ?", fam), 10)
        << "round " << round;
  }
}

}  // namespace family_operations_routes_test
