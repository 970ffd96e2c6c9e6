// Receipt periods, labels, file names and attachment sizes in-process; the e-mail budget of one
// receipt and of a batch export's parts, shown on small budgets.
#include <gtest/gtest.h>

#include <string>

#include <date/tz.h>

#include "donations/routes/jobs.h"
#include "donations/routes/receipt_pages.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"

namespace periods_test {

using namespace donations;

// ASCII letters survive; accented ones, dots, slashes and quotes are dropped, and hyphens or
// underscores at the ends are trimmed. "ÜÏ" loses everything and falls back to "donations".
TEST(ReceiptNames, FileNamesAndSizes) {
  struct Case {
    const char* in;
    const char* out;
  } names[] = {{"O'Brien & Sons, Ltd.", "OBrien__Sons_Ltd"}, {"Ünïcødé", "ncd"}, {"ÜÏ", "donations"},
               {"..a/b\\c..", "abc"},                         {"  -x- ", "x"}};
  for (const auto& c : names) EXPECT_EQ(sanitiseReceiptFilename(c.in), c.out) << c.in;
  // The name is cut at 60 characters.
  EXPECT_EQ(sanitiseReceiptFilename(std::string(80, 'a')).size(), 60u);
  // Sizes step at 1024 and 1048576 bytes: 1572864 / 1048576 is 1.5 MB. One byte short of a
  // megabyte reads "1023 KB", so kilobytes are rounded down and never show as 1024 KB.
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
  // It is 09:00 local time on the first of the month, so a send hour of 9 is due and one of 10 is
  // not yet.
  EXPECT_TRUE(shouldRunMonthly(newYear, ny, 9));
  EXPECT_FALSE(shouldRunMonthly(newYear, ny, 10));
  EXPECT_TRUE(shouldRunDaily(newYear, ny, 9));
  // Two days later it is still 09:00 in New York, well before a send hour of 23.
  EXPECT_FALSE(shouldRunDaily(newYear + 86400 * 2, ny, 23));

  // 2024-11-03 is 25 hours long in New York.
  auto fallBack = resolveDailyPeriod(1730649600, ny);  // 2024-11-03 16:00 UTC
  EXPECT_EQ(fallBack.Key, "2024-11-03");
  // End is the last second inside the period, not the first one after it, so the length is one
  // less than the day: 90000 - 1 = 89999.
  EXPECT_EQ(fallBack.End - fallBack.Start, 25 * 3600 - 1);
  EXPECT_EQ(fallBack.Label, "November 3, 2024");
  auto spring = resolveDailyPeriod(1710086400, ny);  // 2024-03-10 16:00 UTC
  EXPECT_EQ(spring.End - spring.Start, 23 * 3600 - 1);
  EXPECT_EQ(receiptPeriodLabel("MONTHLY", monthly.Start, ny), "December 2023");
  EXPECT_EQ(receiptPeriodLabel("DAILY", spring.Start, ny), "March 10, 2024");

  // Both ends fall in 2024, so the year is written once, at the end. The next case crosses New
  // Year and each date carries its own year.
  EXPECT_EQ(manualReceiptPeriodLabel(1704085200, 1735685999, ny), "Jan 1 \u2013 Dec 31, 2024");
  EXPECT_EQ(manualReceiptPeriodLabel(1703998800, 1704171599, ny), "Dec 31, 2023 \u2013 Jan 1, 2024");
}


namespace {

// The number of lines sets how large the rendered PDF gets, which is how the budget test makes
// small and big donors. Prepare runs last, when the lines and dates are in place.
reports::DonationReceiptPage receiptPage(int64_t donor, int lines) {
  reports::DonationReceiptPage p;
  p.FoodbankName = "North Pantry";
  p.Donor = {donor, fmt::format("Donor {}", donor), {}};
  p.PeriodLabel = "March 2024";
  for (int i = 0; i < lines; ++i) p.Lines.push_back({1709640000 + i, "Produce", 1.5, 2.25});
  p.GeneratedOn = 1711929600;
  p.Prepare(nullptr);
  return p;
}

// Renders the page on its own, the size by which the packer chooses its runs. A failed render is
// recorded and counts as 0 bytes, since ASSERT cannot be used in a function that returns a value.
int64_t pdfSize(const reports::DonationReceiptPage& p) {
  auto pdf = reports::GenerateDonationReceiptPDF({p});
  EXPECT_TRUE(pdf);
  return pdf ? static_cast<int64_t>(pdf->size()) : 0;
}

}  // namespace

TEST(ReceiptBudgets, OneReceiptOverTheBudgetIsAFailureNotASkip) {
  foodbanks::FoodBank fb;
  fb.Name = "North Pantry";
  Donar d;
  d.ID = 7;
  d.Name = "Ann Lee";
  ReceiptData data{.PeriodLabel = "March 5, 2024", .PeriodStart = 1709614800, .PeriodEnd = 1709701199};
  data.Lines = {{1709640000, "Produce", 2, 3}};
  data.WeightUnit = std::string(kWeightUnitKG);
  // The first render, under the real budget, yields the actual size. That size then serves as the
  // limit, so the boundary is tested to the byte: size passes and size - 1 fails.
  const auto fits = buildReceiptAttachment(fb, d, data, kReceiptEmailBudget);
  ASSERT_FALSE(fits.err) << fits.err->message;
  ASSERT_TRUE(fits.attachment);
  EXPECT_EQ(fits.attachment->FileName, "DonationRecord_Ann_Lee_1709614800-1709701199.pdf");
  const auto size = static_cast<int64_t>(fits.bytes);
  EXPECT_FALSE(buildReceiptAttachment(fb, d, data, size).err) << "a PDF of exactly the budget is sent";
  const auto over = buildReceiptAttachment(fb, d, data, size - 1);
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err->message, fmt::format("receipt PDF exceeds the email attachment size budget: {} bytes rendered, "
                                           "budget is {}",
                                           size, size - 1));
  // The answer decides between SKIPPED and FAILED, and a skipped receipt is not taken up again.
  EXPECT_FALSE(IsReceiptSkipReason(*over.err)) << "the ledger row ends FAILED, to be retried";
  EXPECT_TRUE(IsReceiptSkipReason(ErrTemplateMissing));
}

