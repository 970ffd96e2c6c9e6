// Import upload and run through the real binary on the local MariaDB, Redis and S3, and the job
// tables' row writer in-process on the same schema.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "core/redis.h"
#include "database/database.h"
#include "imports/imports.h"
#include "support/fixture.h"
#include "support/http_client.h"

namespace {

using fixture::json;
using J = nlohmann::ordered_json;
using NJ = nlohmann::ordered_json;
using namespace std::string_literals;

// Permission ids given to a tenant's staff. Each import type needs its own: staff with 81 alone
// get 403 on an items upload.
constexpr int64_t kFamilies = 81;
constexpr int64_t kItems = 82;

// Requests go over HTTP, while their effects are read straight from the database, S3 and the Redis
// list. No test here runs a worker tick, so one that queues a job takes it off again with unqueue
// and leaves nothing for later tests on the same Redis.
class ImportsE2E : public fixture::WorldTest<"imports", fixture::Server::shared> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  }
  // Built by hand so that a case can pick the field name, leave out the content type or send any
  // bytes. The boundary must be the one that upload names in its request header. The filename
  // stays people.csv, also for JSON and PDF cases.
  static std::string multipart(const std::string& field, const std::string& contentType, const std::string& data) {
    std::string part = "--importBoundary\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"people.csv\"\r\n";
    // An empty contentType leaves the header out altogether, which is what the "no content type"
    // case needs.
    if (!contentType.empty()) part += "Content-Type: " + contentType + "\r\n";
    // The blank line ends the part's headers. The line break before the closing boundary belongs
    // to the boundary and not to the data, so empty data really uploads zero bytes.
    return part + "\r\n" + data + "\r\n--importBoundary--\r\n";
  }
  testsupport::HttpResponse upload(const fixture::Tenant& t, std::string_view type, const std::string& data,
                                   const std::string& contentType = "text/csv", const std::string& field = "file") {
    return world().client(t.staff).call("POST", fmt::format("/api/{}/import/{}/upload", t.fb, type),
                                        multipart(field, contentType, data),
                                        {{"Content-Type", "multipart/form-data; boundary=importBoundary"}});
  }
  // The query is appended as given and must bring its own "?"; "" sends none, which is not the
  // same as "?mode=".
  testsupport::HttpResponse run(const fixture::Tenant& t, std::string_view type, int64_t job, const std::string& query,
                                const std::string& body) {
    return world().client(t.staff).call("POST", fmt::format("/api/{}/import/{}/{}/run{}", t.fb, type, job, query), body);
  }
  int64_t jobs(int64_t fb) { return world().count("SELECT COUNT(*) FROM `{s}`.import_jobs WHERE foodbank_id = ?", fb); }
  // The whole list from head to tail; a failed command reads as an empty list.
  static std::vector<std::string> pending() {
    std::vector<std::string> out;
    auto r = core::GetRedis()->Do({"LRANGE", std::string(imports::kPendingQueueKey), "0", "-1"});
    if (r) {
      for (const auto& e : r->elements) out.push_back(e.str);
    }
    return out;
  }
  // A count of 0 tells LREM to remove all entries equal to the id, so a job pushed twice is
  // cleared as well.
  static void unqueue(int64_t job) {
    (void)core::GetRedis()->Do({"LREM", std::string(imports::kPendingQueueKey), "0", std::to_string(job)});
  }
  // Counts entries instead of testing for one, so that a double push shows up as 2.
  static int64_t queued(int64_t job) {
    auto p = pending();
    return std::count(p.begin(), p.end(), std::to_string(job));
  }
};

