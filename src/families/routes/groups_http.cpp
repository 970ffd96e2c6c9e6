// Family group routes and the family statistics routes.
#include <algorithm>

#include <fmt/format.h>

#include "base/background.h"
#include "core/abort.h"
#include "core/email_address.h"
#include "core/request_params.h"
#include "database/database.h"
#include "families/family.h"
#include "families/points.h"
#include "families/routes/route_steps.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "messaging/emails.h"
#include "tags/family_tags.h"

namespace families {
namespace {

// Answers the request with 400 itself when the path id doesn't parse, so callers only return on an
// empty result and must not write a second response.
std::optional<int64_t> groupIDFromPath(http::Context& c) {
  auto id = core::getPathParamAsInt(c, "id");
  if (!id) {
    core::AbortLogged(c, 400, "Error getting group id from path", "error", id.error());
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Writes nothing when the group is found for the request's food bank, which leaves the response
// free for whatever runs next. A lookup error ends the request with 500.
void VerifyFamilyGroupBelongsToFoodbank_HTTP(http::Context& c) {
  auto id = groupIDFromPath(c);
  if (!id) return;
  auto g = getFamilyGroupByID_DB(*id, core::RequestFoodbankID(c));
  if (!g) return core::AbortLogged(c, 500, "Error getting family group", "error", g.error());
}

// Runs two queries, one for the groups and one for the families of all those groups, and joins
// them in memory by group id. This avoids a family query per group.
void getAllFamilyGroupsHandler(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto groups = GetFamilyGroupsForFoodBank_DB(fbID);
  if (!groups) return core::AbortLogged(c, 500, "Error getting family groups", "error", groups.error());
  auto members = getFamiliesForGroupsInFB_DB(fbID);
  if (!members) return core::AbortLogged(c, 500, "Error loading families for foodbank groups", "error", members.error());
  // Starting from an explicit array makes a food bank without groups answer [] and not null.
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (auto& g : *groups) {
    // A group with no entry in the map keeps the Families value it was loaded with.
    if (auto it = members->find(g.ID); it != members->end()) g.Families = it->second;
    body.push_back(g);
  }
  c.JSON(200, body);
}

void createFamilyGroupHandler(http::Context& c) {
  auto g = c.BindJSON<FamilyGroup>();
  if (!g) return core::AbortLogged(c, 400, "Error getting group json from post", "error", g.error());
  // Set after binding, so a food bank id sent in the body is overwritten by the one belonging to
  // the request.
  g->FoodBankID = core::RequestFoodbankID(c);
  auto id = createFamilyGroup_DB(*g);
  if (!id) return core::AbortLogged(c, 500, "Error creating family group", "error", id.error());
  // The reply is built from the bound body, so the new id has to be copied in before it is
  // serialized.
  g->ID = *id;
  c.JSON(201, nlohmann::ordered_json(*g));
}

void updateFamilyGroupHandler(http::Context& c) {
  auto id = groupIDFromPath(c);
  if (!id) return;
  auto g = c.BindJSON<FamilyGroup>();
  if (!g) return core::AbortLogged(c, 400, "Error getting group json from post", "error", g.error());
  // The path decides which group is updated; an id in the body is overwritten, as is the food bank
  // id below.
  g->ID = *id;
  g->FoodBankID = core::RequestFoodbankID(c);
  if (auto st = updateFamilyGroup_DB(*g); !st) return core::AbortLogged(c, 500, "Error updating family group", "error", st.error());
  c.JSON(200, nlohmann::ordered_json(*g));
}

namespace {
// Shared body of the add and remove routes. The flag picks the database call and the error text,
// while id parsing, notification and the 204 answer are the same for both.
void changeMembership(http::Context& c, bool add) {
  auto id = groupIDFromPath(c);
  if (!id) return;
  auto famID = core::getPathParamAsInt(c, "famID");
  if (!famID) return core::AbortLogged(c, 400, "Error getting family id from path", "error", famID.error());
  auto st = add ? addFamilyToGroup_DB(*famID, *id, nullptr) : removeFamilyFromGroup_DB(*famID, *id, nullptr);
  if (!st) {
    if (add) return core::AbortLogged(c, 500, "Error adding family to group", "error", st.error());
    return core::AbortLogged(c, 500, "Error removing family from group", "error", st.error());
  }
  // Reached only once the membership change has succeeded, so a failed change sends no
  // notification.
  tags::notifyFamilyChangedAsync(core::RequestFoodbankID(c), {*famID});
  c.Status(204);
}
}  // namespace

void addFamilyToGroup_HTTP(http::Context& c) { changeMembership(c, true); }
void removeFamilyFromGroup_HTTP(http::Context& c) { changeMembership(c, false); }

// Narrows the group's families down to those that still need an invite and can receive one, hands
// them to a background task and answers with their number. Failures before the loop end the
// request; failures inside it only drop the family concerned.
void HandleSendInvitesToFamilyGroup_HTTP(http::Context& c) {
  auto id = groupIDFromPath(c);
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  auto g = getFamilyGroupByID_DB(*id, fbID);
  if (!g) return core::AbortLogged(c, 500, "Error getting family group", "error", g.error());
  // Checked before any family is loaded: a group without online orders gets 403 and nobody is
  // invited.
  if (!g->OnlineOrders) {
    logging::Info(c.Ctx(), "Family group does not support online orders", "group_id", *id);
    return c.AbortWithStatus(403);
  }
  auto households = getFamiliesInGroup_DB(*id);
  if (!households) return core::AbortLogged(c, 500, "Error getting families in group", "error", households.error());
  // Soft-deleted households may still be joined to the group; they are not invited.
  auto live = getFamilyMapForFB(fbID);
  if (!live) return core::AbortLogged(c, 500, "Error getting families in group", "error", live.error());
  std::vector<Family> invited;
  for (auto& f : *households) {
    if (!live->contains(f.ID)) continue;
    // An error here is logged and the family skipped, so one bad record doesn't stop the invites
    // for the rest of the group.
    auto signedUp = f.HasFamilySignedUpForOnlineOrders();
    if (!signedUp) {
      logging::Error(c.Ctx(), "Error checking if family has signed up for online orders", "family_id", f.ID, "error",
                     signedUp.error());
      continue;
    }
    if (*signedUp) {
      logging::Info(c.Ctx(), "Family has already signed up for online orders", "family_id", f.ID);
      continue;
    }
    // Members must be loaded before the address test below, which reads f.Members.
    if (auto st = f.loadMembers(); !st) {
      logging::Error(c.Ctx(), "Error loading family members", "error", st.error());
      continue;
    }
    // One member with a parseable address is enough. A family with no members fails the test too,
    // because any_of over an empty range is false.
    const bool reachable = std::any_of(f.Members.begin(), f.Members.end(),
                                       [](const Member& m) { return core::ParseEmailAddress(m.Email).has_value(); });
    if (!reachable) {
      logging::Info(c.Ctx(), "Family does not have a valid email address", "family_id", f.ID);
      continue;
    }
    // The family is moved out of households, so that vector must not be read for its contents
    // after the loop.
    invited.push_back(std::move(f));
  }
  // Taken before invited is moved into the task below, since the moved-from vector can no longer
  // be relied on for its size.
  const size_t n = invited.size();
  // The task gets its own copy of the food bank and owns the invited list, so it holds no
  // references to locals that disappear when this handler returns.
  foodbanks::FoodBank bank = *fb;
  base::Go("BulkSendOnlineOrderInvites", [invited = std::move(invited), bank]() mutable {
    messaging::BulkSendOnlineOrderInvites(invited, bank);
  });
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Counts the families handed to the task, not the emails delivered.
  body["Count"] = n;
  c.JSON(200, body);
}

// ---- Statistics ----

void getFamilySizeStats_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto households = getFamiliesForFB_DB(fbID);
  if (!households) return core::AbortLogged(c, 500, "Error getting fb's families", "error", households.error());
  // Tallies families per size: sizes 2, 5 and 2 give {2: 2, 5: 1}.
  std::map<int64_t, int64_t> bySize;
  for (const auto& f : *households) ++bySize[f.FamilySize];
  std::vector<std::pair<std::string, int64_t>> series;
  for (const auto& [size, n] : bySize) series.emplace_back(fmt::format("{} members", size), n);
  // Sorts by the label text, which replaces the map's numeric order: "10 members" comes before "2
  // members".
  std::sort(series.begin(), series.end());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank for family size KPIs", "error", fb.error());
  auto start = fb->GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_MONTH);
  if (!start) return core::AbortLogged(c, 424, "Error getting beginning of month for family size KPIs", "error", start.error());
  auto end = fb->GetKeyTimeInTimezone(foodbanks::TIME_END_OF_MONTH);
  if (!end) return core::AbortLogged(c, 424, "Error getting end of month for family size KPIs", "error", end.error());
  // Floors to whole seconds, so 10.9 seconds after the epoch becomes 10.
  auto toUnix = [](base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); };
  auto k = getFamilySizeKPIs_DB(fbID, toUnix(*start), toUnix(*end));
  if (!k) return core::AbortLogged(c, 500, "Error getting family size KPIs", "error", k.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // With no families the series is sent as null, not as an empty array.
  if (series.empty()) {
    body["series"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, value] : series) list.push_back({{"name", name}, {"value", value}});
    body["series"] = std::move(list);
  }
  body["new_families_this_month"] = k->newFamilies;
  body["total_individuals_served"] = k->individualsServed;
  // Families on record minus those served in the month: 40 on record and 25 served gives 15.
  body["zero_visit_families"] = static_cast<int64_t>(households->size()) - k->familiesServed;
  body["avg_visits_per_family"] = k->avgVisits;
  c.JSON(200, body);
}

void getFamilyPointUsageStats_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  auto start = fb->GetKeyTimeInTimezone(foodbanks::TIME_BEGINNING_OF_MONTH);
  if (!start) return core::AbortLogged(c, 424, "Error getting beginning of month in FB Timezone", "error", start.error());
  auto end = fb->GetKeyTimeInTimezone(foodbanks::TIME_END_OF_MONTH);
  if (!end) return core::AbortLogged(c, 424, "Error getting end of month in FB Timezone", "error", end.error());
  auto toUnix = [](base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); };
  // The current month's bounds are only defaults; a start or endTime in the query replaces its own
  // side independently. The bounds are computed first in either case, so a failure there answers
  // 424 even if both parameters were sent.
  auto from = core::getQueryStrAsInt64WithDefault(c, "start", toUnix(*start));
  auto to = core::getQueryStrAsInt64WithDefault(c, "endTime", toUnix(*end));
  // Both values are parsed before either is checked, so when both are malformed the start error is
  // the one reported.
  if (!from) return core::AbortLogged(c, 400, "Error getting start time", "error", from.error());
  if (!to) return core::AbortLogged(c, 400, "Error getting end time", "error", to.error());
  auto rows = GetFamilyPointStatsByMonthAndSize_DB(*fb, *from, *to);
  if (!rows) return core::AbortLogged(c, 500, "Error getting family point stats", "error", rows.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& r : *rows) body.push_back(r);
  c.JSON(200, body);
}

}  // namespace families
