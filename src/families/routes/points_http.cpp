// Point templates, point categories and tiered rules, the member list and the required date of
// birth.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/time_slice.h"
#include "base/free_off_loop.h"
#include "base/local_time.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "families/json_keys.h"
#include "families/ops/households.h"
#include "families/points.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "http/json_text.h"

namespace families {
namespace {

// Answers with a message meant for the client. It does not abort the chain, so helpers that must
// stop later steps call c.Abort() themselves.
void errorBody(http::Context& c, int status, const std::string& message) {
  nlohmann::ordered_json body = {{"error", message}};
  c.JSON(status, body);
}


// The body shared by creating and updating a category. An empty MinAge means the category has no
// age limit, which differs from a limit of 0.
struct CategoryInput {
  std::string Name;
  std::string FamilyField;
  std::optional<int64_t> MinAge;
  int64_t SortOrder = 0;
};
// nlohmann finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as CategoryInput.
void from_json(const nlohmann::ordered_json& j, CategoryInput& in) {
  if (!j.is_object()) http::refuseBody("input must be an object");
  jsonkeys::readText(j, "name", in.Name, http::varchar(255));
  jsonkeys::readText(j, "family_field", in.FamilyField, http::varchar(32));
  jsonkeys::readOptional<int>(j, "min_age", in.MinAge);
  jsonkeys::readKey<int>(j, "sort_order", in.SortOrder);
}

// One category's rules within a save request, whose body is a list of these. The checks on the
// values are in saveTieredPointRules_HTTP; reading only settles the shape.
struct RulesInput {
  int64_t CategoryID = 0;
  std::vector<TieredPointRule> Rules;
};
void from_json(const nlohmann::ordered_json& j, RulesInput& in) {
  if (!j.is_object()) http::refuseBody("input must be an object");
  jsonkeys::readKey(j, "category_id", in.CategoryID);
  // A missing "rules" key leaves the list empty here; the save handler then refuses the entry for
  // having no rules.
  if (const auto* rules = jsonkeys::presentKey(j, "rules")) {
    if (!rules->is_array()) http::refuseField("rules", "must be a list");
    for (const auto& r : *rules) {
      if (!r.is_object()) http::refuseField("rules", "must be a list of objects");
      // A fresh rule for each element keeps values of the previous element from carrying over.
      TieredPointRule rule;
      jsonkeys::readKey<int>(r, "threshold", rule.Threshold);
      jsonkeys::readKey(r, "points_per_person", rule.PointsPerPerson);
      in.Rules.push_back(rule);
    }
  }
}

// The message and ok of the minimum-age check, or the read failure.
base::Result<std::optional<std::string>> validateCategoryMinAge(int64_t fbID, const std::optional<int64_t>& minAge,
                                                                int64_t excludeID) {
  // There are three outcomes: a failed result for a read error, a text for a refusal the caller
  // answers with 400, and an empty optional for acceptance. No minimum age is accepted at once,
  // without a database read, so several categories may go without one.
  if (!minAge) return std::optional<std::string>{};
  if (*minAge < 0) return std::optional<std::string>{"min_age must be greater than or equal to 0"};
  auto cats = getCategoriesForFoodbank_DB(fbID);
  if (!cats) return base::Fail(cats.error());
  for (const auto& c : *cats) {
    // Inactive categories do not reserve their age, and excludeID leaves out the category being
    // edited. If active category 7 has min_age 13, updating 7 with 13 passes, while creating
    // another with 13 is refused.
    if (c.Active && c.ID != excludeID && c.MinAge == minAge) {
      return std::optional<std::string>{
          fmt::format("an active category already uses min_age {}; age bands must be distinct", *minAge)};
    }
  }
  return std::optional<std::string>{};
}

// An empty result means the 400 has been written and the chain aborted, so the caller must simply
// return without answering again.
std::optional<int64_t> parseCategoryID(http::Context& c) {
  auto id = core::parseDecimalInt64(c.Param("categoryID"));
  if (!id) {
    errorBody(c, 400, "invalid categoryID");
    c.Abort();
    return std::nullopt;
  }
  return *id;
}

// Follows the same contract as parseCategoryID: when the result is empty, the answer has already
// been given. The range test comes before the cast, so narrowing to int cannot lose anything.
std::optional<int> parseMonth(http::Context& c) {
  auto m = core::parseDecimalInt64(c.Param("month"));
  if (!m || *m < 1 || *m > 12) {
    errorBody(c, 400, "month must be an integer between 1 and 12");
    c.Abort();
    return std::nullopt;
  }
  return static_cast<int>(*m);
}

}  // namespace

void checkPermissionEditMonthlyPoints(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_EDIT_MONTHLY_POINTS);
}
void checkPermissionManageTieredPoints(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_TIERED_POINTS);
}
void checkPermissionGetAllMembers(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_GET_ALL_MEMBERS); }

