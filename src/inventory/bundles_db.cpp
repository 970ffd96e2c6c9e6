// Bundles and their lines, and the bundle lookup of the cart's scan (the item lookup is with the item loaders).
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "http/bind.h"
#include "inventory/bundles.h"
#include "inventory/sql_lists.h"

namespace inventory {

// Stores bundles with their item lines and reads them back for a food bank. Creating and updating
// touch both tables and run in the caller's transaction, so a bundle and its lines commit
// together. The bundle loaders use the read pool and share bundlesWithLines, which runs the given
// bundle query and then fetches the lines for its results. Deleting stamps deletedAt and keeps the
// row, and the bundle queries look for live rows. Creating and updating take item IDs as given;
// itemsBelongToFB_DB is the separate test of whose items they are.
void to_json(nlohmann::ordered_json& j, const BundleItem& i) {
  j = nlohmann::ordered_json::object();
  j["id"] = i.ID;
  j["bundleID"] = i.BundleID;
  j["itemID"] = i.ItemID;
  j["quantity"] = i.Quantity;
}

void to_json(nlohmann::ordered_json& j, const Bundle& b) {
  j = nlohmann::ordered_json::object();
  j["id"] = b.ID;
  j["fbID"] = b.FbID;
  j["bundleBarcode"] = b.BundleBarcode;
  j["name"] = b.Name;
  j["description"] = b.Description ? nlohmann::ordered_json(*b.Description) : nlohmann::ordered_json(nullptr);
  j["createdBy"] = b.CreatedBy;
  j["createdAt"] = b.CreatedAt;
  j["deletedAt"] = b.DeletedAt;
  // Set to an array up front so that a bundle without lines gives [] and not null.
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : b.Items) j["items"].push_back(i);
}

void from_json(const nlohmann::ordered_json& j, BundleRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.Name = http::textField(j, "name", http::varchar(45));
  http::ruleRequired("name", r.Name);
  http::ruleMaxChars("name", r.Name, 45);
  r.BundleBarcode = http::textField(j, "bundleBarcode", http::varchar(255));
  http::ruleRequired("bundleBarcode", r.BundleBarcode);
  r.Description = http::textField(j, "description", http::kTextColumn);
  auto it = j.find("items");
  // The order of these checks matters: each relies on refuseField having ended the parse, since
  // the next one reads through the iterator, which must not be the end.
  if (it == j.end() || it->is_null()) http::refuseField("items", "is required");
  if (!it->is_array()) http::refuseField("items", "must be a list");
  if (it->empty()) http::refuseField("items", "must have at least 1 element");
  size_t k = 0;
  for (const auto& e : *it) {
    // Positions count from 0, so a bad quantity in the second line is reported as
    // items[1].quantity.
    const std::string at = fmt::format("items[{}]", k++);
    if (!e.is_object()) http::refuseField(at, "must be an object");
    BundleItem line;
    line.ItemID = http::intField<int64_t>(e, "itemID");
    http::ruleRequired(at + ".itemID", line.ItemID);
    line.Quantity = http::intField<int64_t>(e, "quantity");
    http::ruleRequired(at + ".quantity", line.Quantity);
    http::ruleMin(at + ".quantity", line.Quantity, 1);
    // The line's own ID and BundleID stay 0 until insertLines fills them in. Two lines naming the
    // same item are kept as two lines.
    r.Items.push_back(line);
  }
}

