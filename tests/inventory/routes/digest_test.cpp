// The low-stock digest: its content, its hour, date and claim in a food bank's zone, and the
// send-hour settings through the binary.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "donations/send_time.h"
#include "foodbanks/foodbank.h"
#include "inventory/routes/jobs.h"
#include "support/fixture.h"

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Builds deficit rows first, then low ones. Row d0 has a total of -1 against a threshold of 10, so
// it needs 11, and each later d row needs one more. The l rows have totals counting up from 0
// against 40, so they stay low only while fewer than 41 are asked for.
std::vector<inventory::LowStockItem> rows(int deficit, int low) {
  std::vector<inventory::LowStockItem> out;
  for (int i = 0; i < deficit; ++i) out.push_back({.Name = fmt::format("d{}", i), .CurrentTotal = -1 - i, .ReorderThreshold = 10});
  for (int i = 0; i < low; ++i) out.push_back({.Name = fmt::format("l{}", i), .CurrentTotal = i, .ReorderThreshold = 40});
  return out;
}

// The digest shows at most 20 rows, and deficits take their places before low rows get any. The
// counts still cover the full list, so a reader can tell how much was left out.
TEST(LowStockDigestContent, DeficitFirstTwentyRowsAndCounts) {
  struct Case {
    int deficit, low;
    size_t shownDeficit, shownLow;
    int64_t more;
  };
  // With 25 and 4, deficits fill all 20 places and 29 - 20 = 9 remain. With 3 and 30, the low rows
  // get the 17 places left over and 33 - 20 = 13 remain.
  for (const Case& c : {Case{25, 4, 20, 0, 9}, Case{3, 30, 3, 17, 13}, Case{0, 0, 0, 0, 0}, Case{2, 2, 2, 2, 0}}) {
    auto got = inventory::buildLowStockDigestContent(rows(c.deficit, c.low));
    EXPECT_EQ(got.Deficit.size(), c.shownDeficit) << c.deficit << "/" << c.low;
    EXPECT_EQ(got.Low.size(), c.shownLow) << c.deficit << "/" << c.low;
    EXPECT_EQ(got.DeficitCount, c.deficit);
    EXPECT_EQ(got.LowCount, c.low);
    EXPECT_EQ(got.TotalCount, c.deficit + c.low);
    EXPECT_EQ(got.MoreCount, c.more);
  }
  // Deficits by need, largest first; low rows by ratio, so 1 of 10 (0.9) before 50 of 100 (0.5);
  // equal ratios keep the list's order; a row without a threshold and not in deficit is not counted.
  auto got = inventory::buildLowStockDigestContent({{.Name = "big", .CurrentTotal = 50, .ReorderThreshold = 100},
                                                   {.Name = "small", .CurrentTotal = 1, .ReorderThreshold = 10},
                                                   {.Name = "tie", .CurrentTotal = 5, .ReorderThreshold = 10},
                                                   {.Name = "none", .CurrentTotal = 0, .ReorderThreshold = 0},
                                                   {.Name = "minus1", .CurrentTotal = -1, .ReorderThreshold = 0},
                                                   {.Name = "minus9", .CurrentTotal = -9, .ReorderThreshold = 0}});
  // Stops the test here on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(got.Low.size(), 3u);
  EXPECT_EQ(got.Low[0].Name, "small");
  EXPECT_EQ(got.Low[1].Name, "big");
  EXPECT_EQ(got.Low[2].Name, "tie");
  // Needed is the threshold less the current total: 10 - 1 = 9.
  EXPECT_EQ(got.Low[0].Needed, 9);
  ASSERT_EQ(got.Deficit.size(), 2u);
  // A negative total makes a deficit even with a threshold of 0; minus9 needs 9 and minus1 needs
  // 1, so the input order is reversed.
  EXPECT_EQ(got.Deficit[0].Name, "minus9");
  // Three low and two deficit rows out of the six passed in; "none" is left out of the total too.
  EXPECT_EQ(got.TotalCount, 5);
}

TEST(LowStockDigestCalendar, HourDateAndClaimInTheZone) {
  const date::time_zone* toronto = date::locate_zone("America/Toronto");
  // 2025-03-05 04:30 UTC is 23:30 of March 4 in Toronto.
  const sys_seconds t = date::sys_days{date::year{2025} / 3 / 5} + hours{4} + minutes{30};
  EXPECT_EQ(inventory::lowStockDigestPeriodKey(t, toronto), "2025-03-04");
  // A null zone is read as UTC, where the date is already March 5.
  EXPECT_EQ(inventory::lowStockDigestPeriodKey(t, nullptr), "2025-03-05");
  EXPECT_EQ(inventory::lowStockDigestDate(t, toronto), "March 4, 2025");
  // 16:30 UTC is 11:30 in Toronto, now on the same date as UTC.
  EXPECT_EQ(inventory::lowStockDigestDate(t + hours{12}, toronto), "March 5, 2025");
  EXPECT_TRUE(inventory::shouldRunLowStockDigest(t, toronto, 23));
  // The hour is 4 in UTC, so a send hour of 5 has not come yet.
  EXPECT_FALSE(inventory::shouldRunLowStockDigest(t, nullptr, 5));
  EXPECT_TRUE(inventory::shouldRunLowStockDigest(t, nullptr, 4));
  // The check is "at or after" the send hour, not equality, so it stays true for the rest of the
  // date. It is the claim that keeps later sweeps from sending again.
  EXPECT_TRUE(inventory::shouldRunLowStockDigest(t, nullptr, 0));
  // The claim lives to the next local midnight and an hour more: a send hour of 0 gets one digest a date.
  EXPECT_EQ(inventory::lowStockDigestClaimTTL(t, toronto), minutes{30} + hours{1});
  // Ten minutes past midnight leaves 23 h 50 min of the date, close to the longest claim.
  const sys_seconds earlyUTC = date::sys_days{date::year{2025} / 3 / 5} + minutes{10};
  EXPECT_EQ(inventory::lowStockDigestClaimTTL(earlyUTC, nullptr), hours{23} + minutes{50} + hours{1});
  EXPECT_GT(inventory::lowStockDigestClaimTTL(earlyUTC, nullptr), seconds{inventory::lowStockDigestLockTTL});
}

