// Queries, row readers, transactions, pool limits and lock conflicts against the real server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fiber.h"
#include "base/hand_off.h"
#include "base/steady_clock.h"
#include "database/database.h"
#include "database/internal.h"
#include "support/coroutine_loop.h"
#include "support/eventually.h"
#include "support/hand_off_log.h"
#include "support/log_capture.h"
#include "support/race.h"
#include "support/schema.h"

namespace {

using namespace std::chrono_literals;
using database::TimePoint;

class Database : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("database");
    if (!schema) GTEST_SKIP() << schema.error().message;
    auto db = database::GetDB(false);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
  }
  // Runs SQL that must succeed.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = db_->Exec(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t count(std::string_view table) {
    int64_t n = -1;
    auto s = db_->QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n);
    EXPECT_TRUE(s) << s.error().message;
    return n;
  }
  database::DB* db_ = nullptr;
};

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return TimePoint(sys_days(year{y} / month{mo} / day{d})) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// ---- Binding and scanning -------------------------------------------------------------------------

TEST_F(Database, EveryBoundTypeAsTextOnTheServer) {
  struct Case {
    const char* name;
    database::Value in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"int64", int64_t{-9007199254740993}, "-9007199254740993"},
      {"uint64", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"double", 2.5, "2.5"},
      {"bool true", true, "1"},
      {"bool false", false, "0"},
      {"text", std::string("héllo 🍎"), "héllo 🍎"},
      {"time", utc(2024, 3, 10, 2, 30, 15, 123456), "2024-03-10 02:30:15.123456"},
      {"NULL", std::monostate{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    auto s = db_->QueryRow("SELECT CAST(? AS CHAR)", c.in).Scan(got);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Database, RoundTripThroughColumns) {
  exec(R"(CREATE TABLE rt (
      id BIGINT AUTO_INCREMENT PRIMARY KEY, i64 BIGINT NULL, u64 BIGINT UNSIGNED NULL, i32 INT NULL,
      d DOUBLE NULL, b TINYINT(1) NULL, s VARCHAR(100) NULL, txt MEDIUMTEXT NULL, dt DATETIME(6) NULL,
      ts TIMESTAMP(6) NULL DEFAULT NULL, day DATE NULL, amount DECIMAL(10,2) NULL))");
  const TimePoint when = utc(2024, 3, 10, 2, 30, 15, 123456);
  const std::string big(200000, 'x');  // larger than any fixed fetch buffer
  const std::string_view name = "Tafel Süd 🍞";
  std::chrono::sys_days leapDay = std::chrono::year{2024} / 2 / 29;
  exec("INSERT INTO rt (i64, u64, i32, d, b, s, txt, dt, ts, day, amount) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
       int64_t{-9007199254740993}, uint64_t{18446744073709551615u}, -7, 3.25, true, name, big, when, when,
       leapDay, "1234.50");
  exec("INSERT INTO rt (i64, u64, i32, d, b, s, txt, dt, ts, day, amount) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
       nullptr, std::optional<uint64_t>{}, std::nullopt, std::optional<double>{}, std::optional<bool>{},
       static_cast<const char*>(nullptr), std::optional<std::string>{}, std::optional<TimePoint>{}, nullptr,
       nullptr, nullptr);

  auto rows = db_->Query("SELECT i64, u64, i32, d, b, s, txt, dt, ts, day, amount, amount FROM rt ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_TRUE(rows->Next());
  int64_t i64 = 0;
  uint64_t u64 = 0;
  int i32 = 0;
  double d = 0, amount = 0;
  bool b = false;
  std::string s, txt, amountText;
  TimePoint dt, ts, day;
  auto st = rows->Scan(i64, u64, i32, d, b, s, txt, dt, ts, day, amount, amountText);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(i64, -9007199254740993);
  EXPECT_EQ(u64, 18446744073709551615u);
  EXPECT_EQ(i32, -7);
  EXPECT_EQ(d, 3.25);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, name);
  EXPECT_EQ(txt, big);
  EXPECT_EQ(dt, when);
  EXPECT_EQ(ts, when);
  EXPECT_EQ(day, TimePoint(leapDay));
  EXPECT_EQ(amount, 1234.5);
  EXPECT_EQ(amountText, "1234.50");

  ASSERT_TRUE(rows->Next());
  std::optional<int64_t> oi64;
  std::optional<uint64_t> ou64;
  std::optional<int> oi32;
  std::optional<double> od, oamount;
  std::optional<bool> ob;
  std::optional<std::string> os, otxt;
  std::optional<TimePoint> odt, ots, oday;
  std::optional<std::chrono::system_clock::time_point> onano;
  st = rows->Scan(oi64, ou64, oi32, od, ob, os, otxt, odt, ots, oday, oamount, onano);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(oi64 || ou64 || oi32 || od || ob || os || otxt || odt || ots || oday || oamount || onano);
  EXPECT_FALSE(rows->Next());
}

// Every column type as its text, and NULL, read from the stored rows directly and, with a TIME
// column beside it (which only the library's fetch converts), through the library: both must agree
// with each other and with the value the server holds. The lengths straddle the wire's one-, two-
// and three-byte length prefixes.
TEST_F(Database, EveryColumnTypeReadsTheSameOnBothRowPaths) {
  struct Case {
    const char* type;
    std::string value;  // bound as text; the server converts it to the column's type
    std::string want;   // what a string destination receives
  };
  const Case cases[] = {
      {"BIGINT", "-9007199254740993", "-9007199254740993"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
      {"TINYINT", "-128", "-128"},
      {"TINYINT UNSIGNED", "255", "255"},
      {"SMALLINT", "-32768", "-32768"},
      {"SMALLINT UNSIGNED", "65535", "65535"},
      {"MEDIUMINT", "-8388608", "-8388608"},
      {"MEDIUMINT UNSIGNED", "16777215", "16777215"},
      {"INT", "-2147483648", "-2147483648"},
      {"INT UNSIGNED", "4294967295", "4294967295"},
      {"YEAR", "2024", "2024"},
      {"DOUBLE", "-0.1", "-0.1"},
      {"FLOAT", "1.5", "1.5"},
      {"DECIMAL(10,2)", "1234.5", "1234.50"},
      {"VARCHAR(10)", "", ""},
      {"VARCHAR(20)", "Tafel Süd 🍞", "Tafel Süd 🍞"},
      {"TEXT", std::string(250, 'a'), std::string(250, 'a')},
      {"TEXT", std::string(251, 'b'), std::string(251, 'b')},
      {"MEDIUMTEXT", std::string(70000, 'c'), std::string(70000, 'c')},
      {"LONGBLOB", std::string("\0\xff\x10", 3), std::string("\0\xff\x10", 3)},
      {"DATE", "2024-02-29", "2024-02-29T00:00:00Z"},
      {"DATETIME", "2024-03-10 00:00:00", "2024-03-10T00:00:00Z"},
      {"DATETIME", "2024-03-10 02:30:15", "2024-03-10T02:30:15Z"},
      {"DATETIME(6)", "2024-03-10 02:30:15.123456", "2024-03-10T02:30:15.123456Z"},
      {"TIMESTAMP(6)", "2024-03-10 02:30:15.5", "2024-03-10T02:30:15.5Z"},
      {"TIME", "-01:02:03", "-01:02:03"},
      {"ENUM('a','b')", "b", "b"},
      {"SET('x','y')", "x,y", "x,y"},
      {"BIT(8)", "\x05", "\x05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    exec("DROP TABLE IF EXISTS cell");
    exec(fmt::format("CREATE TABLE cell (id INT PRIMARY KEY, v {} NULL)", c.type));
    exec("INSERT INTO cell (id, v) VALUES (1, ?), (2, NULL)", c.value);
    for (const char* sql : {"SELECT v FROM cell ORDER BY id", "SELECT v, TIME'01:02:03' FROM cell ORDER BY id"}) {
      SCOPED_TRACE(sql);
      auto rows = db_->Query(sql);
      ASSERT_TRUE(rows) << rows.error().message;
      const bool twoColumns = rows->Columns().size() == 2;
      std::optional<std::string> v;
      std::string beside;
      auto scan = [&] { return twoColumns ? rows->Scan(v, beside) : rows->Scan(v); };
      ASSERT_TRUE(rows->Next());
      auto st = scan();
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(v, c.want);
      if (twoColumns) {
        EXPECT_EQ(beside, "01:02:03");
      }
      ASSERT_TRUE(rows->Next());
      st = scan();
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(v, std::nullopt);
      EXPECT_FALSE(rows->Next());
    }
  }
}

TEST_F(Database, ManyRowsOfMixedCellsKeepEveryValue) {
  exec("CREATE TABLE many (id INT PRIMARY KEY, label VARCHAR(300) NULL, weight DOUBLE NULL, seen DATETIME(6) NULL)");
  // Long enough that the answer comes in several reads; every seventh row holds NULLs, every
  // fifth an empty label.
  exec(R"(INSERT INTO many (id, label, weight, seen)
      SELECT i, IF(i % 7 = 0, NULL, IF(i % 5 = 0, '', REPEAT(CHAR(97 + i % 26), i % 300))),
             IF(i % 7 = 0, NULL, i / 4), IF(i % 7 = 0, NULL, TIMESTAMPADD(MICROSECOND, i, '2024-01-01'))
      FROM (WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i FROM n) AS s)");
  auto rows = db_->Query("SELECT id, label, weight, seen FROM many ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  int count = 0;
  while (rows->Next()) {
    int id = 0;
    std::optional<std::string> label;
    std::optional<double> weight;
    std::optional<TimePoint> seen;
    auto st = rows->Scan(id, label, weight, seen);
    ASSERT_TRUE(st) << st.error().message;
    ++count;
    ASSERT_EQ(id, count);
    if (id % 7 == 0) {
      EXPECT_FALSE(label || weight || seen) << id;
      continue;
    }
    ASSERT_TRUE(label && weight && seen) << id;
    EXPECT_EQ(*label, id % 5 == 0 ? std::string() : std::string(id % 300, static_cast<char>('a' + id % 26))) << id;
    EXPECT_EQ(*weight, id / 4.0) << id;
    EXPECT_EQ(*seen, utc(2024, 1, 1, 0, 0, 0, id)) << id;
  }
  EXPECT_EQ(count, 1000);
}

// One kept statement over a column whose type changes under it: each run reads the column as it now
// is, on the direct path and on the library's (TIME), and back.
TEST_F(Database, AKeptStatementFollowsAColumnThatChangesType) {
  exec("CREATE TABLE morph (id INT PRIMARY KEY, v INT NULL)");
  exec("INSERT INTO morph (id, v) VALUES (1, 5)");
  auto pin = db_->PinConnection();  // one connection, so the statement stays kept across the changes
  const char* read = "SELECT v FROM morph WHERE id = 1";
  std::string text;
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow(read).Scan(n));
  EXPECT_EQ(n, 5);
  struct Step {
    const char* type;
    const char* value;
    std::string want;
  };
  const Step steps[] = {
      {"VARCHAR(10)", "five", "five"},
      {"TIME", "01:02:03", "01:02:03"},
      {"DATETIME(6)", "2024-03-10 02:30:15.25", "2024-03-10T02:30:15.25Z"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.type);
    exec("UPDATE morph SET v = NULL");
    exec(fmt::format("ALTER TABLE morph MODIFY v {} NULL", s.type));
    exec("UPDATE morph SET v = ?", s.value);
    auto st = db_->QueryRow(read).Scan(text);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(text, s.want);
  }
  // The text column is text now: reading it as a number says so.
  exec("UPDATE morph SET v = NULL");
  exec("ALTER TABLE morph MODIFY v VARCHAR(10) NULL");
  exec("UPDATE morph SET v = 'five'");
  auto st = db_->QueryRow(read).Scan(n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "sql: Scan error on column index 0, name \"v\": converting text \"five\" to int64_t: invalid syntax");
}

TEST_F(Database, SessionRunsInUTC) {
  std::string zone;
  TimePoint now;
  int64_t unixSeconds = 0;
  const TimePoint when = utc(2024, 7, 1, 12, 0, 0);
  auto s = db_->QueryRow("SELECT @@session.time_zone, NOW(6), UNIX_TIMESTAMP(?)", when).Scan(zone, now, unixSeconds);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(zone, "+00:00");
  EXPECT_EQ(unixSeconds, std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
  auto drift = std::chrono::system_clock::now() - now;
  EXPECT_LT(std::chrono::abs(drift), 60s);
  std::string charset;
  ASSERT_TRUE(db_->QueryRow("SELECT @@session.character_set_client").Scan(charset));
  EXPECT_EQ(charset, "utf8mb4");
}

TEST_F(Database, ScanConversionErrors) {
  struct Case {
    const char* name;
    const char* sql;
    std::function<base::Status(database::Row&)> scan;
    std::string want;
  };
  const Case cases[] = {
      {"NULL into int64", "SELECT NULL AS n", [](auto& r) { int64_t v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"n\": converting NULL to int64_t is unsupported"},
      {"text into int", "SELECT 'abc' AS t", [](auto& r) { int v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"t\": converting text \"abc\" to int64_t: invalid syntax"},
      {"too large for int8", "SELECT 1, 300 AS big", [](auto& r) { int a; int8_t v; return r.Scan(a, v); },
       "sql: Scan error on column index 1, name \"big\": value out of range for integer destination"},
      {"2 into bool", "SELECT 2 AS flag", [](auto& r) { bool v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"flag\": value out of range for bool"},
      {"text into time", "SELECT 'soon' AS w", [](auto& r) { TimePoint v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"w\": unsupported Scan, storing text into type time point"},
      {"fraction into int", "SELECT 1.5e0 AS f", [](auto& r) { int64_t v; return r.Scan(v); },
       "sql: Scan error on column index 0, name \"f\": value out of range for int64_t"},
      {"too few destinations", "SELECT 1, 2", [](auto& r) { int v; return r.Scan(v); },
       "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::Row row = db_->QueryRow(c.sql);
    auto s = c.scan(row);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.want);
  }
}

TEST_F(Database, NoRowsAndQueryErrors) {
  exec("CREATE TABLE empty_t (id INT PRIMARY KEY)");
  int id = 0;
  auto s = db_->QueryRow("SELECT id FROM empty_t WHERE id = ?", 1).Scan(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), database::ErrNoRows);
  EXPECT_EQ(s.error().message, "sql: no rows in result set");

  auto rows = db_->Query("SELECT id FROM empty_t");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Scan(id)) << "no current row";

  s = db_->QueryRow("SELECT id FROM missing_table").Scan(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, "mysql");
  EXPECT_EQ(s.error().code, 1146);
  EXPECT_EQ(s.error().message.rfind("Error 1146 (42S02): ", 0), 0u) << s.error().message;

  auto wrongArgs = db_->Exec("INSERT INTO empty_t (id) VALUES (?)", 1, 2);
  ASSERT_FALSE(wrongArgs);
  EXPECT_EQ(wrongArgs.error().message, "sql: expected 1 arguments, got 2");
}

TEST_F(Database, ExecResultAndDuplicateKey) {
  exec("CREATE TABLE ex (id BIGINT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) NOT NULL UNIQUE, n INT)");
  auto a = db_->Exec("INSERT INTO ex (code, n) VALUES (?, 0)", "a");
  auto b = db_->Exec("INSERT INTO ex (code, n) VALUES (?, 0), (?, 0)", "b", "c");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->lastInsertId, 1);
  EXPECT_EQ(a->rowsAffected, 1);
  EXPECT_EQ(b->lastInsertId, 2);  // the first row of a multi-row insert
  EXPECT_EQ(b->rowsAffected, 2);
  auto upd = db_->Exec("UPDATE ex SET n = n + 1 WHERE code IN (?, ?, ?)", database::Args{"a", "b", "c"});
  ASSERT_TRUE(upd) << upd.error().message;
  EXPECT_EQ(upd->rowsAffected, 3);
  auto dup = db_->Exec("INSERT INTO ex (code) VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, "mysql");
  EXPECT_EQ(dup.error().code, 1062);
  EXPECT_FALSE(database::isRetriableLockErr(dup.error()));
}

// The default collation ignores case and both it and utf8mb4_bin pad trailing blanks; the exact
// comparison does neither, and the column's index still serves it.
TEST_F(Database, ExactEqualityCountsCaseAndTrailingBlanksAndKeepsTheIndex) {
  exec("CREATE TABLE exact_t (id INT AUTO_INCREMENT PRIMARY KEY, ci VARCHAR(64) NOT NULL, "
       "bin VARCHAR(64) COLLATE utf8mb4_bin NOT NULL, KEY k_ci (ci), KEY k_bin (bin)) DEFAULT CHARSET=utf8mb4");
  exec("INSERT INTO exact_t (ci, bin) VALUES ('Ab-c9', 'Ab-c9'), ('x', 'x'), ('Ünï', 'Ünï')");
  std::string more = "INSERT INTO exact_t (ci, bin) VALUES ('r0', 'r0')";
  for (int i = 1; i < 300; ++i) more += fmt::format(", ('r{0}', 'r{0}')", i);
  exec(more);  // enough rows for the index to pay off
  ASSERT_TRUE(db_->Query("ANALYZE TABLE exact_t"));
  struct Case {
    std::string given;
    int64_t rows;
  } cases[] = {{"Ab-c9", 1}, {"AB-C9", 0}, {"ab-c9", 0}, {"Ab-c9 ", 0}, {"Ab-c9  ", 0}, {" Ab-c9", 0},
               {"Ünï", 1},   {"ünï", 0},   {"Ab-c", 0}};
  for (const char* column : {"ci", "bin"}) {
    const std::string sql = "SELECT COUNT(*) FROM exact_t WHERE " + database::exactEquals(column);
    for (const auto& c : cases) {
      int64_t n = -1;
      auto s = db_->QueryRow(sql, database::exactArg(c.given)).Scan(n);
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(n, c.rows) << column << " '" << c.given << "'";
    }
    // The collation alone would have matched these.
    int64_t loose = 0;
    ASSERT_TRUE(db_->QueryRow(fmt::format("SELECT COUNT(*) FROM exact_t WHERE {} = ?", column), "Ab-c9 ").Scan(loose));
    EXPECT_EQ(loose, 1) << column;
    // The lookup reads the column's index, not the whole table.
    std::string plan;
    auto s = db_->QueryRow("EXPLAIN FORMAT=JSON SELECT id FROM exact_t WHERE " + database::exactEquals(column),
                           database::exactArg("x"))
                 .Scan(plan);
    ASSERT_TRUE(s) << s.error().message;
    // MariaDB nests the table under "nested_loop", MySQL does not: take the "key" wherever it is.
    std::string key;
    const auto findKey = [&key](const auto& self, const nlohmann::json& j) -> void {
      if (!j.is_object() && !j.is_array()) return;
      if (j.is_object() && j.contains("key") && j["key"].is_string()) key = j["key"];
      for (const auto& v : j) self(self, v);
    };
    findKey(findKey, nlohmann::json::parse(plan));
    EXPECT_EQ(key, std::string("k_") + column) << plan;
  }
}

// ---- Statements kept prepared on their connection ---------------------------------------------------

// This connection's count of a session status variable (COM_STMT_PREPARE, COM_STMT_CLOSE, ...).
int64_t sessionStatus(database::Tx& tx, std::string_view name) {
  int64_t n = -1;
  auto s = tx.QueryRow("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?",
                       name)
               .Scan(n);
  EXPECT_TRUE(s) << s.error().message;
  return n;
}

TEST_F(Database, StatementRunAgainOnItsConnectionIsNotPreparedAgain) {
  exec("CREATE TABLE kept (id BIGINT PRIMARY KEY, code VARCHAR(10) NOT NULL UNIQUE)");
  auto tx = database::GetTx();
  ASSERT_TRUE(tx) << tx.error().message;
  (void)sessionStatus(*tx, "COM_STMT_PREPARE");  // the status read itself is prepared once here
  const int64_t before = sessionStatus(*tx, "COM_STMT_PREPARE");
  for (int i = 1; i <= 3; ++i) {
    auto r = tx->Exec("INSERT INTO kept (id, code) VALUES (?, ?)", i, fmt::format("c{}", i));
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(sessionStatus(*tx, "COM_STMT_PREPARE") - before, 1);

  // A failed run (duplicate key) does not spoil the statement's text for the next run.
  auto dup = tx->Exec("INSERT INTO kept (id, code) VALUES (?, ?)", 9, "c1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 1062);
  auto ok = tx->Exec("INSERT INTO kept (id, code) VALUES (?, ?)", 4, "c4");
  EXPECT_TRUE(ok) << ok.error().message;

  // Parameters change type between runs of one statement.
  std::string code;
  ASSERT_TRUE(tx->QueryRow("SELECT code FROM kept WHERE id = ?", 2).Scan(code));
  EXPECT_EQ(code, "c2");
  ASSERT_TRUE(tx->QueryRow("SELECT code FROM kept WHERE id = ?", "3").Scan(code));
  EXPECT_EQ(code, "c3");
  auto none = tx->QueryRow("SELECT code FROM kept WHERE id = ?", std::optional<int64_t>{}).Scan(code);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), database::ErrNoRows);
  ASSERT_TRUE(tx->Commit());
}

TEST_F(Database, KeptStatementsAreBoundedAndFollowTableChanges) {
  exec("CREATE TABLE shape (id BIGINT PRIMARY KEY)");
  exec("INSERT INTO shape (id) VALUES (1)");
  auto tx = database::GetTx();
  ASSERT_TRUE(tx) << tx.error().message;
  auto columns = [&] {
    auto rows = tx->Query("SELECT * FROM shape");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->Columns().size() : 0;
  };
  EXPECT_EQ(columns(), 1u);
  // A table changed under a kept statement: the next run sees the new column.
  ASSERT_TRUE(tx->Commit());
  exec("ALTER TABLE shape ADD COLUMN label VARCHAR(10) NOT NULL DEFAULT 'x'");
  tx = database::GetTx();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(columns(), 2u);

  // Many different texts on one connection: the oldest are closed, and every text still runs.
  const int64_t closedBefore = sessionStatus(*tx, "COM_STMT_CLOSE");
  for (int i = 0; i < 80; ++i) {
    int64_t n = 0;
    auto s = tx->QueryRow(fmt::format("SELECT {} + ?", i), 1).Scan(n);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(n, i + 1);
  }
  EXPECT_GE(sessionStatus(*tx, "COM_STMT_CLOSE") - closedBefore, 40);
  int64_t n = 0;
  ASSERT_TRUE(tx->QueryRow("SELECT 0 + ?", 5).Scan(n));
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(tx->Rollback());
}

// ---- One row reader for pools and transactions ----------------------------------------------------

struct Pantry {
  int64_t id = 0;
  std::string name;
  std::optional<double> capacityKg;
  TimePoint createdAt;
};

constexpr std::string_view kPantryColumns = "id, name, capacity_kg, created_at";

base::Result<Pantry> scanPantry(database::rowScanner& s) {
  Pantry p;
  if (auto st = s.Scan(p.id, p.name, p.capacityKg, p.createdAt); !st) return std::unexpected(st.error());
  return p;
}

base::Result<Pantry> getPantry(database::querier& q, int64_t id) {
  auto row = q.QueryRow(fmt::format("SELECT {} FROM pantries WHERE id = ?", kPantryColumns), id);
  return scanPantry(row);
}

base::Result<std::vector<Pantry>> listPantries(database::querier& q) {
  auto rows = q.Query(fmt::format("SELECT {} FROM pantries ORDER BY id", kPantryColumns));
  if (!rows) return std::unexpected(rows.error());
  std::vector<Pantry> out;
  while (rows->Next()) {
    auto p = scanPantry(*rows);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<int64_t> addPantry(database::execQuerier& q, std::string_view name, std::optional<double> kg,
                                TimePoint at) {
  auto r = q.Exec("INSERT INTO pantries (name, capacity_kg, created_at) VALUES (?, ?, ?)", name, kg, at);
  if (!r) return std::unexpected(r.error());
  return r->lastInsertId;
}

TEST_F(Database, SharedRowReaderOnPoolAndTransaction) {
  exec("CREATE TABLE pantries (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50) NOT NULL, "
       "capacity_kg DOUBLE NULL, created_at DATETIME NOT NULL)");
  const TimePoint t1 = utc(2025, 1, 2, 3, 4, 5), t2 = utc(2025, 6, 7, 8, 9, 10);
  auto first = addPantry(*db_, "North", 120.5, t1);
  ASSERT_TRUE(first) << first.error().message;

  auto tx = database::GetTx();
  ASSERT_TRUE(tx) << tx.error().message;
  auto second = addPantry(*tx, "South", std::nullopt, t2);
  ASSERT_TRUE(second) << second.error().message;

  auto inTx = listPantries(*tx);
  ASSERT_TRUE(inTx) << inTx.error().message;
  ASSERT_EQ(inTx->size(), 2u);
  EXPECT_EQ((*inTx)[1].name, "South");
  EXPECT_FALSE((*inTx)[1].capacityKg);
  EXPECT_EQ((*inTx)[1].createdAt, t2);
  auto oneInTx = getPantry(*tx, *second);
  ASSERT_TRUE(oneInTx) << oneInTx.error().message;
  EXPECT_EQ(oneInTx->name, "South");

  auto outside = listPantries(*db_);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->size(), 1u) << "uncommitted row invisible outside the transaction";
  auto fromPool = getPantry(*db_, *first);
  ASSERT_TRUE(fromPool);
  EXPECT_EQ(fromPool->name, "North");
  EXPECT_EQ(fromPool->capacityKg, 120.5);
  EXPECT_EQ(fromPool->createdAt, t1);
  auto none = getPantry(*db_, *second);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), database::ErrNoRows);

  ASSERT_TRUE(tx->Commit());
  auto after = listPantries(*db_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
}

// ---- Transactions -------------------------------------------------------------------------------

TEST_F(Database, CommitRollbackAndTheirOrder) {
  exec("CREATE TABLE txt (id INT PRIMARY KEY)");
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO txt VALUES (1)"));
    ASSERT_TRUE(tx->Rollback());
    EXPECT_TRUE(tx->Rollback()) << "second rollback is a no-op";
    auto c = tx->Commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), database::ErrTxDone);
  }
  EXPECT_EQ(count("txt"), 0);
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO txt VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Rollback()) << "rollback after commit is a no-op";
    auto q = tx->Exec("INSERT INTO txt VALUES (3)");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), database::ErrTxDone);
    int v = 0;
    EXPECT_EQ(tx->QueryRow("SELECT 1").Scan(v).error(), database::ErrTxDone);
  }
  EXPECT_EQ(count("txt"), 1);
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO txt VALUES (4)"));
    // Left without commit or rollback.
  }
  EXPECT_EQ(count("txt"), 1) << "an abandoned transaction rolls back";
  {
    auto db = database::GetDB(false);
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO txt VALUES (5)"));
    database::Tx moved = std::move(*tx);
    ASSERT_TRUE(moved.Commit());
  }
  EXPECT_EQ(count("txt"), 2);
}

