// The booking engine in-process against the world's schema: the pure rules (times of day, code
// prefixes, day codes, labels, validation, address hashes), slots with a set clock across the zones'
// change days, bookings that race or read before the type lock, and the lifecycle operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_email.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_magic_link.h"
#include "appointments/appt_world.h"
#include "base/clock.h"
#include "core/redis.h"
#include "database/database.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using namespace appointments;
using namespace std::chrono_literals;
using appttest::world;

TEST(AppointmentRules, TimesOfDayReadAsTheyMust) {
  // `want` holds the normalized text and the minutes since midnight; an empty one means the text
  // is refused. For "7:30" that is "07:30" and 7 * 60 + 30 = 450.
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> want;
  };
  // An hour may have one digit but minutes need two, so "9:05" passes while "7:5" and "9:5" do
  // not. Seconds are accepted and dropped: "23:59:59" becomes "23:59". The end of the day cannot
  // be written as "24:00", and a leading space is not trimmed.
  const Case cases[] = {{"7:30", {{"07:30", 450}}}, {"23:59:59", {{"23:59", 1439}}}, {"00:00", {{"00:00", 0}}},
                        {"9:05", {{"09:05", 545}}}, {"24:00", {}},  {"7:5", {}},   {"07:60", {}},
                        {"0730", {}},               {" 07:30", {}}, {"9:5", {}}};
  for (const auto& c : cases) {
    auto got = parseTimeOfDay(c.text);
    // This has to be an ASSERT: if only one side had a value, the code below would read an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->text, c.want->first) << c.text;
      EXPECT_EQ(got->minutes, c.want->second) << c.text;
    }
  }
}

TEST(AppointmentRules, CodePrefixesRunAToZZOverEveryTypeEverMade) {
  // The set stands for the prefixes of all types ever made by the food bank, deleted ones
  // included, and grows by one each turn the way creating a type would.
  std::set<std::string, std::less<>> used;
  std::vector<std::string> given;
  // There are 26 one-letter prefixes and 26 * 26 = 676 two-letter ones, 702 in all. Index 26 is
  // therefore the first pair, "AA", and 26 pairs later index 52 starts the next letter with "BA".
  for (int i = 0; i < 702; ++i) {
    auto p = nextAppointmentCodePrefix(used);
    ASSERT_TRUE(p);
    given.push_back(*p);
    used.insert(*p);
  }
  EXPECT_EQ(given[0], "A");
  EXPECT_EQ(given[26], "AA") << "the 27th type";
  EXPECT_EQ(given[52], "BA") << "the 53rd type";
  EXPECT_EQ(given[701], "ZZ");
  // With all 702 taken the call returns an error rather than going on to three letters.
  auto none = nextAppointmentCodePrefix(used);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no appointment code prefixes remain");
  EXPECT_EQ(*nextAppointmentCodePrefix({"A"}), "B") << "a deleted type's prefix stays taken";
}

TEST(AppointmentRules, DayCodeNumbersCountOnlyLettersThenDigits) {
  // The highest number among the codes counts, whatever the letters before it: 7, 12 and 3 give 12
  // + 1 = 13. Types with different prefixes thus share one sequence.
  EXPECT_EQ(nextDayCodeNumber({"A7", "BC12", "Z3"}), 13);
  // Each of these breaks the form in its own way: no letter, no digits, a lower-case letter,
  // something after the digits, a hyphen between them. They are passed over, not reported, so the
  // numbering starts at 1 as for an empty list.
  EXPECT_EQ(nextDayCodeNumber({"7", "A", "a7", "A7x", "A-9"}), 1);
  EXPECT_EQ(nextDayCodeNumber({}), 1);
}

TEST(AppointmentRules, ReminderLabels) {
  // Zero has its own word and exactly 24 hours reads "tomorrow". Other whole days are counted in
  // days, and a remainder is added in hours: 50 = 2 * 24 + 2 gives "in 2 days 2 hours". Below a
  // day only hours are named.
  const std::pair<int, const char*> cases[] = {{0, "shortly"},        {24, "tomorrow"},          {48, "in 2 days"},
                                               {1, "in 1 hour"},      {2, "in 2 hours"},         {23, "in 23 hours"},
                                               {25, "in 1 day 1 hours"}, {50, "in 2 days 2 hours"}};
  for (auto [h, want] : cases) EXPECT_EQ(reminderOffsetLabel(h), want) << h;
}

TEST(AppointmentRules, TypeValidationReportsTheFirstFault) {
  struct Case {
    nlohmann::ordered_json body;
    const char* field;  // "" passes
    const char* message = "";
  };
  // These two strings sit on either side of the limit: 255 characters pass and 256 do not.
  const std::string n255(255, 'n'), n256(256, 'n');
  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "\xC3\xA9";
  // Several rows carry more than one fault, and the expected one shows the order of the checks.
  // The rows with a bad colour, a zero duration or a zero overlap also lack the block interval
  // that the default block mode requires, yet the interval is not what gets reported. Rows aimed
  // at a later check set "fluid" to get past it. Kinds and modes are matched with their case, so
  // "Generic" and "Fluid" are refused, and a name of spaces alone is accepted.
  const Case cases[] = {
      {{{"duration_minutes", 30}}, "name", "a name is required"},
      {{{"name", n256}, {"duration_minutes", 30}}, "name", "name must be 255 characters or fewer"},
      {{{"name", n255}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}}, ""},
      {{{"name", twoByte}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}}, ""},
      {{{"name", "   "}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}}, ""},
      {{{"name", "x"}, {"kind", "Generic"}, {"duration_minutes", 30}}, "kind", "unknown appointment kind \"Generic\""},
      {{{"name", "x"}, {"kind", "order_pickup"}, {"uses_cart", false}, {"duration_minutes", 30}}, "uses_cart",
       "pickup and delivery types always use a cart"},
      {{{"name", "x"}, {"duration_minutes", 30}}, "block_interval_minutes",
       "a block interval is required for block scheduling"},
      {{{"name", "x"}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}, {"block_interval_minutes", 15}},
       "block_interval_minutes", "fluid scheduling does not use a block interval"},
      {{{"name", "x"}, {"colour", "a1b2c3"}, {"duration_minutes", 30}}, "colour", "colour must look like #RRGGBB"},
      {{{"name", "x"}, {"colour", "#a1b2c"}, {"duration_minutes", 30}}, "colour", "colour must look like #RRGGBB"},
      {{{"name", "x"}, {"duration_minutes", 0}}, "duration_minutes", "duration must be at least 1 minute"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"max_overlap", 0}}, "max_overlap",
       "at least one appointment must be able to run at a time"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"scheduling_mode", "Fluid"}}, "scheduling_mode",
       "scheduling mode must be block or fluid"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"scheduling_mode", "fluid"}, {"same_day_cutoff_time", "24:00"}},
       "same_day_cutoff_time", "cutoff must be a time of day like 14:30"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"scheduling_mode", "fluid"}, {"max_advance_days", 0}},
       "max_advance_days", "booking window must be between 1 and 365 days"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"scheduling_mode", "fluid"}, {"max_advance_days", 366}},
       "max_advance_days", "booking window must be between 1 and 365 days"},
      {{{"name", "x"}, {"duration_minutes", 5}, {"scheduling_mode", "fluid"}, {"max_open_per_family", 0}},
       "max_open_per_family", "a family must be able to hold at least one open appointment"},
  };
  for (const auto& c : cases) {
    // The body goes through the input type first, as that is where omitted keys get their
    // defaults. Validation then works on the finished type and may rewrite it, so `t` is not
    // const.
    auto t = c.body.get<appointmentTypeInput>().toAppointmentType();
    auto fe = validateAppointmentType(t);
    if (std::string(c.field).empty()) {
      EXPECT_FALSE(fe) << c.body.dump() << ": " << (fe ? fe->Error() : "");
    } else {
      ASSERT_TRUE(fe) << c.body.dump();
      EXPECT_EQ(fe->Field, c.field) << c.body.dump();
      EXPECT_EQ(fe->Message, c.message) << c.body.dump();
    }
  }
  // Defaults of an omitted key, and what validation rewrites.
  auto t = nlohmann::ordered_json{{"name", "x"},
                                  {"duration_minutes", 30},
                                  {"scheduling_mode", "fluid"},
                                  {"colour", ""},
                                  {"same_day_cutoff_time", "9:05"}}
               .get<appointmentTypeInput>()
               .toAppointmentType();
  // Validation must run before the fields are read: it is part of what brings them into the form
  // checked below.
  ASSERT_FALSE(validateAppointmentType(t));
  EXPECT_EQ(t.Kind, "generic");
  // Both flags were left out of the body, so omitting them means true, not false.
  EXPECT_TRUE(t.UsesCart && t.VisibleToClients);
  EXPECT_EQ(t.MaxOverlap, 1);
  EXPECT_EQ(t.MaxAdvanceDays, 30);
  EXPECT_EQ(t.MaxOpenPerFamily, 1);
  // An empty colour is accepted and ends up as no colour, unlike a malformed one such as "a1b2c3",
  // which is refused above.
  EXPECT_FALSE(t.Colour);
  // The cutoff is stored with a two-digit hour, the same form parseTimeOfDay gives for "9:05".
  EXPECT_EQ(t.SameDayCutoffTime, "09:05");
}

