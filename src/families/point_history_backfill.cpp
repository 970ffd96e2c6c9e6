// The food bank column of point history rows written before it existed: filled in the background,
// a range of ids at a time, from the row's household; the marker that says the fill is over; and the
// form the reads by food bank take until the server a read runs on shows that marker.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/background.h"
#include "base/fiber.h"
#include "database/database.h"
#include "families/points.h"
#include "observability/logging/logging.h"

namespace families {
namespace {

constexpr std::string_view kFillMarker = "pointHistory.foodbankID";
constexpr int kNoSuchTable = 1146;  // MySQL's ER_NO_SUCH_TABLE
constexpr std::string_view kSelectFillDone = "SELECT done FROM backfill_markers WHERE name = ?";
constexpr std::string_view kSetFillDone =
    "INSERT INTO backfill_markers (name, done) VALUES (?, 1) ON DUPLICATE KEY UPDATE done = 1";

// The walk starts at the table's first row, which the primary key gives at once: the first row
// still without a food bank would be a scan of every such row (on the first start after the column,
// every row), which the (foodbankID, time) index cannot stop at its first match.
constexpr std::string_view kFirstRow = "SELECT MIN(id) FROM pointHistory";
constexpr std::string_view kLastRow = "SELECT MAX(id) FROM pointHistory";
// A row whose household is gone keeps NULL: no food bank lists it. The range's rows by the primary
// key, each then its household's: left to the optimizer, the join could walk the households, or the
// NULL part of the (foodbankID, time) index, and read far more than the range.
constexpr std::string_view kFillRange =
    "UPDATE pointHistory ph FORCE INDEX (PRIMARY) STRAIGHT_JOIN family f ON f.id = ph.familyID "
    "SET ph.foodbankID = f.fbID WHERE ph.id >= ? AND ph.id < ? AND ph.foodbankID IS NULL";
// The marker's condition, no row of a live household without its food bank, a range of ids at a
// time as the walk reads them, by the primary key: each statement reads at most its range, whatever
// the NULL part of the (foodbankID, time) index holds (the rows of gone households stay there), and
// a plan by that index (a lookup of the NULL part passing over its entries one by one) is never
// taken.
constexpr std::string_view kLiveRowUnfilledIn =
    "SELECT ph.id FROM pointHistory ph FORCE INDEX (PRIMARY) STRAIGHT_JOIN family f ON f.id = ph.familyID "
    "WHERE ph.id >= ? AND ph.id < ? AND ph.foodbankID IS NULL LIMIT 1";

constexpr auto kProgressEvery = std::chrono::seconds(10);

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs step until it succeeds, pausing after each failure (the pause doubling up to the bound);
// nullopt only when the process stops meanwhile.
template <class F>
auto untilItRuns(const logging::Context& ctx, const PointHistoryBackfillOptions& o, std::string_view stepName,
                 F&& step) -> std::optional<typename std::invoke_result_t<F&>::value_type> {
  auto pause = o.retryPause;
  for (int attempt = 1;; ++attempt) {
    if (o.stopRequested && o.stopRequested()) return std::nullopt;
    auto r = step();
    if (r) {
      if (o.afterStep) o.afterStep(stepName);
      return std::move(*r);
    }
    logging::Warn(ctx, "Point history food bank backfill: a statement failed; retrying it after a pause", "module",
                  "points", "step", stepName, "attempt", attempt, "pause_ms", static_cast<int64_t>(pause.count()),
                  "error", r.error());
    if (o.afterFailure) o.afterFailure(r.error());
    base::fiber::SleepFor(pause);
    pause = std::min(pause * 2, o.retryPauseMax);
  }
}

std::optional<std::optional<int64_t>> idOf(const logging::Context& ctx, const PointHistoryBackfillOptions& o,
                                           database::DB& main, std::string_view step, std::string_view sql) {
  return untilItRuns(ctx, o, step, [&]() -> base::Result<std::optional<int64_t>> {
    std::optional<int64_t> id;
    if (auto st = main.QueryRow(sql).Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

// Whether a row of a live household is still without its food bank, from the table's first id to
// its last now; nullopt when the process stops.
std::optional<bool> liveRowUnfilled(const logging::Context& ctx, const PointHistoryBackfillOptions& o,
                                    database::DB& main) {
  const auto first = idOf(ctx, o, main, "first row", kFirstRow);
  if (!first) return std::nullopt;
  const auto last = idOf(ctx, o, main, "last row", kLastRow);
  if (!last) return std::nullopt;
  if (!*first || !*last) return false;
  for (int64_t from = **first; from <= **last; from += o.idsPerBatch) {
    auto found = untilItRuns(ctx, o, "check", [&]() -> base::Result<bool> {
      auto rows = main.Query(kLiveRowUnfilledIn, from, from + o.idsPerBatch);
      if (!rows) return base::Fail(rows.error());
      return rows->Next();
    });
    if (!found) return std::nullopt;
    if (*found) return true;
  }
  return false;
}

}  // namespace

base::Result<bool> pointHistoryFoodbanksFilled(database::querier& q) {
  bool done = false;
  if (auto st = q.QueryRow(kSelectFillDone, kFillMarker).Scan(done); !st) {
    // No marker row, or no marker table: a replica that has not applied its creation yet, or a
    // reporting database that holds only the tables reports read. Neither shows the fill.
    if (st.error().Is(database::ErrNoRows.kind) || st.error().code == kNoSuchTable) return false;
    return base::Fail(st.error());
  }
  return done;
}

namespace {

constexpr std::string_view kWindowTable = "pointHistoryWindow";

// Every column of pointHistory, so that a read names any of them on the window as on the table; the
// rows still without a food bank carry their household's.
constexpr std::string_view kWindowColumns =
    "{0}id, {0}familyID, {1} AS foodbankID, {0}time, {0}pointsSpent, {0}pointsBefore, {0}pointsAfter, "
    "{0}bagsOfFood, {0}memberID, {0}volunteerID, {0}orderType, {0}weightOverrideKG, {0}cartCreatedTime, "
    "{0}firstItemAddedTime, {0}cartUUID, {0}appointmentID, {0}fulfillment, {0}msDate, {0}month";

// The indexed rows of the window, then the NULL rows of the food bank's households, each
// household's by its (familyID, time) key: the households drive, so that another food bank's
// rows without the column are never read.
const std::string& windowWithFallback() {
  static const std::string sql = fmt::format(
      "WITH {0} AS (SELECT {1} FROM pointHistory WHERE foodbankID = ? AND time BETWEEN ? AND ? "
      "UNION ALL SELECT {2} FROM family f STRAIGHT_JOIN pointHistory p ON p.familyID = f.id "
      "WHERE f.fbID = ? AND p.foodbankID IS NULL AND p.time BETWEEN ? AND ?) ",
      kWindowTable, fmt::format(fmt::runtime(kWindowColumns), "", "foodbankID"),
      fmt::format(fmt::runtime(kWindowColumns), "p.", "f.fbID"));
  return sql;
}

std::string onTable(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (size_t at = 0;;) {
    const size_t next = sql.find(kWindowTable, at);
    if (next == std::string_view::npos) {
      out.append(sql.substr(at));
      return out;
    }
    out.append(sql.substr(at, next - at)).append("pointHistory");
    at = next + kWindowTable.size();
  }
}

}  // namespace

base::Result<PointHistoryReader> PointHistoryReader::On(database::DB& db) {
  auto conn = db.Hold();
  if (!conn) return base::Fail(conn.error());
  auto filled = pointHistoryFoodbanksFilled(*conn);
  if (!filled) return base::Fail(filled.error());
  return PointHistoryReader(std::move(*conn), *filled);
}

WindowStatement PointHistoryReader::Statement(std::string_view sql, const PointHistoryWindow& window,
                                              database::Args args) const {
  if (filled_) return WindowStatement{onTable(sql), std::move(args)};
  WindowStatement out{windowWithFallback() + std::string(sql),
                      database::makeArgs(window.fbID, window.from, window.to, window.fbID, window.from, window.to)};
  out.args.insert(out.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

base::Result<database::Rows> PointHistoryReader::Query(std::string_view sql, const PointHistoryWindow& window,
                                                       database::Args args) {
  const WindowStatement st = Statement(sql, window, std::move(args));
  return conn_.Query(st.sql, st.args);
}

base::Result<database::Rows> queryPointHistoryWindow(database::DB& db, std::string_view sql,
                                                     const PointHistoryWindow& window, database::Args args) {
  auto reader = PointHistoryReader::On(db);
  if (!reader) return base::Fail(reader.error());
  return reader->Query(sql, window, std::move(args));
}

int64_t backfillPointHistoryFoodbanks(const PointHistoryBackfillOptions& o) {
  const auto ctx = logging::Context::Background();
  const auto start = std::chrono::steady_clock::now();
  auto db = untilItRuns(ctx, o, "pool", [] { return database::GetDB(/*readOnly=*/false); });
  if (!db) return 0;
  database::DB& main = **db;
  auto doneAlready = untilItRuns(ctx, o, "marker", [&] { return pointHistoryFoodbanksFilled(main); });
  if (!doneAlready || *doneAlready) return 0;

  int64_t filled = 0;
  for (int pass = 1;; ++pass) {
    const auto first = idOf(ctx, o, main, "first row", kFirstRow);
    if (!first) return filled;
    // Rows written from now on carry the column (the trigger fills those that do not name it); the
    // walk ends at the last row there is now.
    const auto last = idOf(ctx, o, main, "last row", kLastRow);
    if (!last) return filled;
    if (*first && *last) {
      logging::Info(ctx, "Point history food bank backfill starting", "module", "points", "pass", pass, "first_id",
                    **first, "last_id", **last);
      auto reported = std::chrono::steady_clock::now();
      for (int64_t from = **first; from <= **last; from += o.idsPerBatch) {
        // Each range is its own short statement, so checkouts never wait long behind it.
        auto r = untilItRuns(ctx, o, "range", [&] { return main.Exec(kFillRange, from, from + o.idsPerBatch); });
        if (!r) return filled;
        filled += r->rowsAffected;
        if (o.afterRange) o.afterRange(from);
        if (std::chrono::steady_clock::now() - reported >= kProgressEvery) {
          reported = std::chrono::steady_clock::now();
          logging::Info(ctx, "Point history food bank backfill in progress", "module", "points", "rows_filled", filled,
                        "next_id", from + o.idsPerBatch, "last_id", **last, "elapsed_ms", elapsedMs(start));
        }
      }
    }
    // The walk is over when no row of a live household is left without its food bank.
    const auto left = liveRowUnfilled(ctx, o, main);
    if (!left) return filled;
    if (!*left) break;
    // Only a writer that bypassed the trigger can leave one; the marker is never set over it.
    logging::Info(ctx, "Point history food bank backfill: rows are still without their food bank; walking again",
                  "module", "points", "pass", pass, "rows_filled", filled);
    base::fiber::SleepFor(o.retryPause);
  }
  if (!untilItRuns(ctx, o, "marker", [&] { return main.Exec(kSetFillDone, kFillMarker); })) return filled;
  logging::Info(ctx, "Point history food bank backfill finished", "module", "points", "rows_filled", filled,
                "elapsed_ms", elapsedMs(start));
  return filled;
}

void StartPointHistoryFoodbankBackfill(std::function<bool()> stopRequested) {
  base::Go("point-history-foodbank-backfill", [stop = std::move(stopRequested)] {
    PointHistoryBackfillOptions o;
    o.stopRequested = stop;
    backfillPointHistoryFoodbanks(o);
  });
}

}  // namespace families
