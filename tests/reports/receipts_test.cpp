// Receipt arithmetic and the receipt document in-process: rounding, grouping, totals, and PDFs
// read back with pdfinfo and pdftotext (pages, page numbers, continued headers, packing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "reports/receipts.h"
#include "support/pdf_read.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace receipts_test {

using namespace reports;

// Builds donation lines and whole receipt pages, checks the arithmetic on them directly, then
// renders pages to PDF and searches the text that command-line tools read back. Lines are grouped
// by category, groups are summed into totals, and prepared pages go to the generator or to the
// packer, which splits them by size. The default time is noon UTC on 5 March 2024, the date the
// PDF test looks for. Weight and money are optional separately, and a missing one is not the same
// as zero.
ReceiptDonationLine line(std::string type, std::optional<double> kg, std::optional<double> money = std::nullopt,
                         int64_t at = 1709640000) {
  return ReceiptDonationLine{at, std::move(type), kg, money};
}

TEST(ReceiptArithmetic, RoundingTable) {
  // Halves round away from zero, so 0.125 gives 0.13 and -0.125 gives -0.13. 1.005 gives 1.00
  // because the nearest double lies just below it. The unit is matched by case: LBS converts 1 kg
  // to 2.20, while lbs leaves the number as it is.
  struct Case {
    double kg;
    const char* unit;
    const char* printed;
  } cases[] = {{0.125, "KG", "0.13"}, {-0.125, "KG", "-0.13"}, {1.005, "KG", "1.00"},
               {1, "LBS", "2.20"},    {0, "KG", "0.00"},      {1, "lbs", "1.00"}};
  for (const auto& c : cases) EXPECT_EQ(formatLineWeight(line("A", c.kg), c.unit), c.printed) << c.kg << c.unit;
  EXPECT_EQ(formatLineWeight(line("A", std::nullopt), "KG"), "-");
  EXPECT_EQ(formatLineMoney(line("A", std::nullopt, -5)), "$-5.00");
  EXPECT_EQ(formatLineMoney(line("A", 1)), "-");

  // Each line rounds before the sum: three lines of 0.333 total 0.99.
  auto groups = GroupReceiptLinesByCategory({line("A", 0.333), line("A", 0.333), line("A", 0.333, 1.005)});
  ASSERT_EQ(groups.size(), 1u);
  // Summing first would give 0.999, which rounds to 1.00; rounding first gives three times 0.33.
  EXPECT_EQ(groups[0].Totals("KG").first, 0.99);
  auto t = ComputeReceiptTotals(groups, "KG");
  EXPECT_EQ(t.TotalWeight, 0.99);
  EXPECT_EQ(t.TotalDollar, 1.0);
  EXPECT_EQ(t.DonationCount, 3);
  EXPECT_TRUE(t.ShowWeightColumn);
  EXPECT_TRUE(t.ShowDollarColumn);
}

TEST(ReceiptArithmetic, GroupOrderAndDroppedGroups) {
  auto groups = GroupReceiptLinesByCategory({line("produce", 1), line("Zed", 1), line("Produce", 2),
                                             line("Empty", std::nullopt), line("Éclair", 1), line("apple", std::nullopt, 3),
                                             line("Zed", 0)});
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.Name);
  // Order ignores case, and names that differ only in case put the capital first, whatever the
  // input order. É sorts after Z. Empty has neither weight nor money and is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Produce", "produce", "Zed", "Éclair"}));
  // Zed's second line weighs 0, which is still a value, so it counts as a donation.
  EXPECT_EQ(groups[3].DonationCount, 2);
  EXPECT_FALSE(groups[0].HasWeight);
  auto none = ComputeReceiptTotals({}, "KG");
  EXPECT_FALSE(none.ShowWeightColumn);
  EXPECT_EQ(none.DonationCount, 0);
}

TEST(ReceiptArithmetic, AddressLines) {
  using O = std::optional<std::string>;
  EXPECT_TRUE(BuildAddressLines(O{}, O{}, O{}, O{}, O{}, O{}).empty());
  // An empty string counts as absent, and the joined town line takes only the parts that are
  // there, with no stray commas.
  EXPECT_EQ(BuildAddressLines(O{}, O{""}, O{}, O{}, O{"K1A"}, O{}), (std::vector<std::string>{"K1A"}));
  EXPECT_EQ(BuildAddressLines(O{"1 Main"}, O{"Unit 2"}, O{"Town"}, O{"ON"}, O{"K1A"}, O{"CA"}),
            (std::vector<std::string>{"1 Main", "Unit 2", "Town, ON, K1A", "CA"}));
}

struct PDFInfo {
  int pages = 0;
  std::vector<std::string> pageTexts;  // page 1 first
  std::string text;
};

std::string run(const std::string& cmd) { return testsupport::runCommand(cmd); }

// The process id and the counter keep file names apart between parallel runs and between calls.
PDFInfo readBack(const std::string& bytes) {
  static int seq = 0;
  const std::string path = fmt::format("/tmp/receipt_{}_{}.pdf", ::getpid(), ++seq);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tools open it.
  std::ofstream(path, std::ios::binary) << bytes;
  PDFInfo info;
  const std::string meta = run("pdfinfo " + path);
  // Without a Pages line the count stays 0 and no page text is read, so the caller's page check
  // fails.
  if (auto at = meta.find("Pages:"); at != std::string::npos) info.pages = std::stoi(meta.substr(at + 6));
  info.text = run("pdftotext " + path + " -");
  for (int p = 1; p <= info.pages; ++p) info.pageTexts.push_back(run(fmt::format("pdftotext -f {0} -l {0} {1} -", p, path)));
  std::remove(path.c_str());
  return info;
}

