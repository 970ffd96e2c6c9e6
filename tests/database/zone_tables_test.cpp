// The start-up check of the database's time-zone tables. The local server has them loaded, so a
// zone it does not know stands in for a server without them: the conversion gives NULL either way.
#include <gtest/gtest.h>

#include <variant>

#include "database/database.h"
#include "support/log_capture.h"
#include "support/schema.h"

namespace {

constexpr const char* kUnknownZone = "Nowhere/Atlantis";
// The tests compare this text whole, as the returned message and as the error field of the log
// line, so the zone name inside it has to change together with kUnknownZone.
constexpr const char* kCause =
    "the database cannot convert times to the zone \"Nowhere/Atlantis\": its time-zone tables are not loaded "
    "(load them with mariadb-tzinfo-to-sql or mysql_tzinfo_to_sql)";

class ZoneTables : public testutil::LogCaptureTest {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("database");
    // GTEST_SKIP returns from SetUp, so without a schema the log capture is not set up and the
    // test body does not run.
    if (!schema) GTEST_SKIP() << schema.error().message;
    LogCaptureTest::SetUp();
  }
};

TEST_F(ZoneTables, ConversionToAZoneTheDatabaseCannotConvertNamesTheCauseAndTheFix) {
  auto db = database::GetDB(false);
  ASSERT_TRUE(db) << db.error().message;
  // A zone that converts is tried first on the same connection, so the failure below is down to
  // the zone and not to the connection.
  EXPECT_TRUE(database::CheckZoneConversion(**db, database::kZoneCheckName));
  auto unknown = database::CheckZoneConversion(**db, kUnknownZone);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(database::kZoneTablesErrorKind));
  EXPECT_EQ(unknown.error().message, kCause);
}

TEST_F(ZoneTables, StartUpLogsOneErrorForEveryPoolThatCannotConvert) {
  database::CheckZoneTables();
  EXPECT_TRUE(Lines().empty());

  database::CheckZoneTables(kUnknownZone);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].message,
            "Database time-zone tables missing: reports of food banks in a named zone fail until they are loaded "
            "with mariadb-tzinfo-to-sql or mysql_tzinfo_to_sql");
  // Both pools fail, yet they share one line that joins their names in this order.
  EXPECT_EQ(lines[0].Text("pools"), "report, main");
  const logging::Value* error = lines[0].Find("error");
  // Asserted before the read, because std::get throws when the value holds another type.
  ASSERT_TRUE(error != nullptr && std::holds_alternative<logging::ErrorValue>(*error));
  EXPECT_EQ(std::get<logging::ErrorValue>(*error).text, kCause);
}

}  // namespace
