// Alert subscriptions of a food bank (/api/:fbID/alerts, permission 76) and the signed-in
// volunteer's notification categories (/api/:fbID/alerts/me/categories).
#include <set>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "database/rows.h"
#include "http/http.h"
#include "messaging/routes/routes.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// The marks for an SQL IN list: n = 3 gives "?, ?, ?". Only the marks enter the SQL text, while
// the ids travel as bound arguments. n = 0 gives an empty string, and IN () is a syntax error in
// MySQL, so callers must test for an empty list first.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The subscription conditions stand in ON and not in WHERE, so an enabled type that this food bank
// has no active subscription for keeps its row, with s.id NULL. COUNT(s.id) skips NULL and gives 0
// there; COUNT(*) would give 1, and moving the conditions to WHERE would drop the type from the
// list.
constexpr std::string_view kSelectAlertTypesWithCount =
    "SELECT t.id, t.name, t.description, c.name, COUNT(s.id) FROM alert_types t "
    "JOIN notification_categories c ON c.id = t.category_id "
    "LEFT JOIN alert_subscriptions s ON s.alert_type_id = t.id AND s.foodbank_id = ? AND s.active = 1 "
    "WHERE t.enabled = 1 GROUP BY t.id, t.name, t.description, c.name";
// Both the membership (aproved) and the account (isActive) must be on for a volunteer to count.
constexpr std::string_view kCountFoodbankVolunteers =
    "SELECT COUNT(*) FROM volunteer_foodbanks vf JOIN volunteer v ON v.id = vf.volunteerID "
    "WHERE vf.foodbankID = ? AND vf.aproved = 1 AND v.isActive = 1";
// The food bank is not part of this query, so whoever counts for a request must first check the
// group with kGroupBelongs.
constexpr std::string_view kCountGroupVolunteers =
    "SELECT COUNT(*) FROM volunteer_volunteerGroup vg JOIN volunteer v ON v.id = vg.idVolunteer "
    "WHERE vg.idGroup = ? AND v.isActive = 1";
// A group with deleted_at set counts as not belonging, so it can no longer be chosen as a target.
constexpr std::string_view kGroupBelongs =
    "SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND fbID = ? AND deleted_at IS NULL";
// A membership that is not yet approved counts as none.
constexpr std::string_view kVolunteerBelongs =
    "SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND aproved = 1";
// A disabled type gives 0 just like an id that does not exist, so callers cannot tell the two
// apart.
constexpr std::string_view kAlertTypeExists = "SELECT COUNT(*) FROM alert_types WHERE id = ? AND enabled = 1";
// The column order must match the Scan call in handleGetAlertSubscriptions_HTTP.
constexpr std::string_view kSelectSubscriptions =
    "SELECT s.id, s.alert_type_id, t.name, s.target_type, s.target_id, s.delivery_method FROM alert_subscriptions s "
    "JOIN alert_types t ON t.id = s.alert_type_id WHERE s.foodbank_id = ? AND s.active = 1";
// Six values are bound, in this order: food bank, alert type, target type, target id, delivery
// method, creator. active is a literal 1, so a new row shows up in kSelectSubscriptions at once.
constexpr std::string_view kInsertSubscription =
    "INSERT INTO alert_subscriptions (foodbank_id, alert_type_id, target_type, target_id, delivery_method, active, "
    "created_at, created_by) VALUES (?, ?, ?, ?, ?, 1, UTC_TIMESTAMP(), ?)";
// The food bank in the condition keeps a request from deleting another food bank's row by its id;
// such an id simply matches nothing.
constexpr std::string_view kDeleteSubscription = "DELETE FROM alert_subscriptions WHERE id = ? AND foodbank_id = ?";

// Runs a query whose first column is a number and returns it from the first row, or 0 if there is
// no row. An error stays distinct from 0, which lets callers answer 500 for a failed query and
// something else for "none". Reads here use GetDB(true), while the insert, update and delete
// handlers use GetDB(false).
base::Result<int64_t> countOf(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  int64_t n = 0;
  if (rows->Next()) {
    if (auto st = rows->Scan(n); !st) return base::Fail(st.error());
  }
  return n;
}

