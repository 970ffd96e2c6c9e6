// Fresh schema per test binary, on Connector/C directly so that any test binary can use it.
#include "support/schema.h"

#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace testsupport {
namespace {

// Where and as whom to connect. With unixSocket set, socketPath is used and host and port are
// ignored. url keeps the setting as it was given, for error messages and for pointEnvAt to hand
// on.
struct ServerSettings {
  std::string user, password;
  bool unixSocket = false;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socketPath;
  std::string url;
};

// An unset variable and an empty one both come back as an empty string, which serverSettings
// treats as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// OSTREVAN_DB_URL is "tcp(host:port)", "unix(/path)" or a bare "host:port".
base::Result<ServerSettings> serverSettings() {
  ServerSettings s;
  s.user = env("OSTREVAN_DB_USER");
  s.password = env("OSTREVAN_DB_PASS");
  s.url = env("OSTREVAN_DB_URL");
  if (s.user.empty() || s.password.empty() || s.url.empty()) {
    return base::Fail("database settings absent (OSTREVAN_DB_URL/_USER/_PASS); source .state/services.env");
  }
  std::string addr = s.url;
  // The prefix and the closing parenthesis make six characters: "unix(/run/my.sock)" has 18, so
  // substr(5, 12) leaves "/run/my.sock".
  if (addr.rfind("unix(", 0) == 0 && addr.back() == ')') {
    s.unixSocket = true;
    s.socketPath = addr.substr(5, addr.size() - 6);
    return s;
  }
  if (addr.rfind("tcp(", 0) == 0 && addr.back() == ')') addr = addr.substr(4, addr.size() - 5);
  // "tcp(db:3307)" has become "db:3307" by now, giving host "db" and port 3307. A bare "db" keeps
  // the default port.
  if (size_t colon = addr.rfind(':'); colon != std::string::npos) {
    s.host = addr.substr(0, colon);
    s.port = static_cast<unsigned>(std::strtoul(addr.c_str() + colon + 1, nullptr, 10));
  } else if (!addr.empty()) {
    s.host = addr;
  }
  return s;
}

// Reads the handle's last error, so it must be called before another call on m replaces it and
// before the Connection closes it.
base::Error mysqlError(MYSQL* m, std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, mysql_error(m)), "mysql", static_cast<int>(mysql_errno(m)));
}

// Owns the handle: every early return closes it, also after a failed connect, whose error text is
// still read from it.
struct Connection {
  MYSQL* m = nullptr;
  ~Connection() {
    if (m != nullptr) mysql_close(m);
  }
};

base::Status connect(Connection& c, const ServerSettings& s) {
  // The library's global setup is not thread-safe, and ApplySchema gets here without holding gMu.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  c.m = mysql_init(nullptr);
  if (c.m == nullptr) return base::Fail("mysql_init failed");
  // Named explicitly because the client library would otherwise take host "localhost" to mean the
  // Unix socket.
  unsigned protocol = s.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c.m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(c.m, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");
  unsigned timeout = 10;
  mysql_optionsv(c.m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(c.m, s.unixSocket ? nullptr : s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         nullptr, s.unixSocket ? 0 : s.port, s.unixSocket ? s.socketPath.c_str() : nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    return std::unexpected(mysqlError(c.m, fmt::format("connect to {}", s.url)));
  }
  return {};
}

// Runs text that may hold several statements, reading every result.
base::Status runScript(MYSQL* m, const std::string& sql, std::string_view what) {
  // This return value covers the first statement only. An error in a later one shows up in
  // mysql_next_result below.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(mysqlError(m, what));
  for (;;) {
    // Statements without rows give null here. Rows must still be fetched and freed, or the next
    // command on the connection fails as out of sync.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    int rc = mysql_next_result(m);
    // Negative means no more results, zero that another is ready, positive that a statement
    // failed; those after it do not run.
    if (rc < 0) return {};
    if (rc > 0) return std::unexpected(mysqlError(m, what));
  }
}

// Keeps the name fit for use between backticks: "a-b.c" becomes "a_b_c".
std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') ? c : '_';
  return out;
}

struct Created {
  ServerSettings server;
  std::vector<std::string> schemas;
};
Created* gCreated = nullptr;  // leaked on purpose: read by the exit handler
// Guards gCreated and both name maps.
std::mutex gMu;
// Schemas made by FreshSchema, by the caller's name. The transparent comparator lets find take a
// string_view.
std::map<std::string, std::string, std::less<>> gByName;

// Opens a connection of its own, since those that made the schemas are long closed. A failed drop
// does not stop the rest.
void dropAtExit() {
  if (gCreated == nullptr) return;
  Connection c;
  if (!connect(c, gCreated->server)) return;  // best effort
  for (const std::string& schema : gCreated->schemas) {
    std::string sql = fmt::format("DROP DATABASE IF EXISTS `{}`", schema);
    mysql_real_query(c.m, sql.data(), sql.size());
  }
}

// Gives all three sets of variables the same server and schema, overwriting what was there. The
// url goes back in its original form, so serverSettings can parse it again.
void pointEnvAt(const ServerSettings& s, const std::string& schema) {
  for (const char* prefix : {"OSTREVAN_DB_", "OSTREVAN_READ_DB_", "REPORT_DB_"}) {
    std::string p(prefix);
    setenv((p + "USER").c_str(), s.user.c_str(), 1);
    setenv((p + "PASS").c_str(), s.password.c_str(), 1);
    setenv((p + "URL").c_str(), s.url.c_str(), 1);
    setenv((p + "SCHEMA").c_str(), schema.c_str(), 1);
  }
}

}  // namespace