TEST_F(ImportsE2E, UploadRefusalsCreateAndStageNothing) {
  // Holds both permissions, so that the refusals below come from the file and not from missing
  // rights.
  auto t = world().tenant({kFamilies, kItems});
  struct Case {
    const char* name;
    std::string data, contentType, field;
    int status;
    std::string error;
  };
  // A file without one usable row is empty_file, also when its sole data row has three fields
  // under two headers. JSON is expected when the type says so or the content opens with a bracket,
  // and its array must not hold plain numbers.
  const Case cases[] = {
      {"no file part", "a,b\n1,2\n", "text/csv", "upload", 400, "missing_file"},
      {"zero bytes", "", "text/csv", "file", 400, "empty_file"},
      {"header only", "first,last\n", "text/csv", "file", 400, "empty_file"},
      {"empty array", "[]", "text/plain", "file", 400, "empty_file"},
      {"only malformed rows", "a,b\n1,2,3\n", "text/csv", "file", 400, "empty_file"},
      {"json type with csv content", "a,b\n1,2\n", "application/json", "file", 400, "unsupported_file_type"},
      {"bracket but not json", "[a,b\n1,2\n", "text/csv", "file", 400, "unsupported_file_type"},
      {"array of numbers", "[1,2]", "application/json", "file", 400, "unsupported_file_type"},
      {"binary pdf", "%PDF-1.4\x01\x02\x03"s, "application/pdf", "file", 400, "unsupported_file_type"},
  };
  for (const auto& c : cases) {
    auto r = upload(t, "families", c.data, c.contentType, c.field);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.name;
  }
  auto denied = world().tenant({});
  // The file itself would pass, so the 403 comes from the missing permission.
  EXPECT_EQ(upload(denied, "families", "a\n1\n").status, 403);
  EXPECT_EQ(upload(t, "items", "a\n1\n", "text/csv").status, 200);  // items holds its own permission
  auto onlyFamilies = world().tenant({kFamilies});
  EXPECT_EQ(upload(onlyFamilies, "items", "a\n1\n").status, 403);
  // The one job is the items upload accepted above; the nine refused files created none.
  EXPECT_EQ(jobs(t.fb), 1);
  EXPECT_EQ(jobs(denied.fb) + jobs(onlyFamilies.fb), 0);
}

TEST_F(ImportsE2E, UploadCountsStagesAndAnswersColumns) {
  auto t = world().tenant({kFamilies});
  // Bob's record has three fields under two headers, so the answer counts Ann and Cy: row_count is
  // 2.
  const std::string csv = " first ,last\nAnn,Smith\nBob,Jones,extra\nCy,Lee\n";
  auto r = upload(t, "families", csv, "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = json(r);
  EXPECT_EQ(a["row_count"], 2);
  EXPECT_EQ(a["headers"], NJ::parse(R"(["first","last"])"));
  // The dropped record gives no warning.
  EXPECT_FALSE(a.contains("warnings"));
  const int64_t job = a["job_id"];
  // The query selects total_rows itself, so the 2 is the stored count. Until a run sets it, the
  // mode is an empty string.
  EXPECT_EQ(world().count("SELECT total_rows FROM `{s}`.import_jobs WHERE id = ? AND status = 'mapping' AND mode = '' "
                          "AND type = 'families' AND created_by = ?",
                          job, t.staff.id),
            2);
  auto obj = (*AWSHelpers::GetAWSS3Client())
                 ->GetObjectWithInfo(AWSHelpers::ApplicationBucket(), fmt::format("imports/staging/{}/{}", t.fb, job));
  ASSERT_TRUE(obj) << obj.error().message;
  // The staged object is the upload byte for byte, with the blank in the header and the malformed
  // record still in it.
  EXPECT_EQ(obj->body, csv);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_jobs WHERE id = ? AND s3_file_key = ?", job,
                          fmt::format("imports/staging/{}/{}", t.fb, job)),
            1);

  struct Case {
    const char* name;
    std::string data, contentType;
    NJ headers;
    NJ warnings;  // null: none
    int64_t rows;
  };
  // Headers come from the first object: "later" appears in the second alone and is not listed. A
  // key holding an object, like "a", moves to the warnings, while a null value like "n" still
  // counts as a column. An object without keys gives null headers but is one row.
  const Case cases[] = {
      {"nested keys warn", R"([{"a": {"b": 1}, "c": 2, "n": null}, {"later": 1}])", "text/plain",
       NJ::parse(R"(["c","n"])"), NJ::parse(R"(["a"])"), 2},
      {"empty object", "[{}]", "text/csv", nullptr, nullptr, 1},
      {"json by content type", "\n[{\"x\": 1}]", "application/json", NJ::parse(R"(["x"])"), nullptr, 1},
      {"pdf type, text content", "x,y\n1,2\n", "application/pdf", NJ::parse(R"(["x","y"])"), nullptr, 1},
      {"no content type", "x\n1\n2\n", "", NJ::parse(R"(["x"])"), nullptr, 2},
  };
  for (const auto& c : cases) {
    auto got = upload(t, "families", c.data, c.contentType);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.body;
    auto g = json(got);
    auto headers = g["headers"];
    // Sorted so that the comparison doesn't depend on the order of the columns; null headers have
    // nothing to sort.
    if (headers.is_array()) std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, c.headers) << c.name;
    // A missing "warnings" key is compared as null, which is how the cases write "none".
    EXPECT_EQ(g.contains("warnings") ? g["warnings"] : NJ(nullptr), c.warnings) << c.name;
    EXPECT_EQ(g["row_count"], c.rows) << c.name;
  }
}

