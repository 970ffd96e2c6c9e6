// A household deletion through the real binary cancels its members' open appointments in its own
// transaction and names them in its audit entry; on a schema without the appointments table the
// deletion still goes through.
#include <gtest/gtest.h>

#include "appointments/appt_world.h"
#include "support/http_client.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using appttest::world;

constexpr int64_t kDeleteFamily = 26;

class HouseholdDeletion : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // The SELECT reads familyID from the member's own row, so appointment and household always
  // agree; a member id that matches no row would insert nothing. The result of exec serves the
  // tests as the new appointment's id.
  static int64_t book(int64_t fb, int64_t type, int64_t member, int hour, const std::string& code,
                      const std::string& status = "scheduled") {
    const auto start = onDay(tomorrowUTC(), hour, 0);
    // Eight values bind in order: food bank, type, start, end, local date, status and day code in
    // the select list, then the member id in the WHERE clause. The member and family columns come
    // from the selected row and take no placeholder.
    return world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, created_at, updated_at) SELECT ?, ?, id, FamilyID, ?, ?, ?, ?, "
        "'staff', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM `{s}`.members WHERE id = ?",
        fb, type, start, start + std::chrono::minutes(15), dateText(tomorrowUTC()), status, code, member);
  }
};

TEST_F(HouseholdDeletion, CancelsTheMembersOpenAppointmentsAndNamesThemInTheAudit) {
  auto t = world().tenant({kDeleteFamily});
  const int64_t type = appttest::type(t.fb);
  const int64_t household = world().household(t.fb);
  const int64_t ann = member(household, "Ann", fixture::uniqueName("ann") + "@example.org");
  const int64_t bo = member(household, "Bo");
  // The 16:00 appointment is inserted before the 9:00 one, and the 11:00 one follows. The audit
  // entry is expected to list 9:00, 11:00, 16:00, so a list in insertion order would fail.
  const int64_t third = book(t.fb, type, bo, 16, "A3"), first = book(t.fb, type, ann, 9, "A1");
  // A member who has already checked in still counts as open, so this one must be cancelled along
  // with the scheduled ones.
  const int64_t second = book(t.fb, type, bo, 11, "A2", "checked_in");
  // Two controls that must survive: a finished appointment of a deleted member, and an open one of
  // another household in the same food bank. The second would be lost if the cancellation went by
  // food bank alone.
  const int64_t done = book(t.fb, type, ann, 8, "A4", "completed");
  const int64_t neighbour = book(t.fb, type, member(world().household(t.fb), "Cy"), 10, "A5");

  auto res = world().client(t.staff).call("DELETE", fmt::format("/api/{}/family/{}", t.fb, household));
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id IN (?, ?, ?) AND status = 'cancelled' "
                          "AND cancelled_by = 'system' AND cancel_reason = 'member_deleted'",
                          first, second, third),
            3);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id IN (?, ?) AND status <> 'cancelled'", done,
                          neighbour),
            2);
  // The message is compared whole, so a missing id, another order or an extra appointment leaves
  // the count at 0, and a second identical entry would make it 2.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = 'DELETE' AND "
                          "message = ?",
                          t.fb,
                          fmt::format("Deleted family {} in foodbank {} appointment_handling=cancel appointments=[{},{},{}]",
                                      household, t.fb, first, second, third)),
            1);
}

TEST(HouseholdDeletionWithoutAppointments, GoesThroughWhenTheTableIsMissing) {
  fixture::World& bare = worldWithoutAppointmentsTable();
  FB_REQUIRE_WORLD(bare);
  bare.startServer();
  ASSERT_TRUE(bare.serverReady()) << bare.serverOutput();
  auto t = bare.tenant({kDeleteFamily});
  const int64_t household = bare.household(t.fb);
  // The household gets a member, so the deletion has somebody whose appointments it would have to
  // look for in the absent table.
  bare.exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ann', ?)", household);
  auto res = bare.client(t.staff).call("DELETE", fmt::format("/api/{}/family/{}", t.fb, household));
  EXPECT_EQ(res.status, 204) << res.body;
  // The deletion is a soft one: the family row stays and only gets its deleted_at set.
  EXPECT_EQ(bare.count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND deleted_at IS NOT NULL", household), 1);
  // Without the table the message ends after the food bank. Equality also rules out an
  // appointment_handling suffix with an empty list.
  EXPECT_EQ(bare.count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND message = ?", t.fb,
                       fmt::format("Deleted family {} in foodbank {}", household, t.fb)),
            1);
  bare.stopServer();
}

}  // namespace
}  // namespace appttest
