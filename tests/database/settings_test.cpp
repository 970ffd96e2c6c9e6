// Pool settings, the data source name, the TLS mode, and how pools open (once, with fallback).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/internal.h"
#include "support/schema.h"

namespace {

namespace internal = database::internal;

// Sets or unsets variables for one scope and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string captured(auto&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

void setAll(ScopedEnv& env, const internal::PoolEnv& names) {
  env.Set(names.user, "u");
  env.Set(names.pass, "p");
  env.Set(names.url, "tcp(127.0.0.1:1)");
  env.Set(names.schema, "s");
}

// ---- Settings ----------------------------------------------------------------------------------

TEST(PoolSettings, FirstMissingVariableInOrderPasswordUserAddressSchema) {
  struct Pool {
    const char* name;
    const internal::PoolEnv& env;
    base::Status (*connect)();
  };
  const Pool pools[] = {{"main", internal::kMainEnv, database::connectToDB},
                        {"read", internal::kReadEnv, database::ConnectToReadDB},
                        {"report", internal::kReportEnv, database::connectToReportDB}};
  struct Case {
    const char* name;
    std::vector<const char* internal::PoolEnv::*> unset;
    std::vector<const char* internal::PoolEnv::*> empty;
    const char* internal::PoolEnv::*want;
  };
  using E = internal::PoolEnv;
  const Case cases[] = {
      {"password and user unset", {&E::pass, &E::user}, {}, &E::pass},
      {"user unset", {&E::user}, {}, &E::user},
      {"address unset", {&E::url}, {}, &E::url},
      {"schema unset", {&E::schema}, {}, &E::schema},
      {"all unset", {&E::pass, &E::user, &E::url, &E::schema}, {}, &E::pass},
      {"address empty, schema unset", {&E::schema}, {&E::url}, &E::url},
  };
  for (const Pool& pool : pools) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pool.name) + ": " + c.name);
      ScopedEnv env;
      setAll(env, pool.env);
      for (auto field : c.unset) env.Unset(pool.env.*field);
      for (auto field : c.empty) env.Set(pool.env.*field, "");
      base::Status got;
      captured([&] { got = pool.connect(); });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, std::string("enviroment variable ") + pool.env.*c.want + " is not set");
      auto dsn = internal::dataSourceNameFromEnv(pool.env, "true");
      ASSERT_FALSE(dsn);
      EXPECT_EQ(dsn.error().message, got.error().message);
    }
  }
}

TEST(PoolSettings, DataSourceNameFromEnv) {
  ScopedEnv env;
  env.Set("OSTREVAN_DB_USER", "fb");
  env.Set("OSTREVAN_DB_PASS", "s3cret");
  env.Set("OSTREVAN_DB_URL", "tcp(10.0.0.7:3306)");
  env.Set("OSTREVAN_DB_SCHEMA", "foodbank");
  auto dsn = internal::dataSourceNameFromEnv(internal::kMainEnv, "rds-custom-tls");
  ASSERT_TRUE(dsn) << dsn.error().message;
  EXPECT_EQ(*dsn, "fb:s3cret@tcp(10.0.0.7:3306)/foodbank?parseTime=true&tls=rds-custom-tls");
}

// Each pool's read limit: its default, a setting that names a whole number of seconds, anything
// else ignored; the test override wins for every pool. The server's statement limit stays a little
// under it.
TEST(PoolSettings, ReadLimitsPerPoolAndTheServersStatementLimit) {
  struct Case {
    const internal::PoolEnv& env;
    const char* value;  // null: unset
    int64_t io;
  };
  const Case cases[] = {
      {internal::kMainEnv, nullptr, 5},    {internal::kReadEnv, nullptr, 30}, {internal::kReportEnv, nullptr, 120},
      {internal::kReportEnv, "300", 300},  {internal::kMainEnv, "1", 1},      {internal::kMainEnv, "86400", 86400},
      {internal::kMainEnv, "0", 5},        {internal::kMainEnv, "86401", 5},  {internal::kReadEnv, "2.5", 30},
      {internal::kReadEnv, " 7", 30},      {internal::kReportEnv, "x", 120},  {internal::kReportEnv, "-3", 120},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Unset("FB_TEST_DB_WAIT_LIMIT_SECONDS");
    if (c.value != nullptr) {
      env.Set(c.env.readLimit, c.value);
    } else {
      env.Unset(c.env.readLimit);
    }
    const auto limits = internal::poolLimitsFromEnv(c.env);
    EXPECT_EQ(limits.io.count(), c.io) << c.env.readLimit << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(limits.wait, std::chrono::milliseconds(5000));
  }
  {
    ScopedEnv env;
    env.Set(internal::kReportEnv.readLimit, "30");
    env.Set("FB_TEST_DB_WAIT_LIMIT_SECONDS", "600");
    const auto limits = internal::poolLimitsFromEnv(internal::kReportEnv);
    EXPECT_EQ(limits.io.count(), 600);
    EXPECT_EQ(limits.wait, std::chrono::seconds(600));
  }
  const std::pair<int64_t, int64_t> limits[] = {{1, 900}, {5, 4500}, {10, 9000}, {120, 119000}, {600, 599000}};
  for (auto [io, ms] : limits) EXPECT_EQ(internal::statementLimit(std::chrono::seconds(io)).count(), ms) << io;
  EXPECT_EQ(internal::sessionInitSQL({.io = std::chrono::seconds(5)}),
            "SET time_zone='+00:00' /*M!, max_statement_time=4.500 */");
  EXPECT_EQ(internal::sessionInitSQL({.io = std::chrono::seconds(120)}),
            "SET time_zone='+00:00' /*M!, max_statement_time=119.000 */");
}

