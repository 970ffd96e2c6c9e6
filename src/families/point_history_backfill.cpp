// The food bank column of point history rows written before it existed: filled once, in the
// background, a range of ids at a time, from the row's household.
#include <chrono>
#include <optional>

#include "base/background.h"
#include "database/database.h"
#include "families/points.h"
#include "observability/logging/logging.h"

namespace families {
namespace {

constexpr std::string_view kFirstUnfilledRow = "SELECT MIN(id) FROM pointHistory WHERE foodbankID IS NULL";
constexpr std::string_view kLastRow = "SELECT MAX(id) FROM pointHistory";
// A row whose household is gone keeps NULL: no food bank lists it.
constexpr std::string_view kFillRange =
    "UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = f.fbID "
    "WHERE ph.id >= ? AND ph.id < ? AND ph.foodbankID IS NULL";

}  // namespace

base::Result<int64_t> backfillPointHistoryFoodbanks(int64_t idsPerBatch) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  std::optional<int64_t> first, last;
  if (auto st = (*db)->QueryRow(kFirstUnfilledRow).Scan(first); !st) return base::Fail(st.error());
  if (!first) return int64_t{0};
  // Rows written from now on carry the column; the walk ends at the last row there is now.
  if (auto st = (*db)->QueryRow(kLastRow).Scan(last); !st) return base::Fail(st.error());
  int64_t filled = 0;
  for (int64_t from = *first; last && from <= *last; from += idsPerBatch) {
    // Each range is its own short statement, so checkouts never wait long behind it.
    auto r = (*db)->Exec(kFillRange, from, from + idsPerBatch);
    if (!r) return base::Fail(r.error());
    filled += r->rowsAffected;
  }
  return filled;
}

void StartPointHistoryFoodbankBackfill() {
  base::Go("point-history-foodbank-backfill", [] {
    const auto ctx = logging::Context::Background();
    const auto start = std::chrono::steady_clock::now();
    auto filled = backfillPointHistoryFoodbanks(kPointHistoryBackfillBatch);
    if (!filled) {
      logging::Error(ctx, "Point history food bank backfill failed; the next start resumes it", "module", "points",
                     "error", filled.error());
      return;
    }
    if (*filled > 0) {
      logging::Info(ctx, "Point history food bank backfill finished", "module", "points", "rows_filled", *filled,
                    "elapsed_ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
    }
  });
}

}  // namespace families
