// Limit rule sets: list, create, preview, read, replace, archive and delete, each change audited.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "families/limit_rules_db.h"
#include "families/routes/route_steps.h"
#include "http/bind.h"
#include "http/http.h"

namespace families {
namespace {

using json = nlohmann::ordered_json;

// Absent and null keys keep the zero value; a value of the wrong type fails the whole read.
template <class T>
void readInputField(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Integers go through http::intValue, which also receives the key; other types use the JSON
  // library's get, which calls the matching from_json below for nested inputs such as tiers and
  // rules.
  if constexpr (std::is_same_v<T, int64_t>) {
    out = http::intValue<int64_t>(*it, key);
  } else {
    out = it->template get<T>();
  }
}
// Keeps "not sent" apart from zero: a missing or null min_clamp leaves the optional empty, while
// "min_clamp": 0 stores 0.
void readInputField(const json& j, const char* key, std::optional<int64_t>& out) {
  int64_t v = 0;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Resolves to the template above, because an int64_t can't bind to a reference to an optional;
  // this is not recursion.
  readInputField(j, key, v);
  out = v;
}
// Needed before any field is read: find on a JSON array or number just returns end(), so without
// this check such a body would pass as an input with every field left at its default.
void requireInputObject(const json& j) {
  if (!j.is_object()) http::refuseBody("input must be an object");
}

// The input structs mirror the request bodies and stay apart from the stored models, so a client
// can set only the fields read here.
struct limitRuleTierInput {
  int64_t Threshold = 0;
  int64_t Amount = 0;
};
void from_json(const json& j, limitRuleTierInput& in) {
  requireInputObject(j);
  readInputField(j, "threshold", in.Threshold);
  readInputField(j, "amount", in.Amount);
}

// The three optional fields carry over to the model as they are, which lets validation tell an
// omitted value from a zero.
struct limitRuleInput {
  std::string Kind;
  std::string Selector;
  std::optional<int64_t> CategoryID;
  std::optional<int64_t> PerUnitAmount;
  std::optional<int64_t> PerUnitCap;
  std::vector<limitRuleTierInput> Tiers;
};
void from_json(const json& j, limitRuleInput& in) {
  requireInputObject(j);
  readInputField(j, "kind", in.Kind);
  readInputField(j, "selector", in.Selector);
  readInputField(j, "category_id", in.CategoryID);
  readInputField(j, "per_unit_amount", in.PerUnitAmount);
  readInputField(j, "per_unit_cap", in.PerUnitCap);
  readInputField(j, "tiers", in.Tiers);
}

struct limitRuleSetInput {
  std::string Name;
  std::string Description;
  std::optional<int64_t> MinClamp;
  std::optional<int64_t> MaxClamp;
  std::vector<limitRuleInput> Rules;

