// Monthly point templates (`monthlyPointDetails`), point categories (`point_categories`) and tiered
// rules (`tiered_point_rules`), with the quota computations over them and the age groups.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/json_keys.h"
#include "families/points.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"

namespace families {
namespace {

// One body serves both JSON types, so their keys cannot drift apart. The types differ in output
// order only: ordered_json keeps the order of the assignments, plain json sorts its keys.
template <class J>
void settingToJSON(J& j, const MonthlyPointSetting& s) {
  j = J::object();
  j["id"] = s.ID;
  j["fbID"] = s.FbID;
  j["month"] = s.Month;
  j["base"] = s.Base;
  j["adult"] = s.Adult;
  j["child"] = s.Child;
  j["infant"] = s.Infant;
  j["adultsInBase"] = s.AdultsInBase;
  j["active"] = s.Active;
}

// Shared by both JSON overloads, as with the templates above. An empty FamilyField goes out as an
// empty string, whereas a missing MinAge goes out as null.
template <class J>
void categoryToJSON(J& j, const PointCategory& c) {
  j = J::object();
  j["id"] = c.ID;
  j["fb_id"] = c.FbID;
  j["name"] = c.Name;
  j["family_field"] = c.FamilyField;
  // Both branches build a J because the conditional operator needs one common type. The key is
  // present either way, so a reader can tell null (not an age group) from 0 (the youngest group).
  j["min_age"] = c.MinAge ? J(*c.MinAge) : J(nullptr);
  j["sort_order"] = c.SortOrder;
  j["active"] = c.Active;
}


}  // namespace

void to_json(nlohmann::json& j, const MonthlyPointSetting& s) { settingToJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const MonthlyPointSetting& s) { settingToJSON(j, s); }
void to_json(nlohmann::json& j, const PointCategory& c) { categoryToJSON(j, c); }
void to_json(nlohmann::ordered_json& j, const PointCategory& c) { categoryToJSON(j, c); }

// A value that is not an object is refused before any key is read. The month's range is not
// checked here: setMonthlyPointSettingsForFB does that, since it sees all twelve templates
// together.
void from_json(const nlohmann::ordered_json& j, MonthlyPointSetting& s) {
  if (!j.is_object()) http::refuseBody("template must be an object");
  jsonkeys::readKey(j, "id", s.ID);
  jsonkeys::readKey(j, "fbID", s.FbID);
  jsonkeys::readKey(j, "month", s.Month);  // TINYINT
  jsonkeys::readKey(j, "base", s.Base);
  jsonkeys::readKey(j, "adult", s.Adult);
  jsonkeys::readKey(j, "child", s.Child);
  jsonkeys::readKey(j, "infant", s.Infant);
  jsonkeys::readKey(j, "adultsInBase", s.AdultsInBase);
  jsonkeys::readKey(j, "active", s.Active);
}

// With Base 100, Adult 20, Child 10, Infant 5 and AdultsInBase 2, a household of 3 adults, 2
// children and 1 infant gets 100 + 1 x 20 + 2 x 10 + 1 x 5 = 145.
double MonthlyPointSetting::CalculatePointsForFamily(const Family& f) const {
  // Both counts become double before the subtraction, so the difference may go below zero. One
  // adult against two in the base gives -1, and the next line then keeps Base whole instead of
  // taking an adult's points off it.
  const double extraAdults = static_cast<double>(f.Adults) - static_cast<double>(AdultsInBase);
  const double partA = extraAdults > 0 ? Base + extraAdults * Adult : Base;
  const double partB = static_cast<double>(f.Children) * Child + static_cast<double>(f.Infants) * Infant;
  return partB + partA;
}

// The order of these columns is the order of the Scan in getMonthlyPointSettignsForFB; a column
// added or moved here has to be added or moved there too.
constexpr std::string_view kSettingColumns = "id, fbID, month, base, adult, child, infant, adultsInBase, active";

// With activeOnly false the result also holds the sets that earlier saves retired, so a month can
// occur more than once. The statement has no ORDER BY: a caller that needs the months in order
// must sort them.
base::Result<std::vector<MonthlyPointSetting>> getMonthlyPointSettignsForFB(int64_t fbID, bool activeOnly) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Only fixed text is formatted into the statement; the food bank's id is bound as a parameter.
  const std::string sql = fmt::format("SELECT {} FROM monthlyPointDetails WHERE fbID = ?{}", kSettingColumns,
                                      activeOnly ? " AND active > 0" : "");
  auto rows = (*db)->Query(sql, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<MonthlyPointSetting> {
    MonthlyPointSetting s;
    if (auto st = row.Scan(s.ID, s.FbID, s.Month, s.Base, s.Adult, s.Child, s.Infant, s.AdultsInBase, s.Active); !st) {
      return base::Fail(st.error());
    }
    return s;
  });
}