TEST(AppointmentRules, WindowsAndOverridesValidate) {
  // Builds windows with ID 0 from weekday, start and end, so a case can be written on one line.
  auto windows = [](std::vector<std::tuple<int, const char*, const char*>> list) {
    std::vector<AppointmentHoursWindow> out;
    for (auto [d, s, e] : list) out.push_back({0, d, s, e});
    return out;
  };
  struct Case {
    std::vector<AppointmentHoursWindow> w;
    const char* field;
  };
  // A window's end is exclusive: 09:00 to 12:00 and 12:00 to 15:00 may touch, while a second one
  // starting at 11:59 on the same day overlaps by a minute and is refused. On another weekday the
  // same times are fine. An end must be later than its start, so no window runs past midnight or
  // is empty, and the weekday must lie in 0 to 6.
  const Case cases[] = {
      {windows({{1, "09:00", "12:00"}, {1, "12:00", "15:00"}}), ""},
      {windows({{1, "09:00", "12:00"}, {1, "11:59", "13:00"}}), "windows"},
      {windows({{1, "09:00", "12:00"}, {2, "11:59", "13:00"}}), ""},
      {windows({{1, "22:00", "02:00"}}), "end_time"},
      {windows({{1, "09:00", "09:00"}}), "end_time"},
      {windows({{7, "09:00", "10:00"}}), "day_of_week"},
      {windows({{-1, "09:00", "10:00"}}), "day_of_week"},
      {windows({{1, "9", "10:00"}}), "start_time"},
  };
  // The case is copied because validation changes the list it is given.
  for (auto c : cases) {
    auto fe = validateHoursWindows(c.w);
    EXPECT_EQ(fe ? fe->Field : std::string(), c.field);
  }
  // The input is out of order and has a one-digit hour. After validation the list is sorted by
  // weekday, then by start, and "9:00" has become "09:00", so stored or returned windows have one
  // fixed form.
  auto sorted = windows({{2, "13:00", "14:00"}, {1, "9:00", "10:00"}, {2, "08:30", "09:00"}});
  ASSERT_FALSE(validateHoursWindows(sorted));
  EXPECT_EQ(nlohmann::ordered_json(sorted).dump(),
            R"([{"id":0,"day_of_week":1,"start_time":"09:00","end_time":"10:00"},)"
            R"({"id":0,"day_of_week":2,"start_time":"08:30","end_time":"09:00"},)"
            R"({"id":0,"day_of_week":2,"start_time":"13:00","end_time":"14:00"}])");

  struct HCase {
    nlohmann::ordered_json body;
    const char* field;
    const char* message = "";
  };
  // Form and existence of a date are separate checks: "2026-2-5" fails the form, while 2026-02-29
  // has the right form but names no day, as 2026 is not a leap year and 2028 is. For a closed day
  // the presence of an opening time counts, so even an empty string is refused. For an open day,
  // one time without the other is refused.
  const HCase hcases[] = {
      {{{"override_date", "2026-02-29"}, {"is_closed", true}}, "override_date", "that is not a real date"},
      {{{"override_date", "2028-02-29"}, {"is_closed", true}}, ""},
      {{{"override_date", "2026-2-5"}, {"is_closed", true}}, "override_date", "date must look like 2026-12-25"},
      {{{"override_date", "2026-12-25"}, {"is_closed", true}, {"note", std::string(255, 'n')}}, ""},
      {{{"override_date", "2026-12-25"}, {"is_closed", true}, {"note", std::string(256, 'n')}}, "note",
       "note must be 255 characters or fewer"},
      {{{"override_date", "2026-12-25"}, {"is_closed", true}, {"custom_start_time", ""}}, "custom_start_time",
       "a closed day cannot also have opening hours"},
      {{{"override_date", "2026-12-25"}, {"custom_start_time", "10:00"}}, "custom_start_time",
       "opening and closing times are required when the day is not a closure"},
      {{{"override_date", "2026-12-25"}, {"custom_start_time", "11:00"}, {"custom_end_time", "10:00"}},
       "custom_end_time", "end time must be after start time"},
  };
  for (const auto& c : hcases) {
    auto h = c.body.get<AppointmentHoliday>();
    auto fe = validateHoliday(h);
    EXPECT_EQ(fe ? fe->Field : std::string(), c.field) << c.body.dump();
    if (fe) {
      EXPECT_EQ(fe->Message, c.message) << c.body.dump();
    }
  }
}

