// The version-1 report document in-process: line splitting and row heights measured in the report
// font, figures with their change, month names, the support line in place of a row that cannot be
// wrapped, the weight charts' images and a report type without sections.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "reports/chart.h"
#include "reports/pdf.h"
#include "reports/report.h"
#include "reports/report_layout.h"
#include "support/pdf_read.h"

namespace report_document_test {

using namespace reports;

// Joins n copies of w with single blanks and none at the ends, so words(3, "aa") gives "aa aa aa"
// and n = 0 gives an empty string.
std::string words(int n, const std::string& w) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + w;
  return out;
}

// Every test gets its own document with a page open and the report font set. The font has to be
// set before width() is called, since the expected widths and columns below are measured in it.
class ReportDocument : public testing::Test {
 protected:
  void SetUp() override {
    doc.AddPage();
    doc.SetFont("Arial", "", kReportFontSize);
  }
  double width(const std::string& s) const { return doc.GetStringWidth(s); }
  Document doc;
};

TEST_F(ReportDocument, MeasuresWithTheArialMetrics) {
  // 556 thousandths of 16 pt for "a", 278 for a blank; summed without kerning.
  EXPECT_NEAR(width("a"), 0.556 * 16 * 25.4 / 72, 0.005);
  EXPECT_NEAR(width("AV"), width("A") + width("V"), 1e-9);
  EXPECT_NEAR(width("a a"), 2 * width("a") + 0.278 * 16 * 25.4 / 72, 0.005);
}

TEST_F(ReportDocument, SplitLineTable) {
  struct Case {
    const char* name;
    std::string text;
    double width;
    // On failure the expected split is unused; the loop checks the error message instead.
    int lines;  // -1: fails
    std::string split;
  };
  // Room for two words, about 14.1 mm, but not for three, about 22 mm. The 0.01 keeps rounding
  // from deciding the fit.
  const double pair = width("aa aa") + 0.01;
  const Case cases[] = {
      {"exact fit stays whole", "aaaa aaaa", width("aaaa aaaa"), 1, "aaaa aaaa"},
      {"a long word is cut at its middle byte, halves not measured again", "aaaaaaaaaa", width("aaaa"), 2,
       "aaaaa\naaaaa"},
      {"a cut never splits a character", "\u00e9\u00e9\u00e9\u00e9\u00e9", width("\u00e9"), 2,
       "\u00e9\u00e9\n\u00e9\u00e9\u00e9"},
      {"first part and rest both fit", "aa aa aa", pair, 2, "aa\naa aa"},
      {"two words, each on its own line", "aaaa aaaa", width("aaaa") + 0.01, 2, "aaaa\naaaa"},
      {"ten words take the five lines allowed", words(10, "aa"), pair, 5, "aa aa\naa aa\naa aa\naa aa\naa aa"},
      {"eleven words need more", words(11, "aa"), pair, -1, ""},
  };
  // Success does not promise that each line fits: the ten-letter word comes back as two halves of
  // five letters although the width holds four. The five accented letters take ten bytes in UTF-8,
  // so the middle byte falls inside the third one and the cut moves back to byte 4, leaving two
  // and three letters.
  for (const auto& c : cases) {
    auto r = SplitLine(c.text, doc, 0, c.width);
    if (c.lines < 0) {
      ASSERT_FALSE(r) << c.name;
      // The message carries the piece that could not be split further, not the whole eleven-word
      // text.
      EXPECT_EQ(r.error().message, "unable to split line: aa aa aa") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->lines, c.lines) << c.name;
    EXPECT_EQ(r->text, c.split) << c.name;
  }
}

