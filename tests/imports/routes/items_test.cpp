// Item import jobs end to end: upload and run through the real binary, the worker's tick
// in-process, and the items, limits, barcodes and row outcomes read back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/redis.h"
#include "imports/imports.h"
#include "imports/jobs.h"
#include "support/event_stream.h"
#include "support/fixture.h"
#include "imports/routes/import_test_support.h"
#include "support/http_client.h"

namespace {

using fixture::json;
using importtest::rowOf;

// runFile carries a CSV through upload, run and one worker tick, and the tests then read the item
// tables and, through rowOf, the recorded outcomes. The tick takes its work from the Redis queue,
// so the order upload, run, tick is fixed.
class ItemImportE2E : public fixture::WorldTest<"imports", fixture::Server::shared> {
 protected:
  // Empties the queue before each test, so that the tick doesn't meet jobs left over from others.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    (void)core::GetRedis()->Del({std::string(imports::kPendingQueueKey)});
  }
  // Returns the job id once the job has left "processing" or the wait has run out; the callers
  // check the final status where it matters. The failures use EXPECT because the function returns
  // a value.
  int64_t runFile(const fixture::Tenant& t, const std::string& csv, const std::string& mode) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"i.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--b--\r\n";
    auto up = world().client(t.staff).call("POST", fmt::format("/api/{}/import/items/upload", t.fb), body,
                                           {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(up.status, 200) << up.body;
    const int64_t job = json(up)["job_id"];
    // The sources named here are the columns of kHeader, so the two must change together.
    auto run = world().client(t.staff).call(
        "POST", fmt::format("/api/{}/import/items/{}/run?mode={}", t.fb, job, mode),
        std::string(R"({"mapping": {"name": "Name", "point_value": "Points", "barcodes": "Codes", "has_limit": "HasLimit",
                    "limit": "Limit", "track_inventory": "Track", "current_inventory": "Stock",
                    "reorder_threshold": "Reorder"}})"));
    EXPECT_EQ(run.status, 202) << run.body;
    importtest::tickAndWait(job);
    return job;
  }
  // Seeds an item with point value 1 and stock 4, values by which a test can tell whether an
  // import touched the columns.
  int64_t item(int64_t fb, const std::string& name, const std::string& code = "") {
    const int64_t id = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory) VALUES (?, ?, 1, 4)",
                                    fb, name);
    if (!code.empty()) world().exec("INSERT INTO `{s}`.item_barcodes (item_id, barcode) VALUES (?, ?)", id, code);
    return id;
  }
  // Eight columns, so each CSV line needs seven commas outside quotes; a line with another count
  // would be dropped as malformed and not reported.
  static constexpr const char* kHeader = "Name,Points,Codes,HasLimit,Limit,Track,Stock,Reorder\n";
};

TEST_F(ItemImportE2E, SkipThenUpdate) {
  auto t = world().tenant({82});
  const int64_t rice = item(t.fb, "Rice");
  const int64_t beans = item(t.fb, "Beans", "456");
  // Gives Beans a limit, so that the "no" in its row has something to change in the update run.
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 3)", beans);
  std::string csv = kHeader;
  csv += "rice,2.5,,maybe,9,Y,12.5,\n";          // 1: matches Rice by name
  csv += "Black Beans,-2,\"111, ,456\",no,,,,\n";  // 2: matches Beans by its second barcode
  csv += "Pasta,abc,,,,,,\n";                     // 3: bad point value
  csv += ",1,,,,,,\n";                            // 4: no name
  csv += "Oil,,,,,,,\n";                          // 5: no point value
  csv += "Flour,3,\"123, ,789\",yes,5,Y,12.5,12.5\n";  // 6: new
  csv += "Salt\"y,1,,,,,,\n";                     // 7: a quote in an unquoted field: dropped
  csv += "Sugar,1,,yes,,true,7,4\n";              // 8: new, limit without amount

  const int64_t skip = runFile(t, csv, "skip");
  EXPECT_EQ(imports::getImportJobForStatus_DB(skip)->Status, "complete");
  // "rice" finds "Rice": the name match ignores case.
  EXPECT_EQ(rowOf(skip, 1), "skipped: item already exists (matched by name)");
  // The name "Black Beans" matches nothing, but 456 from the list "111, ,456" is the code stored
  // for Beans.
  EXPECT_EQ(rowOf(skip, 2), "skipped: item already exists (matched by barcode)");
  EXPECT_EQ(rowOf(skip, 3), "error: invalid value for point_value: \"abc\"");
  EXPECT_EQ(rowOf(skip, 4), "error: missing required field: name");
  EXPECT_EQ(rowOf(skip, 5), "error: missing required field: point_value");
  // No recorded row can mean two things: Flour was imported, and Salt was dropped by the reader.
  // The counts further down tell them apart.
  EXPECT_EQ(rowOf(skip, 6), "");
  EXPECT_EQ(rowOf(skip, 7), "");
  // count returns the selected value, here the id of the new item.
  const int64_t flour = world().count("SELECT id FROM `{s}`.items WHERE fbID = ? AND name = 'Flour'", t.fb);
  // "Y" and 12.5 are no errors: Flour is created with tracking off, stock 0 and no threshold.
  // Sugar's "true", 7 and 4 are all stored.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND pointValue = 3 AND currentInventory = 0 "
                          "AND autoTrackInventory = 0 AND reorder_threshold IS NULL",
                          flour),
            1);
  EXPECT_EQ(world().count("SELECT MaxPerMonth FROM `{s}`.SpecialItems WHERE itemID = ?", flour), 5);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ? AND barcode IN ('123', '789')",
                          flour),
            2);
  const int64_t sugar = world().count("SELECT id FROM `{s}`.items WHERE fbID = ? AND name = 'Sugar'", t.fb);
  // has_limit says yes but no amount is given, so Sugar gets no limit row and is still imported.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SpecialItems WHERE itemID = ?", sugar), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND autoTrackInventory = 1 AND "
                          "currentInventory = 7 AND reorder_threshold = 4",
                          sugar),
            1);
  auto s = imports::getImportJobForStatus_DB(skip);
  // Flour and Sugar are processed, Rice and Beans skipped, and rows 3 to 5 are errors. That makes
  // seven of the eight lines; the dropped Salt is in none of the counts.
  EXPECT_EQ(s->ProcessedRows, 2);
  EXPECT_EQ(s->SkippedRows, 2);
  EXPECT_EQ(s->ErrorRows, 3);

  // Update: the same rows rename and revalue the matches; unreadable values leave columns alone.
  const int64_t update = runFile(t, csv, "update");
  EXPECT_EQ(imports::getImportJobForStatus_DB(update)->Status, "complete");
  // The stock is still the seeded 4 and tracking is off, although the row says 12.5 and "Y"; the
  // point value went from 1 to 2.5.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND name = 'rice' AND pointValue = 2.5 AND "
                          "currentInventory = 4 AND autoTrackInventory = 0",
                          rice),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE id = ? AND name = 'Black Beans' AND pointValue = -2",
                          beans),
            1);
  // The "no" turns the seeded limit of 3 into 0.
  EXPECT_EQ(world().count("SELECT MaxPerMonth FROM `{s}`.SpecialItems WHERE itemID = ?", beans), 0);
  // Only the barcode Beans lacked was added.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ?", beans), 2);
  // The first run created Flour, so this run finds it and makes no second one.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE fbID = ? AND name = 'Flour'", t.fb), 1);
  // Counts all codes of the item: the blank piece in "123, ,789" was not stored, and the second
  // run added no duplicates.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.item_barcodes WHERE item_id = ?", flour), 2);
}