// ---- Templates ----

namespace {
// Shared by the two routes below, which differ only in whether inactive templates are included.
void listTemplates(http::Context& c, bool activeOnly) {
  auto rows = getMonthlyPointSettignsForFB(core::RequestFoodbankID(c), activeOnly);
  if (!rows) return core::AbortLogged(c, 500, "Error getting monthly point settings", "error", rows.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& r : *rows) body.push_back(r);
  c.JSON(200, body);
}
}  // namespace

void getFoodbankMonthlyPointSettings_HTTP(http::Context& c) { listTemplates(c, true); }
void getFoodbankMonthlyPointSettings_ALL_HTTP(http::Context& c) { listTemplates(c, false); }

// Replaces the templates for the whole year and, with "recalculate" in the query, applies them to
// the families for the current month. Success is answered with 202 and no body.
void setMonthlyPointSettings_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto settings = c.BindJSON<std::vector<MonthlyPointSetting>>();
  if (!settings) return core::AbortLogged(c, 400, "Error binding points to json", "error", settings.error());
  // A list that does not hold exactly 12 entries is refused before anything is written.
  if (settings->size() != 12) {
    logging::Error(c.Ctx(), "Expected 12 months for this endpoint but received wrong count", "count", settings->size());
    return c.AbortWithStatus(400);
  }
  if (auto st = setMonthlyPointSettingsForFB(*settings, fbID); !st) {
    return core::AbortLogged(c, 500, "Error setting monthly point template", "error", st.error());
  }
  // Recalculation comes after the save so that it can work from the new templates. If it fails,
  // the answer is 500 although the save has already succeeded.
  if (core::isQueryArgTruthy(c, "recalculate").value) {
    auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
    if (!fb) return core::AbortLogged(c, 500, "Error getting FB for point recalculation", "error", fb.error());
    // The present moment is the fallback when the start of the food bank's day cannot be worked
    // out; the request goes on, since only the month is taken from it.
    base::TimePoint day = base::Now();
    if (auto t = fb->GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_DAY); t) {
      day = *t;
    } else {
      logging::Error(c.Ctx(), "Error getting Beginning of day for FB, using today in unix time", "error", t.error());
    }
    // The month has to be read in the food bank's own zone. Midnight on 1 May at UTC+1 is 23:00 on
    // 30 April in UTC, which would give month 4 instead of 5. A zone that fails to load is passed
    // as null rather than ending the request.
    auto zone = fb->GetTimezone();
    const int month = static_cast<int>(static_cast<unsigned>(
        localDate(std::chrono::floor<std::chrono::seconds>(day), zone ? *zone : nullptr).month()));
    if (auto st = RecalculateAllFamilyPointsForMonth(*fb, month); !st) {
      return core::AbortLogged(c, 500, "Error recalculating points for foodbank", "error", st.error());
    }
  }
  c.Status(202);
}

