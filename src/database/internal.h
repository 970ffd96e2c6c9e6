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
#include "base/steady_clock.h"
#include "database/database.h"

namespace database {

// A DATE, DATETIME or TIMESTAMP value as the server sent it (UTC wall time).
struct DateTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
};

// One fetched column value, 16 bytes. A text points into the bytes of its result set, which live
// as long as the set.
struct Cell {
 public:
  enum class Kind : uint8_t { Null, Int, Uint, Double, Text, Time };

  Cell() : i_(0) {}
  static Cell Int(int64_t v) {
    Cell c(Kind::Int);
    c.i_ = v;
    return c;
  }
  static Cell Uint(uint64_t v) {
    Cell c(Kind::Uint);
    c.u_ = v;
    return c;
  }
  static Cell Double(double v) {
    Cell c(Kind::Double);
    c.d_ = v;
    return c;
  }
  // text must outlive the cell (its result set's bytes).
  static Cell Text(const char* text, uint32_t size) {
    Cell c(Kind::Text);
    c.text_ = text;
    c.size_ = size;
    return c;
  }
  static Cell Time(const DateTime& t) {
    Cell c(Kind::Time);
    c.time_ = {static_cast<int16_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
               static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second)};
    c.size_ = static_cast<uint32_t>(t.microsecond);
    return c;
  }

  Kind kind() const { return kind_; }
  int64_t asInt() const { return i_; }
  uint64_t asUint() const { return u_; }
  double asDouble() const { return d_; }
  std::string_view asText() const { return {text_, size_}; }
  DateTime asTime() const {
    return {time_.year, time_.month, time_.day, time_.hour, time_.minute, time_.second, size_};
  }

 private:
  explicit Cell(Kind k) : i_(0), kind_(k) {}
  struct WallTime {  // a DATETIME's fields (years 0-9999), the microseconds in size_
    int16_t year;
    uint8_t month, day, hour, minute, second;
  };
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* text_;
    WallTime time_;
  };
  uint32_t size_ = 0;  // a text's length, a time's microseconds
  Kind kind_ = Kind::Null;
};
static_assert(sizeof(Cell) == 16);

// Storage for the texts of one result set: a few large blocks, so that a cell's text never moves.
class TextArena {
 public:
  // Room for at least n more bytes in one block (the stored rows' size, when it is known).
  void reserve(size_t n);
  // A copy of the bytes, or a fixed empty text for none.
  const char* copy(const char* p, size_t n);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t blockSizeHint_ = 0;
};

// The rows of one query, row after row in one array: row r's cells are cells[r * width ...].
class ResultSet {
 public:
  // Shared with the other results of the same kept statement while its columns stay the same.
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Cell> cells;
  TextArena texts;

  size_t width() const { return columns ? columns->size() : 0; }
  size_t rowCount() const { return width() == 0 ? 0 : cells.size() / width(); }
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
  const char* readLimit;  // whole seconds a statement may run (PoolLimits::io)
  int defaultReadLimitSeconds;
};
// A request's statements on the main and read pools; the report pool's run whole reports.
inline constexpr PoolEnv kMainEnv{"OSTREVAN_DB_USER",   "OSTREVAN_DB_PASS",
                                  "OSTREVAN_DB_URL",    "OSTREVAN_DB_SCHEMA",
                                  "OSTREVAN_DB_READ_LIMIT_SECONDS", 5};
inline constexpr PoolEnv kReadEnv{"OSTREVAN_READ_DB_USER",   "OSTREVAN_READ_DB_PASS",
                                  "OSTREVAN_READ_DB_URL",    "OSTREVAN_READ_DB_SCHEMA",
                                  "OSTREVAN_READ_DB_READ_LIMIT_SECONDS", 30};
inline constexpr PoolEnv kReportEnv{"REPORT_DB_USER",   "REPORT_DB_PASS", "REPORT_DB_URL", "REPORT_DB_SCHEMA",
                                    "REPORT_DB_READ_LIMIT_SECONDS", 120};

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
  // Waiting to send a command, and for each part of its answer. The server stops a statement a
  // little before (statementLimit), so that one the client gives up on does not run on there.
  std::chrono::seconds io{5};
  std::chrono::milliseconds wait{5000};  // for a free connection while all are in use
  // The clock a waiter's time in the queue is read from for the hand-off (base::HandOffQueue);
  // null for the machine's. Tests give one they move themselves.
  const base::SteadyClock* handOffClock = nullptr;
};

// The pool's limits from its settings: io from env.readLimit (a whole number of seconds, 1 to 86400;
// unset, or anything else with a warning, the pool's default); FB_TEST_DB_WAIT_LIMIT_SECONDS, when
// set, gives io and wait for every pool.
PoolLimits poolLimitsFromEnv(const PoolEnv& env);

// How long the server lets one statement of a session run (MariaDB's max_statement_time): a little
// under the client's wait, a tenth of it and at most a second, so that the server's error arrives
// before the client gives up on the connection.
std::chrono::milliseconds statementLimit(std::chrono::seconds io);
// The session's first statement: UTC, and on MariaDB the statement limit (other servers skip that
// part, written as a MariaDB-only comment).
std::string sessionInitSQL(const PoolLimits& limits);
// The statement limit on a MySQL server, which has no max_statement_time: its max_execution_time
// (milliseconds, read-only SELECTs only), sent once the session is open. Empty for MariaDB, whose
// limit the first statement already set, and for a server too old to have it.
std::string mysqlStatementLimitSQL(std::string_view serverVersion, const PoolLimits& limits);

// A pool of at most maxOpen connections, keeping up to maxIdle idle ones, each replaced once it
// is lifetime old. Connects on first use only.
std::unique_ptr<DB> newPool(ConnectSettings settings, int maxOpen, int maxIdle,
                            std::chrono::seconds lifetime, PoolLimits limits = {});

// Forgets the opened pools (they stay alive for pointers already handed out), so that a test can
// exercise first-use behaviour again.
void resetPoolsForTest();

}  // namespace internal
}  // namespace database