// An item is found by exactly the file's barcode: a stored "777 " or "Ab7" is no match for "777" or
// "AB7", and such rows make new items.
TEST_F(ItemImportE2E, BarcodesMatchExactly) {
  auto t = world().tenant({82});
  // A comparison under a collation that ignores case and trailing blanks would take these codes
  // for 777 and AB7.
  item(t.fb, "Padded", "777 ");
  item(t.fb, "Mixed", "Ab7");
  std::string csv = kHeader;
  csv += "One,1,777,,,,,\n";  // 1
  csv += "Two,1,AB7,,,,,\n";  // 2
  // By now row 2 has stored AB7 as well, and ab7 still matches neither that nor Ab7.
  csv += "Three,1,ab7,,,,,\n";  // 3
  csv += "Four,1,Ab7,,,,,\n";  // 4: the stored code as it is
  const int64_t job = runFile(t, csv, "skip");
  // In skip mode a match would be recorded as skipped, so an empty outcome means that the row made
  // a new item.
  EXPECT_EQ(rowOf(job, 1), "");
  EXPECT_EQ(rowOf(job, 2), "");
  EXPECT_EQ(rowOf(job, 3), "");
  EXPECT_EQ(rowOf(job, 4), "skipped: item already exists (matched by barcode)");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE fbID = ? AND name IN ('One', 'Two', 'Three')", t.fb),
            3);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.items WHERE fbID = ? AND name = 'Four'", t.fb), 0);
}

TEST_F(ItemImportE2E, ProgressGoesToItemImportersOnly) {
  auto t = world().tenant({82});
  // Staff with the families permission only. They also become members of the first food bank, so
  // that the item permission is what separates the two listeners.
  auto families = world().tenant({81});
  world().membership(families.staff.id, t.fb);
  world().grant(families.staff.id, t.fb, {81});
  testsupport::EventStream seeing(world().port(), t.fb, t.staff.session);
  testsupport::EventStream notSeeing(world().port(), t.fb, families.staff.session);
  // Both streams must be registered before the job runs, or its events would pass unseen and the
  // zero counts below would prove nothing.
  ASSERT_TRUE(seeing.registered());
  ASSERT_TRUE(notSeeing.registered());
  std::string csv = kHeader;
  // Thirty rows pass the progress mark at 25 once; the end at 30 is told by the completion event
  // and not by a second progress event.
  for (int i = 0; i < 30; ++i) csv += fmt::format("Item{},1,,,,,,\n", i);
  const int64_t job = runFile(t, csv, "skip");
  // Waits for the last event of the job before counting, so that the progress event has already
  // been sent.
  ASSERT_TRUE(seeing.waitFor("import_complete"));
  EXPECT_EQ(seeing.count(fmt::format(R"({{"job_id":{},"processed":25,"total":30,"type":"import_progress"}})", job)), 1u);
  EXPECT_EQ(seeing.count("ImportProgress"), 1u);
  EXPECT_EQ(seeing.count(fmt::format(
                R"({{"job_id":{},"summary":{{"errors":0,"processed":30,"skipped":0}},"type":"import_complete"}})", job)),
            1u);
  EXPECT_EQ(notSeeing.count("ImportProgress") + notSeeing.count("ImportComplete"), 0u);
  // Imported rows leave no record, so a job without skips or errors has an empty row table.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.import_job_rows WHERE job_id = ?", job), 0);
}

}  // namespace