// ---- The pool ---------------------------------------------------------------------------------------

TEST_F(Database, MainPoolHoldsTenAndTheEleventhWaits) {
  std::vector<database::Tx> held;
  for (int i = 0; i < 10; ++i) {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx) << tx.error().message;
    held.push_back(std::move(*tx));
  }
  auto mainPool = database::GetDB(false);
  ASSERT_TRUE(mainPool) << mainPool.error().message;
  auto eleventh = std::async(std::launch::async, [] { return database::GetTx(); });
  // The eleventh waits in the pool's queue (rather than getting a connection of its own).
  for (auto until = std::chrono::steady_clock::now() + 120s;
       (*mainPool)->QueuedForTest() == 0 && eleventh.wait_for(1ms) != std::future_status::ready &&
       std::chrono::steady_clock::now() < until;) {
  }
  ASSERT_EQ(eleventh.wait_for(0s), std::future_status::timeout) << "the eleventh must wait";
  EXPECT_EQ((*mainPool)->QueuedForTest(), 1);
  ASSERT_TRUE(held.back().Commit());
  ASSERT_EQ(eleventh.wait_for(120s), std::future_status::ready) << "released connection goes to the waiter";
  auto tx = eleventh.get();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_TRUE(tx->Rollback());
  for (auto& h : held) EXPECT_TRUE(h.Rollback());
}

