// Donation types: the record's JSON and its storage.
#include <algorithm>

#include <fmt/format.h>

#include "database/id_batches.h"
#include "database/rows.h"
#include "donations/donations.h"

namespace donations {

// Turns donation types into JSON and stores them in the donationCatagory table. Reads use a
// read-only handle, and scanType unpacks each full record by column position, with or without a
// count of its donations. Listing builds one FROM/WHERE text with its arguments and uses it for
// both the total and the rows, so the two agree. Archiving only sets deletedAt, where 0 means
// live, so donations that name an archived type can still look it up.
void to_json(nlohmann::ordered_json& j, const DonationCatagory& t) {
  j = nlohmann::ordered_json{{"id", t.ID}, {"foodbankID", t.FoodbankID}, {"name", t.Name}, {"deletedAt", t.DeletedAt}};
  if (t.DonationCount) j["donationCount"] = *t.DonationCount;
}

// donationCount is the alias given in kTypeColumnsWithCount, so this list only fits queries that
// select those columns.
const core::SortWhitelist& donationTypeListSortWhitelist() {
  static const core::SortWhitelist w = {
      {"name", {"dc.name", false}},
      {"donations", {"donationCount", false}},
  };
  return w;
}

// The text and the arguments must grow in step: the food bank is bound first and the search
// pattern second, while the archive test binds nothing.
listSource donationTypeListSource(int64_t fbID, bool includeArchived, const core::PageRequest& page) {
  listSource s{"FROM donationCatagory dc WHERE dc.foodbankID = ?", database::makeArgs(fbID)};
  if (!includeArchived) s.sql += " AND dc.deletedAt = 0";
  if (!page.Search.empty()) {
    // The four backslashes reach the server as two, which MySQL's default string syntax reads as
    // one escape character.
    s.sql += " AND dc.name LIKE ? ESCAPE '\\\\'";
    s.args.emplace_back(page.SearchPattern());
  }
  return s;
}

namespace {

// Ends in a space because callers append their own FROM, which must name the table dc. A type
// without donations counts 0.
constexpr std::string_view kTypeColumnsWithCount =
    "SELECT dc.id, dc.foodbankID, dc.name, dc.deletedAt, (SELECT COUNT(*) FROM donations d WHERE d.donationType = "
    "dc.id AND d.foodbankID = dc.foodbankID) AS donationCount ";

// withCount must match the SELECT that made the row: five columns with it, four without.
base::Result<DonationCatagory> scanType(database::rowScanner& row, bool withCount) {
  DonationCatagory t;
  std::optional<int64_t> count;
  auto st = withCount ? row.Scan(t.ID, t.FoodbankID, t.Name, t.DeletedAt, count)
                      : row.Scan(t.ID, t.FoodbankID, t.Name, t.DeletedAt);
  if (!st) return base::Fail(st.error());
  // Without a count the field stays empty, and to_json then leaves the key out.
  if (withCount && count) t.DonationCount = count;
  return t;
}

// False means that no row met the WHERE clause, which is an answer and not an error.
base::Result<bool> changedOne(base::Result<database::ExecResult> r) {
  if (!r) return base::Fail(r.error());
  return r->rowsAffected == 1;
}

}  // namespace

base::Result<std::pair<std::vector<DonationCatagory>, int64_t>> getDonationTypesPageForFoodbank_DB(
    int64_t fbID, bool includeArchived, const core::PageRequest& page) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const listSource s = donationTypeListSource(fbID, includeArchived, page);
  auto total = countListSource(**db, s);
  if (!total) return base::Fail(total.error());
  auto limit = page.LimitSQL();
  // The limit values go after the source's own arguments because LIMIT stands last in the
  // statement.
  database::Args args = s.args;
  for (auto v : limit.args) args.emplace_back(v);
  const std::string sql = std::string(kTypeColumnsWithCount) + s.sql + page.OrderBySQL("dc.name", false, "dc.id ASC") +
                          limit.sql;
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  auto list = database::ScanAll(*rows, [](database::rowScanner& r) { return scanType(r, true); });
  if (!list) return base::Fail(list.error());
  return std::pair{std::move(*list), *total};
}

