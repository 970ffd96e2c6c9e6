// The process's three pools, opened lazily and once, and the lock-conflict test.
#include "database/database.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "database/internal.h"
#include "observability/logging/logging.h"

namespace database {
namespace {

constexpr std::chrono::seconds kConnLifetime{180};

// One process-wide pool and how to open it. db stays null until an opening succeeds; it is written
// under openMu but also read without it, hence the atomic.
struct PoolSlot {
  const internal::PoolEnv& env;
  const int maxOpen;
  const int maxIdle;
  const bool isReport;
  std::mutex openMu;  // held while opening, so concurrent first callers wait for one opening
  std::atomic<DB*> db{nullptr};
};

PoolSlot& mainSlot() {
  static PoolSlot s{internal::kMainEnv, 10, 10, false};
  return s;
}
PoolSlot& readSlot() {
  static PoolSlot s{internal::kReadEnv, 20, 20, false};
  return s;
}
PoolSlot& reportSlot() {
  static PoolSlot s{internal::kReportEnv, 4, 4, true};
  return s;
}

// Pools are never closed while the process runs; ones replaced by a later opening stay alive here
// for the pointers already handed out.
void retire(DB* db) {
  static std::mutex mu;
  // Allocated and never deleted, so no destructor at process exit frees pools that other threads
  // may still be using.
  static auto* pools = new std::vector<DB*>();
  std::lock_guard lock(mu);
  pools->push_back(db);
}

// Opens the slot's pool from its settings (no connection yet) and stores it. Holds openMu.
base::Status openPoolLocked(PoolSlot& slot) {
  if (slot.isReport) logging::Plain().Print("Connecting to report DB, loading ENV variables");
  auto dsn = internal::dataSourceNameFromEnv(slot.env, internal::tlsSetup().param);
  if (!dsn) return std::unexpected(dsn.error());
  if (slot.isReport) logging::Plain().Print("Connecting to report DB, initiating connection");
  auto settings = internal::parseDataSourceName(*dsn);
  if (!settings) return std::unexpected(settings.error());
  DB* db = internal::newPool(std::move(*settings), slot.maxOpen, slot.maxIdle, kConnLifetime,
                                 internal::poolLimitsFromEnv(slot.env)).release();
  // Reached only once the settings were read and parsed, so a failed opening leaves an earlier
  // pool in place. The release half of the exchange makes the finished pool visible to getOrOpen's
  // acquire load.
  if (DB* old = slot.db.exchange(db, std::memory_order_acq_rel)) retire(old);
  if (slot.isReport) logging::Plain().Print("Connected to report DB");
  return {};
}

// Opens a new pool even when the slot already has one, unlike getOrOpen; the earlier one is
// retired, not closed.
base::Status connect(PoolSlot& slot) {
  std::lock_guard lock(slot.openMu);
  return openPoolLocked(slot);
}

// Double-checked opening: the first load serves callers without the lock, the second catches a
// pool opened while this caller waited. A failure stores nothing, so the next call tries again.
base::Result<DB*> getOrOpen(PoolSlot& slot) {
  if (DB* db = slot.db.load(std::memory_order_acquire)) return db;
  std::lock_guard lock(slot.openMu);
  if (DB* db = slot.db.load(std::memory_order_acquire)) return db;
  if (auto s = openPoolLocked(slot); !s) return std::unexpected(s.error());
  return slot.db.load(std::memory_order_acquire);
}

}  // namespace

base::Status connectToDB() { return connect(mainSlot()); }
base::Status ConnectToReadDB() { return connect(readSlot()); }
base::Status connectToReportDB() { return connect(reportSlot()); }

base::Result<DB*> GetDB(bool readOnly) {
  if (readOnly) {
    // Opening makes no connection, so the fallback covers unset or unusable settings only. An
    // unreachable read server still yields its pool, and the statements run on it fail.
    auto read = getOrOpen(readSlot());
    if (read) return read;
    logging::Plain().Print(fmt::format("Error getting read DB, falling back to main. Error {}", read.error().message));
  }
  return getOrOpen(mainSlot());
}

base::Result<Tx> GetTx() {
  auto db = GetDB(false);
  if (!db) return std::unexpected(db.error());
  return (*db)->Begin();
}

base::Result<DB*> GetReportDB() { return getOrOpen(reportSlot()); }

base::Status CheckDatabaseConnection() {
  auto db = GetDB(false);
  if (!db) return std::unexpected(db.error());
  return (*db)->Ping();
}

base::Status CheckZoneConversion(DB& db, std::string_view zone) {
  int64_t isNull = 0;
  // IS NULL turns the conversion into 0 or 1, so a zone that gives NULL stays distinct from a
  // statement that failed.
  if (auto st = db.QueryRow("SELECT CONVERT_TZ('2000-01-01 00:00:00', '+00:00', ?) IS NULL", std::string(zone))
                    .Scan(isNull);
      !st) {
    return st;
  }
  if (isNull == 0) return {};
  return base::Fail(fmt::format("the database cannot convert times to the zone {}: its time-zone tables are not "
                                "loaded (load them with mariadb-tzinfo-to-sql or mysql_tzinfo_to_sql)",
                                base::Quoted(zone)),
                    std::string(kZoneTablesErrorKind));
}

void CheckZoneTables(std::string_view zone) {
  std::string pools;
  std::optional<base::Error> cause;
  const std::pair<const char*, base::Result<DB*>> checked[] = {{"report", GetReportDB()}, {"main", GetDB(false)}};
  for (const auto& [name, db] : checked) {
    if (!db) continue;
    auto st = CheckZoneConversion(**db, zone);
    // Keeps only the NULL-conversion failure; success and errors of other kinds are passed over.
    if (st || !st.error().Is(kZoneTablesErrorKind)) continue;
    pools += pools.empty() ? name : fmt::format(", {}", name);
    // When both pools fail, pools reads "report, main" and cause holds the main pool's error, the
    // last one seen.
    cause = st.error();
  }
  if (!cause) return;
  logging::Error(logging::Context::Background(),
                 "Database time-zone tables missing: reports of food banks in a named zone fail until they are "
                 "loaded with mariadb-tzinfo-to-sql or mysql_tzinfo_to_sql",
                 "pools", pools, "error", *cause);
}

bool isRetriableLockErr(const base::Error& err) {
  // Wrap keeps kind and code, so a wrapped lock error still shows its cause here.
  return err.Is("mysql") && (err.code == 1213 || err.code == 1205);
}

namespace internal {
void resetPoolsForTest() {
  for (PoolSlot* slot : {&mainSlot(), &readSlot(), &reportSlot()}) {
    // Taking the slot's lock makes a reset wait for an opening in progress; the next getOrOpen
    // then reads the slot's settings again.
    std::lock_guard lock(slot->openMu);
    if (DB* old = slot->db.exchange(nullptr, std::memory_order_acq_rel)) retire(old);
  }
}
}  // namespace internal

}  // namespace database