// Used by the preview and by the subscription list, so both show the same number for a GLOBAL
// target.
base::Result<int64_t> batchCountVolunteersForFoodbank(int64_t fbID) {
  return countOf(kCountFoodbankVolunteers, database::makeArgs(fbID));
}
// enrichSubscriptionsInBatch has its own grouped form of this count; a change to who counts as
// active must be made in both.
base::Result<int64_t> countActiveVolunteersInGroup(int64_t groupID) {
  return countOf(kCountGroupVolunteers, database::makeArgs(groupID));
}
// A false result means the query worked and found no such group; a failed query comes back as an
// error instead.
base::Result<bool> groupBelongsToFoodbank(int64_t groupID, int64_t fbID) {
  auto n = countOf(kGroupBelongs, database::makeArgs(groupID, fbID));
  if (!n) return base::Fail(n.error());
  return *n > 0;
}
base::Result<bool> volunteerBelongsToFoodbank(int64_t volID, int64_t fbID) {
  auto n = countOf(kVolunteerBelongs, database::makeArgs(volID, fbID));
  if (!n) return base::Fail(n.error());
  return *n > 0;
}
base::Result<bool> alertTypeExists(int64_t id) {
  auto n = countOf(kAlertTypeExists, database::makeArgs(id));
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

// One listed subscription, filled in two steps: the scan sets the table columns, then
// enrichSubscriptionsInBatch sets targetName and count. Until then these two hold an empty string
// and 0.
struct SubRow {
  int64_t id = 0, typeID = 0;
  std::string typeName, targetType, method, targetName;
  // Empty when the column is NULL; the list then shows target_id as null.
  std::optional<int64_t> targetID;
  int64_t count = 0;
};

// Names and counts of all rows with a fixed number of queries, never one per row.
base::Status enrichSubscriptionsInBatch(int64_t fbID, std::vector<SubRow>& rows) {
  // The first pass only gathers what has to be looked up. Duplicates may stay in: two
  // subscriptions for group 7 give IN (7, 7), which still matches that group once, and both rows
  // later read the same map entry.
  bool anyGlobal = false;
  std::vector<int64_t> groups, vols;
  for (const auto& r : rows) {
    if (r.targetType == "GLOBAL") anyGlobal = true;
    if (r.targetType == "GROUP" && r.targetID) groups.push_back(*r.targetID);
    if (r.targetType == "VOLUNTEER" && r.targetID) vols.push_back(*r.targetID);
  }
  int64_t globalCount = 0;
  // The count is the same for each GLOBAL row, so it is queried once, and not at all if no row
  // needs it.
  if (anyGlobal) {
    auto n = batchCountVolunteersForFoodbank(fbID);
    if (!n) return base::Fail(n.error());
    globalCount = *n;
  }
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  std::map<int64_t, std::string> groupNames, volNames;
  std::map<int64_t, int64_t> groupCounts;
  // Yields one argument per id, so the list length must equal the count given to placeholders().
  auto args = [](const std::vector<int64_t>& ids) {
    database::Args a;
    for (auto id : ids) a.emplace_back(id);
    return a;
  };
  // An empty list must skip this block, since placeholders(0) would leave an invalid IN ().
  if (!groups.empty()) {
    // A deleted group returns no row here, so its subscription ends up with the fallback name in
    // the last pass.
    auto q = (*db)->Query(fmt::format("SELECT id, Name FROM volunteerGroup WHERE id IN ({}) AND deleted_at IS NULL",
                                      placeholders(groups.size())),
                          args(groups));
    if (!q) return base::Fail(q.error());
    if (auto st = database::EachRow(*q,
                                    [&](database::rowScanner& row) -> base::Status {
                                      int64_t id = 0;
                                      std::string name;
                                      if (auto s = row.Scan(id, name); !s) return s;
                                      groupNames[id] = name;
                                      return {};
                                    });
        !st) {
      return st;
    }
    // GROUP BY returns no row for a group without active volunteers; the last pass reads a missing
    // id as 0.
    auto c = (*db)->Query(fmt::format("SELECT vg.idGroup, COUNT(*) FROM volunteer_volunteerGroup vg JOIN volunteer v ON "
                                      "v.id = vg.idVolunteer WHERE vg.idGroup IN ({}) AND v.isActive = 1 GROUP BY vg.idGroup",
                                      placeholders(groups.size())),
                          args(groups));
    if (!c) return base::Fail(c.error());
    if (auto st = database::EachRow(*c,
                                    [&](database::rowScanner& row) -> base::Status {
                                      int64_t id = 0, n = 0;
                                      if (auto s = row.Scan(id, n); !s) return s;
                                      groupCounts[id] = n;
                                      return {};
                                    });
        !st) {
      return st;
    }
  }
  if (!vols.empty()) {
    auto q = (*db)->Query(fmt::format("SELECT id, FirstName, LastName FROM volunteer WHERE id IN ({})",
                                      placeholders(vols.size())),
                          args(vols));
    if (!q) return base::Fail(q.error());
    if (auto st = database::EachRow(*q,
                                    [&](database::rowScanner& row) -> base::Status {
                                      int64_t id = 0;
                                      std::string first, last;
                                      if (auto s = row.Scan(id, first, last); !s) return s;
                                      volNames[id] = first + " " + last;
                                      return {};
                                    });
        !st) {
      return st;
    }
  }
  // The second pass runs from the maps alone, without further queries. A target type other than
  // these three would keep its empty name and a count of 0.
  for (auto& r : rows) {
    if (r.targetType == "GLOBAL") {
      r.targetName = "All Volunteers";
      r.count = globalCount;
    } else if (r.targetType == "GROUP") {
      // The id must be tested before it is dereferenced below; the early continue leaves count at
      // 0.
      if (!r.targetID) {
        r.targetName = "Unknown Group";
        continue;
      }
      auto it = groupNames.find(*r.targetID);
      // Without a name found, group 12 is shown as "Group 12", so the subscription stays visible
      // in the list and can still be deleted.
      r.targetName = it != groupNames.end() ? it->second : fmt::format("Group {}", *r.targetID);
      // contains() comes first because operator[] on a map would insert an entry for a missing id.
      r.count = groupCounts.contains(*r.targetID) ? groupCounts[*r.targetID] : 0;
    } else if (r.targetType == "VOLUNTEER") {
      if (!r.targetID) {
        r.targetName = "Unknown Volunteer";
        continue;
      }
      auto it = volNames.find(*r.targetID);
      r.targetName = it != volNames.end() ? it->second : fmt::format("Volunteer {}", *r.targetID);
      // A single volunteer counts as 1 without a query, the same figure the preview gives.
      r.count = 1;
    }
  }
  return {};
}

}  // namespace