// A pool of the main settings with its own limits.
std::unique_ptr<database::DB> poolWithLimits(int maxOpen, database::internal::PoolLimits limits) {
  namespace in = database::internal;
  auto dsn = in::dataSourceNameFromEnv(in::kMainEnv, in::tlsSetup().param);
  EXPECT_TRUE(dsn);
  if (!dsn) return nullptr;
  auto settings = in::parseDataSourceName(*dsn);
  EXPECT_TRUE(settings);
  if (!settings) return nullptr;
  return in::newPool(std::move(*settings), maxOpen, maxOpen, 180s, limits);
}

// Waits until that many callers wait for a connection of pool; false only if they never do.
bool queuedReaches(const database::DB& pool, int n) {
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (pool.QueuedForTest() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST_F(Database, TimeLimitsEndWaitsAndSlowStatementsInTheClientAndTheServer) {
  auto pool = poolWithLimits(1, {.io = 1s, .wait = 300ms});
  ASSERT_TRUE(pool);

  // All connections in use: the wait for one ends at the pool's limit, for a statement and a
  // transaction alike.
  auto held = pool->Begin();
  ASSERT_TRUE(held) << held.error().message;
  base::Result<database::ExecResult> refused = base::Fail("not run");
  auto waited = timed([&] { refused = pool->Exec("DO 1"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "mysql.client");
  EXPECT_EQ(refused.error().message, "sql: no free connection within 300 ms (all 1 in use)");
  EXPECT_GE(waited, 300ms);
  EXPECT_FALSE(pool->Begin());
  // A sequence counts the runs of the slow statement below (a number taken is never given back).
  const std::string runs = fmt::format("fb_test_runs_{:08x}", std::random_device{}());
  ASSERT_TRUE(held->Exec(fmt::format("CREATE SEQUENCE {}", runs)));
  ASSERT_TRUE(held->Rollback());

  // An answer slower than the read limit: the server ends the statement a little before the
  // client would give up (the server's error, not a lost connection), it is not tried again,
  // nothing of it runs on in the server, and the connection serves the next statement.
  double serverLimit = 0;
  ASSERT_TRUE(pool->QueryRow("SELECT @@max_statement_time").Scan(serverLimit));
  EXPECT_DOUBLE_EQ(serverLimit, 0.9);
  int64_t connection = 0;
  ASSERT_TRUE(pool->QueryRow("SELECT CONNECTION_ID()").Scan(connection));
  int64_t taken = -1, slept = -1;
  base::Status slow;
  auto took = timed([&] { slow = pool->QueryRow(fmt::format("SELECT NEXTVAL({}), SLEEP(3)", runs)).Scan(taken, slept); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, "mysql") << slow.error().message;
  EXPECT_EQ(slow.error().code, 1969) << slow.error().message;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  const std::string running = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE '%NEXTVAL({})%'",
      runs);
  int64_t left = -1;
  ASSERT_TRUE(pool->QueryRow(running).Scan(left));
  EXPECT_EQ(left, 0) << "the statement runs on in the server";
  int64_t after = 0;
  ASSERT_TRUE(pool->QueryRow(fmt::format("SELECT NEXTVAL({})", runs)).Scan(after));
  EXPECT_EQ(after, 2) << "the slow statement ran " << after - 1 << " times";
  int64_t same = 0;
  ASSERT_TRUE(pool->QueryRow("SELECT CONNECTION_ID()").Scan(same));
  EXPECT_EQ(same, connection) << "a connection the server answered is kept";

  // A statement that lifts the server's limit for itself runs into the client's: that fails as a
  // lost connection, and the connection, which still owes that answer, is not used again.
  auto lost = timed([&] {
    slow = pool->QueryRow(fmt::format("SET STATEMENT max_statement_time=0 FOR SELECT NEXTVAL({}), SLEEP(3)", runs))
               .Scan(taken, slept);
  });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, "mysql.client") << slow.error().message;
  EXPECT_GE(lost, 1s);
  ASSERT_TRUE(pool->QueryRow("SELECT CONNECTION_ID()").Scan(same));
  EXPECT_NE(same, connection);
  // Nothing holds the sequence but that abandoned statement until its sleep ends: the drop waits
  // for it on a pool of its own.
  auto patient = poolWithLimits(1, {.io = 10min, .wait = 10min});
  ASSERT_TRUE(patient);
  ASSERT_TRUE(patient->Exec(fmt::format("DROP SEQUENCE {}", runs)));
  int64_t seven = 0;
  auto next = pool->QueryRow("SELECT 7").Scan(seven);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(seven, 7);
}

TEST_F(Database, WaitersAreServedInTurnAndAClosedConnectionsSlotGoesToTheNext) {
  // No wait here may run out: each waiter is served, or the test's guard fails it.
  auto pool = poolWithLimits(1, {.wait = 10min});
  ASSERT_TRUE(pool);
  auto held = pool->Begin();
  ASSERT_TRUE(held) << held.error().message;

  // Four waiters, each arriving after the one before it is waiting: they get the one connection in
  // the order they came, each after the one before it has given it back.
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      auto tx = pool->Begin();
      if (!tx) return false;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      std::this_thread::sleep_for(20ms);
      return static_cast<bool>(tx->Commit());
    }));
    ASSERT_TRUE(queuedReaches(*pool, i + 1));
  }
  ASSERT_TRUE(held->Rollback());
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // A connection that breaks while others wait is closed, and the first waiter connects in its
  // place long before its wait runs out.
  auto victim = pool->Begin();
  ASSERT_TRUE(victim) << victim.error().message;
  int64_t id = 0;
  ASSERT_TRUE(victim->QueryRow("SELECT CONNECTION_ID()").Scan(id));
  auto waiter = std::async(std::launch::async, [&] {
    int64_t seven = 0;
    auto st = pool->QueryRow("SELECT 7").Scan(seven);
    return st ? seven : -1;
  });
  ASSERT_TRUE(queuedReaches(*pool, 1)) << "the pool's one connection is in use";
  // The id comes from the server as a number, so formatting it into the text is safe.
  EXPECT_FALSE(victim->Exec(fmt::format("KILL CONNECTION {}", id)));
  (void)victim->Rollback();
  ASSERT_EQ(waiter.wait_for(120s), std::future_status::ready) << "the closed connection's slot went to the waiter";
  EXPECT_EQ(waiter.get(), 7);
}

