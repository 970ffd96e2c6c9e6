// Connections, the pool that hands them out, prepared statements, and transactions.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <strings.h>

#include <fmt/format.h>

#include "base/cancel_scope.h"
#include "base/fiber.h"
#include "base/time_slice.h"
#include "base/tls_ciphers.h"
#include "base/hand_off.h"
#include "base/idle_by_loop.h"
#include "database/internal.h"
#include "observability/logging/logging.h"

namespace database {

using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

std::atomic<QueryObserver> gObserver{nullptr};

// Times one operation and reports it to the observer.
class Observed {
 public:
  Observed(std::string_view op, std::string_view sql, std::string_view schema)
      : op_(op), sql_(sql), schema_(schema), start_(system_clock::now()), steadyStart_(steady_clock::now()) {}
  template <class R>
  R done(R result) {
    if (QueryObserver o = gObserver.load(std::memory_order_acquire)) {
      QueryEvent ev{op_, sql_, schema_, start_, steady_clock::now() - steadyStart_,
                    result ? nullptr : &result.error()};
      o(ev);
    }
    return result;
  }

 private:
  std::string_view op_, sql_, schema_;
  system_clock::time_point start_;
  steady_clock::time_point steadyStart_;
};

void libraryInitOnce() {
  // mysql_init would do this itself, but not safely from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool isClientError(unsigned code) { return (code >= 2000 && code < 3000) || code >= 5000; }

base::Error makeError(unsigned code, const char* sqlstate, const char* message) {
  if (isClientError(code)) return base::Error(message, "mysql.client", static_cast<int>(code));
  return base::Error(fmt::format("Error {} ({}): {}", code, sqlstate, message), "mysql",
                     static_cast<int>(code));
}

// The CA bundles of the common Linux distributions, as the system's trusted roots.
const char* systemCABundle() {
  static const char* const bundle = [] () -> const char* {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') return env;
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      if (std::FILE* f = std::fopen(p, "rb")) {
        std::fclose(f);
        return p;
      }
    }
    return nullptr;
  }();
  return bundle;
}

// ---- Calls that suspend ------------------------------------------------------------------------
// On a coroutine, a Connector/C call runs in its non-blocking form: started, then continued each
// time its socket is ready, with the library's own read, write and connect limits as timers on the
// loop (a limit that passes is handed back to the library, which fails the call as it would when
// blocking). Off a coroutine the plain blocking call runs. An open connection's socket is kept in
// the readiness set of the loop it is used on (kept), so that a wait costs no system call; the
// library only waits after a read or write found nothing to do, as an edge-triggered set needs.
// While connecting, when the socket may still change, each wait arms it once (kept null).
template <class Start, class Cont>
void drive(MYSQL* m, base::fiber::KeptFd* kept, Start&& start, Cont&& cont) {
  int status = start();
  while (status != 0) {
    short events = 0;
    if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    auto deadline = base::fiber::kNoDeadline;
    if (status & MYSQL_WAIT_TIMEOUT) {
      deadline = base::fiber::Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    }
    int ready = 0;
    if (events == 0) {
      base::fiber::SleepUntil(deadline);
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      int got = kept != nullptr ? kept->Wait(events, deadline)
                                : base::fiber::WaitFd(static_cast<int>(mysql_get_socket(m)), events, deadline);
      if (got == 0) {
        ready = MYSQL_WAIT_TIMEOUT;
      } else if (got < 0) {
        ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);  // the I/O reports it
      } else {
        if (got & POLLIN) ready |= (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT));
        if (got & POLLOUT) ready |= (status & MYSQL_WAIT_WRITE);
      }
    }
    status = cont(ready);
  }
}

bool suspends() { return base::fiber::OnFiber(); }

MYSQL* realConnect(MYSQL* m, const char* host, const char* user, const char* pass, const char* db, unsigned port,
                   const char* socket) {
  if (!suspends()) return mysql_real_connect(m, host, user, pass, db, port, socket, 0);
  MYSQL* ret = nullptr;
  drive(m, nullptr, [&] { return mysql_real_connect_start(&ret, m, host, user, pass, db, port, socket, 0); },
        [&](int ev) { return mysql_real_connect_cont(&ret, m, ev); });
  return ret;
}

int stmtPrepare(MYSQL* m, base::fiber::KeptFd* kept, MYSQL_STMT* st, std::string_view sql) {
  if (!suspends()) return mysql_stmt_prepare(st, sql.data(), sql.size());
  int ret = 0;
  drive(m, kept, [&] { return mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size()); },
        [&](int ev) { return mysql_stmt_prepare_cont(&ret, st, ev); });
  return ret;
}

int stmtExecute(MYSQL* m, base::fiber::KeptFd* kept, MYSQL_STMT* st) {
  if (!suspends()) return mysql_stmt_execute(st);
  int ret = 0;
  drive(m, kept, [&] { return mysql_stmt_execute_start(&ret, st); }, [&](int ev) { return mysql_stmt_execute_cont(&ret, st, ev); });
  return ret;
}

int stmtStoreResult(MYSQL* m, base::fiber::KeptFd* kept, MYSQL_STMT* st) {
  if (!suspends()) return mysql_stmt_store_result(st);
  int ret = 0;
  drive(m, kept, [&] { return mysql_stmt_store_result_start(&ret, st); },
        [&](int ev) { return mysql_stmt_store_result_cont(&ret, st, ev); });
  return ret;
}

int stmtNextResult(MYSQL* m, base::fiber::KeptFd* kept, MYSQL_STMT* st) {
  if (!suspends()) return mysql_stmt_next_result(st);
  int ret = 0;
  drive(m, kept, [&] { return mysql_stmt_next_result_start(&ret, st); },
        [&](int ev) { return mysql_stmt_next_result_cont(&ret, st, ev); });
  return ret;
}

int realQuery(MYSQL* m, base::fiber::KeptFd* kept, std::string_view sql) {
  if (!suspends()) return mysql_real_query(m, sql.data(), sql.size());
  int ret = 0;
  drive(m, kept, [&] { return mysql_real_query_start(&ret, m, sql.data(), sql.size()); },
        [&](int ev) { return mysql_real_query_cont(&ret, m, ev); });
  return ret;
}

