// Appointment e-mails recorded through the replaceable sender, each template once through the
// SMTP sink and the SES fakes, and the reminder job with a shifted clock.
#include <gtest/gtest.h>

#include <thread>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_email.h"
#include "appointments/appt_mail.h"
#include "appointments/appt_world.h"
#include "appointments/reminders.h"
#include "base/clock.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "messaging/appointment_delivery.h"
#include "support/mail_services.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using namespace appointments;
using namespace std::chrono_literals;
using appttest::world;

// The clock offset belongs to the process, not to a test, so the tests here shift it through
// setNow and TearDown puts it back. Without that, the next test in the same binary would start on
// a shifted clock.
class AppointmentMail : public fixture::WorldTest<"appointments"> {
 protected:
  void TearDown() override { base::SetOffsetForTest(0ns); }
  // Subtracting the real time floored to whole seconds leaves the shifted clock at `when` plus the
  // current fraction of a second. With a real time of 10:00:00.4 and `when` 08:00:00 it reads
  // 08:00:00.4, and it runs on from there.
  static void setNow(Time when) {
    base::SetOffsetForTest(when - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  struct Place {
    int64_t fb = 0, type = 0, household = 0, member = 0;
    std::string email;
  };
  // The odd values are deliberate: the padded " Ann " must come out as "Ann" and the empty City
  // must leave its gap in the address. The e-mail is unique per call, so what a recorder holds for
  // it belongs to this place alone.
  static Place place(const std::string& tz = "America/New_York") {
    Place p;
    p.fb = appttest::foodbank(tz);
    world().exec("UPDATE `{s}`.foodbank SET Name = 'North Pantry', Address = '1 Main St', City = '', PostalCode = "
                 "'K1A', Phone = '555-0100' WHERE id = ?",
                 p.fb);
    p.type = appttest::type(p.fb, {.name = "Shopping", .prefix = "S", .duration = 30, .maxOverlap = 9, .maxOpen = 9});
    appttest::window(p.fb, 0, -1, "08:00", "18:00");
    p.household = world().household(p.fb);
    p.email = fixture::uniqueName("client") + "@example.org";
    p.member = appttest::member(p.household, " Ann ", p.email);
    return p;
  }
  // A refused booking is reported without stopping the test and yields a default Appointment, so
  // the checks after it may fail as a consequence; read the first failure first.
  static Appointment book(const Place& p, Time start, std::string source = "staff") {
    auto a = BookAppointment({.FoodbankID = p.fb,
                              .TypeID = p.type,
                              .MemberID = p.member,
                              .ScheduledAtUTC = start,
                              .Source = std::move(source),
                              .CreatedByVolID = 1});
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a ? *a : Appointment{};
  }
};

TEST_F(AppointmentMail, EngineChangesMailTheRecipientWithTheRecord) {
  Recorder rec;
  Place p = place();
  setNow(appttest::at("America/New_York", 2026, 3, 2, 8, 0));
  Appointment a = book(p, appttest::at("America/New_York", 2026, 3, 3, 9, 30));
  // The number given to await is the running total for this address, not the number of new
  // messages. Each step below therefore asks for one more and looks at the last entry.
  auto sent = rec.await(p.email, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].templateName, "AppointmentConfirmationV2");
  EXPECT_EQ(sent[0].subject, "Your appointment at North Pantry on Tuesday, March 3 at 9:30 AM");
  const auto& d = sent[0].data;
  EXPECT_EQ(d.FirstName, "Ann");
  EXPECT_EQ(d.FoodbankAddress, "1 Main St, , K1A") << "an empty city keeps its place";
  EXPECT_EQ(d.FoodbankPhone, "555-0100");
  EXPECT_EQ(d.AppointmentType, "Shopping");
  EXPECT_EQ(d.DayCode, a.DayCode);
  EXPECT_EQ(d.TimezoneName, "America/New_York");
  EXPECT_EQ(d.DurationMinutes, 30);
  EXPECT_NE(d.ManageURL.find("/appointments/manage?token="), std::string::npos) << "a scheduled one links to itself";

  // The move is from 9:30 AM to 2:00 PM on the same day. The mail must name both, so the old start
  // has to be kept aside before the appointment is changed.
  ASSERT_TRUE(RescheduleAppointment(p.fb, a.ID, appttest::at("America/New_York", 2026, 3, 3, 14, 0), "volunteer", 1));
  sent = rec.await(p.email, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].templateName, "AppointmentRescheduledV2");
  EXPECT_EQ(sent[1].data.OldScheduledLocal, "Tuesday, March 3 at 9:30 AM");
  EXPECT_EQ(sent[1].data.ScheduledLocal, "Tuesday, March 3 at 2:00 PM");

