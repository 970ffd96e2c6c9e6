// Open appointments of deleted members, through the functions the household operations call, in
// the caller's transaction: cancel and transfer with what they write, refuse and leave behind,
// what a rollback leaves (and that nothing goes out then), the events and e-mails after a commit,
// and a schema without the appointments table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "appointments/appointment_booking.h"
#include "appointments/appt_mail.h"
#include "appointments/appt_world.h"
#include "appointments/household_appointments.h"
#include "core/redis.h"
#include "core/relay.h"
#include "database/database.h"
#include "support/eventually.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using namespace appointments;
using appttest::world;

// The "AppointmentChanged" events the relay channel carries for one food bank: (id, event).
class RelayEvents {
 public:
  explicit RelayEvents(int64_t fb) : fb_(fb) {
    auto sub = core::connectToRedisNotificationRelay();
    EXPECT_TRUE(sub) << (sub ? "" : sub.error().message);
    if (!sub) return;
    sub_ = std::move(*sub);
    reader_ = std::thread([this] { read(); });
    // Subscribed once a probe of our own comes back.
    testsupport::eventually([this] {
      if (probed_) return true;
      (void)core::GetRedis()->Publish("foodbank-pub:notification-relay", "probe");
      return false;
    });
    EXPECT_TRUE(probed_) << "the relay subscription never answered";
  }
  ~RelayEvents() {
    closed_ = true;
    if (sub_) sub_->Close();
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::pair<int64_t, std::string>> await(size_t n) const {
    testsupport::eventually([&] { return snapshot().size() >= n; }, std::chrono::milliseconds(50));
    return snapshot();
  }

 private:
  void read() {
    while (!closed_) {
      auto m = sub_->Receive();
      if (!m) continue;
      if (m->payload == "probe") {
        probed_ = true;
        continue;
      }
      auto w = nlohmann::json::parse(m->payload, nullptr, false);
      if (!w.is_object() || w.value("fbID", 0) != fb_) continue;
      const auto& msg = w["msg"];
      if (msg.value("EventName", "") != "AppointmentChanged") continue;
      auto body = nlohmann::json::parse(msg.value("Message", ""), nullptr, false);
      std::lock_guard lock(mu_);
      events_.emplace_back(body.value("id", int64_t{0}), body.value("event", ""));
    }
  }
  std::vector<std::pair<int64_t, std::string>> snapshot() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int64_t fb_;
  std::unique_ptr<core::RedisSubscription> sub_;
  std::thread reader_;
  std::atomic<bool> closed_{false}, probed_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> events_;
};

class MemberDeletion : public fixture::WorldTest<"appointments"> {
 protected:
  struct Place {
    int64_t fb = 0, type = 0, household = 0, member = 0, sibling = 0;
    std::string email;
  };
  static Place place(const std::string& email = "") {
    Place p;
    p.fb = appttest::foodbank();
    p.type = appttest::type(p.fb, {.name = "Shopping", .prefix = "S", .maxOverlap = 9, .maxOpen = 9});
    appttest::window(p.fb, 0, -1, "08:00", "18:00");
    p.household = world().household(p.fb);
    p.email = email.empty() ? fixture::uniqueName("leaving") + "@example.org" : email;
    p.member = appttest::member(p.household, "Ann", p.email);
    p.sibling = appttest::member(p.household, "Bo", "");
    return p;
  }
  static int64_t book(const Place& p, int64_t member, int hour, int minute = 0) {
    auto a = BookAppointment({.FoodbankID = p.fb,
                              .TypeID = p.type,
                              .MemberID = member,
                              .ScheduledAtUTC = onDay(tomorrowUTC(), hour, minute),
                              .Source = "staff",
                              .CreatedByVolID = 1});
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a ? a->ID : 0;
  }
  static void setStatus(int64_t id, const std::string& status) {
    world().exec("UPDATE `{s}`.appointments SET status = ? WHERE id = ?", status, id);
  }
  static std::string row(int64_t id) {
    auto db = database::GetDB(false);
    std::string status, by, reason;
    int64_t member = 0, family = 0;
    std::string code;
    auto st = (*db)->QueryRow(fmt::format("SELECT status, COALESCE(cancelled_by, ''), COALESCE(cancel_reason, ''), "
                                          "memberID, familyID, day_code FROM `{}`.appointments WHERE id = ?",
                                          world().schema()),
                              id)
                  .Scan(status, by, reason, member, family, code);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return fmt::format("{} {} {} m{} f{} {}", status, by, reason, member, family, code);
  }
  static std::vector<int64_t> ids(const std::vector<Appointment>& appts) {
    std::vector<int64_t> out;
    for (const auto& a : appts) out.push_back(a.ID);
    return out;
  }
  static std::vector<Sent> ofTemplate(const std::vector<Sent>& sent, const std::string& name) {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.templateName == name) out.push_back(s);
    }
    return out;
  }
  // Background sends: up to five seconds for n e-mails of the template to the address.
  static std::vector<Sent> awaitMails(const Recorder& rec, const std::string& address, const std::string& name,
                                      size_t n) {
    testsupport::eventually([&] { return ofTemplate(rec.to(address), name).size() >= n; }, std::chrono::milliseconds(50));
    return ofTemplate(rec.to(address), name);
  }
  using Events = std::vector<std::pair<int64_t, std::string>>;
  // Each announcement runs in a task of its own: their order on the channel is not fixed.
  static Events sorted(Events e) {
    std::ranges::sort(e);
    return e;
  }
  // Runs the handling in a transaction of its own, committed when asked, rolled back otherwise.
  static base::Result<std::optional<AppointmentDeletionOutcome>> handle(const Place& p, std::vector<int64_t> members,
                                                                         const std::string& handling, int64_t receiving,
                                                                         int64_t surviving, bool commit) {
    auto tx = database::GetTx();
    EXPECT_TRUE(tx);
    auto out = HandleAppointmentsForDeletedMembers(*tx, p.fb, 7, members, handling, receiving, surviving);
    if (commit && out) {
      EXPECT_TRUE(tx->Commit());
    } else {
      EXPECT_TRUE(tx->Rollback());
    }
    return out;
  }
};

