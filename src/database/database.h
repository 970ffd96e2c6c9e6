#pragma once
// MySQL access for every subsystem: the three process-wide pools (main, read, report), transactions,
// the small query interfaces shared by pools and transactions, and the lock-retry wrapper.
//
// Statements are always prepared with bound parameters. Connector/C stays out of this header so that
// the many files including it compile fast.
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fiber.h"

namespace database {

// DATETIME(6) precision; DATE, DATETIME and TIMESTAMP columns arrive as this (UTC, the session zone).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

inline const base::Error ErrNoRows{"sql: no rows in result set", "sql.no_rows"};
inline const base::Error ErrTxDone{"sql: transaction has already been committed or rolled back",
                                   "sql.tx_done"};
// The kind of every error of reading a row into its destinations ("sql: Scan error on column ...").
inline constexpr std::string_view kScanErrorKind = "sql.scan";

// ---- Arguments -------------------------------------------------------------------------------
// One bound parameter; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, TimePoint>;
// A list built at run time (for example the members of an IN list); passed like any argument.
using Args = std::vector<Value>;

namespace detail {
inline void appendArg(Args& out, std::nullptr_t) { out.emplace_back(std::monostate{}); }
inline void appendArg(Args& out, std::nullopt_t) { out.emplace_back(std::monostate{}); }
inline void appendArg(Args& out, bool v) { out.emplace_back(v); }
inline void appendArg(Args& out, double v) { out.emplace_back(v); }
inline void appendArg(Args& out, float v) { out.emplace_back(static_cast<double>(v)); }
inline void appendArg(Args& out, std::string_view v) { out.emplace_back(std::string(v)); }
inline void appendArg(Args& out, const std::string& v) { out.emplace_back(v); }
inline void appendArg(Args& out, const char* v) {
  if (v == nullptr) {
    out.emplace_back(std::monostate{});
  } else {
    out.emplace_back(std::string(v));
  }
}
template <std::integral I>
  requires(!std::same_as<I, bool>)
void appendArg(Args& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    out.emplace_back(static_cast<int64_t>(v));
  } else {
    out.emplace_back(static_cast<uint64_t>(v));
  }
}
template <class D>
void appendArg(Args& out, std::chrono::sys_time<D> t) {
  out.emplace_back(std::chrono::floor<std::chrono::microseconds>(t));
}
inline void appendArg(Args& out, const Value& v) { out.push_back(v); }
inline void appendArg(Args& out, const Args& list) { out.insert(out.end(), list.begin(), list.end()); }
template <class T>
void appendArg(Args& out, const std::optional<T>& v) {
  if (v) {
    appendArg(out, *v);
  } else {
    out.emplace_back(std::monostate{});
  }
}
}  // namespace detail

template <class... A>
Args makeArgs(const A&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (detail::appendArg(out, a), ...);
  return out;
}

// ---- Exact text equality ---------------------------------------------------------------------
// A text column equal to a bound value byte for byte: letter case and trailing blanks count,
// whatever the column's collation (the schema's default collation ignores case, and every text
// collation, utf8mb4_bin included, pads trailing blanks). Tokens, codes and what is compared
// exactly use it. The collation's own `=` comes first so that an index on the column still serves
// the lookup; the binary comparison then decides. The fragment binds the value twice: pass
// exactArg(value) in its place.
inline std::string exactEquals(std::string_view column) {
  const std::string c(column);
  return "(" + c + " = ? AND CAST(" + c + " AS BINARY) = CAST(? AS BINARY))";
}
inline Args exactArg(std::string_view value) { return Args{std::string(value), std::string(value)}; }

// ---- Results ---------------------------------------------------------------------------------
struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

struct Cell;       // one fetched column value (defined in the implementation)
class ResultSet;   // the fetched rows of one query

namespace detail {
// Conversions of a column value into a destination; the message says why one is impossible.
base::Status scanValue(const Cell& c, int64_t& out);
base::Status scanValue(const Cell& c, uint64_t& out);
base::Status scanValue(const Cell& c, double& out);
base::Status scanValue(const Cell& c, bool& out);
base::Status scanValue(const Cell& c, std::string& out);
base::Status scanValue(const Cell& c, TimePoint& out);
bool cellIsNull(const Cell& c);
base::Status outOfRange(std::string_view destination);

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, int64_t> && !std::same_as<I, uint64_t>)
base::Status scanValue(const Cell& c, I& out) {
  using Wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  Wide v{};
  if (auto s = scanValue(c, v); !s) return s;
  if (!std::in_range<I>(v)) return outOfRange("integer destination");
  out = static_cast<I>(v);
  return {};
}
inline base::Status scanValue(const Cell& c, float& out) {
  double v = 0;
  if (auto s = scanValue(c, v); !s) return s;
  out = static_cast<float>(v);
  return {};
}
template <class D>
base::Status scanValue(const Cell& c, std::chrono::sys_time<D>& out) {
  TimePoint t;
  if (auto s = scanValue(c, t); !s) return s;
  using Target = std::chrono::sys_time<D>;
  // A nanosecond time point spans only the years 1678-2262.
  if constexpr (std::ratio_less_v<typename D::period, std::micro>) {
    constexpr auto lo = std::chrono::floor<std::chrono::microseconds>(Target::min());
    constexpr auto hi = std::chrono::floor<std::chrono::microseconds>(Target::max());
    if (t < lo || t > hi) return outOfRange("time point");
  }
  out = std::chrono::floor<D>(t);
  return {};
}
template <class T>
base::Status scanValue(const Cell& c, std::optional<T>& out) {
  if (cellIsNull(c)) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = scanValue(c, v); !s) return s;
  out = std::move(v);
  return {};
}

