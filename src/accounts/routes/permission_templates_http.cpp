// The template routes of a food bank (list, add a group from a template, reset a group) and the
// operator staff's catalogue routes.
#include <algorithm>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/permission_grants.h"
#include "accounts/routes/permission_routes.h"
#include "accounts/permission_templates.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"

namespace accounts {
namespace {

// Shared by loadNamedTemplate and by the update route, which answers with it when the template
// disappears between its load and its update.
constexpr std::string_view kTemplateGone = "That template no longer exists.";

// The template a route names; answers 404 (the template is gone) or a logged 500 itself.
std::optional<PermissionGroupTemplate> loadNamedTemplate(http::Context& c, const std::string& key,
                                                         const logging::Msg& failMsg) {
  // Looks the template up by key. An empty result means that the answer is already written, so a
  // caller has to return at once and must not answer again.
  auto t = loadPermissionGroupTemplate_DB(key);
  if (t) return std::move(*t);
  if (t.error().Is(errTemplateNotFound.kind)) {
    c.AbortWithStatusJSON(404, {{"error", kTemplateGone}});
  } else {
    core::AbortLogged(c, 500, failMsg, "template_key", key, "error", t.error());
  }
  return std::nullopt;
}

// Called only after a change has been stored. A failed audit write is therefore logged with
// failMsg and otherwise ignored: the request still answers with its success. Without a signed-in
// volunteer no record is written, as there is nobody to attribute it to.
void auditChange(http::Context& c, int64_t fbID, const std::string& message, std::string_view failMsg) {
  auto vol = core::RequestVolunteer(c);
  if (!vol || !*vol) return;
  if (auto st = auditLog::RecordActionWithRefs(message, "PERMISSION", (*vol)->ID, fbID, c.ClientIP(), nullptr,
                                               {{"volunteer", (*vol)->ID}});
      !st) {
    logging::Error(c.Ctx(), failMsg, "error", st.error());
  }
}

// The signed-in volunteer's id, 0 without one.
int64_t actingVolunteerID(http::Context& c) {
  // The 0 serves as "nobody": auditChange never gets as far as using it, and recordTemplateAudit
  // tests for it to skip the record.
  auto vol = core::RequestVolunteer(c);
  return vol && *vol ? (*vol)->ID : 0;
}

// The template types a group made from it allows.
std::vector<PERMISSION_ID> templateAllows(const PermissionGroupTemplate& t) {
  // Denials (-1) are left out, so the caller of instantiatePermissionTemplate_HTTP is checked only
  // against what the new group would allow. With entries 4:1, 9:-1 and 12:1 the result is 4 and
  // 12.
  std::vector<PERMISSION_ID> out;
  for (const auto& e : t.Permissions) {
    if (e.Value > 0) out.push_back(e.PermID);
  }
  return out;
}

}  // namespace

// Joins two reads: the whole template catalogue, and this food bank's groups that are linked to a
// template, looked up by template key. Each template yields one item, whether or not the food bank
// has a group from it.
void getFoodbankPermissionTemplates_HTTP(http::Context& c) {
  auto templates = loadAllPermissionGroupTemplates_DB();
  if (!templates) {
    return core::AbortLogged(c, 500, "Error loading permission group templates", "error", templates.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto linked = loadTemplateLinkedGroupsForFB_DB(fbID);
  if (!linked) {
    return core::AbortLogged(c, 500, "Error loading template-linked groups", "error", linked.error(), "foodbank_id",
                             fbID);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : *templates) {
    FoodbankPermissionTemplate item{.Template = t};
    if (auto it = linked->find(t.TemplateKey); it != linked->end()) {
      item.Instantiated = true;
      item.GroupID = it->second.ID;
      item.GroupTemplateVersion = it->second.TemplateVersion;
      // An update is offered only when the group records a version and the catalogue is ahead of
      // it. A template at v3 with a group at v2 gives true; a group at v3, or one with no version,
      // gives false. The has_value() test must come first, because the comparison dereferences the
      // optional.
      item.UpdateAvailable = it->second.TemplateVersion.has_value() && t.Version > *it->second.TemplateVersion;
    }
    out.push_back(item);
  }
  c.JSON(200, out);
}

void instantiatePermissionTemplate_HTTP(http::Context& c) {
  const std::string key = c.Param("templateKey");
  if (key.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  auto t = loadNamedTemplate(c, key, "Error loading permission group template");
  if (!t) return;
  // This has to precede the insert: a caller must not create a group that allows what they may not
  // hand out. A true result ends the route with nothing stored.
  if (refuseUnheldGrants(c, templateAllows(*t))) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto g = InstantiateTemplateForFoodbank(*t, fbID, nullptr);
  if (!g) {
    // A name clash is something the user can resolve, so it gets a 409 that names the group. Other
    // failures are logged and answered with 500.
    if (g.error().Is(errPermissionGroupNameTaken.kind)) {
      c.AbortWithStatusJSON(
          409,
          {{"error", fmt::format("A permission group named {} already exists. Rename it first, or edit it directly.",
                                 base::Quoted(t->Name))}});
      return;
    }
    return core::AbortLogged(c, 500, "Error instantiating permission group template", "error", g.error(),
                             "template_key", key, "foodbank_id", fbID);
  }
  auditChange(c, fbID,
              fmt::format("Volunteer {} created permission group {} ({}) from template {} v{} for foodbank {}",
                          actingVolunteerID(c), g->ID, g->Name, base::Quoted(t->TemplateKey), t->Version, fbID),
              "Error recording audit log for template instantiate");
  c.JSON(200, *g);
}

// Goes from the path's group to the template it records, checks what the reset would newly allow,
// overwrites the group, audits the change and answers with the group as read back.
void resetPermissionGroupToTemplate_HTTP(http::Context& c) {
  auto group = permissionGroupFromPath(c, "Error loading permission group for reset");
  if (!group) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t groupID = group->ID;
  // A group without a template key has no source to reset from. The check also protects the
  // dereference of TemplateKey in the load below.
  if (!group->TemplateKey) {
    c.AbortWithStatusJSON(
        400, {{"error", "This group was not created from a template, so there is nothing to reset it to."}});
    return;
  }
  // loadNamedTemplate is not used here because a missing template means something else on this
  // route: the group in the path does exist, so the answer is 410 with its own text and not the
  // 404 for an unknown name.
  auto t = loadPermissionGroupTemplate_DB(*group->TemplateKey);
  if (!t) {
    if (t.error().Is(errTemplateNotFound.kind)) {
      c.AbortWithStatusJSON(410,
                            {{"error", "The template this group came from no longer exists, so it cannot be reset."}});
      return;
    }
    return core::AbortLogged(c, 500, "Error loading template for reset", "error", t.error(), "template_key",
                             *group->TemplateKey);
  }
  {
    // Permissions are loaded into a copy, so the group handed to resetPermissionGroupToTemplate_DB
    // stays as permissionGroupFromPath returned it.
    PermissionGroup current = *group;
    if (auto st = current.LoadPermissions(); !st) {
      return core::AbortLogged(c, 500, "Error loading permission group for reset", "error", st.error(), "group_id",
                               groupID);
    }
    // Keys the group's present permissions by type, so that newlyAllowed can set them against
    // those the template would give. The instantiate route can pass the template's whole allow
    // list, since a new group has nothing to compare with.
    PermissionMap stored;
    for (const auto& p : current.Permissions) stored.emplace(p.TypeID, p);
    if (refuseUnheldGrants(c, newlyAllowed(stored, buildGroupFromTemplate(*t, fbID).Permissions))) return;
  }
  // Read before the reset so that the audit message can name the version being replaced. A group
  // that records no version appears there as v0.
  const int64_t previous = group->TemplateVersion.value_or(0);
  if (auto st = resetPermissionGroupToTemplate_DB(*group, *t); !st) {
    return core::AbortLogged(c, 500, "Error resetting permission group to template", "error", st.error(), "group_id",
                             groupID, "template_key", t->TemplateKey);
  }
  auditChange(c, fbID,
              fmt::format("Volunteer {} reset permission group {} ({}) to template {} v{} (was v{}) for foodbank {}",
                          actingVolunteerID(c), group->ID, group->Name, base::Quoted(t->TemplateKey), t->Version,
                          previous, fbID),
              "Error recording audit log for template reset");
  // The answer is read back from the database, permissions included, and not put together from the
  // template. The reset is already stored and audited by now, so a 500 from here on does not mean
  // that it was undone.
  auto reloaded = loadPermissionGroupByID_DB(groupID, fbID);
  if (!reloaded) {
    return core::AbortLogged(c, 500, "Error reloading permission group after reset", "error", reloaded.error(),
                             "group_id", groupID);
  }
  if (auto st = reloaded->LoadPermissions(); !st) {
    return core::AbortLogged(c, 500, "Error loading permissions after reset", "error", st.error(), "group_id", groupID);
  }
  c.JSON(200, *reloaded);
}

// ---- The operator staff's catalogue ---------------------------------------------------------------

namespace {

// Body of the create and update routes. It has no version field, so a version sent by a client is
// not read; the handlers set it after toTemplate().
struct employeeTemplateRequest {
  std::string TemplateKey;
  std::string Name;
  std::string Description;
  std::string FeatureFlag;
  std::vector<PermissionTemplatePermission> Permissions;

  base::Status validate(bool checkKey) const;
  PermissionGroupTemplate toTemplate() const;
};

void from_json(const nlohmann::ordered_json& j, employeeTemplateRequest& r) {
  r.TemplateKey = http::textField(j, "templateKey", http::varchar(191));
  r.Name = http::textField(j, "name", http::varchar(255));
  r.Description = http::textField(j, "description", http::kTextColumn);
  r.FeatureFlag = http::textField(j, "featureFlag", http::varchar(191));
  r.Permissions.clear();
  // A missing or null "permissions" leaves the list empty, which validate() then refuses with a
  // readable message.
  if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
    r.Permissions = it->get<std::vector<PermissionTemplatePermission>>();
  }
}

// templateKeyPattern, "^[a-z0-9]+(-[a-z0-9]+)*$": words of lower-case letters and digits joined by
// single hyphens.
bool matchesTemplateKeyPattern(std::string_view key) {
  // wordStarted is true while the last character read was a letter or digit. A hyphen is accepted
  // only in that state and clears it, so "food-bank-2" passes, "-a" fails at its first character
  // and "a--b" at the second hyphen. "a-" and the empty key reach the end with the flag false and
  // fail there.
  bool wordStarted = false;
  for (char ch : key) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      wordStarted = true;
    } else if (ch == '-' && wordStarted) {
      wordStarted = false;
    } else {
      return false;
    }
  }
  return wordStarted;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Text of nothing but white space has no first character to keep. Without this return, substr
  // would be given npos as its start and throw.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Stops at the first broken rule, and the handlers send its message to the client with a 400.
// checkKey is false on update, where the key comes from the path and has to match a stored
// template anyway.
base::Status employeeTemplateRequest::validate(bool checkKey) const {
  if (checkKey && !matchesTemplateKeyPattern(TemplateKey)) {
    return base::Fail("templateKey must be kebab-case (lowercase letters, digits, single hyphens)");
  }
  if (trimmed(Name).empty()) return base::Fail("name is required");
  if (Permissions.empty()) return base::Fail("a template must grant at least one permission");
  std::set<PERMISSION_ID> seen;
  const auto& deprecated = deprecatedPermissions();
  for (const auto& e : Permissions) {
    // The lookup comes first because the later messages print the type's name through t.
    const PermissionType* t = LookupPermissionType(e.PermID);
    if (t == nullptr) return base::Fail(fmt::format("unknown permission {}", e.PermID));
    if (std::find(deprecated.begin(), deprecated.end(), e.PermID) != deprecated.end()) {
      return base::Fail(
          fmt::format("permission {} ({}) is deprecated and cannot be added to a template", e.PermID, t->Name));
    }
    // insert reports false in .second when the id is already in the set. templatesAreEquivalent
    // relies on a candidate having no repeated ids.
    if (!seen.insert(e.PermID).second) {
      return base::Fail(fmt::format("permission {} ({}) is listed more than once", e.PermID, t->Name));
    }
    if (e.Value != 1 && e.Value != -1) {
      return base::Fail(fmt::format("permission {} ({}) has value {}; templates use 1 (allow) or -1 (deny)", e.PermID,
                                    t->Name, e.Value));
    }
  }
  return {};
}

// The 0 is a placeholder version: create replaces it with 1, update with the number the database
// returns. The values are positional, so their order must follow the members of
// PermissionGroupTemplate. The key is not trimmed: on create the pattern has already refused white
// space, and on update it is the path's.
PermissionGroupTemplate employeeTemplateRequest::toTemplate() const {
  return PermissionGroupTemplate{TemplateKey, trimmed(Name), trimmed(Description), 0, trimmed(FeatureFlag), Permissions};
}

}  // namespace

// Compares what an editor can change; key and version are ignored, and so is the order of
// permissions. Equal sizes plus a match for every candidate entry are enough, because validate()
// has ruled out repeated ids. Stored 5:1, 7:-1 equals candidate 7:-1, 5:1, but not 5:1, 7:1.
bool templatesAreEquivalent(const PermissionGroupTemplate& stored, const PermissionGroupTemplate& candidate) {
  if (stored.Name != candidate.Name || stored.Description != candidate.Description ||
      stored.FeatureFlag != candidate.FeatureFlag || stored.Permissions.size() != candidate.Permissions.size()) {
    return false;
  }
  for (const auto& e : candidate.Permissions) {
    bool found = std::any_of(stored.Permissions.begin(), stored.Permissions.end(), [&](const auto& s) {
      return s.PermID == e.PermID && s.Value == e.Value;
    });
    if (!found) return false;
  }
  return true;
}

// Sorts the ids as numbers before turning them into text, so equal sets always read the same in
// the audit log: 12, 3 and 7 become "3,7,12". Only ids are listed, not their values.
std::string describePermissions(const std::vector<PermissionTemplatePermission>& entries) {
  std::vector<PERMISSION_ID> ids;
  for (const auto& e : entries) ids.push_back(e.PermID);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (PERMISSION_ID id : ids) {
    if (!out.empty()) out += ",";
    out += std::to_string(id);
  }
  return out;
}

namespace {

// Counterpart of auditChange for the catalogue. The food bank id is 0 because a template belongs
// to no single food bank.
void recordTemplateAudit(http::Context& c, const std::string& description) {
  const int64_t id = actingVolunteerID(c);
  if (id == 0) return;
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Quorvale employee {} {}", id, description), "PERMISSION",
                                               id, 0, c.ClientIP(), nullptr, {{"volunteer", id}});
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for template catalog change", "error", st.error());
  }
}

}  // namespace

