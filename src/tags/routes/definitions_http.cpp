// Tag definitions: /tags for both entity types, /orderTags for order tags only.
#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "base/background.h"
#include "base/clock.h"
#include "carts/cartFamilyTagPush.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "tags/routes/tags_http.h"
#include "tags/tags.h"
#include "tags/validation.h"

namespace tags {
namespace {

// Context keys that ensureTag writes and the handlers read. The backfill and rescan handlers look
// tags up by the literals "orderTag" and "tag", so changing a value here would make them answer
// 500.
constexpr std::string_view kTagKey = "tag";
constexpr std::string_view kOrderTagKey = "orderTag";

// The two permissions that matter for one entity type: manage covers the definitions, and either
// one is enough to read them through getTags_HTTP.
struct EntityPermissions {
  accounts::PERMISSION_ID manage = 0, apply = 0;
};
// Any string other than the two entity types, the empty one included, gives nullopt. Callers must
// treat that as no access: canReadTagEntityType answers false and checkManage answers 403.
std::optional<EntityPermissions> tagPermissionsFor(std::string_view entityType) {
  if (entityType == kEntityOrder) {
    return EntityPermissions{accounts::PERMISSION_MANAGE_ORDER_TAGS, accounts::PERMISSION_APPLY_ORDER_TAGS};
  }
  if (entityType == kEntityFamily) {
    return EntityPermissions{accounts::PERMISSION_MANAGE_FAMILY_TAGS, accounts::PERMISSION_APPLY_FAMILY_TAGS};
  }
  return std::nullopt;
}

// True when the caller holds either permission of the type. A failed lookup comes back as an
// error, not as false, so getTags_HTTP can answer 500 instead of hiding tags.
base::Result<bool> canReadTagEntityType(http::Context& c, std::string_view entityType) {
  auto perms = tagPermissionsFor(entityType);
  if (!perms) return false;
  auto manage = accounts::HasPermission(c, perms->manage);
  // Returns early on an error and on a granted manage permission alike. Only a clean "no" goes on
  // to the apply permission, so a manager costs one lookup.
  if (!manage || *manage) return manage;
  return accounts::HasPermission(c, perms->apply);
}

// Loads the tag named in the path for the request's food bank and leaves it in the context under
// key, for the handler that follows. It answers 400 for an unreadable id, 404 for an unknown tag
// and 500 for any other failure, and in those cases stores nothing.
void ensureTag(http::Context& c, std::string_view entityType, std::string_view key, const char* logLine) {
  auto id = core::getPathParamAsInt(c, "tagID");
  if (!id) return c.AbortWithStatus(400);
  const int64_t fbID = core::RequestFoodbankID(c);
  auto t = getTagByID_DB(*id, fbID, entityType);
  if (!t) {
    if (t.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, logLine, "error", t.error(), "tag_id", *id, "fbID", fbID);
  }
  c.Set(std::string(key), std::move(*t));
}

// Nullopt means nothing usable was stored under key, which happens when the matching ensure step
// did not run first. Handlers report it as a 500, since the caller did nothing wrong.
std::optional<Tag> tagFrom(const http::Context& c, std::string_view key) {
  auto t = core::getContextObject<Tag>(c, key);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Runs the manage permission of the entity type inside a handler; false when it answered.
bool checkManage(http::Context& c, std::string_view entityType) {
  auto perms = tagPermissionsFor(entityType);
  if (!perms) {
    c.AbortWithStatus(403);
    return false;
  }
  // CheckPermission gives no result here, so its verdict is read from the aborted state. A handler
  // that gets false must return without writing a second answer.
  accounts::CheckPermission(c, perms->manage);
  return !c.IsAborted();
}

// The task may outlive the request, so it captures only the id, by value, and uses a background
// context instead of the request's.
void refreshOpenCartsInBackground(int64_t fbID) {
  base::Go("familyTagCartRefresh",
           [fbID] { carts::refreshFamilyTagsOnOpenCartsForFoodbank(logging::Context::Background(), fbID); });
}

// Copies just the fields a client may edit. ID, FoodbankID, EntityType, CreatedAt and CreatedBy
// stay as they are, which is what lets the update handlers apply it on top of a stored tag. A new
// editable field must be added here, or create and update would both drop it silently.
void copyRequest(Tag& t, const TagRequest& r) {
  t.Name = r.Name;
  t.Color = r.Color;
  t.TagType = r.TagType;
  t.SourceField = r.SourceField;
  t.AutoApply = r.AutoApply;
  t.RuleField = r.RuleField;
  t.RuleOperator = r.RuleOperator;
  t.RuleValue = r.RuleValue;
  t.ResetsOnPointReset = r.ResetsOnPointReset;
  t.ShowOnCartPicker = r.ShowOnCartPicker;
  t.ShowInFamilyTable = r.ShowInFamilyTable;
  t.ShowOnCartSelect = r.ShowOnCartSelect;
}

}  // namespace

void checkPermissionManageOrderTags(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ORDER_TAGS);
}
void checkPermissionApplyOrderTags(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_APPLY_ORDER_TAGS);
}
void checkPermissionReadOrderTags(http::Context& c) {
  accounts::CheckPermissions(c, true, {accounts::PERMISSION_MANAGE_ORDER_TAGS, accounts::PERMISSION_APPLY_ORDER_TAGS});
}
void checkPermissionReadFamilyTags(http::Context& c) {
  accounts::CheckPermissions(c, true, {accounts::PERMISSION_MANAGE_FAMILY_TAGS, accounts::PERMISSION_APPLY_FAMILY_TAGS});
}
void checkPermissionApplyFamilyTags(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_APPLY_FAMILY_TAGS);
}
void checkPermissionManageFamilyTags(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_FAMILY_TAGS);
}

