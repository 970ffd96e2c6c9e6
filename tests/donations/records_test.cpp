// Weight units, donor validation and its change texts, receipt warnings and the audit text of a
// donation, in-process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "donations/donations.h"
#include "donations/weight_labels.h"
#include "http/bind.h"
#include "orders/weight_stats.h"

namespace records_test {

using namespace donations;
using Json = nlohmann::ordered_json;

// Checks the donation module's pure functions on values built in memory, along with the bucket and
// window helpers of the order weight statistics. Donor bodies pass through the HTTP layer's JSON
// reader and then the validator, whose output feeds the change texts, so absent, null and blank
// fields are tested as a request would deliver them. Audit and warning texts are compared word for
// word and in order, which means a change of wording or sequence in those functions has to be made
// here too.
TEST(WeightUnits, ParseAndLabels) {
  struct Case {
    const char* in;
    std::optional<std::string> unit;
  } cases[] = {{" lbs ", "LBS"}, {"Lbs", "LBS"}, {"kg", "KG"}, {"KG\t", "KG"}, {"lb", std::nullopt},
               {"", std::nullopt}, {"KGS", std::nullopt}, {"pounds", std::nullopt}};
  // Input is trimmed and upper-cased, then must be exactly LBS or KG; near misses such as "lb" and
  // "KGS" give no unit instead of a guess.
  for (const auto& c : cases) EXPECT_EQ(ParseWeightUnit(c.in), c.unit) << c.in;
  EXPECT_EQ(Label("LBS"), "lbs");
  // Labels expect the parsed form: only the exact "LBS" gives pounds here, while lower-case "lbs"
  // and an empty unit fall back to kilograms. Text from a user therefore has to go through
  // ParseWeightUnit first.
  EXPECT_EQ(Label("lbs"), "kg");
  EXPECT_EQ(Label(""), "kg");
  EXPECT_EQ(ColumnHeader(""), "Weight (kg)");
  EXPECT_EQ(ColumnHeader("LBS"), "Weight (lbs)");
}

// Builds the request with the server's own body reader, which keeps the difference between an
// absent field and a null one. A body that can't be read fails the test without stopping it, and
// an empty request is returned so that the caller can go on.
donarWriteRequest request(Json body) {
  auto r = http::readJSONBody<donarWriteRequest>(std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : donarWriteRequest{};
}

// The weight statistics' bucket labels read back as the bucket's first second in the food bank's
// zone, the earlier reading of a repeated fall-back hour; anything else in a label is refused.
TEST(WeightBuckets, LabelsReadBackInTheZone) {
  // The minutes and seconds are literal zeros in the layout, because an hourly bucket starts on
  // the hour.
  const char* hourly = "%Y-%m-%d %H:00:00";
  const char* daily = "%Y-%m-%d";
  struct Case {
    const char* label;
    const char* layout;
    const char* zone;
    std::optional<int64_t> unix;
  } cases[] = {
      {"2026-03-08 03:00:00", hourly, "America/New_York", 1772953200},  // first hour after the spring change
      {"2026-11-01 01:00:00", hourly, "America/New_York", 1793509200},  // the repeated hour, first reading
      {"2026-03-08", daily, "America/New_York", 1772946000},
      {"2026-03-08", daily, "not/a-zone", 1772928000},  // no zone: the label as UTC
      {"2026-02-30", daily, "UTC", std::nullopt},
      {"2026-03-08 24:00:00", hourly, "UTC", std::nullopt},
      {"2026-03-08", hourly, "UTC", std::nullopt},
      {"", daily, "UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    // Local midnight on 8 March is 05:00 UTC, 1772946000, and the 03:00 bucket is only 7200
    // seconds later because the hour from 02:00 is skipped. On 1 November 01:00 occurs twice, at
    // 05:00 and 06:00 UTC, and the first is wanted. An impossible date such as 30 February is
    // refused, not rolled over into March.
    auto got = orders::parseBucketLabel(c.label, c.layout, c.zone);
    if (c.unix) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message;
      EXPECT_EQ(*got, *c.unix) << c.label;
    } else {
      EXPECT_FALSE(got) << c.label;
    }
  }
}

// A long window is summed in pieces read at once: consecutive, both ends inclusive, covering it
// exactly, at most four, none shorter than about a month; odd windows are read whole.
TEST(WeightBuckets, TotalPiecesCoverTheWindowExactly) {
  using Pieces = std::vector<std::pair<int64_t, int64_t>>;
  // The start is midnight in New York on 1 January 2026, so the pieces need not begin on a UTC
  // day.
  constexpr int64_t day = 86400, t = 1767243600;
  struct Case {
    const char* name;
    int64_t start, end;
    Pieces want;
  } cases[] = {
      {"a month", t, t + 30 * day, {{t, t + 30 * day}}},
      {"one instant", t, t, {{t, t}}},
      {"reversed", t, t - 40 * day, {{t, t - 40 * day}}},
      {"two months", t, t + 62 * day - 1, {{t, t + 31 * day - 1}, {t + 31 * day, t + 62 * day - 1}}},
      {"far bounds", INT64_MIN / 2, INT64_MAX / 2, {{INT64_MIN / 2, INT64_MAX / 2}}},
  };
  // With both ends inclusive, t to t + 62 days - 1 holds exactly 62 days of seconds and splits
  // into two pieces of 31 days, the first ending one second before the second starts. A reversed
  // window comes back unchanged. The far bounds differ by exactly INT64_MAX, the largest span that
  // fits, so adding even one second to that span would overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(orders::totalWeightPieces(c.start, c.end), c.want) << c.name;
  }
  // A year and more: four pieces, end to end.
  for (int64_t span : {365 * day, 700 * day + 17}) {
    auto pieces = orders::totalWeightPieces(t, t + span);
    ASSERT_EQ(pieces.size(), 4u) << span;
    EXPECT_EQ(pieces.front().first, t);
    EXPECT_EQ(pieces.back().second, t + span);
    for (size_t k = 0; k + 1 < pieces.size(); ++k) {
      // A shared second would be summed twice and a missing one not at all.
      EXPECT_EQ(pieces[k].second + 1, pieces[k + 1].first) << span << " piece " << k;
      EXPECT_GE(pieces[k].second - pieces[k].first, 31 * day - 1) << span << " piece " << k;
    }
  }
}

TEST(DonorValidation, FieldErrorsInOrder) {
  struct Case {
    Json body;
    std::string field, message;
  } cases[] = {
      {Json{{"phone", "1"}}, "name", "is required"},
      {Json{{"name", "  "}}, "name", "is required"},
      {Json{{"name", "A"}, {"email", "Ann <ann@example.org>"}}, "email", "not a valid email address"},
      {Json{{"name", "A"}, {"email", "not an address"}}, "email", "not a valid email address"},
      {Json{{"name", "A"}, {"donorType", "company"}}, "donorType", "must be INDIVIDUAL or ORGANIZATION"},
      {Json{{"name", "A"}, {"country", "CAN"}}, "country", "must be a 2-letter ISO country code"},
      {Json{{"name", "A"}, {"receiptCadence", "weekly"}}, "receiptCadence", "must be DAILY, MONTHLY or OFF"},
  };
  for (const auto& c : cases) {
    // The null pointer means there is no stored donor, as on creation, and true grants the right
    // to change settings. Each body breaks one rule, so the field named in the error is
    // unambiguous. An address with a display name is refused although a mail header would accept
    // it.
    auto v = validateDonarWrite(nullptr, true, request(c.body));
    ASSERT_FALSE(v) << c.body.dump();
    EXPECT_EQ(v.error().Field, c.field) << c.body.dump();
    EXPECT_EQ(v.error().Message, c.message) << c.body.dump();
  }
}

TEST(DonorValidation, NormalisesAndKeepsAbsentFields) {
  // Text is trimmed, the whole address is lower-cased, and country, type, cadence and unit are
  // upper-cased. A city of blanks alone is stored as no city.
  auto v = validateDonarWrite(nullptr, true,
                              request(Json{{"name", " Ann "}, {"email", " Ann@Example.ORG "}, {"country", " ca "},
                                           {"donorType", " organization"}, {"receiptCadence", "monthly"},
                                           {"weightUnit", "lbs"}, {"receiptsEnabled", true}, {"city", "  "}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->donar.Name, "Ann");
  EXPECT_EQ(v->donar.Email, "ann@example.org");
  EXPECT_EQ(v->donar.Country, "CA");
  EXPECT_EQ(v->donar.DonorType, "ORGANIZATION");
  EXPECT_EQ(v->donar.ReceiptCadence, "MONTHLY");
  EXPECT_EQ(v->donar.WeightUnit, "LBS");
  EXPECT_TRUE(v->donar.ReceiptsEnabled);
  EXPECT_FALSE(v->donar.City);

  // Null leaves a field as it is; a blank clears it; null clears the unit.
  Donar stored = v->donar;
  // A nonzero time here lets the checks below tell a kept unsubscribe from one that was reset.
  stored.UnsubscribedAt = 77;
  auto u = validateDonarWrite(&stored, true,
                              request(Json{{"name", "Ann"}, {"email", nullptr}, {"country", ""}, {"weightUnit", nullptr}}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->donar.Email, "ann@example.org");
  EXPECT_FALSE(u->donar.Country);
  EXPECT_FALSE(u->donar.WeightUnit);
  EXPECT_EQ(u->donar.UnsubscribedAt, 77);
  EXPECT_FALSE(u->unsubscribeReset);
}

TEST(DonorValidation, SettingsOnlyWithTheRight) {
  // Without the right, the settings in the body are dropped before they are validated: the cadence
  // "sometimes" raises no error, and the valid unit LBS isn't stored either. A new donor then gets
  // the defaults.
  auto v = validateDonarWrite(nullptr, false,
                              request(Json{{"name", "A"}, {"receiptsEnabled", true}, {"receiptCadence", "sometimes"},
                                           {"weightUnit", "LBS"}}));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->donar.ReceiptsEnabled);
  EXPECT_EQ(v->donar.ReceiptCadence, "DAILY");
  EXPECT_FALSE(v->donar.WeightUnit);
}

TEST(DonorValidation, ResubscribeOnlyOnADifferentAddress) {
  Donar stored;
  stored.Name = "A";
  stored.Email = "a@example.org";
  stored.UnsubscribedAt = 100;
  // The address is compared after lower-casing, so a difference in case alone neither resubscribes
  // the donor nor produces a change text.
  auto same = validateDonarWrite(&stored, true, request(Json{{"name", "A"}, {"email", "A@EXAMPLE.org"}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->donar.UnsubscribedAt, 100);
  EXPECT_TRUE(describeDonarChanges(stored, same->donar).empty());

  auto other = validateDonarWrite(&stored, true, request(Json{{"name", "B"}, {"email", "b@example.org"}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->donar.UnsubscribedAt, 0);
  EXPECT_TRUE(other->unsubscribeReset);
  // The reset gets an entry of its own, since it follows from the new address and isn't a field of
  // the request.
  EXPECT_EQ(describeDonarChanges(stored, other->donar),
            (std::vector<std::string>{"name \"A\" -> \"B\"", "email changed from a@example.org to b@example.org",
                                      "unsubscribe state reset by email change"}));
}

TEST(DonorValidation, ChangeTexts) {
  Donar a;
  a.Name = "A";
  Donar b = a;
  b.ContactName = "Bo";
  b.Phone = "5";
  b.DonorType = "ORGANIZATION";
  b.ReceiptsEnabled = true;
  b.ReceiptCadence = "OFF";
  b.WeightUnit = "LBS";
  b.City = "X";
  // Donor a relies on the defaults, which is where INDIVIDUAL, false and DAILY come from. An unset
  // unit reads as the food bank's default, not as (none), and a changed city is reported only as
  // an address update, without its value.
  EXPECT_EQ(describeDonarChanges(a, b),
            (std::vector<std::string>{"contactName (none) -> Bo", "phone (none) -> 5",
                                      "donorType INDIVIDUAL -> ORGANIZATION", "receiptsEnabled false -> true",
                                      "receiptCadence DAILY -> OFF", "weightUnit (foodbank default) -> LBS",
                                      "address updated"}));
}

TEST(ReceiptWarnings, InOrder) {
  // Keeps only the codes, so the wording of the warnings can change without breaking this test.
  auto codes = [](bool send, const Donar* d) {
    std::vector<std::string> out;
    for (const auto& w : receiptDeliverabilityWarnings(send, d)) out.push_back(w.Code);
    return out;
  };
  Donar d;
  EXPECT_TRUE(codes(false, &d).empty());
  EXPECT_TRUE(codes(true, nullptr).empty());
  // A new donor also has receipts disabled, yet only the missing address is reported. Once an
  // address exists, the disabled setting shows.
  EXPECT_EQ(codes(true, &d), (std::vector<std::string>{"DONOR_HAS_NO_EMAIL"}));
  d.Email = "a@example.org";
  EXPECT_EQ(codes(true, &d), (std::vector<std::string>{"DONOR_RECEIPTS_DISABLED"}));
  d.UnsubscribedAt = 1;
  d.DeletedAt = 2;
  // Receipts are still disabled, but the unsubscribe is reported in its place. Being archived is a
  // separate warning, added after it.
  EXPECT_EQ(codes(true, &d), (std::vector<std::string>{"DONOR_UNSUBSCRIBED", "DONOR_ARCHIVED"}));
}

TEST(DonationAudit, DescribeAndChanges) {
  Donation d;
  d.WeightKG = 2.5;
  d.DollarValue = 10;
  d.SendReceipt = true;
  d.Items = {DonationItem{.ItemID = 4, .Count = 3}};
  // Only the first line gets its catalogue item, so it is described by name, while the second
  // falls back to "item 9".
  d.Items[0].Item = inventory::Item{};
  d.Items[0].Item->Name = "Rice";
  d.Items.push_back(DonationItem{.ItemID = 9, .Count = 1});
  Donar donor;
  donor.Name = "Ann \"A\"";
  // The quotes inside the donor's name are escaped, which keeps the name's end recognisable in the
  // audit text.
  EXPECT_EQ(describeDonation("Recorded donation", d, &donor, "Food"),
            "Recorded donation from \"Ann \\\"A\\\"\" (Food, 2.50kg, $10.00, sendReceipt=true) items [Rice x3, item 9 x1]");
  Donation bare;
  // An absent weight, value or list of lines is left out altogether, not printed as zero.
  EXPECT_EQ(describeDonation("Deleted donation", bare, nullptr, "no type"),
            "Deleted donation from \"unknown donor\" (no type, sendReceipt=false)");

  Donation after = bare;
  after.DonarID = 3;
  after.WeightKG = 1;
  after.UnixTime = 5;
  after.Notes = "x";
  // Notes are reported as updated without their text, so free text stays out of this part of the
  // audit.
  EXPECT_EQ(describeDonationChanges(bare, after),
            (std::vector<std::string>{"donor 0 -> 3", "weightKG (none) -> 1.00", "unixTime 0 -> 5", "notes updated"}));
}

}  // namespace
