// Item import jobs: the staged file into items of the food bank with their limits and barcodes.
#include <fmt/format.h>

#include "accounts/records/permissions.h"
#include "base/clock.h"
#include "base/quote.h"
#include "database/database.h"
#include "imports/import_reading.h"
#include "imports/imports.h"
#include "observability/logging/logging.h"

namespace imports {

namespace {

using itemField = std::string RawItemRow::*;
// Pairs a mapping target with the RawItemRow field its text goes into; the shared row readers walk
// this table and store through the member pointer. The target names are repeated in the givenInt,
// givenFloat and givenBool calls below, and both spellings must agree, or a value that was read
// counts as not given.
constexpr std::pair<std::string_view, itemField> kItemTargets[] = {
    {"name", &RawItemRow::Name},
    {"point_value", &RawItemRow::PointValue},
    {"current_inventory", &RawItemRow::CurrentInventory},
    {"capacity", &RawItemRow::Capacity},
    {"track_inventory", &RawItemRow::TrackInventory},
    {"weight_kg", &RawItemRow::WeightKG},
    {"has_limit", &RawItemRow::HasLimit},
    {"limit", &RawItemRow::Limit},
    {"available_online", &RawItemRow::AvailableOnline},
    {"reorder_threshold", &RawItemRow::ReorderThreshold},
    {"barcodes", &RawItemRow::Barcodes},
};

// The row's value of a target that is mapped and not empty.
const std::string* given(const ColumnMapping& m, std::string_view target, const std::string& value) {
  if (mappedSource(m, target) == nullptr || value.empty()) return nullptr;
  return &value;
}

// Empty for an unmapped target, a blank cell and a text the parser refuses alike, so a bad
// optional number is treated as absent and does not make the row an error.
std::optional<int64_t> givenInt(const ColumnMapping& m, std::string_view target, const std::string& value) {
  auto v = given(m, target, value);
  return v ? parseWholeNumber(trimSpace(*v)) : std::nullopt;
}
std::optional<double> givenFloat(const ColumnMapping& m, std::string_view target, const std::string& value) {
  auto v = given(m, target, value);
  return v ? parseDecimal(trimSpace(*v)) : std::nullopt;
}
// Passes the text untrimmed, since parseImportBool trims it itself.
std::optional<bool> givenBool(const ColumnMapping& m, std::string_view target, const std::string& value) {
  auto v = given(m, target, value);
  return v ? parseImportBool(*v) : std::nullopt;
}

// An empty optional means the row gives no value and the stored column stays as it is. Name and
// PointValue are plain members because processItemImport rejects a row that lacks either before it
// gets here.
struct importItemUpdate {
  std::string Name;
  double PointValue = 0;
  std::optional<int64_t> CurrentInventory, Capacity;
  std::optional<bool> TrackInventory;
  std::optional<double> WeightKG;
  std::optional<bool> AvailableOnline;
  std::optional<int64_t> ReorderThreshold;
  std::optional<bool> HasLimit;
  std::optional<int64_t> Limit;
};

// Lookups read the main pool: a later row of the same file must find the item an earlier one made.
base::Result<int64_t> firstID(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // Stays 0 when no row is found, so callers read 0 as "no such item" and an error result only as
  // a failed query.
  int64_t id = 0;
  auto st = (*db)->QueryRow(sql, args).Scan(id);
  if (!st && st.error() != database::ErrNoRows) return base::Fail(st.error());
  return id;
}

// Case is ignored, so "rice" finds "Rice", and deleted items are passed over. With no ORDER BY,
// which of several equal names comes back is left to the database.
constexpr std::string_view kFindItemByName =
    "SELECT id FROM items WHERE fbID = ? AND LOWER(name) = LOWER(?) AND deletedAt = 0 LIMIT 1";
// Exactly this barcode: a stored "123 " is another barcode than "123".
const std::string kFindItemByBarcode = "SELECT i.id FROM items i JOIN item_barcodes b ON b.item_id = i.id "
                                       "WHERE i.fbID = ? AND i.deletedAt = 0 AND " +
                                       database::exactEquals("b.barcode") + " LIMIT 1";

// id 0 stands for no match, and by is then empty; otherwise by ends up in the reason stored for a
// skipped row.
struct itemMatch {
  int64_t id = 0;
  std::string by;  // "name" or "barcode"
};

// The name is tried first and beats any barcode; the codes follow in file order and the first hit
// ends the search. A row "Rice" carrying the barcode of "Beans" matches "Rice" if that item
// exists, otherwise "Beans", which an update then renames to "Rice".
base::Result<itemMatch> findItemForImport(int64_t fbID, const std::string& name, const std::vector<std::string>& codes) {
  auto byName = firstID(kFindItemByName, database::makeArgs(fbID, name));
  if (!byName) return base::Fail(byName.error());
  if (*byName != 0) return itemMatch{*byName, "name"};
  for (const auto& code : codes) {
    auto byCode = firstID(kFindItemByBarcode, database::makeArgs(fbID, database::exactArg(code)));
    if (!byCode) return base::Fail(byCode.error());
    if (*byCode != 0) return itemMatch{*byCode, "barcode"};
  }
  return itemMatch{};
}

// The nine columns stand in the order in which createItemForImport_DB passes its arguments; change
// both together.
constexpr std::string_view kCreateItem =
    "INSERT INTO items (fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG, capacity, "
    "availableOnline, reorder_threshold) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertLimit = "INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (?, ?)";
constexpr std::string_view kInsertBarcode = "INSERT INTO item_barcodes (item_id, barcode) VALUES (?, ?)";

// The item, its limit and its barcodes are written in one transaction, and the first failing
// statement ends the body with its error.
base::Result<int64_t> createItemForImport_DB(int64_t fbID, const ColumnMapping& m, const std::vector<std::string>& codes,
                                             double pointValue, const RawItemRow& row) {
  int64_t id = 0;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Values not given become 0 or false here, except the reorder threshold, which is passed as an
    // optional so that "not given" stays distinct from 0.
    auto r = tx.Exec(kCreateItem, fbID, trimSpace(row.Name), pointValue,
                     givenInt(m, "current_inventory", row.CurrentInventory).value_or(0),
                     givenBool(m, "track_inventory", row.TrackInventory).value_or(false),
                     givenFloat(m, "weight_kg", row.WeightKG).value_or(0), givenInt(m, "capacity", row.Capacity).value_or(0),
                     givenBool(m, "available_online", row.AvailableOnline).value_or(false),
                     givenInt(m, "reorder_threshold", row.ReorderThreshold));
    if (!r) return base::Fail(r.error());
    // Needed inside the transaction, because the limit and barcode rows refer to the new item by
    // this id.
    id = r->lastInsertId;
    const bool hasLimit = givenBool(m, "has_limit", row.HasLimit).value_or(false);
    const int64_t limit = givenInt(m, "limit", row.Limit).value_or(0);
    // A limit row needs both a true flag and a positive number: "yes" with 5 stores 5, while 5
    // without the flag, or "yes" without a number, stores nothing.
    if (hasLimit && limit > 0) {
      if (auto l = tx.Exec(kInsertLimit, id, limit); !l) return base::Fail(l.error());
    }
    for (const auto& code : codes) {
      if (auto b = tx.Exec(kInsertBarcode, id, code); !b) return base::Fail(b.error());
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return id;
}

// Unlike the create path, no defaults are filled in: an empty current_inventory cell leaves the
// stock alone, while "0" sets it to 0.
importItemUpdate buildItemUpdate(const ColumnMapping& m, double pointValue, const RawItemRow& row) {
  importItemUpdate u;
  u.Name = trimSpace(row.Name);
  u.PointValue = pointValue;
  u.CurrentInventory = givenInt(m, "current_inventory", row.CurrentInventory);
  u.Capacity = givenInt(m, "capacity", row.Capacity);
  u.TrackInventory = givenBool(m, "track_inventory", row.TrackInventory);
  u.WeightKG = givenFloat(m, "weight_kg", row.WeightKG);
  u.AvailableOnline = givenBool(m, "available_online", row.AvailableOnline);
  u.ReorderThreshold = givenInt(m, "reorder_threshold", row.ReorderThreshold);
  u.HasLimit = givenBool(m, "has_limit", row.HasLimit);
  u.Limit = givenInt(m, "limit", row.Limit);
  return u;
}

constexpr std::string_view kCountLimits = "SELECT COUNT(*) FROM SpecialItems WHERE itemID = ?";
constexpr std::string_view kSetLimit = "UPDATE SpecialItems SET MaxPerMonth = ? WHERE itemID = ?";
// Only the barcodes the item lacks are added.
constexpr std::string_view kAddMissingBarcode =
    "INSERT INTO item_barcodes (item_id, barcode) SELECT ?, ? FROM DUAL "
    "WHERE NOT EXISTS (SELECT 1 FROM item_barcodes WHERE item_id = ? AND barcode = ?)";

// Name and point value are always overwritten; the other columns, the limit and the barcodes
// change only as far as the row gives them.
base::Status updateItemForImport_DB(int64_t itemID, const std::vector<std::string>& codes, const importItemUpdate& u) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The SET list holds only the fields the row gives.
    setList set("UPDATE items SET name = ?, pointValue = ?", database::makeArgs(u.Name, u.PointValue));
    // Each add appends ", column = ?" and its argument together, so placeholders and arguments
    // stay in step. A row giving only capacity 40 yields SET name = ?, pointValue = ?, capacity =
    // ? WHERE id = ?, with the id appended last by args().
    set.add("currentInventory", u.CurrentInventory);
    set.add("capacity", u.Capacity);
    set.add("autoTrackInventory", u.TrackInventory);
    set.add("weightKG", u.WeightKG);
    set.add("availableOnline", u.AvailableOnline);
    set.add("reorder_threshold", u.ReorderThreshold);
    if (auto r = tx.Exec(set.sql(), set.args(itemID)); !r) return base::Fail(r.error());
    // The flag decides whether limits are touched at all: a limit of 5 with an empty has_limit
    // cell changes nothing.
    if (u.HasLimit) {
      int64_t rows = 0;
      if (auto st = tx.QueryRow(kCountLimits, itemID).Scan(rows); !st) rows = 0;
      if (rows > 0) {
        // An existing limit row is kept and set to 0 when the flag is false, whatever number the
        // row gives: "no" with 5 stores 0, "yes" with 5 stores 5.
        const int64_t max = *u.HasLimit ? u.Limit.value_or(0) : 0;
        if (auto r = tx.Exec(kSetLimit, max, itemID); !r) return base::Fail(r.error());
      } else if (*u.HasLimit && u.Limit.value_or(0) > 0) {
        // Limit holds a value here, since an empty one counts as 0 and fails the test above.
        if (auto r = tx.Exec(kInsertLimit, itemID, *u.Limit); !r) return base::Fail(r.error());
      }
    }
    // Item and code are passed twice, first as the values to insert, then for the NOT EXISTS test,
    // so a code repeated within the cell is added once.
    for (const auto& code : codes) (void)tx.Exec(kAddMissingBarcode, itemID, code, itemID, code);
    return {};
  });
}

}  // namespace

