// db/schema/: the files keep to SQL that MySQL 8 and MariaDB both accept, each upgrade of an existing
// table is one information_schema-checked step, and applying the files to a database that has them
// (whole, or missing what the upgrade steps add) leaves it as a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/schema.h"
#include "support/sql.h"
#include "support/sql_forms.h"

namespace {

using testsupport::mainDB;

struct schemaFile {
  std::string name;
  std::string text;
};

std::vector<schemaFile> schemaFiles() {
  namespace fs = std::filesystem;
  std::vector<schemaFile> out;
  for (const auto& entry : fs::directory_iterator(fs::path(FB_SOURCE_DIR) / "db" / "schema")) {
    if (entry.path().extension() != ".sql") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({entry.path().filename().string(), text.str()});
  }
  std::sort(out.begin(), out.end(), [](const schemaFile& a, const schemaFile& b) { return a.name < b.name; });
  return out;
}

// The statements' text: comments gone, quoted text (the ALTER of an upgrade step) kept.
std::string statementsText(std::string_view sql) { return testsupport::sqlStatementsText(sql); }

// ---- upgrade steps ----

enum class stepKind { addColumn, addIndex, dropIndex };

struct upgradeStep {
  stepKind kind;
  std::string table, name, alter;
};

// SET @ddl = (SELECT IF(COUNT(*) = 0, '<ALTER>', 'DO 0') FROM information_schema.<columns|statistics>
// WHERE table_schema = DATABASE() AND table_name = '<t>' AND <column|index>_name = '<n>');
// PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;
const std::regex& stepPattern() {
  static const std::regex re(
      R"(SET @ddl = \(SELECT IF\(COUNT\(\*\) ([=>]) 0, '(ALTER TABLE (\w+) (ADD COLUMN|ADD INDEX|DROP INDEX) (\w+)[^']*)', )"
      R"('DO 0'\) FROM information_schema\.(columns|statistics) WHERE table_schema = DATABASE\(\) AND )"
      R"(table_name = '(\w+)' AND (column_name|index_name) = '(\w+)'\); )"
      R"(PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;)");
  return re;
}

// The steps of a file's statements text, and what is wrong with any of them: a step whose check
// reads another table or name than its ALTER changes would run its ALTER again on every apply, or
// never.
std::vector<upgradeStep> upgradeSteps(const std::string& text, std::vector<std::string>* faults) {
  std::vector<upgradeStep> out;
  for (std::sregex_iterator it(text.begin(), text.end(), stepPattern()), end; it != end; ++it) {
    const std::smatch& m = *it;
    upgradeStep s;
    const std::string verb = m[4];
    s.kind = verb == "ADD COLUMN" ? stepKind::addColumn : verb == "ADD INDEX" ? stepKind::addIndex : stepKind::dropIndex;
    s.table = m[3].str();
    s.name = m[5].str();
    s.alter = m[2].str();
    const bool adds = s.kind != stepKind::dropIndex;
    const std::string source = s.kind == stepKind::addColumn ? "columns" : "statistics";
    const std::string key = s.kind == stepKind::addColumn ? "column_name" : "index_name";
    if (m[1] != (adds ? "=" : ">") || m[6] != source || m[7] != s.table || m[8] != key || m[9] != s.name) {
      if (faults != nullptr) faults->push_back("a step checks something else than it changes: " + m.str());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- forms only one server takes ----

// What in a statements text one of MySQL 8 and MariaDB refuses (or reads otherwise), from the form
// table the server's own statements are held to too; empty when nothing. The ALTERs inside upgrade
// steps are read too, and an ALTER TABLE outside a step is one (a second apply runs it again).
std::vector<std::string> unportableForms(const std::string& text) {
  std::vector<std::string> found = testsupport::unportableSQLForms(text);
  std::string outsideSteps = std::regex_replace(text, stepPattern(), " ");
  std::transform(outsideSteps.begin(), outsideSteps.end(), outsideSteps.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (outsideSteps.find("ALTER TABLE") != std::string::npos) found.push_back("an ALTER TABLE outside an upgrade step");
  return found;
}

TEST(SchemaFiles, TheFormCheckFindsEveryFormOnlyOneServerTakesAndPassesThePortableOnes) {
  auto step = [](const std::string& cond, const std::string& alter, const std::string& source,
                 const std::string& table, const std::string& key, const std::string& name) {
    return fmt::format(
        "SET @ddl = (SELECT IF(COUNT(*) {} 0, '{}', 'DO 0') FROM information_schema.{} WHERE table_schema = "
        "DATABASE() AND table_name = '{}' AND {} = '{}'); PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;",
        cond, alter, source, table, key, name);
  };
  struct formCase {
    std::string sql;
    bool oneServerOnly;
  };
  const std::vector<formCase> cases{
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT;", true},
      {"ALTER TABLE t ADD INDEX IF NOT EXISTS i (c);", true},
      {"ALTER TABLE t ADD KEY i (c), DROP INDEX IF EXISTS j;", true},
      {"ALTER TABLE IF EXISTS t ADD COLUMN c INT;", true},
      {"ALTER TABLE t ADD COLUMN c INT;", true},  // runs again on a second apply
      {step("=", "ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT", "columns", "t", "column_name", "c"), true},
      {"CREATE INDEX IF NOT EXISTS i ON t (c);", true},
      {"DROP INDEX IF EXISTS i ON t;", true},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 1;", true},
      {"CREATE OR REPLACE TABLE t (c INT);", true},
      {"create or replace trigger tr after insert on t for each row set @x = 1;", true},
      {"ALTER IGNORE TABLE t ADD UNIQUE KEY u (c);", true},
      {"CREATE TABLE t (a INT, b INT AS (a + 1) PERSISTENT);", true},
      {"CREATE SEQUENCE s;", true},
      {"CREATE TABLE IF NOT EXISTS t (c INT);", false},
      {"CREATE TABLE  IF\n NOT EXISTS t (c INT);", false},
      {"DROP TABLE IF EXISTS t;", false},
      {"CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t FOR EACH ROW SET @x = 1;", false},
      {"DROP TRIGGER IF EXISTS tr;", false},
      {"CREATE OR REPLACE VIEW v AS SELECT 1;", false},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a + 1) STORED);", false},
      {"INSERT INTO t (c) SELECT 1 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM t);", false},
      {"-- ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT\nSELECT 1;", false},
      {step("=", "ALTER TABLE t ADD COLUMN c INT", "columns", "t", "column_name", "c"), false},
      {step(">", "ALTER TABLE t DROP INDEX i", "statistics", "t", "index_name", "i"), false},
      // What MySQL 8.0.29 refuses.
      {"INSERT INTO t (c) VALUES (1) RETURNING id;", true},
      {"DELETE FROM t WHERE c = 1 RETURNING c;", true},
      {"SET STATEMENT max_statement_time=1 FOR SELECT c FROM t;", true},
      {"SET SESSION max_statement_time = 5;", true},
      {"/*!80000 SET SESSION max_statement_time = 5 */;", true},  // both run a versioned comment
      {"SET time_zone = '+00:00' /*M!, max_statement_time=4.5 */;", false},
      {"SELECT NEXTVAL(s);", true},
      {"SELECT NEXT VALUE FOR s;", true},
      {"SELECT * FROM (VALUES (1), (2)) AS v;", true},
      {"WITH v (n) AS (VALUES (1)) SELECT n FROM v;", true},
      {"SELECT 1 UNION ALL VALUES (2);", true},
      {"SELECT c FROM t EXCEPT SELECT c FROM u;", true},
      {"SELECT c FROM t INTERSECT SELECT c FROM u;", true},
      {"SELECT c FROM t ORDER BY c OFFSET 1 ROWS FETCH FIRST 2 ROWS ONLY;", true},
      {"SELECT c FROM t LIMIT 10 ROWS EXAMINED 1000;", true},
      {"SELECT c FROM t FOR UPDATE WAIT 5;", true},
      {"SELECT GROUP_CONCAT(c ORDER BY c LIMIT 3) FROM t;", true},
      {"SELECT CAST(c AS INT) FROM t;", true},
      {"SELECT CONVERT(c, INTEGER) FROM t;", true},
      {"CREATE TABLE t (c INT) WITH SYSTEM VERSIONING;", true},
      {"CREATE TABLE t (c TEXT) COLLATE utf8mb4_uca1400_ai_ci;", true},
      {"SELECT JSON_DETAILED(j) FROM t;", true},
      // What MariaDB 10.11 refuses.
      {"SELECT c FROM t FOR SHARE;", true},
      {"VALUES ROW(1), ROW(2);", true},
      {"TABLE t;", true},
      {"INSERT INTO t (a, b) VALUES (1, 2) AS n ON DUPLICATE KEY UPDATE b = n.b;", true},
      {"SELECT j->>'$.a' FROM t;", true},
      {"SELECT * FROM t, LATERAL (SELECT t.c) x;", true},
      {"SELECT 1 MEMBER OF (j) FROM t;", true},
      {"SELECT CAST(c AS JSON) FROM t;", true},
      {"CREATE TABLE t (c TEXT) COLLATE utf8mb4_0900_ai_ci;", true},
      {"SELECT ANY_VALUE(c) FROM t GROUP BY d;", true},
      {"SELECT REGEXP_LIKE(c, 'a') FROM t;", true},
      // Portable forms near those.
      {"INSERT INTO t (a, b) VALUES (1, 2), (3, 4) ON DUPLICATE KEY UPDATE b = VALUES(b);", false},
      {"INSERT INTO t (a, b) SELECT x.a, x.b FROM u AS x ON DUPLICATE KEY UPDATE b = x.b;", false},
      {"SELECT c FROM t WHERE c IN (SELECT 1 UNION ALL SELECT 2);", false},
      {"SELECT c FROM t LOCK IN SHARE MODE;", false},
      {"SELECT c FROM t FOR UPDATE NOWAIT;", false},
      {"SELECT GROUP_CONCAT(c ORDER BY c SEPARATOR ',') FROM t;", false},
      {"SELECT CAST(c AS SIGNED), CAST(c AS SIGNED INTEGER), CAST(c AS DECIMAL(10, 2)) FROM t;", false},
      {"SELECT JSON_UNQUOTE(JSON_EXTRACT(j, '$.a')) FROM t;", false},
      {"SELECT c REGEXP 'a' FROM t;", false},
      {"SELECT IF(NOT EXISTS (SELECT 1 FROM t), 1, 0);", false},
      {"CREATE PROCEDURE IF NOT EXISTS p() SELECT 1;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(!unportableForms(statementsText(c.sql)).empty(), c.oneServerOnly);
  }

  // A step whose check reads another table, name or condition than its ALTER.
  const std::vector<std::string> mismatched{
      step("=", "ALTER TABLE t ADD COLUMN c INT", "columns", "u", "column_name", "c"),
      step("=", "ALTER TABLE t ADD COLUMN c INT", "columns", "t", "column_name", "d"),
      step("=", "ALTER TABLE t ADD COLUMN c INT", "statistics", "t", "index_name", "c"),
      step("=", "ALTER TABLE t DROP INDEX i", "statistics", "t", "index_name", "i"),
      step(">", "ALTER TABLE t ADD INDEX i (c)", "statistics", "t", "index_name", "i"),
  };
  for (const auto& sql : mismatched) {
    SCOPED_TRACE(sql);
    std::vector<std::string> faults;
    EXPECT_EQ(upgradeSteps(statementsText(sql), &faults).size(), 1U);
    EXPECT_EQ(faults.size(), 1U);
  }
}

TEST(SchemaFiles, UseOnlyFormsThatMySQLAndMariaDBBothAccept) {
  const auto files = schemaFiles();
  ASSERT_FALSE(files.empty());
  size_t steps = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string text = statementsText(f.text);
    for (const auto& form : unportableForms(text)) ADD_FAILURE() << form;
    std::vector<std::string> faults;
    steps += upgradeSteps(text, &faults).size();
    for (const auto& fault : faults) ADD_FAILURE() << fault;
  }
  EXPECT_GT(steps, 0U);
}

// ---- applying the files ----

// What a database is made of, a line per table, column, index part, constraint and trigger (with
// its creation time, which a dropped and remade trigger changes), and every table's checksum.
std::vector<std::string> describeDatabase(const std::string& schema) {
  static const std::vector<std::string> queries{
      "SELECT CONCAT_WS('|', 'table', TABLE_NAME, ENGINE, TABLE_COLLATION) FROM information_schema.tables "
      "WHERE table_schema = ?",
      "SELECT CONCAT_WS('|', 'column', TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, "
      "COALESCE(COLUMN_DEFAULT, '(none)'), EXTRA, COALESCE(GENERATION_EXPRESSION, ''), COALESCE(COLLATION_NAME, '')) "
      "FROM information_schema.columns WHERE table_schema = ?",
      "SELECT CONCAT_WS('|', 'index', TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, "
      "COALESCE(COLLATION, ''), COALESCE(SUB_PART, 0)) FROM information_schema.statistics WHERE table_schema = ?",
      "SELECT CONCAT_WS('|', 'constraint', TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE) "
      "FROM information_schema.table_constraints WHERE table_schema = ?",
      "SELECT CONCAT_WS('|', 'trigger', TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
      "ACTION_ORDER, ACTION_STATEMENT, CAST(CREATED AS CHAR)) FROM information_schema.triggers WHERE trigger_schema = ?",
  };
  std::vector<std::string> out;
  for (const auto& q : queries) {
    auto rows = mainDB()->Query(q, schema);
    EXPECT_TRUE(rows) << q << ": " << (rows ? "" : rows.error().message);
    while (rows && rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out.push_back(line);
    }
  }
  std::vector<std::string> tables;
  for (const auto& line : out) {
    if (line.starts_with("table|")) tables.push_back(line.substr(6, line.find('|', 6) - 6));
  }
  for (const auto& t : tables) {
    auto row = mainDB()->QueryRow(fmt::format("CHECKSUM TABLE `{}`.`{}`", schema, t));
    std::string name;
    std::optional<int64_t> sum;
    EXPECT_TRUE(row.Scan(name, sum)) << t;
    out.push_back(fmt::format("rows|{}|{}", t, sum.value_or(-1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines one description has and the other lacks, for a readable failure.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> lost, gained;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(gained));
  std::string out;
  for (const auto& l : lost) out += "\n  lost:   " + l;
  for (const auto& g : gained) out += "\n  gained: " + g;
  return out;
}

std::vector<upgradeStep> allUpgradeSteps() {
  std::vector<upgradeStep> out;
  for (const auto& f : schemaFiles()) {
    auto steps = upgradeSteps(statementsText(f.text), nullptr);
    out.insert(out.end(), steps.begin(), steps.end());
  }
  return out;
}

class SchemaUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    auto own = testsupport::FreshSchema("database");
    if (!own) GTEST_SKIP() << own.error().message;
    auto schema = testsupport::EmptySchema("schema_upgrade");
    ASSERT_TRUE(schema) << schema.error().message;
    db = *schema;
    if (fresh.empty()) {
      ASSERT_TRUE(testsupport::ApplySchema(db));
      // A pair stored, so that the counts' fill has something to count.
      testsupport::mustExec(fmt::format("INSERT INTO `{}`.family_duplicate_candidates (fbID, familyA, familyB, score, "
                                        "matchedRules) VALUES (7, 70, 71, 5, '[]')",
                                        db));
      fresh = describeDatabase(db);
    }
  }

  // Takes the database back to before every upgrade step: what a step adds is dropped (an index
  // before its column), and what a step drops is made again.
  void undoUpgradeSteps() {
    auto steps = allUpgradeSteps();
    ASSERT_FALSE(steps.empty());
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      SCOPED_TRACE(it->alter);
      std::string undo;
      switch (it->kind) {
        case stepKind::addColumn: undo = fmt::format("ALTER TABLE `{}`.`{}` DROP COLUMN `{}`", db, it->table, it->name); break;
        case stepKind::addIndex: undo = fmt::format("ALTER TABLE `{}`.`{}` DROP INDEX `{}`", db, it->table, it->name); break;
        case stepKind::dropIndex: {
          // Any index of the name stands for the one an earlier build made.
          std::string column;
          ASSERT_TRUE(mainDB()
                          ->QueryRow("SELECT COLUMN_NAME FROM information_schema.columns WHERE table_schema = ? AND "
                                     "table_name = ? AND ORDINAL_POSITION = 1",
                                     db, it->table)
                          .Scan(column));
          undo = fmt::format("ALTER TABLE `{}`.`{}` ADD INDEX `{}` (`{}`)", db, it->table, it->name, column);
          break;
        }
      }
      testsupport::mustExec(undo);
    }
    EXPECT_NE(describeDatabase(db), fresh);
  }

  std::string db;
  static inline std::vector<std::string> fresh;
};

TEST_F(SchemaUpgrade, ApplyingAgainChangesNothing) {
  ASSERT_TRUE(testsupport::ApplySchema(db));
  const auto again = describeDatabase(db);
  EXPECT_TRUE(again == fresh) << difference(fresh, again);
}

TEST_F(SchemaUpgrade, ADatabaseFromBeforeEveryUpgradeStepIsMadeTheFreshOne) {
  undoUpgradeSteps();
  ASSERT_TRUE(testsupport::ApplySchema(db));
  const auto upgraded = describeDatabase(db);
  EXPECT_TRUE(upgraded == fresh) << difference(fresh, upgraded);
}

TEST_F(SchemaUpgrade, TwoInstancesApplyingAtOnceBothSucceed) {
  undoUpgradeSteps();
  base::Status first, second;
  std::thread other([&] { second = testsupport::ApplySchema(db); });
  first = testsupport::ApplySchema(db);
  other.join();
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  const auto upgraded = describeDatabase(db);
  EXPECT_TRUE(upgraded == fresh) << difference(fresh, upgraded);
}

}  // namespace