TEST_F(ImportsE2E, RunChecksAndQueuesOnce) {
  auto t = world().tenant({kFamilies, kItems});
  auto other = world().tenant({kFamilies});
  // Uses EXPECT because gtest's fatal assertions work only in functions that return void, and this
  // lambda returns the job id.
  auto jobOf = [&](const fixture::Tenant& tn, std::string_view type) {
    auto r = upload(tn, type, "First,Last,Points\nAnn,Smith,10\n");
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["job_id"].get<int64_t>();
  };
  const int64_t fam = jobOf(t, "families");
  const int64_t items = jobOf(t, "items");
  const int64_t foreign = jobOf(other, "families");
  // The keys are deliberately out of alphabetical order; the stored mapping is checked in sorted
  // order further down.
  const std::string full = R"({"mapping": {"point_quota": "Points", "last_name": "Last", "first_name": "First"}})";
  struct Case {
    const char* name;
    std::string type;
    int64_t job;
    std::string query, body;
    int status;
    std::string answer;  // "" : empty body
  };
  // An unknown job is 404, while one that exists under another type or food bank is 403. A body
  // that can't be decoded is 400 with no text. A decodable one with gaps is 422 and names them: a
  // source of two blanks counts as missing, just like the absent point_quota.
  const Case cases[] = {
      {"mode letter case", "families", fam, "?mode=Update", full, 400, R"({"error":"invalid_mode"})"},
      {"empty mode", "families", fam, "?mode=", full, 400, R"({"error":"invalid_mode"})"},
      {"unknown job", "families", 999999999, "", full, 404, ""},
      {"items job on families route", "families", items, "", full, 403, ""},
      {"other food bank", "families", foreign, "", full, 403, ""},
      {"undecodable body", "families", fam, "", "{\"mapping\": {\"first_name\": 3}}", 400, ""},
      {"empty body", "families", fam, "", "", 400, ""},
      {"missing targets", "families", fam, "",
       R"({"mapping": {"first_name": "First", "last_name": "  "}})", 422,
       R"({"missing_required_fields":["last_name","point_quota"]})"},
      {"no mapping at all", "items", items, "?mode=update", "{}", 422,
       R"({"missing_required_fields":["name","point_value"]})"},
  };
  for (const auto& c : cases) {
    auto r = run(t, c.type, c.job, c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Both of this tenant's jobs still wait for a mapping, so no refusal changed their state.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_jobs WHERE foodbank_id = ? AND status = 'mapping'", t.fb), 2);
  EXPECT_EQ(queued(fam) + queued(items), 0);

  // Without a mode in the query the job is stored with "skip", whereas the empty "?mode=" was
  // refused above.
  auto ok = run(t, "families", fam, "", full);
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.body, fmt::format(R"({{"job_id":{}}})", fam));
  EXPECT_EQ(queued(fam), 1);
  EXPECT_EQ(pending().front(), std::to_string(fam));  // pushed at the head
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_jobs WHERE id = ? AND status = 'processing' AND mode = "
                          "'skip' AND mapping = ?",
                          fam, R"({"first_name":"First","last_name":"Last","point_quota":"Points"})"),
            1);
  // The job has left "mapping", so a second run is refused even with another mode, and the queue
  // still holds one entry.
  auto again = run(t, "families", fam, "?mode=update", full);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"job_already_started"})");
  EXPECT_EQ(queued(fam), 1);
  unqueue(fam);
}

TEST_F(ImportsE2E, TwoRunsAtOnceStartTheJobOnce) {
  auto t = world().tenant({kItems});
  // Each round takes a fresh job, since a job starts only once, and gives the two requests another
  // chance to overlap.
  for (int round = 0; round < 3; ++round) {
    auto up = upload(t, "items", "Name,Points\nRice,2\n");
    ASSERT_EQ(up.status, 200) << up.body;
    const int64_t job = json(up)["job_id"];
    const std::string body = R"({"mapping": {"name": "Name", "point_value": "Points"}})";
    // Each thread writes its own element, and both are read only after the joins, so no lock is
    // needed.
    int statuses[2] = {0, 0};
    std::thread a([&] { statuses[0] = run(t, "items", job, "?mode=update", body).status; });
    std::thread b([&] { statuses[1] = run(t, "items", job, "?mode=update", body).status; });
    a.join();
    b.join();
    // Either request may win; sorting puts the 202 first whichever it was.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], 202) << round;
    EXPECT_EQ(statuses[1], 409) << round;
    EXPECT_EQ(queued(job), 1) << round;
    unqueue(job);
  }
}