// Adds a schema the caller made itself to the exit list. False until createSchema has succeeded
// once, as that sets up the list and its handler.
bool DropAtExit(std::string_view schema) {
  std::lock_guard lock(gMu);
  if (gCreated == nullptr) return false;
  gCreated->schemas.emplace_back(schema);
  return true;
}

namespace {

// The database fbtest_<name>_<pid>, made empty, to be dropped at exit.
base::Result<std::string> createSchema(Connection& c, const ServerSettings& server, std::string_view name) {
  // The process id keeps test binaries running side by side apart; a leftover under a reused id is
  // dropped first. The closing USE makes the new database current on c, where applySchemaFiles
  // then runs.
  std::string schema = fmt::format("fbtest_{}_{}", sanitize(name), static_cast<long>(getpid()));
  std::string create = fmt::format(
      "DROP DATABASE IF EXISTS `{0}`; CREATE DATABASE `{0}` CHARACTER SET utf8mb4; "
      "USE `{0}`",
      schema);
  if (auto s = runScript(c.m, create, "create " + schema); !s) return std::unexpected(s.error());
  if (gCreated == nullptr) {
    gCreated = new Created{server, {}};
    std::atexit(dropAtExit);
  }
  gCreated->schemas.push_back(schema);
  return schema;
}

// Every db/schema/*.sql in name order, run on c in its current database.
base::Status applySchemaFiles(Connection& c) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  fs::path dir = fs::path(FB_SOURCE_DIR) / "db" / "schema";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  // Directory order is unspecified. Names compare as text, so "10.sql" runs before "2.sql".
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return base::Fail(fmt::format("read {}", file.string()));
    std::string sql = text.str();
    // The server answers a query with no statement in it with an error, so blank files are
    // skipped.
    if (sql.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    if (auto s = runScript(c.m, sql, file.filename().string()); !s) return std::unexpected(s.error());
  }
  return {};
}

std::map<std::string, std::string, std::less<>> gEmptyByName;

// The database of the name in `made`, or a new one, with the schema applied when `apply`.
base::Result<std::string> madeSchema(std::map<std::string, std::string, std::less<>>& made, std::string_view name,
                                     bool apply) {
  // Held for the whole creation, so a second caller asking for the same name waits and gets the
  // finished schema.
  std::lock_guard lock(gMu);
  if (auto it = made.find(name); it != made.end()) return it->second;
  auto server = serverSettings();
  if (!server) return std::unexpected(server.error());
  Connection c;
  if (auto s = connect(c, *server); !s) return std::unexpected(s.error());
  auto schema = createSchema(c, *server, name);
  if (!schema) return std::unexpected(schema.error());
  if (apply) {
    if (auto s = applySchemaFiles(c); !s) return std::unexpected(s.error());
    pointEnvAt(*server, *schema);
  }
  // Remembered only once everything has succeeded. After a failure in the schema files the next
  // call drops the half-built database and starts over.
  made.emplace(std::string(name), *schema);
  return *schema;
}

}  // namespace

base::Result<std::string> FreshSchema(std::string_view name) { return madeSchema(gByName, name, /*apply=*/true); }

base::Result<std::string> EmptySchema(std::string_view name) { return madeSchema(gEmptyByName, name, /*apply=*/false); }

// Works on an existing schema, leaving the environment and the exit list alone. The session text
// runs first on the same connection, so its settings hold for every schema file.
base::Status ApplySchema(std::string_view schema, std::string_view session) {
  auto server = serverSettings();
  if (!server) return std::unexpected(server.error());
  Connection c;
  if (auto s = connect(c, *server); !s) return std::unexpected(s.error());
  if (auto s = runScript(c.m, fmt::format("USE `{}`", schema), fmt::format("use {}", schema)); !s) return s;
  if (!session.empty()) {
    if (auto s = runScript(c.m, std::string(session), "session settings"); !s) return s;
  }
  return applySchemaFiles(c);
}

}  // namespace testsupport