  ASSERT_TRUE(CancelAppointment(p.fb, a.ID, "volunteer", 1, {}));
  sent = rec.await(p.email, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].templateName, "AppointmentCancelled");
  EXPECT_EQ(sent[2].data.ManageURL, "") << "a cancelled appointment carries no link";

  // A system cancel with a reason mails nobody from here; a guest booking gets no confirmation.
  Appointment b = book(p, appttest::at("America/New_York", 2026, 3, 3, 10, 0));
  // Waiting for message four here fixes the order: the confirmation of `b` sits at index 3 before
  // the undo below can mail anything.
  rec.await(p.email, 4);
  // The total of five further down is what proves this cancel silent: four messages up to here
  // plus one for the reinstatement.
  ASSERT_TRUE(CancelAppointment(p.fb, b.ID, "system", std::nullopt, {.Reason = "member_deleted"}));
  // An undo is accepted only on the local date the appointment was booked for, so the clock moves
  // from March 2 to March 3 first.
  setNow(appttest::at("America/New_York", 2026, 3, 3, 8, 0));
  ASSERT_TRUE(UndoToScheduled(p.fb, b.ID, 1));
  sent = rec.await(p.email, 5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].templateName, "AppointmentConfirmationV2");
  EXPECT_EQ(sent[4].templateName, "AppointmentReinstated");
  EXPECT_EQ(sent[4].subject, "Your appointment is back on");

  auto guest = BookAppointment({.FoodbankID = p.fb, .TypeID = p.type,
                                .ScheduledAtUTC = appttest::at("America/New_York", 2026, 3, 3, 11, 0), .Source = "guest"});
  ASSERT_TRUE(guest);
  const std::string guestEmail = fixture::uniqueName("guest") + "@example.org";
  world().exec("INSERT INTO `{s}`.appointment_guest_details (appointment_id, verified_email) VALUES (?, ?)", guest->ID,
               guestEmail);
  // The booking has no member, so the address comes from the guest details row inserted just
  // above, and the greeting falls back to "there" because no first name is known.
  EXPECT_EQ(AppointmentRecipientEmail(&*guest), std::pair(guestEmail, true));
  EXPECT_EQ(appointmentRecipientFirstName(*guest), "there");
  ASSERT_TRUE(SendAppointmentCancelled(*guest));
  EXPECT_EQ(rec.to(guestEmail).size(), 1u) << "only the explicit send, no confirmation for a guest booking";
}

