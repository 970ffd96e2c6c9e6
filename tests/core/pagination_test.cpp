/*
 * Checks both halves of paging: a page request turned into SQL text with bind arguments, and a
 * query string turned into a page request. The SQL tests fill the request by hand and compare
 * exact strings. The parsing tests go through a fixture that builds a fresh GET request for each
 * query and captures the log. An accepted query must leave the context running and log nothing,
 * while a refused one must abort it with an empty 400 and log one warning.
 */
#include "core/pagination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "observability/logging/logging.h"
#include "support/recording_writer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- SQL pieces -------------------------------------------------------------------------------

TEST(EscapeLikeLiteral, BackslashesAreDoubledBeforeWildcardsAreEscaped) {
  EXPECT_EQ(core::escapeLikeLiteral("a_b%c\\"), "a\\_b\\%c\\\\");
  // Backslash, percent becomes three backslashes and a percent: the doubled backslash, then the
  // escaped wildcard. Escaping wildcards first would double their new backslashes too and give
  // four.
  EXPECT_EQ(core::escapeLikeLiteral("\\%"), "\\\\\\%");
  EXPECT_EQ(core::escapeLikeLiteral("plain"), "plain");
}

TEST(PageRequest, SearchPatternEscapesTheSearch) {
  core::PageRequest pr;
  pr.Search = "50%_off";
  // The outer percent signs are added after escaping, so they stay wildcards while those in the
  // search text match literally.
  EXPECT_EQ(pr.SearchPattern(), "%50\\%\\_off%");
}

// An empty desc differs from false: false is an explicit ascending choice that overrides a
// descending default. nullsLast is stored only together with an expression.
core::PageRequest sorted(const char* expr, bool nullsLast, std::optional<bool> desc) {
  core::PageRequest pr;
  if (expr != nullptr) {
    pr.sortColumn = {expr, nullsLast};
    pr.hasSort = true;
  }
  if (desc) {
    pr.sortDesc = *desc;
    pr.hasSortDir = true;
  }
  return pr;
}

TEST(PageRequest, OrderBySQL) {
  struct Case {
    const char* name;
    core::PageRequest pr;
    const char* defaultExpr;
    bool defaultDesc;
    const char* tiebreaker;
    const char* want;
  };
  // A chosen column without a direction ascends even if the default descends. The tiebreaker is
  // appended verbatim, so it carries its own direction. For nulls last, the IS NULL term sorts
  // first and is false for real values, which keeps nulls at the end even under DESC.
  const Case cases[] = {
      {"defaults", sorted(nullptr, false, {}), "d.created", true, "d.id DESC", " ORDER BY d.created DESC, d.id DESC"},
      {"column without direction sorts ascending", sorted("d.amount", false, {}), "d.created", true, "d.id",
       " ORDER BY d.amount ASC, d.id"},
      {"direction without column applies to the default", sorted(nullptr, false, true), "d.created", false, "",
       " ORDER BY d.created DESC"},
      {"asc replaces a descending default", sorted(nullptr, false, false), "d.created", true, "",
       " ORDER BY d.created ASC"},
      {"nulls last, descending", sorted("d.lastGift", true, true), "d.created", false, "d.id DESC",
       " ORDER BY (d.lastGift IS NULL), d.lastGift DESC, d.id DESC"},
      {"nulls last ignored for the default", sorted(nullptr, true, {}), "d.created", false, "",
       " ORDER BY d.created ASC"},
      {"only a tiebreaker", sorted(nullptr, false, {}), "", false, "id", " ORDER BY id"},
      {"nothing", sorted(nullptr, false, true), "", false, "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.pr.OrderBySQL(tc.defaultExpr, tc.defaultDesc, tc.tiebreaker), tc.want) << tc.name;
  }
}

TEST(PageRequest, LimitSQLOnlyWhenPaged) {
  core::PageRequest pr;
  // Page and size alone must not limit the query; only Paged does.
  pr.Page = 3;
  pr.PageSize = 20;
  core::LimitClause all = pr.LimitSQL();
  EXPECT_EQ(all.sql, "");
  EXPECT_THAT(all.args, IsEmpty());

  pr.Paged = true;
  core::LimitClause page = pr.LimitSQL();
  EXPECT_EQ(page.sql, " LIMIT ? OFFSET ?");
  // Pages count from zero, so page 3 of 20 rows skips 3 * 20 = 60. The arguments follow the
  // placeholders: limit, then offset.
  EXPECT_THAT(page.args, ElementsAre(20, 60));
}

// ---- parsePagination on a request -------------------------------------------------------------

// Keeps the records logged while a test runs.
class CaptureHandler : public logging::Handler {
 public:
  // No level is filtered out, so the tests can count records exactly.
  bool Enabled(const logging::Context&, logging::Level) const override { return true; }
  base::Status Handle(const logging::Context&, const logging::Record& r) override {
    records.push_back(r);
    return {};
  }
  std::shared_ptr<logging::Handler> WithAttrs(const logging::Attrs&) const override { return nullptr; }
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override { return nullptr; }
  std::vector<logging::Record> records;
};

// Maps the sortBy names a client may send to an SQL expression and its nulls-last flag; a name not
// listed here is refused.
const core::SortWhitelist kWhitelist = {
    {"amount", {"d.amount", false}},
    {"lastGift", {"d.lastGift", true}},
};

class ParsePaginationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default handler is shared by the whole process, so the old one is saved before the swap
    // and put back in TearDown.
    previous_ = logging::DefaultHandler();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override { logging::SetDefaultHandler(previous_); }

  std::optional<core::PageRequest> parse(std::string rawQuery) {
    http::Request req;
    req.method = "GET";
    req.path = req.rawPath = "/donors";
    // Must come before rawQuery is moved from below.
    req.target = req.path + "?" + rawQuery;
    req.rawQuery = std::move(rawQuery);
    writer_ = std::make_shared<testsupport::RecordingWriter>();
    // Context and writer are kept in members so that a test can inspect the abort and the response
    // after parsing; the next call replaces both.
    context_ = std::make_unique<http::Context>(*engine_, std::move(req), writer_);
    return core::parsePagination(*context_, kWhitelist);
  }

  // Declared before context_, which is built on it, so it is destroyed after it.
  std::shared_ptr<http::Engine> engine_ = http::Engine::New();
  std::shared_ptr<testsupport::RecordingWriter> writer_;
  std::unique_ptr<http::Context> context_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<logging::Handler> previous_;
};