// The empty entity type is passed because these routes serve order and household tags alike. Which
// permission applies is known only once the tag is loaded, so updateTag_HTTP and deleteTag_HTTP
// check it themselves from the tag's EntityType.
void ensureTagBelongsToFoodbank(http::Context& c) { ensureTag(c, "", kTagKey, "Failed to load tag"); }
void ensureOrderTagBelongsToFoodbank(http::Context& c) {
  ensureTag(c, kEntityOrder, kOrderTagKey, "Failed to load order tag");
}

// Without an entityType the list shrinks to what the caller may read, and 403 comes only when
// nothing is left. Someone with just the apply permission for family tags gets the family tags
// from a plain request, but 403 when asking for order tags alone.
void getTags_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Only the exact text "true" counts; "1" or "True" leaves deleted tags out.
  const bool includeDeleted = c.Query("includeDeleted").value_or("") == "true";
  std::vector<std::string_view> types;
  const std::string asked = c.Query("entityType").value_or("");
  if (asked.empty()) {
    types = {kEntityOrder, kEntityFamily};
  } else if (asked == kEntityOrder || asked == kEntityFamily) {
    types = {asked == kEntityOrder ? kEntityOrder : kEntityFamily};
  } else {
    return c.AbortWithStatusJSON(400, {{"error", "unknown entityType"}});
  }
  std::vector<std::string_view> readable;
  for (std::string_view t : types) {
    auto ok = canReadTagEntityType(c, t);
    if (!ok) return core::AbortLogged(c, 500, "Failed to check tag read permission", "error", ok.error(), "fbID", fbID);
    if (*ok) readable.push_back(t);
  }
  if (readable.empty()) return c.AbortWithStatus(403);
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  // Follows the order of types, so in a combined answer all order tags come before the family
  // tags.
  for (std::string_view t : readable) {
    auto list = getTags_DB(fbID, t, includeDeleted);
    if (!list) return core::AbortLogged(c, 500, "Failed to list tags", "error", list.error(), "fbID", fbID);
    for (const auto& tag : *list) body.push_back(tag);
  }
  c.JSON(200, body);
}