TEST(LowStockDigestContext, ElevenKeys) {
  foodbanks::FoodBank fb;
  fb.Name = "North";
  const sys_seconds t = date::sys_days{date::year{2025} / 3 / 5} + hours{15};
  auto ctx = inventory::buildLowStockDigestContext(fb, t, nullptr, inventory::buildLowStockDigestContent(rows(1, 1)));
  // The size is checked before the subscripts below, because subscripting a missing key on a
  // mutable JSON object adds it.
  EXPECT_EQ(ctx.size(), 11u);
  EXPECT_EQ(ctx["foodbank_name"], "North");
  EXPECT_EQ(ctx["digest_date"], "March 5, 2025");
  EXPECT_TRUE(ctx["dashboard_url"].get<std::string>().ends_with("/fb/inventory"));
  // Row d0 again: 10 - (-1) = 11.
  EXPECT_EQ(ctx["deficit_items"][0]["needed"], 11);
  EXPECT_EQ(ctx["low_shown"], 1);
}

// Hours 0 and 12 are the edge cases, both shown as 12 and told apart by AM and PM; from 13 on, 12
// is subtracted.
TEST(SendTimeExample, TwelveHourClock) {
  EXPECT_EQ(donations::renderSendTimeExample(0, "UTC"), "12:00 AM UTC");
  EXPECT_EQ(donations::renderSendTimeExample(12, "Europe/Paris"), "12:00 PM Europe/Paris");
  EXPECT_EQ(donations::renderSendTimeExample(13, ""), "1:00 PM UTC");
  EXPECT_EQ(donations::renderSendTimeExample(7, "America/Toronto"), "7:00 AM America/Toronto");
}

class DigestSettings : public fixture::WorldTest<"inv_digest", fixture::Server::suite> {};

TEST_F(DigestSettings, ReadAndChangeTheSendHour) {
  fixture::Tenant t = world().tenant({28, 80});
  // This writes the row behind the server's back, so the food bank's key in Redis is deleted next;
  // otherwise an entry cached earlier could hide the new values.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Toronto', low_stock_digest_hour = 7 WHERE id = ?", t.fb);
  (void)core::GetRedis()->Del({fmt::format("foodbank:meta:{}", t.fb)});
  auto c = world().client(t.staff);
  const std::string path = fmt::format("/api/{}/inventory/lowStockDigestSettings", t.fb);
  auto got = c.get(path);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(fixture::json(got), (Json{{"low_stock_digest_hour", 7}, {"timezone", "America/Toronto"},
                                      {"send_time_example", "7:00 AM America/Toronto"}}));
  // The audit text that saving the same hour would produce, used below to show that no such row is
  // written.
  const std::string message = "Low stock digest send hour changed from 7 to 7";
  // The nearest values outside the range on either side.
  for (int bad : {24, -1}) {
    auto r = c.call("PUT", path, Json{{"low_stock_digest_hour", bad}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(fixture::json(r)["error"], "low_stock_digest_hour must be between 0 and 23");
  }
  EXPECT_EQ(c.call("PUT", path, "not json").status, 400);
  // Saving the current hour succeeds but leaves no audit row.
  EXPECT_EQ(c.call("PUT", path, Json{{"low_stock_digest_hour", 7}}).status, 200);
  EXPECT_EQ(world().auditCount(t.fb, "UPDATE", message), 0);
  auto changed = c.call("PUT", path, Json{{"low_stock_digest_hour", 13}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(fixture::json(changed)["send_time_example"], "1:00 PM America/Toronto");
  EXPECT_EQ(world().auditCount(t.fb, "UPDATE", "Low stock digest send hour changed from 7 to 13"), 1);
  // A body without the key binds as 0.
  EXPECT_EQ(fixture::json(c.call("PUT", path, Json::object()))["low_stock_digest_hour"], 0);

  // A zone that cannot be loaded reads as UTC.
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'Nowhere/Land' WHERE id = ?", t.fb);
  // The bad zone does not block saving an hour.
  EXPECT_EQ(c.call("PUT", path, Json{{"low_stock_digest_hour", 4}}).status, 200);
  EXPECT_EQ(fixture::json(c.get(path))["timezone"], "UTC");

  // This member holds 80 but not 28 and calls their own food bank, so the 403 comes from the
  // missing permission.
  fixture::Tenant reader = world().tenant({80});
  EXPECT_EQ(world().client(reader.staff).call("PUT", fmt::format("/api/{}/inventory/lowStockDigestSettings", reader.fb),
                                              Json{{"low_stock_digest_hour", 3}})
                .status,
            403);
}

}  // namespace
