/*
 * Finds the reporting views in the database and registers them as data sources, and keeps the
 * Redis client and report bucket given at start. CreateAndUpdateDataSources drives the
 * registration inside one transaction: it lists the views, turns each one's columns into a schema,
 * derives the registered name and inserts the names not found yet. An error on the way rolls the
 * whole pass back. The bucket is empty until InitAdvancedReports has run, and no lock guards it,
 * so that call belongs before other threads read it.
 */
#include "AdvancedReports/advanced_reports.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"

namespace AdvancedReports {
namespace {
std::shared_ptr<core::RedisClient> gRedis;
std::string gReportBucket;
}  // namespace

void InitAdvancedReports(std::shared_ptr<core::RedisClient> client) {
  gRedis = std::move(client);
  const char* bucket = std::getenv("REPORT_S3_BUCKET");
  // getenv gives null for an unset variable, which a std::string must not be built from. Unset and
  // empty both end in the warning, and startup goes on.
  gReportBucket = bucket == nullptr ? "" : bucket;
  if (gReportBucket.empty()) {
    logging::Plain().Print("WARNING: S3 Buckets for reports not set. Var: REPORT_S3_BUCKET\n");
  }
}

const std::string& reportBucket() { return gReportBucket; }

// ---- Data sources ------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const DataSourceSchema& s) {
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  for (const auto& c : s.Columns) {
    // A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
    // keeps the keys in this order.
    cols.push_back({{"name", c.Name},
                    {"type", c.Type},
                    {"queryable", c.Queryable},
                    {"groupable", c.Groupable},
                    {"sortable", c.Sortable},
                    {"filterable", c.Filterable},
                    {"nullable", c.Nullable}});
  }
  j = nlohmann::ordered_json{{"columns", std::move(cols)}};
  if (!s.RequiredPermissions.empty()) j["required_permissions"] = s.RequiredPermissions;
  if (!s.ViewName.empty()) j["viewName"] = s.ViewName;
}

std::string dataSourceColumnType(const std::string& dataType) {
  if (dataType == "int" || dataType == "long") return "int";
  // Times are kept as Unix seconds in 64-bit integers.
  if (dataType == "bigint" || dataType == "datetime") return "unix_time";
  if (dataType == "float" || dataType == "double" || dataType == "decimal") return "float";
  if (dataType == "tinyint") return "bool";
  if (dataType == "varchar" || dataType == "text") return "string";
  // Other types pass through unchanged, so "date" stays "date" and, as case counts, "INT" stays
  // "INT".
  return dataType;
}

std::string dataSourceName(const std::string& viewName) {
  static constexpr std::string_view kSuffix = "DataSource";
  std::string out;
  // The loop header has no increment because the body moves by a whole suffix or by one character.
  // "SalesDataSource" gives "Sales". Text joined by a removal is not looked at again:
  // "DataDataSourceSource" gives "DataSource".
  for (size_t i = 0; i < viewName.size();) {
    if (viewName.compare(i, kSuffix.size(), kSuffix) == 0) {
      i += kSuffix.size();
    } else {
      out.push_back(viewName[i++]);
    }
  }
  return out;
}

// The reporting views live in the schema named FoodBank, whatever the server's own schema is.
constexpr std::string_view kReportViewsSQL =
    "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'FoodBank' AND TABLE_TYPE = 'VIEW' "
    "AND TABLE_NAME LIKE ?";

base::Result<std::vector<std::string>> GetAllDBReportViews(database::Tx& tx) {
  auto rows = tx.Query(kReportViewsSQL, "%DataSource");
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<std::string> {
    std::string name;
    if (auto st = r.Scan(name); !st) return base::Fail(st.error());
    return name;
  });
}

constexpr std::string_view kViewColumnsSQL =
    "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_NAME = ?";

base::Result<std::vector<DataSourceColumn>> GetViewColumnData(const std::string& viewName, database::Tx& tx) {
  auto rows = tx.Query(kViewColumnsSQL, viewName);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<DataSourceColumn> {
    DataSourceColumn c;
    std::string dataType, nullable;
    if (auto st = r.Scan(c.Name, dataType, nullable); !st) return base::Fail(st.error());
    // The flags not set here keep their defaults, so each column starts out queryable, groupable,
    // sortable and filterable.
    c.Type = dataSourceColumnType(dataType);
    c.Nullable = nullable == "YES";
    return c;
  });
}

constexpr std::string_view kDataSourceExistsSQL = "SELECT id FROM report_dataSources WHERE name = ?";

base::Result<bool> ReportDataSources::Exists(database::Tx* tx) {
  database::querier* q = tx;
  if (q == nullptr) {
    auto db = database::GetDB(/*readOnly=*/true);
    if (!db) return base::Fail(db.error());
    q = *db;
  }
  int64_t id = 0;
  auto st = q->QueryRow(kDataSourceExistsSQL, Name).Scan(id);
  if (!st) {
    // No row is the answer "not registered", not a failure; ID is left as it was.
    if (st.error().Is(database::ErrNoRows.kind)) return false;
    return base::Fail(st.error());
  }
  ID = id;
  return true;
}

constexpr std::string_view kInsertDataSourceSQL =
    "INSERT INTO report_dataSources (id, name, enabled, schema_definition) VALUES (?,?,?,?) "
    "ON DUPLICATE KEY UPDATE schema_definition = ?";

base::Status ReportDataSources::Insert(database::Tx* tx) {
  if (tx == nullptr) return base::Fail("No transaction provided");
  const std::string schema = nlohmann::ordered_json(SchemaDefinition).dump();
  // The schema is bound twice, once for the insert and once for the update clause. That clause
  // touches nothing else, so an existing row keeps its enabled flag.
  auto r = tx->Exec(kInsertDataSourceSQL, ID, Name, Enabled, schema, schema);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status CreateAndUpdateDataSources() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Status {
    (void)tx->Rollback();
    // The rollback's own result is dropped so that the caller gets the error that caused it.
    return base::Fail(std::move(e));
  };
  auto views = GetAllDBReportViews(*tx);
  if (!views) return fail(views.error());
  for (const auto& view : *views) {
    auto columns = GetViewColumnData(view, *tx);
    if (!columns) return fail(columns.error());
    // A new source starts disabled. ViewName keeps the full view name, which can't be rebuilt from
    // Name once the suffix is gone.
    ReportDataSources ds{.ID = 0,
                         .Name = dataSourceName(view),
                         .Enabled = false,
                         .SchemaDefinition = {.Columns = std::move(*columns), .RequiredPermissions = {50}, .ViewName = view}};
    // The lookup runs in the same transaction, so it also sees rows inserted earlier in this loop.
    // "ADataSource" and "DataSourceADataSource" both become "A", and the second one is skipped.
    auto exists = ds.Exists(&*tx);
    if (!exists) return fail(exists.error());
    if (*exists) {
      logging::Plain().Print(fmt::format("Data source {} exists, skipping...\n", ds.Name));
      continue;
    }
    logging::Plain().Print(fmt::format("Creating data source {}\n", ds.Name));
    if (auto st = ds.Insert(&*tx); !st) return fail(st.error());
  }
  logging::Plain().Print(fmt::format("Found and updated {} data sources\n", views->size()));
  return tx->Commit();
}

}  // namespace AdvancedReports