my_bool endTx(MYSQL* m, base::fiber::KeptFd* kept, bool commit) {
  if (!suspends()) return commit ? mysql_commit(m) : mysql_rollback(m);
  my_bool ret = 0;
  if (commit) {
    drive(m, kept, [&] { return mysql_commit_start(&ret, m); }, [&](int ev) { return mysql_commit_cont(&ret, m, ev); });
  } else {
    drive(m, kept, [&] { return mysql_rollback_start(&ret, m); }, [&](int ev) { return mysql_rollback_cont(&ret, m, ev); });
  }
  return ret;
}

int ping(MYSQL* m, base::fiber::KeptFd* kept) {
  if (!suspends()) return mysql_ping(m);
  int ret = 0;
  drive(m, kept, [&] { return mysql_ping_start(&ret, m); }, [&](int ev) { return mysql_ping_cont(&ret, m, ev); });
  return ret;
}

}  // namespace

void SetQueryObserver(QueryObserver observer) { gObserver.store(observer, std::memory_order_release); }

// ---- Connections ------------------------------------------------------------------------------
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct SQLHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Statements a connection keeps prepared; the least recently run one is closed to make room.
constexpr size_t kStmtCacheSize = 16;

// How the library's fetch reads a column into its bind buffer.
enum class ColumnKind : uint8_t { Integer, Double, DateTime, Bytes };

// How a column's value stands in a stored binary row, for reading it there directly.
enum class WireForm : uint8_t {
  Int1, Int2, Int4, Int8,  // little-endian integers, widened by the column's sign
  Double,                  // eight bytes, IEEE 754
  Temporal,                // a length byte (0, 4, 7 or 11), then the date and time fields
  Bytes,                   // a length-encoded string, taken as it stands
  AlwaysNull,              // the type of a bare NULL: nothing on the wire
  Library,                 // one only the library converts (TIME, FLOAT, BIT, ...)
};

struct ColumnRead {
  ColumnKind kind = ColumnKind::Bytes;
  WireForm wire = WireForm::Library;
  bool isUnsigned = false;
};

// The columns of a kept statement's result as this connection last saw them: their names (shared
// with every result read with them) and how each is read. Built again whenever the library's field
// list differs, as it does when the server sends new metadata for a table altered under the
// statement; otherwise the metadata of one execution serves the next.
struct ResultShape {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<ColumnRead> reads;
  bool direct = false;  // every column read straight from the stored rows

  // Whether the fields are the ones it was built from: the same names, types and flags.
  bool matches(const MYSQL_FIELD* fields, unsigned n) const {
    if (!names || n != names->size()) return false;
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      if (f.type != seen_[i].type || f.flags != seen_[i].flags ||
          std::string_view(f.name, f.name_length) != (*names)[i]) {
        return false;
      }
    }
    return true;
  }
  void build(const MYSQL_FIELD* fields, unsigned n);

 private:
  struct Seen {
    enum_field_types type;
    unsigned flags;
  };
  std::vector<Seen> seen_;
};

// A statement a connection keeps prepared.
struct KeptStmt {
  StmtPtr stmt;
  uint64_t lastRun = 0;
  ResultShape shape;
  bool maxLengths = false;  // whether store_result measures each column's longest value
};

struct Conn {
  MYSQL* mysql = nullptr;
  steady_clock::time_point openedAt;
  base::SteadyClock::time_point takenAt{};  // on the hand-off clock: how long a caller holds it
  bool broken = false;  // a client-side failure: the connection's state is unknown
  bool reused = false;  // came from the idle list (may have died while idle)

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    stmts_.clear();  // statements belong to the connection and go first
    dropSocket();    // leaves its loop's readiness set before mysql_close closes the socket
    if (mysql != nullptr) mysql_close(mysql);
  }

  // The socket as the loops wait on it: kept in the readiness set of the loop it was last waited
  // on from, for the connection's life (null until connected, and once the library closed it).
  base::fiber::KeptFd* socket() {
    if (kept_ && !socketStillOpen()) dropSocket();
    return kept_ ? &*kept_ : nullptr;
  }
  // It joins the connecting loop's set at once rather than at the first statement that has to wait
  // (the library reads before it waits, and a reply that is already there needs no wait): a socket
  // just connected is writable, so the wait is over at the loop's next turn.
  void keepSocket(std::chrono::milliseconds limit) {
    kept_.emplace(static_cast<int>(mysql_get_socket(mysql)));
    if (suspends()) (void)kept_->Wait(POLLOUT, base::fiber::Clock::now() + limit);
  }
  // Whether the library still holds the kept socket. It closes the socket itself when it finds the
  // connection lost (the server went away or killed it), and from then on any thread's next socket
  // may get the number: a removal from a readiness set by number would take that owner's
  // registration. Only the thread using the connection closes it, so the answer holds until its
  // next call into the library.
  bool socketStillOpen() const {
    return mysql != nullptr && mysql->net.pvio != nullptr && static_cast<int>(mysql_get_socket(mysql)) == kept_->fd();
  }
  void dropSocket() {
    if (!kept_) return;
    if (!socketStillOpen()) kept_->Abandon();  // the kernel took the closed socket out of its set
    kept_.reset();
  }

  base::Error error() {
    unsigned code = mysql_errno(mysql);
    if (isClientError(code)) broken = true;
    return makeError(code, mysql_sqlstate(mysql), mysql_error(mysql));
  }
  base::Error error(MYSQL_STMT* stmt) {
    unsigned code = mysql_stmt_errno(stmt);
    if (isClientError(code)) broken = true;
    return makeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }

  // A statement this connection has prepared for the text, or null. It stays valid until the
  // statement is forgotten.
  KeptStmt* cached(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return nullptr;
    it->second.lastRun = ++runs_;
    return &it->second;
  }
  KeptStmt* keep(std::string_view sql, StmtPtr stmt) {
    if (stmts_.size() >= kStmtCacheSize) {
      auto oldest = stmts_.begin();
      for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
        if (it->second.lastRun < oldest->second.lastRun) oldest = it;
      }
      stmts_.erase(oldest);
    }
    KeptStmt kept;
    kept.stmt = std::move(stmt);
    kept.lastRun = ++runs_;
    return &stmts_.insert_or_assign(std::string(sql), std::move(kept)).first->second;
  }
  void forget(std::string_view sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) stmts_.erase(it);
  }
  void forgetAll() { stmts_.clear(); }

  // Whether an idle connection is still usable: a server that closed it (restart, failover, KILL,
  // idle timeout) has left the end of the stream, or an error, to read. Sends nothing.
  bool idleAndOpen() const {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql));
    p.events = POLLIN;
    if (p.fd < 0) return false;
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::unordered_map<std::string, KeptStmt, SQLHash, std::equal_to<>> stmts_;
  uint64_t runs_ = 0;
  std::optional<base::fiber::KeptFd> kept_;
};

