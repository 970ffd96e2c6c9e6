// The status and report routes through the real binary, the report read back with pdftotext and
// pdffonts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "imports/imports.h"
#include "support/fixture.h"
#include "support/http_client.h"

namespace {

using fixture::json;

// Builds import jobs straight through the database calls, with no upload or worker run, then asks
// a real server for their status and PDF report and compares the answers. The job helper leaves a
// job open or finalizes it, and the tests add rows where a report needs them. Report bytes go
// through a temporary file to a command-line tool, whose text output is searched for expected
// content. That text is the only view of the layout, so the checks depend on how pdftotext and
// pdffonts print.
class ImportReportE2E : public fixture::WorldTest<"imports", fixture::Server::shared> {
 protected:
  // A job of the food bank with its rows, completed or not.
  int64_t job(const fixture::Tenant& t, const std::string& type, std::optional<int64_t> execMs, bool complete,
              int64_t creator) {
    auto id = imports::createImportJob_DB(t.fb, creator, type, 9, "csv");
    EXPECT_TRUE(id);
    // The fixed creation time and mode let the tests compare the status body and the report's
    // header text literally.
    world().exec("UPDATE `{s}`.import_jobs SET created_at = '2025-03-05 09:07:00', mode = 'update' WHERE id = ?", *id);
    if (complete) {
      // 6 + 2 + 1 accounts for the 9 rows given at creation.
      EXPECT_TRUE(imports::finalizeImportJob_DB(*id, 6, 2, 1, execMs.value_or(0)));
    }
    // The finalize call is handed a number even when there is no time, so the 0 it was given is
    // replaced by NULL afterwards; this must stay after the finalize.
    if (complete && !execMs) world().exec("UPDATE `{s}`.import_jobs SET execution_time_ms = NULL WHERE id = ?", *id);
    return *id;
  }
  // The tool's output on the bytes.
  static std::string tool(const std::string& command, const std::string& pdf) {
    // mkstemp writes the generated name over the X's, so this has to be a writable array.
    char path[] = "/tmp/fb-import-report-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    ::close(fd);
    std::string out;
    // The lone "-" makes pdftotext write to standard output, and 2>&1 puts its error messages into
    // the text that a failed check prints.
    if (FILE* p = ::popen(fmt::format("{} {} - 2>&1", command, path).c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    ::unlink(path);
    return out;
  }
  // Separate from the other helper because pdffonts takes just the input file, with no output
  // argument.
  static std::string fonts(const std::string& pdf) {
    char path[] = "/tmp/fb-import-fonts-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_EQ(::write(fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    ::close(fd);
    std::string out;
    if (FILE* p = ::popen(fmt::format("pdffonts {} 2>&1", path).c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    ::unlink(path);
    return out;
  }
};

TEST_F(ImportReportE2E, StatusAnswersAndRefusals) {
  auto t = world().tenant({81});
  const int64_t open = job(t, "families", std::nullopt, false, t.staff.id);
  auto r = world().client(t.staff).call("GET", fmt::format("/api/{}/import/{}/status", t.fb, open));
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared as text, so key order counts too, and an open job must show its
  // counts and completion time as null rather than 0.
  EXPECT_EQ(r.body, fmt::format(R"({{"job_id":{},"status":"mapping","type":"families","mode":"update","total_rows":9,)"
                                R"("processed_rows":null,"skipped_rows":null,"error_rows":null,)"
                                R"("created_at":"2025-03-05T09:07:00Z","completed_at":null}})",
                                open));
  const int64_t items = job(t, "items", 5, true, t.staff.id);
  auto other = world().tenant({81, 82});
  const int64_t theirs = job(other, "families", 5, true, other.staff.id);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Both 403 cases name jobs that exist: one is of another type in the caller's own food bank, the
  // other a families job of a different food bank.
  const Case cases[] = {
      {fmt::format("/{}/status", items), 403, ""},
      {fmt::format("/{}/report", items), 403, ""},
      {fmt::format("/{}/status", theirs), 403, ""},
      {"/999999999/status", 404, ""},
      {"/abc/status", 400, ""},
      {fmt::format("/{}/report", open), 409, R"({"error":"job_not_complete"})"},
  };
  for (const auto& c : cases) {
    auto got = world().client(t.staff).call("GET", fmt::format("/api/{}/import{}", t.fb, c.path));
    EXPECT_EQ(got.status, c.status) << c.path << " " << got.body;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
}

TEST_F(ImportReportE2E, ReportLayoutAndLongTables) {
  auto t = world().tenant({81});
  const int64_t gone = world().volunteer().id;
  const int64_t id = job(t, "families", 1234, true, gone);
  // The creator is deleted after the job is stored, which is what makes the report say "Imported
  // by: Unknown".
  world().exec("DELETE FROM `{s}`.volunteer WHERE id = ?", gone);
  // Row 3 comes before row 1 and the success row belongs to neither table. With the 80 rows added
  // below, the headings must read 2 skipped and 1 + 80 = 81 errors; the 81 comes from the stored
  // rows, as finalize was given only 6, 2 and 1.
  std::vector<imports::pendingJobRow> rows = {
      {3, "skipped", "family already exists", std::string(250, 'i')},
      {1, "skipped", "family already exists", "[\"a\"]"},
      {2, "error", "missing first_name", ""},
      {4, "success", "", ""},
  };
  for (int i = 0; i < 80; ++i) rows.push_back({100 + i, "error", fmt::format("long error {}", i), ""});
  ASSERT_TRUE(imports::batchInsertImportJobRows_DB(id, rows));
  auto r = world().client(t.staff).call("GET", fmt::format("/api/{}/import/{}/report", t.fb, id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/pdf");
  EXPECT_EQ(r.header("Content-Disposition").value_or(""), fmt::format("attachment; filename=\"import-report-{}.pdf\"", id));
  const std::string text = tool("pdftotext -layout", r.body);
  for (const std::string& want :
       {std::string("Import Report"), std::string("Date: Mar 5, 2025 9:07 AM"), std::string("Imported by: Unknown"),
        std::string("Type: families"), std::string("Mode: update"), std::string("Summary"), std::string("Exec Time"),
        std::string("1234ms"), std::string("Skipped Rows (2)"), std::string("Error Rows (81)"),
        std::string("Data Preview"), std::string("long error 79"), std::string(100, 'i')}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find(std::string(101, 'i')), std::string::npos);  // the preview's first 100 bytes
  EXPECT_LT(text.find("Skipped Rows (2)"), text.find("Error Rows (81)"));
  size_t longRows = 0;
  // The search text stops before the number, so each of the 80 messages matches once, whatever its
  // digits.
  for (size_t at = text.find("long error "); at != std::string::npos; at = text.find("long error ", at + 1)) ++longRows;
  EXPECT_EQ(longRows, 80u);  // every row, across pages
  EXPECT_NE(text.find("\f"), std::string::npos);  // the error rows went on to another page
  const std::string f = fonts(r.body);
  EXPECT_NE(f.find("LiberationSans-Bold"), std::string::npos) << f;
  // The trailing space tells the regular face from the bold one, whose name goes on with a hyphen.
  EXPECT_NE(f.find("LiberationSans "), std::string::npos) << f;
  // pdffonts also prints yes or no for subsetting and Unicode mapping, so a "no" in those columns
  // fails this as well.
  EXPECT_EQ(f.find(" no "), std::string::npos) << f;  // every font embedded

  // Without an execution time: an em dash.
  const int64_t bare = job(t, "families", std::nullopt, true, t.staff.id);
  auto b = world().client(t.staff).call("GET", fmt::format("/api/{}/import/{}/report", t.fb, bare));
  ASSERT_EQ(b.status, 200);
  const std::string bt = tool("pdftotext -layout", b.body);
  EXPECT_NE(bt.find("\xe2\x80\x94"), std::string::npos) << bt;
  // No rows were stored for this job, so both tables are left out even though its finalized counts
  // are not zero.
  EXPECT_EQ(bt.find("Skipped Rows"), std::string::npos);
  EXPECT_EQ(bt.find("Error Rows"), std::string::npos);
}

}  // namespace
