// The pure rules of policy documents and purchases: document types from content type or name, the
// review status rule, exact decimals, picture-key extensions, history grouping and the default
// period in the process's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Purchases/decimal.h"
#include "Purchases/purchases.h"
#include "documents/documents.h"
#include "support/scoped_tz.h"

namespace {

// Runs the rule functions in process on literal input, with neither server nor database, and
// compares the results exactly. Most tests walk a table of cases and stream the case's input or
// name into the failure message, so a broken rule points at its row. The later tests depend on the
// process's time zone: they select it through a shared fixture before any date is formatted,
// because both the formatted text and the history grouping follow that zone.
TEST(DocumentRules, TypeFromContentTypeOrName) {
  struct Case {
    const char* contentType;
    const char* name;
    const char* type;
  };
  // A recognised content type wins over the name, so application/pdf with notes.txt is pdf. It is
  // compared whole and case-sensitively: "text/plain; charset=utf-8" and "TEXT/PLAIN" are not
  // recognised, and the name then decides. The extension ignores case, must come after the last
  // slash ("guide.old/readme" has none) and must be a known one, which .html is and .htm is not.
  const Case cases[] = {
      {"application/pdf", "notes.txt", "pdf"},       {"text/plain", "x", "txt"},
      {"text/html", "x", "http"},                    {"text/plain; charset=utf-8", "Guide.PDF", "pdf"},
      {"", "guide.old/readme", "unknown"},           {"", "page.htm", "unknown"},
      {"", "page.HTML", "http"},                     {"", "Safety Plan", "unknown"},
      {"application/octet-stream", "a.txt", "txt"},  {"TEXT/PLAIN", "a", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(documents::GetDocumentTypeFromMimeTypeOrName(c.contentType, c.name), c.type)
        << c.contentType << " " << c.name;
  }
}

TEST(DocumentRules, ReviewStatus) {
  const int64_t now = 1'000'000;
  struct Case {
    const char* name;
    int64_t upload;
    int64_t interval;
    std::optional<int64_t> review;
    int64_t due;
    bool required, overdue;
  };
  // A review counts only when it is later than the upload, so 500 against 500 still requires one
  // and 501 does not. A positive interval makes it lapse: reviewed at 1,000,000 - 86,400 =
  // 913,600, it runs out exactly at now and is required again, while one second later it still
  // holds. Overdue needs both a required review and a past due date.
  const Case cases[] = {
      {"never reviewed, due later", 500, 0, std::nullopt, now + 10, true, false},
      {"never reviewed, past due", 500, 0, std::nullopt, now - 10, true, true},
      {"reviewed at the upload second", 500, 0, 500, now - 10, true, true},
      {"reviewed after upload, no interval", 500, 0, 501, now - 10, false, false},
      {"negative interval never lapses", 500, -5, 501, now - 10, false, false},
      {"never uploaded, any review counts", 0, 0, 1, now - 10, false, false},
      {"interval boundary is inclusive", 0, 86400, now - 86400, now - 10, true, true},
      {"interval not yet run out", 0, 86400, now - 86399, now - 10, false, false},
  };
  for (const auto& c : cases) {
    documents::Document d;
    d.ID = 3;
    d.UploadTime = c.upload;
    documents::DocumentReviewRequest r;
    r.VolunteerID = 9;
    r.ReviewBy = c.due;
    r.ExpireFrequency = c.interval;
    auto s = documents::reviewStatusFor(d, r, c.review, now);
    EXPECT_EQ(s.ReviewRequired, c.required) << c.name;
    EXPECT_EQ(s.OverDue, c.overdue) << c.name;
    // The review time comes back as given, even when that review no longer satisfies the rule.
    EXPECT_EQ(s.ReviewTime, c.review) << c.name;
    EXPECT_EQ(s.DueDate, c.due) << c.name;
  }
}

TEST(DocumentRules, ReviewRequestReadsIDInAnyCase) {
  for (const char* key : {"ID", "id", "Id"}) {
    auto r = nlohmann::ordered_json{{key, 4}, {"volunteer_id", 7}, {"expire_sec", 86400}}
                 .get<documents::DocumentReviewRequest>();
    EXPECT_EQ(r.ID, 4) << key;
    EXPECT_EQ(r.VolunteerID, 7);
  }
  // The refused text is quoted in the message, so an ID made of blanks stays visible.
  EXPECT_EQ(documents::ErrInvalidDocumentID(" ").message, "\" \" is not a valid document id");
}

TEST(Decimal, ShortestFormAndValueComparison) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last row has 18 digits on each side of the point, the longest accepted here; the refused
  // list below has 19 on one side or the other.
  const Case cases[] = {{"12.50", "12.5"}, {"4.500000", "4.5"}, {"3", "3"},         {"0.000", "0"},
                        {"-0.25", "-0.25"}, {"007.10", "7.1"},  {"2e-3", "0.002"},   {"1.5E2", "150"},
                        {".5", "0.5"},      {"+1.0", "1"},      {"123456789012345678.123456789012345678", "123456789012345678.123456789012345678"}};
  for (const auto& c : cases) {
    auto d = Purchases::Decimal::Parse(c.in);
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->String(), c.out) << c.in;
  }
  for (const char* bad : {"", "abc", "1.2.3", "1e", "--1", "1,5", "1234567890123456789", "0.1234567890123456789"}) {
    EXPECT_FALSE(Purchases::Decimal::Parse(bad)) << bad;
  }
  // Binary doubles give 3.3000000000000003 for 1.1 * 3, so equality with 3.30 shows that the
  // product is exact. The two orderings after it compare by value: as plain text, "2.5" would sort
  // after "10".
  auto price = *Purchases::Decimal::Parse("1.10");
  EXPECT_EQ(*price.Times(3), *Purchases::Decimal::Parse("3.30"));
  EXPECT_NE(*price.Times(3), *Purchases::Decimal::Parse("3.00"));
  EXPECT_LT(*Purchases::Decimal::Parse("2.5"), *Purchases::Decimal::Parse("10"));
  EXPECT_LT(*Purchases::Decimal::Parse("-3"), *Purchases::Decimal::Parse("0.1"));
  // JSON: written as its text, read from a text or a number.
  EXPECT_EQ(nlohmann::ordered_json(*Purchases::Decimal::Parse("4.50")).dump(), "\"4.5\"");
  // A JSON number must not bring in the digits of its binary approximation.
  EXPECT_EQ(nlohmann::ordered_json::parse("1.1").get<Purchases::Decimal>().String(), "1.1");
  EXPECT_EQ(nlohmann::ordered_json::parse("3").get<Purchases::Decimal>().String(), "3");
  EXPECT_ANY_THROW((void)nlohmann::ordered_json::parse("true").get<Purchases::Decimal>());
  EXPECT_ANY_THROW((void)nlohmann::ordered_json::parse("\"x\"").get<Purchases::Decimal>());
}