namespace {

constexpr std::string_view kInsertBundle =
    "INSERT INTO bundles (fbID, bundleBarcode, name, description, createdBy, createdAt, deletedAt) "
    "VALUES (?, ?, ?, ?, ?, ?, 0)";
constexpr std::string_view kInsertBundleItem = "INSERT INTO bundle_items (bundleID, itemID, quantity) VALUES (?, ?, ?)";
constexpr std::string_view kBundleColumns =
    "SELECT id, fbID, bundleBarcode, name, description, createdBy, createdAt, deletedAt FROM bundles ";
// The list is left open here; attachBundleLines adds the placeholders and the closing bracket. No
// order is asked for, so the order of a bundle's lines is not promised.
constexpr std::string_view kBundleLines = "SELECT id, bundleID, itemID, quantity FROM bundle_items WHERE bundleID IN (";

// The bundle's ID must be set before the call. Each stored line gets its new ID and the bundle's
// ID written back, so the caller's object matches the rows. The first failure returns at once and
// leaves the lines already inserted for the caller's transaction to undo.
base::Status insertLines(Bundle& b, database::Tx& tx) {
  for (auto& line : b.Items) {
    auto r = tx.Exec(kInsertBundleItem, b.ID, line.ItemID, line.Quantity);
    if (!r) return base::Fail(r.error());
    line.ID = r->lastInsertId;
    line.BundleID = b.ID;
  }
  return {};
}

// The targets follow the column order of kBundleColumns, so a change to one needs the same change
// to the other.
base::Result<Bundle> scanBundle(database::rowScanner& r) {
  Bundle b;
  if (auto st = r.Scan(b.ID, b.FbID, b.BundleBarcode, b.Name, b.Description, b.CreatedBy, b.CreatedAt, b.DeletedAt); !st) {
    return base::Fail(st.error());
  }
  return b;
}

// The lines of all the bundles in one statement, each attached through its bundle's position.
base::Status attachBundleLines(database::querier& q, std::vector<Bundle>& bundles) {
  if (bundles.empty()) return {};
  std::vector<int64_t> ids;
  // Maps a bundle's ID to its index: bundles 7 and 9 give 0 and 1, and a line with bundleID 9
  // lands in bundles[1]. The query asks for these IDs alone, so the lookup below finds an entry
  // for each row.
  std::map<int64_t, size_t> at;
  for (size_t k = 0; k < bundles.size(); ++k) {
    ids.push_back(bundles[k].ID);
    at[bundles[k].ID] = k;
  }
  // One query for each chunk of IDs, not one for each bundle.
  for (auto chunk : idChunks(ids)) {
    auto rows = q.Query(std::string(kBundleLines) + placeholders(chunk.size()) + ")",
                        database::Args(chunk.begin(), chunk.end()));
    if (!rows) return base::Fail(rows.error());
    auto st = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
      BundleItem i;
      if (auto st = r.Scan(i.ID, i.BundleID, i.ItemID, i.Quantity); !st) return st;
      bundles[at[i.BundleID]].Items.push_back(i);
      return {};
    });
    if (!st) return st;
  }
  return {};
}

base::Result<std::vector<Bundle>> bundlesWithLines(database::querier& q, const std::string& sql, const database::Args& args) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  auto bundles = database::ScanAll(*rows, scanBundle);
  if (!bundles) return base::Fail(bundles.error());
  if (auto st = attachBundleLines(q, *bundles); !st) return base::Fail(st.error());
  return bundles;
}

// Appends LIMIT 1, so the statement passed in must end with its WHERE clause. No match is a
// success with an empty optional, which callers must tell apart from an error.
base::Result<std::optional<Bundle>> oneBundle(const std::string& sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto all = bundlesWithLines(**db, sql + " LIMIT 1", args);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<Bundle>{};
  return std::optional<Bundle>(std::move(all->front()));
}

}  // namespace

// CreatedAt comes from the caller, while DeletedAt is reset to agree with the 0 in the insert. The
// new ID has to be stored in b before insertLines, which writes it into the lines.
base::Status createBundle_DB(Bundle& b, database::Tx& tx) {
  b.DeletedAt = 0;
  auto r = tx.Exec(kInsertBundle, b.FbID, b.BundleBarcode, b.Name, b.Description, b.CreatedBy, b.CreatedAt);
  if (!r) return base::Fail(r.error());
  b.ID = r->lastInsertId;
  return insertLines(b, tx);
}

base::Result<std::vector<Bundle>> getAllBundlesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return bundlesWithLines(**db, std::string(kBundleColumns) + "WHERE fbID = ? AND deletedAt = 0", database::makeArgs(fbID));
}

