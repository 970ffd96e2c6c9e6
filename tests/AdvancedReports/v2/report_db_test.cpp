// The reporting pool on its own settings: a second schema under a user that may only read it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "support/fixture.h"

namespace {

TEST(ReportDatabase, ReadsItsOwnSchemaAndCannotWrite) {
  FB_REQUIRE_SERVICES();
  fixture::World world("reports_db");
  FB_REQUIRE_WORLD(world);
  const std::string reportSchema = world.schema() + "_rpt";
  // MySQL accounts belong to the whole server and not to a schema, so the process id keeps test
  // programs running side by side apart.
  const std::string user = fmt::format("fb_rpt_{}", ::getpid());
  world.exec(fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", reportSchema));
  // LIKE copies a table's structure without its rows, which is why the count below must be 0. The
  // doubled braces leave {s} in the text for world.exec to fill in.
  for (const char* table : {"report_v2_templates", "foodbank", "donations", "donationCatagory"}) {
    world.exec(fmt::format("CREATE TABLE `{}`.`{}` LIKE `{{s}}`.`{}`", reportSchema, table, table));
  }
  world.exec(fmt::format("CREATE USER IF NOT EXISTS '{}'@'127.0.0.1' IDENTIFIED BY 'read-only-pass'", user));
  // SELECT on this one schema is the account's only grant, and the refused INSERT below depends on
  // that.
  world.exec(fmt::format("GRANT SELECT ON `{}`.* TO '{}'@'127.0.0.1'", reportSchema, user));
  world.exec(
      "INSERT INTO `{s}`.report_v2_templates (foodbank_id, created_by_id, name, description, default_time_range) "
      "VALUES (1, 1, 'Main only', '', '{{}}')");

  ::setenv("REPORT_DB_USER", user.c_str(), 1);
  ::setenv("REPORT_DB_PASS", "read-only-pass", 1);
  ::setenv("REPORT_DB_SCHEMA", reportSchema.c_str(), 1);
  // The three REPORT_DB settings have to be in the environment before the pool is opened here.
  auto db = database::GetReportDB();
  ASSERT_TRUE(db) << db.error().message;
  // Starts at -1, so that a 0 can only have come from the query.
  int64_t n = -1;
  ASSERT_TRUE((*db)->QueryRow("SELECT COUNT(*) FROM report_v2_templates").Scan(n));
  EXPECT_EQ(n, 0) << "the row of the main schema is not the reporting schema's";
  auto write = (*db)->Exec(
      "INSERT INTO report_v2_templates (foodbank_id, created_by_id, name, description, default_time_range) "
      "VALUES (1, 1, 'x', '', '{}')");
  EXPECT_FALSE(write);

  // Every registered query runs on that handle.
  const auto* query = queries::findQuery("donations-summary-table");
  ASSERT_NE(query, nullptr);
  // Only success is checked: the copied tables are empty and the time range is a default one.
  auto rows = (*query)(logging::Context::Background(), **db, 1, {}, {}, "");
  EXPECT_TRUE(rows);

  // Dropping the schema would not remove the account, so each is dropped by itself, through the
  // world's connection because the reporting user may only read.
  world.exec(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", user));
  world.exec(fmt::format("DROP DATABASE IF EXISTS `{}`", reportSchema));
}

}  // namespace