// The active column is left out because the WHERE already settles it; the reader below sets the
// flag itself.
constexpr std::string_view kSelectActiveTemplate =
    "SELECT id, fbID, month, base, adult, child, infant, adultsInBase FROM monthlyPointDetails "
    "WHERE fbID = ? AND month = ? AND active > 0 LIMIT 1";

// monthIndex counts from 0, so January is 0 and December 11, unlike the tiered rules, whose months
// run from 1 to 12. A month without an active template comes back as the error of the Scan, which
// callers can tell from other failures by its kind.
base::Result<MonthlyPointSetting> GetMonthlyPointSettings(int64_t fbID, int monthIndex) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  MonthlyPointSetting s;
  if (auto st = (*db)->QueryRow(kSelectActiveTemplate, fbID, monthIndex)
                    .Scan(s.ID, s.FbID, s.Month, s.Base, s.Adult, s.Child, s.Infant, s.AdultsInBase);
      !st) {
    return base::Fail(st.error());
  }
  s.Active = true;
  return s;
}

// One active template is enough for true; whether all twelve months are there is not asked.
// Retired templates do not count.
base::Result<bool> DoesFBUseMonthlyPoints(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM monthlyPointDetails WHERE fbID = ? AND active > 0", fbID).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// All checks run before the transaction opens, so a refused set takes no lock and changes no row.
// Twelve entries, each from 0 to 11 and none twice, can only be every month exactly once, which is
// why no separate search for a missing month is needed.
base::Status setMonthlyPointSettingsForFB(const std::vector<MonthlyPointSetting>& settings, int64_t fbID) {
  if (settings.size() != 12) {
    return base::Fail(fmt::format("incorrect number of months received. expected 12 but got {}", settings.size()));
  }
  std::set<int> seen;
  for (const auto& s : settings) {
    if (s.Month < 0 || s.Month > 11) {
      return base::Fail(fmt::format("month outside of expected range. range 0-11 inclusive, month: {}", s.Month));
    }
    // insert reports in second whether the month was new; false means that an earlier template
    // already took it.
    if (!seen.insert(s.Month).second) return base::Fail(fmt::format("duplicate months detected. month number: {}", s.Month));
  }
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The food bank's row first, so two saves of its set follow each other: otherwise the gap locks
    // of both updates (all of their locks on a first save, when no row matches) deadlock the inserts.
    if (auto st = foodbanks::lockFoodbankRow_TX(tx, fbID); !st) return st;
    // The old templates are kept as inactive rows, not deleted. Retiring them in the transaction
    // that inserts the new ones keeps the two steps together: apart, a failure between them would
    // leave the food bank with no active template.
    if (auto r = tx.Exec("UPDATE monthlyPointDetails SET active = 0 WHERE fbID = ?", fbID); !r) return base::Fail(r.error());
    for (const auto& s : settings) {
      // The food bank comes from the fbID argument, the one whose row is locked, and not from the
      // template's own FbID. ID and Active of the incoming template are ignored as well: the
      // statement does not name those columns, so the table's defaults apply to the new rows.
      auto r = tx.Exec(
          "INSERT INTO monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          fbID, s.Month, s.Base, s.Adult, s.Child, s.Infant, s.AdultsInBase);
      if (!r) return base::Fail(r.error());
    }
    return {};
  });
}

// The match is exact and case-sensitive. An empty field, which is how a NULL column is read,
// counts nobody, so without counts per category such a category adds no points.
int64_t PointCategory::FamilyFieldCount(const Family& f) const {
  if (FamilyField == "adults") return f.Adults;
  if (FamilyField == "children") return f.Children;
  if (FamilyField == "infants") return f.Infants;
  return 0;
}