// Answers with an object whose "templates" key holds the yes or no from DoesFBUseMonthlyPoints.
void doesFBUsePointTemplates_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for request", "error", fb.error());
  auto uses = DoesFBUseMonthlyPoints(fb->ID);
  if (!uses) return core::AbortLogged(c, 500, "Error checking if FB uses monthly points", "error", uses.error());
  c.JSON(200, nlohmann::ordered_json{{"templates", *uses}});
}

void getCurrentMonthlyPoints_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for request", "error", fb.error());
  // The server's calendar month.
  const date::time_zone* local = nullptr;
  // A zone that cannot be read must not end the request, so the exception is caught here and a
  // null zone goes on to currentMonthIn.
  try {
    local = base::LocalZone();
  } catch (const std::exception&) {
    local = nullptr;
  }
  // The argument is the month less one, so a current month of 5 is passed as 4.
  // RecalculateAllFamilyPointsForMonth, by contrast, is given the calendar number from 1 to 12.
  auto t = GetMonthlyPointSettings(fb->ID, currentMonthIn(local) - 1);
  if (!t) return core::AbortLogged(c, 500, "Error getting monthly points", "error", t.error());
  c.JSON(200, nlohmann::ordered_json(*t));
}

// ---- Categories and tiered rules ----

void getPointCategories_HTTP(http::Context& c) {
  // Categories are passed on without a test of Active, unlike in getTieredPointRules_HTTP, which
  // leaves inactive ones out.
  auto cats = getCategoriesForFoodbank_DB(core::RequestFoodbankID(c));
  if (!cats) return core::AbortLogged(c, 500, "error getting point categories", "error", cats.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& cat : *cats) body.push_back(cat);
  c.JSON(200, body);
}

void createPointCategory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto in = c.BindJSON<CategoryInput>();
  if (!in) return core::AbortLogged(c, 400, "error binding point category input", "error", in.error());
  // There is no category to leave out of the comparison yet, so 0 is passed as excludeID.
  auto msg = validateCategoryMinAge(fbID, in->MinAge, 0);
  if (!msg) return core::AbortLogged(c, 500, "error validating category min_age", "error", msg.error());
  // The outer result has been checked above, so this looks at the inner optional: a text there is
  // the reason for refusal, and the double dereference reaches it.
  if (*msg) return errorBody(c, 400, **msg);
  PointCategory cat{0, fbID, in->Name, in->FamilyField, in->MinAge, in->SortOrder, true};
  if (auto st = createCategory_DB(cat); !st) return core::AbortLogged(c, 500, "error creating point category", "error", st.error());
  c.JSON(201, nlohmann::ordered_json(cat));
}

void updatePointCategory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = parseCategoryID(c);
  if (!id) return;
  auto in = c.BindJSON<CategoryInput>();
  if (!in) return core::AbortLogged(c, 400, "error binding point category input", "error", in.error());
  // Passing the category's own ID lets it be saved again with its age unchanged.
  auto msg = validateCategoryMinAge(fbID, in->MinAge, *id);
  if (!msg) return core::AbortLogged(c, 500, "error validating category min_age", "error", msg.error());
  if (*msg) return errorBody(c, 400, **msg);
  // The stored row is not read first. The values come from the path, the request and the body or
  // are fixed here, so this acts as a full replacement and not as a patch of single fields.
  PointCategory cat{*id, fbID, in->Name, in->FamilyField, in->MinAge, in->SortOrder, true};
  if (auto st = updateCategory_DB(cat); !st) return core::AbortLogged(c, 500, "error updating point category", "error", st.error());
  c.Status(204);
}

void deletePointCategory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = parseCategoryID(c);
  if (!id) return;
  // Rules are looked for without naming a month, so a category has to be cleared of its rules
  // before it can go. The 409 tells the client to do that first.
  auto has = categoryHasRules_DB(*id, fbID);
  if (!has) return core::AbortLogged(c, 500, "error checking category rules", "error", has.error());
  if (*has) return errorBody(c, 409, "cannot delete a category that has existing tier rules; remove the rules first");
  if (auto st = deleteCategory_DB(*id, fbID); !st) {
    // The not-found error is told apart from other failures so that an unknown category answers
    // 404 instead of a logged 500.
    if (st.error() == errPointCategoryNotFound) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "error deleting point category", "error", st.error());
  }
  c.Status(204);
}

