// Family import jobs end to end: upload and run through the real binary, the worker's tick
// in-process, and what the job wrote read back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "base/clock.h"
#include "core/redis.h"
#include "householdOperations/familyDuplicates.h"
#include "imports/imports.h"
#include "imports/jobs.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "imports/routes/import_test_support.h"
#include "support/http_client.h"
#include "support/scoped_tz.h"
#include "support/server_process.h"

namespace {

using fixture::json;
using importtest::rowOf;

class FamilyImportE2E : public fixture::WorldTest<"imports", fixture::Server::shared> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    // Jobs of other tests must not be taken by this test's ticks.
    (void)core::GetRedis()->Del({std::string(imports::kPendingQueueKey)});
  }
  // Uploads and runs the file; the job id.
  int64_t queue(const fixture::Tenant& t, const std::string& csv, const std::string& mode, const std::string& mapping) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--b--\r\n";
    auto up = world().client(t.staff).call("POST", fmt::format("/api/{}/import/families/upload", t.fb), body,
                                           {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(up.status, 200) << up.body;
    const int64_t job = json(up)["job_id"];
    auto run = world().client(t.staff).call(
        "POST", fmt::format("/api/{}/import/families/{}/run?mode={}", t.fb, job, mode),
        fmt::format(R"({{"mapping": {}}})", mapping));
    EXPECT_EQ(run.status, 202) << run.body;
    return job;
  }
  // One tick, then the job's end state once its task is done and has left the running list.
  std::string tickAndWait(int64_t job) {
    const std::string status = importtest::tickAndWait(job);
    testsupport::eventually([&] { return !running(job); });
    return status;
  }
  static bool running(int64_t job) {
    auto r = core::GetRedis()->Do({"LRANGE", std::string(imports::kRunningQueueKey), "0", "-1"});
    if (!r) return false;
    for (const auto& e : r->elements) {
      if (e.str == std::to_string(job)) return true;
    }
    return false;
  }
  // Active templates for all twelve months: base 10, 5 per adult past the first, 3 per child, 2 per
  // infant.
  void monthTemplates(int64_t fb) {
    for (int month = 0; month < 12; ++month) {
      world().exec("INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase, "
                   "active) VALUES (?, ?, 10, 5, 3, 2, 1, 1)",
                   fb, month);
    }
  }
  static constexpr const char* kMapping =
      R"({"first_name": "First", "last_name": "Last", "family_external_id": "Fam", "member_external_id": "Mem",
          "point_quota": "Points", "adults": "Adults", "address": "Addr"})";
};