TEST(ReceiptBudgets, BatchPartsLeaveOutOversizedDonorsAndNameEachPart) {
  const auto small = receiptPage(1, 1), big = receiptPage(2, 1500), small2 = receiptPage(3, 1), small3 = receiptPage(4, 2);
  const int64_t bigSize = pdfSize(big);
  // Runs are chosen by the sum of the standalone sizes: the last two fit exactly.
  const int64_t budget = pdfSize(small2) + pdfSize(small3);
  // These two checks guard the setup. If the big page fitted the budget, or fitted together with
  // the first small one, the packer would form other runs and the expectations below would mean
  // nothing.
  ASSERT_GT(bigSize, budget);
  ASSERT_GT(pdfSize(small) + bigSize, budget);
  // The big donor alone passes the budget; the two small runs around it are parts of their own.
  auto packed = reports::PackReceiptPages({small, big, small2, small3}, budget);
  ASSERT_TRUE(packed);
  // The packed result is moved from, so packed must not be read after this line.
  auto split = splitOversizedReceiptParts(std::move(*packed));
  ASSERT_EQ(split.Oversized.size(), 1u);
  EXPECT_EQ(split.Oversized[0].DonarID, 2);
  EXPECT_EQ(split.Oversized[0].Name, "Donor 2");
  EXPECT_EQ(split.Oversized[0].Bytes, bigSize);
  ASSERT_EQ(split.Parts.size(), 2u);
  // Order is kept: donor 1, then donors 3 and 4 together, with the big donor 2 taken out between
  // them.
  EXPECT_EQ(split.Parts[0].Pages.front().Donor.ID, 1);
  EXPECT_EQ(split.Parts[1].Pages.size(), 2u);
  EXPECT_EQ(split.Parts[1].Pages.front().Donor.ID, 3);
  // The run was chosen by adding up standalone sizes; this checks that the merged PDF does not
  // come out larger than that sum.
  for (const auto& p : split.Parts) EXPECT_LE(static_cast<int64_t>(p.PDF.size()), budget);

  // Every donor oversized: nothing to send.
  auto alone = reports::PackReceiptPages({big}, budget);
  ASSERT_TRUE(alone);
  auto none = splitOversizedReceiptParts(std::move(*alone));
  EXPECT_TRUE(none.Parts.empty());
  EXPECT_EQ(none.Oversized.size(), 1u);

  foodbanks::FoodBank fb;
  fb.Name = "North Pantry";
  const resolvedReceiptPeriod period{.Start = 1709251200, .End = 1711929599, .Label = "March 2024"};
  // A single part gets no suffix; with more, the part number and the total go before the
  // extension.
  EXPECT_EQ(batchReceiptFileName(fb, period, 1, 1), "DonationRecords_North_Pantry_1709251200-1711929599.pdf");
  EXPECT_EQ(batchReceiptFileName(fb, period, 2, 3), "DonationRecords_North_Pantry_1709251200-1711929599_Part2of3.pdf");
  // The base name is passed without an extension, and the function adds ".pdf" after the part
  // suffix.
  EXPECT_EQ(receiptPartFileName("DonationRecords_X_1-2", 1, 2), "DonationRecords_X_1-2_Part1of2.pdf");
}

}  // namespace periods_test