// The body is read and validated before the permission check, because the entity type that decides
// the permission is in the body.
void createTag_HTTP(http::Context& c) {
  auto req = c.BindJSON<TagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (auto st = validateTagRequest(*req); !st) return c.AbortWithStatusJSON(400, {{"error", st.error().message}});
  if (!checkManage(c, req->EntityType)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The last argument is 0 as the new tag has no id yet; updateTag_HTTP passes the tag's own id
  // there, so that keeping its name is not a conflict.
  auto exists = tagNameExists_DB(fbID, req->EntityType, req->Name, 0);
  if (!exists) return core::AbortLogged(c, 500, "Failed to check tag name", "error", exists.error(), "fbID", fbID);
  if (*exists) return c.AbortWithStatusJSON(409, {{"error", "a tag with this name already exists"}});
  Tag t{.FoodbankID = fbID, .EntityType = req->EntityType};
  copyRequest(t, *req);
  t.CreatedAt = base::NowUnix();
  if (auto v = core::RequestVolunteerID(c)) t.CreatedBy = *v;
  // The log line and the 201 body read the id from t afterwards, so createTag_DB has to fill it
  // in.
  if (auto st = createTag_DB(t); !st) {
    return core::AbortLogged(c, 500, "Failed to create tag", "error", st.error(), "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Tag created", "tag_id", t.ID, "fbID", fbID, "entityType", t.EntityType);
  c.JSON(201, nlohmann::ordered_json(t));
}

void updateTag_HTTP(http::Context& c) {
  auto stored = tagFrom(c, kTagKey);
  if (!stored) return core::AbortLogged(c, 500, "Failed to get tag from context");
  // Checked against the stored type, not the type in the body, so a request cannot pick which
  // permission it is measured by.
  if (!checkManage(c, stored->EntityType)) return;
  auto req = c.BindJSON<TagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  // Clients may leave the type out. It is filled in before validateTagRequest runs, so validation
  // sees a complete request; a different type is refused, never applied.
  if (req->EntityType.empty()) {
    req->EntityType = stored->EntityType;
  } else if (req->EntityType != stored->EntityType) {
    return c.AbortWithStatusJSON(400, {{"error", "entityType cannot be changed"}});
  }
  if (auto st = validateTagRequest(*req); !st) return c.AbortWithStatusJSON(400, {{"error", st.error().message}});
  auto exists = tagNameExists_DB(stored->FoodbankID, stored->EntityType, req->Name, stored->ID);
  if (!exists) {
    return core::AbortLogged(c, 500, "Failed to check tag name", "error", exists.error(), "tag_id", stored->ID, "fbID",
                             stored->FoodbankID);
  }
  if (*exists) return c.AbortWithStatusJSON(409, {{"error", "a tag with this name already exists"}});
  // Must be taken before copyRequest overwrites the stored tag, because the comparison below needs
  // the old values.
  const Tag before = *stored;
  copyRequest(*stored, *req);
  if (auto st = updateTag_DB(*stored); !st) {
    // The tag was found when the request began, so not-found here means it went away in between.
    if (st.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to update tag", "error", st.error(), "tag_id", stored->ID, "fbID",
                             stored->FoodbankID);
  }
  // Carts show a household tag's name and color, and only tags marked for cart selection, so just
  // these three changes can make a cart stale. A new Color starts a refresh; a new RuleValue alone
  // does not.
  if (stored->EntityType == kEntityFamily &&
      (before.Name != stored->Name || before.Color != stored->Color ||
       before.ShowOnCartSelect != stored->ShowOnCartSelect)) {
    refreshOpenCartsInBackground(stored->FoodbankID);
  }
  logging::Info(c.Ctx(), "Tag updated", "tag_id", stored->ID, "fbID", stored->FoodbankID, "entityType",
                stored->EntityType);
  c.JSON(200, nlohmann::ordered_json(*stored));
}

void deleteTag_HTTP(http::Context& c) {
  auto t = tagFrom(c, kTagKey);
  if (!t) return core::AbortLogged(c, 500, "Failed to get tag from context");
  if (!checkManage(c, t->EntityType)) return;
  if (auto st = softDeleteTag_DB(t->ID, t->FoodbankID); !st) {
    if (st.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to delete tag", "error", st.error(), "tag_id", t->ID, "fbID",
                             t->FoodbankID);
  }
  // Uses the copy loaded before the delete. A tag that was not marked for cart selection is on no
  // cart, so no refresh is started.
  if (t->EntityType == kEntityFamily && t->ShowOnCartSelect) refreshOpenCartsInBackground(t->FoodbankID);
  logging::Info(c.Ctx(), "Tag deleted", "tag_id", t->ID, "fbID", t->FoodbankID, "entityType", t->EntityType);
  c.Status(204);
}

void getOrderTags_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const bool includeDeleted = c.Query("includeDeleted").value_or("") == "true";
  auto list = getTags_DB(fbID, kEntityOrder, includeDeleted);
  if (!list) return core::AbortLogged(c, 500, "Failed to list order tags", "error", list.error(), "fbID", fbID);
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& t : *list) body.push_back(toOrderTagWire(t));
  c.JSON(200, body);
}