TEST_F(FamilyImportE2E, UpdateModeCreatesUpdatesAndReports) {
  auto t = world().tenant({81});
  auto blind = world().tenant({});
  world().membership(blind.staff.id, t.fb);
  auto other = world().tenant({81});
  // An existing household matched by name, whose stored external id the file's empty cell clears.
  const int64_t existing = world().household(t.fb, {.lastName = "Existing"});
  world().exec("UPDATE `{s}`.family SET external_id = 'OLD', PointsAvailable = 7, MonthlyPoints = 7 WHERE id = ?",
               existing);
  const int64_t kept = world().exec("INSERT INTO `{s}`.members (FamilyID, FirstName, external_id) VALUES (?, 'Zed', 'Z9')",
                                    existing);
  // A member external id already used by another household of the food bank.
  const int64_t elsewhere = world().household(t.fb, {.lastName = "Elsewhere"});
  world().exec("INSERT INTO `{s}`.members (FamilyID, FirstName, external_id) VALUES (?, 'Dup', 'M-DUP')", elsewhere);
  // The same name in another food bank is not matched.
  world().household(other.fb, {.lastName = "Lee"});

  std::string csv = "First,Last,Fam,Mem,Points,Adults,Addr\n";
  csv += "Ann,Smith,F1,,10,2,1 Main St\n";      // 1: creates household F1
  csv += "Bob,Jones,F1,M-DUP,99,9,elsewhere\n";  // 2: joins F1, override Jones, duplicate warning
  csv += "Cy,SMITH,F1,,,,\n";                   // 3: joins F1, no override (case only)
  csv += "Nobody,,,,,,\n";                      // 4: neither id nor name
  csv += ",Lee,,,5,1,\n";                       // 5: no first name
  csv += "Lia,lee,,,,,\n";                      // 6: same household as 5, by name
  csv += "zed,Existing,,,12,3,New Addr\n";      // 7: updates Existing and its member Zed
  for (int i = 8; i <= 60; ++i) csv += fmt::format("P{},Fill{},,,1,1,\n", i, i);

  testsupport::EventStream seeing(world().port(), t.fb, t.staff.session);
  testsupport::EventStream notSeeing(world().port(), t.fb, blind.staff.session);
  ASSERT_TRUE(seeing.registered());
  ASSERT_TRUE(notSeeing.registered());

  const int64_t job = queue(t, csv, "update", kMapping);
  ASSERT_EQ(tickAndWait(job), "complete");
  EXPECT_FALSE(running(job));

  // Household F1 from the first row, with three members.
  const int64_t f1 = world().count("SELECT id FROM `{s}`.family WHERE fbID = ? AND external_id = 'F1'", t.fb);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND LastName = 'Smith' AND "
                          "PointsAvailable = 10 AND MonthlyPoints = 10 AND Adults = 2 AND Address = '1 Main St' AND "
                          "refreshDay = 0 AND onlineOrdersEnabled = 0",
                          f1),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", f1), 3);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND FirstName = 'Bob' AND "
                          "last_name_override = 'Jones' AND external_id = 'M-DUP'",
                          f1),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND FirstName = 'Cy' AND "
                          "last_name_override IS NULL",
                          f1),
            1);
  // Existing: updated in place, balance kept, external id cleared, member matched by first name.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND PointsAvailable = 7 AND "
                          "MonthlyPoints = 12 AND Adults = 3 AND Address = 'New Addr' AND external_id IS NULL",
                          existing),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", existing), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ? AND FirstName = 'zed' AND "
                          "external_id IS NULL",
                          kept),
            1);
  // Lee: one household from rows 5 and 6, only Lia written; the other food bank's Lee untouched.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Lee'", t.fb), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members m JOIN `{s}`.family f ON f.id = m.FamilyID "
                          "WHERE f.fbID = ? AND f.LastName = 'Lee'",
                          other.fb),
            0);

  EXPECT_EQ(rowOf(job, 2), "");  // successes are not stored in the report's rows...
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ? AND rNumber = 2 AND "
                          "status = 'success' AND reason = ?",
                          job, "member_external_id \"M-DUP\" is a duplicate within this foodbank"),
            1);  // ...but one with a warning is recorded
  EXPECT_EQ(rowOf(job, 4), "error: missing last_name and family_external_id");
  EXPECT_EQ(rowOf(job, 5), "error: missing first_name");
  EXPECT_EQ(rowOf(job, 1), "");

  auto done = imports::getImportJobForStatus_DB(job);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ProcessedRows, 58);
  EXPECT_EQ(done->SkippedRows, 0);
  EXPECT_EQ(done->ErrorRows, 2);
  EXPECT_EQ(done->TotalRows, 60);
  EXPECT_EQ(world().auditCount(t.fb, "CREATE",
                               fmt::format("Family import job {} (mode update) in foodbank {}: 55 families created, 1 "
                                           "updated; 58 member rows processed, 0 skipped, 2 errors",
                                           job, t.fb)),
            1);
  // The staged file is gone once downloaded.
  EXPECT_FALSE(AWSHelpers::DownloadFileFromS3WithBucket(fmt::format("imports/staging/{}/{}", t.fb, job),
                                                        AWSHelpers::ApplicationBucket()));

  ASSERT_TRUE(seeing.waitFor("import_complete"));
  EXPECT_EQ(seeing.count("ImportProgress"), 2u);
  EXPECT_EQ(seeing.count(fmt::format(R"({{"job_id":{},"processed":25,"total":60,"type":"import_progress"}})", job)), 1u)
      << seeing.text();
  EXPECT_EQ(seeing.count(fmt::format(R"({{"job_id":{},"processed":50,"total":60,"type":"import_progress"}})", job)), 1u);
  EXPECT_EQ(seeing.count(fmt::format(
                R"({{"job_id":{},"summary":{{"errors":2,"processed":58,"skipped":0}},"type":"import_complete"}})", job)),
            1u);
  EXPECT_EQ(notSeeing.count("ImportProgress") + notSeeing.count("ImportComplete"), 0u);
}

