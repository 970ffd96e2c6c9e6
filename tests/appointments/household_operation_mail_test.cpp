// The household operations' appointment e-mails, in-process through the replaceable sender: a
// member deletion that cancels sends after its commit; one that is refused sends nothing and
// leaves the appointment as it was.
#include <gtest/gtest.h>

#include "appointments/appointment_booking.h"
#include "appointments/appt_mail.h"
#include "appointments/appt_world.h"
#include "householdOperations/familyOperations.h"
#include "support/eventually.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

class HouseholdOperationMail : public fixture::WorldTest<"appointments"> {};

TEST_F(HouseholdOperationMail, DeleteMemberMailsAfterItsCommitAndNotWhenRefused) {
  Recorder rec;
  const int64_t fb = appttest::foodbank();
  const int64_t type = appttest::type(fb, {.name = "Pickup", .prefix = "H", .maxOverlap = 9, .maxOpen = 9});
  appttest::window(fb, 0, -1, "08:00", "18:00");
  const int64_t household = world().household(fb);
  const std::string email = fixture::uniqueName("leaving") + "@example.org";
  const int64_t leaving = appttest::member(household, "Ann", email);
  const int64_t staying = appttest::member(household, "Bo", "");
  auto booked = appointments::BookAppointment({.FoodbankID = fb,
                                               .TypeID = type,
                                               .MemberID = leaving,
                                               .ScheduledAtUTC = onDay(tomorrowUTC(), 10, 0),
                                               .Source = "staff",
                                               .CreatedByVolID = 1});
  ASSERT_TRUE(booked) << booked.error().message;
  // The booking's own confirmation goes out first.
  const size_t afterBooking = rec.await(email, 1).size();
  ASSERT_EQ(afterBooking, 1u);

  householdOperations::DeleteMemberInput in;
  in.MemberID = leaving;
  in.FamilyID = household;
  in.OrderHandling = "APPLY_TO_MEMBER";
  in.ReceivingMemberID = staying;
  in.ClassicAgeBucket = "adult";
  in.AppointmentHandling = "transfer";
  in.AppointmentReceivingMemberID = staying + 100000;  // nobody: refused inside the transaction
  const auto ctx = logging::Context::Background();
  auto refused = householdOperations::DeleteMember(ctx, fb, 7, "", in, /*dryRun=*/false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(appointments::asAppointmentFieldError(refused.error())) << refused.error().message;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND status = 'scheduled'", booked->ID),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ? AND deleted_at IS NULL", leaving), 1);

  in.AppointmentHandling = "cancel";
  auto done = householdOperations::DeleteMember(ctx, fb, 7, "", in, /*dryRun=*/false);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->Committed);
  std::vector<Sent> cancelled;
  testsupport::eventually(
      [&] {
        for (const auto& s : rec.to(email)) {
          if (s.templateName == "AppointmentCancelledByFoodbank") cancelled.push_back(s);
        }
        return !cancelled.empty();
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(cancelled.size(), 1u);
  // The refused attempt sent nothing of its own: the booking's and the cancellation's are all.
  EXPECT_EQ(rec.to(email).size(), afterBooking + 1);
}

}  // namespace
}  // namespace appttest