// MySQL has no max_statement_time; its own limit is sent after the connect, and never to MariaDB.
TEST(PoolLimits, MySQLStatementLimitFollowsTheServerVersion) {
  const internal::PoolLimits limits{.io = std::chrono::seconds(5)};
  const std::pair<const char*, const char*> cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", ""},
      {"5.5.5-10.6.12-MariaDB-log", ""},
      {"8.0.36", "SET SESSION max_execution_time=4500"},
      {"8.4.0-commercial", "SET SESSION max_execution_time=4500"},
      {"5.7.8-log", "SET SESSION max_execution_time=4500"},
      {"5.7.7", ""},
      {"5.6.51", ""},
      {"", ""},
      {"garbage", ""},
      {"8.", ""},
  };
  for (auto [version, want] : cases) EXPECT_EQ(internal::mysqlStatementLimitSQL(version, limits), want) << version;
  EXPECT_EQ(internal::mysqlStatementLimitSQL("8.0.36", {.io = std::chrono::seconds(120)}),
            "SET SESSION max_execution_time=119000");
}

TEST(DataSourceName, Parse) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string wantError;  // empty: success
    internal::ConnectSettings want;
  };
  auto tcp = [](std::string user, std::string pass, std::string host, unsigned port, std::string schema,
                std::string tls) {
    internal::ConnectSettings s;
    s.user = std::move(user);
    s.password = std::move(pass);
    s.host = std::move(host);
    s.port = port;
    s.schema = std::move(schema);
    s.tls = std::move(tls);
    return s;
  };
  internal::ConnectSettings sock;
  sock.user = "fb";
  sock.password = "pw";
  sock.unixSocket = true;
  sock.socketPath = "/run/mysqld/mysqld.sock";
  sock.schema = "foodbank";
  sock.tls = "false";
  const Case cases[] = {
      {"tcp", internal::dataSourceName("fb", "pw", "tcp(127.0.0.1:23306)", "foodbank", "false"), "",
       tcp("fb", "pw", "127.0.0.1", 23306, "foodbank", "false")},
      {"tcp without port", internal::dataSourceName("fb", "pw", "tcp(db.internal)", "foodbank", "true"), "",
       tcp("fb", "pw", "db.internal", 3306, "foodbank", "true")},
      {"ipv6", internal::dataSourceName("fb", "pw", "tcp([::1]:3307)", "foodbank", "true"), "",
       tcp("fb", "pw", "::1", 3307, "foodbank", "true")},
      {"bare host:port", internal::dataSourceName("fb", "pw", "10.1.2.3:3308", "foodbank", "rds-custom-tls"), "",
       tcp("fb", "pw", "10.1.2.3", 3308, "foodbank", "rds-custom-tls")},
      {"password with separators", internal::dataSourceName("fb", "p@ss:w/rd", "tcp(h:1)", "x", "true"), "",
       tcp("fb", "p@ss:w/rd", "h", 1, "x", "true")},
      {"unix socket", internal::dataSourceName("fb", "pw", "unix(/run/mysqld/mysqld.sock)", "foodbank", "false"), "",
       sock},
      {"unterminated address", internal::dataSourceName("fb", "pw", "tcp(127.0.0.1:3306", "foodbank", "true"),
       "invalid DSN: network address not terminated (missing closing brace)", {}},
      {"unknown network", internal::dataSourceName("fb", "pw", "udp(1.2.3.4:5)", "foodbank", "true"),
       "invalid DSN: unknown network udp", {}},
      {"bad port", internal::dataSourceName("fb", "pw", "tcp(h:port)", "foodbank", "true"),
       "invalid DSN: invalid port \"port\"", {}},
      {"unknown tls name", internal::dataSourceName("fb", "pw", "tcp(h:1)", "foodbank", "custom"),
       "invalid DSN: unknown TLS config name \"custom\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::parseDataSourceName(c.dsn);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->unixSocket, c.want.unixSocket);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->socketPath, c.want.socketPath);
    EXPECT_EQ(got->schema, c.want.schema);
    EXPECT_EQ(got->tls, c.want.tls);
  }
}