TEST_F(FamilyImportE2E, SkipModeAndAFailedDownload) {
  auto t = world().tenant({81});
  const int64_t existing = world().household(t.fb, {.lastName = "Kept"});
  const int64_t job = queue(t, "First,Last,Points\nNew,Kept,3\nAnn,Fresh,4\n", "skip",
                            R"({"first_name": "First", "last_name": "Last", "point_quota": "Points"})");
  ASSERT_EQ(tickAndWait(job), "complete");
  EXPECT_EQ(rowOf(job, 1), "skipped: family already exists");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ?", existing), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Fresh' AND "
                          "MonthlyPoints = 4",
                          t.fb),
            1);

  // A staged file that is gone fails the job, without rows or an audit entry.
  const int64_t lost = queue(t, "First,Last,Points\nA,B,1\n", "update",
                             R"({"first_name": "First", "last_name": "Last", "point_quota": "Points"})");
  ASSERT_TRUE(AWSHelpers::DeleteFileFromS3(fmt::format("imports/staging/{}/{}", t.fb, lost)));
  ASSERT_EQ(tickAndWait(lost), "failed");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ?", lost), 0);
  EXPECT_FALSE(imports::getImportJobForStatus_DB(lost)->ProcessedRows);
}

// Oldest first, one per tick; entries that cannot be run leave the running list.
TEST_F(FamilyImportE2E, TicksTakeJobsInOrder) {
  auto t = world().tenant({81});
  const char* mapping = R"({"first_name": "First", "last_name": "Last", "point_quota": "Points"})";
  const int64_t a = queue(t, "First,Last,Points\nA,OrderA,1\n", "update", mapping);
  const int64_t b = queue(t, "First,Last,Points\nB,OrderB,1\n", "update", mapping);
  const int64_t c = queue(t, "First,Last,Points\nC,OrderC,1\n", "update", mapping);
  EXPECT_EQ(tickAndWait(a), "complete");
  EXPECT_EQ(imports::getImportJobForStatus_DB(b)->Status, "processing");
  EXPECT_EQ(tickAndWait(b), "complete");
  EXPECT_EQ(imports::getImportJobForStatus_DB(c)->Status, "processing");
  EXPECT_EQ(tickAndWait(c), "complete");

  auto redis = core::GetRedis();
  ASSERT_TRUE(redis->Do({"LPUSH", std::string(imports::kPendingQueueKey), "not-a-number"}));
  imports::ImportHeartBeat();
  ASSERT_TRUE(redis->Do({"LPUSH", std::string(imports::kPendingQueueKey), "999999999"}));
  imports::ImportHeartBeat();
  auto r = redis->Do({"LRANGE", std::string(imports::kRunningQueueKey), "0", "-1"});
  ASSERT_TRUE(r);
  for (const auto& e : r->elements) EXPECT_TRUE(e.str != "not-a-number" && e.str != "999999999") << e.str;
}

