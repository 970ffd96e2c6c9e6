// The request side of the permission check: middlewares and the in-handler tests.
#include <any>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/redis.h"
#include "http/http.h"

namespace accounts {
namespace {

// ---- the first check's cache read, read ahead ----

constexpr std::string_view kPermissionReadAheadKey = "accounts.permissionReadAhead";

// The request context holds this through a shared_ptr. That lets a check mark it taken although it
// only has a const Context, and the reply pointer it hands out stays valid for as long as the
// context keeps the entry.
struct PermissionReadAhead {
  std::string key;
  std::optional<PERMISSION_ID> permission;
  std::optional<core::Reply> reply;
  bool taken = false;  // by the request's first check
};

// Shared by all requests of the process: lookups take mu shared, and only a check that finds a
// wrong or missing guess takes it exclusively.
struct FirstChecks {
  std::shared_mutex mu;
  std::unordered_map<std::string, PERMISSION_ID> byRoute;  // "GET /api/:fbID/mealSetting"
};

// Allocated once and never deleted, so no destructor runs on the map at process exit while a
// request may still be using it.
FirstChecks& firstChecks() {
  static FirstChecks* f = new FirstChecks;
  return *f;
}

// The read-ahead reply when this is the request's first check and the reply is of this key and
// permission; the route learns the permission its first check asks for.
const core::Reply* takePermissionReadAhead(const http::Context& c, const std::string& key, PERMISSION_ID permission) {
  const std::any* stored = c.Get(kPermissionReadAheadKey);
  if (stored == nullptr) return nullptr;
  const auto* ahead = std::any_cast<std::shared_ptr<PermissionReadAhead>>(stored);
  if (ahead == nullptr || !*ahead || (*ahead)->taken) return nullptr;
  PermissionReadAhead& a = **ahead;
  // Set before the comparisons, so a read-ahead that turns out not to fit is used up too, and
  // later checks of the request decide without it.
  a.taken = true;
  // An empty permission differs from every id, so a route nothing is known about gets here as
  // well. If 20 was read ahead and the check asks for 27, the route is stored with 27, this check
  // goes on without a reply, and the next request to the route finds 27.
  if (a.permission != permission) {
    auto& f = firstChecks();
    std::unique_lock lock(f.mu);
    f.byRoute.insert_or_assign(readAheadRoute(c), permission);
    return nullptr;
  }
  // The key is built from food bank and volunteer, so a reply read for another pair is not used
  // even when the permission matches.
  return a.key == key && a.reply ? &*a.reply : nullptr;
}

std::string typeName(PERMISSION_ID id) {
  const PermissionType* t = LookupPermissionType(id);
  return t == nullptr ? std::string{} : t->Name;
}

void logCheckFailure(const Volunteer& v, PERMISSION_ID permission, int64_t fbID) {
  logging::Plain().Print(fmt::format("Error checking if user {} has permission '{}' at foodbank {}\n", v.UserName,
                                     typeName(permission), fbID));
}

}  // namespace

// Lets the request pass by leaving it alone; refusals go through an abort. A failed group lookup
// gives 500, while any other failed check is logged and refused with 403, so an error never grants
// access.
void CheckPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  int64_t fbID = core::RequestFoodbankID(c);
  std::optional<int64_t> group;
  const core::Reply* ahead = takePermissionReadAhead(c, permissionCacheKey(fbID, v->ID), permission);
  auto held = decidePermission(c.Ctx(), *v, fbID, permission, &group, /*quiet=*/false, ahead);
  if (!held) {
    if (held.error().stage == PermissionCheckStage::GroupLookup) {
      logging::Plain().Print(fmt::format("Error gettin user group. Error {}\n", held.error().err.message));
      c.AbortWithStatus(500);
      return;
    }
    logCheckFailure(*v, permission, fbID);
    c.AbortWithStatus(403);
    return;
  }
  if (!*held) c.AbortWithStatus(403);
}

std::optional<PERMISSION_ID> firstCheckedPermission(const http::Context& c) {
  auto& f = firstChecks();
  std::shared_lock lock(f.mu);
  // Saves building the route string while no route has been learned.
  if (f.byRoute.empty()) return std::nullopt;
  auto it = f.byRoute.find(readAheadRoute(c));
  if (it == f.byRoute.end()) return std::nullopt;
  return it->second;
}

// Learning and lookup both build their key here; a change to the form must reach both sides or
// nothing learned is found again.
std::string readAheadRoute(const http::Context& c) { return c.Method() + " " + c.FullPath(); }

// The stored type must stay exactly shared_ptr<PermissionReadAhead>: takePermissionReadAhead casts
// to it, and a mismatch would silently give no read-ahead.
void leavePermissionReadAhead(http::Context& c, std::string key, std::optional<PERMISSION_ID> permission,
                              std::optional<core::Reply> reply) {
  c.Set(std::string(kPermissionReadAheadKey),
        std::make_shared<PermissionReadAhead>(PermissionReadAhead{std::move(key), permission, std::move(reply)}));
}

// With hasAny the first held permission lets the request through; without it the first one not
// held refuses. For {20, 27} with only 20 held, hasAny passes after 20, and the other mode answers
// 403 at 27. A failed check ends the request in both modes, even if a later permission would have
// been held.
void CheckPermissions(http::Context& c, bool hasAny, const std::vector<PERMISSION_ID>& permissions) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  int64_t fbID = core::RequestFoodbankID(c);
  std::optional<int64_t> group;  // looked up once for the whole list
  bool anyHeld = false;
  for (PERMISSION_ID permission : permissions) {
    auto held = decidePermission(c.Ctx(), *v, fbID, permission, &group);
    if (!held) {
      if (held.error().stage == PermissionCheckStage::GroupLookup) {
        logging::Plain().Print(fmt::format("Error getting user group. Error {}\n", held.error().err.message));
        c.AbortWithStatus(500);
        return;
      }
      logCheckFailure(*v, permission, fbID);
      c.AbortWithStatus(403);
      return;
    }
    if (*held) {
      anyHeld = true;
      if (hasAny) return;
    } else if (!hasAny) {
      c.AbortWithStatus(403);
      return;
    }
  }
  // Reached with nothing held when hasAny found no match, and in either mode when the list is
  // empty, so an empty list refuses.
  if (!anyHeld) c.AbortWithStatus(403);
}

void CheckEmployeeAccess(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  if (!v->IsQuorvaleEmployee) c.AbortWithStatus(403);
}

// For handlers that choose their own answer: a failed check comes back as an error instead of an
// abort, so callers can tell it from "not held".
base::Result<bool> HasPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return base::Fail("Volunteer object is nil");
  std::optional<int64_t> group;
  auto held = decidePermission(c.Ctx(), *v, core::RequestFoodbankID(c), permission, &group);
  if (!held) return base::Fail(held.error().err);
  return *held;
}

// Folds a failed check into false, for callers that only need a yes or no.
bool volunteerHasPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return false;
  std::optional<int64_t> group;
  auto held = decidePermission(c.Ctx(), *v, core::RequestFoodbankID(c), permission, &group, /*quiet=*/true);
  return held && *held;
}

void checkPermissionUpdateTimezone(http::Context& c) { CheckPermission(c, PERMISSION_UPDATE_TIMEZONE); }

}  // namespace accounts
