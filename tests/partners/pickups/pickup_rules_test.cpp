// The pure rules of pickups and compliance: first-expiry-first-out picks, slot validation, booking
// windows and weekday occurrences, booking dates and pickup-day deadlines, due reminders around a
// change to summer time, ISO week labels, the statistics window, the number texts, value and
// definition validation, and the reimbursement CSV.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "partners/ops/pickups.h"

namespace {

using namespace partners;
using std::chrono::sys_seconds;

// The time zone library throws for an unknown name, so a misspelt zone ends the test and does not
// yield a null pointer.
const date::time_zone* zone(const char* name) { return date::locate_zone(name); }
// Meant for valid date literals: the result is dereferenced without a check.
CivilDays day(const char* ymd) { return *parseDateYMD(ymd); }
// Turns a local wall time into an instant. With choose::earliest a time that occurs twice in
// autumn gives its first instant, and one inside the spring gap gives the moment of the change
// instead of an exception.
sys_seconds at(const char* ymd, int h, int m, const char* tz) {
  const date::local_seconds lt{day(ymd).time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{m}};
  return zone(tz)->to_sys(lt, date::choose::earliest);
}

TEST(PickupFEFO, PicksInOrderAndSkipsLargerUnitsInSimpleMode) {
  struct Case {
    const char* name;
    std::vector<pickupLotCandidate> lots;
    bool packaged;
    // Packaged mode measures the need in lot units (needUnit), simple mode in base units
    // (needBase). The row with a case and singles shows it: one case of 6 and six singles make the
    // needBase of 12, while needUnit is 2.
    int64_t needUnit, needBase;
    std::vector<PickupLotPick> picks;
    bool exact;
  };
  // With cases of 6 and a need of 10, one case leaves 4; a second would overshoot, so the pick
  // stops at one and is not exact. A case of 12 is passed over for ten singles. A need of 0 is met
  // exactly by no picks.
  const Case cases[] = {
      {"packaged: 3 then 2 of 4", {{1, 3, 100, 7, 6}, {2, 4, 200, 7, 6}}, true, 5, 0, {{1, 3}, {2, 2}}, true},
      {"packaged: short", {{1, 2, 100, 7, 6}}, true, 5, 0, {{1, 2}}, false},
      {"simple: a case larger than the need is skipped", {{1, 1, 100, 9, 12}, {2, 10, 0, {}, 1}}, false, 10, 10,
       {{2, 10}}, true},
      {"simple: one case of 6 for 10 leaves 4", {{1, 2, 0, 9, 6}}, false, 10, 10, {{1, 1}}, false},
      {"simple: a case and singles", {{1, 1, 100, 9, 6}, {2, 10, 200, {}, 1}}, false, 2, 12, {{1, 1}, {2, 6}}, true},
      {"simple: factor 0 counts 1", {{1, 5, 0, {}, 0}}, false, 3, 3, {{1, 3}}, true},
      {"nothing needed", {{1, 5, 0, {}, 1}}, true, 0, 0, {}, true},
  };
  for (const auto& c : cases) {
    auto r = greedyFEFOPicks(c.lots, c.packaged, c.needUnit, c.needBase);
    EXPECT_EQ(r.Picks, c.picks) << c.name;
    EXPECT_EQ(r.Exact, c.exact) << c.name;
  }
}

TEST(PickupSlots, ValidationTextsInOrder) {
  struct Case {
    PickupSlotRequest body;
    std::string error;  // empty: accepted
  };
  // The columns are day, start hour and minute, end hour and minute, and capacity. The row from
  // 24:00 to 10:00 breaks two rules and must report the hour range, so ranges are checked before
  // the order of the times. A slot from 22:00 to 01:00 is refused because slots do not cross
  // midnight; 9:00 to 9:01 is long enough.
  const Case cases[] = {
      {{1, 9, 0, 9, 0, 1}, "end time must be strictly after start time"},
      {{1, 0, 0, 23, 59, 1}, ""},
      {{1, 22, 0, 1, 0, 1}, "end time must be strictly after start time"},
      {{7, 9, 0, 10, 0, 1}, "dayOfWeek must be between 0 (Sunday) and 6 (Saturday)"},
      {{-1, 9, 0, 10, 0, 1}, "dayOfWeek must be between 0 (Sunday) and 6 (Saturday)"},
      {{1, 24, 0, 10, 0, 1}, "start/end hour must be 0-23 and minute must be 0-59"},
      {{1, 9, 60, 10, 0, 1}, "start/end hour must be 0-23 and minute must be 0-59"},
      {{1, 9, 0, 10, 0, 0}, "maxPickups must be a positive number"},
      {{0, 9, 0, 9, 1, 3}, ""},
  };
  for (const auto& c : cases) {
    auto st = validatePickupSlotRequest(c.body);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error)
        << c.body.DayOfWeek << " " << c.body.StartHour << ":" << c.body.StartMinute;
  }
}