// IDs that are unknown, deleted or of another food bank are left out without an error, so the
// result can be shorter than the list. It does not follow the order of the list either.
base::Result<std::vector<Bundle>> getBundlesByIDs_DB(int64_t fbID, const std::vector<int64_t>& ids) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::vector<Bundle> out;
  for (const auto& chunk : idChunks(ids)) {
    // The food bank ID goes in first, because its placeholder stands ahead of the IN list.
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    auto part = bundlesWithLines(
        **db, std::string(kBundleColumns) + "WHERE fbID = ? AND deletedAt = 0 AND id IN (" + placeholders(chunk.size()) + ")",
        args);
    if (!part) return base::Fail(part.error());
    std::move(part->begin(), part->end(), std::back_inserter(out));
  }
  return out;
}

base::Result<std::optional<Bundle>> getBundleByID_DB(int64_t bundleID, int64_t fbID) {
  return oneBundle(std::string(kBundleColumns) + "WHERE id = ? AND fbID = ? AND deletedAt = 0",
                   database::makeArgs(bundleID, fbID));
}

constexpr std::string_view kUpdateBundle =
    "UPDATE bundles SET name = ?, bundleBarcode = ?, description = ? WHERE id = ? AND fbID = ? AND deletedAt = 0";
constexpr std::string_view kDeleteBundleLines = "DELETE FROM bundle_items WHERE bundleID = ?";

// Replaces the lines as a whole, so b.Items must hold the full list and not just the changes. The
// lines get new IDs even where nothing about them changed, so a line ID should not be kept across
// updates.
base::Status updateBundle_DB(Bundle& b, database::Tx& tx) {
  if (auto r = tx.Exec(kUpdateBundle, b.Name, b.BundleBarcode, b.Description, b.ID, b.FbID); !r) return base::Fail(r.error());
  if (auto r = tx.Exec(kDeleteBundleLines, b.ID); !r) return base::Fail(r.error());
  return insertLines(b, tx);
}

constexpr std::string_view kSoftDeleteBundle = "UPDATE bundles SET deletedAt = ? WHERE id = ? AND fbID = ? AND deletedAt = 0";

// The bundle's lines stay in their table. The deletedAt = 0 condition means a second delete
// touches no row: it reports ErrBundleNotFound and leaves the first deletion time as it was.
base::Status softDeleteBundle_DB(int64_t bundleID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kSoftDeleteBundle, base::NowUnix(), bundleID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(ErrBundleNotFound);
  return {};
}

constexpr std::string_view kBundleBelongs = "SELECT COUNT(*) FROM bundles WHERE id = ? AND fbID = ? AND deletedAt = 0";

// A deleted bundle gives false, even for the food bank that owned it.
base::Result<bool> verifyBundleBelongsToFB_DB(int64_t bundleID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kBundleBelongs, bundleID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

base::Result<bool> itemsBelongToFB_DB(const std::vector<int64_t>& itemIDs, int64_t fbID) {
  // The count below is of rows, not of IDs asked for, so duplicates must go first: 5, 8, 5 would
  // find 2 rows against 3 IDs and fail. Sorting comes before unique because unique drops just
  // neighbouring repeats.
  std::vector<int64_t> distinct = itemIDs;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  for (const auto& chunk : idChunks(distinct)) {
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    int64_t n = 0;
    if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM items WHERE fbID = ? AND id IN (" + placeholders(chunk.size()) + ")",
                                  args)
                      .Scan(n);
        !st) {
      return base::Fail(st.error());
    }
    // One ID without a matching row makes the count fall short, and the answer is then settled
    // without the remaining chunks.
    if (n != static_cast<int64_t>(chunk.size())) return false;
  }
  return true;
}

base::Result<std::optional<Bundle>> getBundleByBarcode_DB(const std::string& barcode, int64_t fbID) {
  // live_barcode is the barcode of a live bundle and NULL otherwise: the unique key serves the lookup,
  // which matches exactly.
  static const std::string sql =
      std::string(kBundleColumns) + "WHERE fbID = ? AND " + database::exactEquals("live_barcode");
  // The barcode goes through exactArg to go with the exactEquals in the statement; the two belong
  // together and should change together.
  return oneBundle(sql, database::makeArgs(fbID, database::exactArg(barcode)));
}

}  // namespace inventory