struct ScanDest {
  void* target;
  base::Status (*scan)(const Cell&, void*);
};
template <class T>
base::Status scanThunk(const Cell& c, void* p) {
  return scanValue(c, *static_cast<T*>(p));
}
}  // namespace detail

// Anything positioned on one row: a Row, or Rows after Next() returned true. One row reader
// (`Result<Family> scanFamily(rowScanner&)`) then serves single-row and multi-row queries alike.
class rowScanner {
 public:
  virtual ~rowScanner() = default;
  // Scan(int64_t&, std::string&, std::optional<TimePoint>&, ...): one destination per column.
  template <class... D>
  base::Status Scan(D&... dest) {
    const std::array<detail::ScanDest, sizeof...(D)> d{detail::ScanDest{&dest, &detail::scanThunk<D>}...};
    return scanDests(d);
  }

 protected:
  virtual base::Status scanDests(std::span<const detail::ScanDest> dest) = 0;
};

// The rows of a query, fetched completely when the query ran (the connection is already back in
// its pool). Next() moves to the first row, then to each following one.
class Rows final : public rowScanner {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const ResultSet> set) : set_(std::move(set)) {}
  bool Next();
  const std::vector<std::string>& Columns() const;

 protected:
  base::Status scanDests(std::span<const detail::ScanDest> dest) override;

 private:
  friend class Row;
  std::shared_ptr<const ResultSet> set_;
  size_t next_ = 0;  // index of the row Next() moves to; the current row is next_ - 1
};

// The first row of a query. Scan returns the query's error, or ErrNoRows when there was no row.
class Row final : public rowScanner {
 public:
  explicit Row(base::Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) { hasRow_ = rows_.Next(); }

 protected:
  base::Status scanDests(std::span<const detail::ScanDest> dest) override;

 private:
  std::optional<base::Error> err_;
  Rows rows_;
  bool hasRow_ = false;
};

// ---- Query interfaces (met by a pool and by a transaction) -----------------------------------
class querier {
 public:
  virtual ~querier() = default;
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    return queryArgs(sql, makeArgs(args...));
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    auto rows = queryArgs(sql, makeArgs(args...));
    if (!rows) return Row(std::move(rows.error()));
    return Row(std::move(*rows));
  }

 protected:
  virtual base::Result<Rows> queryArgs(std::string_view sql, const Args& args) = 0;
};

class execQuerier : public querier {
 public:
  template <class... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return execArgs(sql, makeArgs(args...));
  }

 protected:
  virtual base::Result<ExecResult> execArgs(std::string_view sql, const Args& args) = 0;
};

class DB;

// A transaction on one pooled connection. End it with Commit or Rollback; Rollback after either is
// a no-op (so `defer`-style cleanup is safe), and a Tx destroyed while open rolls back.
class Tx final : public execQuerier {
 public:
  class Impl;
  explicit Tx(std::unique_ptr<Impl> impl);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  base::Status Commit();
  base::Status Rollback();

 protected:
  base::Result<Rows> queryArgs(std::string_view sql, const Args& args) override;
  base::Result<ExecResult> execArgs(std::string_view sql, const Args& args) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// One connection of a pool held for several reads outside a transaction, each run as it would be
// on the pool, given back when the Held ends. Its statements never move to another connection: once
// it breaks, they fail. For a read whose form depends on what its server shows (a replica that has
// applied a change, or not yet), so that the statement that looks and the read run on one server.
class Held final : public querier {
 public:
  class Impl;
  explicit Held(std::unique_ptr<Impl> impl);
  Held(Held&&) noexcept;
  Held& operator=(Held&&) noexcept;
  ~Held() override;

 protected:
  base::Result<Rows> queryArgs(std::string_view sql, const Args& args) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection pool. Safe for concurrent use; at most its open maximum of connections exist at
// once and further callers wait for a free one.
class DB final : public execQuerier {
 public:
  class Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB() override;

  base::Result<Tx> Begin();  // the server's default isolation
  base::Result<Held> Hold();  // a connection of its own, beside any pin of the caller's
  base::Status Ping();       // opens a connection when none is idle
  const std::string& Schema() const;
  // Tests: how many callers wait for a free connection of this pool now, so that a test can make
  // each waiter arrive after the one before it waits.
  int QueuedForTest() const;
  // Tests: the hand-off bound as the pool's hold times have set it (base::HandOffBound).
  std::chrono::nanoseconds HandOffBoundForTest() const;

