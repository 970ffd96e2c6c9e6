// The records the e-mails are filled from: the shift's JSON form and its time stamps in the food
// bank's zone, the cart's status text and JSON form, the review-request JSON, and the address parser.
#include <gtest/gtest.h>

#include <random>

#include <date/date.h>
#include <fmt/format.h>

#include "carts/cart.h"
#include "core/email_address.h"
#include "core/redis.h"
#include "documents/reviews.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "shifts/shift.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using namespace std::chrono_literals;

// sys_seconds counts whole seconds from the Unix epoch, so the count is the Unix time.
int64_t unixOf(date::sys_seconds t) { return t.time_since_epoch().count(); }

// A food bank with a high random id: cached copies are keyed by id on a Redis other runs share.
int64_t foodbankInZone(const std::string& zone, const std::string& name = "North") {
  // Seeded once per process, so each call draws a further number and different runs get different
  // sequences.
  static std::mt19937_64 rng{std::random_device{}()};
  // Gives ids from 100000000 to 899999999.
  const int64_t id = 100000000 + static_cast<int64_t>(rng() % 800000000);
  testsupport::mustExec("INSERT INTO foodbank (id, Name, email, timezone) VALUES (?, ?, 'fb@example.org', ?)", id,
                        name, zone);
  (void)core::RedisDeleteKeys({foodbanks::foodbankCacheKey(id)});
  return id;
}

class ShiftRecordTest : public ::testing::Test {
 protected:
  // Each test starts on an empty schema of its own, and is skipped, not failed, when none can be
  // made.
  void SetUp() override {
    auto schema = testsupport::FreshSchema("messaging");
    if (!schema) GTEST_SKIP() << schema.error().message;
  }
};

