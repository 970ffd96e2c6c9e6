#pragma once
// Pieces of the database layer shared between its own files and its tests; not for other subsystems.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "database/database.h"

namespace database {

// A DATE, DATETIME or TIMESTAMP value as the server sent it (UTC wall time).
struct DateTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
};

struct Cell {
  std::variant<std::monostate, int64_t, uint64_t, double, std::string, DateTime> v;
};

// The rows of one query, row after row in one array: row r's cells are cells[r * width ...].
class ResultSet {
 public:
  std::vector<std::string> columns;
  std::vector<Cell> cells;

  size_t width() const { return columns.size(); }
  size_t rowCount() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
};

namespace internal {

// ---- TLS mode ---------------------------------------------------------------------------------
inline constexpr std::string_view kTLSVerified = "true";
inline constexpr std::string_view kTLSDisabled = "false";
inline constexpr std::string_view kTLSCustomCA = "rds-custom-tls";

struct TLSSetup {
  std::string param;   // one of the three modes above; goes into every data source name
  std::string caFile;  // the trusted roots for kTLSCustomCA
  std::string notice;  // the line written to standard error, if any
};
// Decides the mode from DB_TLS_DISABLED and RDS_CA_CERT_PATH. The error's message is the text the
// process stops with.
base::Result<TLSSetup> tlsSetupFromEnv();
// tlsSetupFromEnv, writing the notice to standard error; on error writes it and exits with 1.
TLSSetup initTLSOrExit();
// The mode fixed at start-up.
const TLSSetup& tlsSetup();
// Number of well-formed PEM "CERTIFICATE" blocks in text.
int countPEMCertificates(std::string_view text);

// ---- Settings ---------------------------------------------------------------------------------
struct PoolEnv {
  const char* user;
  const char* pass;
  const char* url;
  const char* schema;
};
inline constexpr PoolEnv kMainEnv{"OSTREVAN_DB_USER", "OSTREVAN_DB_PASS", "OSTREVAN_DB_URL",
                                  "OSTREVAN_DB_SCHEMA"};
inline constexpr PoolEnv kReadEnv{"OSTREVAN_READ_DB_USER", "OSTREVAN_READ_DB_PASS",
                                  "OSTREVAN_READ_DB_URL", "OSTREVAN_READ_DB_SCHEMA"};
inline constexpr PoolEnv kReportEnv{"REPORT_DB_USER", "REPORT_DB_PASS", "REPORT_DB_URL",
                                    "REPORT_DB_SCHEMA"};

std::string dataSourceName(std::string_view user, std::string_view pass, std::string_view address,
                           std::string_view schema, std::string_view tls);
// The pool's data source name; the error names the first unset variable (password, user,
// address, schema). The result holds the password: never log it.
base::Result<std::string> dataSourceNameFromEnv(const PoolEnv& env, std::string_view tls);

struct ConnectSettings {
  std::string user;
  std::string password;
  bool unixSocket = false;
  std::string host;        // tcp
  unsigned port = 3306;    // tcp
  std::string socketPath;  // unix
  std::string schema;
  std::string tls;  // a TLSSetup::param
};
base::Result<ConnectSettings> parseDataSourceName(std::string_view dsn);

// Time limits of a pool's calls, so that a server that stops answering fails the callers instead
// of holding them (and the request workers) for as long as it is away.
struct PoolLimits {
  std::chrono::seconds connect{5};  // connecting, TLS and the login exchange, each step
  std::chrono::seconds io{5};       // waiting to send a command, and for each part of its answer
  std::chrono::milliseconds wait{5000};  // for a free connection while all are in use
};

// A pool of at most maxOpen connections, keeping up to maxIdle idle ones, each replaced once it
// is lifetime old. Connects on first use only.
std::unique_ptr<DB> newPool(ConnectSettings settings, int maxOpen, int maxIdle,
                            std::chrono::seconds lifetime, PoolLimits limits = {});

// Forgets the opened pools (they stay alive for pointers already handed out), so that a test can
// exercise first-use behaviour again.
void resetPoolsForTest();

}  // namespace internal
}  // namespace database