TEST(PoolSettings, BadAddressFailsAtOpeningWithoutConnecting) {
  ScopedEnv env;
  setAll(env, internal::kReportEnv);
  env.Set("REPORT_DB_URL", "tcp(127.0.0.1:3306");
  base::Status got;
  captured([&] { got = database::connectToReportDB(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid DSN: network address not terminated (missing closing brace)");
}

// ---- TLS mode ----------------------------------------------------------------------------------

// A self-signed certificate made for these tests.
constexpr const char* kCertPEM = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASOgAwIBAgIUbpwgjFQhb7PsjrsdGTUDx1DaAawwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJZmJ0ZXN0LWNhMB4XDTI2MTIxNTAzNDQyN1oXDTM2MTIxMjAz
NDQyN1owFDESMBAGA1UEAwwJZmJ0ZXN0LWNhMFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAE2P6OtZCWs9Dlt+HVvP0PEh3Erq2qInlc+KMDv1iT6CjHGBBlAMwhghul
MQx0/1sehp21QQtHZ5WBYM37ptsxoqNTMFEwHQYDVR0OBBYEFJWCblvhPeqPNq0F
rI/sSHwlrgfOMB8GA1UdIwQYMBaAFJWCblvhPeqPNq0FrI/sSHwlrgfOMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAP7mfSQ4Csah8ZpAo7IfguXl
XTcO44ryx8dxrp6ff41iAiEAqCjhs4d1E8tfSmHimBDoetkIBoezD2iNPeS0qWOg
GUA=
-----END CERTIFICATE-----
)";

std::string writeTempFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

TEST(PEMCertificates, Count) {
  std::string body = std::string(kCertPEM);
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"one certificate", body, 1},
      {"two certificates with text around", "bundle\n" + body + "\n# next\n" + body, 2},
      {"not PEM", "this is not a certificate\n", 0},
      {"private key block", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", 0},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0},
      {"base64 of text", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n", 0},
      {"unterminated", "-----BEGIN CERTIFICATE-----\nMIIBfjCCASOgAwIBAgIU\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::countPEMCertificates(c.text), c.want) << c.name;
}

TEST(TLSMode, FromEnvironment) {
  const std::string cert = writeTempFile("fb_ca_ok.pem", kCertPEM);
  const std::string notPEM = writeTempFile("fb_ca_bad.pem", "not a certificate\n");
  const std::string missing = "/nonexistent/fb-ca.pem";
  struct Case {
    const char* name;
    std::optional<std::string> disabled;
    std::optional<std::string> caPath;
    std::string wantParam;  // empty: the process would stop
    std::string wantText;   // the notice, or the error
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "true", ""},
      {"disabled", "true", std::nullopt, "false", "WARNING: DB TLS is disabled via DB_TLS_DISABLED"},
      {"disabled ignores the CA path", "true", missing, "false", "WARNING: DB TLS is disabled via DB_TLS_DISABLED"},
      {"True does not disable", "True", std::nullopt, "true", ""},
      {"1 does not disable", "1", std::nullopt, "true", ""},
      {"false", "false", std::nullopt, "true", ""},
      {"True with a bad CA file still reads it", "True", notPEM, "", "Failed to append RDS CA cert to pool"},
      {"custom CA", std::nullopt, cert, "rds-custom-tls", "RDS TLS config registered from " + cert},
      {"CA file without a certificate", std::nullopt, notPEM, "", "Failed to append RDS CA cert to pool"},
      {"CA file missing", std::nullopt, missing, "",
       "Failed to read RDS CA cert at " + missing + ": open " + missing + ": No such file or directory"},
      {"empty CA path", std::nullopt, "", "true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.disabled) {
      env.Set("DB_TLS_DISABLED", *c.disabled);
    } else {
      env.Unset("DB_TLS_DISABLED");
    }
    if (c.caPath) {
      env.Set("RDS_CA_CERT_PATH", *c.caPath);
    } else {
      env.Unset("RDS_CA_CERT_PATH");
    }
    auto got = internal::tlsSetupFromEnv();
    if (c.wantParam.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.wantText);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->param, c.wantParam);
    EXPECT_EQ(got->notice, c.wantText);
    EXPECT_EQ(got->caFile, c.wantParam == "rds-custom-tls" ? cert : "");
  }
  std::filesystem::remove(cert);
  std::filesystem::remove(notPEM);
}

TEST(TLSModeDeathTest, CAFileWithoutCertificateStopsTheProcess) {
  const std::string notPEM = writeTempFile("fb_ca_death.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EXIT(
      {
        unsetenv("DB_TLS_DISABLED");
        setenv("RDS_CA_CERT_PATH", notPEM.c_str(), 1);
        internal::initTLSOrExit();
      },
      testing::ExitedWithCode(1), "Failed to append RDS CA cert to pool");
  std::filesystem::remove(notPEM);
}

// ---- Opening the pools ---------------------------------------------------------------------------

class PoolOpening : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("database");
    if (!schema) GTEST_SKIP() << schema.error().message;
    internal::resetPoolsForTest();
  }
  void TearDown() override { internal::resetPoolsForTest(); }
};