// A malformed record, or one whose field count differs from the header's, is dropped without
// becoming a row but still uses up its number, so row 3 can follow row 1.
base::Result<std::vector<RawItemRow>> parseItemImportCSV(std::string_view data, const ColumnMapping& mapping) {
  return readRowsCSV<RawItemRow>(data, mapping, kItemTargets, CSVDialect::strict);
}

// A null element still becomes a row, with all targets empty, and so ends as a missing name in
// processItemImport.
base::Result<std::vector<RawItemRow>> parseItemImportJSON(std::string_view data, const ColumnMapping& mapping) {
  return readRowsJSON<RawItemRow>(data, mapping, kItemTargets);
}

// The first byte alone decides: '[' means JSON, anything else CSV. The empty check must come first
// because front() needs at least one byte.
base::Result<std::vector<RawItemRow>> parseItemImportFile(std::string_view data, const ColumnMapping& mapping) {
  if (data.empty()) return base::Fail("empty file");
  if (data.front() == '[') return parseItemImportJSON(data, mapping);
  return parseItemImportCSV(data, mapping);
}

// Splits at commas, trims each piece and drops the empty ones, keeping order and repeats: "123,
// ,456" gives "123" and "456".
std::vector<std::string> parseItemBarcodes(std::string_view text) {
  std::vector<std::string> out;
  if (trimSpace(text).empty()) return out;
  size_t start = 0;
  while (start <= text.size()) {
    // Clamped to the text's size so that the last piece moves start past the end; an unclamped
    // npos plus 1 would wrap to 0 and restart the loop.
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string piece = trimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

// Three outcomes: " Yes " is true, "0" is false, and an unknown word such as "maybe" gives
// nothing, which callers treat as not given.
std::optional<bool> parseImportBool(std::string_view text) {
  std::string t = trimSpace(text);
  // The cast to unsigned char matters because tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t == "1" || t == "true" || t == "yes") return true;
  if (t == "0" || t == "false" || t == "no") return false;
  return std::nullopt;
}

void processItemImport(const ColumnMapping& mapping, const ImportJob& job) {
  const auto& ctx = logging::Context::Background();
  const int64_t startMs = base::NowUnixMilli();
  const int permission = static_cast<int>(accounts::PERMISSION_IMPORT_ITEMS);
  logging::Info(ctx, "processItemImport: started", "job_id", job.ID, "foodbank_id", job.FoodbankID, "mode", job.Mode);
  try {
    auto data = takeStagedFile(job, permission, "processItemImport");
    if (!data) return;
    // A file detected as JSON goes straight to the JSON parser whatever its first byte; an empty
    // one takes the other branch to get the "empty file" error.
    auto parsed = job.DetectedKind == kKindJSON && !data->empty() ? parseItemImportJSON(*data, mapping)
                                                                  : parseItemImportFile(*data, mapping);
    if (!parsed) {
      logging::Error(ctx, "processItemImport: file parse error", "job_id", job.ID, "error", parsed.error());
      return failImportJob(job, permission, "processItemImport");
    }
    const int64_t total = static_cast<int64_t>(parsed->size());
    // Each finished row raises exactly one of processed, skipped and errors, and also done, so the
    // three add up to done.
    int64_t processed = 0, skipped = 0, errors = 0, done = 0;
    // Collects only skipped and failed rows; a row that was saved leaves no entry here.
    std::vector<pendingJobRow> rows;
    for (const auto& row : *parsed) {
      auto record = [&](std::string_view status, std::string reason) {
        (status == "skipped" ? skipped : errors)++;
        rows.push_back({row.RowNumber, std::string(status), std::move(reason), row.RawData});
      };
      // Called on the spot so that a return ends this row only and still reaches the progress
      // count below.
      [&] {
        if (trimSpace(row.Name).empty()) return record("error", "missing required field: name");
        const std::string pv = trimSpace(row.PointValue);
        if (pv.empty()) return record("error", "missing required field: point_value");
        auto pointValue = parseDecimal(pv);
        if (!pointValue) return record("error", "invalid value for point_value: " + base::Quoted(row.PointValue));
        const auto codes = parseItemBarcodes(row.Barcodes);
        auto match = findItemForImport(job.FoodbankID, trimSpace(row.Name), codes);
        if (!match) return record("error", "db error");
        // Only the mode "skip" leaves a matched item alone; under any other mode it is updated.
        // Rows without a match are created in every mode.
        if (match->id != 0 && job.Mode == "skip") {
          return record("skipped", "item already exists (matched by " + match->by + ")");
        }
        if (match->id != 0) {
          if (auto st = updateItemForImport_DB(match->id, codes, buildItemUpdate(mapping, *pointValue, row)); !st) {
            logging::Error(ctx, "processItemImport: error updating item", "job_id", job.ID, "item_id", match->id,
                           "error", st.error());
            return record("error", "db error");
          }
        } else if (auto id = createItemForImport_DB(job.FoodbankID, mapping, codes, *pointValue, row); !id) {
          logging::Error(ctx, "processItemImport: error creating item", "job_id", job.ID, "error", id.error());
          return record("error", "db error");
        }
        ++processed;
      }();
      // The event's "processed" carries done, which includes skipped and failed rows, while the
      // final summary's "processed" counts only rows that were saved.
      if (++done % kProgressEvery == 0) {
        emitImportSSE(job.FoodbankID, permission, "ImportProgress",
                      {{"type", "import_progress"}, {"job_id", job.ID}, {"processed", done}, {"total", total}});
      }
    }
    const int64_t elapsed = base::NowUnixMilli() - startMs;
    // A failure here is only logged: the job is still finalized with its counts and the completion
    // event still goes out.
    if (auto st = batchInsertImportJobRows_DB(job.ID, rows); !st) {
      logging::Error(ctx, "processItemImport: error inserting job rows", "job_id", job.ID, "error", st.error());
    }
    if (auto st = finalizeImportJob_DB(job.ID, processed, skipped, errors, elapsed); !st) {
      logging::Error(ctx, "processItemImport: error finalizing job", "job_id", job.ID, "error", st.error());
    }
    emitImportSSE(job.FoodbankID, permission, "ImportComplete",
                  {{"type", "import_complete"},
                   {"job_id", job.ID},
                   {"summary", {{"processed", processed}, {"skipped", skipped}, {"errors", errors}}}});
  } catch (const std::exception& e) {
    // Rows handled before the exception went through their own transactions, so marking the job as
    // failed does not undo them; the skip and error entries collected in memory are not written.
    logging::Error(ctx, "processItemImport: panic recovered", "job_id", job.ID, "panic", std::string(e.what()));
    failImportJob(job, permission, "processItemImport");
  }
}

}  // namespace imports
