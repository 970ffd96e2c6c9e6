// Receipt periods, labels, file names and attachment sizes in-process.
#include <gtest/gtest.h>

#include <string>

#include <date/tz.h>

#include "donations/routes/jobs.h"
#include "donations/routes/receipt_pages.h"
#include "donations/routes/routes.h"

namespace periods_test {

using namespace donations;

TEST(ReceiptNames, FileNamesAndSizes) {
  struct Case {
    const char* in;
    const char* out;
  } names[] = {{"O'Brien & Sons, Ltd.", "OBrien__Sons_Ltd"}, {"Ünïcødé", "ncd"}, {"ÜÏ", "donations"},
               {"..a/b\\c..", "abc"},                         {"  -x- ", "x"}};
  for (const auto& c : names) EXPECT_EQ(sanitiseReceiptFilename(c.in), c.out) << c.in;
  EXPECT_EQ(sanitiseReceiptFilename(std::string(80, 'a')).size(), 60u);
  struct Size {
    int64_t bytes;
    const char* text;
  } sizes[] = {{1572864, "1.5 MB"}, {1023, "1023 bytes"}, {1048575, "1023 KB"}, {1024, "1 KB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatAttachmentSize(s.bytes), s.text) << s.bytes;
}

TEST(ReceiptPeriods, DailyMonthlyAndLabels) {
  const auto* ny = date::locate_zone("America/New_York");
  // 2024-01-01 14:00 UTC = 09:00 in New York: the monthly pass covers December 2023.
  const int64_t newYear = 1704117600;
  auto monthly = resolveMonthlyPeriod(newYear, ny);
  EXPECT_EQ(monthly.Key, "2023-12");
  EXPECT_EQ(monthly.Label, "December 2023");
  EXPECT_EQ(monthly.Start, 1701406800);  // 2023-12-01 00:00 EST
  EXPECT_EQ(monthly.End, 1704085199);    // 2023-12-31 23:59:59 EST
  EXPECT_TRUE(shouldRunMonthly(newYear, ny, 9));
  EXPECT_FALSE(shouldRunMonthly(newYear, ny, 10));
  EXPECT_TRUE(shouldRunDaily(newYear, ny, 9));
  EXPECT_FALSE(shouldRunDaily(newYear + 86400 * 2, ny, 23));

  // 2024-11-03 is 25 hours long in New York.
  auto fallBack = resolveDailyPeriod(1730649600, ny);  // 2024-11-03 16:00 UTC
  EXPECT_EQ(fallBack.Key, "2024-11-03");
  EXPECT_EQ(fallBack.End - fallBack.Start, 25 * 3600 - 1);
  EXPECT_EQ(fallBack.Label, "November 3, 2024");
  auto spring = resolveDailyPeriod(1710086400, ny);  // 2024-03-10 16:00 UTC
  EXPECT_EQ(spring.End - spring.Start, 23 * 3600 - 1);
  EXPECT_EQ(receiptPeriodLabel("MONTHLY", monthly.Start, ny), "December 2023");
  EXPECT_EQ(receiptPeriodLabel("DAILY", spring.Start, ny), "March 10, 2024");

  EXPECT_EQ(manualReceiptPeriodLabel(1704085200, 1735685999, ny), "Jan 1 \u2013 Dec 31, 2024");
  EXPECT_EQ(manualReceiptPeriodLabel(1703998800, 1704171599, ny), "Dec 31, 2023 \u2013 Jan 1, 2024");
}

}  // namespace periods_test