using testsupport::CoroutineLoop;

TEST_F(Database, CoroutineWaitersOnSeveralLoopsAreServedInTurn) {
  base::ManualSteadyClock clock;
  constexpr std::chrono::milliseconds kWait = 10min;
  auto pool = poolWithLimits(1, {.wait = kWait, .handOffClock = &clock});
  ASSERT_TRUE(pool);
  auto held = pool->Begin();
  ASSERT_TRUE(held) << held.error().message;

  // Six coroutines on three loops, each arriving after the one before it is waiting, all past the
  // hand-off bound when the connection comes free: it goes from each to the next in the order they
  // came, to the same loop or another, while each loop also keeps a coroutine of its own busy with
  // short sleeps.
  std::vector<std::unique_ptr<CoroutineLoop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<CoroutineLoop>());
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  for (auto& loop : loops) {
    ++busy;
    loop->spawn([&] {
      while (!stop) base::fiber::SleepFor(1ms);
      --busy;
    });
  }
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    loops[i % 3]->spawn([&, i] {
      auto tx = pool->Begin();
      if (tx) {
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        base::fiber::SleepFor(5ms);
        if (!tx->Commit()) ++failed;
      } else {
        ++failed;
      }
      ++done;
    });
    ASSERT_TRUE(queuedReaches(*pool, i + 1));
  }
  clock.Advance(base::MaxHandOffBound(kWait) + 1ms);
  ASSERT_TRUE(held->Rollback());
  for (auto until = std::chrono::steady_clock::now() + 120s; done < kWaiters && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  while (busy > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, kWaiters);
  EXPECT_EQ(failed, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Coroutines that take the pool's connection in a transaction and hold it until the test lets
// each go, noting the order they got it in.
class Takers {
 public:
  explicit Takers(database::DB& pool) : pool_(pool) {}

  // Starts name on loop: it takes the connection (or waits for it) at once.
  void start(CoroutineLoop& loop, const std::string& name) {
    base::fiber::Event* go;
    {
      std::lock_guard lock(mu_);
      go = &go_.emplace_back();
      names_.push_back(name);
    }
    loop.spawn([this, name, go] {
      auto tx = pool_.Begin();
      note(tx ? name : "failed: " + name);
      if (tx) {
        go->WaitUntil(base::fiber::kNoDeadline);
        (void)tx->Commit();
      }
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    });
    loop.sync();  // holding it, or waiting in the pool's queue
  }
  // Lets name give the connection back.
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) go_[i].Notify();
    }
  }
  // The order so far, once n have taken the connection (a minute's guard against a hang).
  std::vector<std::string> after(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return order_.size() >= n; });
    return order_;
  }
  // Once every coroutine started has ended.
  void waitEnded() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return ended_ == names_.size(); });
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    order_.push_back(std::move(what));
    cv_.notify_all();
  }
  database::DB& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::fiber::Event> go_;
  std::vector<std::string> names_;
  std::vector<std::string> order_;
  size_t ended_ = 0;
};

