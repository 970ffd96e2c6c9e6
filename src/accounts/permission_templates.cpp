// The permission-group template catalogue: seeds, storage, and groups made or reset from it.
#include "accounts/permission_templates.h"

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/permission_setup.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace accounts {
namespace {


// Stores an empty text as NULL; scanTemplate turns NULL back into an empty string, so the two
// forms stay interchangeable for callers.
std::optional<std::string> nullIfEmptyText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Seeds start at version 1 with no feature flag, and each listed id gets the value 1. That value
// is only a sign and factor: buildGroupFromTemplate scales it to the group magnitude.
PermissionGroupTemplate seed(std::string key, std::string name, std::string desc, std::vector<PERMISSION_ID> ids) {
  PermissionGroupTemplate t{std::move(key), std::move(name), std::move(desc), 1, "", {}};
  for (PERMISSION_ID id : ids) t.Permissions.push_back({id, 1});
  return t;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PermissionTemplatePermission& p) {
  j = nlohmann::ordered_json{{"type_id", p.PermID}, {"value", p.Value}};
}
void from_json(const nlohmann::ordered_json& j, PermissionTemplatePermission& p) {
  p.PermID = http::intField<PERMISSION_ID>(j, "type_id");
  p.Value = http::intField<int64_t>(j, "value");
}
// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output. An empty feature flag leaves its key out.
void to_json(nlohmann::ordered_json& j, const PermissionGroupTemplate& t) {
  j = nlohmann::ordered_json{{"templateKey", t.TemplateKey},
                     {"name", t.Name},
                     {"description", t.Description},
                     {"version", t.Version}};
  if (!t.FeatureFlag.empty()) j["featureFlag"] = t.FeatureFlag;
  // Made an array before the loop, so a template without entries still gives [] rather than no key
  // at all.
  j["permissions"] = nlohmann::ordered_json::array();
  for (const auto& p : t.Permissions) j["permissions"].push_back(p);
}
void to_json(nlohmann::ordered_json& j, const FoodbankPermissionTemplate& t) {
  // Has to come first: the template's to_json assigns a whole new object to j and would drop
  // anything set before it.
  to_json(j, t.Template);
  j["instantiated"] = t.Instantiated;
  // The optional fields are left out when unset, not written as null.
  if (t.GroupID) j["groupID"] = *t.GroupID;
  if (t.GroupTemplateVersion) j["groupTemplateVersion"] = *t.GroupTemplateVersion;
  j["updateAvailable"] = t.UpdateAvailable;
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; the language makes this initialisation safe when several threads call at once.
const std::vector<PermissionGroupTemplate>& PermissionGroupTemplateSeeds() {
  static const std::vector<PermissionGroupTemplate> seeds = [] {
    const std::vector<PERMISSION_ID> inventoryManagementPermissions = {3,  20, 27, 28, 29, 30, 47, 48,
                                                                       67, 72, 73, 74, 80, 82, 88};
    // Starts as a copy of the inventory list, so an id added there reaches both templates. The 15
    // shared ids and the 3 added below make 18.
    std::vector<PERMISSION_ID> outbound = inventoryManagementPermissions;
    outbound.insert(outbound.end(), {78, 79, 94});
    return std::vector<PermissionGroupTemplate>{
        seed("shopper", "Shopper", "Helps clients shop - look up families, build carts, and check out.",
             {3, 20, 23, 27, 31, 33, 42, 43, 45}),
        seed("front-desk", "Front Desk",
             "Client check-in and registration - manage families, view order history, and start carts.",
             {3, 15, 20, 22, 23, 24, 25, 33, 39, 42, 43, 77, 86}),
        seed("general-volunteer", "General Volunteer", "Basic volunteer access - view and sign up for shifts.",
             {3, 20}),
        seed("inventory-management", "Inventory Management",
             "Day-to-day inventory work - receive donations, update stock, and manage items, bundles, and packs.",
             inventoryManagementPermissions),
        seed("outbound-transfers", "Outbound Transfers",
             "Inventory work plus transferring stock out - manage outbound locations, transfers, and keep-floor rules.",
             outbound),
    };
  }();
  return seeds;
}

// Compares by key alone. Changing a seed's name or permissions here does not reach a database that
// already has its key, and a seeded template that was deleted is inserted again on the next run.
// An error stops the loop, but templates inserted before it stay, and the next run continues with
// the missing ones.
base::Status SeedPermissionGroupTemplates() {
  auto have = loadAllPermissionGroupTemplateKeys_DB();
  if (!have) return base::Fail(have.error());
  for (const auto& s : PermissionGroupTemplateSeeds()) {
    if (have->contains(s.TemplateKey)) continue;  // a template the staff changed is never touched
    // A copy, because the insert writes the stored version back into its argument and the seeds
    // are const.
    PermissionGroupTemplate t = s;
    if (auto st = insertPermissionGroupTemplate_DB(t, nullptr); !st) {
      return base::Fail(st.error().Wrap(fmt::format("seeding template \"{}\": ", t.TemplateKey)));
    }
    logging::Info(logging::Context::Background(), "seeded permission group template", "template_key", t.TemplateKey);
  }
  return {};
}

// Builds the group in memory only; storing it is up to the caller. InstantiateTemplateForFoodbank
// saves the whole group, while resetPermissionGroupToTemplate_DB uses just its permissions to
// compare with the stored rows.
PermissionGroup buildGroupFromTemplate(const PermissionGroupTemplate& t, int64_t fbID) {
  PermissionGroup g;
  g.FbID = fbID;
  g.Name = t.Name;
  g.Description = t.Description;
  g.MFADetails = MFARequirements{0, 14};
  // Key and version record which state of the template the group was made from. Later edits raise
  // the template's version but not this one.
  g.TemplateKey = t.TemplateKey;
  g.TemplateVersion = t.Version;
  for (const auto& e : t.Permissions) {
    const PermissionType* type = LookupPermissionType(e.PermID);
    // An unknown id costs only its own entry; the group is still built from the others.
    if (type == nullptr) {
      logging::Error(logging::Context::Background(), "template references unknown permission, skipping",
                     "template_key", t.TemplateKey, "permission_id", e.PermID);
      continue;
    }
    Permission p;
    // Copies the type's own fields into the base part of p; the value is separate and set next.
    static_cast<PermissionType&>(p) = *type;
    // The group magnitude is 2, so a template value of 1 becomes 2 and -1 becomes -2.
    p.Value = e.Value * permissionMagnitudeGroup;
    g.Permissions.push_back(std::move(p));
  }
  return g;
}

base::Result<PermissionGroup> InstantiateTemplateForFoodbank(const PermissionGroupTemplate& t, int64_t fbID,
                                                             database::Tx* tx) {
  // Declared outside the lambda so that the group that was saved can be returned once the
  // transaction step has succeeded.
  PermissionGroup g;
  auto st = database::InTx(tx, [&](database::Tx& x) -> base::Status {
    // The food bank's row first, and the name checked under that lock: two instantiations sent at
    // once take turns, and the second finds the first's group by its name.
    if (auto lk = foodbanks::lockFoodbankRow_TX(x, fbID); !lk) return lk;
    // Read through x, so the check also sees groups added earlier in the same transaction.
    // InstantiateAllTemplatesForNewFoodbank needs this, as it adds several groups before anything
    // is committed.
    auto exists = permissionGroupNameExists_DB(fbID, t.Name, &x);
    if (!exists) return base::Fail(exists.error());
    if (*exists) return base::Fail(errPermissionGroupNameTaken);
    g = buildGroupFromTemplate(t, fbID);
    return g.AddToDB(&x);
  });
  if (!st) return base::Fail(st.error());
  return g;
}

// The templates are read through a read-only handle outside tx; only the groups are written in it.
// They come in key order, so when two templates share a name, the one with the lower key gets its
// group and the other is skipped.
base::Status InstantiateAllTemplatesForNewFoodbank(int64_t fbID, database::Tx& tx) {
  auto templates = loadAllPermissionGroupTemplates_DB();
  if (!templates) return base::Fail(templates.error());
  for (const auto& t : *templates) {
    auto g = InstantiateTemplateForFoodbank(t, fbID, &tx);
    if (g) continue;
    // Only a taken name is passed over. The check finds it before the group is written, so there
    // is nothing of this template to undo. Other errors go back to the caller, who owns the
    // transaction.
    if (g.error().Is(errPermissionGroupNameTaken.kind)) {
      logging::Error(logging::Context::Background(), "skipping template with a name already used in the new foodbank",
                     "template_key", t.TemplateKey, "foodbank_id", fbID);
      continue;
    }
    return base::Fail(g.error());
  }
  return {};
}

// ---- Storage -------------------------------------------------------------------------------------

constexpr std::string_view kSelectTemplateKeys = "SELECT templateKey FROM permissionGroupTemplates";

// A key missing from this set leads to an insert, so an outdated answer would make the seeding
// insert a key that is already there. The query goes through the handle that is not read-only.
base::Result<std::set<std::string>> loadAllPermissionGroupTemplateKeys_DB() {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectTemplateKeys);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    std::string k;
    if (auto s = row.Scan(k); !s) return s;
    out.insert(std::move(k));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

constexpr std::string_view kSelectTemplates =
    "SELECT templateKey, name, description, version, featureFlag FROM permissionGroupTemplates ORDER BY templateKey";
constexpr std::string_view kSelectAllTemplateEntries =
    "SELECT templateKey, permissionType, value FROM permissionGroupTemplatePermissions ORDER BY templateKey, "
    "permissionType";

namespace {
// Columns are matched by position: both template queries must select these five in this order. The
// permission entries are not filled here; each loader adds them from a second query.
base::Status scanTemplate(database::rowScanner& row, PermissionGroupTemplate& t) {
  std::optional<std::string> flag;
  if (auto st = row.Scan(t.TemplateKey, t.Name, t.Description, t.Version, flag); !st) return st;
  t.FeatureFlag = flag.value_or("");
  return {};
}
}  // namespace

// Runs two queries for the whole catalogue and joins them in memory, instead of one more query per
// template.
base::Result<std::vector<PermissionGroupTemplate>> loadAllPermissionGroupTemplates_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectTemplates);
  if (!rows) return base::Fail(rows.error());
  std::vector<PermissionGroupTemplate> out;
  // Holds positions rather than pointers, because out may move its elements as it grows.
  std::map<std::string, size_t> index;
  auto templates = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    PermissionGroupTemplate t;
    if (auto st = scanTemplate(row, t); !st) return st;
    // Taken before the push, so it is the position the new element will get: 2 for the third
    // template.
    index[t.TemplateKey] = out.size();
    out.push_back(std::move(t));
    return {};
  });
  if (!templates) return base::Fail(templates.error());
  auto entries = (*db)->Query(kSelectAllTemplateEntries);
  if (!entries) return base::Fail(entries.error());
  auto scanned = database::EachRow(*entries, [&](database::rowScanner& row) -> base::Status {
    std::string key;
    PermissionTemplatePermission e;
    if (auto s = row.Scan(key, e.PermID, e.Value); !s) return s;
    // The two queries do not share a transaction, so a template added between them can show up
    // here with entries only. Such entries are dropped.
    if (auto it = index.find(key); it != index.end()) out[it->second].Permissions.push_back(e);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

constexpr std::string_view kSelectTemplate =
    "SELECT templateKey, name, description, version, featureFlag FROM permissionGroupTemplates WHERE templateKey = ?";
constexpr std::string_view kSelectTemplateEntries =
    "SELECT permissionType, value FROM permissionGroupTemplatePermissions WHERE templateKey = ? ORDER BY "
    "permissionType";

base::Result<PermissionGroupTemplate> loadPermissionGroupTemplate_DB(const std::string& key) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  PermissionGroupTemplate t;
  auto row = (*db)->QueryRow(kSelectTemplate, key);
  if (auto st = scanTemplate(row, t); !st) {
    // Turns the storage's "no rows" into the template error, so callers can tell an unknown key
    // from a failed read. A template that exists without entries is no error and comes back with
    // an empty list.
    if (st.error().Is(database::ErrNoRows.kind)) return base::Fail(errTemplateNotFound);
    return base::Fail(st.error());
  }
  auto rows = (*db)->Query(kSelectTemplateEntries, key);
  if (!rows) return base::Fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    PermissionTemplatePermission e;
    if (auto s = row.Scan(e.PermID, e.Value); !s) return s;
    t.Permissions.push_back(e);
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return t;
}

constexpr std::string_view kInsertTemplate =
    "INSERT INTO permissionGroupTemplates (templateKey, name, description, version, featureFlag) VALUES (?, ?, ?, ?, "
    "?)";

base::Status insertPermissionGroupTemplate_DB(PermissionGroupTemplate& t, database::Tx* tx) {
  // A version of zero or less is stored as 1; 3 stays 3.
  const int64_t version = t.Version <= 0 ? 1 : t.Version;
  auto st = database::InTx(tx, [&](database::Tx& x) -> base::Status {
    if (auto res = x.Exec(kInsertTemplate, t.TemplateKey, t.Name, t.Description, version, nullIfEmptyText(t.FeatureFlag));
        !res) {
      return base::Fail(res.error());
    }
    // Finds nothing to delete for a new key and serves here just to insert the entries, in the
    // same transaction as the template row.
    return replaceTemplatePermissions_DB(t.TemplateKey, t.Permissions, x);
  });
  if (!st) return st;
  // Set only after success, so a failed insert leaves the caller's template as it was.
  t.Version = version;
  return {};
}

constexpr std::string_view kDeleteTemplateEntries = "DELETE FROM permissionGroupTemplatePermissions WHERE templateKey = ?";
constexpr std::string_view kInsertTemplateEntry =
    "INSERT INTO permissionGroupTemplatePermissions (templateKey, permissionType, value) VALUES (?, ?, ?)";

// Replaces the whole list: entries not passed in are gone, and an empty list clears them all. It
// takes a transaction by reference because a failure between the delete and the last insert would
// otherwise leave the template with part of its entries.
base::Status replaceTemplatePermissions_DB(const std::string& key,
                                           const std::vector<PermissionTemplatePermission>& entries,
                                           database::Tx& tx) {
  if (auto res = tx.Exec(kDeleteTemplateEntries, key); !res) return base::Fail(res.error());
  for (const auto& e : entries) {
    if (auto res = tx.Exec(kInsertTemplateEntry, key, e.PermID, e.Value); !res) return base::Fail(res.error());
  }
  return {};
}

// The version is raised by the database itself, so two edits each count even if both started from
// the same loaded template.
constexpr std::string_view kUpdateTemplate =
    "UPDATE permissionGroupTemplates SET name = ?, description = ?, featureFlag = ?, version = version + 1 WHERE "
    "templateKey = ?";
constexpr std::string_view kSelectTemplateVersion = "SELECT version FROM permissionGroupTemplates WHERE templateKey = ?";

// Ignores t.Version and gives back the version now stored. If 3 was stored, the result is 4, and
// groups linked at version 3 keep that number until they are reset.
base::Result<int64_t> updatePermissionGroupTemplate_DB(const PermissionGroupTemplate& t) {
  int64_t version = 0;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto res = tx.Exec(kUpdateTemplate, t.Name, t.Description, nullIfEmptyText(t.FeatureFlag), t.TemplateKey);
    if (!res) return base::Fail(res.error());
    // The statement always changes version, so a matching row counts as affected even when the
    // name, description and flag stay the same. Zero therefore means the key does not exist.
    if (res->rowsAffected == 0) return base::Fail(errTemplateNotFound);
    if (auto s = replaceTemplatePermissions_DB(t.TemplateKey, t.Permissions, tx); !s) return s;
    // Read inside the transaction, where its own increment is already visible.
    return tx.QueryRow(kSelectTemplateVersion, t.TemplateKey).Scan(version);
  });
  if (!st) return base::Fail(st.error());
  return version;
}