TEST(MemberDeletionRules, HandlingPlaceholdersAndTheMissingTable) {
  const std::pair<const char*, const char*> modes[] = {
      {"", "cancel"}, {"cancel", "cancel"}, {" Transfer ", "transfer"}, {"TRANSFER", "transfer"}, {"\tcancel\n", "cancel"}};
  for (auto [in, want] : modes) {
    auto got = normaliseAppointmentHandling(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"move", "cancel it", "transfers", "-"}) {
    auto got = normaliseAppointmentHandling(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "appointment handling must be cancel or transfer") << bad;
  }
  auto [text, args] = memberIDPlaceholders(9, {41, 57, 3});
  EXPECT_EQ(text, "?,?,?");
  EXPECT_EQ(args, (std::vector<int64_t>{9, 41, 57, 3}));

  // What the database answers for a schema without the table, and for other faults.
  fixture::World& bare = worldWithoutAppointmentsTable();
  FB_REQUIRE_WORLD(bare);
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  int64_t n = 0;
  auto missing = (*db)->QueryRow(fmt::format("SELECT COUNT(*) FROM `{}`.appointments", bare.schema())).Scan(n);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isMissingAppointmentTable(missing.error())) << missing.error().message;
  auto otherFault = (*db)->QueryRow(fmt::format("SELECT nope FROM `{}`.appointments", world().schema())).Scan(n);
  ASSERT_FALSE(otherFault);
  EXPECT_FALSE(isMissingAppointmentTable(otherFault.error())) << otherFault.error().message;
}

TEST_F(MemberDeletion, CountsOnlyTheMembersOpenAppointmentsInTheFoodbank) {
  Place p = place();
  const int64_t a = book(p, p.member, 9), b = book(p, p.member, 10), c = book(p, p.member, 11);
  const int64_t d = book(p, p.member, 12), e = book(p, p.sibling, 13);
  setStatus(b, "checked_in");
  setStatus(c, "completed");
  setStatus(d, "cancelled");
  (void)a;
  (void)e;
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  EXPECT_EQ(*CountOpenAppointmentsForMembers(**db, p.fb, {p.member}), 2);
  EXPECT_EQ(*CountOpenAppointmentsForMembers(**db, p.fb, {p.member, p.sibling}), 3);
  EXPECT_EQ(*CountOpenAppointmentsForMembers(**db, p.fb, {}), 0);
  EXPECT_EQ(*CountOpenAppointmentsForMembers(**db, appttest::foodbank(), {p.member}), 0) << "another food bank";
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  EXPECT_EQ(*CountOpenAppointmentsForMembers(*tx, p.fb, {p.member}), 2) << "the previews pass their transaction";
  ASSERT_TRUE(tx->Rollback());
}