TEST_F(Database, AReleasedConnectionGoesToTheReleasingLoopUntilAWaiterIsPastTheBound) {
  base::ManualSteadyClock clock;
  constexpr std::chrono::milliseconds kWait = 60s;
  auto pool = poolWithLimits(1, {.wait = kWait, .handOffClock = &clock});
  ASSERT_TRUE(pool);
  CoroutineLoop a, b;
  Takers t(*pool);
  using V = std::vector<std::string>;

  // b1 waits on a loop that gives nothing back, while a's coroutines hand the connection on
  // among themselves: each release goes to a's own waiter, though b1 came first.
  t.start(a, "a0");
  ASSERT_EQ(t.after(1), V{"a0"});
  t.start(b, "b1");
  t.start(a, "a1");
  t.release("a0");
  EXPECT_EQ(t.after(2), (V{"a0", "a1"}));
  t.start(a, "a2");
  t.release("a1");
  EXPECT_EQ(t.after(3), (V{"a0", "a1", "a2"}));

  // Once b1 has waited past the bound it comes first, before a3, which came after it.
  clock.Advance(base::MaxHandOffBound(kWait) + 1ms);
  t.start(a, "a3");
  t.release("a2");
  EXPECT_EQ(t.after(4), (V{"a0", "a1", "a2", "b1"}));
  // b's release finds no waiter of its own there: the longest, on a.
  t.release("b1");
  EXPECT_EQ(t.after(5), (V{"a0", "a1", "a2", "b1", "a3"}));
  t.release("a3");
  t.waitEnded();
}

// A thousand coroutines over four loops, all queued for the pool's one connection before it is
// given back; each holds it for one transaction and moves the test's clock on a little while it
// does. The order they were served in is checked against the rule, service by service: each
// service is decided when its holder gives the connection back, on its loop and at the time the
// holder last set.
TEST_F(Database, AThousandCoroutineWaitersOverFourLoopsAreServedByTheHandOffRule) {
  base::ManualSteadyClock clock;
  constexpr std::chrono::milliseconds kWait = 120s;
  const std::chrono::nanoseconds kBound = base::MaxHandOffBound(kWait);
  auto pool = poolWithLimits(1, {.wait = kWait, .handOffClock = &clock});
  ASSERT_TRUE(pool);
  const auto heldSince = clock.Now();
  auto held = pool->Begin();
  ASSERT_TRUE(held) << held.error().message;
  std::vector<std::unique_ptr<CoroutineLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<CoroutineLoop>());

  struct Service {
    int id;
    int loop;
    base::SteadyClock::time_point takenAt;
    base::SteadyClock::time_point releasedAt;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Service> services;
  int failed = 0;
  int ended = 0;
  testsupport::HandOffLog log(kBound);
  constexpr int kWaiters = 1000;
  // Ten batches of a hundred, a little apart; a batch's waiters on one loop come together. The
  // first holder's long hold sets the bound at its most, so the first services are within it;
  // each later holder moves the clock on by a 400th of that, so the bound comes down to a dozen of
  // those holds while the waiters' waits grow, and the later services are past it.
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 100; ++i) {
      const int id = batch * 100 + i;
      CoroutineLoop& loop = *loops[static_cast<size_t>(i / 25)];
      if (i % 25 == 0 && i > 0) {
        // Each loop's 25 of a batch come a little after the loop before it's.
        loops[static_cast<size_t>(i / 25 - 1)]->sync();
        clock.Advance(kBound / 200);
      }
      log.arrived(id, loop.index(), clock.Now());
      loop.spawn([&, id] {
        auto tx = pool->Begin();
        {
          std::lock_guard lock(mu);
          if (tx) {
            const auto takenAt = clock.Now();
            clock.Advance(kBound / 400);
            services.push_back({id, base::fiber::LoopIndex(), takenAt, clock.Now()});
          } else {
            ++failed;
          }
        }
        // The commit gives the connection back; its holder is the only one moving the clock.
        if (tx) (void)tx->Commit();
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
      });
    }
    loops.back()->sync();
    clock.Advance(kBound / 50);
  }
  const auto firstRelease = clock.Now();
  ASSERT_TRUE(held->Rollback());
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 120s, [&] { return ended == kWaiters; });
    ASSERT_EQ(failed, 0);
    ASSERT_EQ(services.size(), static_cast<size_t>(kWaiters));
    // The first was given by this thread; each later one by the holder before it. Each release's
    // hold moves the bound before it decides.
    for (size_t k = 0; k < services.size(); ++k) {
      if (k == 0) {
        log.held(firstRelease - heldSince);
        log.served(services[k].id, -1, firstRelease);
      } else {
        log.held(services[k - 1].releasedAt - services[k - 1].takenAt);
        log.served(services[k].id, services[k - 1].loop, services[k - 1].releasedAt);
      }
    }
  }
  EXPECT_EQ(log.waiting(), 0u);
  EXPECT_GT(log.passedOver(), 0);
  EXPECT_GT(log.pastBound(), 0);
  EXPECT_LT(log.bound(), kBound / 20);
  EXPECT_EQ(pool->HandOffBoundForTest(), log.bound()) << "the pool timed the same holds";
}