namespace {

base::Result<std::unique_ptr<Conn>> openConn(const internal::ConnectSettings& s, const internal::PoolLimits& limits) {
  libraryInitOnce();
  auto c = std::make_unique<Conn>();
  c->mysql = mysql_init(nullptr);
  if (c->mysql == nullptr) return base::Fail("mysql_init: out of memory", "mysql.client");
  MYSQL* m = c->mysql;
  my_bool off = 0;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Every session runs in UTC; DATETIME values are UTC wall times. The server ends a statement that
  // runs past the pool's limit itself, rather than running on after the client gave up on it.
  const std::string init = internal::sessionInitSQL(limits);
  mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  // The non-blocking calls are used on coroutines; the blocking ones still serve everyone else.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, static_cast<void*>(nullptr));  // the default context stack
  // A read or write that runs out of time fails as a lost connection, which is then discarded.
  unsigned connectTimeout = static_cast<unsigned>(limits.connect.count());
  unsigned ioTimeout = static_cast<unsigned>(limits.io.count());
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  unsigned protocol = s.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (s.tls == internal::kTLSDisabled) {
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  } else {
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);  // the name is checked too
    mysql_optionsv(m, MYSQL_OPT_SSL_CIPHER, base::kTLS12CipherList);
    const char* ca = nullptr;
    if (s.tls == internal::kTLSCustomCA) {
      ca = internal::tlsSetup().caFile.c_str();
    } else {
      ca = systemCABundle();
    }
    if (ca != nullptr) mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca);
  }
  const char* host = s.unixSocket ? nullptr : s.host.c_str();
  const char* socket = s.unixSocket ? s.socketPath.c_str() : nullptr;
  if (realConnect(m, host, s.user.c_str(), s.password.c_str(), s.schema.c_str(), s.unixSocket ? 0 : s.port,
                  socket) == nullptr) {
    return std::unexpected(c->error());
  }
  if (const char* version = mysql_get_server_info(m); version != nullptr) {
    if (auto limit = internal::mysqlStatementLimitSQL(version, limits); !limit.empty()) {
      if (realQuery(m, nullptr, limit) != 0) return std::unexpected(c->error());
    }
  }
  c->keepSocket(limits.io);
  c->openedAt = steady_clock::now();
  return c;
}

// ---- Statements -------------------------------------------------------------------------------
struct Outcome {
  std::shared_ptr<ResultSet> set;
  ExecResult result;
};

MYSQL_TIME toMySQLTime(TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  mt.month = static_cast<unsigned>(ymd.month());
  mt.day = static_cast<unsigned>(ymd.day());
  mt.hour = static_cast<unsigned>(hms.hours().count());
  mt.minute = static_cast<unsigned>(hms.minutes().count());
  mt.second = static_cast<unsigned>(hms.seconds().count());
  mt.second_part = static_cast<unsigned long>(hms.subseconds().count());
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

// Storage the parameter binds point into; lives until the statement has executed.
struct ParamSlot {
  long long i = 0;
  double d = 0;
  signed char b = 0;
  MYSQL_TIME t{};
  unsigned long length = 0;
};

void bindParam(const Value& v, MYSQL_BIND& bind, ParamSlot& slot) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          slot.i = static_cast<long long>(x);
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &slot.i;
          bind.is_unsigned = std::is_same_v<T, uint64_t> ? 1 : 0;
        } else if constexpr (std::is_same_v<T, double>) {
          slot.d = x;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &slot.d;
        } else if constexpr (std::is_same_v<T, bool>) {
          slot.b = x ? 1 : 0;
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = &slot.b;
        } else if constexpr (std::is_same_v<T, std::string>) {
          slot.length = x.size();
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(x.data());  // parameters are only read
          bind.buffer_length = x.size();
          bind.length = &slot.length;
        } else {
          slot.t = toMySQLTime(x);
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &slot.t;
        }
      },
      v);
}

ColumnKind kindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::DateTime;
    default:  // DECIMAL, text, blobs, JSON, TIME, BIT, ENUM, SET: as the server's text/bytes
      return ColumnKind::Bytes;
  }
}

// The binary protocol's form of the types whose values the library's fetch gives back unchanged
// (integers widened, doubles, dates and times field by field, text and decimals byte for byte).
WireForm wireFormOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return WireForm::Int1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return WireForm::Int2;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return WireForm::Int4;
    case MYSQL_TYPE_LONGLONG:
      return WireForm::Int8;
    case MYSQL_TYPE_DOUBLE:
      return WireForm::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return WireForm::Temporal;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return WireForm::Bytes;
    case MYSQL_TYPE_NULL:
      return WireForm::AlwaysNull;
    default:
      return WireForm::Library;
  }
}

}  // namespace

void ResultShape::build(const MYSQL_FIELD* fields, unsigned n) {
  auto columnNames = std::make_shared<std::vector<std::string>>();
  columnNames->reserve(n);
  reads.assign(n, ColumnRead{});
  seen_.clear();
  seen_.reserve(n);
  direct = true;
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    columnNames->emplace_back(f.name, f.name_length);
    reads[i] = {kindOf(f), wireFormOf(f), (f.flags & UNSIGNED_FLAG) != 0};
    if (reads[i].wire == WireForm::Library) direct = false;
    seen_.push_back({f.type, f.flags});
  }
  names = std::move(columnNames);
}