DonationReceiptPage page(int64_t donor, int lines, std::string footer = {}) {
  DonationReceiptPage p;
  p.FoodbankName = "North Pantry";
  p.FoodbankAddress = {"1 Main St"};
  p.Donor = {donor, fmt::format("Donor {}", donor), {"2 Side St"}};
  p.PeriodLabel = "March 2024";
  for (int i = 0; i < lines; ++i) p.Lines.push_back(line(i % 2 == 0 ? "Produce" : "Canned", 1.5, 2.25));
  p.FooterText = std::move(footer);
  p.SignatoryName = "Sam";
  p.SignatoryTitle = "Treasurer";
  p.GeneratedOn = 1711929600;
  // Comes after the fields are filled; a test that changes Lines afterwards calls it again.
  p.Prepare(date::locate_zone("America/Toronto"));
  return p;
}

TEST(ReceiptPDF, SectionsPagesAndNumbers) {
  EXPECT_EQ(GenerateDonationReceiptPDF({}).error().message, "invalid time range");
  // One page, three pages, one page: only the long section is numbered.
  auto pdf = GenerateDonationReceiptPDF({page(1, 2), page(2, 60), page(3, 1)});
  ASSERT_TRUE(pdf) << pdf.error().message;
  auto info = readBack(*pdf);
  // 1 + 3 + 1 pages, so the long section takes indexes 1 to 3 of pageTexts. Its numbers restart at
  // 1 and count its own pages, not those of the document.
  ASSERT_EQ(info.pages, 5) << info.text;
  EXPECT_EQ(info.pageTexts[0].find("Page "), std::string::npos);
  EXPECT_NE(info.pageTexts[1].find("Page 1 of 3"), std::string::npos) << info.pageTexts[1];
  EXPECT_NE(info.pageTexts[2].find("Page 2 of 3"), std::string::npos);
  EXPECT_NE(info.pageTexts[3].find("Page 3 of 3"), std::string::npos);
  EXPECT_EQ(info.pageTexts[4].find("Page "), std::string::npos);
  EXPECT_NE(info.pageTexts[2].find("Donations received: March 2024 - continued"), std::string::npos);
  EXPECT_NE(info.pageTexts[2].find(" - continued"), std::string::npos);
  EXPECT_EQ(info.pageTexts[1].find("March 2024 - continued"), std::string::npos);
  // Totals of the long section: 60 donations, 90.00 kg, $135.00; dates in the zone.
  EXPECT_NE(info.text.find("Record of Donations"), std::string::npos);
  // 60 lines of 1.5 kg and 2.25 each make 90.00 and 135.00.
  EXPECT_NE(info.text.find("90.00"), std::string::npos);
  EXPECT_NE(info.text.find("$135.00"), std::string::npos);
  EXPECT_NE(info.text.find("Mar 5 2024"), std::string::npos);
  // The stamp is midnight UTC on 1 April, which is still 20:00 on 31 March in Toronto.
  EXPECT_NE(info.text.find("Generated Mar 31 2024"), std::string::npos);  // in Toronto
  EXPECT_NE(info.text.find("Treasurer"), std::string::npos);
}

TEST(ReceiptPDF, SummaryOnlyAndColumns) {
  auto p = page(4, 3);
  p.SummaryOnly = true;
  // With money only, the weight column has to vanish, while the value column stays.
  p.Lines = {line("Cash", std::nullopt, 10)};
  p.Prepare(nullptr);
  auto info = readBack(*GenerateDonationReceiptPDF({p}));
  EXPECT_EQ(info.text.find("Detail"), std::string::npos);
  EXPECT_EQ(info.text.find("Weight (kg)"), std::string::npos);
  EXPECT_NE(info.text.find("Value"), std::string::npos);
  EXPECT_NE(info.text.find("Summary by category"), std::string::npos);
}

TEST(ReceiptPDF, PackingUnderABudget) {
  EXPECT_EQ(PackReceiptPages({page(1, 1)}, 0).error().message, "receipt byte budget must be positive");
  auto small = page(1, 1), big = page(2, 200), small2 = page(3, 1);
  const size_t smallSize = GenerateDonationReceiptPDF({small})->size();
  const size_t bigSize = GenerateDonationReceiptPDF({big})->size();
  // The gap keeps the budget used below, halfway between both sizes, at least 500 bytes above the
  // small page and below the big one.
  ASSERT_GT(bigSize, smallSize + 1000);
  // Each small one fits, the big one alone does not.
  auto parts = PackReceiptPages({small, big, small2}, static_cast<int64_t>((smallSize + bigSize) / 2));
  ASSERT_TRUE(parts);
  // Order is kept, so the small pages are not joined around the big one. The page that exceeds the
  // budget alone is neither dropped nor an error: it gets its own part, marked Oversized.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_FALSE((*parts)[0].Oversized);
  EXPECT_TRUE((*parts)[1].Oversized);
  EXPECT_EQ((*parts)[1].Pages[0].Donor.ID, 2);
  EXPECT_EQ((*parts)[2].Pages[0].Donor.ID, 3);
  // Standalone sizes summing exactly to the budget share one part (when the rendered pair fits).
  const size_t s2 = GenerateDonationReceiptPDF({small2})->size();
  // The budget is inclusive: a sum equal to it still fits.
  auto one = PackReceiptPages({small, small2}, static_cast<int64_t>(smallSize + s2));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Pages.size(), 2u);
}

}  // namespace