void checkPermissionManageAlertSubscriptions(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ALERT_SUBSCRIPTIONS);
}

void handleGetAlertTypes_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  // Logs and answers 500 in one place. It returns void, as the handler does, which is why "return
  // fail(...)" compiles.
  auto fail = [&](const base::Error& e) {
    core::AbortLogged(c, 500, "handleGetAlertTypes: failed to load alert types", "foodbank_id", fbID, "error", e);
  };
  auto db = database::GetDB(true);
  if (!db) return fail(db.error());
  auto rows = (*db)->Query(kSelectAlertTypesWithCount, fbID);
  if (!rows) return fail(rows.error());
  // Created as an array explicitly: with no rows the client gets [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0, n = 0;
    std::string name, description, category;
    if (auto st = row.Scan(id, name, description, category, n); !st) return st;
    out.push_back({{"alert_type_id", id},
                   {"name", name},
                   {"description", description},
                   {"category", category},
                   {"active_subscription_count", n}});
    return {};
  });
  // Nothing is sent until the whole result has been read, so an error halfway through gives a
  // plain 500 and no partial list.
  if (!scanned) return fail(scanned.error());
  c.JSON(200, out);
}

// Tells how many volunteers a target would reach, without storing anything. The cases that need
// fewer checks are settled first; only GROUP goes on to targetId.
void handleGetAlertSubscriptionPreview_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  std::string type = c.Query("targetType").value_or("");
  // INDIVIDUAL is accepted here as another word for VOLUNTEER. The create handler does not accept
  // it.
  if (type == "INDIVIDUAL") type = "VOLUNTEER";
  if (type != "GLOBAL" && type != "GROUP" && type != "VOLUNTEER") {
    return core::AbortLogged(c, 400, logging::Level::Warn, "handleGetAlertSubscriptionPreview: invalid targetType",
                             "target_type", type);
  }
  if (type == "VOLUNTEER") {
    c.JSON(200, {{"count", 1}});
    return;
  }
  if (type == "GLOBAL") {
    auto n = batchCountVolunteersForFoodbank(fbID);
    if (!n) {
      return core::AbortLogged(c, 500, "handleGetAlertSubscriptionPreview: failed to count volunteers", "foodbank_id",
                               fbID, "error", n.error());
    }
    c.JSON(200, {{"count", *n}});
    return;
  }
  auto id = core::getQueryStrAsInt(c, "targetId");
  // The first test catches a value that could not be read, the second a parameter that was not
  // given. The order matters, since present can be read only when id holds a result.
  if (!id || !id->present) {
    return core::AbortLogged(c, 400, logging::Level::Warn,
                             "handleGetAlertSubscriptionPreview: missing or invalid targetId for GROUP", "target_id",
                             c.Query("targetId").value_or(""));
  }
  auto belongs = groupBelongsToFoodbank(id->value, fbID);
  if (!belongs) {
    return core::AbortLogged(c, 500, "handleGetAlertSubscriptionPreview: failed to validate group ownership",
                             "group_id", id->value, "foodbank_id", fbID, "error", belongs.error());
  }
  // A deleted group or one of another food bank gets 200 with count 0, the same answer as a group
  // without active volunteers. Returning here also keeps the count below from running on a foreign
  // group.
  if (!*belongs) {
    c.JSON(200, {{"count", 0}});
    return;
  }
  auto n = countActiveVolunteersInGroup(id->value);
  if (!n) {
    return core::AbortLogged(c, 500, "handleGetAlertSubscriptionPreview: failed to count group volunteers", "group_id",
                             id->value, "error", n.error());
  }
  c.JSON(200, {{"count", *n}});
}