// Unlike createTag_HTTP, it makes no permission check of its own: the type is fixed, so
// checkPermissionManageOrderTags can run ahead of it.
void createOrderTag_HTTP(http::Context& c) {
  auto req = c.BindJSON<OrderTagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (auto st = validateOrderTagRequest(*req); !st) return c.AbortWithStatusJSON(400, {{"error", st.error().message}});
  const int64_t fbID = core::RequestFoodbankID(c);
  auto exists = tagNameExists_DB(fbID, kEntityOrder, req->Name, 0);
  if (!exists) return core::AbortLogged(c, 500, "Failed to check order tag name", "error", exists.error(), "fbID", fbID);
  if (*exists) return c.AbortWithStatusJSON(409, {{"error", "a tag with this name already exists"}});
  Tag t{.FoodbankID = fbID, .EntityType = std::string(kEntityOrder)};
  // asTagRequest turns the order form into the general one, so both kinds of request go through
  // the same copyRequest.
  copyRequest(t, asTagRequest(*req));
  t.CreatedAt = base::NowUnix();
  if (auto v = core::RequestVolunteerID(c)) t.CreatedBy = *v;
  if (auto st = createTag_DB(t); !st) {
    return core::AbortLogged(c, 500, "Failed to create order tag", "error", st.error(), "fbID", fbID);
  }
  logging::Info(c.Ctx(), "Order tag created", "tag_id", t.ID, "fbID", fbID);
  c.JSON(201, toOrderTagWire(t));
}

// Same path as updateTag_HTTP without the type and cart steps: the type cannot vary here, and
// carts show household tags only.
void updateOrderTag_HTTP(http::Context& c) {
  auto stored = tagFrom(c, kOrderTagKey);
  if (!stored) return core::AbortLogged(c, 500, "Failed to get order tag from context");
  auto req = c.BindJSON<OrderTagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (auto st = validateOrderTagRequest(*req); !st) return c.AbortWithStatusJSON(400, {{"error", st.error().message}});
  auto exists = tagNameExists_DB(stored->FoodbankID, kEntityOrder, req->Name, stored->ID);
  if (!exists) {
    return core::AbortLogged(c, 500, "Failed to check order tag name", "error", exists.error(), "tag_id", stored->ID,
                             "fbID", stored->FoodbankID);
  }
  if (*exists) return c.AbortWithStatusJSON(409, {{"error", "a tag with this name already exists"}});
  copyRequest(*stored, asTagRequest(*req));
  if (auto st = updateTag_DB(*stored); !st) {
    if (st.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to update order tag", "error", st.error(), "tag_id", stored->ID, "fbID",
                             stored->FoodbankID);
  }
  logging::Info(c.Ctx(), "Order tag updated", "tag_id", stored->ID, "fbID", stored->FoodbankID);
  c.JSON(200, toOrderTagWire(*stored));
}

void deleteOrderTag_HTTP(http::Context& c) {
  auto t = tagFrom(c, kOrderTagKey);
  if (!t) return core::AbortLogged(c, 500, "Failed to get order tag from context");
  // The food bank id goes along with the tag id, and a tag already gone by now gives 404, as in
  // deleteTag_HTTP.
  if (auto st = softDeleteTag_DB(t->ID, t->FoodbankID); !st) {
    if (st.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to delete order tag", "error", st.error(), "tag_id", t->ID, "fbID",
                             t->FoodbankID);
  }
  logging::Info(c.Ctx(), "Order tag deleted", "tag_id", t->ID, "fbID", t->FoodbankID);
  c.Status(204);
}

}  // namespace tags