TEST(AppointmentRules, GuestAddressesShareOneFormAndHash) {
  // Spaces and tabs at both ends go and all letters become lower case; the dot inside the name
  // stays.
  EXPECT_EQ(normalizeGuestEmail("  Ann.Lee@Example.ORG \t"), "ann.lee@example.org");
  const std::string h = appointmentGuestEmailHash("  Ann.Lee@Example.ORG ");
  // The hash function normalizes by itself, so callers may pass the address as typed. If one
  // caller hashed the raw text, the same person would get two different hashes.
  EXPECT_EQ(h, appointmentGuestEmailHash("ann.lee@example.org"));
  EXPECT_EQ(h.size(), 64u);
  // Together with the length this pins the form to 64 lower-case hex digits, with no prefix or
  // separator.
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AppointmentRules, ManageBaseLosesTrailingSlashesAndFallsBack) {
  ::setenv("APPOINTMENT_MANAGE_BASE_URL", "  https://portal.test/// ", 1);
  // Both the outer spaces and all three slashes go, so a path starting with a slash can be
  // appended without doubling it.
  EXPECT_EQ(appointmentManageBaseURL(), "https://portal.test");
  ::setenv("APPOINTMENT_MANAGE_BASE_URL", "   ", 1);
  // A blank value counts as not set: the result is compared below with the one for a removed
  // variable. The test does not pin the fallback itself, only that it is the same in both cases
  // and not empty.
  const std::string fallback = appointmentManageBaseURL();
  ::unsetenv("APPOINTMENT_MANAGE_BASE_URL");
  EXPECT_EQ(appointmentManageBaseURL(), fallback);
  EXPECT_FALSE(fallback.empty());
}

TEST(AppointmentRules, ModesResolveFromHouseholdSettingsAndCounts) {
  AppointmentSettings s;
  s.PickupAppointmentMode = "required";
  s.DeliveryAppointmentMode = "never";
  families::Family f;
  f.FulfillmentMode = "client_choice";
  f.PickupAppointmentMode = "inherit";
  f.DeliveryAppointmentMode = "required";
  // Without a food bank neither the settings nor the household can switch appointments on: pickup
  // would inherit "required" and delivery asks for "required" itself, yet both resolve to "never"
  // and the gate stays off.
  auto none = ResolveAppointmentModes(nullptr, &f, &s, {1, 1});
  EXPECT_EQ(none.Pickup, "never");
  EXPECT_EQ(none.Delivery, "never");
  EXPECT_EQ(none.Fulfillment, "client_choice") << "the household's mode stays without a food bank";
  EXPECT_FALSE(none.GateEnabled);
  EXPECT_EQ(none.GateDays, 0);
}

// ---- In-process against the world --------------------------------------------------------------

class EngineTest : public fixture::WorldTest<"appointments"> {
 protected:
  // The base SetUp may skip or fail, and returning from it does not stop this method. The check
  // keeps the rest from running on a world that is not there.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base::SetOffsetForTest(0ns);
  }
  void TearDown() override { base::SetOffsetForTest(0ns); }

  // Reads the row back through the program's own lookup, so the engine works on a record as stored
  // and not on one assembled by the test. A failed read is reported and gives an empty record; the
  // test goes on. typeRecord does the same for types.
  static foodbanks::FoodBank fbRecord(int64_t fb) {
    auto r = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), fb);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : foodbanks::FoodBank{};
  }
  static AppointmentType typeRecord(int64_t fb, int64_t id) {
    auto t = getAppointmentTypeByID_DB(fb, id);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : AppointmentType{};
  }
  // Sets the process clock so that utcNow() reads `when`.
  static void setNow(Time when) { base::SetOffsetForTest(when - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())); }
};