// Two ticks at once on one queued id: one takes it. A server started with the worker's timer run
// at start processes a queued job on its own.
TEST_F(FamilyImportE2E, OneQueuedIdIsTakenOnce) {
  auto t = world().tenant({81});
  const char* mapping = R"({"first_name": "First", "last_name": "Last", "point_quota": "Points"})";
  const int64_t job = queue(t, "First,Last,Points\nA,Once,1\n", "update", mapping);
  std::thread a([] { imports::ImportHeartBeat(); });
  std::thread b([] { imports::ImportHeartBeat(); });
  a.join();
  b.join();
  EXPECT_EQ(tickAndWait(job), "complete");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Once'", t.fb), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members m JOIN `{s}`.family f ON f.id = m.FamilyID "
                          "WHERE f.fbID = ?",
                          t.fb),
            1);

  const int64_t queued = queue(t, "First,Last,Points\nB,ByServer,1\n", "update", mapping);
  testsupport::ServerProcess worker(world().serverOptions({{"FB_TEST_RUN_TIMERS_AT_START", "importHeartBeat"}}));
  ASSERT_TRUE(worker.ready()) << worker.stdoutText();
  // The tick at start takes the oldest queued id; should another test have left one behind, the
  // job waits for a later tick. The guard only keeps a job that is never taken from hanging.
  std::string status;
  testsupport::eventually(
      [&] {
        status = imports::getImportJobForStatus_DB(queued)->Status;
        return status != "processing";
      },
      std::chrono::milliseconds(100), std::chrono::minutes(5));
  EXPECT_EQ(status, "complete") << worker.stdoutText();
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'ByServer'", t.fb), 1);
}

// Two instances started together, each running the worker's tick at start, on one queued id: the
// job runs once, so its household and member are written once.
TEST_F(FamilyImportE2E, TwoInstancesStartedTogetherRunOneQueuedJobOnce) {
  auto t = world().tenant({81});
  const char* mapping = R"({"first_name": "First", "last_name": "Last", "point_quota": "Points"})";
  const int64_t job = queue(t, "First,Last,Points\nA,BothInstances,1\n", "update", mapping);
  auto opts = world().serverOptions({{"FB_TEST_RUN_TIMERS_AT_START", "importHeartBeat"}});
  std::optional<testsupport::ServerProcess> a, b;
  std::thread startA([&] { a.emplace(opts); });
  std::thread startB([&] { b.emplace(opts); });
  startA.join();
  startB.join();
  ASSERT_TRUE(a->ready()) << a->stdoutText();
  ASSERT_TRUE(b->ready()) << b->stdoutText();
  std::string status;
  testsupport::eventually(
      [&] {
        status = imports::getImportJobForStatus_DB(job)->Status;
        return status != "processing" && !running(job);
      },
      std::chrono::milliseconds(100), std::chrono::minutes(5));
  EXPECT_EQ(status, "complete") << a->stdoutText() << b->stdoutText();
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'BothInstances'", t.fb),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members m JOIN `{s}`.family f ON f.id = m.FamilyID "
                          "WHERE f.fbID = ? AND f.LastName = 'BothInstances'",
                          t.fb),
            1);
  EXPECT_EQ(imports::getImportJobForStatus_DB(job)->ProcessedRows.value_or(0), 1);
}

