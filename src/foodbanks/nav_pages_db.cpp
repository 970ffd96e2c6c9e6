// Storage of the navigation catalogue and its Redis copy. Every read here goes to the main pool:
// a sync is answered with the catalogue it just wrote.
#include <algorithm>

#include <fmt/format.h>

#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/nav_pages.h"

namespace foodbanks {

namespace {

// Text that trims to nothing becomes SQL NULL, so "" and "   " are stored alike. Other text loses
// its outer whitespace: " Help " is stored as "Help".
std::optional<std::string> blankAsNull(std::string_view s) {
  auto t = core::trimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The four nullable columns as read, then applied to a page.
struct navPageColumns {
  std::optional<std::string> description;
  std::optional<std::string> helpText;
  std::string tags;
  std::optional<database::TimePoint> tagExpiresAt;
  database::TimePoint updatedAt;

  // Runs only after a successful Scan has filled the columns; the page's key and label are scanned
  // straight into it and are not touched here.
  void applyTo(NavPage& p) const {
    p.Description = description;
    p.HelpText = helpText;
    p.Tags = decodeNavTags(tags);
    // A NULL expiry leaves the page's TagExpiresAt at its default. Both times are floored to whole
    // seconds, so 12:00:05.9 becomes 12:00:05.
    if (tagExpiresAt) p.TagExpiresAt = std::chrono::floor<std::chrono::seconds>(*tagExpiresAt);
    p.UpdatedAt = std::chrono::floor<std::chrono::seconds>(updatedAt);
  }
};

}  // namespace

// The order must match the Scan calls of scanNavPage and scanNavPageEmployeeView, which bind by
// position. A query using this list must alias nav_pages as p.
constexpr std::string_view kPageColumns = "p.nav_key, p.label, p.description, p.help_text, p.tags, p.tag_expires_at, "
                                          "p.updated_at";

// Reads exactly the columns of kPageColumns. The columns go through navPageColumns first because
// tags need decoding and times need rounding before they fit a page.
base::Result<NavPage> scanNavPage(database::rowScanner& row) {
  NavPage p;
  navPageColumns c;
  if (auto st = row.Scan(p.NavKey, p.Label, c.description, c.helpText, c.tags, c.tagExpiresAt, c.updatedAt); !st) {
    return base::Fail(st.error());
  }
  c.applyTo(p);
  return p;
}

// Expects kPageColumns followed by updated_by, FirstName and LastName, as kSelectEmployeePages
// lists them.
base::Result<NavPageEmployeeView> scanNavPageEmployeeView(database::rowScanner& row) {
  NavPageEmployeeView v;
  navPageColumns c;
  // Both names are NULL when the left join finds no volunteer for updated_by, so they cannot be
  // read into plain strings.
  std::optional<std::string> first, last;
  if (auto st = row.Scan(v.Page.NavKey, v.Page.Label, c.description, c.helpText, c.tags, c.tagExpiresAt, c.updatedAt,
                         v.UpdatedBy, first, last);
      !st) {
    return base::Fail(st.error());
  }
  c.applyTo(v.Page);
  if (first || last) {
    // Trimming removes the joining space when one half is missing: a first name "Ana" without a
    // last name gives "Ana ", then "Ana". If both halves are blank, UpdatedByName stays unset.
    auto name = std::string(core::trimSpace(first.value_or("") + " " + last.value_or("")));
    if (!name.empty()) v.UpdatedByName = std::move(name);
  }
  return v;
}

const std::string kSelectPages = fmt::format("SELECT {} FROM nav_pages p ORDER BY p.nav_key", kPageColumns);

base::Result<std::vector<NavPage>> listNavPages_DB() {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectPages);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanNavPage);
}

// Ends after the join so that each reader can append its own ORDER BY or WHERE, starting with a
// space. The left join keeps pages that nobody has edited or whose editor has no volunteer row; an
// inner join would drop them from the list.
const std::string kSelectEmployeePages =
    fmt::format("SELECT {}, p.updated_by, v.FirstName, v.LastName FROM nav_pages p LEFT JOIN volunteer v ON v.id = "
                "p.updated_by",
                kPageColumns);

base::Result<std::vector<NavPageEmployeeView>> listNavPagesForEmployee_DB() {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectEmployeePages + " ORDER BY p.nav_key");
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanNavPageEmployeeView);
}

