#pragma once
// The reporting database of the query tests: a second schema beside the world's, holding the
// world's tables (empty), read through the report pool under a user that may only SELECT there.
// Fixture rows go into that schema only, so a statement sent to another pool finds nothing.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "AdvancedReports/v2/queries/queries.h"
#include "support/fixture.h"
#include "support/schema.h"

namespace reportfixture {

class ReportSchema {
 public:
  // Made once per process; the report pool opens on it.
  static ReportSchema& get() {
    made_ = true;
    static ReportSchema s;
    return s;
  }
  const std::string& skipReason() const { return skip_; }
  fixture::World& world() { return world_; }
  database::DB& db() { return *db_; }
  const std::string& name() const { return name_; }

  // SQL as root with "{r}" standing for the reporting schema; the generated key.
  template <class... A>
  int64_t exec(std::string sql, const A&... args) {
    for (size_t p; (p = sql.find("{r}")) != std::string::npos;) sql.replace(p, 3, "`" + name_ + "`");
    return world_.exec(sql, args...);
  }

  int64_t foodbank(std::string_view zone) {
    const int64_t id = world_.foodbank();
    exec("INSERT INTO {r}.foodbank SELECT * FROM `" + world_.schema() + "`.foodbank WHERE id = ?", id);
    exec("UPDATE {r}.foodbank SET timezone = ? WHERE id = ?", std::string(zone), id);
    return id;
  }
  int64_t household(int64_t fbID, std::optional<int64_t> deletedAt = std::nullopt, int64_t adults = 1) {
    return exec("INSERT INTO {r}.family (fbID, LastName, Adults, deleted_at) VALUES (?, 'Rowe', ?, ?)", fbID, adults,
                deletedAt);
  }
  int64_t item(int64_t fbID, double kg, int64_t deletedAt = 0) {
    return exec("INSERT INTO {r}.items (fbID, name, weightKG, deletedAt) VALUES (?, 'Beans', ?, ?)", fbID, kg,
                deletedAt);
  }
  // An order (or, without a member, a point reset) with its lines {item, qty}, under the
  // household's food bank as the server writes it.
  int64_t order(int64_t familyID, int64_t unix, std::optional<int64_t> memberID,
                std::vector<std::pair<int64_t, int64_t>> lines = {}, std::optional<double> overrideKG = std::nullopt) {
    const int64_t id = exec(
        "INSERT INTO {r}.pointHistory (familyID, foodbankID, time, memberID, weightOverrideKG) "
        "SELECT id, fbID, ?, ?, ? FROM {r}.family WHERE id = ?",
        unix, memberID, overrideKG, familyID);
    for (const auto& [item, qty] : lines) {
      exec("INSERT INTO {r}.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, id, qty);
    }
    return id;
  }

 private:
  ReportSchema() : world_("report_queries") {
    skip_ = world_.skipReason();
    if (!skip_.empty()) return;
    name_ = world_.schema() + "_rpt";
    const std::string user = "fb_rptq_" + std::to_string(::getpid());
    world_.exec("CREATE DATABASE IF NOT EXISTS `" + name_ + "`");
    auto main = database::GetDB(false);
    if (!main) {
      skip_ = main.error().message;
      return;
    }
    auto tables = (*main)->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_type = 'BASE TABLE'",
        world_.schema());
    if (!tables) {
      skip_ = tables.error().message;
      return;
    }
    while (tables->Next()) {
      std::string t;
      (void)tables->Scan(t);
      world_.exec("CREATE TABLE `" + name_ + "`.`" + t + "` LIKE `" + world_.schema() + "`.`" + t + "`");
    }
    world_.exec("CREATE USER IF NOT EXISTS '" + user + "'@'127.0.0.1' IDENTIFIED BY 'report-read-only'");
    world_.exec("GRANT SELECT ON `" + name_ + "`.* TO '" + user + "'@'127.0.0.1'");
    ::setenv("REPORT_DB_USER", user.c_str(), 1);
    ::setenv("REPORT_DB_PASS", "report-read-only", 1);
    ::setenv("REPORT_DB_SCHEMA", name_.c_str(), 1);
    auto db = database::GetReportDB();
    if (!db) {
      skip_ = db.error().message;
      return;
    }
    db_ = *db;
    user_ = user;
  }
  ~ReportSchema() = default;

 public:
  // Drops the user (at the end of the test program, while the pools still work); the schema goes
  // when the process exits, with the world's own.
  void drop() {
    if (user_.empty()) return;
    world_.exec("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    EXPECT_TRUE(testsupport::DropAtExit(name_)) << name_;
    user_.clear();
  }
  static bool made() { return made_; }

 private:
  fixture::World world_;
  std::string skip_;
  std::string name_;
  std::string user_;
  database::DB* db_ = nullptr;
  static inline bool made_ = false;
};

class DropReportSchema : public testing::Environment {
 public:
  void TearDown() override {
    if (ReportSchema::made()) ReportSchema::get().drop();
  }
};
inline testing::Environment* const kDropReportSchema = testing::AddGlobalTestEnvironment(new DropReportSchema);

#define FB_REQUIRE_REPORT_SCHEMA()                                                             \
  do {                                                                                         \
    FB_REQUIRE_SERVICES();                                                                     \
    if (!::reportfixture::ReportSchema::get().skipReason().empty())                            \
      GTEST_SKIP() << ::reportfixture::ReportSchema::get().skipReason();                       \
  } while (0)

// Unix seconds of a local wall-clock time in a zone.
inline int64_t localUnix(const date::time_zone* z, date::local_seconds t) {
  return z->to_sys(t).time_since_epoch().count();
}
inline helpers::ZonedTime zoned(const date::time_zone* z, int64_t unix) {
  return {date::sys_time<std::chrono::nanoseconds>{std::chrono::seconds{unix}}, z};
}

// Runs a registered query on the reporting pool.
inline base::Result<queries::ReportRows> run(std::string_view key, int64_t fbID, const helpers::ZonedTime& start,
                                             const helpers::ZonedTime& end, std::string_view config = "") {
  const auto* q = queries::findQuery(key);
  if (q == nullptr) return base::Fail("no query " + std::string(key));
  return (*q)(logging::Context::Background(), ReportSchema::get().db(), fbID, start, end, config);
}

// Each query refuses its configuration with a message that starts with `want`.
struct Refusal {
  const char* key;
  const char* config;
  const char* want;
};
inline void expectRefused(int64_t fbID, const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                          std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    auto rows = run(c.key, fbID, start, end, c.config);
    ASSERT_FALSE(rows) << c.key << " " << c.config;
    EXPECT_TRUE(rows.error().message.starts_with(c.want)) << c.key << ": " << rows.error().message;
  }
}

// Rows as JSON text, for whole-result comparisons (integer and float values print apart: 1 and 1.0).
inline std::string rowsText(const queries::ReportRows& rows) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : rows) a.push_back(queries::rowJSON(r));
  return a.dump();
}

}  // namespace reportfixture
