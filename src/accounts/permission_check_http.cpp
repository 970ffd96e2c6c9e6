// The request side of the permission check: middlewares and the in-handler tests.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "http/http.h"

namespace accounts {
namespace {

std::string typeName(PERMISSION_ID id) {
  const PermissionType* t = LookupPermissionType(id);
  return t == nullptr ? std::string{} : t->Name;
}

void logCheckFailure(const Volunteer& v, PERMISSION_ID permission, int64_t fbID) {
  logging::Plain().Print(fmt::format("Error checking if user {} has permission '{}' at foodbank {}\n", v.UserName,
                                     typeName(permission), fbID));
}

}  // namespace

void CheckPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  int64_t fbID = core::RequestFoodbankID(c);
  std::optional<int64_t> group;
  auto held = decidePermission(c.Ctx(), *v, fbID, permission, &group);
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
  if (!anyHeld) c.AbortWithStatus(403);
}

void CheckEmployeeAccess(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  if (!v->IsQuorvaleEmployee) c.AbortWithStatus(403);
}

base::Result<bool> HasPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return base::Fail("Volunteer object is nil");
  std::optional<int64_t> group;
  auto held = decidePermission(c.Ctx(), *v, core::RequestFoodbankID(c), permission, &group);
  if (!held) return base::Fail(held.error().err);
  return *held;
}

bool volunteerHasPermission(http::Context& c, PERMISSION_ID permission) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return false;
  std::optional<int64_t> group;
  auto held = decidePermission(c.Ctx(), *v, core::RequestFoodbankID(c), permission, &group, /*quiet=*/true);
  return held && *held;
}

void checkPermissionUpdateTimezone(http::Context& c) { CheckPermission(c, PERMISSION_UPDATE_TIMEZONE); }

}  // namespace accounts