void handleGetAlertSubscriptions_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto fail = [&](const base::Error& e) {
    core::AbortLogged(c, 500, "handleGetAlertSubscriptions: failed to load subscriptions", "foodbank_id", fbID, "error",
                      e);
  };
  auto db = database::GetDB(true);
  if (!db) return fail(db.error());
  auto rows = (*db)->Query(kSelectSubscriptions, fbID);
  if (!rows) return fail(rows.error());
  // The scan order follows the columns of kSelectSubscriptions; targetID is an optional so that it
  // can take a NULL.
  auto scanned = database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<SubRow> {
    SubRow r;
    if (auto st = row.Scan(r.id, r.typeID, r.typeName, r.targetType, r.targetID, r.method); !st) {
      return base::Fail(st.error());
    }
    return r;
  });
  if (!scanned) return fail(scanned.error());
  std::vector<SubRow> subs = std::move(*scanned);
  // Must run before the output loop, which reads targetName and count from the same rows.
  if (auto st = enrichSubscriptionsInBatch(fbID, subs); !st) return fail(st.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : subs) {
    out.push_back({{"id", r.id},
                   {"alert_type_id", r.typeID},
                   {"alert_type_name", r.typeName},
                   {"target_type", r.targetType},
                   {"target_id", r.targetID ? nlohmann::ordered_json(*r.targetID) : nlohmann::ordered_json(nullptr)},
                   {"target_name", r.targetName},
                   {"delivery_method", r.method},
                   {"resolved_volunteer_count", r.count}});
  }
  c.JSON(200, out);
}