// A missing row shows up as the scan's error, not as an empty view. Only that kind is turned into
// errNavPageNotFound; other database errors reach the caller unchanged.
base::Result<NavPageEmployeeView> getNavPageForEmployee_DB(const std::string& navKey) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(kSelectEmployeePages + " WHERE p.nav_key = ?", navKey);
  auto v = scanNavPageEmployeeView(row);
  if (!v && v.error().Is(database::ErrNoRows.kind)) return base::Fail(errNavPageNotFound);
  return v;
}

// Only the label of an existing page follows the seed. Its description, tags and expiry are kept,
// since updateNavPage_DB may have changed them.
constexpr std::string_view kUpsertSeed =
    "INSERT INTO nav_pages (nav_key, label, description, tags, tag_expires_at) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE label = VALUES(label)";
// An existing page is left as it is (the no-op update keeps other errors errors, unlike IGNORE).
constexpr std::string_view kInsertNewSeed =
    "INSERT INTO nav_pages (nav_key, label, description, tags, tag_expires_at) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE nav_key = nav_key";

// Writes all seeds in one transaction, so a failure on one leaves the catalogue as it was. Pages
// that are absent from the seeds are not deleted. The Redis copy is not touched here; dropping it
// takes a call to invalidateNavCatalogCache.
base::Status syncNavPages_DB(const std::vector<NavPageSeed>& seeds, NavSync mode) {
  const std::string_view statement = mode == NavSync::AddAndRelabel ? kUpsertSeed : kInsertNewSeed;
  auto sorted = seeds;
  // One key order for every sync, so that concurrent syncs lock rows in the same order.
  std::sort(sorted.begin(), sorted.end(), [](const NavPageSeed& a, const NavPageSeed& b) { return a.NavKey < b.NavKey; });
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  for (const auto& s : sorted) {
    // A blank label is stored as an empty string, whereas a blank description becomes NULL.
    // Description, tags and expiry take effect only for a page that is new to the table.
    if (auto res = tx->Exec(statement, s.NavKey, std::string(core::trimSpace(s.Label)), blankAsNull(s.Description),
                            encodeNavTags(s.Tags), s.TagExpiresAt);
        !res) {
      return base::Fail(res.error());  // the transaction rolls back as it goes out of scope
    }
  }
  return tx->Commit();
}

// Existence is decided by this locking read rather than by the update's affected rows, which MySQL
// by default reports as 0 when the new values equal the old ones.
constexpr std::string_view kLockPage = "SELECT nav_key FROM nav_pages WHERE nav_key = ? FOR UPDATE";
constexpr std::string_view kUpdatePage =
    "UPDATE nav_pages SET description = ?, help_text = ?, tags = ?, tag_expires_at = ?, updated_by = ? WHERE nav_key = ?";

// Returns false for an unknown key and true once the change is committed. All editable columns are
// replaced together: an absent or blank description or help text clears the stored one, it does
// not mean "keep".
base::Result<bool> updateNavPage_DB(const std::string& navKey, const std::optional<std::string>& description,
                                    const std::optional<std::string>& helpText, const std::vector<std::string>& tags,
                                    std::optional<NavTime> tagExpiresAt, int64_t editorID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  std::string found;
  if (auto st = tx->QueryRow(kLockPage, navKey).Scan(found); !st) {
    if (st.error().Is(database::ErrNoRows.kind)) return false;
    return base::Fail(st.error());
  }
  // Arguments follow the order of the placeholders in kUpdatePage, with the key last for the WHERE
  // clause.
  auto res = tx->Exec(kUpdatePage, description ? blankAsNull(*description) : std::nullopt,
                      helpText ? blankAsNull(*helpText) : std::nullopt, encodeNavTags(tags), tagExpiresAt, editorID,
                      navKey);
  if (!res) return base::Fail(res.error());
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

// Tries Redis first and falls back to the database, refilling the cache on the way out. Without a
// Redis connection it still works, reading the database on each call.
base::Result<std::vector<NavPage>> loadNavCatalog(const logging::Context& ctx) {
  auto redis = core::GetRedis();
  if (redis) {
    // A stored JSON null, or anything else that is not a list of pages, reads as a miss.
    auto cached = core::RedisGetObject<nlohmann::ordered_json>(kNavCatalogCacheKey, ctx, redis);
    // An empty array counts as a hit, so an empty catalogue is served from the cache too.
    if (cached.ok() && cached.value.is_array()) {
      try {
        // An entry of the wrong shape makes the conversion throw. The exception is swallowed so
        // that the database read below replaces the entry.
        return cached.value.get<std::vector<NavPage>>();
      } catch (const std::exception&) {
      }
    }
  }
  auto pages = listNavPages_DB();
  if (!pages) return base::Fail(pages.error());
  if (redis) {
    // A failed write to the cache is only logged, because the pages are already in hand and the
    // caller can be answered.
    auto st = core::RedisInsertObject(kNavCatalogCacheKey, ctx, redis, *pages, std::chrono::milliseconds::zero());
    if (!st) {
      logging::Error(ctx, "Failed to cache nav catalog", "error", st.error());
    } else {
      (void)redis->Expire(kNavCatalogCacheKey, NavCatalogCacheTTL);
    }
  }
  return pages;
}

// Failure is logged and not returned, so a caller cannot tell. loadNavCatalog may then go on
// serving the old list while that entry remains.
void invalidateNavCatalogCache(const logging::Context& ctx) {
  if (auto st = core::RedisDeleteKeys({std::string(kNavCatalogCacheKey)}); !st) {
    logging::Error(ctx, "Failed to invalidate nav catalog cache", "error", st.error());
  }
}

// ---- Pins ---------------------------------------------------------------------------------------

constexpr std::string_view kSelectPins =
    "SELECT p.nav_key FROM volunteer_nav_pins n JOIN nav_pages p ON p.idnav_pages = n.idnav_pages "
    "WHERE n.idvolunteer = ? ORDER BY n.position";

// Returns keys in pin order. A volunteer without pins, or an unknown one, gives an empty list
// rather than an error.
base::Result<std::vector<std::string>> listVolunteerNavPins_DB(int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectPins, volunteerID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<std::string> {
    std::string key;
    if (auto st = row.Scan(key); !st) return base::Fail(st.error());
    return key;
  });
}