// Each of the eleven templates once through SMTP (file template) and once through SES (stored one).
TEST_F(AppointmentMail, EveryTemplateGoesOutBySMTPAndBySES) {
  using namespace fixture::fakes;
  if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks the mail fakes";
  ::chdir(FB_SOURCE_DIR);
  useTestAWSCredentials();
  SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  sink.configure();
  SESv2Emulator emu;
  ASSERT_TRUE(emu.ok());
  FakeSESv1 v1;
  ::setenv("SES_SENDER_EMAIL", "noreply@foodbank.test", 1);
  // Both passes loop over these names. They are also the file names under templates/AmazonSES and
  // the Name inside those files, so a renamed template must change in all of these places.
  const std::vector<std::string> names = {
      "AppointmentConfirmationV2",      "AppointmentCancelled",     "AppointmentPickupCancelledRebook",
      "AppointmentRescheduledV2",       "AppointmentReinstated",    "AppointmentReminderV2",
      "AppointmentFulfillmentChanged",  "AppointmentCancelledByFoodbank", "AppointmentTransferredV2",
      "AppointmentGuestCode",           "AppointmentLookupLink"};
  foodbanks::FoodBank fb;
  fb.Name = "North Pantry";
  fb.Email = "desk@foodbank.test";
  AppointmentEmailData d{.FoodbankName = "North Pantry", .FirstName = "Ann", .DayCode = "S4",
                         .ScheduledLocal = "Tuesday, March 3 at 9:30 AM", .Code = "123456"};
  // The first pass runs with SES off, so every delivery has to go through the sink.
  useSES(false, nullptr);
  for (const auto& n : names) {
    // A fresh recipient per template makes lastTo return this template's message and not one left
    // by the previous turn.
    const std::string to = fixture::uniqueName("smtp") + "@example.org";
    auto sent = messaging::deliverAppointmentEmail(n, to, fb, "Subject " + n, d);
    ASSERT_TRUE(sent) << n << ": " << sent.error().message << "\nthe sink said: " << sink.log();
    auto m = sink.lastTo(to);
    ASSERT_TRUE(m) << n;
    const std::string raw = m->dump();
    EXPECT_NE(raw.find("Subject " + n), std::string::npos) << n;
    EXPECT_NE(raw.find("Ann"), std::string::npos) << n << ": the record fills the file template";
  }
  std::vector<std::string> stored;
  for (const auto& n : names) {
    auto j = nlohmann::ordered_json::parse(readFile(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES/" + n + ".json"));
    // The file name is what the loop looks up, while the name inside is the one the file declares
    // for the stored template; if they differed, sending by name would miss it.
    EXPECT_EQ(j["Name"], n);
    ASSERT_TRUE(emu.createTemplate(n, j["Subject"], j["Html"])) << n;
    stored.push_back(n);
  }
  // SES is stood in for by two fakes: `v1` answers which templates are stored, `emu` holds their
  // bodies and takes the mail. Both need filling before the deliveries, as an empty list in `v1`
  // alone is enough to send delivery down the SMTP path.
  v1.setTemplates(stored);
  useSES(true, &v1, emu.url());
  // Counting from here keeps the check right even if the emulator already holds mail.
  const size_t before = emu.emails().size();
  for (const auto& n : names) {
    ASSERT_TRUE(messaging::deliverAppointmentEmail(n, fixture::uniqueName("ses") + "@example.org", fb, "ignored", d))
        << n;
  }
  auto emails = emu.emails();
  ASSERT_EQ(emails.size(), before + names.size());
  EXPECT_EQ(emails.back()["replyTo"], nlohmann::ordered_json({"desk@foodbank.test"}));
  // Without the stored template SES falls back to SMTP; without a dialer that fails.
  v1.setTemplates({});
  useSES(true, &v1, emu.url());
  ::unsetenv("OstrevanSMTPHost");
  // The reset follows the removal of the host variable, so the next delivery has to set up its
  // transport anew and finds no dialer. The sink configured earlier would otherwise be a possible
  // way out.
  messaging::internal::ResetTransportForTest();
  auto none = messaging::deliverAppointmentEmail(names[0], "x@example.org", fb, "s", d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no email dialer configured");
  // `v1` and `emu` are locals, so SES is switched off before they go out of scope and a later test
  // cannot reach them.
  useSES(false, nullptr);
}

// The reminder job with the clock shifted to where each reminder is due; never slept.
TEST_F(AppointmentMail, RemindersGoOncePerOffsetAndStartInsideTheirWindow) {
  Recorder rec;
  Place p = place("UTC");
  const Time start = appttest::at("UTC", 2026, 9, 10, 12, 0);
  // Half an hour ahead of the 24-hour mark is outside the ten-minute window, so at this point only
  // the confirmation is expected.
  setNow(start - 24h - 30min);
  Appointment a = book(p, start, "client");  // clients get the confirmation too; counted below
  // Confirmations and reschedule mails reach the same address, so reminders are picked out by
  // template name. The sizes checked below are running totals.
  auto reminders = [&] {
    std::vector<Sent> out;
    for (const auto& s : rec.to(p.email)) {
      if (s.templateName == "AppointmentReminderV2") out.push_back(s);
    }
    return out;
  };
  rec.await(p.email, 1);
  // Window edges of the built-in 24-hour rule: 10 minutes either side, both ends included.
  struct Edge {
    std::chrono::minutes before;
    size_t total;
  };
  // The edges run in this order on one appointment. At 24 h 11 min before the start it is a minute
  // too early and the total is 0; at 24 h 10 min the reminder goes out; at 23 h 50 min the window
  // is still open, but the claim already made keeps the total at 1.
  for (const Edge& e : {Edge{24h + 11min, 0}, Edge{24h + 10min, 1}, Edge{24h - 10min, 1}}) {
    setNow(start - e.before);
    SendAllAppointmentReminders("ticker");
    EXPECT_EQ(reminders().size(), e.total) << (e.before.count());
  }
  EXPECT_EQ(reminders()[0].subject, "Reminder: appointment tomorrow");
  EXPECT_EQ(reminders()[0].data.OffsetLabel, "tomorrow");
  // Two instances at once still send one e-mail for the 2-hour rule.
  setNow(start - 2h - 9min);
  std::thread other([] { SendAllAppointmentReminders("boot"); });
  SendAllAppointmentReminders("ticker");
  other.join();
  // A third run, after both threads have finished, must also find the claim and send nothing.
  SendAllAppointmentReminders("ticker");
  ASSERT_EQ(reminders().size(), 2u);
  EXPECT_EQ(reminders()[1].data.OffsetLabel, "in 2 hours");
  // Rows made by the built-in rules have no rule ID. There are two: one claim for the 24-hour
  // reminder and one for the 2-hour reminder, although four or more runs have passed over them.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_reminders WHERE appointment_id = ? AND "
                          "reminder_rule_id IS NULL",
                          a.ID),
            2);

  // A new start is reminded again; the old claims are superseded.
  setNow(start - 3h);
  ASSERT_TRUE(RescheduleAppointment(p.fb, a.ID, start + 30min, "volunteer", 1));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_reminders WHERE appointment_id = ? AND "
                          "superseded_at IS NOT NULL",
                          a.ID),
            2);
  // The new start is 12:30, so the clock reads 10:30, exactly two hours before. The 24-hour mark
  // of the new start is long past, which leaves one further reminder and a total of three.
  setNow(start + 30min - 2h);
  SendAllAppointmentReminders("ticker");
  EXPECT_EQ(reminders().size(), 3u);

  // Four tries inside the window, then the claim is kept and nobody tries again.
  Place q = place("UTC");
  const Time qStart = appttest::at("UTC", 2026, 9, 12, 12, 0);
  setNow(qStart - 48h);
  world().exec("INSERT INTO `{s}`.appointment_reminder_rules (foodbankID, offset_hours, email_enabled, sms_enabled, "
               "is_active, created_at, updated_at) VALUES (?, 48, 1, 0, 1, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
               q.fb);
  Appointment qa = book(q, qStart, "client");
  rec.await(q.email, 1);
  // The count of failed tries is kept in Redis under the appointment's ID and the offset. One left
  // there under the same ID would use up part of the four tries expected below.
  if (auto c = core::GetRedis()) (void)c->Del({fmt::format("foodbank:appointments:reminderfail:{}:48", qa.ID)});
  // While failing, the recorder still notes each attempt, which is why the tries can be counted
  // from what it holds for the address.
  rec.fail(true);
  // Six passes a minute apart, from 0 to 5 minutes after the reminder is due. Four of them try to
  // send and two do not, so it is the count of failures that ends the attempts.
  for (int pass = 0; pass < 6; ++pass) {
    setNow(qStart - 48h + std::chrono::minutes(pass));
    SendAllAppointmentReminders("ticker");
  }
  rec.fail(false);
  size_t tries = 0;
  for (const auto& s : rec.to(q.email)) tries += s.templateName == "AppointmentReminderV2" ? 1 : 0;
  EXPECT_EQ(tries, 4u);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_reminders WHERE appointment_id = ?", qa.ID), 1);
  // Only the 48-hour rule of that food bank: nothing at 24 hours.
  setNow(qStart - 24h);
  SendAllAppointmentReminders("ticker");
  tries = 0;
  for (const auto& s : rec.to(q.email)) tries += s.templateName == "AppointmentReminderV2" ? 1 : 0;
  EXPECT_EQ(tries, 4u);
}

}  // namespace
}  // namespace appttest