namespace {

base::Error malformedRow(Conn& c) {
  // As the library reports a row it cannot read; the connection is not trusted after it.
  c.broken = true;
  return makeError(CR_MALFORMED_PACKET, "HY000", "Malformed packet");
}

// Reads the rows store_result has kept, as the binary protocol sent them, straight into cells:
// no bind buffers, and the texts copied once into one block sized by the rows themselves.
base::Result<std::shared_ptr<ResultSet>> readStoredRows(Conn& c, MYSQL_STMT* stmt, const ResultShape& shape) {
  static_assert(std::endian::native == std::endian::little, "binary rows are read in place");
  auto set = std::make_shared<ResultSet>();
  set->columns = shape.names;
  const size_t n = shape.reads.size();
  const ColumnRead* reads = shape.reads.data();
  MYSQL_ROWS* first = mysql_stmt_row_tell(stmt);
  size_t rowBytes = 0;
  for (MYSQL_ROWS* r = first; r != nullptr; r = r->next) rowBytes += r->length;
  set->texts.reserve(rowBytes);
  set->cells.resize(static_cast<size_t>(mysql_stmt_num_rows(stmt)) * n);
  Cell* out = set->cells.data();
  Cell* const outEnd = out + set->cells.size();
  const size_t bitmapLength = (n + 9) / 8;  // the NULL bitmap starts at bit 2
  base::fiber::TimeSlice slice;  // a large result lets the loop serve others while it is read
  for (MYSQL_ROWS* r = first; r != nullptr; r = r->next) {
    slice.Step();
    const auto* p = reinterpret_cast<const unsigned char*>(r->data);
    const unsigned char* const end = p + r->length;
    if (r->length < 1 + bitmapLength || out == outEnd) return std::unexpected(malformedRow(c));
    const unsigned char* const nulls = p + 1;
    p += 1 + bitmapLength;
    for (size_t i = 0; i < n; ++i, ++out) {
      const size_t bit = i + 2;
      if ((nulls[bit / 8] & (1u << (bit % 8))) != 0) continue;  // a null cell
      const ColumnRead& col = reads[i];
      auto fixed = [&](size_t width) -> bool {
        if (static_cast<size_t>(end - p) < width) return false;
        uint64_t raw = 0;
        std::memcpy(&raw, p, width);
        p += width;
        if (col.wire == WireForm::Double) {
          *out = Cell::Double(std::bit_cast<double>(raw));
        } else if (col.isUnsigned) {
          *out = Cell::Uint(raw);
        } else {
          const unsigned shift = static_cast<unsigned>(64 - 8 * width);
          *out = Cell::Int(static_cast<int64_t>(raw << shift) >> shift);  // sign-extended
        }
        return true;
      };
      bool ok = true;
      switch (col.wire) {
        case WireForm::Int1: ok = fixed(1); break;
        case WireForm::Int2: ok = fixed(2); break;
        case WireForm::Int4: ok = fixed(4); break;
        case WireForm::Int8:
        case WireForm::Double: ok = fixed(8); break;
        case WireForm::Temporal: {
          const size_t len = p < end ? *p : 0;
          if (p == end || (len != 0 && len != 4 && len != 7 && len != 11) || static_cast<size_t>(end - p) < 1 + len) {
            ok = false;
            break;
          }
          ++p;
          DateTime t;
          if (len >= 4) {
            t.year = p[0] | (p[1] << 8);
            t.month = p[2];
            t.day = p[3];
          }
          if (len >= 7) {
            t.hour = p[4];
            t.minute = p[5];
            t.second = p[6];
          }
          if (len == 11) t.microsecond = static_cast<unsigned long>(p[7]) | (p[8] << 8) | (p[9] << 16) |
                                          (static_cast<unsigned long>(p[10]) << 24);
          p += len;
          *out = Cell::Time(t);
          break;
        }
        case WireForm::Bytes: {
          // A length-encoded integer, then that many bytes.
          if (p == end) {
            ok = false;
            break;
          }
          uint64_t len = *p++;
          size_t extra = 0;
          if (len == 0xfc) {
            extra = 2;
          } else if (len == 0xfd) {
            extra = 3;
          } else if (len == 0xfe) {
            extra = 8;
          } else if (len > 0xfa) {
            ok = false;  // 0xfb is NULL, which the bitmap says; 0xff is no length
            break;
          }
          if (extra != 0) {
            if (static_cast<size_t>(end - p) < extra) {
              ok = false;
              break;
            }
            len = 0;
            std::memcpy(&len, p, extra);
            p += extra;
          }
          if (len > static_cast<uint64_t>(end - p) || len > UINT32_MAX) {
            ok = false;
            break;
          }
          *out = Cell::Text(set->texts.copy(reinterpret_cast<const char*>(p), len), static_cast<uint32_t>(len));
          p += len;
          break;
        }
        case WireForm::AlwaysNull:
          break;  // the library reads it as NULL whatever the bitmap says
        case WireForm::Library:
          ok = false;  // not on this path
          break;
      }
      if (!ok) return std::unexpected(malformedRow(c));
    }
  }
  if (out != outEnd) return std::unexpected(malformedRow(c));
  return set;
}

// Storage the library's fetch writes one column of the current row into.
struct ColumnBuffer {
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

// Reads the stored rows through the library's fetch, for a result with a column only the library
// converts. store_result has measured each column's longest value.
base::Result<std::shared_ptr<ResultSet>> fetchAll(Conn& c, MYSQL_STMT* stmt, const ResultShape& shape) {
  auto set = std::make_shared<ResultSet>();
  set->columns = shape.names;
  const unsigned n = static_cast<unsigned>(shape.reads.size());
  MYSQL_FIELD* fields = mariadb_stmt_fetch_fields(stmt);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<ColumnBuffer> cols(n);
  for (unsigned i = 0; i < n; ++i) {
    ColumnBuffer& col = cols[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &col.isNull;
    b.error = &col.truncated;
    b.length = &col.length;
    switch (shape.reads[i].kind) {
      case ColumnKind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.i;
        b.is_unsigned = shape.reads[i].isUnsigned ? 1 : 0;
        break;
      case ColumnKind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.d;
        break;
      case ColumnKind::DateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &col.t;
        break;
      case ColumnKind::Bytes:
        // store_result filled max_length, so one buffer fits every row of this column.
        col.bytes.resize(std::max<unsigned long>(fields[i].max_length, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.bytes.data();
        b.buffer_length = col.bytes.size();
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) return std::unexpected(c.error(stmt));
  // store_result has counted the rows: one allocation holds them all.
  set->cells.reserve(static_cast<size_t>(mysql_stmt_num_rows(stmt)) * n);
  base::fiber::TimeSlice slice;
  for (;;) {
    slice.Step();
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return std::unexpected(c.error(stmt));
    set->cells.resize(set->cells.size() + n);
    Cell* row = set->cells.data() + set->cells.size() - n;
    for (unsigned i = 0; i < n; ++i) {
      ColumnBuffer& col = cols[i];
      if (col.isNull) continue;  // a null cell
      switch (shape.reads[i].kind) {
        case ColumnKind::Integer:
          if (shape.reads[i].isUnsigned) {
            row[i] = Cell::Uint(static_cast<uint64_t>(col.i));
          } else {
            row[i] = Cell::Int(static_cast<int64_t>(col.i));
          }
          break;
        case ColumnKind::Double:
          row[i] = Cell::Double(col.d);
          break;
        case ColumnKind::DateTime:
          row[i] = Cell::Time(DateTime{static_cast<int>(col.t.year), col.t.month, col.t.day, col.t.hour,
                                       col.t.minute, col.t.second, col.t.second_part});
          break;
        case ColumnKind::Bytes:
          if (col.length <= col.bytes.size()) {
            row[i] = Cell::Text(set->texts.copy(col.bytes.data(), col.length), static_cast<uint32_t>(col.length));
          } else {
            // Should not happen with max_length; fetch the whole value rather than cut it.
            std::string whole(col.length, '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long len = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = whole.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) return std::unexpected(c.error(stmt));
            row[i] = Cell::Text(set->texts.copy(whole.data(), whole.size()), static_cast<uint32_t>(whole.size()));
          }
          break;
      }
    }
  }
  return set;
}

// Prepares the statement on the connection and keeps it there. When the server holds too many
// prepared statements, this connection's kept ones are closed and the prepare tried once more.
base::Result<KeptStmt*> prepare(Conn& c, std::string_view sql, bool& retrySafe) {
  for (int attempt = 0;; ++attempt) {
    StmtPtr stmt(mysql_stmt_init(c.mysql));
    if (!stmt) return std::unexpected(c.error());
    if (stmtPrepare(c.mysql, c.socket(), stmt.get(), sql) == 0) return c.keep(sql, std::move(stmt));
    auto err = c.error(stmt.get());
    if (attempt == 0 && mysql_stmt_errno(stmt.get()) == ER_MAX_PREPARED_STMT_COUNT_REACHED) {
      c.forgetAll();
      continue;
    }
    retrySafe = c.broken;
    return std::unexpected(std::move(err));
  }
}

// Parameters bound in place up to this many; longer lists (IN lists) take the heap.
constexpr size_t kInlineParams = 16;

// Binds, executes and fetches one prepared statement.
base::Result<Outcome> execute(Conn& c, KeptStmt& kept, const Args& args, bool wantRows) {
  MYSQL_STMT* stmt = kept.stmt.get();
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()), "sql.args");
  }
  if (!args.empty()) {
    MYSQL_BIND inlineBinds[kInlineParams];
    ParamSlot inlineSlots[kInlineParams];
    std::vector<MYSQL_BIND> heapBinds;
    std::vector<ParamSlot> heapSlots;
    MYSQL_BIND* binds = inlineBinds;
    ParamSlot* slots = inlineSlots;
    if (args.size() > kInlineParams) {
      heapBinds.resize(args.size());
      heapSlots.resize(args.size());
      binds = heapBinds.data();
      slots = heapSlots.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      bindParam(args[i], binds[i], slots[i]);
    }
    if (mysql_stmt_bind_param(stmt, binds) != 0) return std::unexpected(c.error(stmt));
    if (stmtExecute(c.mysql, c.socket(), stmt) != 0) return std::unexpected(c.error(stmt));
  } else if (stmtExecute(c.mysql, c.socket(), stmt) != 0) {
    return std::unexpected(c.error(stmt));
  }

  Outcome out;
  out.result.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  out.result.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  if (const unsigned n = mysql_stmt_field_count(stmt); n > 0) {
    const MYSQL_FIELD* fields = mariadb_stmt_fetch_fields(stmt);
    if (!kept.shape.matches(fields, n)) kept.shape.build(fields, n);
    // Only the library's fetch needs the longest value of each column, and measuring it is a pass
    // over every stored value.
    if (kept.maxLengths == kept.shape.direct) {
      my_bool on = kept.shape.direct ? 0 : 1;
      mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
      kept.maxLengths = !kept.shape.direct;
    }
    if (stmtStoreResult(c.mysql, c.socket(), stmt) != 0) return std::unexpected(c.error(stmt));
    if (wantRows) {
      auto set = kept.shape.direct ? readStoredRows(c, stmt, kept.shape) : fetchAll(c, stmt, kept.shape);
      if (!set) return std::unexpected(set.error());
      out.set = std::move(*set);
    }
    mysql_stmt_free_result(stmt);
  }
  // Further result sets (procedures) are read and dropped so that the connection stays usable.
  while (mysql_stmt_more_results(stmt)) {
    int rc = stmtNextResult(c.mysql, c.socket(), stmt);
    if (rc < 0) break;
    if (rc > 0) return std::unexpected(c.error(stmt));
    if (mysql_stmt_field_count(stmt) > 0) {
      stmtStoreResult(c.mysql, c.socket(), stmt);
      mysql_stmt_free_result(stmt);
    }
  }
  if (wantRows && !out.set) out.set = std::make_shared<ResultSet>();
  return out;
}

bool isRead(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos || sql.size() - start < 6) return false;
  return strncasecmp(sql.data() + start, "SELECT", 6) == 0;
}

// Runs one statement, preparing it only the first time this connection sees its text. retrySafe
// is set when it failed before the server could have run anything (the prepare step) because the
// connection was dead.
base::Result<Outcome> runStatement(Conn& c, std::string_view sql, const Args& args, bool wantRows,
                                   bool& retrySafe) {
  retrySafe = false;
  KeptStmt* kept = c.cached(sql);
  const bool wasKept = kept != nullptr;
  if (!wasKept) {
    auto prepared = prepare(c, sql, retrySafe);
    if (!prepared) return std::unexpected(prepared.error());
    kept = *prepared;
  }
  auto out = execute(c, *kept, args, wantRows);
  if (out) return out;
  const unsigned code = mysql_stmt_errno(kept->stmt.get());
  // A statement that failed is prepared afresh next time rather than trusted in an unknown state.
  c.forget(sql);
  if (!wasKept) return out;
  if (code == ER_NEED_REPREPARE && !c.broken) return runStatement(c, sql, args, wantRows, retrySafe);
  if (code == CR_NEW_STMT_METADATA) {
    // The table changed shape since the statement was prepared (a column added under a SELECT *).
    // The server has run it; closing the statement above read the rest of its answer, so the
    // connection is still in step. A read is simply run again with the new columns.
    c.broken = false;
    if (isRead(sql)) return runStatement(c, sql, args, wantRows, retrySafe);
  }
  return out;
}

base::Status runCommand(Conn& c, std::string_view sql) {
  if (realQuery(c.mysql, c.socket(), sql) != 0) return std::unexpected(c.error());
  return {};
}

}  // namespace

// ---- The pool ---------------------------------------------------------------------------------
class DB::Impl {
 public:
  Impl(internal::ConnectSettings s, int maxOpen, int maxIdle, std::chrono::seconds lifetime,
       internal::PoolLimits limits)
      : settings_(std::move(s)),
        maxOpen_(maxOpen),
        maxIdle_(maxIdle),
        lifetime_(lifetime),
        limits_(limits),
        waiters_(base::MaxHandOffBound(limits.wait), limits.handOffClock) {}