// Checks go from cheap to costly: the body, the allowed words, then the database lookups, with the
// insert last. A refused request therefore writes nothing. On success the reply is 201 with the id
// that the delete route takes as subID.
void handleCreateAlertSubscription_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  int64_t typeID = 0;
  std::string targetType, method;
  std::optional<int64_t> targetID;
  {
    std::string why;
    // at() throws for a missing key and get<std::string>() for a wrong type; together with the
    // explicit throws they all end in the one 400 answer below.
    try {
      auto body = c.BindJSON<nlohmann::ordered_json>();
      if (!body) throw std::runtime_error(body.error().message);
      const nlohmann::ordered_json& j = *body;
      if (!j.is_object()) throw std::runtime_error("body is not a JSON object");
      typeID = http::intValue<int64_t>(j.at("alert_type_id"), "alert_type_id");
      targetType = j.at("target_type").get<std::string>();
      method = j.at("delivery_method").get<std::string>();
      // target_id is an INT column.
      if (auto it = j.find("target_id"); it != j.end() && !it->is_null()) {
        targetID = http::intValue<int32_t>(*it, "target_id");
      }
      // An alert_type_id of 0 or an empty string is treated like a missing field.
      if (typeID == 0 || targetType.empty() || method.empty()) throw std::runtime_error("a required field is empty");
    } catch (const std::exception& e) {
      return core::AbortLogged(c, 400, logging::Level::Warn, "handleCreateAlertSubscription: invalid request body",
                               "foodbank_id", fbID, "error", std::string(e.what()));
    }
  }
  if (targetType != "GROUP" && targetType != "GLOBAL" && targetType != "VOLUNTEER") {
    return core::AbortLogged(c, 400, logging::Level::Warn, "handleCreateAlertSubscription: invalid target_type",
                             "target_type", targetType);
  }
  if (method != "EMAIL" && method != "PUSH") {
    return core::AbortLogged(c, 400, logging::Level::Warn, "handleCreateAlertSubscription: invalid delivery_method",
                             "delivery_method", method);
  }
  // This check makes it valid to dereference targetID in the GROUP and VOLUNTEER branches below.
  if (targetType != "GLOBAL" && !targetID) {
    return core::AbortLogged(c, 400, logging::Level::Warn,
                             "handleCreateAlertSubscription: target_id required for GROUP/VOLUNTEER", "target_type",
                             targetType);
  }
  auto exists = alertTypeExists(typeID);
  if (!exists) {
    return core::AbortLogged(c, 500, "handleCreateAlertSubscription: failed to validate alert type", "alert_type_id",
                             typeID, "error", exists.error());
  }
  // A disabled type is refused here as well, because alertTypeExists looks only at enabled ones.
  if (!*exists) {
    return core::AbortLogged(c, 400, logging::Level::Warn,
                             "handleCreateAlertSubscription: unknown or disabled alert_type_id", "alert_type_id",
                             typeID);
  }
  // Ownership is checked against the food bank of the request, so a subscription cannot point at
  // another food bank's group. A failed query gives 500, a group that does not belong 400.
  if (targetType == "GROUP") {
    auto ok = groupBelongsToFoodbank(*targetID, fbID);
    if (!ok) {
      return core::AbortLogged(c, 500, "handleCreateAlertSubscription: failed to validate group ownership", "group_id",
                               *targetID, "error", ok.error());
    }
    if (!*ok) {
      return core::AbortLogged(c, 400, logging::Level::Warn,
                               "handleCreateAlertSubscription: group does not belong to foodbank", "group_id",
                               *targetID, "foodbank_id", fbID);
    }
  }
  // The same rule for a single volunteer, who needs an approved membership in this food bank.
  if (targetType == "VOLUNTEER") {
    auto ok = volunteerBelongsToFoodbank(*targetID, fbID);
    if (!ok) {
      return core::AbortLogged(c, 500, "handleCreateAlertSubscription: failed to validate volunteer membership",
                               "volunteer_id", *targetID, "error", ok.error());
    }
    if (!*ok) {
      return core::AbortLogged(c, 400, logging::Level::Warn,
                               "handleCreateAlertSubscription: volunteer does not belong to foodbank", "volunteer_id",
                               *targetID, "foodbank_id", fbID);
    }
  }
  // The insert needs v->ID for created_by, so without a volunteer nothing is stored, and this
  // handler adds no answer of its own.
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto db = database::GetDB(false);
  // A failed connection is turned into the same result type as a failed insert, so the single
  // check below covers both and db is never dereferenced when it holds an error.
  base::Result<database::ExecResult> res = db ? (*db)->Exec(kInsertSubscription, fbID, typeID, targetType, targetID,
                                                            method, v->ID)
                                              : base::Result<database::ExecResult>(base::Fail(db.error()));
  if (!res) {
    return core::AbortLogged(c, 500, "handleCreateAlertSubscription: failed to insert subscription", "foodbank_id",
                             fbID, "error", res.error());
  }
  c.JSON(201, {{"id", res->lastInsertId}});
}