// Slots as a table: each case a zone, windows, a type, a date and a clock, and the starts it offers.
TEST_F(EngineTest, SlotsFollowGridWindowsNoticeCutoffAndZones) {
  // `now` is handed to ComputeSlots directly, so these cases do not depend on the shifted clock.
  // An empty `starts` without `err` means the call succeeds and offers nothing, while `err` means
  // it is refused.
  struct Case {
    const char* name;
    std::string tz;
    std::vector<std::pair<std::string, std::string>> windows;  // default windows on every weekday
    appttest::TypeSpec type;
    std::string date;
    Time now;
    std::vector<std::string> starts;  // start_local, in order
    std::optional<std::string> err;
  };
  using appttest::at;
  // Starts are counted from the window's opening, in steps of the interval in block mode and of 15
  // minutes in fluid mode, and the whole duration must fit. So 45 minutes between 09:00 and 10:00
  // can begin at 09:00 or 09:15, as 09:30 would end at 10:15. A notice of 60 minutes at 09:10
  // allows starts from 10:10, which makes 10:15 the first on the grid. The cutoff is compared by
  // the minute: 12:00:59 still counts as 12:00, 12:01 does not.
  const Case cases[] = {
      {"block 30 on 30", "UTC", {{"09:00", "10:00"}}, {.mode = "block", .duration = 30, .interval = 30},
       "2026-06-10", at("UTC", 2026, 6, 9, 12, 0), {"09:00", "09:30"}},
      {"a window ending 09:59", "UTC", {{"09:00", "09:59"}}, {.mode = "block", .duration = 30, .interval = 30},
       "2026-06-10", at("UTC", 2026, 6, 9, 12, 0), {"09:00"}},
      {"fluid steps 15 whatever the duration", "UTC", {{"09:00", "10:00"}}, {.duration = 45}, "2026-06-10",
       at("UTC", 2026, 6, 9, 12, 0), {"09:00", "09:15"}},
      {"counted from the window's start", "UTC", {{"09:10", "10:00"}},
       {.mode = "block", .duration = 20, .interval = 30}, "2026-06-10", at("UTC", 2026, 6, 9, 12, 0),
       {"09:10", "09:40"}},
      {"two windows, no starts in the gap", "UTC", {{"09:00", "10:00"}, {"13:00", "14:00"}},
       {.mode = "block", .duration = 30, .interval = 30}, "2026-06-10", at("UTC", 2026, 6, 9, 12, 0),
       {"09:00", "09:30", "13:00", "13:30"}},
      {"notice 60 at 09:10", "UTC", {{"09:00", "11:00"}}, {.duration = 15, .notice = 60}, "2026-06-10",
       at("UTC", 2026, 6, 10, 9, 10), {"10:15", "10:30", "10:45"}},
      {"a start exactly at the notice stays", "UTC", {{"09:00", "11:00"}}, {.duration = 15, .notice = 60},
       "2026-06-10", at("UTC", 2026, 6, 10, 9, 45), {"10:45"}},
      {"cutoff 12:00 at 12:00:59 still open", "UTC", {{"13:00", "14:00"}},
       {.duration = 30, .cutoff = "12:00:00"}, "2026-06-10", at("UTC", 2026, 6, 10, 12, 0) + 59s,
       {"13:00", "13:15", "13:30"}},
      {"cutoff 12:00 at 12:01 closes today", "UTC", {{"13:00", "14:00"}}, {.duration = 30, .cutoff = "12:00:00"},
       "2026-06-10", at("UTC", 2026, 6, 10, 12, 1), {}},
      {"cutoff leaves tomorrow alone", "UTC", {{"13:00", "14:00"}}, {.duration = 30, .cutoff = "12:00:00"},
       "2026-06-11", at("UTC", 2026, 6, 10, 12, 1), {"13:00", "13:15", "13:30"}},
      {"today plus the window is bookable", "UTC", {{"09:00", "09:30"}}, {.duration = 30, .maxAdvance = 5},
       "2026-06-15", at("UTC", 2026, 6, 10, 23, 0), {"09:00"}},
      {"one day more is not", "UTC", {{"09:00", "09:30"}}, {.duration = 30, .maxAdvance = 5}, "2026-06-16",
       at("UTC", 2026, 6, 10, 23, 0), {}, "date is beyond the booking window"},
      {"yesterday", "UTC", {{"09:00", "09:30"}}, {.duration = 30}, "2026-06-09", at("UTC", 2026, 6, 10, 0, 30), {},
       "date is in the past"},
      {"the 30th of February", "UTC", {{"09:00", "09:30"}}, {.duration = 30}, "2027-02-30",
       at("UTC", 2027, 2, 1, 0, 0), {}, "date is in the past"},
      {"west of UTC: the local evening's date", "America/New_York", {{"20:00", "21:00"}}, {.duration = 30},
       "2026-06-10", at("America/New_York", 2026, 6, 10, 8, 0), {"20:00", "20:15", "20:30"}},
      {"New York, clocks forward", "America/New_York", {{"00:00", "04:00"}}, {.duration = 15}, "2026-03-08",
       at("UTC", 2026, 3, 7, 12, 0),
       {"00:00", "00:15", "00:30", "00:45", "01:00", "01:15", "01:30", "01:45", "03:00", "03:15", "03:30", "03:45"}},
      {"New York, clocks back", "America/New_York", {{"00:30", "02:30"}}, {.duration = 30}, "2026-11-01",
       at("UTC", 2026, 10, 31, 12, 0),
       {"00:30", "00:45", "01:00", "01:15", "01:30", "01:45", "02:00"}},
      {"Beirut, a day without midnight", "Asia/Beirut", {{"00:00", "02:00"}}, {.duration = 15}, "2026-03-29",
       at("UTC", 2026, 3, 28, 12, 0), {"01:00", "01:15", "01:30", "01:45"}},
      {"Santiago, the repeated hour", "America/Santiago", {{"22:30", "23:59"}}, {.duration = 15}, "2026-04-04",
       at("UTC", 2026, 4, 3, 12, 0), {"22:30", "22:45", "23:00", "23:15", "23:30"}},
  };
  // On the clock-change days, New York has no 02:00 hour in March, so 01:45 is followed by 03:00.
  // In November its 01:00 hour happens twice but each label is offered once. Beirut's day begins
  // at 01:00, so the first hour of the window falls away. In Santiago the hour from 23:00 repeats,
  // again listed once, and 23:45 is missing because 15 minutes more would pass the window's end at
  // 23:59.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own food bank, so the windows and types of earlier rows cannot add starts
    // to this one.
    const int64_t fb = appttest::foodbank(c.tz);
    const int64_t typeID = appttest::type(fb, c.type);
    for (const auto& [s, e] : c.windows) appttest::window(fb, 0, -1, s, e);
    auto fbr = fbRecord(fb);
    auto r = ComputeSlots(fbr, typeRecord(fb, typeID), c.date, c.now);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.err);
      // A refused call has no slots to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> got;
    std::set<int64_t> instants;
    // The zone is looked up separately from the engine, so the local label can be checked against
    // the UTC instant. An error in the engine's own conversion would otherwise show up in both and
    // go unnoticed.
    const auto* zone = date::locate_zone(c.tz);
    for (const auto& s : r->Slots) {
      got.push_back(s.StartLocal);
      EXPECT_TRUE(instants.insert(s.StartUTC.time_since_epoch().count()).second) << "one start per instant";
      EXPECT_EQ(s.StartLocal, date::format("%H:%M", zone->to_local(s.StartUTC))) << "the true local time";
      // The length is measured between UTC instants, so it must be the full duration even where
      // the local clock jumps in between.
      EXPECT_EQ(s.EndUTC - s.StartUTC, std::chrono::minutes(c.type.duration));
    }
    EXPECT_EQ(got, c.starts);
    // This also holds for the case after the cutoff, which has no starts left. Closed describes
    // the day's opening, not whether a slot can still be had.
    EXPECT_FALSE(r->Closed);
  }
}