  const std::string& schema() const { return settings_.schema; }

  int queued() {
    std::lock_guard lock(mu_);
    return static_cast<int>(waiters_.size());
  }

  // A free connection: an idle one that is still open (the calling loop's own: its socket is in
  // that loop's readiness set already), a new one while fewer than maxOpen are open, another loop's
  // idle one, or else one released, waiting at most the pool's wait limit for it. A released
  // connection (or the slot of one closed) goes straight to a waiter, so the woken caller neither
  // finds it taken by a newcomer nor waits on the lock again; which waiter, see release().
  base::Result<std::unique_ptr<Conn>> acquire() {
    auto c = take();
    if (c) (*c)->takenAt = waiters_.now();
    return c;
  }

  // Gives a connection back: to a waiter (a waiter on this loop first, within the hand-off bound;
  // see base::HandOffQueue), else to the idle list; a broken, expired or surplus one is closed and
  // its slot goes to the longest waiter. How long it was held moves the bound.
  void release(std::unique_ptr<Conn> c) {
    if (!c) return;
    std::unique_lock lock(mu_);
    waiters_.held(waiters_.now() - c->takenAt);
    const bool close = c->broken || expired(*c) || (waiters_.empty() && idle_.size() >= static_cast<size_t>(maxIdle_));
    if (!close && waiters_.empty()) {
      idle_.put(std::move(c));
      return;
    }
    if (close) {
      lock.unlock();
      c.reset();  // the slot stays counted until it is handed on or given back
      lock.lock();
      giveBackSlot(lock);
      return;
    }
    auto* w = static_cast<Waiter*>(waiters_.popForRelease(base::fiber::LoopIndex()));
    w->conn = std::move(c);
    w->serve(lock);
  }