// The row writer in statements of 100: a failing third statement keeps the first two.
TEST_F(ImportsE2E, RowWriterChunksAndFinish) {
  auto t = world().tenant({});
  // The total of 7 matches neither the 250 rows written below nor the counts given to
  // finalizeImportJob_DB, so the later check can tell that it was left alone.
  auto job = imports::createImportJob_DB(t.fb, t.staff.id, "families", 7, "csv");
  ASSERT_TRUE(job) << job.error().message;
  std::vector<imports::pendingJobRow> rows;
  // Statuses rotate in threes: row 1 is success, row 2 error, row 3 skipped. The reason is empty
  // in each fifth row and the raw data in each seventh, so both are empty at multiples of 35.
  for (int i = 1; i <= 250; ++i) {
    rows.push_back({i, i % 3 == 0 ? "skipped" : (i % 3 == 1 ? "success" : "error"), i % 5 == 0 ? "" : "why",
                    i % 7 == 0 ? "" : "[\"x\"]"});
  }
  // Index 230 is row number 231, which falls in the third statement, rows 201 to 250.
  rows[230].Status = std::string(64, 'x');  // too long for its column: the third statement fails
  EXPECT_FALSE(imports::batchInsertImportJobRows_DB(*job, rows));
  // Rows 201 to 230 are valid but share the failing statement, so they are lost with it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ?", *job), 200);
  // Empty strings are stored as NULL. Among the 200 rows kept, both columns are NULL in rows 35,
  // 70, 105, 140 and 175.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ? AND reason IS NULL AND "
                          "raw_data IS NULL",
                          *job),
            world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ? AND MOD(rNumber, 35) = 0", *job));
  // An empty list is a success, so a caller with nothing to record needs no check of its own.
  EXPECT_TRUE(imports::batchInsertImportJobRows_DB(*job, {}));

  // Only skipped and error rows, by row number.
  auto stored = imports::getImportJobRows_DB(*job);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_FALSE(stored->empty());
  // Row 1 is a success and is left out, which makes row 2, an error, the first one returned.
  EXPECT_EQ(stored->front().RNumber, 2);
  for (size_t i = 1; i < stored->size(); ++i) EXPECT_LT((*stored)[i - 1].RNumber, (*stored)[i].RNumber);
  for (const auto& r : *stored) EXPECT_NE(r.Status, "success");

  ASSERT_TRUE(imports::finalizeImportJob_DB(*job, 3, 2, 1, 1234));
  auto done = imports::getImportJobForStatus_DB(*job);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->Status, "complete");
  EXPECT_EQ(done->TotalRows, 7);  // the upload's count stays
  EXPECT_EQ(done->ExecutionTimeMs, 1234);
  EXPECT_TRUE(done->CompletedAt);

  auto other = imports::createImportJob_DB(t.fb, t.staff.id, "items", 1, "json");
  ASSERT_TRUE(other);
  ASSERT_TRUE(imports::markImportJobFailed_DB(*other));
  auto failed = imports::getImportJobForStatus_DB(*other);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "failed");
  // A failed job gets an end time, but its counts and duration stay unset instead of reading as 0.
  EXPECT_FALSE(failed->ProcessedRows);
  EXPECT_FALSE(failed->ExecutionTimeMs);
  EXPECT_TRUE(failed->CompletedAt);
  // An unknown id is told apart from other failures by this particular error.
  EXPECT_EQ(imports::getImportJobForStatus_DB(999999999).error(), database::ErrNoRows);
  auto name = imports::getVolunteerNameByID_DB(t.staff.id);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_NE(*name, " ");
}

}  // namespace

namespace {

// A push that fails answers 500 and puts the job back to "mapping", so that it can be run again.
TEST_F(ImportsE2E, AFailedPushLeavesTheJobRunnable) {
  auto t = world().tenant({kItems});
  auto up = upload(t, "items", "Name,Points\nRice,2\n");
  ASSERT_EQ(up.status, 200) << up.body;
  const int64_t job = json(up)["job_id"];
  const std::string body = R"({"mapping": {"name": "Name", "point_value": "Points"}})";
  auto redis = core::GetRedis();
  const std::string key(imports::kPendingQueueKey);
  ASSERT_TRUE(redis->Do({"DEL", key}));
  ASSERT_TRUE(redis->Do({"SET", key, "not a list"}));  // LPUSH now fails with a wrong-type error
  auto failed = run(t, "items", job, "", body);
  // Removed before the checks, since the second run needs to push to this key as a list again.
  ASSERT_TRUE(redis->Do({"DEL", key}));
  EXPECT_EQ(failed.status, 500);
  // The status has to return to "mapping": a job left in "processing" would answer the next run
  // with 409.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_jobs WHERE id = ? AND status = 'mapping'", job), 1);
  auto again = run(t, "items", job, "", body);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(queued(job), 1);
  unqueue(job);
}

}  // namespace