constexpr std::string_view kDeleteTemplate = "DELETE FROM permissionGroupTemplates WHERE templateKey = ?";

// Entries go first, so none is left without its template. Neither statement touches
// permissionGroups: groups made from the template are not removed here.
base::Status deletePermissionGroupTemplate_DB(const std::string& key) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto res = tx.Exec(kDeleteTemplateEntries, key); !res) return base::Fail(res.error());
    auto res = tx.Exec(kDeleteTemplate, key);
    if (!res) return base::Fail(res.error());
    if (res->rowsAffected == 0) return base::Fail(errTemplateNotFound);
    return {};
  });
}

constexpr std::string_view kCountGroupsNamed = "SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = ?";

// Pass the transaction when the answer decides a write: it then sees that transaction's own rows
// and can be covered by its lock. Without one, another request may add the name right after the
// count.
base::Result<bool> permissionGroupNameExists_DB(int64_t fbID, const std::string& name, database::Tx* tx) {
  int64_t n = 0;
  if (tx != nullptr) {
    if (auto st = tx->QueryRow(kCountGroupsNamed, fbID, name).Scan(n); !st) return base::Fail(st.error());
    return n > 0;
  }
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto st = (*db)->QueryRow(kCountGroupsNamed, fbID, name).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// The order by id decides which group wins when several are linked to one template: of ids 7 and
// 12 under the same key, 7 is met first and stays in the map.
constexpr std::string_view kSelectLinkedGroups =
    "SELECT id, name, templateKey, templateVersion FROM permissionGroups WHERE foodbankID = ? AND templateKey IS NOT "
    "NULL ORDER BY id";

// The groups come back partly filled, with id, food bank, name and template link. Their
// permissions are not loaded, so they must not be saved as if they were complete.
base::Result<std::map<std::string, PermissionGroup>> loadTemplateLinkedGroupsForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectLinkedGroups, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, PermissionGroup> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    PermissionGroup g;
    g.FbID = fbID;
    if (auto s = row.Scan(g.ID, g.Name, g.TemplateKey, g.TemplateVersion); !s) return s;
    // The query leaves out NULL keys, so the optional can be dereferenced.
    out.emplace(*g.TemplateKey, std::move(g));  // the first met, the lowest id, stays
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

constexpr std::string_view kUpdateGroupLink =
    "UPDATE permissionGroups SET description = ?, templateKey = ?, templateVersion = ? WHERE id = ? AND foodbankID = ?";

// Takes over the template's description, version and permissions, but leaves the group's name
// alone, so a renamed group keeps its name. Of g only the id and the food bank are used.
base::Status resetPermissionGroupToTemplate_DB(const PermissionGroup& g, const PermissionGroupTemplate& t) {
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Link and permission rows change in one transaction, so the group cannot carry the new
    // version while still having its old permissions.
    if (auto res = tx.Exec(kUpdateGroupLink, t.Description, t.TemplateKey, t.Version, g.ID, g.FbID); !res) {
      return base::Fail(res.error());
    }
    // Read through tx, so the comparison starts from the rows as this transaction sees them and
    // not from what the caller loaded earlier.
    auto stored = loadGroupRowsViaTransaction(g.FbID, g.ID, tx);
    if (!stored) return base::Fail(stored.error());
    auto oldMap = convertPermissionsArrayToMap(*stored);
    if (!oldMap) return base::Fail(oldMap.error());
    auto newMap = convertPermissionsArrayToMap(buildGroupFromTemplate(t, g.FbID).Permissions);
    if (!newMap) return base::Fail(newMap.error());
    for (auto& p : calculatePermissionsToUpdate(*oldMap, *newMap)) {
      if (auto s = p.UpsertViaTransaction(g.FbID, g.ID, std::nullopt, tx); !s) return s;
    }
    return {};
  });
  if (!st) return st;
  // Comes after the transaction has succeeded: dropped any earlier, the cached state could be
  // filled again from the old rows.
  bustVolunteersInPermissionGroup(g.FbID, g.ID);
  return {};
}

}  // namespace accounts