TEST(PickupCalendar, WindowsAndOccurrences) {
  const CivilDays today = day("2025-03-05");  // a Wednesday
  struct Case {
    const char *from, *to;
    std::string first, last, error;
  };
  // An empty from means today and an empty to means 14 days after from: 5 March gives 19 March. A
  // longer span is cut without an error, 1 March plus 60 days being 30 April. A from in the past
  // is accepted here, unlike a booking date.
  const Case cases[] = {
      {"", "", "2025-03-05", "2025-03-19", ""},
      {"2025-03-01", "2025-03-01", "2025-03-01", "2025-03-01", ""},
      {"2025-03-01", "2025-06-09", "2025-03-01", "2025-04-30", ""},  // cut to 60 days after
      {"2025-03-10", "2025-03-09", "", "", "to date must not be before from date"},
      {"2025-3-1", "", "", "", "pickup_date must be a valid YYYY-MM-DD date"},
      {"2025-02-30", "", "", "", "pickup_date must be a valid YYYY-MM-DD date"},
      {"", "2025-13-01", "", "", "pickup_date must be a valid YYYY-MM-DD date"},
      {"2024-01-01", "", "2024-01-01", "2024-01-15", ""},
  };
  for (const auto& c : cases) {
    auto w = resolvePickupAvailabilityWindow(c.from, c.to, today);
    if (!c.error.empty()) {
      ASSERT_FALSE(w) << c.from << " " << c.to;
      EXPECT_EQ(w.error().message, c.error);
      // A refused window holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(w) << c.from << " " << c.to;
    EXPECT_EQ(formatDateYMD(w->First), c.first);
    EXPECT_EQ(formatDateYMD(w->Last), c.last);
  }
  // The default window: three dates of today's weekday, two of every other.
  auto w = *resolvePickupAvailabilityWindow("", "", today);
  // Both ends of the window count, so its 15 days hold the Wednesdays 5, 12 and 19 March.
  EXPECT_EQ(expandSlotOccurrenceDates(3, w.First, w.Last),
            (std::vector<std::string>{"2025-03-05", "2025-03-12", "2025-03-19"}));
  EXPECT_EQ(expandSlotOccurrenceDates(0, w.First, w.Last), (std::vector<std::string>{"2025-03-09", "2025-03-16"}));
  // A window of one Wednesday holds no Thursday; that gives an empty list and not an error.
  EXPECT_TRUE(expandSlotOccurrenceDates(4, today, today).empty());
  // Today is the donor's: at 02:00 UTC a donor five hours behind is still on the day before.
  EXPECT_EQ(formatDateYMD(dateOnlyUTC(at("2025-03-05", 2, 0, "UTC"), zone("America/Bogota"))), "2025-03-04");
}

TEST(PickupCalendar, BookingDatesAndDeadlines) {
  // Weekdays count from Sunday as 0, so 3 is Wednesday.
  const PickupSlot wednesday{.DayOfWeek = 3};
  const CivilDays today = day("2025-03-05");
  struct Case {
    const char* date;
    std::string error;
  };
  // 27 February is both past and a Thursday, and the weekday message wins: the weekday is checked
  // before the past. 26 February is a Wednesday and so reaches the check for the past.
  const Case cases[] = {
      {"2025-03-05", ""},  // today, whatever the hour
      {"2025-03-12", ""},
      {"2025-02-26", "pickup_date cannot be in the past"},
      {"2025-02-27", "pickup_date's day of week does not match the slot's day of week"},
      {"2025-02-30", "pickup_date must be a valid YYYY-MM-DD date"},
      {"2025-2-3", "pickup_date must be a valid YYYY-MM-DD date"},
      {"2025-03-06", "pickup_date's day of week does not match the slot's day of week"},
  };
  for (const auto& c : cases) {
    auto d = validateBookingDate(c.date, wednesday, today);
    EXPECT_EQ(d ? std::string() : d.error().message, c.error) << c.date;
  }
  // 23:59:59 local of the day, also on the day clocks go forward.
  EXPECT_EQ(*endOfPickupDateDeadline("2025-03-09", zone("America/New_York")),
            at("2025-03-09", 23, 59, "America/New_York").time_since_epoch().count() + 59);
  // 15 January 2025 ends at 1736985600 UTC, and the deadline is the second before.
  EXPECT_EQ(*endOfPickupDateDeadline("2025-01-15", zone("UTC")), 1736985599);
  EXPECT_FALSE(endOfPickupDateDeadline("2025-1-15", zone("UTC")));
}

TEST(PickupReminders, DueWithinTheNextDay) {
  const auto* ny = zone("America/New_York");
  struct Case {
    const char* name;
    sys_seconds now;
    const char* date;
    int h, m;
    bool due;
  };
  // The window is closed at both ends: a start at this very moment is due, and so is one exactly
  // 24 hours ahead. An unreadable date counts as not due instead of raising an error.
  const sys_seconds noon = at("2025-06-10", 12, 0, "America/New_York");
  const Case cases[] = {
      {"starts in 23 hours", noon, "2025-06-11", 11, 0, true},
      {"starts in 25 hours", noon, "2025-06-11", 13, 0, false},
      {"starts in exactly 24 hours", noon, "2025-06-11", 12, 0, true},
      {"started already today", noon, "2025-06-10", 11, 59, false},
      {"starts now", noon, "2025-06-10", 12, 0, true},
      {"within the hour", noon, "2025-06-10", 12, 30, true},
      // 02:30 does not exist on 9 March 2025; it reads as 03:30 summer time (07:30 UTC).
      {"gap day, 02:30 seen at 07:29 UTC", at("2025-03-09", 7, 29, "UTC"), "2025-03-09", 2, 30, true},
      {"gap day, 02:30 seen at 07:31 UTC", at("2025-03-09", 7, 31, "UTC"), "2025-03-09", 2, 30, false},
      {"gap day eve, 03:00 is 23 hours after 03:00 the day before", at("2025-03-08", 8, 0, "UTC"), "2025-03-09", 3, 0,
       true},
      {"unreadable date", noon, "2025-6-11", 9, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pickupReminderDue(c.date, c.h, c.m, ny, c.now), c.due) << c.name;
}

TEST(CompliancePeriods, IsoWeeksAndOtherLabels) {
  const auto* utc = zone("UTC");
  struct Case {
    const char* date;
    const char* week;
  };
  // An ISO week belongs to the year of its Thursday. Monday 30 December 2024 has its Thursday on 2
  // January 2025, hence 2025-W01; Friday 1 January 2021 has its on 31 December 2020, hence
  // 2020-W53.
  const Case cases[] = {
      {"2024-12-29", "2024-W52"}, {"2024-12-30", "2025-W01"}, {"2024-12-31", "2025-W01"}, {"2025-01-01", "2025-W01"},
      {"2025-01-03", "2025-W01"}, {"2020-12-31", "2020-W53"}, {"2021-01-01", "2020-W53"}, {"2021-01-03", "2020-W53"},
      {"2021-01-04", "2021-W01"}, {"2026-01-01", "2026-W01"}, {"2027-01-01", "2026-W53"}, {"2025-03-07", "2025-W10"},
  };
  for (const auto& c : cases) {
    const int64_t t = at(c.date, 12, 0, "UTC").time_since_epoch().count();
    EXPECT_EQ(compliancePeriodBucket(t, "week", utc), c.week) << c.date;
  }
  // Labels are taken in the zone: 30 Dec 2024 at 23:30 in New York is already 31 Dec in UTC.
  const int64_t t = at("2024-12-30", 23, 30, "America/New_York").time_since_epoch().count();
  const auto* ny = zone("America/New_York");
  EXPECT_EQ(compliancePeriodBucket(t, "day", ny), "2024-12-30");
  EXPECT_EQ(compliancePeriodBucket(t, "day", utc), "2024-12-31");
  EXPECT_EQ(compliancePeriodBucket(t, "month", ny), "2024-12");
  // The week label can name a later year than the month label: the same instant is 2024-12 by
  // month and 2025-W01 by week.
  EXPECT_EQ(compliancePeriodBucket(t, "week", ny), "2025-W01");
  // "total" puts all times into one bucket, whatever the zone.
  EXPECT_EQ(compliancePeriodBucket(t, "total", ny), "total");
  EXPECT_EQ(pad2(3), "03");
  EXPECT_EQ(pad2(10), "10");
}

TEST(PartnerStatsWindow, SpansInElapsedHours) {
  const auto* ny = zone("America/New_York");
  const sys_seconds now = at("2025-03-31", 15, 0, "America/New_York");
  struct Case {
    const char *from, *to;
    std::string first, last;  // empty: refused
  };
  // With no from, the window is 30 days counting both ends: 2 to 31 March, or 12 January to 10
  // February. The upper limit is on elapsed time: 731 days pass and so do 731 days and 23 hours,
  // while 732 full days are refused.
  const Case cases[] = {
      {"", "", "2025-03-02", "2025-03-31"},
      {"", "2025-02-10", "2025-01-12", "2025-02-10"},
      {"2025-03-20", "", "2025-03-20", "2025-03-31"},
      {"2025-04-02", "", "", ""},  // a from in the future passes today
      {"2025-01-01", "2027-01-02", "2025-01-01", "2027-01-02"},
      {"2025-01-01", "2027-01-03", "", ""},
      // 732 calendar days apart, but the change to summer time leaves 731 days and 23 hours.
      {"2024-03-09", "2026-03-11", "2024-03-09", "2026-03-11"},
      {"2024-03-09", "2026-03-12", "", ""},
      {"2025-02-30", "", "", ""},
      {"2025-03-10", "2025-03-09", "", ""},
  };
  for (const auto& c : cases) {
    auto w = resolvePartnerStatsWindow({c.from, c.to}, ny, now);
    // An empty first date marks a refused row. Unreadable dates, reversed dates and spans that are
    // too long share one message.
    if (c.first.empty()) {
      ASSERT_FALSE(w) << c.from << " " << c.to;
      EXPECT_EQ(w.error().message, "invalid partner stats parameters");
      continue;
    }
    ASSERT_TRUE(w) << c.from << " " << c.to << ": " << w.error().message;
    EXPECT_EQ(w->From, c.first);
    EXPECT_EQ(w->To, c.last);
  }
  auto w = *resolvePartnerStatsWindow({"", ""}, ny, now);
  EXPECT_EQ(w.FromUnix, at("2025-03-02", 0, 0, "America/New_York").time_since_epoch().count());
  // The end is the last second of the local day, taken as the next midnight less one. The clocks
  // change on 9 March, so these 30 days last 719 hours and not 720; adding 30 times 86400 to the
  // start would miss the end by an hour.
  EXPECT_EQ(w.ToUnix, at("2025-04-01", 0, 0, "America/New_York").time_since_epoch().count() - 1);
  EXPECT_EQ(w.Timezone, "America/New_York");
}

TEST(PickupTexts, WeightsAndDeltas) {
  struct Case {
    double v;
    const char* plain;
  };
  // The text holds the shortest digits that read back to the same double, written without an
  // exponent: 0.1 + 0.2 shows its rounding, and 1e21 is written out in full.
  const Case cases[] = {{14.5, "14.5"}, {0.1 + 0.2, "0.30000000000000004"}, {0, "0"},
                        {1e-5, "0.00001"}, {1234567.25, "1234567.25"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(plainDecimalText(c.v), c.plain);
  EXPECT_EQ(measuredWeightDelta(12.5, 13), "12.5->13 kg");
  EXPECT_EQ(measuredWeightDelta(12.5, std::nullopt), "12.5->none kg");
  // The audit text for weights is shorter than plainDecimalText: 0.00001 becomes 1e-05 here. A
  // missing weight reads "none" on either side of the arrow.
  EXPECT_EQ(measuredWeightDelta(std::nullopt, 0.00001), "none->1e-05 kg");
  EXPECT_EQ(nearExpiredConfirmationText(2),
            "pickup would draw from 2 near-expired/expired lot pick(s); resubmit with confirm=true to proceed");
}

TEST(ComplianceValidation, ValuesByType) {
  struct Case {
    const char* text;
    int64_t type;
    std::string stored, error;
  };
  // These strings must outlive the table below, which keeps the pointers from c_str().
  const std::string long255(255, 'x'), long256(256, 'x');
  // Values are trimmed and then kept as typed: "+7" keeps its sign and "1e3" is not turned into
  // 1000. Twenty nines do not fit 64 bits and fail as an integer. NaN and inf are refused for
  // floats, as is 1e999, which overflows a double. The length limit lies between 255 and 256
  // characters.
  const Case cases[] = {
      {"  42 ", ComplianceMetricInt, "42", ""},
      {"-7", ComplianceMetricInt, "-7", ""},
      {"+7", ComplianceMetricInt, "+7", ""},
      {"4.5", ComplianceMetricInt, "", "value \"4.5\" must be an integer"},
      {"99999999999999999999", ComplianceMetricInt, "", "value \"99999999999999999999\" must be an integer"},
      {"1e3", ComplianceMetricFloat, "1e3", ""},
      {"0x1p3", ComplianceMetricFloat, "0x1p3", ""},
      {"abc", ComplianceMetricFloat, "", "value \"abc\" must be numeric"},
      {"NaN", ComplianceMetricFloat, "", "value \"NaN\" must be numeric"},
      {"inf", ComplianceMetricFloat, "", "value \"inf\" must be numeric"},
      {"1e999", ComplianceMetricFloat, "", "value \"1e999\" must be numeric"},
      {"   ", ComplianceMetricString, "", "value is required"},
      {"north dock", ComplianceMetricString, "north dock", ""},
      {long255.c_str(), ComplianceMetricString, long255, ""},
      {long256.c_str(), ComplianceMetricString, "", "value must be 255 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto v = validateComplianceMetricValue(c.text, c.type);
    EXPECT_EQ(v ? *v : std::string(), c.stored) << c.text;
    EXPECT_EQ(v ? std::string() : v.error().message, c.error) << c.text;
  }
}

TEST(ComplianceValidation, Definitions) {
  const std::string key50 = std::string(50, 'a'), key51 = std::string(51, 'a');
  struct Case {
    std::string key, label;
    int64_t type;
    std::string normalisedKey, error;
  };
  const std::string keyText =
      "key must start with a lowercase letter and contain only lowercase letters, digits, and underscores (max 50 "
      "characters)";
  // The key is trimmed and put in lower case before the other rules run, so " Item_Count " meets
  // the reserved name item_count. A label of blanks counts as missing. The lengths are tested on
  // both sides of their limits: 50 and 51 for the key, 100 and 101 for the label.
  const Case cases[] = {
      {" Item_Count ", "Count", 1, "", "key \"item_count\" is reserved for a default metric"},
      {"Weight_KG", "W", 2, "", "key \"weight_kg\" is reserved for a default metric"},
      {"Bins_Checked", " Bins ", 1, "bins_checked", ""},
      {"1bins", "Bins", 0, "", keyText},
      {"_bins", "Bins", 0, "", keyText},
      {"bins-checked", "Bins", 0, "", keyText},
      {key51, "Bins", 0, "", keyText},
      {key50, "Bins", 0, key50, ""},
      {"bins", "   ", 0, "", "label is required"},
      {"bins", std::string(100, 'l'), 0, "bins", ""},
      {"bins", std::string(101, 'l'), 0, "", "label must be 100 characters or fewer"},
      {"bins", "Bins", 3, "", "valueType must be 0 (string), 1 (int), or 2 (float)"},
      {"bins", "Bins", -1, "", "valueType must be 0 (string), 1 (int), or 2 (float)"},
  };
  for (const auto& c : cases) {
    // Not const: validation writes the normalised key back into the request, and that is what gets
    // compared after success.
    ComplianceMetricDefinitionRequest r{.Key = c.key, .Label = c.label, .ValueType = c.type};
    auto st = validateComplianceMetricDefinitionRequest(r);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.key;
    if (st) {
      EXPECT_EQ(r.Key, c.normalisedKey);
    }
  }
}

TEST(ReimbursementCSV, QuotingDecimalsAndFormulaCells) {
  // The first line needs quotes for its comma and for its inner quotes, which are doubled. The
  // second starts with "=", so a leading apostrophe keeps spreadsheets from running it; it has no
  // unit and no price, which leaves those cells empty. The padded name is quoted to keep its
  // space.
  std::vector<ReimbursementExportLine> lines = {
      {.RequestID = 7, .ApprovedAt = 1735689600, .RequesterType = "agency_org", .RequesterID = 3,
       .PartnerName = "Food, Inc.", .ItemID = 11, .ItemName = "Beans \"dry\"", .UnitName = "Case", .Qty = 4,
       .LinePrice = 2.5, .LineIsFree = false, .OrderTotal = 10, .CurrencyID = 1},
      {.RequestID = 7, .ApprovedAt = 1735689600, .RequesterType = "agency_org", .RequesterID = 3,
       .PartnerName = "=HYPERLINK(1)", .ItemID = 12, .ItemName = " padded", .Qty = 1, .LineIsFree = true,
       .OrderTotal = 10, .CurrencyID = 1},
  };
  // Amounts have two decimals, times are in UTC, and 1735689600 is the start of 2025. The order
  // total stands on both lines of request 7, so adding up that column would count the order twice.
  // The requester id is not exported.
  EXPECT_EQ(buildReimbursementExportCSV(lines),
            "request_id,approved_at,partner_type,partner_name,item_id,item_name,unit_name,qty,line_price,"
            "line_is_free,order_total,currency_id\n"
            "7,2025-01-01T00:00:00Z,agency_org,\"Food, Inc.\",11,\"Beans \"\"dry\"\"\",Case,4,2.50,false,10.00,1\n"
            "7,2025-01-01T00:00:00Z,agency_org,'=HYPERLINK(1),12,\" padded\",,1,,true,10.00,1\n");
  // An empty export still has its header row.
  EXPECT_EQ(buildReimbursementExportCSV({}),
            "request_id,approved_at,partner_type,partner_name,item_id,item_name,unit_name,qty,line_price,"
            "line_is_free,order_total,currency_id\n");
}

}  // namespace