// Inactive categories are returned too; the quota computation and the age groups below each skip
// them on their own. The column order must match the Scan in getCategoriesForFoodbank_DB.
constexpr std::string_view kSelectCategories =
    "SELECT id, fb_id, name, family_field, min_age, sort_order, active FROM point_categories WHERE fb_id = ? "
    "ORDER BY sort_order";

base::Result<std::vector<PointCategory>> getCategoriesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectCategories, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<PointCategory> {
    PointCategory c;
    // family_field can be NULL, so it is read into an optional first and then stored as an empty
    // string, the form that the comparisons with "adults", "children" and "infants" expect.
    std::optional<std::string> field;
    if (auto st = row.Scan(c.ID, c.FbID, c.Name, field, c.MinAge, c.SortOrder, c.Active); !st) {
      return base::Fail(st.error());
    }
    c.FamilyField = field.value_or("");
    return c;
  });
}

namespace {
// The inverse of the read above: an empty family field is written as NULL, so a category that is
// loaded and saved again keeps its column as it was.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

// The new row's id is written back into c, and only after the insert succeeded; on failure c is
// left as the caller passed it.
base::Status createCategory_DB(PointCategory& c) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "INSERT INTO point_categories (fb_id, name, family_field, min_age, sort_order, active) VALUES (?, ?, ?, ?, ?, ?)",
      c.FbID, c.Name, nullIfEmpty(c.FamilyField), c.MinAge, c.SortOrder, c.Active);
  if (!r) return base::Fail(r.error());
  c.ID = r->lastInsertId;
  return {};
}

// The fb_id condition limits the change to a category of the food bank named in c, so an id that
// belongs to another food bank changes nothing. Neither the id nor the owner can be altered
// through this call.
base::Status updateCategory_DB(const PointCategory& c) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(
      "UPDATE point_categories SET name = ?, family_field = ?, min_age = ?, sort_order = ?, active = ? "
      "WHERE id = ? AND fb_id = ?",
      c.Name, nullIfEmpty(c.FamilyField), c.MinAge, c.SortOrder, c.Active, c.ID, c.FbID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The category is only deactivated. Its tiered rules stay in their table, and
// getRulesForFoodbankMonth_DB stops returning them because it joins on active categories.
base::Status deleteCategory_DB(int64_t categoryID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // Existence is checked by a count and not by the rows the UPDATE affects: MySQL by default
  // counts changed rows only, so a category that is already inactive would look like one that does
  // not exist. With the count, deleting it again succeeds.
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM point_categories WHERE id = ? AND fb_id = ?", categoryID, fbID)
                    .Scan(n);
      !st) {
    return st;
  }
  if (n == 0) return base::Fail(errPointCategoryNotFound);
  auto r = (*db)->Exec("UPDATE point_categories SET active = 0 WHERE id = ? AND fb_id = ?", categoryID, fbID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Rules of a category come out with ascending thresholds, categories in their sort order.
// CalculateTieredPointsForFamily does not depend on this and sorts its own copy the other way.
constexpr std::string_view kSelectMonthRules =
    "SELECT r.id, r.category_id, r.month, r.threshold, r.points_per_person FROM tiered_point_rules r "
    "JOIN point_categories c ON c.id = r.category_id WHERE c.fb_id = ? AND c.active = 1 AND r.month = ? "
    "ORDER BY c.sort_order, r.threshold";

// month is the calendar month from 1 to 12, the same numbering that CalculateTieredPointsForFamily
// compares with.
base::Result<std::vector<TieredPointRule>> getRulesForFoodbankMonth_DB(int64_t fbID, int month) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectMonthRules, fbID, month);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<TieredPointRule> {
    TieredPointRule r;
    if (auto st = row.Scan(r.ID, r.CategoryID, r.Month, r.Threshold, r.PointsPerPerson); !st) {
      return base::Fail(st.error());
    }
    return r;
  });
}