// Asks for a page with default settings, so the list is complete only while a default PageRequest
// sets neither limit nor search.
base::Result<std::vector<DonationCatagory>> getAllDonationTypesForFoodbankIncludingArchived_DB(int64_t fbID) {
  auto page = getDonationTypesPageForFoodbank_DB(fbID, true, core::PageRequest{});
  if (!page) return base::Fail(page.error());
  return std::move(page->first);
}

// Archived types are included. The rows have no set order, so callers should match them by ID and
// not by position in ids.
base::Result<std::vector<DonationCatagory>> getDonationTypesByIDsForFoodbank_DB(int64_t fbID,
                                                                                const std::vector<int64_t>& ids) {
  std::vector<DonationCatagory> out;
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    // The food bank comes before the batch's ids, as in the statement: three ids make four
    // arguments.
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : batch) args.emplace_back(id);
    auto rows = (*db)->Query(std::string(kTypeColumnsWithCount) + "FROM donationCatagory dc WHERE dc.foodbankID = ? AND dc.id IN (" + database::Placeholders(batch.size()) + ")", args);
    if (!rows) return base::Fail(rows.error());
    auto part = database::ScanAll(*rows, [](database::rowScanner& r) { return scanType(r, true); });
    if (!part) return base::Fail(part.error());
    for (auto& t : *part) out.push_back(std::move(t));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<DonationCatagory> getDonationTypeForFoodbank_DB(int64_t fbID, int64_t typeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql =
      std::string(kTypeColumnsWithCount) + "FROM donationCatagory dc WHERE dc.id = ? AND dc.foodbankID = ?";
  auto row = (*db)->QueryRow(sql, typeID, fbID);
  return scanType(row, true);
}

// Not limited to a food bank, so the caller must compare FoodbankID where that matters.
// DonationCount stays empty.
base::Result<DonationCatagory> getDonationTypeByID(int64_t typeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow("SELECT id, foodbankID, name, deletedAt FROM donationCatagory WHERE id = ?", typeID);
  return scanType(row, false);
}

// Names match without regard to case or outer spaces, so " Bakery " finds "bakery". excludeID
// keeps a type being renamed from matching itself.
base::Result<std::vector<int64_t>> findLiveDonationTypesByName_DB(int64_t fbID, std::string_view name,
                                                                  int64_t excludeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT id FROM donationCatagory WHERE foodbankID = ? AND deletedAt = 0 AND LOWER(TRIM(name)) = LOWER(TRIM(?)) "
      "AND id <> ?",
      fbID, name, excludeID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

base::Result<int64_t> addDonationTypeForFoodbank(const DonationCatagory& t) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("INSERT INTO donationCatagory(foodbankID, name, deletedAt) VALUES (?,?,0)", t.FoodbankID, t.Name);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

// Changes the name alone. Success means the statement ran, even if no row matched.
base::Status updateDonationType_DB(const DonationCatagory& t) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE donationCatagory SET name = ? WHERE id = ? AND foodbankID = ?", t.Name, t.ID,
                       t.FoodbankID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The deletedAt = 0 test keeps the first archive time: a second call changes nothing and returns
// false. at must not be 0, which would leave the type live.
base::Result<bool> archiveDonationType_DB(int64_t fbID, int64_t typeID, int64_t at) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  return changedOne((*db)->Exec(
      "UPDATE donationCatagory SET deletedAt = ? WHERE id = ? AND foodbankID = ? AND deletedAt = 0", at, typeID, fbID));
}

// Returns false for a type that is already live, as well as for one that is not the food bank's.
base::Result<bool> restoreDonationType_DB(int64_t fbID, int64_t typeID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  return changedOne((*db)->Exec(
      "UPDATE donationCatagory SET deletedAt = 0 WHERE id = ? AND foodbankID = ? AND deletedAt <> 0", typeID, fbID));
}

}  // namespace donations
