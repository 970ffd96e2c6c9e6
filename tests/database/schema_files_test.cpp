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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/schema.h"
#include "support/sql.h"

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

// The statements' text without comments, each run of white space one blank; quoted text (the ALTER
// of an upgrade step) is kept.
std::string statementsText(std::string_view sql) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
               (i + 2 == sql.size() || std::isspace(static_cast<unsigned char>(sql[i + 2])) != 0)) {
      i = std::min(sql.find('\n', i), sql.size()) - 1;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      i = std::min(sql.find("*/", i), sql.size() - 2) + 1;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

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

// ---- MariaDB-only forms ----

// The statements that take IF [NOT] EXISTS on MySQL 8.0 too (CREATE TRIGGER from 8.0.29).
const std::set<std::string>& ifExistsTakers() {
  static const std::set<std::string> s{"CREATE TABLE",    "TEMPORARY TABLE", "DROP TABLE",     "CREATE TRIGGER",
                                       "DROP TRIGGER",    "DROP VIEW",       "CREATE DATABASE", "DROP DATABASE",
                                       "CREATE SCHEMA",   "DROP SCHEMA",     "CREATE EVENT",    "DROP EVENT",
                                       "DROP PROCEDURE",  "DROP FUNCTION",   "CREATE USER",     "DROP USER"};
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// What in a statements text MySQL 8 refuses (or reads otherwise) and MariaDB accepts; empty when
// nothing. The ALTERs inside upgrade steps are read too, and an ALTER TABLE outside a step is one
// (a second apply runs it again).
std::vector<std::string> mariaDBOnlyForms(const std::string& text) {
  std::vector<std::string> found;
  const std::string up = upper(text);
  static const std::regex ifExists(R"(\bIF (NOT )?EXISTS\b)");
  for (std::sregex_iterator it(up.begin(), up.end(), ifExists), end; it != end; ++it) {
    static const std::regex lastTwoWords(R"((\w+) (\w+) $)");
    const std::string before = up.substr(0, static_cast<size_t>(it->position()));
    std::smatch w;
    const bool taker = std::regex_search(before, w, lastTwoWords) && ifExistsTakers().contains(w[1].str() + " " + w[2].str());
    if (!taker) found.push_back(fmt::format("'{}' after '{}'", it->str(), before.substr(before.size() - std::min<size_t>(before.size(), 60))));
  }
  static const std::vector<std::pair<std::regex, std::string>> forms{
      {std::regex(R"(\bCREATE OR REPLACE (?!VIEW\b)\w+)"), "CREATE OR REPLACE other than a view's"},
      {std::regex(R"(\bALTER (ONLINE|IGNORE) TABLE\b)"), "ALTER ONLINE/IGNORE TABLE"},
      {std::regex(R"(\) PERSISTENT\b)"), "PERSISTENT (STORED on MySQL)"},
      {std::regex(R"(\bCREATE SEQUENCE\b)"), "a sequence"},
      {std::regex(R"(\bRETURNING\b)"), "RETURNING"},
  };
  for (const auto& [re, what] : forms) {
    if (std::regex_search(up, re)) found.push_back(what);
  }
  const std::string outsideSteps = upper(std::regex_replace(text, stepPattern(), " "));
  if (outsideSteps.find("ALTER TABLE") != std::string::npos) found.push_back("an ALTER TABLE outside an upgrade step");
  return found;
}

TEST(SchemaFiles, TheFormCheckFindsEveryMariaDBOnlyFormAndPassesThePortableOnes) {
  auto step = [](const std::string& cond, const std::string& alter, const std::string& source,
                 const std::string& table, const std::string& key, const std::string& name) {
    return fmt::format(
        "SET @ddl = (SELECT IF(COUNT(*) {} 0, '{}', 'DO 0') FROM information_schema.{} WHERE table_schema = "
        "DATABASE() AND table_name = '{}' AND {} = '{}'); PREPARE ddl FROM @ddl; EXECUTE ddl; DEALLOCATE PREPARE ddl;",
        cond, alter, source, table, key, name);
  };
  struct formCase {
    std::string sql;
    bool mariaDBOnly;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(!mariaDBOnlyForms(statementsText(c.sql)).empty(), c.mariaDBOnly);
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
    for (const auto& form : mariaDBOnlyForms(text)) ADD_FAILURE() << form;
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