// On the machine's own clock: coroutines of one loop that keep asking for the pool's only
// connection would hand it among themselves for ever; a waiter on another loop still gets it.
TEST_F(Database, AWaiterOnALoopWithNoReleasesIsServedWhileAnotherLoopKeepsItBusy) {
  // The default wait limit: the quiet loop's waiter is passed over for about the bound, a dozen of
  // the busy loop's holds, and never for longer than a tenth of that limit.
  auto pool = poolWithLimits(1, {.wait = 5s});
  ASSERT_TRUE(pool);
  CoroutineLoop busy, quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::promise<void> warm;
  std::atomic<int> running{2};
  std::promise<void> stopped;
  for (int i = 0; i < 2; ++i) {
    busy.spawn([&] {
      while (!stop) {
        if (!pool->Exec("DO 1")) break;
        if (++rounds == 20) warm.set_value();
      }
      if (--running == 0) stopped.set_value();
    });
  }
  warm.get_future().wait();
  std::promise<bool> served;
  quiet.spawn([&] { served.set_value(static_cast<bool>(pool->Exec("DO 1"))); });
  auto got = served.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got.get()) << "served within the pool's wait limit";
  stop = true;
  stopped.get_future().wait();
  EXPECT_GT(rounds.load(), 20);
}

// Runs `statements` statements on pool from a coroutine of loop, one after another (a statement
// that takes the server 2 ms, a row read and a transaction in turn); how many of them succeeded.
// The slow ones wait for their answer however slowly the test runs, so the socket's readiness set
// is used on every run.
int statementsOn(CoroutineLoop& loop, database::DB& pool, int statements) {
  std::promise<int> done;
  loop.spawn([&] {
    int ok = 0;
    for (int i = 0; i < statements; ++i) {
      int64_t seven = 0;
      if (i % 3 == 0) {
        ok += pool.Exec("DO SLEEP(0.002)") ? 1 : 0;
      } else if (i % 3 == 1) {
        ok += pool.QueryRow("SELECT ?", 7).Scan(seven) && seven == 7 ? 1 : 0;
      } else if (auto tx = pool.Begin()) {
        ok += tx->Exec("DO 1") && tx->Commit() ? 1 : 0;
      }
    }
    done.set_value(ok);
  });
  return done.get_future().get();
}

// Each connection's socket joins the readiness set of the loop it is used on once, and stays
// there: statements on the same loop change no set, and a connection used on another loop
// leaves the one set and joins the other once.
TEST_F(Database, AConnectionsSocketIsRegisteredOnceWithEachLoopItIsUsedOn) {
  auto pool = poolWithLimits(1, {.wait = 60s});
  ASSERT_TRUE(pool);
  CoroutineLoop a, b;
  auto onLoop = [&](CoroutineLoop& loop, int statements) { return statementsOn(loop, *pool, statements); };
  ASSERT_EQ(onLoop(a, 1), 1);  // connects, and joins a's set
  const uint64_t joined = base::fiber::ReadinessSetChanges();
  EXPECT_EQ(onLoop(a, 300), 300);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 0u) << "statements on the loop it is in";
  EXPECT_EQ(onLoop(b, 300), 300);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 2u) << "left a's set and joined b's";
  EXPECT_EQ(onLoop(a, 300), 300);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 4u) << "and back";
}

// The process's open descriptors, as /proc lists them (less the listing's own).
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// Runs on a coroutine of the loop: a transaction's connection is killed by the server, the client
// library closes its socket when the next statement finds it lost, and a socket of another owner
// takes the number and joins the same loop's readiness set. Tearing the broken connection down must
// leave that registration alone: its owner would otherwise get no readiness, and each of its waits
// would end only at its deadline.
void tearDownBesideTheNumbersNextOwner(database::DB& pool) {
  using base::fiber::Clock;
  auto victim = pool.Begin();
  ASSERT_TRUE(victim) << victim.error().message;
  int64_t id = -1;
  ASSERT_TRUE(victim->QueryRow("SELECT CONNECTION_ID()").Scan(id));
  {
    auto killer = pool.Begin();
    ASSERT_TRUE(killer) << killer.error().message;
    // The id comes from the server as a number, so formatting it into the text is safe.
    ASSERT_TRUE(killer->Exec(fmt::format("KILL CONNECTION {}", id)));
    for (auto deadline = Clock::now() + 120s;;) {
      auto left = killer->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = ?", id);
      ASSERT_TRUE(left) << left.error().message;
      if (!left->Next()) break;
      ASSERT_LT(Clock::now(), deadline) << "the killed connection is still listed";
      base::fiber::SleepFor(10ms);
    }
    ASSERT_TRUE(killer->Rollback());
  }

  const std::set<int> before = openDescriptors();
  auto lost = victim->Exec("DO 1");
  ASSERT_FALSE(lost);
  ASSERT_EQ(lost.error().kind, "mysql.client") << lost.error().message;
  std::vector<int> closed;
  const std::set<int> after = openDescriptors();
  std::ranges::set_difference(before, after, std::back_inserter(closed));
  ASSERT_EQ(closed.size(), 1u) << "the library closes the lost connection's socket itself";

  // The number's next owner, kept in this loop's set as a pooled connection's socket would be.
  const int number = closed[0];
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int mine = pair[0], peer = pair[1];
  if (peer == number) std::swap(mine, peer);
  if (mine != number) {  // the lowest free number went to neither end
    ASSERT_EQ(::dup3(mine, number, O_CLOEXEC), number);
    ::close(mine);
  }
  {
    base::fiber::KeptFd next(number);
    EXPECT_EQ(next.Wait(POLLOUT, Clock::now() + 10s), POLLOUT) << "joins the set, writable at once";
    (void)victim->Rollback();  // fails as well; the pool closes the broken connection
    ASSERT_EQ(::write(peer, "x", 1), 1);
    const auto waited = Clock::now();
    EXPECT_EQ(next.Wait(POLLIN, Clock::now() + 5s), POLLIN)
        << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited).count() << " ms";
  }
  ::close(number);
  ::close(peer);
}

TEST_F(Database, ASocketTheLibraryClosedTakesNoOtherOwnersRegistrationWithIt) {
  auto pool = poolWithLimits(2, {.io = 30s, .wait = 30s});
  ASSERT_TRUE(pool);
  CoroutineLoop loop;
  std::promise<void> done;
  loop.spawn([&] {
    tearDownBesideTheNumbersNextOwner(*pool);
    done.set_value();
  });
  done.get_future().get();
}

// While the pool may open more, a loop without an idle connection of its own opens one rather
// than taking another loop's, which would move between the two loops' sets each time they take
// turns.
TEST_F(Database, EachLoopKeepsAConnectionOfItsOwnWhileThePoolMayOpenMore) {
  auto pool = poolWithLimits(2, {.wait = 60s});
  ASSERT_TRUE(pool);
  CoroutineLoop a, b;
  auto onLoop = [&](CoroutineLoop& loop, int statements) { return statementsOn(loop, *pool, statements); };
  ASSERT_EQ(onLoop(a, 1), 1);
  ASSERT_EQ(onLoop(b, 1), 1);  // opens a second one, which joins b's set
  const uint64_t joined = base::fiber::ReadinessSetChanges();
  for (int turn = 0; turn < 20; ++turn) {
    ASSERT_EQ(onLoop(turn % 2 == 0 ? a : b, 9), 9);
  }
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 0u) << "each loop used its own connection";
}

TEST_F(Database, AWaiterThatRanOutOfTimeIsNotServedLater) {
  auto pool = poolWithLimits(1, {.wait = 200ms});
  ASSERT_TRUE(pool);
  auto held = pool->Begin();
  ASSERT_TRUE(held) << held.error().message;
  for (int i = 0; i < 3; ++i) {
    auto refused = std::async(std::launch::async, [&] { return pool->Exec("DO 1"); }).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "mysql.client");
  }
  // The connection given back now goes to the idle list, not to a waiter that already left.
  ASSERT_TRUE(held->Rollback());
  std::chrono::milliseconds took{};
  base::Result<database::ExecResult> next = base::Fail("not run");
  took = timed([&] { next = pool->Exec("DO 1"); });
  // Handed to a waiter that had left, the pool's one connection would be lost to it, and this
  // would wait out the limit and fail.
  EXPECT_TRUE(next) << next.error().message << " after " << took.count() << " ms";
  EXPECT_EQ(pool->QueuedForTest(), 0);
}