void handleDeleteAlertSubscription_HTTP(http::Context& c) {
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto id = core::getPathParamAsInt(c, "subID");
  if (!id) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "handleDeleteAlertSubscription: invalid subscription id",
                             "error", id.error());
  }
  auto db = database::GetDB(false);
  base::Result<database::ExecResult> res =
      db ? (*db)->Exec(kDeleteSubscription, *id, fbID) : base::Result<database::ExecResult>(base::Fail(db.error()));
  if (!res) {
    return core::AbortLogged(c, 500, "handleDeleteAlertSubscription: failed to delete subscription", "foodbank_id",
                             fbID, "subscription_id", *id, "error", res.error());
  }
  // Zero rows means the id is unknown, already deleted or owned by another food bank. All three
  // get the same 404, so repeating a successful delete gives 204 first and 404 after.
  if (res->rowsAffected == 0) {
    c.AbortWithStatus(404);
    return;
  }
  c.Status(204);
}

// ---- Notification categories ----------------------------------------------------------------
namespace {
// Categories are on by default: without a stored row the LEFT JOIN gives NULL and COALESCE turns
// it into 1. The volunteer and food bank must stay in ON, or categories never changed by the
// volunteer would vanish from the list.
constexpr std::string_view kSelectPreferences =
    "SELECT c.id, c.name, c.label, c.description, COALESCE(p.enabled, 1) FROM notification_categories c "
    "LEFT JOIN volunteer_notification_preferences p ON p.category_id = c.id AND p.volunteer_id = ? AND "
    "p.foodbank_id = ?";
// Switching off must leave a row, because a missing row means on. The update part takes effect
// only through a unique key that the new row collides with; it then changes the stored row and
// adds no second one.
constexpr std::string_view kUpsertOff =
    "INSERT INTO volunteer_notification_preferences (volunteer_id, foodbank_id, category_id, enabled, updated_at) "
    "VALUES (?, ?, ?, 0, UTC_TIMESTAMP()) ON DUPLICATE KEY UPDATE enabled = 0, updated_at = UTC_TIMESTAMP()";
// Switching on needs no insert. If no row exists the category is already on, so an update that
// touches zero rows is still a success.
constexpr std::string_view kUpdateOn =
    "UPDATE volunteer_notification_preferences SET enabled = 1, updated_at = UTC_TIMESTAMP() WHERE volunteer_id = ? "
    "AND foodbank_id = ? AND category_id = ?";

// Returns an array of categories with their effective setting: all of them, or at most one if
// categoryID is given. An unknown id gives an empty array and not an error.
base::Result<nlohmann::ordered_json> readPreferences(int64_t volID, int64_t fbID, std::optional<int64_t> categoryID) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  std::string sql(kSelectPreferences);
  // Arguments are bound in the order of the marks in the text: volunteer and food bank in the
  // join, then the optional category appended below.
  database::Args args{volID, fbID};
  if (categoryID) {
    sql += " WHERE c.id = ?";
    args.emplace_back(*categoryID);
  }
  // Added last, since ORDER BY must follow the optional WHERE.
  sql += " ORDER BY c.id";
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0, enabled = 1;
    std::string name, label, description;
    if (auto s = row.Scan(id, name, label, description, enabled); !s) return s;
    out.push_back({{"category_id", id},
                   {"name", name},
                   {"label", label},
                   {"description", description},
                   {"enabled", enabled != 0}});
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}
}  // namespace

