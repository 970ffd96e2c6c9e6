// The change and reinstated digests in-process, recorded through the replaceable sender: one e-mail
// per person and operation, the texts of each item, the claims that stop a second run, and the
// visibility rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/random.h"
#include "foodbanks/foodbank.h"
#include "shiftPlanning/plan_world.h"
#include "shiftPlanning/routes/shift_change_email.h"
#include "shiftPlanning/shiftPlanning.h"

namespace {

using namespace plantest;
using namespace shiftPlanning;

// What the sender was called with for one digest. The data is kept in the JSON form made by
// digestJSON, so the tests check the keys that the templates use; of the extra headers only the
// number is kept.
struct Sent {
  std::string templateName, name, address, subject;
  nlohmann::ordered_json data;
  size_t headers = 0;
};

// Records every digest instead of sending it, for the life of the scope.
struct RecordSends {
  // Plain and without a lock, as the tests in this file send from a single thread.
  std::vector<Sent> sent;
  ShiftChangeEmailSender previous = sendShiftChangeEmail;
  RecordSends() {
    // Replaces the global sender with one that holds a pointer to this object. The destructor puts
    // the former one back, so recorders must end in the reverse order of their creation.
    sendShiftChangeEmail = [this](const std::string& t, const std::string& n, const std::string& a,
                                  const foodbanks::FoodBank&, const std::string& s, const shiftDigestData& d,
                                  const std::vector<messaging::EmailHeader>& h) -> base::Status {
      sent.push_back({t, n, a, s, digestJSON(d), h.size()});
      return {};
    };
  }
  ~RecordSends() { sendShiftChangeEmail = previous; }
};

// Works on plans filled in by hand, without a database, so that every outcome can be placed next
// to the others and its wording checked.
TEST(ShiftDigestTexts, ItemsOfADeletionAndAnUpdate) {
  const auto* ny = newYork();
  ShiftDeletePlan p;
  auto put = [&](int64_t id, const char* role, int64_t start) {
    p.ShiftsByID[id] = shifts::Shift{.ShiftID = id, .StartUnix = start, .EndUnix = start + 3 * 3600, .Role = role};
  };
  put(1, "Sorting", nyLocal(2026, 3, 7, 9));
  put(2, "Sorting", nyLocal(2026, 3, 14, 9));
  // Starts at 22:00 and lasts three hours, so it ends at 1:00 AM the next day. The text expected
  // below names the day of the start alone.
  put(3, "Packing", nyLocal(2026, 3, 8, 22));
  // Shift 1 has shift 3 as its target and shift 2 has none, which gives the two different reasons
  // for a cancelled place.
  p.Rows = {{.ShiftID = 1, .TargetShiftID = 3}, {.ShiftID = 2}};
  // v2 is left out of People on purpose, and the blanks around the name must be gone in the
  // greeting.
  p.People["v1"] = {.Key = "v1", .VolunteerID = 1, .FirstName = " Ada "};
  // Signups 1 and 3 belong to v1, signups 2 and 4 to v2, so two digests with two changes each come
  // out. Signup 5 names shift 9, which is not in the plan, so v3 gets no digest at all.
  p.PlannedSignups = {{.SignupID = 1, .SourceShiftID = 1, .PersonKey = "v1", .Outcome = "moved", .TargetShiftID = 3},
                      {.SignupID = 2, .SourceShiftID = 1, .PersonKey = "v2", .Outcome = "cancelled_capacity"},
                      {.SignupID = 3, .SourceShiftID = 2, .PersonKey = "v1", .Outcome = "cancelled_no_match"},
                      {.SignupID = 4, .SourceShiftID = 2, .PersonKey = "v2", .Outcome = "cancelled_by_admin"},
                      {.SignupID = 5, .SourceShiftID = 9, .PersonKey = "v3", .Outcome = "moved"}};
  auto digests = buildShiftChangeDigests(p, "Hill FB", ny);
  ASSERT_EQ(digests.size(), 2u) << "a signup of an unknown shift is passed over";
  EXPECT_EQ(digests[0].Data.Subject, "Changes to 2 of your shifts at Hill FB");
  EXPECT_EQ(digests[0].Data.Name, "Ada");
  EXPECT_EQ(digests[1].Person.Key, "v2") << "a person missing from the plan holds only its key";
  const auto& moved = digests[0].Data.Changes[0];
  EXPECT_TRUE(moved.Moved);
  EXPECT_EQ(moved.Status, "Moved");
  EXPECT_EQ(moved.When, "Sat, Mar 7 \u00b7 9:00 AM \u2013 12:00 PM");
  // The target's role is added because it differs from the source's: Sorting becomes Packing.
  EXPECT_EQ(moved.NewWhen, "Sun, Mar 8 \u00b7 10:00 PM \u2013 1:00 AM as Packing");
  EXPECT_EQ(moved.Reason, "");
  // Signup 2 carries no target of its own, so the day named here comes from the row of its shift,
  // which points to shift 3 on March 8.
  EXPECT_EQ(digests[1].Data.Changes[0].Reason, "The shift on Sun, Mar 8 was full, so this one could not be moved.");
  EXPECT_EQ(digests[0].Data.Changes[1].Reason, "There was no matching shift to move you to.");
  EXPECT_EQ(digests[1].Data.Changes[1].Reason, "This shift has been cancelled.");
  // The shift of v1's first signup stands for the whole digest.
  EXPECT_EQ(digests[0].RefShiftID, 1);

  ShiftUpdatePlan u;
  u.ShiftsByID[1] = p.ShiftsByID[1];
  // Start and end are the stored ones and only the role is new. The digest therefore leaves
  // NewWhen empty and explains the new role in the reason.
  u.Rows = {{.ShiftID = 1,
             .NewStartUnix = p.ShiftsByID[1].StartUnix,
             .NewEndUnix = p.ShiftsByID[1].EndUnix,
             .NewRole = "Packing"}};
  u.PlannedSignups = {{.SignupID = 1, .SourceShiftID = 1, .PersonKey = "v1", .Outcome = "updated"},
                      {.SignupID = 2, .SourceShiftID = 1, .PersonKey = "v2", .Outcome = "cancelled_capacity"}};
  auto ud = buildShiftUpdateDigests(u, "Hill FB", ny);
  ASSERT_EQ(ud.size(), 2u);
  // One change for this person, so the subject is in the singular and without a number.
  EXPECT_EQ(ud[0].Data.Subject, "Changes to your shift at Hill FB");
  EXPECT_TRUE(ud[0].Data.Changes[0].Updated);
  EXPECT_EQ(ud[0].Data.Changes[0].NewWhen, "");
  EXPECT_EQ(ud[0].Data.Changes[0].Reason, "This role is now called Packing.");
  EXPECT_EQ(ud[1].Data.Changes[0].Status, "Cancelled");
  // The same outcome, cancelled_capacity, reads differently for an update: the shift itself is
  // full, not a target.
  EXPECT_EQ(ud[1].Data.Changes[0].Reason, "This shift is now full, so your place has been released.");

  foodbanks::FoodBank fb;
  // Without a name there is nothing to put before "via", so the service's name stands alone.
  EXPECT_EQ(shiftEmailSenderName(fb), "Pellimore");
  fb.Name = " Hill FB ";
  // Text that cannot be read as an address gives an empty Reply-To instead of being passed on. An
  // address with a display name is accepted and trimmed at the ends only.
  fb.Email = "not an address";
  EXPECT_EQ(shiftEmailSenderName(fb), "Hill FB via Pellimore");
  EXPECT_EQ(shiftEmailReplyTo(fb), "");
  fb.Email = " Hill <hill@example.org> ";
  EXPECT_EQ(shiftEmailReplyTo(fb), "Hill <hill@example.org>");
}

class ShiftDigests : public PlanWorld {};

TEST_F(ShiftDigests, OneDigestPerPersonClaimedOnceWithItsVisibilityRows) {
  ClockAt clock(nyLocal(2026, 3, 2, 8));
  const int64_t fb = foodbank("America/New_York", "Digest FB");
  // Three Saturdays: March 7, 14 and 21. Ada is on all of them; Quinn, who has e-mail alerts off,
  // is on the first.
  auto s = series(fb, nyLocal(2026, 3, 7, 9), 3 * 3600, shifts::kRepeatSaturday, 3);
  const int64_t ada = volunteer("Ada", "Lovelace"), quiet = volunteer("Quinn", "Q", /*alerts=*/false);
  for (int64_t shift : s.shifts) signup(shift, ada);
  signup(s.shifts[0], quiet);
  auto source = load(s.shifts[0], fb);
  // Counted from the first instance, "following" covers the whole series, which gives Ada three
  // changes in one e-mail.
  ShiftDeleteRequest req{.Scope = "following"};
  auto plan = planShiftDeletion(pool(), source, req, base::NowUnix(), false);
  ASSERT_TRUE(plan);
  const std::string planID = *base::NewRandomUUID();

  RecordSends rec;
  notifyShiftDeletion(planID, source, *plan);
  // Two people are affected but one is mailed, as Quinn's alerts are off.
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].templateName, "ShiftChangesDigestV2");
  EXPECT_EQ(rec.sent[0].name, "Ada Lovelace");
  EXPECT_EQ(rec.sent[0].subject, "Changes to 3 of your shifts at Digest FB");
  EXPECT_EQ(rec.sent[0].data["changes"].size(), 3u);
  EXPECT_EQ(rec.sent[0].data["changes"][0]["status"], "Cancelled");
  EXPECT_EQ(rec.sent[0].data["unsubscribe_url"], "");
  // Reads the stored rows of one alert type in the order they were written. The loop tests the
  // query's result first, so a failed query gives an empty list.
  const auto contexts = [&](std::string_view type) {
    std::vector<std::string> out;
    auto rows = pool().Query(
        "SELECT e.context_json FROM alert_events e JOIN alert_types t ON t.id = e.alert_type_id WHERE e.foodbank_id = ? AND "
        "t.name = ? ORDER BY e.id",
        fb, type);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string c;
      EXPECT_TRUE(rows->Scan(c));
      out.push_back(c);
    }
    return out;
  };
  // Compared as exact text, so the order of the keys counts too. The skipped person gets a row
  // with the reason, which makes it visible why no mail went out.
  EXPECT_EQ(contexts("SHIFT_CHANGES_DIGEST"),
            (std::vector<std::string>{
                fmt::format(R"({{"volunteer_id":{},"plan_id":"{}","status":"SENT","detail":""}})", ada, planID),
                fmt::format(R"({{"volunteer_id":{},"plan_id":"{}","status":"SKIPPED","detail":"no_email_alerts"}})",
                            quiet, planID)}));
  notifyShiftDeletion(planID, source, *plan);
  EXPECT_EQ(rec.sent.size(), 1u) << "a second run of the same plan mails nobody again";
  // Quinn's skipped row is not written a second time either.
  EXPECT_EQ(contexts("SHIFT_CHANGES_DIGEST").size(), 2u);
  // An empty id gives no key to claim under, so Ada is mailed although the earlier runs reached
  // her.
  notifyShiftDeletion("", source, *plan);
  EXPECT_EQ(rec.sent.size(), 2u) << "without a plan id nothing is claimed";

  // Reinstated: started shifts are left out, several shifts make one e-mail.
  std::vector<reinstatedShift> back;
  // Filled from the last instance to the first, so the order of the input is the opposite of the
  // one expected in the mail.
  for (size_t i = 0; i < 3; ++i) back.push_back({.Shift = load(s.shifts[2 - i], fb), .VolunteerIDs = {ada}, .AnonIDs = {}});
  // back[2] is the March 7 instance. Moved to March 1, it has started by the test's clock of March
  // 2, which leaves March 14 and 21 and the "2 of your shifts" below.
  back[2].Shift.StartUnix = nyLocal(2026, 3, 1, 9);
  const std::string opID = *base::NewRandomUUID();
  auto fbRecord = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), fb);
  ASSERT_TRUE(fbRecord);
  EXPECT_EQ(sendShiftReinstatedDigests(logging::Context::Background(), opID, *fbRecord, back, base::NowUnix()), 1);
  ASSERT_EQ(rec.sent.size(), 3u);
  EXPECT_EQ(rec.sent[2].templateName, "ShiftReinstatedDigest");
  EXPECT_EQ(rec.sent[2].subject, "2 of your shifts at Digest FB are back on");
  EXPECT_EQ(rec.sent[2].data["shifts"][0]["when"], "Sat, Mar 14 \u00b7 9:00 AM \u2013 12:00 PM")
      << "earliest first";
  // The same operation again finds Ada claimed, so nobody is counted and no second row is added.
  EXPECT_EQ(sendShiftReinstatedDigests(logging::Context::Background(), opID, *fbRecord, back, base::NowUnix()), 0);
  EXPECT_EQ(contexts("SHIFT_REINSTATED").size(), 1u);
}

}  // namespace