// Rules of any month count, and those of an inactive category too. The join ties the category to
// the food bank, so for another food bank's category the answer is false.
base::Result<bool> categoryHasRules_DB(int64_t categoryID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(
                        "SELECT COUNT(*) FROM tiered_point_rules r JOIN point_categories c ON c.id = r.category_id "
                        "WHERE r.category_id = ? AND c.fb_id = ?",
                        categoryID, fbID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

constexpr std::string_view kLockCategoryForRules = "SELECT id FROM point_categories WHERE id = ? FOR UPDATE";
constexpr std::string_view kSelectRuleIDsOfMonth =
    "SELECT id FROM tiered_point_rules WHERE category_id = ? AND month = ?";

// The category's row is locked first, so two saves of its month follow each other and the later
// one reads the rules the earlier one wrote. Those rules are deleted by id, not by range: the
// range's gap locks reach into the neighbouring categories' ranges (all of it when a month has no
// rules yet), and saves of different categories at once would deadlock on each other's inserts.
base::Status saveRulesForCategoryMonth_DB(int64_t categoryID, int month, const std::vector<TieredPointRule>& rules) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Only the lock matters, not the id read. The result lives no longer than this if, so it is
    // gone before the next statement runs on the transaction's connection; the lock itself is held
    // until the transaction ends.
    if (auto rows = tx.Query(kLockCategoryForRules, categoryID); !rows) return base::Fail(rows.error());
    auto rows = tx.Query(kSelectRuleIDsOfMonth, categoryID, month);
    if (!rows) return base::Fail(rows.error());
    auto ids = database::ScanIDs(*rows);
    if (!ids) return base::Fail(ids.error());
    // A month without rules skips the DELETE, because an empty IN () is a syntax error in MySQL.
    if (!ids->empty()) {
      std::string sql = "DELETE FROM tiered_point_rules WHERE id IN (";
      database::Args args;
      for (size_t i = 0; i < ids->size(); ++i) {
        // One placeholder per id, with its argument added in the same turn, keeps the two in step:
        // three ids give IN (?, ?, ?) and three arguments.
        sql += i == 0 ? "?" : ", ?";
        args.emplace_back((*ids)[i]);
      }
      sql += ")";
      if (auto r = tx.Exec(sql, args); !r) return base::Fail(r.error());
    }
    // An empty list clears the month: the old rules are already deleted, and an INSERT without a
    // single row of values would not parse.
    if (rules.empty()) return {};
    // All rules go in with one statement, four arguments per row, so two rules make eight.
    // Category and month are taken from the function's arguments, which are what the lock and the
    // delete covered; the CategoryID and Month inside each rule are not looked at.
    std::string sql = "INSERT INTO tiered_point_rules (category_id, month, threshold, points_per_person) VALUES ";
    database::Args args;
    for (size_t i = 0; i < rules.size(); ++i) {
      sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
      args.emplace_back(categoryID);
      args.emplace_back(static_cast<int64_t>(month));
      args.emplace_back(rules[i].Threshold);
      args.emplace_back(rules[i].PointsPerPerson);
    }
    if (auto r = tx.Exec(sql, args); !r) return base::Fail(r.error());
    return {};
  });
}

