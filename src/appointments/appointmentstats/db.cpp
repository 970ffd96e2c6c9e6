// The three loads of the statistics: one statement each, on the handle the caller chose.
#include <fmt/format.h>

#include "appointments/appointmentstats/appointmentstats.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace appointmentstats {

namespace {

// The type and source conditions, in that order, with their arguments after the caller's.
std::string appendFilters(std::string sql, const Filter& f, database::Args& args) {
  // Placeholders are positional, so each condition and its argument must be appended together and
  // in the same order. With type 4 and source guest, LoadRows ends up with food bank, start, end,
  // 4, guest. An absent filter adds no condition, which leaves every type or source in.
  if (f.TypeID) {
    sql += " AND a.appointment_type_id = ?";
    database::detail::appendArg(args, *f.TypeID);
  }
  if (f.Source) {
    sql += " AND a.booking_source = ?";
    database::detail::appendArg(args, *f.Source);
  }
  return sql;
}

}  // namespace

// The stored local date keeps the range in the food bank's own calendar.
constexpr std::string_view kSelectStatsRows =
    "SELECT a.appointment_type_id, a.scheduled_at, a.created_at, a.status, a.booking_source, a.checked_in_at, "
    "a.serving_at FROM appointments a WHERE a.foodbankID = ? AND a.local_date BETWEEN ? AND ?";

base::Result<std::vector<Row>> LoadRows(const logging::Context& /*ctx*/, database::querier& db, const Filter& f) {
  auto args = database::makeArgs(f.FoodbankID, f.Start, f.End);
  const std::string sql = appendFilters(std::string(kSelectStatsRows), f, args);
  auto rows = db.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Row> out;
  while (rows->Next()) {
    // A fresh Row for each record, so no optional time carries over from the one before. The Scan
    // order must follow the column list of the SELECT.
    Row r;
    if (auto st = rows->Scan(r.TypeID, r.ScheduledAt, r.CreatedAt, r.Status, r.BookingSource, r.CheckedInAt,
                             r.ServingAt);
        !st) {
      // A failed scan discards the rows read so far; the caller gets either the full list or an
      // error.
      return base::Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The strict comparison leaves out today's appointments, which may still be completed in the
// normal course of the day.
constexpr std::string_view kSelectUnresolvedCounts =
    "SELECT a.appointment_type_id, COUNT(*) FROM appointments a WHERE a.foodbankID = ? AND a.local_date < ? "
    "AND a.status IN ('scheduled','checked_in','serving')";

base::Result<std::map<int64_t, int64_t>> LoadUnresolvedCounts(const logging::Context& /*ctx*/, database::querier& db,
                                                              const std::string& today, const Filter& f) {
  auto args = database::makeArgs(f.FoodbankID, today);
  // The grouping goes on last because the filters extend the WHERE clause, which must come before
  // GROUP BY.
  const std::string sql = appendFilters(std::string(kSelectUnresolvedCounts), f, args) + " GROUP BY a.appointment_type_id";
  auto rows = db.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  // A type without open past appointments yields no group and so has no entry here; a missing key
  // means zero.
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t typeID = 0, n = 0;
    if (auto st = rows->Scan(typeID, n); !st) return base::Fail(st.error());
    out[typeID] = n;
  }
  return out;
}

constexpr std::string_view kSelectStatsTypes = "SELECT id, name, colour FROM appointment_types WHERE foodbankID = ?";

base::Result<std::map<int64_t, TypeInfo>> LoadTypes(const logging::Context& /*ctx*/, database::querier& db,
                                                    int64_t fbID) {
  auto rows = db.Query(kSelectStatsTypes, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, TypeInfo> out;
  while (rows->Next()) {
    TypeInfo t;
    // The colour column can be NULL, which a plain string could not represent; it becomes the
    // empty Colour that TypeInfo allows.
    std::optional<std::string> colour;
    if (auto st = rows->Scan(t.ID, t.Name, colour); !st) return base::Fail(st.error());
    t.Colour = colour.value_or("");
    out[t.ID] = std::move(t);
  }
  return out;
}

}  // namespace appointmentstats