// Each household is looked up after the ones before it were written: a household of the file that
// the database takes for one written earlier in the run (its name or id equal but for case or
// accents, which the file's grouping keeps apart) joins that one; a stored one is found whatever
// the case of its name. A member's duplicate check sees the members of the rows before it, not
// those after. New households and their members carry their duplicate-matching keys.
TEST_F(FamilyImportE2E, HouseholdsSeeTheOnesWrittenBeforeThem) {
  auto t = world().tenant({81});
  const int64_t stored = world().household(t.fb, {.lastName = "McAllister"});
  std::string csv = "First,Last,Fam,Mem,Points,Adults,Addr\n";
  csv += "Ann,MCALLISTER,,,1,1,\n";          // 1: the stored household, by name
  csv += "Bea,Ren\xc3\xa9,,,2,1,\n";          // 2: creates René
  csv += "Cal,Rene,,,3,1,\n";                 // 3: finds René
  csv += "Dee,Idson,ab-7,,4,2,9 Elm Street\n";  // 4: creates ab-7
  csv += "Eve,Idson,AB-7,,5,2,9 Elm Street\n";  // 5: finds ab-7
  csv += "Fay,Fresh,,,6,1,12 Oak Road\n";      // 6: a new household alone
  csv += "Gus,Twin,,T-1,7,2,\n";              // 7: its member id not yet taken
  csv += "Hal,Twin,,T-1,7,2,\n";              // 8: taken by row 7's member
  csv += "Ivy,Other,,t-1,8,1,\n";             // 9: another member id: ids compare exactly
  const char* mapping =
      R"({"first_name": "First", "last_name": "Last", "family_external_id": "Fam", "member_external_id": "Mem",
          "point_quota": "Points", "adults": "Adults", "address": "Addr"})";
  const int64_t job = queue(t, csv, "update", mapping);
  ASSERT_EQ(tickAndWait(job), "complete");

  struct householdCase {
    const char* where;
    int64_t households, members;
  };
  for (const auto& c : std::vector<householdCase>{
           {"f.LastName IN ('McAllister', 'MCALLISTER')", 1, 1},
           {"f.LastName IN ('Rene', 'Ren\xc3\xa9')", 1, 2},
           {"f.external_id IN ('ab-7', 'AB-7')", 1, 2},
           {"f.LastName = 'Fresh'", 1, 1},
           {"f.LastName = 'Twin'", 1, 2},
           {"f.LastName = 'Other'", 1, 1},
       }) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(world().count(fmt::format("SELECT COUNT(*) FROM `{{s}}`.family f WHERE f.fbID = ? AND {}", c.where), t.fb),
              c.households);
    EXPECT_EQ(world().count(fmt::format("SELECT COUNT(*) FROM `{{s}}`.members m JOIN `{{s}}`.family f ON f.id = "
                                        "m.FamilyID WHERE f.fbID = ? AND {}",
                                        c.where),
                            t.fb),
              c.members);
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND FirstName = 'Ann'", stored), 1);
  auto done = imports::getImportJobForStatus_DB(job);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ProcessedRows, 9);
  // Only the second of the two rows is recorded, with the warning.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ?", job), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ? AND rNumber = 8 AND "
                          "status = 'success' AND reason = ?",
                          job, "member_external_id \"T-1\" is a duplicate within this foodbank"),
            1);
  EXPECT_EQ(world().auditCount(t.fb, "CREATE",
                               fmt::format("Family import job {} (mode update) in foodbank {}: 5 families created, 3 "
                                           "updated; 9 member rows processed, 0 skipped, 0 errors",
                                           job, t.fb)),
            1);

  // The new household's keys and its member's are those a refresh computes.
  const int64_t fresh = world().count("SELECT id FROM `{s}`.family WHERE fbID = ? AND LastName = 'Fresh'", t.fb);
  const auto keys = householdOperations::normalizeFamilyKeys("Fresh", "12 Oak Road");
  const auto keysMatch = [&] {
    return world().count("SELECT COUNT(*) FROM `{s}`.family f JOIN `{s}`.members m ON m.FamilyID = f.id WHERE f.id = ? "
                         "AND f.lastNameNormalized = ? AND f.lastNameSoundex = ? AND f.addressNormalized = ? AND "
                         "m.firstNameNormalized = ?",
                         fresh, keys.lastNameNormalized, keys.lastNameSoundex, keys.addressNormalized,
                         householdOperations::stripToLetters("Fay"));
  };
  EXPECT_EQ(keysMatch(), 1);
  ASSERT_TRUE(householdOperations::syncNormalizedColumnsForFamilyInOwnTx(fresh));
  EXPECT_EQ(keysMatch(), 1);
}

