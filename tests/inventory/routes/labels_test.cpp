// Barcode label sheets: the Code 128 module row, the grid arithmetic, and sheets read back from
// the binary with pdfinfo and pdftotext.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inventory/labels.h"
#include "support/fixture.h"
#include "support/pdf_read.h"

namespace {

using Json = nlohmann::ordered_json;

// Reads n columns, step apart, as a string of 0 and 1. A step of 6 takes one column from each
// widened module. The index is not checked, so from + (n - 1) * step must lie inside the row.
std::string bits(const std::vector<bool>& row, size_t from, size_t n, size_t step) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += row[from + i * step] ? '1' : '0';
  return out;
}

TEST(GenerateBarcode, Code128ModulesWidenedAndCentred) {
  // "A" in code set B: start B, the data character, the check character, the stop pattern: 46
  // modules, each repeated 300 / 46 = 6 times after (300 - 276) / 2 = 12 empty columns.
  auto row = inventory::GenerateBarcode("A", 300, 1, 0);
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_EQ(row->size(), 300u);
  EXPECT_EQ(bits(*row, 0, 12, 1), std::string(12, '0'));
  EXPECT_EQ(bits(*row, 12, 11, 6), "11010010000");          // start B
  // The start character has 11 modules of 6 columns, so "A" begins at column 12 + 66 = 78.
  EXPECT_EQ(bits(*row, 12 + 11 * 6, 11, 6), "10100011000");  // "A"
  // Start, data and check characters take 33 modules, so the stop pattern begins at column 12 +
  // 198 = 210. Its 13 modules end at 288, where the right margin of 12 begins.
  EXPECT_EQ(bits(*row, 12 + 33 * 6, 13, 6), "1100011101011");  // stop
  EXPECT_EQ(bits(*row, 288, 12, 1), std::string(12, '0'));
  // The samples above see only the first column of each module; this loop checks that the other
  // five are equal to it.
  for (size_t i = 12; i < 288; i += 6) EXPECT_EQ(bits(*row, i, 6, 1), std::string(6, (*row)[i] ? '1' : '0')) << i;

  // 80 digits are encoded (one column per module past 300); 81 characters are refused, though the
  // encoder would pack them; so are empty and unencodable texts.
  auto wide = inventory::GenerateBarcode(std::string(80, '7'), 300, 1, 0);
  ASSERT_TRUE(wide) << wide.error().message;
  // Even with two digits to a symbol, 40 symbols of 11 modules need 440 columns, so the row has to
  // grow past the 300 asked for.
  EXPECT_GT(wide->size(), 300u);
  EXPECT_FALSE(inventory::GenerateBarcode(std::string(81, '7'), 300, 1, 0));
  EXPECT_FALSE(inventory::GenerateBarcode("", 300, 1, 0));
  EXPECT_FALSE(inventory::GenerateBarcode("\u4e2d\u6587", 300, 1, 0));
}

// A label that would fit only in part is not counted, so a rounded quotient would print over the
// edge of the paper.
TEST(LabelGrid, TruncatedQuotients) {
  struct Case {
    std::string size, paper;
    int columns, rows;
  };
  for (const Case& c : {Case{"standard", "A4", 4, 8}, Case{"compact", "A4", 7, 13}, Case{"large", "A5", 1, 3},
                        Case{"large", "A4", 2, 5}}) {
    auto g = inventory::gridFor(inventory::barcodeSizePresets().at(c.size), inventory::paperSizes().at(c.paper));
    EXPECT_EQ(g.Columns, c.columns) << c.size << " " << c.paper;
    EXPECT_EQ(g.Rows, c.rows) << c.size << " " << c.paper;
  }
  // Trailing zeros and a bare decimal point are dropped, and 0.1 must not show the digits of its
  // binary approximation.
  EXPECT_EQ(inventory::formatPoints(2.5), "2.5");
  EXPECT_EQ(inventory::formatPoints(3), "3");
  EXPECT_EQ(inventory::formatPoints(3.25), "3.25");
  EXPECT_EQ(inventory::formatPoints(0.1), "0.1");
}

// If pdfinfo prints no page count, pages stays 0, and the comparison in the test fails instead of
// passing by accident.
struct PDFInfo {
  int pages = 0;
  std::string pageSize;  // of page 1, as pdfinfo prints it
  std::string text;
};

std::string run(const std::string& cmd) { return testsupport::runCommand(cmd); }

PDFInfo readBack(const std::string& bytes) {
  // The process id and a fresh id keep test programs that run side by side from overwriting each
  // other's file.
  const std::string path = fmt::format("/tmp/labels_{}_{}.pdf", ::getpid(), fixture::freshID());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before pdfinfo opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  PDFInfo info;
  const std::string meta = run("pdfinfo " + path);
  // 6 is the length of "Pages:"; stoi skips the blanks that follow.
  if (auto at = meta.find("Pages:"); at != std::string::npos) info.pages = std::stoi(meta.substr(at + 6));
  if (auto at = meta.find("Page size:"); at != std::string::npos) {
    // 10 is the length of "Page size:". The rest of the line is taken, and the blanks used for
    // alignment are then stripped from its front.
    info.pageSize = meta.substr(at + 10, meta.find('\n', at) - at - 10);
    info.pageSize.erase(0, info.pageSize.find_first_not_of(' '));
  }
  // The dash sends the text to standard output. The file may only be removed after this second
  // read.
  info.text = run("pdftotext " + path + " -");
  std::remove(path.c_str());
  return info;
}