void getEmployeePermissionTemplates_HTTP(http::Context& c) {
  auto templates = loadAllPermissionGroupTemplates_DB();
  if (!templates) {
    return core::AbortLogged(c, 500, "Error loading permission group templates for employee", "error",
                             templates.error());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : *templates) out.push_back(t);
  c.JSON(200, out);
}

void createEmployeePermissionTemplate_HTTP(http::Context& c) {
  auto req = c.BindJSON<employeeTemplateRequest>();
  if (!req) {
    return core::AbortLogged(c, 400, "Error binding template create request", "error", req.error());
  }
  if (auto st = req->validate(true); !st) {
    c.AbortWithStatusJSON(400, {{"error", st.error().message}});
    return;
  }
  // Here the failed lookup is the good case: a hit means the key is taken (409), "not found" lets
  // the creation go on, and any other error is a 500.
  auto existing = loadPermissionGroupTemplate_DB(req->TemplateKey);
  if (existing) {
    c.AbortWithStatusJSON(
        409, {{"error", fmt::format("A template with the key {} already exists.", base::Quoted(req->TemplateKey))}});
    return;
  }
  if (!existing.error().Is(errTemplateNotFound.kind)) {
    return core::AbortLogged(c, 500, "Error checking for existing template", "template_key", req->TemplateKey, "error",
                             existing.error());
  }
  PermissionGroupTemplate t = req->toTemplate();
  t.Version = 1;
  if (auto st = insertPermissionGroupTemplate_DB(t, nullptr); !st) {
    return core::AbortLogged(c, 500, "Error creating permission group template", "template_key", t.TemplateKey, "error",
                             st.error());
  }
  recordTemplateAudit(c, fmt::format("created permission group template {} v1 granting [{}]",
                                     base::Quoted(t.TemplateKey), describePermissions(t.Permissions)));
  c.JSON(200, t);
}