  std::chrono::nanoseconds handOffBound() {
    std::lock_guard lock(mu_);
    return waiters_.bound();
  }

  // The calling thread's pin of this pool, if any.
  DB::Pin::State* pinned();

  // Runs f on the pin's connection, taking one the first time. The connection was in use a moment
  // ago, so it is not checked again; one that broke is given back (and closed) and the next
  // statement takes another.
  template <class F>
  auto onPin(DB::Pin::State& pin, F& f) -> decltype(f(std::declval<Conn&>(), std::declval<bool&>()));

  // Whether a failed call on a reused connection may run again on another: only when the
  // connection was found dead (it fails at once), not when the server let it run out of time,
  // which the next connection would only wait out again.
  bool retryOnAnother(const Conn& c, bool retrySafe, steady_clock::time_point started) const {
    return retrySafe && c.reused && steady_clock::now() - started < limits_.io;
  }

  // Runs f on a pooled connection; a reused connection found dead before anything ran is
  // dropped and f runs again on another. A pin of this pool on the calling thread lends its
  // connection instead.
  template <class F>
  auto withConn(F&& f) -> decltype(f(std::declval<Conn&>(), std::declval<bool&>())) {
    // The request went away: no statement starts for it.
    if (auto cancelled = base::CurrentCancellation()) return std::unexpected(*cancelled);
    if (DB::Pin::State* pin = pinned()) return onPin(*pin, f);
    for (;;) {
      auto c = acquire();
      if (!c) return std::unexpected(c.error());
      bool retrySafe = false;
      const auto started = steady_clock::now();
      auto r = f(**c, retrySafe);
      bool again = !r && retryOnAnother(**c, retrySafe, started);
      release(std::move(*c));
      if (!again) return r;
    }
  }

 private:
  // acquire() without the timing of the hold.
  base::Result<std::unique_ptr<Conn>> take() {
    const auto deadline = steady_clock::now() + limits_.wait;
    std::unique_lock lock(mu_);
    while (std::unique_ptr<Conn> c = idle_.take(open_ < maxOpen_)) {
      lock.unlock();
      if (!expired(*c) && c->idleAndOpen()) {
        c->reused = true;
        return c;
      }
      c.reset();
      lock.lock();
      // The dead connection's slot is this caller's: try the next idle one, or connect in it.
      if (idle_.size() == 0) return openInSlot(lock);
      --open_;
    }
    if (open_ < maxOpen_) {
      ++open_;
      return openInSlot(lock);
    }
    Waiter w;
    waiters_.push(w, base::fiber::LoopIndex());
    lock.unlock();
    if (!w.waitUntil(deadline)) {
      lock.lock();
      if (w.served.load(std::memory_order_relaxed) == 0) {
        waiters_.erase(w);
        return base::Fail(fmt::format("sql: no free connection within {} ms (all {} in use)", limits_.wait.count(),
                                      maxOpen_),
                          "mysql.client");
      }
      lock.unlock();
      // Served just as the wait ran out: its wake is on its way, and the waiter stays until it has
      // come, since the server touches it once more after releasing the lock.
      w.ready.WaitUntil(base::fiber::kNoDeadline);
    }
    if (w.conn) {
      // It finished a statement a moment ago, so it is not checked again (as with a pin).
      w.conn->reused = true;
      return std::move(w.conn);
    }
    lock.lock();
    return openInSlot(lock);  // the slot of a connection that was closed
  }