// Joins two separate reads in memory: the rules of the month are grouped under their categories,
// in the order in which both lists were returned.
void getTieredPointRules_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto month = parseMonth(c);
  if (!month) return;
  auto cats = getCategoriesForFoodbank_DB(fbID);
  if (!cats) return core::AbortLogged(c, 500, "error getting point categories", "error", cats.error());
  auto rules = getRulesForFoodbankMonth_DB(fbID, *month);
  if (!rules) return core::AbortLogged(c, 500, "error getting tiered point rules", "error", rules.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& cat : *cats) {
    if (!cat.Active) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : *rules) {
      if (r.CategoryID != cat.ID) continue;
      // The braced key and value pairs become one JSON object, which is appended to the array.
      list.push_back({{"id", r.ID}, {"threshold", r.Threshold}, {"points_per_person", r.PointsPerPerson}});
    }
    // An active category without rules for the month is still listed, with an empty array, so the
    // client sees that it has none.
    body.push_back({{"category_id", cat.ID}, {"category_name", cat.Name}, {"rules", std::move(list)}});
  }
  c.JSON(200, body);
}

// Works in three stages: check all entries, save them, then recalculate if asked. No write happens
// before the last entry has passed, so a refused request changes no rules.
void saveTieredPointRules_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto month = parseMonth(c);
  if (!month) return;
  auto entries = c.BindJSON<std::vector<RulesInput>>();
  if (!entries) return core::AbortLogged(c, 400, "error binding tiered point rules input", "error", entries.error());
  auto cats = getCategoriesForFoodbank_DB(fbID);
  if (!cats) return core::AbortLogged(c, 500, "error getting point categories for validation", "error", cats.error());
  // The set holds the IDs of this food bank's categories, inactive ones included. It stops a
  // request from writing rules to a category of another food bank, since the save call below is
  // given no food bank ID.
  std::set<int64_t> valid;
  for (const auto& cat : *cats) valid.insert(cat.ID);
  for (const auto& e : *entries) {
    if (!valid.contains(e.CategoryID)) {
      return errorBody(c, 400, fmt::format("category_id {} does not belong to this foodbank", e.CategoryID));
    }
    if (e.Rules.empty()) {
      return errorBody(c, 400, fmt::format("category_id {} has no rules; each category must have at least one rule",
                                           e.CategoryID));
    }
    // Becomes true once a rule with threshold 1 is seen, in whatever position. Thresholds 3 and 1
    // pass; 2 and 4 are refused because a count of 1 would have no tier.
    bool base = false;
    for (const auto& r : e.Rules) {
      if (r.Threshold < 1) {
        return errorBody(c, 400, fmt::format("category_id {} has a rule with non-positive threshold {}; thresholds must "
                                             "be positive integers",
                                             e.CategoryID, r.Threshold));
      }
      if (r.PointsPerPerson < 0) {
        return errorBody(c, 400, fmt::format("category_id {} has a rule with negative points_per_person; value must be "
                                             ">= 0",
                                             e.CategoryID));
      }
      base = base || r.Threshold == 1;
    }
    if (!base) {
      return errorBody(c, 400, fmt::format("category_id {} is missing a rule with threshold=1; a base tier is required",
                                           e.CategoryID));
    }
  }
  // Each category is saved by its own call, and the first failure ends the request without trying
  // the rest. An empty list passes the checks and saves nothing.
  for (const auto& e : *entries) {
    if (auto st = saveRulesForCategoryMonth_DB(e.CategoryID, *month, e.Rules); !st) {
      logging::Error(c.Ctx(), "error saving tiered point rules", "category_id", e.CategoryID, "month", *month, "error",
                     st.error());
      return c.AbortWithStatus(500);
    }
  }
  if (core::isQueryArgTruthy(c, "recalculate").value) {
    auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
    if (!fb) return core::AbortLogged(c, 500, "error getting foodbank for point recalculation", "error", fb.error());
    // The month recalculated is the one in the path, whose rules were just saved, and not the
    // current month.
    if (auto st = RecalculateAllFamilyPointsForMonth(*fb, *month); !st) {
      logging::Error(c.Ctx(), "error recalculating family points", "month", *month, "error", st.error());
      return c.AbortWithStatus(500);
    }
  }
  c.Status(204);
}