TEST_F(EngineTest, OverridesAndOwnWindowsChooseTheDay) {
  const int64_t fb = appttest::foodbank();
  // The two types differ in one thing: `own` gets a window of its own, `plain` relies on the food
  // bank's defaults. One window of its own is enough to replace the defaults on all weekdays, so
  // `own` is closed on a Tuesday while `plain` is open.
  const int64_t own = appttest::type(fb, {.prefix = "A", .duration = 30});
  const int64_t plain = appttest::type(fb, {.prefix = "B", .duration = 30});
  appttest::window(fb, 0, -1, "09:00", "10:00");
  appttest::window(fb, own, 1, "14:00", "15:00");  // Mondays only
  auto f = fbRecord(fb);
  const Time now = appttest::at("UTC", 2026, 6, 1, 0, 0);
  // Returns the closed flag together with the local starts, as an empty list alone would not tell
  // a closed day from a full one.
  auto starts = [&](int64_t t, const std::string& date) {
    auto r = ComputeSlots(f, typeRecord(fb, t), date, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r) {
      for (const auto& s : r->Slots) out.push_back(s.StartLocal);
    }
    return std::pair{r ? r->Closed : false, out};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(starts(own, "2026-06-08"), std::pair(false, V{"14:00", "14:15", "14:30"})) << "its own Monday";
  EXPECT_EQ(starts(own, "2026-06-09"), std::pair(true, V{})) << "own windows only: closed on Tuesday";
  EXPECT_EQ(starts(plain, "2026-06-09"), std::pair(false, V{"09:00", "09:15", "09:30"}));
  // A whole-food-bank closure, reopened for one type by its own open override.
  world().exec("INSERT INTO `{s}`.appointment_holidays (foodbankID, override_date, is_closed) VALUES (?, '2026-06-10', 1)",
               fb);
  // For the same date, the override naming a type wins over the one for the whole food bank.
  // `plain` therefore opens from 10:00 to 11:00, its custom hours, and not from 09:00 as in the
  // weekly window.
  world().exec("INSERT INTO `{s}`.appointment_holidays (foodbankID, appointment_type_id, override_date, is_closed, "
               "custom_start_time, custom_end_time) VALUES (?, ?, '2026-06-10', 0, '10:00:00', '11:00:00')",
               fb, plain);
  EXPECT_EQ(starts(own, "2026-06-10"), std::pair(true, V{}));
  EXPECT_EQ(starts(plain, "2026-06-10"), std::pair(false, V{"10:00", "10:15", "10:30"}));
  auto closed = ComputeSlots(f, typeRecord(fb, own), "2026-06-10", now);
  // The exact text matters to readers of the JSON: a closed day still has both lists, empty,
  // rather than null or left out.
  EXPECT_EQ(nlohmann::ordered_json(*closed).dump(),
            R"({"date":"2026-06-10","closed":true,"mode":"fluid","windows":[],"slots":[]})");
  // An override with only a note keeps the weekly windows; custom hours open a day without any.
  world().exec("INSERT INTO `{s}`.appointment_holidays (foodbankID, override_date, is_closed, note) VALUES (?, "
               "'2026-06-11', 0, 'staff party')",
               fb);
  EXPECT_EQ(starts(plain, "2026-06-11"), std::pair(false, V{"09:00", "09:15", "09:30"}));
}

TEST_F(EngineTest, CapacityCountsOpenBookingsOfTheTypeOnly) {
  const int64_t fb = appttest::foodbank();
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 2});
  const int64_t other = appttest::type(fb, {.prefix = "B", .duration = 30, .maxOverlap = 1});
  appttest::window(fb, 0, -1, "08:00", "10:00");
  auto f = fbRecord(fb);
  const Time now = appttest::at("UTC", 2026, 6, 1, 0, 0);
  // Rows are written straight into the table and not through the engine, so a case can place any
  // status at any time without the booking rules getting in the way.
  auto book = [&](int64_t type, const std::string& status, int hh, int mm, const std::string& code) {
    const Time s = appttest::at("UTC", 2026, 6, 10, hh, mm);
    world().exec("INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, "
                 "status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, '2026-06-10', ?, "
                 "'staff', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
                 fb, type, s, s + 30min, status, code);
  };
  // A start without room is left out of the slots, so one that is not found is reported as 0.
  auto remaining = [&](const std::string& local) -> int64_t {
    auto r = ComputeSlots(f, typeRecord(fb, t), "2026-06-10", now);
    for (const auto& s : r->Slots) {
      if (s.StartLocal == local) return s.RemainingCapacity;
    }
    return 0;
  };
  book(t, "scheduled", 9, 0, "A1");
  book(t, "cancelled", 9, 0, "A2");
  book(t, "scheduled", 8, 30, "A3");  // ends as 09:00 starts
  book(other, "scheduled", 9, 0, "B4");
  // Of the four rows only A1 takes a place at 09:00: A2 is cancelled, A3 ends at the moment the
  // slot begins, and B4 is of another type. That leaves 2 - 1 = 1.
  EXPECT_EQ(remaining("09:00"), 1);
  EXPECT_EQ(remaining("09:30"), 2);
  EXPECT_EQ(remaining("08:45"), 0) << "08:45 to 09:15 overlaps both open bookings, so it is left out";
  // A checked-in client still occupies a place, so together with A1 both are now taken.
  book(t, "checked_in", 9, 0, "A5");
  EXPECT_EQ(remaining("09:00"), 0);
}

// A household member, booked through the engine on a date with room.
struct Booking {
  int64_t fb = 0, type = 0, household = 0, member = 0;
};

TEST_F(EngineTest, BookingChecksEveryRuleAndDrawsDayCodes) {
  const int64_t fb = appttest::foodbank();
  // Type `a` has one place and allows a household one open booking, so it shows the capacity and
  // cap refusals. Type `b` has room to spare, so when it refuses below the member must be the
  // cause.
  const int64_t a = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 1, .maxOpen = 1});
  const int64_t b = appttest::type(fb, {.prefix = "B", .duration = 30, .maxOverlap = 3, .maxOpen = 5});
  appttest::window(fb, 0, -1, "09:00", "17:00");
  const int64_t h1 = world().household(fb), h2 = world().household(fb);
  const int64_t m1 = appttest::member(h1), m2 = appttest::member(h2), m3 = appttest::member(h2);
  const int64_t gone = appttest::member(h1);
  // The member is only marked as deleted. The row still exists and belongs to the right food bank,
  // so the mark itself has to be what the engine heeds.
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  const int64_t foreignMember = appttest::member(world().household(appttest::foodbank()));
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  // Books on June 2 with the clock on June 1. The walk-in argument sets both the source and the
  // flag, so the two cannot disagree in these cases.
  auto book = [&](int64_t type, int64_t member, int hh, int mm, int ss = 0, bool walkIn = false) {
    return BookAppointment({.FoodbankID = fb,
                            .TypeID = type,
                            .MemberID = member,
                            .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, hh, mm) + std::chrono::seconds(ss),
                            .Source = walkIn ? "walk_in" : "staff",
                            .CreatedByVolID = 7,
                            .WalkIn = walkIn});
  };
  auto first = book(a, m1, 10, 0, 42);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(formatUTC(first->ScheduledAt), "2026-06-02T10:00:00Z") << "seconds are dropped";
  EXPECT_EQ(first->DayCode, "A1");
  EXPECT_EQ(first->Status, "scheduled");
  EXPECT_EQ(first->FamilyID, h1);
  EXPECT_EQ(first->StatusChangedByID, 7);
  // The audit text is matched word for word and must occur once. It shows 10:00:00, so it is
  // written from the shortened time and not from the 42 seconds asked for.
  EXPECT_EQ(world().auditCount(fb, "APPOINTMENT_BOOKED",
                               fmt::format("Volunteer 7 booked appointment {} (A1) for member {} at "
                                           "2026-06-02T10:00:00Z, source staff",
                                           first->ID, m1)),
            1);
  // The number runs over all types of the food bank on a date and only the letter follows the
  // type, hence B2 after A1 and not B1.
  EXPECT_EQ(book(b, m2, 10, 0)->DayCode, "B2");
  struct Refusal {
    const char* name;
    base::Result<Appointment> r;
    const base::Error& want;
  };
  // The bookings run while this list is being built, top to bottom, after `first` has taken 10:00.
  // Since all are refused, none changes what the next one meets. A deleted member and one of
  // another food bank get the same error as an unavailable type, so the answer does not tell which
  // it was.
  const Refusal refusals[] = {
      {"between grid points", book(a, m2, 10, 7), ErrSlotInvalid},
      {"full", book(a, m2, 10, 0), ErrSlotFull},
      {"household cap of the type", book(a, m1, 11, 0), ErrFamilyCapReached},
      {"deleted member", book(b, gone, 11, 0), ErrTypeUnavailable},
      {"member of another food bank", book(b, foreignMember, 11, 0), ErrTypeUnavailable},
      {"walk-in into a full slot", book(a, m3, 10, 0, 0, true), ErrSlotFull},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.r) << r.name;
    EXPECT_TRUE(isAppointmentError(r.r.error(), r.want)) << r.name << ": " << r.r.error().message;
  }
  // A walk-in may start off the grid, at 10:07, where a staff booking was refused above, and it is
  // checked in at once. Capacity still applies to it. The code is B3, so the six refusals used up
  // no numbers.
  auto walkIn = book(b, m3, 10, 7, 0, true);
  ASSERT_TRUE(walkIn) << walkIn.error().message;
  EXPECT_EQ(formatUTC(walkIn->ScheduledAt), "2026-06-02T10:07:00Z");
  EXPECT_EQ(walkIn->Status, "checked_in");
  EXPECT_TRUE(walkIn->CheckedInAt);
  EXPECT_EQ(walkIn->DayCode, "B3");
  // Cancelled codes are never reused; the next date starts again at 1.
  ASSERT_TRUE(CancelAppointment(fb, first->ID, "volunteer", 7, {}));
  // The place at 10:00 is free again, but A1 stays used. After A1, B2 and B3 the next number is 4.
  EXPECT_EQ(book(a, m2, 10, 0)->DayCode, "A4");
  auto freed = book(a, m1, 11, 0);
  ASSERT_TRUE(freed) << "the cancelled appointment no longer counts against the household";
  EXPECT_EQ(freed->DayCode, "A5");
  auto next = BookAppointment({.FoodbankID = fb,
                               .TypeID = b,
                               .MemberID = m1,
                               .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 3, 9, 0),
                               .Source = "client"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->DayCode, "B1");
  // This request named no volunteer, and the field must stay empty rather than become 0.
  EXPECT_FALSE(next->CreatedByVolID);
}