// The settings belong to the pair of volunteer and food bank, so the same volunteer can have a
// category off in one food bank and on in another.
void GetNotificationCategoryPreferences_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto prefs = readPreferences(v->ID, fbID, std::nullopt);
  if (!prefs) {
    return core::AbortLogged(c, 500, "GetNotificationCategoryPreferences: failed to load preferences", "volunteer_id",
                             v->ID, "foodbank_id", fbID, "error", prefs.error());
  }
  c.JSON(200, *prefs);
}

// Stores the switch, then answers with the category as read back from the database, not with the
// value sent in.
void UpdateNotificationCategoryPreference_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt(c, "categoryID");
  if (!id) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "UpdateNotificationCategoryPreference: invalid category id",
                             "error", id.error());
  }
  bool enabled = false;
  try {
    auto body = c.BindJSON<nlohmann::ordered_json>();
    if (!body) throw std::runtime_error(body.error().message);
    nlohmann::ordered_json& j = *body;
    // The tests rely on short-circuit order: j["enabled"] is reached only for an object that has
    // the key. Only a JSON true or false passes; 1 or "true" gives 400.
    if (!j.is_object() || !j.contains("enabled") || !j["enabled"].is_boolean()) {
      throw std::runtime_error("enabled is required");
    }
    enabled = j["enabled"].get<bool>();
  } catch (const std::exception& e) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "UpdateNotificationCategoryPreference: invalid request body",
                             "error", std::string(e.what()));
  }
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = core::foodbankIDForRequest(c);
  // The category is checked beforehand because kUpdateOn cannot report an unknown one: it touches
  // zero rows both then and when the category is on by default.
  auto exists = countOf("SELECT COUNT(*) FROM notification_categories WHERE id = ?", database::makeArgs(*id));
  if (!exists) {
    return core::AbortLogged(c, 500, "UpdateNotificationCategoryPreference: failed to validate category", "category_id",
                             *id, "error", exists.error());
  }
  if (*exists == 0) {
    c.AbortWithStatus(404);
    return;
  }
  auto db = database::GetDB(false);
  // Three outcomes share one result: no connection, switch on, switch off. Both statements take
  // their first values in the same order: volunteer, food bank, category.
  base::Result<database::ExecResult> res =
      !db ? base::Result<database::ExecResult>(base::Fail(db.error()))
          : enabled ? (*db)->Exec(kUpdateOn, v->ID, fbID, *id)
                    : (*db)->Exec(kUpsertOff, v->ID, fbID, *id);
  if (!res) {
    return core::AbortLogged(c, 500, "UpdateNotificationCategoryPreference: failed to upsert preference",
                             "volunteer_id", v->ID, "foodbank_id", fbID, "category_id", *id, "error", res.error());
  }
  auto one = readPreferences(v->ID, fbID, *id);
  // The array can be empty if the category was removed after the check above, so this test must
  // come before the [0] below. The error text is chosen by which of the two cases occurred.
  if (!one || one->empty()) {
    return core::AbortLogged(c, 500, "UpdateNotificationCategoryPreference: failed to load updated preference",
                             "volunteer_id", v->ID, "foodbank_id", fbID, "category_id", *id, "error",
                             one ? base::Error("category vanished") : one.error());
  }
  // Sends the bare object, in the same form as one element of the list from
  // GetNotificationCategoryPreferences_HTTP.
  c.JSON(200, (*one)[0]);
}

}  // namespace messaging