  bool expired(const Conn& c) const { return steady_clock::now() - c.openedAt >= lifetime_; }

  internal::ConnectSettings settings_;
  const int maxOpen_;
  const int maxIdle_;
  const std::chrono::seconds lifetime_;
  const internal::PoolLimits limits_;
  // A caller waiting in acquire(), a coroutine (suspended, holding no thread) or a thread; it lives
  // on its own stack.
  struct Waiter : base::HandOffQueue::Entry {
    std::unique_ptr<Conn> conn;        // handed over by release(), or none: open one in the slot
    std::atomic<uint32_t> served{0};  // 1 once served
    base::fiber::Event ready;

    // Marks the waiter served, unlocks, then wakes it: the wake (a post to the waiter's loop) is
    // not made under the pool's lock, which every loop takes. A waiter whose wait ran out meanwhile
    // finds served set under the lock and waits for the wake before it goes. A coroutine waiter is
    // resumed ahead of the other work queued on its loop: the connection it is handed is idle until
    // it runs, with others waiting for it.
    void serve(std::unique_lock<std::mutex>& lock) {
      served.store(1, std::memory_order_release);
      lock.unlock();
      ready.NotifyAhead();
    }

    // Whether it was served before the deadline.
    bool waitUntil(steady_clock::time_point deadline) { return ready.WaitUntil(deadline); }
  };

  // Connects in a slot already counted in open_ (the lock is held on entry and released); a
  // failed connection gives the slot back.
  base::Result<std::unique_ptr<Conn>> openInSlot(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    auto c = openConn(settings_, limits_);
    if (!c) {
      lock.lock();
      giveBackSlot(lock);
      return std::unexpected(c.error());
    }
    (*c)->reused = false;
    return c;
  }

  // A slot freed by a closed connection: to the longest waiter, who connects in it, else back to
  // the pool. Releases the lock.
  void giveBackSlot(std::unique_lock<std::mutex>& lock) {
    if (waiters_.empty()) {
      --open_;
      lock.unlock();
      return;
    }
    auto* w = static_cast<Waiter*>(waiters_.popLongest());
    w->serve(lock);
  }