TEST_F(PoolOpening, ReadFallsBackToMainAndLogsEachTime) {
  ScopedEnv env;
  for (const char* name : {internal::kReadEnv.user, internal::kReadEnv.pass, internal::kReadEnv.url,
                           internal::kReadEnv.schema}) {
    env.Unset(name);
  }
  auto main = database::GetDB(false);
  ASSERT_TRUE(main) << main.error().message;
  std::vector<base::Result<database::DB*>> reads;
  std::string out = captured([&] {
    reads.push_back(database::GetDB(true));
    reads.push_back(database::GetDB(true));
  });
  for (auto& r : reads) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *main);
  }
  EXPECT_EQ(countOf(out, "Error getting read DB, falling back to main. Error enviroment variable "
                         "OSTREVAN_READ_DB_PASS is not set"),
            2)
      << out;
  EXPECT_TRUE((*reads[0])->Ping()) << "the fallback pool works";
}

TEST_F(PoolOpening, ReadPoolIsItsOwnWhenConfigured) {
  auto main = database::GetDB(false);
  ASSERT_TRUE(main) << main.error().message;
  base::Result<database::DB*> read;
  std::string out = captured([&] { read = database::GetDB(true); });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(*read, *main);
  EXPECT_EQ(out.find("falling back"), std::string::npos) << out;
  EXPECT_TRUE((*read)->Ping());
  auto again = database::GetDB(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST_F(PoolOpening, ReportPoolOpensOnceForConcurrentCallersAndLogs) {
  std::vector<base::Result<database::DB*>> got(8);
  std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&g] { g = database::GetReportDB(); });
    for (auto& t : threads) t.join();
  });
  std::set<database::DB*> distinct;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message;
    distinct.insert(*g);
  }
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(countOf(out, "Connecting to report DB, loading ENV variables"), 1) << out;
  EXPECT_EQ(countOf(out, "Connecting to report DB, initiating connection"), 1) << out;
  EXPECT_EQ(countOf(out, "Connected to report DB"), 1) << out;
  int one = 0;
  ASSERT_TRUE((*got[0])->QueryRow("SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);
}

TEST_F(PoolOpening, ReportPoolMissingSettingsLogsOnlyTheFirstLine) {
  ScopedEnv env;
  env.Unset("REPORT_DB_SCHEMA");
  base::Result<database::DB*> got;
  std::string out = captured([&] { got = database::GetReportDB(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "enviroment variable REPORT_DB_SCHEMA is not set");
  EXPECT_EQ(countOf(out, "Connecting to report DB, loading ENV variables"), 1) << out;
  EXPECT_EQ(countOf(out, "initiating connection"), 0) << out;
  // A failed opening leaves the pool empty: with the setting back, the next call opens it.
  env.Set("REPORT_DB_SCHEMA", std::getenv("OSTREVAN_DB_SCHEMA"));
  captured([&] { got = database::GetReportDB(); });
  EXPECT_TRUE(got) << got.error().message;
}

TEST_F(PoolOpening, MainPoolMissingSettingsFailGetDBAndHealthCheck) {
  ScopedEnv env;
  env.Unset("OSTREVAN_DB_PASS");
  env.Unset("OSTREVAN_DB_USER");
  auto db = database::GetDB(false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "enviroment variable OSTREVAN_DB_PASS is not set");
  auto health = database::CheckDatabaseConnection();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message, "enviroment variable OSTREVAN_DB_PASS is not set");
  auto tx = database::GetTx();
  ASSERT_FALSE(tx);
}

TEST_F(PoolOpening, UnreachableServerSurfacesAtFirstUse) {
  ScopedEnv env;
  env.Set("OSTREVAN_DB_URL", "tcp(127.0.0.1:1)");
  auto db = database::GetDB(false);
  ASSERT_TRUE(db) << "opening does not connect: " << db.error().message;
  auto health = database::CheckDatabaseConnection();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, "mysql.client");
  EXPECT_EQ(health.error().code, 2002);  // CR_CONNECTION_ERROR
}

}  // namespace