TEST_F(MemberDeletion, CancelStandsOrFallsWithTheCallersCommit) {
  Recorder rec;
  Place p = place();
  // Booked out of start order; the serving and checked-in ones go like the scheduled one.
  const int64_t late = book(p, p.member, 15), early = book(p, p.member, 9), middle = book(p, p.member, 12);
  const int64_t done = book(p, p.member, 10), sibling = book(p, p.sibling, 11);
  setStatus(early, "serving");
  setStatus(middle, "checked_in");
  setStatus(done, "completed");
  const std::string doneBefore = row(done), siblingBefore = row(sibling), lateBefore = row(late);

  auto rolledBack = handle(p, {p.member}, "cancel", 0, 0, /*commit=*/false);
  ASSERT_TRUE(rolledBack) << rolledBack.error().message;
  ASSERT_TRUE(rolledBack->has_value());
  EXPECT_EQ(ids((*rolledBack)->Cancelled), (std::vector<int64_t>{early, middle, late}));
  EXPECT_EQ(row(late), lateBefore) << "a rollback leaves the appointments as they were";
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'APPOINTMENT_CANCELLED' AND "
                          "foodbankID = ?",
                          p.fb),
            0);

  RelayEvents events(p.fb);
  auto outcome = handle(p, {p.member}, "", 0, 0, /*commit=*/true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->has_value());
  const auto& o = **outcome;
  EXPECT_EQ(o.Handling, "cancel");
  EXPECT_EQ(ids(o.Cancelled), (std::vector<int64_t>{early, middle, late}));
  EXPECT_TRUE(o.Transferred.empty());
  EXPECT_EQ(o.RecipientBefore.at(early), p.email);
  EXPECT_EQ(o.ReceivingEmail, "");
  for (const auto& a : o.Cancelled) {
    EXPECT_EQ(a.Status, "cancelled");
    EXPECT_EQ(a.CancelledBy.value_or(""), "system");
    EXPECT_EQ(a.CancelReason.value_or(""), "member_deleted");
    EXPECT_EQ(a.StatusChangedByID.value_or(0), 7) << "the acting volunteer";
  }
  EXPECT_EQ(row(done), doneBefore) << "a completed appointment is left alone";
  EXPECT_EQ(row(sibling), siblingBefore) << "another member's appointment is left alone";
  EXPECT_EQ(describeAppointmentHandlingForAudit(*outcome),
            fmt::format(" appointment_handling=cancel appointments=[{},{},{}]", early, middle, late));
  // Nothing went out for the rolled-back run nor before the notice.
  EXPECT_TRUE(ofTemplate(rec.to(p.email), "AppointmentCancelledByFoodbank").empty());
  EXPECT_TRUE(events.await(0).empty());

  NotifyAppointmentDeletionOutcome(p.fb, *outcome);
  auto mails = awaitMails(rec, p.email, "AppointmentCancelledByFoodbank", 3);
  ASSERT_EQ(mails.size(), 3u);
  for (const auto& m : mails) {
    EXPECT_EQ(m.subject, "Appointment cancelled");
    EXPECT_EQ(m.data.ManageURL, "") << "a cancelled appointment carries no link";
  }
  EXPECT_EQ(sorted(events.await(3)), sorted({{early, "cancelled"}, {middle, "cancelled"}, {late, "cancelled"}}));
}