// With monthly templates a new household gets the month's template quota for its counts, the
// file's quota unused; an existing one takes the file's quota as its monthly points and keeps its
// balance. The run needs no point_quota mapping.
TEST_F(FamilyImportE2E, MonthTemplatesOnCreateOnly) {
  auto t = world().tenant({81});
  monthTemplates(t.fb);
  const int64_t existing = world().household(t.fb, {.lastName = "Had"});
  world().exec("UPDATE `{s}`.family SET PointsAvailable = 4, MonthlyPoints = 4 WHERE id = ?", existing);
  const int64_t job = queue(t, "First,Last,Points,Adults,Kids\nA,Templated,99,3,2\nB,Had,20,1,0\n", "update",
                            R"({"first_name": "First", "last_name": "Last", "point_quota": "Points", "adults": "Adults",
                                "children": "Kids"})");
  ASSERT_EQ(tickAndWait(job), "complete");
  // 10 + (3 - 1) x 5 + 2 x 3 = 26
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Templated' AND "
                          "PointsAvailable = 26 AND MonthlyPoints = 26",
                          t.fb),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND PointsAvailable = 4 AND MonthlyPoints = 20",
                          existing),
            1);
  auto up = world().client(t.staff).call(
      "POST", fmt::format("/api/{}/import/families/upload", t.fb),
      std::string("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.csv\"\r\n\r\nFirst,Last\nA,B\n\r\n--b--\r\n"),
      {{"Content-Type", "multipart/form-data; boundary=b"}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto run = world().client(t.staff).call(
      "POST", fmt::format("/api/{}/import/families/{}/run", t.fb, json(up)["job_id"].get<int64_t>()),
      std::string(R"({"mapping": {"first_name": "First", "last_name": "Last"}})"));
  EXPECT_EQ(run.status, 202) << run.body;
}

// With templates on, a new household takes the template of the server's calendar month, and the
// file's quota when that month has no active template. The worker's tick runs in this process, here
// in UTC+14 on a clock at 2027-03-31 15:00 UTC: 1 April in the server's zone.
TEST_F(FamilyImportE2E, MonthWithoutATemplateKeepsTheFilesQuota) {
  testsupport::ScopedTZ zone("Pacific/Kiritimati");
  struct restoreClock {
    std::chrono::nanoseconds was = base::OffsetForTest();
    ~restoreClock() { base::SetOffsetForTest(was); }
  } restore;
  base::SetOffsetForTest(std::chrono::seconds{1806505200} - std::chrono::system_clock::now().time_since_epoch());
  const struct {
    int templateMonth;  // 0 for January
    int64_t quota;
  } cases[] = {
      {5, 61},  // June only: the file's quota
      {2, 61},  // March, the month in UTC, only
      {3, 15},  // April: 10 + 1 child x 3 + 1 infant x 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templateMonth);
    auto t = world().tenant({81});
    world().exec("INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase, "
                 "active) VALUES (?, ?, 10, 5, 3, 2, 1, 1)",
                 t.fb, c.templateMonth);
    const int64_t job =
        queue(t, "first_name,last_name,point_quota,children,infants,adults\nDan,Dmonth,61,1,1,1\n", "skip",
              R"({"first_name": "first_name", "last_name": "last_name", "point_quota": "point_quota",
                  "children": "children", "infants": "infants", "adults": "adults"})");
    ASSERT_EQ(tickAndWait(job), "complete");
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Dmonth' AND "
                            "PointsAvailable = ? AND MonthlyPoints = ?",
                            t.fb, c.quota, c.quota),
              1);
  }
}

// Templates are on, but the month's one cannot be read (its table lacks a column for the length of
// the run): the new household takes the file's quota, as without templates, and the job completes.
TEST_F(FamilyImportE2E, UnreadableMonthTemplateKeepsTheFilesQuota) {
  auto t = world().tenant({81});
  monthTemplates(t.fb);
  struct restoreColumn {
    fixture::World& w;
    ~restoreColumn() { w.exec("ALTER TABLE `{s}`.monthlyPointDetails RENAME COLUMN adultsInBaseGone TO adultsInBase"); }
  };
  world().exec("ALTER TABLE `{s}`.monthlyPointDetails RENAME COLUMN adultsInBase TO adultsInBaseGone");
  restoreColumn restore{world()};
  const int64_t job = queue(t, "First,Last,Points,Adults,Kids\nA,Untemplated,99,3,2\n", "update",
                            R"({"first_name": "First", "last_name": "Last", "point_quota": "Points", "adults": "Adults",
                                "children": "Kids"})");
  ASSERT_EQ(tickAndWait(job), "complete");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = 'Untemplated' AND "
                          "PointsAvailable = 99 AND MonthlyPoints = 99",
                          t.fb),
            1);
}

}  // namespace