  // Builds the stored form from the request. The food bank comes from the caller, and no ID is
  // set, so an update has to fill it in afterwards.
  LimitRuleSet toModel(int64_t fbID) const {
    LimitRuleSet s;
    s.FbID = fbID;
    s.Name = Name;
    s.Description = Description;
    s.MinClamp = MinClamp;
    s.MaxClamp = MaxClamp;
    for (size_t i = 0; i < Rules.size(); ++i) {
      const auto& in = Rules[i];
      LimitRule r;
      r.Kind = in.Kind;
      r.Selector = in.Selector;
      r.CategoryID = in.CategoryID;
      r.PerUnitAmount = in.PerUnitAmount;
      r.PerUnitCap = in.PerUnitCap;
      // The order of rules in the request becomes their sort order, starting at 0: the third rule
      // gets 2. Reordering rules therefore means sending them in the new order.
      r.SortOrder = static_cast<int64_t>(i);
      // Assigned even when no tiers were sent, so the rule holds an empty list and the push_back
      // below has something to write to.
      r.Tiers = std::vector<LimitRuleTier>{};
      for (const auto& t : in.Tiers) r.Tiers->push_back(LimitRuleTier{.Threshold = t.Threshold, .Amount = t.Amount});
      s.Rules.push_back(std::move(r));
    }
    return s;
  }
};
void from_json(const json& j, limitRuleSetInput& in) {
  requireInputObject(j);
  readInputField(j, "name", in.Name);
  readInputField(j, "description", in.Description);
  readInputField(j, "min_clamp", in.MinClamp);
  readInputField(j, "max_clamp", in.MaxClamp);
  readInputField(j, "rules", in.Rules);
}

struct limitRulePreviewRequest {
  limitRuleSetInput RuleSet;
  int64_t FamilySize = 0;
  std::map<std::string, int64_t> Counts;
};
// The keys of counts are kept as text here and are turned into category ids by the preview
// handler, which can then name the bad key in its answer.
void from_json(const json& j, limitRulePreviewRequest& in) {
  requireInputObject(j);
  readInputField(j, "rule_set", in.RuleSet);
  readInputField(j, "family_size", in.FamilySize);
  if (auto it = j.find("counts"); it != j.end() && !it->is_null()) {
    // The loop below calls key(), which the JSON library allows only on iterators over objects.
    requireInputObject(*it);
    for (auto e = it->begin(); e != it->end(); ++e) {
      in.Counts[e.key()] = http::intValue<int64_t>(*e, "counts");
    }
  }
}

// A missing or null archived key keeps false, so an empty object is read as a request to
// unarchive.
struct archiveInput {
  bool Archived = false;
};
void from_json(const json& j, archiveInput& in) {
  requireInputObject(j);
  readInputField(j, "archived", in.Archived);
}

void refuseWithError(http::Context& c, int status, const std::string& message) {
  c.AbortWithStatusJSON(status, json{{"error", message}});
}

// No warnings are sent as null, not as an empty array, on the routes for create, update and
// preview.
json warningsJSON(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return nullptr;
  return json(warnings);
}

// Besides text that isn't a number, zero and negative ids are refused with 400, before any
// database call is made. Callers just return on an empty result.
std::optional<int64_t> limitRuleSetIDFromPath(http::Context& c) {
  auto id = core::parseDecimalInt64(c.Param("ruleSetID"));
  if (!id || *id <= 0) {
    refuseWithError(c, 400, "Invalid rule set id");
    return std::nullopt;
  }
  return *id;
}

// The warnings, or nothing after answering the request.
std::optional<std::vector<std::string>> validateLimitRuleSetForFB(http::Context& c, LimitRuleSet& s, int64_t fbID) {
  // The validator needs the food bank's active categories, so they are loaded first. Failing to
  // load them is a server error (500), whereas a rule set that breaks a rule is a client error
  // (400) and carries the validator's own message.
  auto active = activeCategoryIDsForFB(fbID);
  if (!active) {
    core::AbortLogged(c, 500, "Failed to load point categories for limit rule validation", "error", active.error(),
                      "fbID", fbID);
    return std::nullopt;
  }
  auto warnings = validateLimitRuleSet(s, active->ids);
  if (!warnings) {
    refuseWithError(c, 400, warnings.error().message);
    return std::nullopt;
  }
  return std::move(*warnings);
}

// After the change committed; a failure changes nothing in the answer.
void recordLimitRuleSetAudit(http::Context& c, int64_t fbID, const std::string& action, const std::string& text) {
  auto v = core::RequestVolunteer(c);
  // With no volunteer on the request there is nobody to attribute the action to, so no audit entry
  // is written.
  if (!v || !*v) return;
  auto st = auditLog::RecordActionWithRefs(fmt::format("Volunteer {} {}", (*v)->ID, text), action, (*v)->ID, fbID,
                                           c.ClientIP(), nullptr, {});
  if (!st) logging::Error(c.Ctx(), "Failed to write limit rule set audit log", "error", st.error(), "action", action);
}

// Reads the body as T or answers 400 with the caller's fixed text. The detailed binding error is
// neither sent nor logged.
template <class T>
std::optional<T> bindBody(http::Context& c, const char* refusal) {
  auto body = c.BindJSON<T>();
  if (!body) {
    refuseWithError(c, 400, refusal);
    return std::nullopt;
  }
  return std::move(*body);
}

// Common answer of create and update: the saved set together with the warnings that validation
// gave but that didn't block the save.
void answerSavedSet(http::Context& c, const LimitRuleSet& s, const std::vector<std::string>& warnings) {
  json body = json::object();
  body["rule_set"] = s;
  body["warnings"] = warningsJSON(warnings);
  c.JSON(200, body);
}

// The food bank's rule set and how many items and groups it is attached to, for the routes that
// show or delete it; answers 404 or 500 itself.
struct storedRuleSet {
  LimitRuleSet set;
  AttachmentCounts counts;
};
// The first query is limited to the food bank, while the count query takes only the rule set id.
// The order matters: counts are read only after the set is known to belong to this food bank.
std::optional<storedRuleSet> loadStoredRuleSet(http::Context& c, int64_t fbID, int64_t id) {
  auto s = getLimitRuleSetByID_DB(id, fbID);
  if (!s) {
    // Only the not-found error becomes 404; other failures are logged and answered with 500.
    if (s.error().Is(errLimitRuleSetNotFound.kind)) {
      c.AbortWithStatus(404);
    } else {
      core::AbortLogged(c, 500, "Failed to load limit rule set", "error", s.error(), "ruleSetID", id, "fbID", fbID);
    }
    return std::nullopt;
  }
  auto counts = getLimitRuleSetAttachmentCounts_DB(id);
  if (!counts) {
    core::AbortLogged(c, 500, "Failed to count limit rule set attachments", "error", counts.error(), "ruleSetID", id);
    return std::nullopt;
  }
  return storedRuleSet{std::move(*s), *counts};
}

}  // namespace

void getLimitRuleSets_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto sets = GetLimitRuleSetsForFB(fbID);
  if (!sets) return core::AbortLogged(c, 500, "Failed to load limit rule sets", "error", sets.error(), "fbID", fbID);
  // Fills the counts into the loaded sets in place, so it has to run before they are serialized.
  if (auto st = applyLimitRuleSetAttachmentCounts(*sets); !st) {
    return core::AbortLogged(c, 500, "Failed to load limit rule set attachment counts", "error", st.error(), "fbID",
                             fbID);
  }
  json body = json::array();
  for (const auto& s : *sets) body.push_back(s);
  c.JSON(200, body);
}