TEST(PurchaseRules, PictureExtension) {
  struct Case {
    const char* name;
    const char* ext;
  };
  // The extension keeps its case and its dot. It may have ten characters after the dot but not
  // eleven, and a space or slash in it yields no extension at all, which keeps such characters out
  // of a picture key.
  const Case cases[] = {{"photo.JPG", ".JPG"}, {"photo", ""},         {"a.b.png", ".png"},   {"x.", ""},
                        {"x.tar gz", ""},      {"x.abcdefghijk", ""}, {"x.abcdefghij", ".abcdefghij"},
                        {"../x.p/ng", ""}};
  for (const auto& c : cases) EXPECT_EQ(Purchases::pictureExtension(c.name), c.ext) << c.name;
}

TEST(PurchaseRules, StoreFbIDNullAndNumber) {
  auto s = nlohmann::ordered_json::parse(R"({"id":1,"name":"A","fbID":null})").get<Purchases::Stores>();
  EXPECT_FALSE(s.FbId);
  EXPECT_EQ(nlohmann::ordered_json(s)["fbID"], nullptr);
  s = nlohmann::ordered_json::parse(R"({"id":1,"name":"A","fbID":3})").get<Purchases::Stores>();
  EXPECT_EQ(s.FbId, 3);
}

// The process's zone for the history's dates and default period.
class LocalZone : public testing::Test {
 protected:
  // Ends the previous zone before setting the next, so two ScopedTZ objects never overlap and one
  // test can switch zones midway.
  void use(const char* tz) {
    zone_.reset();
    zone_.emplace(tz);
  }
  // Empty until use() is called, and destroyed with the fixture at the end of each test.
  std::optional<testsupport::ScopedTZ> zone_;
};

TEST_F(LocalZone, RFC3339AndMonthBack) {
  use("UTC");
  EXPECT_EQ(Purchases::localRFC3339(1711843200), "2024-03-31T00:00:00Z");
  // 31 March less a month is 2 March in a leap year (29 February + 2 days).
  EXPECT_EQ(Purchases::localRFC3339(Purchases::oneMonthBefore(1711843200)), "2024-03-02T00:00:00Z");
  use("America/Toronto");
  // The same instant as above, four hours behind UTC under daylight time. The next line is
  // midnight UTC on 1 January, which in winter, at five hours behind, still belongs to the old
  // year.
  EXPECT_EQ(Purchases::localRFC3339(1711843200), "2024-03-30T20:00:00-04:00");
  EXPECT_EQ(Purchases::localRFC3339(1704067200), "2023-12-31T19:00:00-05:00");
}

TEST_F(LocalZone, GroupingFollowsTheLocalDate) {
  use("America/Toronto");
  // 2024-03-05 04:30Z is still 4 March in Toronto; 05:30Z is 5 March.
  std::vector<Purchases::PurchaseEvent> lines;
  // The dates are formatted here in the current zone, so use() has to come first.
  for (auto [t, price] : {std::pair<int64_t, double>{1709613000, 2}, {1709616600, 4}, {1709620200, 6}}) {
    Purchases::PurchaseEvent e;
    e.Date = Purchases::localRFC3339(t);
    e.ItemID = 1;
    e.Price = price;
    lines.push_back(e);
  }
  // In Toronto the lines fall at 23:30 on 4 March, then 00:30 and 01:30 on 5 March. The second
  // group therefore averages 4 and 6 to 5, with 4 and 6 as its extremes; by UTC date all three
  // would share one group.
  auto daily = Purchases::groupPurchaseHistory(lines, "daily", "Rice");
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_TRUE(daily[0].Date.starts_with("2024-03-04"));
  EXPECT_EQ(daily[0].Price, 2);
  EXPECT_EQ(daily[1].Price, 5);
  EXPECT_EQ(daily[1].PriceMin, 4);
  EXPECT_EQ(daily[1].PriceMax, 6);
  EXPECT_EQ(daily[1].ItemName, "Rice");
  EXPECT_EQ(Purchases::groupPurchaseHistory(lines, "yearly", "Rice").size(), 1u);
  // An unknown grouping gives an empty result, not an error.
  EXPECT_TRUE(Purchases::groupPurchaseHistory(lines, "weekly", "Rice").empty());
}

}  // namespace