void setUseTieredPoints_HTTP(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) {
    // The bind error exists only when binding failed; a body that parsed but is not an object
    // needs a text of its own.
    return core::AbortLogged(c, 400, "error binding use_tiered_points input", "error", body ? base::Error("not an object") : body.error());
  }
  bool use = false;
  // A missing or null key counts as false, so the body {} turns tiered points off. A value of
  // another type is refused rather than converted.
  if (auto it = body->find("use_tiered_points"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return core::AbortLogged(c, 400, "error binding use_tiered_points input", "error", base::Error("not a boolean"));
    use = it->get<bool>();
  }
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "error getting foodbank", "error", fb.error());
  // The flag is set on the freshly loaded food bank, and UpdateInDB is then called on that whole
  // object.
  fb->UseTieredPoints = use;
  if (auto st = fb->UpdateInDB(); !st) return core::AbortLogged(c, 500, "error updating use_tiered_points", "error", st.error());
  c.Status(204);
}

// ---- Members ----

void getAllMembersForFB_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto members = getAllMembersForFoodbank(fbID, false);
  if (!members) return core::AbortLogged(c, 500, "Error getting all members for fb", "error", members.error());
  const bool withFamily = core::getQueryStrAsBool(c, "loadFamily").value;
  std::map<int64_t, Family> families;
  if (withFamily) {
    // Household data needs a permission beyond the one for the member list. It is checked before
    // the families are read, and a user without it gets 403 rather than a list without households.
    auto held = accounts::HasPermission(c, accounts::PERMISSION_LOOKUP_FAMILY);
    if (!held) return core::AbortLogged(c, 500, "Error checking permission to load family", "error", held.error());
    if (!*held) {
      logging::Error(c.Ctx(), "User does not have permission to load family");
      return c.AbortWithStatus(403);
    }
    auto map = getFamilyMapForFB(fbID);
    if (!map) return core::AbortLogged(c, 500, "Error getting family map for fb", "error", map.error());
    families = std::move(*map);
  }
  // Every member of a food bank: written as text, without a tree of it, the loop serving others
  // every few milliseconds meanwhile. A household shared by its members is copied once.
  std::map<int64_t, std::shared_ptr<Family>> shared;
  std::string body;
  // The writer is built on body, so the text is complete only after EndArray, and body has to
  // outlive the writer.
  http::JSONWriter w(body);
  base::fiber::TimeSlice slice;
  w.BeginArray();
  for (auto& m : *members) {
    // The address is blanked before the member is written, so the answer does not give it out.
    m.Email.clear();
    if (withFamily) {
      // A member whose household is not in the map is still written; no household is attached
      // here.
      if (auto it = families.find(m.FamilyID); it != families.end()) {
        // Indexing creates a null pointer on first sight of a household, and the next line fills
        // it. Four members of household 12 thus lead to one copy and four pointers to it.
        auto& ptr = shared[m.FamilyID];
        if (!ptr) ptr = std::make_shared<Family>(it->second);
        m.Family = ptr;
      }
    }
    writeMemberJSON(w, m);
    slice.Step();
  }
  w.EndArray();
  c.JSONText(200, body);
  // This has to stay last, after the answer has been handed over, because the text and the
  // containers are given up here.
  base::fiber::FreeOffLoop(body, *members, families, shared);
}

}  // namespace families