// Kills every connection on this schema except the killer's own, and waits until they are gone.
void killOtherConnections(database::Tx& killer, const std::string& schema) {
  constexpr std::string_view kOthers =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()";
  auto rows = killer.Query(kOthers, schema);
  ASSERT_TRUE(rows) << rows.error().message;
  int killed = 0;
  while (rows->Next()) {
    int64_t id = 0;
    ASSERT_TRUE(rows->Scan(id));
    // The id comes from the server as a number, so formatting it into the text is safe.
    auto k = killer.Exec(fmt::format("KILL CONNECTION {}", id));
    EXPECT_TRUE(k) << k.error().message;
    ++killed;
  }
  EXPECT_GE(killed, 3);
  // KILL only marks the connections; wait until the server has closed them.
  for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
    auto left = killer.Query(kOthers, schema);
    ASSERT_TRUE(left) << left.error().message;
    if (!left->Next()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "killed connections still listed";
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(Database, BrokenConnectionsAreDiscarded) {
  // Idle connections in the pool that the server then closes (as after a restart or failover).
  auto fillIdle = [] {
    std::vector<database::Tx> warm;
    for (int i = 0; i < 5; ++i) {
      auto tx = database::GetTx();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->Exec("SELECT 1"));  // kept prepared on that connection
      ASSERT_TRUE(tx->Exec("DO 1"));
      warm.push_back(std::move(*tx));
    }
  };
  fillIdle();
  auto victim = database::GetTx();
  ASSERT_TRUE(victim);
  {
    // The killer stays open while the pool is used, so the pool must get past the dead ones.
    auto killer = database::GetTx();
    ASSERT_TRUE(killer);
    killOtherConnections(*killer, db_->Schema());
    if (HasFatalFailure()) return;

    auto dead = victim->Exec("SELECT 1");
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind, "mysql.client");
    (void)victim->Rollback();  // fails too; the pool drops the connection

    int one = 0;
    auto s = db_->QueryRow("SELECT 1").Scan(one);
    EXPECT_TRUE(s) << "query: " << s.error().message;
    EXPECT_TRUE(db_->Exec("DO 1")) << "exec";
  }
  fillIdle();
  {
    auto killer = database::GetTx();
    ASSERT_TRUE(killer);
    killOtherConnections(*killer, db_->Schema());
    if (HasFatalFailure()) return;
    auto tx = database::GetTx();
    ASSERT_TRUE(tx) << "begin: " << tx.error().message;
    EXPECT_TRUE(tx->Rollback());
  }
  fillIdle();
  {
    auto killer = database::GetTx();
    ASSERT_TRUE(killer);
    killOtherConnections(*killer, db_->Schema());
    if (HasFatalFailure()) return;
    auto ping = database::CheckDatabaseConnection();
    EXPECT_TRUE(ping) << "ping: " << ping.error().message;
  }
}

// The id of the connection q's next statement runs on; -1 when it fails.
int64_t connectionID(database::querier& q) {
  int64_t id = -1;
  auto s = q.QueryRow("SELECT CONNECTION_ID()").Scan(id);
  return s ? id : -1;
}

// Waits until the server no longer lists the connection; false if it still does after two minutes.
bool connectionGone(database::querier& q, int64_t id) {
  for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
    auto left = q.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = ?", id);
    if (!left) return false;
    if (!left->Next()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(Database, APinKeepsOneConnectionForItsThreadsStatements) {
  auto pool = poolWithLimits(2, {.io = 5s, .wait = 300ms});
  ASSERT_TRUE(pool);
  int64_t pinnedID = -1;
  {
    auto pin = pool->PinConnection();
    pinnedID = connectionID(*pool);
    ASSERT_GT(pinnedID, 0);
    {
      auto nested = pool->PinConnection();  // changes nothing, and its end gives nothing back
      EXPECT_EQ(connectionID(*pool), pinnedID);
    }
    EXPECT_TRUE(pool->Exec("DO 1"));
    EXPECT_EQ(connectionID(*pool), pinnedID);

    // Another thread, and a transaction of this one, take the pool's other connection; with that
    // one held, the pool has nothing left, so a further statement elsewhere waits out its limit.
    auto other = std::async(std::launch::async, [&] { return connectionID(*pool); }).get();
    EXPECT_NE(other, pinnedID);
    auto tx = pool->Begin();
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_NE(connectionID(*tx), pinnedID);
    auto refused = std::async(std::launch::async, [&] { return pool->Exec("DO 1"); }).get();
    EXPECT_FALSE(refused) << "the pinned connection was lent to another thread";
    EXPECT_EQ(connectionID(*pool), pinnedID);
    ASSERT_TRUE(tx->Rollback());
  }
  // The pin's end gave its connection back: two threads can hold both again.
  auto a = pool->Begin();
  auto b = pool->Begin();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  const int64_t ids[] = {connectionID(*a), connectionID(*b)};
  EXPECT_TRUE(ids[0] == pinnedID || ids[1] == pinnedID);
  ASSERT_TRUE(a->Rollback());
  ASSERT_TRUE(b->Rollback());
}

TEST_F(Database, APinnedConnectionThatBreaksIsReplaced) {
  auto pool = poolWithLimits(3, {.io = 5s, .wait = 2s});
  ASSERT_TRUE(pool);
  auto pin = pool->PinConnection();
  int64_t first = -1;
  ASSERT_TRUE(pool->QueryRow("SELECT CONNECTION_ID()").Scan(first));
  auto killer = pool->Begin();
  ASSERT_TRUE(killer) << killer.error().message;
  ASSERT_TRUE(killer->Exec(fmt::format("KILL CONNECTION {}", first)));
  ASSERT_TRUE(connectionGone(*killer, first)) << "the killed connection is still listed";
  // The statement that meets the dead connection fails (it may have run); the next one runs on a
  // new connection, and the pool still counts right: the killer and two more fit in it.
  int64_t again = -1;
  base::Status s = pool->QueryRow("SELECT CONNECTION_ID()").Scan(again);
  if (!s) {
    EXPECT_EQ(s.error().kind, "mysql.client") << s.error().message;
    s = pool->QueryRow("SELECT CONNECTION_ID()").Scan(again);
  }
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_NE(again, first);
  auto third = std::async(std::launch::async, [&] { return pool->Begin(); }).get();
  EXPECT_TRUE(third) << third.error().message;
  ASSERT_TRUE(killer->Rollback());
}

TEST_F(Database, AHeldConnectionRunsEveryReadOnItselfAndNeverMovesOnceItBreaks) {
  auto pool = poolWithLimits(2, {.io = 5s, .wait = 300ms});
  ASSERT_TRUE(pool);
  auto killer = pool->Begin();
  ASSERT_TRUE(killer) << killer.error().message;
  // The pool's other connection, idle once its read is over, is the one held next; killed then,
  // before it runs anything, the first read (a text it has not prepared, so that the dead
  // connection shows before the server could run it) moves to another connection.
  const int64_t idle = connectionID(*pool);
  ASSERT_GT(idle, 0);
  {
    auto held = pool->Hold();
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(killer->Exec(fmt::format("KILL CONNECTION {}", idle)));
    ASSERT_TRUE(connectionGone(*killer, idle));
    int64_t first = -1;
    auto st = held->QueryRow("SELECT CONNECTION_ID() AS first_read").Scan(first);
    ASSERT_TRUE(st) << "a held connection that died before its first read is swapped: " << st.error().message;
    EXPECT_NE(first, idle);
  }

  auto held = pool->Hold();
  ASSERT_TRUE(held) << held.error().message;
  const int64_t id = connectionID(*held);
  ASSERT_GT(id, 0);
  // The held one and the killer's are the pool's two: a statement on the pool waits out its limit.
  EXPECT_FALSE(pool->Exec("DO 1")) << "the held connection was lent to the pool";
  EXPECT_EQ(connectionID(*held), id);
  EXPECT_EQ(connectionID(*held), id);

  // Once it breaks after a read, its reads fail, even one that the pool would run on another
  // connection (a text not prepared yet, which fails before the server runs it).
  ASSERT_TRUE(killer->Exec(fmt::format("KILL CONNECTION {}", id)));
  ASSERT_TRUE(connectionGone(*killer, id));
  for (int i = 0; i < 2; ++i) {
    int64_t got = -1;
    auto s = held->QueryRow(fmt::format("SELECT CONNECTION_ID() AS read_{}", i)).Scan(got);
    ASSERT_FALSE(s) << "read " << i << " ran on connection " << got;
    EXPECT_EQ(s.error().kind, "mysql.client") << s.error().message;
  }
  // The broken connection's slot went back: the pool serves statements again.
  EXPECT_GT(connectionID(*pool), 0);
  ASSERT_TRUE(killer->Rollback());
}

// ---- Instrumentation hook ---------------------------------------------------------------------------

std::vector<std::string> gEvents;
void recordEvent(const database::QueryEvent& e) {
  gEvents.push_back(fmt::format("{}|{}|{}|{}", e.operation, e.sql, e.schema, e.error ? e.error->code : 0));
  EXPECT_GE(e.duration.count(), 0);
}

TEST_F(Database, ObserverSeesEveryOperation) {
  gEvents.clear();
  database::SetQueryObserver(recordEvent);
  int v = 0;
  (void)db_->QueryRow("SELECT ?", 7).Scan(v);
  (void)db_->Exec("SELECT * FROM nowhere");
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  (void)tx->Exec("DO 1");
  (void)tx->Commit();
  (void)db_->Ping();
  database::SetQueryObserver(nullptr);
  const std::string s = db_->Schema();
  const std::vector<std::string> want = {
      "query|SELECT ?|" + s + "|0", "exec|SELECT * FROM nowhere|" + s + "|1146", "begin||" + s + "|0",
      "exec|DO 1|" + s + "|0",      "commit||" + s + "|0",                         "ping||" + s + "|0",
  };
  EXPECT_EQ(gEvents, want);
}

// ---- Lock conflicts ---------------------------------------------------------------------------------

class Deadlock : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE IF NOT EXISTS locks (id INT PRIMARY KEY, hits INT NOT NULL)");
    exec("DELETE FROM locks");
    exec("INSERT INTO locks VALUES (1, 0), (2, 0)");
  }
  // Meets the other thread once; a thread failing earlier leaves the barrier so nobody hangs.
  struct Meeting {
    std::barrier<>* barrier;
    bool met = false;
    void meet() {
      if (barrier != nullptr && !met) barrier->arrive_and_wait();
      met = true;
    }
    ~Meeting() {
      if (barrier != nullptr && !met) barrier->arrive_and_drop();
    }
  };
  // One transaction locking `first`, then (after both threads hold their first row) `second`.
  static base::Status lockBoth(int first, int second, std::barrier<>* bothHoldFirst) {
    Meeting meeting{bothHoldFirst};
    auto tx = database::GetTx();
    if (!tx) return std::unexpected(tx.error());
    int hits = 0;
    if (auto s = tx->QueryRow("SELECT hits FROM locks WHERE id = ? FOR UPDATE", first).Scan(hits); !s) return s;
    meeting.meet();
    if (auto s = tx->QueryRow("SELECT hits FROM locks WHERE id = ? FOR UPDATE", second).Scan(hits); !s) return s;
    if (auto r = tx->Exec("UPDATE locks SET hits = hits + 1 WHERE id IN (?, ?)", first, second); !r) {
      return std::unexpected(r.error());
    }
    return tx->Commit();  // the Tx rolls back on every earlier return
  }
  int hits(int id) {
    int h = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT hits FROM locks WHERE id = ?", id).Scan(h));
    return h;
  }
};