  // While a Pin lives, the statements its request's coroutine (or, off coroutines, its thread) runs
  // on this pool (outside transactions) share
  // one connection, taken at the first and given back when the Pin ends. A loop of many small
  // reads then pays the pool's hand-off and its idle check once rather than per statement. A pin
  // inside another on the same pool changes nothing. Keep it on the coroutine that made it, and take
  // no transaction of the same pool while it lives beyond what the pool can still give.
  class Pin {
   public:
    Pin(Pin&&) = delete;
    Pin& operator=(Pin&&) = delete;
    ~Pin();
    struct State;  // the pool's

   private:
    friend class DB;
    explicit Pin(Impl* pool);
    State* state_ = nullptr;  // null for a nested pin
  };
  [[nodiscard]] Pin PinConnection();

 protected:
  base::Result<Rows> queryArgs(std::string_view sql, const Args& args) override;
  base::Result<ExecResult> execArgs(std::string_view sql, const Args& args) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- The process's pools ---------------------------------------------------------------------
// Pools open lazily, once, and live for the rest of the process; the pointers stay valid.
base::Result<DB*> GetDB(bool readOnly);
base::Result<Tx> GetTx();  // on the main pool
base::Result<DB*> GetReportDB();
base::Status CheckDatabaseConnection();  // pings the main pool

// Converting to a named zone (CONVERT_TZ, and the food banks' report buckets with it) needs the
// database's time-zone tables; without them it gives NULL. CheckZoneConversion fails with the kind
// below and a message naming that cause and the fix when the conversion to `zone` gives NULL, and
// with the statement's own error when it cannot run.
inline constexpr std::string_view kZoneTablesErrorKind = "sql.zone_tables";
inline constexpr std::string_view kZoneCheckName = "America/Chicago";
base::Status CheckZoneConversion(DB& db, std::string_view zone);
// Start-up: one named-zone conversion on the report pool and on the main pool; when it gives NULL
// on either, one ERROR naming the pools, the cause and the fix. A pool that cannot be opened or
// reached is left to its first user to report.
void CheckZoneTables(std::string_view zone = kZoneCheckName);

// Runs work(Tx&) in tx when one is given (the caller commits), else in a transaction of its own on
// the main pool that commits on success and rolls back on any failure.
template <class F>
base::Status InTx(Tx* tx, F&& work) {
  if (tx != nullptr) return work(*tx);
  auto own = GetTx();
  if (!own) return base::Fail(own.error());
  if (auto st = work(*own); !st) {
    (void)own->Rollback();
    return st;
  }
  return own->Commit();
}

// Decides the TLS mode of every pool from DB_TLS_DISABLED and RDS_CA_CERT_PATH, once. Start-up calls
// it right after reading .env and before logging starts, so that a bad certificate file stops the
// process at once; without that call the first pool opening decides it.
void InitTLSMode();

base::Status connectToDB();
base::Status ConnectToReadDB();
base::Status connectToReportDB();

// ---- Lock conflicts --------------------------------------------------------------------------
// MySQL 1213 (deadlock) or 1205 (lock wait timeout), also after Wrap added context.
bool isRetriableLockErr(const base::Error& err);

inline constexpr int kLockRetryAttempts = 4;
inline constexpr std::chrono::milliseconds kLockRetryPause{20};

// Runs work up to four times while it fails with a lock conflict, pausing a fixed 20 ms between
// calls. Each call of work must run one complete transaction of its own (begin, work, commit, roll
// back on every other path), so that a failed attempt leaves nothing behind.
template <class F>
std::invoke_result_t<F&> retryTxOnLockErr(F&& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_same_v<typename R::error_type, base::Error>,
                "work returns base::Result<T> or base::Status");
  for (int attempt = 0;; ++attempt) {
    R r = std::invoke(work);
    if (r || !isRetriableLockErr(r.error()) || attempt == kLockRetryAttempts - 1) return r;
    base::fiber::SleepFor(kLockRetryPause);  // a timer on a coroutine: the loop serves others meanwhile
  }
}
template <class F>
std::invoke_result_t<F&> retryOnLockErr(F&& work) {
  return retryTxOnLockErr(std::forward<F>(work));
}

// ---- Instrumentation hook --------------------------------------------------------------------
// Called after every query, exec, ping and transaction step; the tracing layer turns these into
// spans ("db.system" = "mysql", "db.namespace" = schema). Set once at start-up.
struct QueryEvent {
  std::string_view operation;  // "query", "exec", "ping", "begin", "commit", "rollback"
  std::string_view sql;        // empty for ping and the transaction steps
  std::string_view schema;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{};
  const base::Error* error = nullptr;  // null on success
};
using QueryObserver = void (*)(const QueryEvent&);
void SetQueryObserver(QueryObserver observer);

}  // namespace database