// Binds, validates, saves, audits, then answers. Each step stops the request on failure except the
// audit, which runs only after a successful save.
void createLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto in = bindBody<limitRuleSetInput>(c, "Invalid rule set payload");
  if (!in) return;
  LimitRuleSet s = in->toModel(fbID);
  auto warnings = validateLimitRuleSetForFB(c, s, fbID);
  if (!warnings) return;
  if (auto st = createLimitRuleSet_DB(s); !st) {
    return core::AbortLogged(c, 500, "Failed to create limit rule set", "error", st.error(), "fbID", fbID);
  }
  // s.ID is read only after the create call, since toModel leaves it unset.
  recordLimitRuleSetAudit(c, fbID, "LIMIT_RULE_SET_CREATE",
                          fmt::format("created limit rule set {} ({})", base::Quoted(s.Name), s.ID));
  answerSavedSet(c, s, *warnings);
}

// Evaluates a rule set taken from the request body against sample counts. Nothing is saved and no
// audit entry is made, but the set passes the same validation as one being stored.
void previewLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto in = bindBody<limitRulePreviewRequest>(c, "Invalid preview payload");
  if (!in) return;
  // Both ends are allowed: 0 and kLimitBoundMax pass, -1 and kLimitBoundMax + 1 are refused.
  if (in->FamilySize < 0 || in->FamilySize > kLimitBoundMax) {
    return refuseWithError(c, 400, fmt::format("family_size must be between 0 and {}", kLimitBoundMax));
  }
  // Exactly kLimitRulesMax entries still pass. Checking this early bounds the loop below.
  if (in->Counts.size() > kLimitRulesMax) return refuseWithError(c, 400, "Too many category counts supplied");
  LimitRuleSet s = in->RuleSet.toModel(fbID);
  auto warnings = validateLimitRuleSetForFB(c, s, fbID);
  if (!warnings) return;
  LimitSelectorCounts counts{.FamilySize = in->FamilySize};
  for (const auto& [key, value] : in->Counts) {
    // JSON object keys are strings, so the category id has to be parsed: "12" with value 3 becomes
    // PerCategory[12] = 3, while "abc" is refused and quoted in the error.
    auto id = core::parseDecimalInt64(key);
    if (!id) return refuseWithError(c, 400, fmt::format("counts key {} is not a category id", base::Quoted(key)));
    if (value < 0 || value > kLimitBoundMax) {
      return refuseWithError(c, 400, fmt::format("count for category {} must be between 0 and {}", *id, kLimitBoundMax));
    }
    counts.PerCategory[*id] = value;
  }
  json body = json::object();
  body["limit"] = EvaluateLimitRuleSet(&s, counts);
  body["warnings"] = warningsJSON(*warnings);
  c.JSON(200, body);
}

void getLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = limitRuleSetIDFromPath(c);
  if (!id) return;
  auto stored = loadStoredRuleSet(c, fbID, *id);
  if (!stored) return;
  // The stored set and its counts come from separate queries, so the counts are copied in before
  // the set is serialized.
  stored->set.AttachedItemCount = stored->counts.items;
  stored->set.AttachedGroupCount = stored->counts.groups;
  c.JSON(200, json(stored->set));
}

// Replaces the whole set and doesn't merge: a field left out of the body arrives as empty or zero,
// so clients must send the complete set, rules included.
void updateLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = limitRuleSetIDFromPath(c);
  if (!id) return;
  auto in = bindBody<limitRuleSetInput>(c, "Invalid rule set payload");
  if (!in) return;
  LimitRuleSet s = in->toModel(fbID);
  // Ties the new content to the id in the path, and must happen before the update call, which gets
  // its target from s.
  s.ID = *id;
  auto warnings = validateLimitRuleSetForFB(c, s, fbID);
  if (!warnings) return;
  if (auto st = updateLimitRuleSet_DB(s); !st) {
    // This route doesn't load the set beforehand, so an unknown id first shows up here, as an
    // error of the update itself.
    if (st.error().Is(errLimitRuleSetNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to update limit rule set", "error", st.error(), "ruleSetID", *id, "fbID",
                             fbID);
  }
  recordLimitRuleSetAudit(c, fbID, "LIMIT_RULE_SET_UPDATE",
                          fmt::format("updated limit rule set {} ({})", base::Quoted(s.Name), s.ID));
  answerSavedSet(c, s, *warnings);
}

// Serves both directions: the flag in the body is the wanted state, and the audit action and
// wording follow from it.
void archiveLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = limitRuleSetIDFromPath(c);
  if (!id) return;
  auto in = bindBody<archiveInput>(c, "Invalid payload");
  if (!in) return;
  if (auto st = setLimitRuleSetArchived_DB(*id, fbID, in->Archived); !st) {
    if (st.error().Is(errLimitRuleSetNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to set limit rule set archived state", "error", st.error(), "ruleSetID",
                             *id, "fbID", fbID);
  }
  const char* word = in->Archived ? "archived" : "unarchived";
  recordLimitRuleSetAudit(c, fbID, in->Archived ? "LIMIT_RULE_SET_ARCHIVE" : "LIMIT_RULE_SET_UNARCHIVE",
                          fmt::format("{} limit rule set {}", word, *id));
  c.Status(200);
}

// Loads the set first, both to answer 404 for an unknown id and to learn whether it is still in
// use.
void deleteLimitRuleSet_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = limitRuleSetIDFromPath(c);
  if (!id) return;
  auto stored = loadStoredRuleSet(c, fbID, *id);
  if (!stored) return;
  const AttachmentCounts& counts = stored->counts;
  // One attachment of either kind blocks the delete: 0 items and 2 groups gives 409, with both
  // numbers in the body so the client can show what is in the way.
  if (counts.items > 0 || counts.groups > 0) {
    json body = json::object();
    body["error"] = "This rule set is still attached and cannot be deleted. Archive it instead, or detach it first.";
    body["attached_item_count"] = counts.items;
    body["attached_group_count"] = counts.groups;
    return c.AbortWithStatusJSON(409, body);
  }
  if (auto st = deleteLimitRuleSet_DB(*id, fbID); !st) {
    // The set existed a moment ago, but another request may have deleted it since the load, so not
    // found is handled here as well.
    if (st.error().Is(errLimitRuleSetNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to delete limit rule set", "error", st.error(), "ruleSetID", *id, "fbID",
                             fbID);
  }
  recordLimitRuleSetAudit(c, fbID, "LIMIT_RULE_SET_DELETE", fmt::format("deleted limit rule set {}", *id));
  c.Status(200);
}

}  // namespace families