TEST_F(Deadlock, OppositeOrderMakesOneVictim) {
  std::barrier sync(2);
  base::Status a, b;
  std::thread ta([&] { a = lockBoth(1, 2, &sync); });
  std::thread tb([&] { b = lockBoth(2, 1, &sync); });
  ta.join();
  tb.join();
  ASSERT_NE(a.has_value(), b.has_value()) << "exactly one transaction is chosen as victim";
  const base::Error& err = a ? b.error() : a.error();
  EXPECT_EQ(err.kind, "mysql");
  EXPECT_EQ(err.code, 1213) << err.message;
  EXPECT_TRUE(database::isRetriableLockErr(err));
  EXPECT_EQ(hits(1), 1);
  EXPECT_EQ(hits(2), 1);
}

TEST_F(Deadlock, RetryTxOnLockErrCompletesBoth) {
  std::barrier sync(2);
  std::atomic<int> callsA{0}, callsB{0};
  base::Status a, b;
  std::thread ta([&] {
    a = database::retryTxOnLockErr([&] { return lockBoth(1, 2, callsA++ == 0 ? &sync : nullptr); });
  });
  std::thread tb([&] {
    b = database::retryTxOnLockErr([&] { return lockBoth(2, 1, callsB++ == 0 ? &sync : nullptr); });
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_GE(callsA + callsB, 3) << "the victim ran again";
  EXPECT_EQ(hits(1), 2) << "the failed attempt left nothing behind";
  EXPECT_EQ(hits(2), 2);
}

// A write outside a transaction that a lock conflict ended is a transaction of its own that did
// nothing: it runs again, as often as the lock-retry wrapper runs a transaction, and each repeat is
// logged. Inside a transaction the statement is not run again alone: the conflict ended the whole
// transaction, which only its caller can run again.
TEST_F(Deadlock, AWriteOutsideATransactionThatALockConflictEndedRunsAgain) {
  exec("CREATE TABLE IF NOT EXISTS ballast (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL)");
  constexpr std::string_view kRetryLine = "Statement ended by a lock conflict, running it again";
  struct Case {
    const char* name;
    bool inTx;
    bool deadlock;  // else a lock wait timeout
    int wantHits1, wantHits2;
  } cases[] = {
      {"deadlock outside a transaction", false, true, 11, 11},
      {"lock wait timeout outside a transaction", false, false, 10, 11},
      {"deadlock inside a transaction", true, true, 1, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table per case: the engine's status still shows the deadlock of an earlier one.
    const std::string table = fmt::format("conflict{}", round++);
    exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, hits INT NOT NULL)", table));
    exec(fmt::format("INSERT INTO {} VALUES (1, 0), (2, 0)", table));
    auto capture = std::make_shared<testutil::CapturingHandler>();
    const auto previous = logging::DefaultHandler();
    logging::SetDefaultHandler(capture);
    // Holds row 2, and has written enough rows that a deadlock's victim is the other side.
    auto holder = database::GetTx();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exec(fmt::format("UPDATE {} SET hits = hits + 1 WHERE id = 2", table)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(holder->Exec("INSERT INTO ballast (n) VALUES (?)", i));

    // Row 1, then row 2. (SET STATEMENT is the test server's way to give one statement a short lock
    // wait.)
    const std::string sql = fmt::format("{}UPDATE {} SET hits = hits + 10",
                                        c.deadlock ? "" : "SET STATEMENT innodb_lock_wait_timeout = 1 FOR ", table);
    base::Result<database::ExecResult> got = base::Fail("not run");
    std::thread statement([&] {
      if (!c.inTx) {
        got = db_->Exec(sql);
        return;
      }
      auto tx = database::GetTx();
      if (!tx) {
        got = base::Fail(tx.error());
        return;
      }
      got = tx->Exec(sql);
      if (got) (void)tx->Commit();
    });
    auto retries = [&] {
      int n = 0;
      for (const auto& l : capture->Lines()) n += l.message == kRetryLine ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(testsupport::awaitRowLockWait(db_->Schema(), table)) << "the statement waits for row 2";
    if (c.deadlock) {
      // Closes the cycle; it goes on once the statement, the victim, has rolled back.
      EXPECT_TRUE(holder->Exec(fmt::format("UPDATE {} SET hits = hits + 1 WHERE id = 1", table)));
    } else {
      EXPECT_TRUE(testsupport::eventually([&] { return retries() > 0; }));
    }
    EXPECT_TRUE(holder->Commit());
    statement.join();
    logging::SetDefaultHandler(previous);

    if (c.inTx) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, 1213) << got.error().message;
      EXPECT_EQ(retries(), 0);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->rowsAffected, 2);
      ASSERT_EQ(retries(), 1);
      for (const auto& l : capture->Lines()) {
        if (l.message != kRetryLine) continue;
        EXPECT_EQ(l.level, logging::Level::Warn);
        EXPECT_EQ(l.Int("attempt"), 1);
        EXPECT_EQ(l.Text("statement"), sql);
        ASSERT_NE(l.Find("error"), nullptr);
        EXPECT_NE(std::get<logging::ErrorValue>(*l.Find("error")).text.find(c.deadlock ? "1213" : "1205"),
                  std::string::npos);
      }
    }
    int hits1 = -1, hits2 = -1;
    EXPECT_TRUE(db_->QueryRow(fmt::format("SELECT hits FROM {} WHERE id = 1", table)).Scan(hits1));
    EXPECT_TRUE(db_->QueryRow(fmt::format("SELECT hits FROM {} WHERE id = 2", table)).Scan(hits2));
    EXPECT_EQ(hits1, c.wantHits1);
    EXPECT_EQ(hits2, c.wantHits2);
  }
}

}  // namespace