TEST_F(EngineTest, ABookingInATransactionThatReadFirstStillSeesTheTakenPlace) {
  const int64_t fb = appttest::foodbank();
  // One place per start and one open booking per household, so a single earlier booking is enough
  // to trigger either refusal.
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 1, .maxOpen = 1});
  appttest::window(fb, 0, -1, "09:00", "17:00");
  const int64_t h = world().household(fb);
  const int64_t m1 = appttest::member(h), m2 = appttest::member(world().household(fb));
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  const Time start = appttest::at("UTC", 2026, 6, 2, 10, 0);
  // In a MySQL transaction under repeatable read, the first plain SELECT fixes what later plain
  // reads see. A booking that counted places that way would miss one committed afterwards.
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  int64_t n = 0;
  // The caller's snapshot is taken here, before anyone books.
  ASSERT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM appointments WHERE foodbankID = ?", fb).Scan(n));
  // This booking runs in its own transaction and is finished before the next line, so the open one
  // holds a snapshot without it.
  ASSERT_TRUE(BookAppointment({.FoodbankID = fb, .TypeID = t, .MemberID = m2, .ScheduledAtUTC = start, .Source = "staff"}));
  // `m1` and `m2` belong to different households, so the cap cannot interfere: the refusal must
  // come from the place just taken, which the snapshot does not show. The rollback stands before
  // the assertion, so a failing test does not leave the transaction open.
  auto late = BookAppointmentTx(*tx, {.FoodbankID = fb, .TypeID = t, .MemberID = m1, .ScheduledAtUTC = start, .Source = "client"});
  (void)tx->Rollback();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, ErrSlotFull.message);
  // The household cap, likewise.
  auto tx2 = database::GetTx();
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(tx2->QueryRow("SELECT COUNT(*) FROM appointments WHERE foodbankID = ?", fb).Scan(n));
  // The household now takes 11:00 from outside, and the open transaction asks for 12:00, which is
  // free. Only the cap of one can refuse it, and only if the engine looks past the old snapshot.
  ASSERT_TRUE(BookAppointment(
      {.FoodbankID = fb, .TypeID = t, .MemberID = m1, .ScheduledAtUTC = start + 60min, .Source = "staff"}));
  auto capped = BookAppointmentTx(
      *tx2, {.FoodbankID = fb, .TypeID = t, .MemberID = m1, .ScheduledAtUTC = start + 120min, .Source = "client"});
  (void)tx2->Rollback();
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, ErrFamilyCapReached.message);
}

TEST_F(EngineTest, ConcurrentBookingsOfSeveralTypesGetDistinctDayCodes) {
  const int64_t fb = appttest::foodbank();
  std::vector<int64_t> types;
  for (const char* p : {"A", "B", "C", "D"}) {
    // Places and cap are set to 50 so that none of the sixteen bookings, all for one member, can
    // be refused for those reasons. What remains under test is the drawing of numbers.
    types.push_back(appttest::type(fb, {.prefix = p, .duration = 15, .maxOverlap = 50, .maxOpen = 50}));
  }
  appttest::window(fb, 0, -1, "09:00", "17:00");
  const int64_t m = appttest::member(world().household(fb));
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> codes;
  for (int i = 0; i < 16; ++i) {
    // The index picks both type and hour, so thread 5 books type B at 10:00, and four threads meet
    // on each pair. All sixteen share the food bank and the date, and so one sequence of numbers.
    // `i` is captured by value because the loop changes it while threads start.
    threads.emplace_back([&, i] {
      auto r = BookAppointment({.FoodbankID = fb,
                                .TypeID = types[i % types.size()],
                                .MemberID = m,
                                .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 9 + i % 4, 0),
                                .Source = "staff"});
      if (!r) {
        ++failures;
        ADD_FAILURE() << r.error().message;
        return;
      }
      std::lock_guard lock(mu);
      // The letter is cut off before comparing. With it, A3 and B3 would count as different
      // although they share a number.
      codes.push_back(r->DayCode.substr(1));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), 16u);
  // Sixteen distinct numbers with 16 as the highest, starting from 1, leave no gap: they are
  // exactly 1 to 16.
  EXPECT_EQ(world().count("SELECT MAX(CAST(SUBSTRING(day_code, 2) AS UNSIGNED)) FROM `{s}`.appointments WHERE "
                          "foodbankID = ?",
                          fb),
            16);
}