TEST_F(ReportDocument, RowHeightIsTheTallestCell) {
  const double column = width("aa aa") + 1.01;  // splitting leaves 1 mm of the column
  auto row = calculateCellHeightAndSplitLines({"aa", words(10, "aa"), ""}, doc, column, 7);
  ASSERT_TRUE(row) << row.error().message;
  // The ten-word cell takes five lines of 7 mm, which sets 35 mm for the whole row.
  EXPECT_DOUBLE_EQ(row->height, 35);
  EXPECT_EQ(row->texts[1], "aa aa\naa aa\naa aa\naa aa\naa aa");
  // Empty cells still count as one line, so a row without text keeps the height of 7.
  auto empty = calculateCellHeightAndSplitLines({"", ""}, doc, column, 7);
  ASSERT_TRUE(empty);
  EXPECT_DOUBLE_EQ(empty->height, 7);
  // One cell that cannot be split fails the whole row, even when its neighbour fits.
  EXPECT_FALSE(calculateCellHeightAndSplitLines({"aa", words(11, "aa")}, doc, column, 7));
}

TEST_F(ReportDocument, AWrappedRowKeepsTheNextRowBelowItAndMovesWholeToANewPage) {
  const double column = width("aa aa") + 1.01;
  const double top = doc.GetY();
  ASSERT_TRUE(printWrappedRow(doc, {"aa", words(10, "aa")}, 10, column, false));
  EXPECT_DOUBLE_EQ(doc.GetY(), top + 35);
  EXPECT_DOUBLE_EQ(doc.GetX(), 10);
  // 35 mm from 240 would cross the break line 20 mm above the bottom: the row starts a new page.
  doc.SetY(240);
  // The page is 279.4 mm high, so the break line is at 259.4 and the row would end at 275. The
  // tall cell now comes first, so a cursor that merely followed the last cell would end too high.
  ASSERT_TRUE(printWrappedRow(doc, {words(10, "aa"), "aa"}, 10, column, false));
  EXPECT_EQ(doc.PageNo(), 2);
  EXPECT_DOUBLE_EQ(doc.GetY(), 10 + 35);
}

// A gain prints with "+ " and a blank, a loss with its bare minus sign, and a change of zero or
// NaN prints no brackets. The outer parentheses keep the macro from splitting its arguments at the
// comma inside the braces.
TEST(ReportFigures, PrintWithChange) {
  EXPECT_EQ((StatWithChange<double>{12.5, 3}).Print(), "12.50 (+ 3.00)");
  EXPECT_EQ((StatWithChange<double>{12.5, -3}).Print(), "12.50 (-3.00)");
  EXPECT_EQ((StatWithChange<double>{12.5, 0}).Print(), "12.50");
  EXPECT_EQ((StatWithChange<double>{12.5, std::nan("")}).Print(), "12.50");
  EXPECT_EQ((StatWithChange<int64_t>{7, -2}).Print(), "7 (-2)");
  EXPECT_EQ((StatWithChange<int64_t>{7, 2}).Print(), "7 (+ 2)");
  EXPECT_EQ((StatWithChange<int64_t>{7, 0}).Print(), "7");
  StatWithChange<double> s{10, 0};
  // Takes the previous value and stores current minus previous: 10 - 12.5 = -2.50.
  s.UpdateChangeValue(12.5);
  EXPECT_EQ(s.Print(), "10.00 (-2.50)");
}

// Months wrap in both directions: 13 is January again, 0 is December and -1 is November.
TEST(ReportFigures, MonthNamesRollOver) {
  const std::pair<int, const char*> cases[] = {{1, "January"}, {3, "March"}, {12, "December"},
                                               {0, "December"}, {13, "January"}, {-1, "November"}};
  for (auto [m, name] : cases) EXPECT_EQ(MonthToStringEnglish(m), name) << m;
}