TEST_F(ShiftRecordTest, TimestampsAreFilledInTheFoodBanksZone) {
  struct Case {
    std::string zone;
    date::sys_seconds start;
    std::string text;   // StartTimeString
    std::string stamp;  // StartTimeStamp in JSON
  };
  const auto mar5 = date::sys_days{date::year{2024} / 3 / 5};
  const auto jul5 = date::sys_days{date::year{2024} / 7 / 5};
  // Every start is 14:30 on the food bank's clock. New York is 5 hours behind UTC in March and 4
  // in July, so 19:30 and 18:30 UTC both give 14:30; Kolkata is 5:30 ahead, so 9:00 does. An empty
  // zone means UTC, written as Z.
  const std::vector<Case> cases{
      {"America/New_York", mar5 + 19h + 30min, "2024-03-05 14:30:00 EST", "2024-03-05T14:30:00-05:00"},
      {"America/New_York", jul5 + 18h + 30min, "2024-07-05 14:30:00 EDT", "2024-07-05T14:30:00-04:00"},
      {"Asia/Kolkata", mar5 + 9h, "2024-03-05 14:30:00 IST", "2024-03-05T14:30:00+05:30"},
      {"", mar5 + 14h + 30min, "2024-03-05 14:30:00 UTC", "2024-03-05T14:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.text);
    shifts::Shift s;
    s.FoodbankID = foodbankInZone(c.zone);
    s.StartUnix = unixOf(c.start);
    s.EndUnix = s.StartUnix + 7200;
    ASSERT_TRUE(s.createTimestamps());
    // Checked through a fatal assertion because the JSON form below relies on the zone having been
    // found.
    ASSERT_NE(s.Loc, nullptr);
    EXPECT_EQ(s.StartTimeString, c.text);
    ASSERT_TRUE(s.EndTimeStamp);
    // The zone changes how a stamp is written, not the instant: it still equals the Unix time it
    // came from.
    EXPECT_EQ(s.EndTimeStamp->time_since_epoch().count(), s.EndUnix);
    const nlohmann::ordered_json j = s;
    EXPECT_EQ(j["StartTimeStamp"], c.stamp);
    EXPECT_EQ(j["StartTimeString"], c.text);
  }
}

TEST_F(ShiftRecordTest, FilledStampsStayAndAMissingFoodBankChangesNothing) {
  shifts::Shift s;
  s.FoodbankID = foodbankInZone("America/New_York");
  s.StartUnix = unixOf(date::sys_days{date::year{2024} / 3 / 5} + 19h + 30min);
  ASSERT_TRUE(s.createTimestamps());
  s.StartUnix += 3600;  // moved after the stamps were filled
  // This second call succeeds but recomputes nothing. If it did, the text would move from 14:30 to
  // 15:30, so code that moves a shift cannot rely on it to refresh the stamps.
  ASSERT_TRUE(s.createTimestamps());
  EXPECT_EQ(s.StartTimeString, "2024-03-05 14:30:00 EST") << "a filled stamp is kept";

  shifts::Shift orphan;
  orphan.FoodbankID = foodbankInZone("UTC");
  // Inserting and then deleting gives an id that certainly has no row.
  testsupport::mustExec("DELETE FROM foodbank WHERE id = ?", orphan.FoodbankID);
  // A start time is set, so the empty stamps below are due to the missing food bank and not to a
  // missing time.
  orphan.StartUnix = 1000;
  EXPECT_FALSE(orphan.createTimestamps());
  EXPECT_EQ(orphan.Loc, nullptr);
  EXPECT_FALSE(orphan.StartTimeStamp);
  EXPECT_TRUE(orphan.StartTimeString.empty());
}

TEST(ShiftJSON, OptionalFieldsFollowTheirOmissionRules) {
  shifts::Shift bare;
  bare.ShiftID = 7;
  bare.Role = "Sorting";
  const nlohmann::ordered_json b = bare;
  EXPECT_EQ(b["StartTimeStamp"], "0001-01-01T00:00:00Z") << "an unfilled stamp is the zero date-time";
  for (const char* absent : {"StartTimeString", "volunteers", "foodbank", "repeat", "repeat_id", "anonymous_volunteers",
                             "EndTimeStamp", "Loc"}) {
    EXPECT_FALSE(b.contains(absent)) << absent;
  }
  // These keys are written as null when unset, unlike the ones above, which are left out. A reader
  // of the JSON can tell the two apart, so neither group may move to the other.
  for (const char* null : {"deleted_at", "deleted_by", "moved_to_shift_id"}) {
    ASSERT_TRUE(b.contains(null)) << null;
    EXPECT_TRUE(b[null].is_null()) << null;
  }
  EXPECT_EQ(b["delete_scope"], "");
  EXPECT_EQ(b["minutes_volunteered"], 0);
  EXPECT_EQ(b["shift_id"], 7);
  EXPECT_EQ(b["role"], "Sorting");

  // Starts from the bare shift and sets its optional fields, so each key absent or null before
  // must now carry a value.
  shifts::Shift full = bare;
  full.VolunteersSignedUp = {std::make_shared<accounts::Volunteer>(accounts::Volunteer{.ID = 3})};
  full.AnonymousVolunteers = {shifts::AnonymousVolunteer{.ID = 4}};
  full.Foodbank = std::make_shared<foodbanks::FoodBank>();
  full.Foodbank->Name = "North";
  full.Repeat = shifts::ShiftRepeat{.ID = 9, .ShiftTemplate = 7, .RepeatBits = 5};
  full.RepeatID = 9;
  full.DeletedAt = 1700000000;
  full.DeletedBy = 12;
  full.DeleteScope = "single";
  full.MovedToShiftID = 8;
  const nlohmann::ordered_json f = full;
  EXPECT_EQ(f["volunteers"][0]["id"], 3);
  EXPECT_EQ(f["anonymous_volunteers"][0]["id"], 4);
  EXPECT_EQ(f["foodbank"]["name"], "North");
  // The key is compared in exactly this spelling, which is part of the JSON form; renaming it
  // would break readers.
  EXPECT_EQ(f["repeat"]["reapeat_bits"], 5);
  // A repeat without an end still has the key, with null.
  EXPECT_TRUE(f["repeat"]["ends_unix"].is_null());
  EXPECT_EQ(f["repeat_id"], 9);
  EXPECT_EQ(f["deleted_at"], 1700000000);
  EXPECT_EQ(f["deleted_by"], 12);
  EXPECT_EQ(f["delete_scope"], "single");
  EXPECT_EQ(f["moved_to_shift_id"], 8);
}

TEST(CartRecord, StatusTextsAndJSONForm) {
  // Covers 0 to 5 and one value on either side, since a status outside the known range must give a
  // text and not fail.
  const std::vector<std::pair<int64_t, std::string>> statuses{
      {0, "Shopping In Progress"}, {1, "Order Submitted"}, {2, "Packing In Progress"}, {3, "Order Packed"},
      {4, "Out of Delivery"},      {5, "Ready For Pickup"}, {6, "Unknown"},            {-1, "Unknown"}};
  for (const auto& [status, text] : statuses) {
    carts::Cart c;
    c.Status = status;
    EXPECT_EQ(c.GetStatusString(), text) << status;
  }

  carts::Cart c;
  c.MemberID = 5;
  // The half second shows that fractions are kept without trailing zeros: 500 ms is written as
  // ".5", not ".500".
  c.Created = date::sys_days{date::year{2024} / 3 / 5} + 12h + 500ms;
  nlohmann::ordered_json j = c;
  EXPECT_FALSE(j.contains("cartGUID"));
  EXPECT_FALSE(j.contains("member"));
  EXPECT_TRUE(j["items"].is_null()) << "lines never set are null";
  EXPECT_EQ(j["created"], "2024-03-05T12:00:00.5Z");
  EXPECT_EQ(j["onlineOrder"], false) << "always written";
  for (const char* absent : {"volunteerID", "firstItemAddedAt", "foodbankInitiatedReorder", "weightOverrideKG",
                             "appointmentID", "fulfillment", "ConfirmPartnerDemotion"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  c.CartGUID = "g-1";
  c.Items = std::vector<carts::ItemInCart>{{.ItemID = 3, .Qty = 2}};
  c.VolunteerID = 9;
  // 2.5 has an exact binary form, so it can be compared with plain equality after the conversion.
  c.WeightOverrideKG = 2.5;
  c.Member = std::make_shared<families::Member>();
  c.Member->FirstName = "Ann";
  // Replaces the whole object, so no key of the first form is left over.
  j = c;
  EXPECT_EQ(j["cartGUID"], "g-1");
  // The history id was not set on this line, yet it is written as 0 and not omitted.
  EXPECT_EQ(j["items"][0], (nlohmann::ordered_json{{"itemID", 3}, {"qty", 2}, {"point_history_id", 0}}));
  EXPECT_EQ(j["volunteerID"], 9);
  EXPECT_EQ(j["weightOverrideKG"], 2.5);
  EXPECT_EQ(j["member"]["firstname"], "Ann");
}

TEST(ReviewRequestRecord, JSONKeysAndOmissions) {
  // Volunteer and food bank are left unset, and they differ: the first key is omitted and the
  // second is written as null.
  documents::DocumentReviewEmailRequest r{.VolunteerID = 4, .FoodbankID = 2};
  r.ReviewRequests.push_back({.ID = 1, .DocumentID = 8, .VolunteerID = 4, .ReviewBy = 100, .ExpireFrequency = 60});
  const nlohmann::ordered_json j = r;
  EXPECT_FALSE(j.contains("volunteer"));
  EXPECT_TRUE(j["foodbank"].is_null());
  // Compares the whole entry, so an extra or renamed key fails too. ExpireFrequency appears as
  // "expire_sec", and the id key is in capitals.
  EXPECT_EQ(j["review_requests"][0],
            (nlohmann::ordered_json{{"ID", 1}, {"document_id", 8}, {"volunteer_id", 4}, {"review_by", 100}, {"expire_sec", 60}}));
}

}  // namespace