// With rules of 10 points from position 1 and 5 points from position 3, a count of 4 gives 10 + 10
// + 5 + 5 = 30: each person is priced by position, and reaching a higher threshold does not
// reprice the earlier ones.
double CalculateTieredPointsForFamily(const logging::Context& ctx, const Family& f,
                                      const std::vector<TieredPointRule>& rules,
                                      const std::vector<PointCategory>& categories, int month,
                                      const std::map<int64_t, int64_t>* countsPerCategory) {
  // A copy is sorted, since the caller's rules are const. With the highest threshold first, the
  // first rule that fits a position is the one wanted; the stable sort keeps the caller's order
  // among equal thresholds, so the earlier of two such rules wins.
  std::vector<TieredPointRule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TieredPointRule& a, const TieredPointRule& b) { return a.Threshold > b.Threshold; });
  double total = 0;
  for (const auto& c : categories) {
    if (!c.Active) continue;
    int64_t count = 0;
    // Once a map is given it decides alone: a category missing from it counts as 0 and does not
    // fall back to the household's own fields. DeriveFamilyCounts relies on this, as it adds no
    // entry for a group without members.
    if (countsPerCategory != nullptr) {
      auto it = countsPerCategory->find(c.ID);
      count = it == countsPerCategory->end() ? 0 : it->second;
    } else {
      count = c.FamilyFieldCount(f);
    }
    for (int64_t p = 1; p <= count; ++p) {
      const TieredPointRule* match = nullptr;
      for (const auto& r : sorted) {
        // Category and month are compared here, so the list may hold rules of several categories
        // and months at once.
        if (r.CategoryID == c.ID && r.Month == month && r.Threshold <= p) {
          match = &r;
          break;
        }
      }
      // A position below the category's lowest threshold has no rule. It is logged and adds 0
      // while the rest still count: with a single rule from position 3 and a count of 4, positions
      // 1 and 2 are logged and 3 and 4 earn points.
      if (match == nullptr) {
        logging::Error(ctx, "tiered point rule missing", "foodbank_id", f.FBID, "category_id", c.ID, "month", month,
                       "position", p);
        continue;
      }
      total += match->PointsPerPerson;
    }
  }
  return total;
}

// A category is an age group when it is active and has a MinAge. The ascending order is a
// contract: validateAgeGroupCoverage takes the first element for the lowest band, and
// DeriveFamilyCounts takes the last one that fits.
std::vector<PointCategory> activeAgeGroupCategories(const std::vector<PointCategory>& categories) {
  std::vector<PointCategory> groups;
  for (const auto& c : categories) {
    // This test also makes the dereferences in the comparison below valid, as no category without
    // a MinAge gets into groups.
    if (c.Active && c.MinAge) groups.push_back(c);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const PointCategory& a, const PointCategory& b) { return *a.MinAge < *b.MinAge; });
  return groups;
}

// Groups carry only a lower bound, each reaching up to the next one's start and the last having no
// end, so there can be no gaps between them. It is therefore enough to check that the lowest
// starts at 0.
base::Status validateAgeGroupCoverage(const std::vector<PointCategory>& categories) {
  const auto groups = activeAgeGroupCategories(categories);
  if (groups.empty()) return base::Fail("no age groups are defined; at least one active category must have a min_age");
  if (*groups.front().MinAge != 0) {
    return base::Fail(
        "age groups must include one starting at min_age 0 so members below the lowest band are not stranded");
  }
  return {};
}


// It is all or nothing: the first member without a usable date of birth or a fitting group fails
// the whole call, so a quota is never worked out from part of a household. A household without
// members succeeds with zero counts.
base::Result<DerivedCounts> DeriveFamilyCounts(const std::vector<Member>& members,
                                               const std::vector<PointCategory>& categories,
                                               std::chrono::sys_seconds now, const date::time_zone* zone) {
  const auto groups = activeAgeGroupCategories(categories);
  if (auto st = validateAgeGroupCoverage(categories); !st) return base::Fail(st.error());
  DerivedCounts out;
  for (const auto& m : members) {
    // Ages are taken as of now in the given zone, so the same members can fall into other groups
    // on a later day.
    const Age age = AgeAsOf(m, now, zone);
    if (!age.ok) return base::Fail(fmt::format("member {} (id {}) has no usable date of birth", base::Quoted(m.FirstName), m.ID));
    const PointCategory* group = nullptr;
    // There is no break on purpose: the groups ascend, so the last one that fits is the narrowest.
    // With groups from 0, 5 and 18, an age of 12 matches 0, then 5, and stays at 5.
    for (const auto& g : groups) {
      if (*g.MinAge <= age.years) group = &g;
    }
    // The lowest group starts at 0 once the coverage check has passed, so only a negative age can
    // end up here.
    if (group == nullptr) {
      return base::Fail(fmt::format("member {} (id {}) age {} does not fall into any age group", base::Quoted(m.FirstName),
                                    m.ID, age.years));
    }
    ++out.perCategory[group->ID];
    // A group with another or an empty family field is counted in perCategory only, so adults,
    // children and infants together can be fewer than the members.
    if (group->FamilyField == "adults") ++out.adults;
    if (group->FamilyField == "children") ++out.children;
    if (group->FamilyField == "infants") ++out.infants;
  }
  return out;
}

}  // namespace families