TEST_F(MemberDeletion, TransferMovesTheAppointmentsAndTellsEachAddressOnce) {
  struct Case {
    std::string name;
    std::string leaving;    // the deleted member's address
    std::string receiving;  // the receiving member's
    bool otherHousehold;    // the receiver is in the main household of a merge
    // Addresses told, and whether that e-mail carries a manage link.
    std::vector<std::pair<std::string, bool>> told;
  };
  const std::string a = fixture::uniqueName("old") + "@example.org", b = fixture::uniqueName("new") + "@example.org";
  std::string upper = a;
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  const Case cases[] = {
      {"different addresses", a, b, false, {{b, true}, {a, false}}},
      {"same address but case and spaces", a, " " + upper + " ", false, {{upper, true}}},
      {"receiver without an address", a, "", false, {{a, false}}},
      {"into the main household of a merge", a, b, true, {{b, true}, {a, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Place p = place(c.leaving);
    const int64_t main = c.otherHousehold ? world().household(p.fb) : p.household;
    const int64_t receiver = appttest::member(main, "Cy", c.receiving);
    const int64_t second = book(p, p.member, 14), first = book(p, p.member, 9);
    setStatus(first, "checked_in");
    const std::string firstBefore = row(first);

    RelayEvents events(p.fb);
    auto outcome = handle(p, {p.member}, "Transfer", receiver, main, /*commit=*/true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(outcome->has_value());
    const auto& o = **outcome;
    EXPECT_EQ(o.Handling, "transfer");
    EXPECT_EQ(ids(o.Transferred), (std::vector<int64_t>{first, second}));
    EXPECT_EQ(o.ReceivingEmail, c.receiving.empty() ? "" : c.receiving == b ? b : upper);
    for (const auto& t : o.Transferred) {
      EXPECT_EQ(t.MemberID.value_or(0), receiver);
      EXPECT_EQ(t.FamilyID.value_or(0), main);
    }
    EXPECT_EQ(o.Transferred[0].Status, "checked_in") << "status, times and day code stay";
    EXPECT_EQ(row(first), fmt::format("checked_in   m{} f{} {}", receiver, main, o.Transferred[0].DayCode));
    EXPECT_NE(firstBefore, row(first));
    // Written with the references the appointment had: the deleted member and the old household.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'APPOINTMENT_TRANSFERRED' AND "
                            "foodbankID = ? AND volunteerID = 7 AND message = ? AND entityRefs = ?",
                            p.fb,
                            fmt::format("Volunteer 7 transferred appointment {} ({}) to member {} on member deletion",
                                        first, o.Transferred[0].DayCode, receiver),
                            fmt::format(R"([{{"type":"member","id":{}}},{{"type":"family","id":{}}},)"
                                        R"({{"type":"volunteer","id":7}}])",
                                        p.member, p.household)),
              1);
    EXPECT_EQ(describeAppointmentHandlingForAudit(*outcome),
              fmt::format(" appointment_handling=transfer appointments=[{},{}]", first, second));

    NotifyAppointmentDeletionOutcome(p.fb, *outcome);
    EXPECT_EQ(sorted(events.await(2)), sorted({{first, "updated"}, {second, "updated"}}));
    for (const auto& [address, linked] : c.told) {
      auto mails = awaitMails(rec, address, "AppointmentTransferredV2", 2);
      ASSERT_EQ(mails.size(), 2u) << address;
      for (const auto& m : mails) {
        EXPECT_EQ(m.subject, "Your appointment has moved to another household member");
        EXPECT_EQ(m.data.FirstName, "Cy") << "the record is built after the transfer";
        EXPECT_EQ(m.data.ManageURL.empty(), !linked) << address;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t transferMails = 0;
    for (const auto& addr : {a, b, upper, " " + upper + " "}) {
      transferMails += ofTemplate(rec.to(addr), "AppointmentTransferredV2").size();
    }
    EXPECT_EQ(transferMails, 2 * c.told.size()) << "each address once per appointment";
  }
}

TEST_F(MemberDeletion, RefusalsLeaveEverythingAsItWas) {
  Place p = place();
  const int64_t appt = book(p, p.member, 9);
  const std::string before = row(appt);
  const int64_t other = world().household(p.fb);
  const int64_t outsider = appttest::member(other, "Di");
  const int64_t gone = appttest::member(p.household, "Ed");
  world().exec("UPDATE `{s}`.members SET deleted_at = NOW() WHERE id = ?", gone);
  Place elsewhere = place();
  const int64_t foreign = appttest::member(elsewhere.household, "Fa");
  const std::string choose = "choose a member to transfer the appointments to";
  const std::string unavailable = "that member is not available to receive appointments";
  struct Case {
    std::string name;
    std::vector<int64_t> members;
    std::string handling;
    int64_t receiving, surviving;
    std::string error;  // the text; a field error names appointment_receiving_member_id
    bool fieldError;
  };
  const Case cases[] = {
      {"unknown handling, nothing to move", {p.sibling}, "move", 0, p.household, "appointment handling must be cancel or transfer", false},
      {"unknown handling", {p.member}, "delete", 0, p.household, "appointment handling must be cancel or transfer", false},
      {"no surviving household", {p.member}, "transfer", p.sibling, 0, "no_household_to_transfer_to", false},
      {"no receiving member", {p.member}, "transfer", 0, p.household, choose, true},
      {"receiving member deleted", {p.member}, "transfer", gone, p.household, unavailable, true},
      {"receiving member in another household", {p.member}, "transfer", outsider, p.household, unavailable, true},
      {"receiving member of another food bank", {p.member}, "transfer", foreign, elsewhere.household, unavailable, true},
      {"receiving member outside the surviving household", {p.member}, "transfer", p.sibling, other, unavailable, true},
  };
  for (const auto& c : cases) {
    auto out = handle(p, c.members, c.handling, c.receiving, c.surviving, /*commit=*/true);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.error) << c.name;
    auto field = asAppointmentFieldError(out.error());
    EXPECT_EQ(field.has_value(), c.fieldError) << c.name;
    if (field) {
      EXPECT_EQ(field->Field, "appointment_receiving_member_id") << c.name;
    }
    EXPECT_EQ(row(appt), before) << c.name;
  }
  EXPECT_TRUE(isAppointmentError(handle(p, {p.member}, "transfer", p.sibling, 0, false).error(),
                                 ErrNoHouseholdToTransferTo));

  // Members without open appointments: no outcome and no audit text, even for a transfer to no one.
  for (const std::string handling : {"transfer", " Transfer ", "cancel", ""}) {
    auto none = handle(p, {p.sibling}, handling, 0, 0, /*commit=*/true);
    ASSERT_TRUE(none) << handling << ": " << none.error().message;
    EXPECT_FALSE(none->has_value()) << handling;
    EXPECT_EQ(describeAppointmentHandlingForAudit(*none), "") << handling;
  }
  NotifyAppointmentDeletionOutcome(p.fb, std::nullopt);
}

}  // namespace
}  // namespace appttest