class LabelSheets : public fixture::WorldTest<"inv_labels", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({27});
  }
  // The default of 1.5 points is what the points line of the custom sheet is compared with.
  int64_t item(const std::string& name, std::vector<std::string> codes, double points = 1.5) {
    const int64_t id = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, ?, ?)", t.fb, name, points);
    for (const auto& code : codes) world().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, ?)", id, code);
    return id;
  }
  testsupport::HttpResponse custom(const Json& body) {
    return world().client(t.staff).call("POST", fmt::format("/api/{}/items/barcodes/custom-pdf", t.fb), body);
  }
  fixture::Tenant t;
};

TEST_F(LabelSheets, CatalogueSheetPagesAndHeaders) {
  // 33 is one more than the 4 by 8 labels of the standard grid on A4. Padding the numbers makes
  // the order by name the same as the order by number.
  for (int i = 0; i < 33; ++i) item(fmt::format("Item{:02}", i), {fmt::format("C{:04}", i)});
  world().exec("INSERT INTO `{s}`.bundles (fbID, bundleBarcode, name) VALUES (?, 'BUN-1', 'Family kit')", t.fb);
  auto r = world().client(t.staff).get(fmt::format("/api/{}/items/barcodes/pdf", t.fb));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Disposition").value_or(""), "attachment; filename=barcodes.pdf");
  PDFInfo info = readBack(r.body);
  EXPECT_EQ(info.pages, 3);  // 32 labels, the 33rd alone, then the bundle's page
  EXPECT_NE(info.pageSize.find("595.276 x 841.89"), std::string::npos) << info.pageSize;
  EXPECT_NE(info.text.find("Item32"), std::string::npos);
  EXPECT_NE(info.text.find("Family kit"), std::string::npos);
  // The catalogue sheet prints no points line; the custom sheet does so on request.
  EXPECT_EQ(info.text.find("Points"), std::string::npos);
}

// A name too long for one line breaks between characters, never inside one: every line drawn is
// whole text, and the lines read back in order are the name's beginning.
TEST_F(LabelSheets, LongNamesBreakBetweenCharacters) {
  std::string name;
  // The name has 45 characters in 105 bytes. With widths of two and three bytes mixed, a break at
  // a fixed number of bytes can fall inside a character.
  for (int i = 0; i < 15; ++i) name += "\u00e9\u20ac\u03a9";  // two, three and two bytes
  item(name, {"W1"});
  auto r = custom(Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = readBack(r.body).text;
  std::string joined;
  int lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines without any of the three characters, such as the printed code, are not part of the
    // name.
    if (line.find("\u00e9") == std::string::npos && line.find("\u20ac") == std::string::npos &&
        line.find("\u03a9") == std::string::npos) {
      continue;
    }
    ++lines;
    joined += line;
  }
  EXPECT_GE(lines, 2) << text;
  EXPECT_EQ(joined.find("\ufffd"), std::string::npos) << text;
  // Only a beginning is required, because a label may not have room for the whole name.
  EXPECT_TRUE(name.starts_with(joined)) << text;
}

TEST_F(LabelSheets, CustomSheetSelectionsPapersAndRefusals) {
  const int64_t three = item("Three codes", {"T1", "T2", "T3"});
  item("No code", {});
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 4)", three);

  struct Case {
    std::string name;
    Json body;
    int pages;
    std::string size;
  };
  // Sizes are in points, 72 to the inch, so 4x3 is 288 by 216. Its three pages are the three
  // codes; the item without a code adds none. An empty selection still gives one page, on A4 when
  // 4x3 was asked for, and itemIds do not count when includeItems is false.
  const std::vector<Case> cases = {
      {"one label per item", Json::object(), 1, "595.276 x 841.89"},
      {"4x3, one page per label", Json{{"paper", "4x3"}, {"oneBarcodePerItem", false}}, 3, "288 x 216"},
      {"nothing selected, sheet paper", Json{{"includeItems", false}, {"includeBundles", false}, {"paper", "Letter"}}, 1,
       "612 x 792"},
      {"nothing selected, 4x3", Json{{"includeItems", false}, {"itemIds", {three}}, {"paper", "4x3"}}, 1, "595.276 x 841.89"},
  };
  for (const auto& c : cases) {
    auto r = custom(c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    PDFInfo info = readBack(r.body);
    EXPECT_EQ(info.pages, c.pages) << c.name;
    EXPECT_NE(info.pageSize.find(c.size), std::string::npos) << c.name << ": " << info.pageSize;
  }
  // Points and limit lines under the name of an item chosen by id.
  PDFInfo points = readBack(custom(Json{{"itemIds", {three}}, {"showPointsAndLimit", true}}).body);
  EXPECT_NE(points.text.find("Points 1.5"), std::string::npos) << points.text;
  EXPECT_NE(points.text.find("Limit: 4"), std::string::npos) << points.text;

  // Names are case-sensitive, and the size is checked before the paper: with both wrong, the error
  // names the size.
  for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
           {Json{{"size", "Large"}}, "invalid size value"},
           {Json{{"size", "huge"}, {"paper", "B5"}}, "invalid size value"},
           {Json{{"paper", "a4"}}, "invalid paper value"},
           {Json::array(), "invalid request body"}}) {
    auto r = custom(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(fixture::json(r).value("error", ""), error) << body.dump();
  }
}

}  // namespace