void updateEmployeePermissionTemplate_HTTP(http::Context& c) {
  const std::string key = c.Param("templateKey");
  if (key.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  auto req = c.BindJSON<employeeTemplateRequest>();
  if (!req) {
    return core::AbortLogged(c, 400, "Error binding template update request", "error", req.error());
  }
  // The path decides which template is changed. A key in the body is overwritten, so it can
  // neither rename the template nor redirect the update to another one.
  req->TemplateKey = key;
  if (auto st = req->validate(false); !st) {
    c.AbortWithStatusJSON(400, {{"error", st.error().message}});
    return;
  }
  auto stored = loadNamedTemplate(c, key, "Error loading template for update");
  if (!stored) return;
  PermissionGroupTemplate candidate = req->toTemplate();
  // Saving without a change skips the database update and the audit record. The version stays as
  // it is, so food banks are not offered an update that contains nothing new.
  if (templatesAreEquivalent(*stored, candidate)) {
    c.JSON(200, *stored);
    return;
  }
  auto version = updatePermissionGroupTemplate_DB(candidate);
  if (!version) {
    // The template was there at the load above, so this is a delete that came in between.
    if (version.error().Is(errTemplateNotFound.kind)) {
      c.AbortWithStatusJSON(404, {{"error", kTemplateGone}});
      return;
    }
    return core::AbortLogged(c, 500, "Error updating permission group template", "template_key", key, "error",
                             version.error());
  }
  candidate.Version = *version;
  recordTemplateAudit(
      c, fmt::format("updated permission group template {} to v{}; permissions [{}] -> [{}]", base::Quoted(key),
                     *version, describePermissions(stored->Permissions), describePermissions(candidate.Permissions)));
  c.JSON(200, candidate);
}

void deleteEmployeePermissionTemplate_HTTP(http::Context& c) {
  const std::string key = c.Param("templateKey");
  if (key.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  // Loaded before the delete for two reasons: an unknown key gets its 404, and the audit message
  // needs the version and permissions, which can't be read once the row is gone.
  auto stored = loadNamedTemplate(c, key, "Error loading template for delete");
  if (!stored) return;
  if (auto st = deletePermissionGroupTemplate_DB(key); !st) {
    return core::AbortLogged(c, 500, "Error deleting permission group template", "template_key", key, "error",
                             st.error());
  }
  recordTemplateAudit(c, fmt::format("deleted permission group template {} (was v{}, granting [{}])", base::Quoted(key),
                                     stored->Version, describePermissions(stored->Permissions)));
  c.Status(204);
}

}  // namespace accounts