namespace families {
namespace {
// Shared by the two overloads below. A month of 0 in the output stands for one that the database
// could not convert.
template <class J>
void pointStatsToJSON(J& j, const FamilyMonthlyPointStats& s) {
  j = J::object();
  j["fbID"] = s.FBID;
  j["avgPointsSpent"] = s.AvgPointsSpent;
  j["minPointsSpent"] = s.MinPointsSpent;
  j["maxPointsSpent"] = s.MaxPointsSpent;
  j["familyCount"] = s.FamilyCount;
  j["familyOverLimit"] = s.FamiliesOverLimit;
  j["familiesOver90Percent"] = s.FamiliesOver90Percent;
  j["familySize"] = s.FamilySize;
  j["month"] = s.Month;
  j["monthlyPoints"] = s.MonthlyPoints;
}
}  // namespace

void to_json(nlohmann::json& j, const FamilyMonthlyPointStats& s) { pointStatsToJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const FamilyMonthlyPointStats& s) { pointStatsToJSON(j, s); }

// Household months first (spent total, quota, size), then one row per size, quota and month. The
// month is taken in the food bank's zone through the database's zone tables.
constexpr std::string_view kPointStatsByMonthAndSize =
    "SELECT hm.size, hm.quota, hm.m, AVG(hm.total), MIN(hm.total), MAX(hm.total), COUNT(*), "
    "CAST(SUM(hm.total > hm.quota) AS SIGNED), CAST(SUM(hm.total > 0.9 * hm.quota) AS SIGNED) FROM ("
    " SELECT f.id AS fid, MAX(f.FamilySize) AS size,"
    " MONTH(CONVERT_TZ(ph.msDate, 'UTC', ?)) AS m, SUM(ph.pointsSpent) AS total,"
    " COALESCE(MAX(t.base + GREATEST(0, f.Adults - t.adultsInBase) * t.adult + f.Children * t.child"
    " + f.Infants * t.infant), MAX(f.MonthlyPoints)) AS quota"
    " FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID"
    " LEFT JOIN monthlyPointDetails t ON t.fbID = f.fbID AND t.active = 1 AND t.month = ph.month - 1"
    " WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID AND f.FamilySize > 0"
    " AND ph.pointsSpent > 0"
    " GROUP BY f.id, m) hm GROUP BY hm.size, hm.quota, hm.m";

// The households' quota is the active template of the row's month, applied to their present size,
// else their own MonthlyPoints. Template months count from 0, hence the month - 1 in the join. A
// household that spent 95 of 100 counts as over 90 percent but not as over the limit; one that
// spent 105 counts as both.
base::Result<std::vector<FamilyMonthlyPointStats>> GetFamilyPointStatsByMonthAndSize_DB(const foodbanks::FoodBank& fb,
                                                                                        int64_t start, int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string zone = fb.TimeZone.empty() ? "UTC" : fb.TimeZone;
  // The zone comes first among the arguments because its placeholder stands in the select list,
  // ahead of those in the WHERE.
  auto rows = queryPointHistoryWindow(**db, kPointStatsByMonthAndSize, {fb.ID, start, end},
                                      database::makeArgs(zone, fb.ID, start, end));
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<FamilyMonthlyPointStats> {
    FamilyMonthlyPointStats s;
    s.FBID = fb.ID;
    std::optional<int64_t> month;
    // The order follows the outer select list: size, quota and month, then average, minimum and
    // maximum, then the three counts. The food bank's id is not selected, so it is set from fb.
    if (auto st = row.Scan(s.FamilySize, s.MonthlyPoints, month, s.AvgPointsSpent, s.MinPointsSpent, s.MaxPointsSpent,
                           s.FamilyCount, s.FamiliesOverLimit, s.FamiliesOver90Percent);
        !st) {
      return base::Fail(st.error());
    }
    // CONVERT_TZ gives NULL for a zone name the database does not know. Such rows are kept under
    // month 0, unlike in getMonthlyPointStatusForFB_DB, which drops them.
    s.Month = month.value_or(0);
    return s;
  });
}

}  // namespace families