TEST_F(ParsePaginationTest, Accepted) {
  struct Case {
    const char* query;
    bool paged;
    int64_t page;
    int64_t pageSize;
    const char* sortExpr;  // nullptr: no sort column
    std::optional<bool> desc;  // nullopt: no direction
    const char* search;
  };
  // Either page or pageSize turns paging on. An oversized pageSize is cut to 200, not refused, and
  // blank sort arguments count as absent. The last search decodes to two spaces, "a%b" and a tab,
  // then is trimmed; its percent sign stays unescaped at this stage.
  const Case cases[] = {
      {"", false, 0, 25, nullptr, {}, ""},
      {"page=0", true, 0, 25, nullptr, {}, ""},
      {"page=100000&pageSize=10", true, 100000, 10, nullptr, {}, ""},
      {"pageSize=500", true, 0, 200, nullptr, {}, ""},
      {"sortBy=lastGift&sortDir=DESC", false, 0, 25, "d.lastGift", true, ""},
      {"sortDir=Asc", false, 0, 25, nullptr, false, ""},
      {"sortBy=&sortDir=", false, 0, 25, nullptr, {}, ""},
      {"search=+%20a%25b%09", false, 0, 25, nullptr, {}, "a%b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    std::optional<core::PageRequest> pr = parse(tc.query);
    ASSERT_TRUE(pr.has_value());
    EXPECT_FALSE(context_->IsAborted());
    EXPECT_EQ(pr->Paged, tc.paged);
    EXPECT_EQ(pr->Page, tc.page);
    EXPECT_EQ(pr->PageSize, tc.pageSize);
    EXPECT_EQ(pr->hasSort, tc.sortExpr != nullptr);
    if (tc.sortExpr != nullptr) {
      EXPECT_EQ(pr->sortColumn.Expr, tc.sortExpr);
    }
    EXPECT_EQ(pr->hasSortDir, tc.desc.has_value());
    EXPECT_EQ(pr->sortDesc, tc.desc.value_or(false));
    EXPECT_EQ(pr->Search, tc.search);
  }
  // Nothing clears the records between rows, so this one check covers every accepted query.
  EXPECT_THAT(capture_->records, IsEmpty());
}

TEST_F(ParsePaginationTest, RefusedWithBare400AndAWarning) {
  struct Case {
    const char* query;
    const char* message;
    const char* key;
  };
  // Unlike a blank sortBy, a blank page is an error. Page 100000 is the last one accepted, so
  // 100001 gets the separate range message.
  const Case cases[] = {
      {"page=-1", "invalid page argument", "page"},
      {"page=abc", "invalid page argument", "page"},
      {"page=", "invalid page argument", "page"},
      {"page=100001", "page argument out of range", "page"},
      {"pageSize=0", "invalid pageSize argument", "pageSize"},
      {"pageSize=0x10", "invalid pageSize argument", "pageSize"},
      {"sortBy=password", "unknown sortBy argument", "sortBy"},
      {"sortDir=up", "invalid sortDir argument", "sortDir"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    // The rows share one handler; without this the count of exactly one record would fail from the
    // second row on.
    capture_->records.clear();
    EXPECT_FALSE(parse(tc.query).has_value());
    EXPECT_TRUE(context_->IsAborted());
    EXPECT_EQ(writer_->Status(), 400);
    // The client gets no explanation in the body; the reason appears only in the log.
    EXPECT_EQ(writer_->Size(), 0u);
    ASSERT_EQ(capture_->records.size(), 1u);
    const logging::Record& r = capture_->records[0];
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.message, tc.message);
    ASSERT_FALSE(r.attrs.empty());
    EXPECT_EQ(r.attrs[0].key, tc.key);
  }
  // The out-of-range refusal names the limit.
  capture_->records.clear();
  parse("page=100001");
  ASSERT_EQ(capture_->records.size(), 1u);
  ASSERT_EQ(capture_->records[0].attrs.size(), 2u);
  EXPECT_EQ(capture_->records[0].attrs[1].key, "max");
  // std::get throws if the attribute holds another type, so this checks that the limit is logged
  // as an integer too.
  EXPECT_EQ(std::get<int64_t>(capture_->records[0].attrs[1].value), 100000);
}

}  // namespace
