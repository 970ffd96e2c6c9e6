// Pool settings from the environment, and the data source name that carries them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "database/internal.h"
#include "observability/logging/logging.h"

namespace database::internal {
namespace {

// A whole number of seconds from 1 to 86400, or none.
std::optional<int64_t> limitSeconds(std::string_view text) {
  // The conversion accepts no leading space or plus sign, and the end check refuses trailing text.
  // "30" gives 30, while "30s", " 30", "0", "86401" and a number too large for int64_t all give
  // none.
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) return std::nullopt;
  return seconds;
}

// An unset variable and one set to nothing look the same to callers. The view points into the
// process environment, so it holds only until that variable is changed.
std::string_view envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

base::Error invalid(std::string_view why) {
  return base::Error(fmt::format("invalid DSN: {}", why), "config");
}

// "host:port", "[v6]:port" or "host" (the MySQL port then).
base::Status parseTCPAddress(std::string_view addr, ConnectSettings& out) {
  // The default also guards the front() call below, which is undefined on an empty view.
  if (addr.empty()) addr = "127.0.0.1:3306";
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid("missing ']' in address"));
    // For "[::1]:3307" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest is ":3307".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(invalid("unexpected text after ']'"));
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits host from port, so an IPv6 address has to come in brackets; its own
    // last colon would otherwise be taken for the separator.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(invalid("missing host in address"));
  out.host = std::string(host);
  // Both "db" and "db:" arrive here with an empty port and leave out.port at its initial value.
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number from 1 to 65535, so "3306x", "0" and "70000" are refused.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return std::unexpected(invalid(fmt::format("invalid port \"{}\"", port)));
    }
    out.port = p;
  }
  return {};
}

}  // namespace

// The parts are joined as they are, without escaping. The address brings its own network wrapper,
// as in "tcp(db:3306)", and the user must not contain ':', because parseDataSourceName ends the
// user at the first one.
std::string dataSourceName(std::string_view user, std::string_view pass, std::string_view address,
                           std::string_view schema, std::string_view tls) {
  return fmt::format("{}:{}@{}/{}?parseTime=true&tls={}", user, pass, address, schema, tls);
}

base::Result<std::string> dataSourceNameFromEnv(const PoolEnv& env, std::string_view tls) {
  // The first empty variable in this order is the one reported. The message gives the variable's
  // name and never a value.
  for (const char* name : {env.pass, env.user, env.url, env.schema}) {
    if (envValue(name).empty()) {
      return base::Fail(fmt::format("enviroment variable {} is not set", name), "config");
    }
  }
  return dataSourceName(envValue(env.user), envValue(env.pass), envValue(env.url),
                        envValue(env.schema), tls);
}

// user:password@net(address)/schema?params. The last '/' starts the schema and the last '@'
// before it ends the password, so passwords may contain ':', '@' and '/'.
base::Result<ConnectSettings> parseDataSourceName(std::string_view dsn) {
  ConnectSettings out;
  size_t slash = dsn.rfind('/');
  // A unix socket path has slashes too; the schema's slash is the one after the address.
  if (size_t close = dsn.rfind(')'); close != std::string_view::npos && slash < close) {
    // In "u:p@unix(/run/m.sock)" the last slash lies inside the parentheses. Searching again from
    // ')' finds none, so the missing schema is reported instead of "m.sock)" being taken for it.
    slash = dsn.find('/', close);
  }
  if (slash == std::string_view::npos) {
    return std::unexpected(invalid("missing the slash separating the database name"));
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  // "u:p@ss@tcp(db)/fb" splits at the second '@', which leaves "u:p@ss" as credentials. Without
  // any '@' the whole head is the address and the user stays empty.
  size_t at = head.rfind('@');
  std::string_view creds = at == std::string_view::npos ? std::string_view() : head.substr(0, at);
  std::string_view netAddr = at == std::string_view::npos ? head : head.substr(at + 1);
  // The first colon ends the user, so later ones belong to the password.
  if (size_t colon = creds.find(':'); colon != std::string_view::npos) {
    out.user = std::string(creds.substr(0, colon));
    out.password = std::string(creds.substr(colon + 1));
  } else {
    out.user = std::string(creds);
  }

  std::string_view net = "tcp";
  std::string_view addr = netAddr;
  if (size_t open = netAddr.find('('); open != std::string_view::npos) {
    if (netAddr.back() != ')') {
      return std::unexpected(invalid("network address not terminated (missing closing brace)"));
    }
    net = netAddr.substr(0, open);
    // The 2 stands for both parentheses: "tcp(db:3306)" has 12 characters with '(' at 3, so 12 - 3
    // - 2 = 7 characters, "db:3306", remain.
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  }
  if (net == "unix") {
    if (addr.empty()) return std::unexpected(invalid("missing socket path"));
    out.unixSocket = true;
    out.socketPath = std::string(addr);
  } else if (net == "tcp" || net == "tcp4" || net == "tcp6") {
    if (auto s = parseTCPAddress(addr, out); !s) return std::unexpected(s.error());
  } else {
    return std::unexpected(invalid(fmt::format("unknown network {}", net)));
  }

  size_t question = tail.find('?');
  // Without a '?' the position is npos, and substr then takes the whole tail as the schema.
  out.schema = std::string(tail.substr(0, question));
  out.tls = std::string(kTLSDisabled);
  if (question != std::string_view::npos) {
    std::string_view params = tail.substr(question + 1);
    // Each round cuts off one pair up to the next '&'. Keys other than tls are passed over, and
    // when tls is repeated the last value counts.
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (key == "tls") {
        if (value != kTLSVerified && value != kTLSDisabled && value != kTLSCustomCA) {
          return std::unexpected(invalid(fmt::format("unknown TLS config name \"{}\"", value)));
        }
        out.tls = std::string(value);
      }
      // parseTime=true is how every pool reads time columns; nothing to switch.
    }
  }
  return out;
}