TEST_F(EngineTest, LifecycleMovesThroughTheTableAndUndoesOnTheDayOnly) {
  const int64_t fb = appttest::foodbank();
  // One place per start makes a taken slot easy to set up, and the notice of 60 minutes is what
  // the checks at the end measure against.
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 1, .notice = 60, .maxOpen = 9});
  appttest::window(fb, 0, -1, "09:00", "17:00");
  const int64_t h = world().household(fb);
  const int64_t m = appttest::member(h), m2 = appttest::member(h);
  setNow(appttest::at("UTC", 2026, 6, 2, 8, 0));
  auto book = [&](int hh, int mm, int64_t member) {
    auto r = BookAppointment({.FoodbankID = fb,
                              .TypeID = t,
                              .MemberID = member,
                              .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, hh, mm),
                              .Source = "staff",
                              .CreatedByVolID = 3});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Appointment{};
  };
  // Turns a result into text that can be compared, so an unexpected success shows up as "ok" in
  // the failure message.
  auto err = [](const base::Result<Appointment>& r) { return r ? std::string("ok") : r.error().message; };

  Appointment a = book(10, 0, m);
  // The four refusals leave the appointment scheduled, which the reschedule below relies on.
  // Serving cannot be reached straight from scheduled, cancelling and returning to scheduled have
  // operations of their own, and a check-in takes no time from the caller.
  EXPECT_EQ(err(TransitionAppointment(fb, a.ID, "serving", 3, {})), "that status change is not allowed");
  EXPECT_EQ(err(TransitionAppointment(fb, a.ID, "cancelled", 3, {})), "that status change is not allowed: use the cancel route");
  EXPECT_EQ(err(TransitionAppointment(fb, a.ID, "scheduled", 3, {})), "that status change is not allowed");
  EXPECT_EQ(err(TransitionAppointment(fb, a.ID, "checked_in", 3, {.At = utcNow()})),
            "that time is not valid for this appointment: check-in is always recorded as now");
  // Rescheduling to its own start keeps the code; to another date it draws one there.
  auto same = RescheduleAppointment(fb, a.ID, a.ScheduledAt, "volunteer", 3);
  ASSERT_TRUE(same) << err(same);
  EXPECT_EQ(same->DayCode, a.DayCode);
  auto moved = RescheduleAppointment(fb, a.ID, appttest::at("UTC", 2026, 6, 3, 9, 0), "volunteer", 3);
  ASSERT_TRUE(moved) << err(moved);
  EXPECT_EQ(moved->LocalDate, "2026-06-03");
  // June 3 has no codes yet, so its sequence begins at 1. The code is the same text as before, but
  // drawn anew for that date.
  EXPECT_EQ(moved->DayCode, "A1");
  // Moves it back to June 2, at 11:00. The check of the reschedule hint at the end reads this
  // start.
  ASSERT_TRUE(RescheduleAppointment(fb, a.ID, appttest::at("UTC", 2026, 6, 2, 11, 0), "volunteer", 3));

  // The clock runs on from where it was set, so the start keeps a margin over the notice.
  setNow(appttest::at("UTC", 2026, 6, 2, 8, 0));
  Appointment b = book(9, 15, m2);
  // Ten minutes before the start the notice has long begun. It limits booking, not checking in.
  setNow(appttest::at("UTC", 2026, 6, 2, 9, 5));
  ASSERT_TRUE(TransitionAppointment(fb, b.ID, "checked_in", 3, {}));
  EXPECT_EQ(err(RescheduleAppointment(fb, b.ID, appttest::at("UTC", 2026, 6, 2, 15, 0), "volunteer", 3)),
            "only a scheduled appointment can be rescheduled");
  // Only the beginning of the message is compared: rfind with position 0 finds the text at the
  // very start or not at all.
  EXPECT_EQ(err(SetAppointmentTimes(fb, b.ID, 3, utcNow(), std::nullopt)).rfind("that time is not valid for this "
                                                                                 "appointment: times can only",
                                                                                 0),
            0u);
  // Four minutes ahead is accepted here and six minutes ahead is refused below, so a small lead of
  // the caller's clock is tolerated, with the limit somewhere between the two.
  auto done = TransitionAppointment(fb, b.ID, "completed", 3, {.At = utcNow() + 4min});
  ASSERT_TRUE(done) << err(done);
  EXPECT_FALSE(done->ServingAt) << "checked in straight to completed";
  EXPECT_EQ(err(CancelAppointment(fb, b.ID, "volunteer", 3, {})), "a completed or missed appointment cannot be cancelled");
  EXPECT_EQ(err(SetAppointmentTimes(fb, b.ID, 3, std::nullopt, std::nullopt)),
            "that time is not valid for this appointment: nothing to change");
  EXPECT_EQ(err(SetAppointmentTimes(fb, b.ID, 3, utcNow() + 6min, std::nullopt)),
            "that time is not valid for this appointment: that time is in the future");
  // The clock stands at about 09:05, when the client was checked in, so ten minutes earlier is
  // about 08:55 and lies before the arrival.
  EXPECT_EQ(err(SetAppointmentTimes(fb, b.ID, 3, utcNow() - 10min, std::nullopt)),
            "that time is not valid for this appointment: that is before the client arrived");
  auto undone = UndoToScheduled(fb, b.ID, 3);
  ASSERT_TRUE(undone) << err(undone);
  EXPECT_EQ(undone->Status, "scheduled");
  // The undo must clear the recorded times as well as the status. A leftover time would make a
  // scheduled appointment look as if the visit had begun.
  EXPECT_FALSE(undone->CheckedInAt || undone->CompletedAt || undone->CancelledAt || undone->CancelledBy);
  // It is scheduled again already, so there is nothing to undo.
  EXPECT_EQ(err(UndoToScheduled(fb, b.ID, 3)), "that status change is not allowed");

  // Undo from cancelled re-checks the place; from no_show it does not.
  ASSERT_TRUE(CancelAppointment(fb, b.ID, "volunteer", 3, {}));
  // Repeating a cancel succeeds, so a second click or a retried request does not turn into an
  // error.
  auto again = CancelAppointment(fb, b.ID, "volunteer", 3, {});
  ASSERT_TRUE(again) << "cancelling a cancelled appointment changes nothing";
  // Someone else takes the place meanwhile.
  const Time bStart = appttest::at("UTC", 2026, 6, 2, 9, 15);
  // The row goes in directly and holds the only place at 09:15, the one the cancelled appointment
  // would need back.
  const int64_t taker = world().exec(
      "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
      "booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, '2026-06-02', 'scheduled', 'staff', 'A99', "
      "UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      fb, t, bStart, bStart + 30min);
  EXPECT_EQ(err(UndoToScheduled(fb, b.ID, 3)), "that time is fully booked");
  setNow(appttest::at("UTC", 2026, 6, 3, 8, 0));
  // The status is checked before the date: the taker is scheduled and its day is over, and the
  // answer names the status. The next line has a cancelled one, so there the date is what refuses.
  EXPECT_EQ(err(UndoToScheduled(fb, taker, 3)), "that status change is not allowed");
  EXPECT_EQ(err(UndoToScheduled(fb, b.ID, 3)), "an appointment can only be undone on the day it was booked for");
  // The food bank is part of the lookup. An existing ID under another food bank is answered as not
  // found, which does not reveal that it exists.
  EXPECT_EQ(err(CancelAppointment(fb + 1'000'000, a.ID, "volunteer", 3, {})), "appointment not found");

  // The reschedule hint ends when the notice starts.
  auto type = typeRecord(fb, t);
  // Read again from the database, as the local copy `a` still has the start from before it was
  // moved.
  Appointment later = *getAppointmentByID_DB(fb, a.ID);
  // At 61 minutes before the start rescheduling is still offered, at exactly 60 it is not. Without
  // a type there is no notice to go by, so the answer is no even two hours ahead.
  EXPECT_TRUE(canRescheduleAppointment(&later, &type, later.ScheduledAt - 61min));
  EXPECT_FALSE(canRescheduleAppointment(&later, &type, later.ScheduledAt - 60min));
  EXPECT_FALSE(canRescheduleAppointment(&later, nullptr, later.ScheduledAt - 2h));
}