constexpr std::string_view kLockVolunteer = "SELECT id FROM volunteer WHERE id = ? FOR UPDATE";
constexpr std::string_view kDeletePins = "DELETE FROM volunteer_nav_pins WHERE idvolunteer = ?";
constexpr std::string_view kInsertPin =
    "INSERT INTO volunteer_nav_pins (idvolunteer, idnav_pages, position) VALUES (?, ?, ?)";

// Success has two forms: an empty list means the pins were replaced, and a non-empty list names
// the unknown keys and means nothing was changed. Passing no keys removes all of the volunteer's
// pins.
base::Result<std::vector<std::string>> replaceVolunteerNavPins_DB(int64_t volunteerID,
                                                                  const std::vector<std::string>& keys) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Every return before the commit rolls back as the transaction goes out of scope.
  int64_t locked = 0;
  // Locking the volunteer's row makes two replacements for the same volunteer take turns, so their
  // deletes and inserts cannot mix. An unknown volunteer ends here with the scan's no-rows error.
  if (auto st = tx->QueryRow(kLockVolunteer, volunteerID).Scan(locked); !st) return base::Fail(st.error());
  std::map<std::string, int64_t, std::less<>> ids;
  // The lookup is skipped for an empty list because "IN ()" is not valid SQL.
  if (!keys.empty()) {
    std::string sql = "SELECT nav_key, idnav_pages FROM nav_pages WHERE nav_key IN (";
    database::Args args;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Three keys build "(?, ?, ?)"; the values are bound as arguments and never become part of
      // the SQL text.
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(keys[i]);
    }
    sql += ")";
    auto rows = tx->Query(sql, args);
    if (!rows) return base::Fail(rows.error());
    auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      std::string key;
      int64_t id = 0;
      if (auto st = row.Scan(key, id); !st) return st;
      ids[key] = id;
      return {};
    });
    if (!scanned) return base::Fail(scanned.error());
    std::vector<std::string> missing;
    for (const auto& k : keys) {
      // Compares with the key as the table spells it, and keeps the caller's order: for a, x, b
      // with only x unknown the result is just x.
      if (!ids.contains(k)) missing.push_back(k);
    }
    // Must come before the delete, so that a rejected list leaves the old pins in place.
    if (!missing.empty()) return missing;
  }
  if (auto res = tx->Exec(kDeletePins, volunteerID); !res) return base::Fail(res.error());
  for (size_t i = 0; i < keys.size(); ++i) {
    // The index becomes the position that listVolunteerNavPins_DB sorts by, starting at 0. The
    // check for missing keys guarantees that ids holds an entry for each key here.
    if (auto res = tx->Exec(kInsertPin, volunteerID, ids[keys[i]], static_cast<int64_t>(i)); !res) {
      return base::Fail(res.error());
    }
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return std::vector<std::string>{};
}

}  // namespace foodbanks