TEST(ReportDocumentOutput, UnwrappableRowPrintsTheSupportLineInItsPlace) {
  ::setenv("REPORT_SUPPORT_EMAIL", "help@foodbank.test", 1);
  Document doc;
  startReportPage(doc);
  const double column = doc.GetStringWidth("aa aa") + 1.01;
  // A header that cannot wrap is replaced by the line and the rows still follow.
  EXPECT_FALSE(printWrappedRow(doc, {words(11, "aa")}, 10, column, true));
  EXPECT_TRUE(printWrappedRow(doc, {"first row"}, 10, 97.5, false));
  // A row that cannot wrap: the caller drops the rest.
  EXPECT_FALSE(printWrappedRow(doc, {"ok", words(11, "aa")}, 10, column, false));
  auto pdf = outputPDF(doc);
  ::unsetenv("REPORT_SUPPORT_EMAIL");
  // The variable is cleared before this check because a failed ASSERT leaves the test at once and
  // would otherwise keep it set for later tests.
  ASSERT_TRUE(pdf) << pdf.error().message;
  auto back = testsupport::readPDF(*pdf);
  EXPECT_EQ(back.pages, 1);
  const std::string line = "Error generating report page. Please contact support: help@foodbank.test";
  const size_t first = back.text.find(line);
  ASSERT_NE(first, std::string::npos) << back.text;
  // Searching again from one past the first hit demands a second support line: one stands for the
  // header, the other for the failed row.
  EXPECT_NE(back.text.find(line, first + 1), std::string::npos) << back.text;
  EXPECT_NE(back.text.find("first row"), std::string::npos);
  EXPECT_LT(back.text.find(line), back.text.find("first row"));
}

TEST(ReportDocumentOutput, TypeWithoutSectionsIsOneBlankLetterPage) {
  foodbanks::FoodBank fb;
  fb.ID = 1;
  for (int type : {7, 9, -1}) {
    auto pdf = GenerateReportOfType(type, 0, 100, fb);
    ASSERT_TRUE(pdf) << pdf.error().message;
    auto back = testsupport::readPDF(*pdf);
    EXPECT_EQ(back.pages, 1) << type;
    EXPECT_NE(back.pageSize.find("612 x 792"), std::string::npos) << back.pageSize;
    // Blanks, line ends and form feeds are allowed, as text extraction can emit them even for an
    // empty page.
    EXPECT_EQ(back.text.find_first_not_of(" \n\f"), std::string::npos) << back.text;
  }
}

TEST(ReportDocumentOutput, ChartsAreFlowedPNGsAtTheirNaturalSize) {
  LineChart chart{.title = "Weights By Day", .xLabel = "Day", .yLabel = "Weight (KG)", .series = {}};
  for (const char* name : {"Donations", "Shopping Carts", "Donations Previous", "Shopping Carts Previous"}) {
    chart.series.push_back({name, {{-0.21, 1}, {0.79, 4}, {1.79, 2}}});
  }
  auto png = renderLineChartPNG(chart, 576, 384);
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Four series are accepted; a fifth makes rendering fail even though it holds no points.
  chart.series.push_back({"fifth", {}});
  EXPECT_FALSE(renderLineChartPNG(chart, 576, 384));

  Document doc;
  startReportPage(doc);
  doc.SetY(42);
  doc.RegisterImagePNG("a", *png);
  doc.RegisterImagePNG("b", *png);
  doc.ImageFlow("a", 10);
  // Each 384-pixel image takes 101.6 mm, which is 96 pixels to the inch.
  doc.ImageFlow("b", 10);  // 42 + 2 x 101.6 stays above the break line
  EXPECT_NEAR(doc.GetY(), 245.2, 1e-6);
  EXPECT_EQ(doc.PageNo(), 1);
  doc.ImageFlow("a", 10);  // the third would cross it
  EXPECT_EQ(doc.PageNo(), 2);
  auto pdf = outputPDF(doc);
  ASSERT_TRUE(pdf);
  auto back = testsupport::readPDF(*pdf);
  // Placements are counted, not registered names: "a" is drawn twice and "b" once.
  ASSERT_EQ(back.images.size(), 3u);
  EXPECT_EQ(back.images[0].width, 576);
  EXPECT_EQ(back.images[0].height, 384);

  Document broken;
  startReportPage(broken);
  // Registering reports nothing itself; the failure stays with the document and surfaces when
  // outputPDF is called.
  broken.RegisterImagePNG("bad", "not a png");
  EXPECT_EQ(broken.GetStringWidth("abc"), 0);  // measuring stops once the document failed
  EXPECT_FALSE(outputPDF(broken));
}

}  // namespace report_document_test