TEST_F(EngineTest, ResyncPointsMovedMembersAppointmentsAtTheirNewHousehold) {
  const int64_t fb = appttest::foodbank();
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 9, .maxOpen = 9});
  appttest::window(fb, 0, -1, "09:00", "17:00");
  const int64_t ha = world().household(fb), hb = world().household(fb);
  const int64_t mover = appttest::member(ha), stayer = appttest::member(ha);
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  auto book = [&](int64_t m) {
    return BookAppointment({.FoodbankID = fb, .TypeID = t, .MemberID = m,
                            .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 9, 0), .Source = "staff"})
        ->ID;
  };
  const int64_t moved = book(mover), stayed = book(stayer);
  // Moving the member by a plain update leaves the appointment at the old household, which is the
  // state the resync has to repair.
  world().exec("UPDATE `{s}`.members SET FamilyID = ? WHERE id = ?", hb, mover);
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  // It is given the household the member left, not the new one, and must find from there the
  // appointments whose member now lives elsewhere. The commit follows before the counts, which are
  // read outside this transaction.
  ASSERT_TRUE(ResyncAppointmentFamilyIDs(*tx, {ha}));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(world().count("SELECT familyID FROM `{s}`.appointments WHERE id = ?", moved), hb);
  // The member who stayed is the counter-check: giving a household to the resync does not move all
  // of its appointments.
  EXPECT_EQ(world().count("SELECT familyID FROM `{s}`.appointments WHERE id = ?", stayed), ha);
}

TEST_F(EngineTest, ManageLinksAreKeyedByDigestAndLoseRevokedAppointments) {
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  const int64_t fb = appttest::foodbank();
  // This food bank has appointments off. The engine still books there when called directly; it is
  // resolving a link that drops its appointments.
  const int64_t off = appttest::foodbank("UTC", 0);
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 9, .maxOpen = 9});
  const int64_t tOff = appttest::type(off, {.prefix = "A", .duration = 30, .maxOverlap = 9, .maxOpen = 9});
  for (int64_t f : {fb, off}) appttest::window(f, 0, -1, "09:00", "17:00");
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(BookAppointment({.FoodbankID = fb, .TypeID = t, .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 9 + i, 0),
                                   .Source = "guest"})
                      ->ID);
  }
  const int64_t offID = BookAppointment({.FoodbankID = off, .TypeID = tOff,
                                         .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 9, 0), .Source = "guest"})
                            ->ID;
  // With no appointments there is nothing to link to, and the result is an empty string instead of
  // a link that leads nowhere.
  EXPECT_EQ(IssueMagicLinkForAppointments({}, ""), "");
  const std::string link = IssueMagicLinkForAppointments({ids[0], ids[1], ids[2], offID}, "hash");
  const std::string prefix = appointmentManageBaseURL() + "/appointments/manage?token=";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string token = link.substr(prefix.size());
  EXPECT_EQ(token.size(), 43u);
  auto client = core::GetRedis();
  EXPECT_FALSE(*core::RedisCheckIfKeyExists("foodbank:apptmagic:token:" + token)) << "the token is never a key";
  // Spaces around the token are ignored, as may be picked up when a link is copied by hand.
  auto resolved = resolveMagicLinkAppointments("  " + token + " ");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->size(), 3u) << "the food bank with appointments off drops out";
  RevokeMagicLinksForAppointment(ids[1]);
  auto record = loadAppointmentMagicToken(token);
  ASSERT_TRUE(record);
  // The revoked ID is gone from the stored record, but the one of the food bank with appointments
  // off is still there: resolving filters its answer and does not rewrite the record.
  EXPECT_EQ(record->AppointmentIDs, (std::vector<int64_t>{ids[0], ids[2], offID}));
  EXPECT_EQ(record->EmailHash, "hash");
  // Once the last ID is revoked the token is dead as a whole and gives the same error as an
  // invalid link, not an empty list.
  for (int64_t id : {ids[0], ids[2], offID}) RevokeMagicLinksForAppointment(id);
  auto gone = resolveMagicLinkAppointments(token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "invalid_link");
  // Thirty ids give a token of the first 25.
  std::vector<int64_t> many;
  // These IDs are made up, far above the real ones. That is enough here, because only the stored
  // record is read and no appointment is resolved.
  for (int i = 0; i < 30; ++i) many.push_back(ids[0] + 100000 + i);
  const std::string big = IssueMagicLinkForAppointments(many, "");
  auto bigRecord = loadAppointmentMagicToken(big.substr(prefix.size()));
  ASSERT_TRUE(bigRecord);
  EXPECT_EQ(bigRecord->AppointmentIDs.size(), 25u);
  // The 26th ID must leave no trace either. An entry under it would point to a token that does not
  // contain that appointment.
  EXPECT_FALSE(*core::RedisCheckIfKeyExists(fmt::format("foodbank:apptmagic:appt:{}:links", many[25])));
}

TEST_F(EngineTest, AManageLinkMailedAfterTheCancelIsNotLive) {
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  const int64_t fb = appttest::foodbank();
  const int64_t t = appttest::type(fb, {.prefix = "A", .duration = 30, .maxOverlap = 9, .maxOpen = 9});
  appttest::window(fb, 0, -1, "09:00", "17:00");
  setNow(appttest::at("UTC", 2026, 6, 1, 8, 0));
  const std::string prefix = appointmentManageBaseURL() + "/appointments/manage?token=";
  // The confirmation task's copy of each booking, taken before the cancel.
  auto kept = BookAppointment({.FoodbankID = fb, .TypeID = t, .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 9, 0),
                               .Source = "guest"});
  auto cancelled = BookAppointment({.FoodbankID = fb, .TypeID = t,
                                    .ScheduledAtUTC = appttest::at("UTC", 2026, 6, 2, 10, 0), .Source = "guest"});
  ASSERT_TRUE(kept && cancelled);
  ASSERT_TRUE(CancelAppointment(fb, cancelled->ID, "volunteer", 7, {}));
  EXPECT_EQ(cancelled->Status, kStatusScheduled) << "the copy still says what it said at booking";

  // The copy passed in says scheduled, so an empty result shows that the current state is looked
  // up before a link is made. Trusting the copy would mail a working link for an appointment that
  // is already cancelled.
  EXPECT_EQ(issueManageLinkForEmail(*cancelled), "");
  // No entry may be left under the cancelled appointment: its revocation has already run with the
  // cancel and would not come by again to remove one.
  EXPECT_FALSE(*core::RedisCheckIfKeyExists(fmt::format("foodbank:apptmagic:appt:{}:links", cancelled->ID)));
  // The appointment that was kept goes through the same function and gets a link that resolves, so
  // the empty result above is due to the cancel and not to links failing altogether.
  const std::string live = issueManageLinkForEmail(*kept);
  ASSERT_EQ(live.rfind(prefix, 0), 0u) << live;
  auto resolved = resolveMagicLinkAppointments(live.substr(prefix.size()));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->size(), 1u);
}

}  // namespace
}  // namespace appttest