  std::mutex mu_;
  base::HandOffQueue waiters_;
  // Idle connections by the loop that gave each back (see base::IdleByLoop).
  base::IdleByLoop<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle plus in use, plus slots being connected or handed on
};

// ---- Pins ---------------------------------------------------------------------------------------
struct DB::Pin::State {
  DB::Impl* pool;
  std::unique_ptr<Conn> conn;
  State* outer;  // the thread's pin made before this one
};

namespace {
// Per request: a coroutine's pins are its own, whatever else runs on its thread meanwhile.
base::fiber::Local<DB::Pin::State*> gPins;
}  // namespace

DB::Pin::State* DB::Impl::pinned() {
  for (DB::Pin::State* p = *gPins; p != nullptr; p = p->outer) {
    if (p->pool == this) return p;
  }
  return nullptr;
}

template <class F>
auto DB::Impl::onPin(DB::Pin::State& pin, F& f) -> decltype(f(std::declval<Conn&>(), std::declval<bool&>())) {
  for (;;) {
    if (!pin.conn) {
      auto c = acquire();
      if (!c) return std::unexpected(c.error());
      pin.conn = std::move(*c);
    }
    bool retrySafe = false;
    const auto started = steady_clock::now();
    auto r = f(*pin.conn, retrySafe);
    if (r) {
      pin.conn->reused = true;
      return r;
    }
    const bool again = retryOnAnother(*pin.conn, retrySafe, started);
    if (pin.conn->broken) release(std::move(pin.conn));
    if (!again) return r;
  }
}

DB::Pin::Pin(Impl* pool) {
  if (pool->pinned() != nullptr) return;
  state_ = new State{pool, nullptr, *gPins};
  *gPins = state_;
}

DB::Pin::~Pin() {
  if (state_ == nullptr) return;
  // Pins end in the reverse order of their making, on their own thread.
  *gPins = state_->outer;
  if (state_->conn) state_->pool->release(std::move(state_->conn));
  delete state_;
}

DB::Pin DB::PinConnection() { return Pin(impl_.get()); }

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

const std::string& DB::Schema() const { return impl_->schema(); }

int DB::QueuedForTest() const { return impl_->queued(); }
std::chrono::nanoseconds DB::HandOffBoundForTest() const { return impl_->handOffBound(); }

namespace {

// Outside a transaction a write is a transaction of its own: one that a deadlock or a lock wait
// timeout ended did nothing, so it runs again as a whole transaction does (retryTxOnLockErr, same
// attempts and pauses), and each repeat is logged. A read outside a transaction takes no row locks
// and runs once; a statement inside a transaction never runs again alone (Tx's paths do not come
// here), since the conflict rolled back what the transaction had done before it.
template <class F>
auto retryWriteOnLockErr(std::string_view sql, F&& once) -> decltype(once()) {
  if (isRead(sql)) return once();
  int attempt = 0;
  return retryTxOnLockErr([&] {
    auto r = once();
    ++attempt;
    if (!r && attempt < kLockRetryAttempts && isRetriableLockErr(r.error())) {
      logging::Warn(logging::Context::Background(), "Statement ended by a lock conflict, running it again", "attempt",
                    attempt, "error", r.error(), "statement", sql);
    }
    return r;
  });
}

}  // namespace

base::Result<Rows> DB::queryArgs(std::string_view sql, const Args& args) {
  return retryWriteOnLockErr(sql, [&] {
    Observed obs("query", sql, impl_->schema());
    auto out = impl_->withConn([&](Conn& c, bool& retrySafe) { return runStatement(c, sql, args, true, retrySafe); });
    if (!out) return obs.done(base::Result<Rows>(std::unexpected(out.error())));
    return obs.done(base::Result<Rows>(Rows(std::move(out->set))));
  });
}

base::Result<ExecResult> DB::execArgs(std::string_view sql, const Args& args) {
  return retryWriteOnLockErr(sql, [&] {
    Observed obs("exec", sql, impl_->schema());
    auto out = impl_->withConn([&](Conn& c, bool& retrySafe) { return runStatement(c, sql, args, false, retrySafe); });
    if (!out) return obs.done(base::Result<ExecResult>(std::unexpected(out.error())));
    return obs.done(base::Result<ExecResult>(out->result));
  });
}

base::Status DB::Ping() {
  Observed obs("ping", {}, impl_->schema());
  return obs.done(impl_->withConn([](Conn& c, bool& retrySafe) -> base::Status {
    if (ping(c.mysql, c.socket()) != 0) {
      auto err = c.error();
      retrySafe = c.broken;
      return std::unexpected(std::move(err));
    }
    return {};
  }));
}

// ---- Transactions -----------------------------------------------------------------------------
class Tx::Impl {
 public:
  Impl(DB::Impl* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Impl() {
    if (conn_) (void)end(false);
  }

  template <class R, class F>
  R run(F&& f) {
    if (!conn_) return std::unexpected(ErrTxDone);
    if (auto cancelled = base::CurrentCancellation()) return std::unexpected(*cancelled);
    return f(*conn_);
  }

  base::Status end(bool commit) {
    Observed obs(commit ? "commit" : "rollback", {}, pool_->schema());
    base::Status s;
    if (endTx(conn_->mysql, conn_->socket(), commit) != 0) {
      s = std::unexpected(conn_->error());
    }
    pool_->release(std::move(conn_));
    return obs.done(std::move(s));
  }

  bool open() const { return conn_ != nullptr; }
  const std::string& schema() const { return pool_->schema(); }

 private:
  DB::Impl* pool_;  // pools live for the whole process
  std::unique_ptr<Conn> conn_;
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    impl_.reset();  // an open transaction being replaced rolls back
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Tx::~Tx() = default;

base::Status Tx::Commit() {
  if (!impl_ || !impl_->open()) return std::unexpected(ErrTxDone);
  return impl_->end(true);
}

base::Status Tx::Rollback() {
  if (!impl_ || !impl_->open()) return {};
  return impl_->end(false);
}

base::Result<Rows> Tx::queryArgs(std::string_view sql, const Args& args) {
  if (!impl_) return std::unexpected(ErrTxDone);
  Observed obs("query", sql, impl_->schema());
  return obs.done(impl_->run<base::Result<Rows>>([&](Conn& c) -> base::Result<Rows> {
    bool retrySafe = false;
    auto out = runStatement(c, sql, args, true, retrySafe);
    if (!out) return std::unexpected(out.error());
    return Rows(std::move(out->set));
  }));
}

base::Result<ExecResult> Tx::execArgs(std::string_view sql, const Args& args) {
  if (!impl_) return std::unexpected(ErrTxDone);
  Observed obs("exec", sql, impl_->schema());
  return obs.done(impl_->run<base::Result<ExecResult>>([&](Conn& c) -> base::Result<ExecResult> {
    bool retrySafe = false;
    auto out = runStatement(c, sql, args, false, retrySafe);
    if (!out) return std::unexpected(out.error());
    return out->result;
  }));
}

// ---- Held connections ---------------------------------------------------------------------------
class Held::Impl {
 public:
  Impl(DB::Impl* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Impl() {
    if (conn_) pool_->release(std::move(conn_));
  }

  base::Result<Rows> query(std::string_view sql, const Args& args) {
    Observed obs("query", sql, pool_->schema());
    if (auto cancelled = base::CurrentCancellation()) return obs.done(base::Result<Rows>(std::unexpected(*cancelled)));
    for (;;) {
      if (!conn_) return obs.done(base::Result<Rows>(std::unexpected(kHeldBroke)));
      bool retrySafe = false;
      const auto started = steady_clock::now();
      auto out = runStatement(*conn_, sql, args, true, retrySafe);
      if (out) {
        ran_ = true;
        conn_->reused = true;  // in use a moment ago: the next statement does not check it
        return obs.done(base::Result<Rows>(Rows(std::move(out->set))));
      }
      // Before anything has run on it, a connection found dead is swapped as the pool swaps one.
      const bool again = !ran_ && pool_->retryOnAnother(*conn_, retrySafe, started);
      if (conn_->broken) pool_->release(std::move(conn_));
      if (!again) return obs.done(base::Result<Rows>(std::unexpected(out.error())));
      auto c = pool_->acquire();
      if (!c) return obs.done(base::Result<Rows>(std::unexpected(c.error())));
      conn_ = std::move(*c);
    }
  }

 private:
  static inline const base::Error kHeldBroke{
      "sql: the held connection broke; its statements do not move to another", "mysql.client"};
  DB::Impl* pool_;  // pools live for the whole process
  std::unique_ptr<Conn> conn_;
  bool ran_ = false;  // a statement has run on the connection
};

Held::Held(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Held::Held(Held&&) noexcept = default;
Held& Held::operator=(Held&&) noexcept = default;
Held::~Held() = default;

base::Result<Rows> Held::queryArgs(std::string_view sql, const Args& args) {
  if (!impl_) return std::unexpected(ErrTxDone);
  return impl_->query(sql, args);
}

base::Result<Held> DB::Hold() {
  if (auto cancelled = base::CurrentCancellation()) return std::unexpected(*cancelled);
  auto c = impl_->acquire();
  if (!c) return std::unexpected(c.error());
  return Held(std::make_unique<Held::Impl>(impl_.get(), std::move(*c)));
}

base::Result<Tx> DB::Begin() {
  Observed obs("begin", {}, impl_->schema());
  if (auto cancelled = base::CurrentCancellation()) return obs.done(base::Result<Tx>(std::unexpected(*cancelled)));
  for (;;) {
    auto c = impl_->acquire();
    if (!c) return obs.done(base::Result<Tx>(std::unexpected(c.error())));
    const auto started = steady_clock::now();
    auto s = runCommand(**c, "START TRANSACTION");
    if (s) return obs.done(base::Result<Tx>(Tx(std::make_unique<Tx::Impl>(impl_.get(), std::move(*c)))));
    bool again = impl_->retryOnAnother(**c, (*c)->broken, started);
    impl_->release(std::move(*c));
    if (!again) return obs.done(base::Result<Tx>(std::unexpected(s.error())));
  }
}

namespace internal {
std::unique_ptr<DB> newPool(ConnectSettings settings, int maxOpen, int maxIdle, std::chrono::seconds lifetime,
                            PoolLimits limits) {
  return std::make_unique<DB>(std::make_unique<DB::Impl>(std::move(settings), maxOpen, maxIdle, lifetime, limits));
}

}  // namespace internal

}  // namespace database