// The environment's read limit replaces the default, and the test setting, applied last, overrides
// both. An unusable read limit is logged and the default kept; an unusable test value changes
// nothing.
PoolLimits poolLimitsFromEnv(const PoolEnv& env) {
  PoolLimits limits;
  limits.io = std::chrono::seconds(env.defaultReadLimitSeconds);
  if (std::string_view v = envValue(env.readLimit); !v.empty()) {
    if (auto seconds = limitSeconds(v)) {
      limits.io = std::chrono::seconds(*seconds);
    } else {
      logging::Warn(logging::Context::Background(),
                    "Database read limit is not a whole number of seconds from 1 to 86400; using the default",
                    "setting", std::string(env.readLimit), "default_seconds", int64_t{env.defaultReadLimitSeconds});
    }
  }
  // Tests that hold the database up on purpose (a locked table, a row lock another instance waits
  // on) set FB_TEST_DB_WAIT_LIMIT_SECONDS: the pools then wait that long for a free connection and
  // for each part of an answer, so that the hold lasts until the test lets go, however slowly a
  // loaded machine gets there.
  if (std::string_view v = envValue("FB_TEST_DB_WAIT_LIMIT_SECONDS"); !v.empty()) {
    if (auto seconds = limitSeconds(v)) {
      limits.io = std::chrono::seconds(*seconds);
      limits.wait = std::chrono::seconds(*seconds);
    }
  }
  return limits;
}

// Takes off a tenth, but at most one second, so that the server's limit falls before io: 5 s
// becomes 4500 ms and 30 s becomes 29000 ms.
std::chrono::milliseconds statementLimit(std::chrono::seconds io) {
  const std::chrono::milliseconds whole = io;
  return whole - std::min<std::chrono::milliseconds>(whole / 10, std::chrono::seconds(1));
}

std::string sessionInitSQL(const PoolLimits& limits) {
  const auto ms = statementLimit(limits.io).count();
  return fmt::format("SET time_zone='+00:00' /*M!, max_statement_time={}.{:03} */", ms / 1000, ms % 1000);
}

// The counterpart of sessionInitSQL for MySQL servers. An empty result means there is no statement
// to run: for MariaDB, for a version that can't be read, and for a MySQL too old to know the
// variable.
std::string mysqlStatementLimitSQL(std::string_view serverVersion, const PoolLimits& limits) {
  if (serverVersion.find("MariaDB") != std::string_view::npos) return {};
  // "major.minor.patch..." of a MySQL server; max_execution_time came with 5.7.8.
  unsigned major = 0, minor = 0, patch = 0;
  const char* p = serverVersion.data();
  const char* end = p + serverVersion.size();
  for (unsigned* part : {&major, &minor, &patch}) {
    auto [next, ec] = std::from_chars(p, end, *part);
    if (ec != std::errc{}) return {};
    p = next;
    // Only major and minor need a dot after them, so text behind the patch number is ignored:
    // "8.0.36-log" reads as 8, 0, 36, while "5.7" gives no statement.
    if (part != &patch) {
      if (p == end || *p != '.') return {};
      ++p;
    }
  }
  // Tuples compare from the left, so 8.0.0 passes on its major number although its minor is below
  // 7, and 5.7.7 does not pass.
  if (std::tuple(major, minor, patch) < std::tuple(5u, 7u, 8u)) return {};
  // This variable counts in milliseconds, so the limit goes in undivided.
  return fmt::format("SET SESSION max_execution_time={}", statementLimit(limits.io).count());
}

}  // namespace database::internal
