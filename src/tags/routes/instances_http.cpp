// Tags on orders and households by hand, the backfill of an order tag and the rescan of a family tag.
#include <chrono>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "families/family.h"
#include "householdOperations/familyDuplicates.h"
#include "http/bind.h"
#include "orders/routes/orders_http.h"
#include "tags/engine/engine.h"
#include "tags/family_tags.h"
#include "tags/routes/tags_http.h"
#include "tags/tags.h"

namespace tags {
namespace {

// Body of both apply routes. The handlers refuse 0 and negative ids, so the default can never
// reach a lookup.
struct ApplyTagRequest {
  int64_t TagID = 0;
};
void from_json(const nlohmann::ordered_json& j, ApplyTagRequest& r) {
  // Arrays, strings and numbers are refused before any field is read by name.
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.TagID = http::intField<int64_t>(j, "tagID");
}

// The range of a backfill. The audit text writes it as [start, end]; which ranges are acceptable
// is decided by validateBackfillRange, not while parsing.
struct BackfillRequest {
  int64_t Start = 0, End = 0;
};
void from_json(const nlohmann::ordered_json& j, BackfillRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Start = http::intField<int64_t>(j, "start");
  r.End = http::intField<int64_t>(j, "end");
}

// Nullopt when the ensure step has not stored a tag under key; the callers answer 500 for it.
std::optional<Tag> contextTag(const http::Context& c, std::string_view key) {
  auto t = core::getContextObject<Tag>(c, key);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// The instance without the tag's fields, as application answers show it.
nlohmann::ordered_json bareFamilyInstance(FamilyTagInstance i) {
  // Works on its own copy, so the caller's instance keeps its fields.
  i.TagName.clear();
  i.TagColor.clear();
  i.TagType.reset();
  i.SourceField.reset();
  i.ShowOnCartPicker = i.ShowInFamilyTable = i.ShowOnCartSelect = i.ResetsOnPointReset = false;
  return nlohmann::ordered_json(i);
}

// Captures both ids by value and uses a background context, because the request may be finished
// before the task runs.
void refreshHouseholdCartsInBackground(int64_t fbID, int64_t familyID) {
  base::Go("familyTagCartRefresh", [fbID, familyID] {
    refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fbID, {familyID});
  });
}

}  // namespace

// ---- orders ----

void applyTagToOrder_HTTP(http::Context& c) {
  // Applying is repeatable: the first call answers 201, and a second one for the same tag and
  // order answers 200 with created=false. Everything that can fail, from the body to the volunteer
  // lookup, comes before the single write, so an early exit leaves the order untouched.
  const int64_t fbID = core::RequestFoodbankID(c);
  auto order = orders::RequestOrder(c);
  if (!order) return core::AbortLogged(c, 500, "Failed to get order from context");
  auto req = c.BindJSON<ApplyTagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (req->TagID <= 0) return c.AbortWithStatusJSON(400, {{"error", "tagID is required"}});
  // Food bank and entity type are part of the lookup, so a household tag's id is answered with 404
  // like an unknown one.
  auto tag = getTagByID_DB(req->TagID, fbID, kEntityOrder);
  if (!tag) {
    if (tag.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatusJSON(404, {{"error", "tag not found"}});
    return core::AbortLogged(c, 500, "Failed to load order tag", "error", tag.error(), "tag_id", req->TagID, "fbID",
                             fbID);
  }
  // The value is taken from the order as it stands now and stored with the instance. If it cannot
  // be worked out the tag is not applied at all, rather than applied without its value.
  auto value = captureTagValue(*tag, *order);
  if (!value) {
    return core::AbortLogged(c, 500, "Failed to capture dynamic tag value", "error", value.error(), "tag_id", tag->ID,
                             "order_id", order->ID);
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  // The bare return relies on the volunteer lookup having answered the request itself; the other
  // handlers in this namespace use it the same way.
  if (!volunteer) return;
  OrderTagInstance inst{.TagID = tag->ID,
                        .OrderID = order->ID,
                        .Value = std::move(*value),
                        .Origin = OrderTagOriginManual,
                        .AppliedBy = volunteer->ID,
                        .AppliedAt = base::NowUnix()};
  auto created = applyTagToOrder_DB(inst, volunteer->ID, fbID, c.ClientIP());
  if (!created) {
    return core::AbortLogged(c, 500, "Failed to apply tag to order", "error", created.error(), "tag_id", tag->ID,
                             "order_id", order->ID);
  }
  logging::Info(c.Ctx(), "Order tag applied", "tag_id", tag->ID, "order_id", order->ID, "created", *created);
  c.JSON(*created ? 201 : 200, nlohmann::ordered_json(inst));
}

void removeTagFromOrder_HTTP(http::Context& c) {
  auto order = orders::RequestOrder(c);
  if (!order) return core::AbortLogged(c, 500, "Failed to get order from context");
  auto tagID = core::getPathParamAsInt64(c, "tagID");
  if (!tagID) return c.AbortWithStatus(400);
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // No lookup comes first: the removal itself reports whether the order had the tag, and false
  // becomes the 404 below.
  auto removed = removeTagFromOrder_DB(*tagID, order->ID, volunteer->ID, fbID, c.ClientIP());
  if (!removed) {
    return core::AbortLogged(c, 500, "Failed to remove tag from order", "error", removed.error(), "tag_id", *tagID,
                             "order_id", order->ID);
  }
  if (!*removed) return c.AbortWithStatus(404);
  logging::Info(c.Ctx(), "Order tag removed", "tag_id", *tagID, "order_id", order->ID);
  c.Status(204);
}

void backfillOrderTag_HTTP(http::Context& c) {
  // The key must equal the one ensureOrderTagBelongsToFoodbank stores under.
  auto tag = contextTag(c, "orderTag");
  if (!tag) return c.AbortWithStatus(500);
  const int64_t fbID = core::RequestFoodbankID(c);
  // Backfilling runs a tag's automatic rule over a range of orders, so a tag that is only applied
  // by hand is refused.
  if (!tag->AutoApply) return c.AbortWithStatusJSON(400, {{"error", "only auto-apply tags can be backfilled"}});
  auto req = c.BindJSON<BackfillRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (auto st = validateBackfillRange(req->Start, req->End); !st) {
    return c.AbortWithStatusJSON(400, {{"error", st.error().message}});
  }
  // Runs inside the request, unlike the family rescan, because the answer and the audit entry both
  // report its counts.
  auto counts = backfillAutoTag_DB(c.Ctx(), *tag, fbID, req->Start, req->End);
  if (!counts) {
    return core::AbortLogged(c, 500, "Failed to backfill order tag", "error", counts.error(), "tag_id", tag->ID, "fbID",
                             fbID);
  }
  // A request without a volunteer is recorded as volunteer 0 instead of being refused.
  const int64_t volunteerID = core::RequestVolunteerID(c).value_or(0);
  // By now the tags are applied, so a failed audit write is only logged; an error answer would
  // suggest that nothing had happened. For a range of 100 to 200 the text reads like "over [100,
  // 200]: scanned=5 applied=2 suppressed=1 alreadyTagged=2".
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} backfilled tag {} ({}) over [{}, {}]: scanned={} applied={} suppressed={} "
                      "alreadyTagged={}",
                      volunteerID, tag->ID, base::Quoted(tag->Name), req->Start, req->End, counts->scanned,
                      counts->applied, counts->suppressed, counts->alreadyTagged),
          "BACKFILL_TAG", volunteerID, fbID, c.ClientIP(), nullptr, {{"volunteer", volunteerID}, {"tag", tag->ID}});
      !st) {
    logging::Error(c.Ctx(), "Failed to write backfill audit log", "error", st.error(), "tag_id", tag->ID);
  }
  logging::Info(c.Ctx(), "Order tag backfill complete", "tag_id", tag->ID, "fbID", fbID, "scanned", counts->scanned,
                "applied", counts->applied, "suppressed", counts->suppressed, "alreadyTagged", counts->alreadyTagged);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["scanned"] = counts->scanned;
  body["applied"] = counts->applied;
  // Clients see this count as skippedSuppressed, while the log and audit text call it suppressed.
  // Renaming one does not rename the other.
  body["skippedSuppressed"] = counts->suppressed;
  body["alreadyTagged"] = counts->alreadyTagged;
  c.JSON(200, body);
}

// ---- households ----

void getFamilyTags_HTTP(http::Context& c) {
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto got = getTagInstancesForFamilies_DB({familyID});
  if (!got) return core::AbortLogged(c, 500, "Failed to load family tags", "error", got.error(), "familyID", familyID);
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  // Uses find because a household without tags may have no entry in the map; the answer is then an
  // empty array, not an error.
  if (auto it = got->find(familyID); it != got->end()) {
    for (const auto& i : it->second) body.push_back(i);
  }
  c.JSON(200, body);
}

void applyTagToFamily_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto req = c.BindJSON<ApplyTagRequest>();
  if (!req) return c.AbortWithStatusJSON(400, {{"error", req.error().message}});
  if (req->TagID <= 0) return c.AbortWithStatusJSON(400, {{"error", "tagID is required"}});
  auto tag = getTagByID_DB(req->TagID, fbID, kEntityFamily);
  if (!tag) {
    if (tag.error().Is(ErrTagNotFound.kind)) return c.AbortWithStatusJSON(404, {{"error", "tag not found"}});
    return core::AbortLogged(c, 500, "Failed to load family tag", "error", tag.error(), "tagID", req->TagID, "fbID",
                             fbID);
  }
  // Stays empty unless the tag is dynamic. Only a dynamic tag needs the household and the food
  // bank's environment, so other tags skip both loads.
  std::optional<std::string> value;
  if (tag->TagType == OrderTagTypeDynamic) {
    auto fam = families::getFamilyByID_DB(familyID);
    if (!fam) {
      return core::AbortLogged(c, 500, "Failed to load family for tag value capture", "error", fam.error(), "familyID",
                               familyID);
    }
    auto env = householdOperations::loadFamilyOpEnv(c.Ctx(), fbID);
    if (!env) {
      return core::AbortLogged(c, 500, "Failed to load foodbank env for tag value capture", "error", env.error(),
                               "fbID", fbID);
    }
    // The evaluation takes over the household but only points at env, so env has to stay alive
    // until captureFamilyTagValue returns. Both live in this block.
    familyTagEval e{.fam = std::move(*fam), .env = &*env};
    auto got = captureFamilyTagValue(e, *tag);
    if (!got) {
      return core::AbortLogged(c, 500, "Failed to capture dynamic family tag value", "error", got.error(), "tagID",
                               tag->ID, "familyID", familyID);
    }
    value = std::move(*got);
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  FamilyTagInstance inst{.TagID = tag->ID,
                         .FamilyID = familyID,
                         .Value = std::move(value),
                         .Origin = OrderTagOriginManual,
                         .AppliedBy = volunteer->ID,
                         .AppliedAt = base::NowUnix()};
  auto created = applyTagToFamily_DB(inst, volunteer->ID, fbID, c.ClientIP());
  if (!created) {
    return core::AbortLogged(c, 500, "Failed to apply tag to family", "error", created.error(), "tagID", tag->ID,
                             "familyID", familyID);
  }
  logging::Info(c.Ctx(), "Family tag applied", "tagID", tag->ID, "familyID", familyID, "created", *created);
  // Open carts can change only when the instance is new and its tag is marked for cart selection.
  // Applying a tag the household already has starts no refresh.
  if (*created && tag->ShowOnCartSelect) refreshHouseholdCartsInBackground(fbID, familyID);
  c.JSON(*created ? 201 : 200, bareFamilyInstance(inst));
}

void removeTagFromFamily_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto tagID = core::getPathParamAsInt64(c, "tagID");
  if (!tagID) return c.AbortWithStatus(400);
  // Leaving suppress out is not the same as "none": left out it later becomes "permanent", while
  // "none" is passed on as given. Any other text is refused before anything is read.
  const std::string suppress = c.Query("suppress").value_or("");
  if (!suppress.empty() && suppress != "permanent" && suppress != "until_reset" && suppress != "none") {
    return c.AbortWithStatusJSON(400, {{"error", "suppress must be permanent, until_reset, or none"}});
  }
  // Read before the removal because the steps below need the instance's Origin and
  // ShowOnCartSelect, and the row is gone afterwards.
  auto got = getTagInstancesForFamilies_DB({familyID});
  if (!got) return core::AbortLogged(c, 500, "Failed to load family tags", "error", got.error(), "familyID", familyID);
  std::optional<FamilyTagInstance> found;
  if (auto it = got->find(familyID); it != got->end()) {
    for (const auto& i : it->second) {
      if (i.TagID == *tagID) found = i;
    }
  }
  if (!found) return c.AbortWithStatus(404);
  // For a tag applied by hand the parameter itself is refused, so even suppress=none answers 400.
  if (found->Origin == OrderTagOriginManual && !suppress.empty()) {
    return c.AbortWithStatusJSON(400, {{"error", "suppress is only valid when removing an auto-applied tag"}});
  }
  // A tag applied by hand also gets here with an empty suppress and so is passed on, and logged,
  // as "permanent". The mode alone therefore does not tell how the tag was applied.
  const std::string mode = suppress.empty() ? "permanent" : suppress;
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto removed = removeTagFromFamily_DB(*tagID, familyID, volunteer->ID, fbID, c.ClientIP(), mode);
  if (!removed) {
    return core::AbortLogged(c, 500, "Failed to remove tag from family", "error", removed.error(), "tagID", *tagID,
                             "familyID", familyID);
  }
  // The tag was there a moment ago, so false means another request removed it first.
  if (!*removed) return c.AbortWithStatus(404);
  logging::Info(c.Ctx(), "Family tag removed", "tagID", *tagID, "familyID", familyID, "suppress", mode);
  if (found->ShowOnCartSelect) refreshHouseholdCartsInBackground(fbID, familyID);
  c.Status(204);
}

void getFamilySuppressions_HTTP(http::Context& c) {
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto got = getSuppressionsForFamily_DB(familyID);
  if (!got) {
    return core::AbortLogged(c, 500, "Failed to load family tag suppressions", "error", got.error(), "familyID",
                             familyID);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  // A household with no suppressions yields an empty array with status 200.
  for (const auto& s : *got) body.push_back(s);
  c.JSON(200, body);
}

void unsuppressFamilyTag_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto tagID = core::getPathParamAsInt64(c, "tagID");
  if (!tagID) return c.AbortWithStatus(400);
  auto deleted = deleteFamilyTagSuppression_DB(*tagID, familyID);
  if (!deleted) {
    return core::AbortLogged(c, 500, "Failed to remove family tag suppression", "error", deleted.error(), "tagID",
                             *tagID, "familyID", familyID);
  }
  // Nothing was suppressed, so the handler stops before writing an audit entry or starting a
  // recomputation.
  if (!*deleted) return c.AbortWithStatus(404);
  const int64_t volunteerID = core::RequestVolunteerID(c).value_or(0);
  // The suppression is already deleted at this point, so a failed audit write is logged and the
  // request still succeeds.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} un-suppressed tag {} for family {}", volunteerID, *tagID, familyID),
          "UNSUPPRESS_TAG", volunteerID, fbID, c.ClientIP(), nullptr,
          {{"volunteer", volunteerID}, {"tag", *tagID}, {"family", familyID}});
      !st) {
    logging::Error(c.Ctx(), "Failed to write un-suppress audit log", "error", st.error(), "tagID", *tagID, "familyID",
                   familyID);
  }
  // Deleting the suppression does not put the tag back; this recomputation decides whether the
  // household gets it again. It runs after the answer, so a client that reads the tags right after
  // the 204 may not see the tag yet.
  base::Go("familyTagUnsuppress", [fbID, familyID] {
    recomputeFamilyTagsForFamilies(logging::Context::Background(), fbID, {familyID});
  });
  logging::Info(c.Ctx(), "Family tag suppression removed", "tagID", *tagID, "familyID", familyID);
  c.Status(204);
}

void rescanFamilyTag_HTTP(http::Context& c) {
  auto tag = contextTag(c, "tag");
  if (!tag) return c.AbortWithStatus(500);
  // The "tag" key can hold an order tag as well, since the ensure step behind it accepts both
  // types.
  if (tag->EntityType != kEntityFamily) {
    return c.AbortWithStatusJSON(400, {{"error", "rescan is only valid for family tags; order tags use backfill"}});
  }
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_FAMILY_TAGS);
  // CheckPermission has written the answer when it refuses, so the handler must stop here or the
  // rescan would start anyway.
  if (c.IsAborted()) return;
  if (!tag->AutoApply) return c.AbortWithStatusJSON(400, {{"error", "only auto-apply tags can be rescanned"}});
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t volunteerID = core::RequestVolunteerID(c).value_or(0);
  // Written before the work, unlike the backfill entry, so it records who started the rescan and
  // no counts. Both use the action BACKFILL_TAG; only the text tells them apart.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} triggered a rescan of family tag {} ({})", volunteerID, tag->ID,
                      base::Quoted(tag->Name)),
          "BACKFILL_TAG", volunteerID, fbID, c.ClientIP(), nullptr, {{"volunteer", volunteerID}, {"tag", tag->ID}});
      !st) {
    logging::Error(c.Ctx(), "Failed to write rescan audit log", "error", st.error(), "tag_id", tag->ID);
  }
  // The tag is copied into the task because the handler's own copy ends with the request. From
  // here on nothing can reach the client, so failures are only logged.
  base::Go("familyTagRescan", [fbID, t = *tag] {
    const auto ctx = logging::Context::Background();
    // A steady clock keeps the elapsed time right even if the system time is adjusted during a
    // long rescan.
    const auto started = std::chrono::steady_clock::now();
    auto ids = householdOperations::getLiveFamilyIDsForFoodbank_DB(fbID);
    if (!ids) {
      logging::Error(ctx, "Family tag rescan: error listing families", "module", "familyTags", "foodbank_id", fbID,
                     "tag_id", t.ID, "error", ids.error());
      return;
    }
    // Loaded once and shared by every household in the loop. Without it no household can be
    // evaluated, so the task ends here on failure.
    auto env = householdOperations::loadFamilyOpEnv(ctx, fbID);
    if (!env) {
      logging::Error(ctx, "Family tag rescan: error loading foodbank env", "module", "familyTags", "foodbank_id", fbID,
                     "tag_id", t.ID, "error", env.error());
      return;
    }
    std::vector<int64_t> changed;
    // A list with one entry, so the general recomputation looks at this tag alone.
    const std::vector<Tag> one{t};
    for (int64_t id : *ids) {
      auto r = recomputeFamilyTagsForFamily(ctx, fbID, id, one, *env);
      // Error and changed are looked at separately, and an error does not stop the loop. With
      // households 7, 8 and 9, where 8 fails unchanged and only 9 changes, 8 is logged and changed
      // ends up as {9}.
      if (r.error) {
        logging::Error(ctx, "Family tag rescan: error converging family", "module", "familyTags", "foodbank_id", fbID,
                       "family_id", id, "tag_id", t.ID, "error", *r.error);
      }
      if (r.changed) changed.push_back(id);
    }
    // One call after the loop covers all changed households, instead of one cart refresh for each.
    refreshFamilyTagsOnOpenCarts(ctx, fbID, changed);
    logging::Info(ctx, "Family tag rescan finished", "module", "familyTags", "foodbank_id", fbID, "tag_id", t.ID,
                  "families", static_cast<int64_t>(ids->size()), "elapsed_ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count());
  });
  logging::Info(c.Ctx(), "Family tag rescan started", "tag_id", tag->ID, "fbID", fbID);
  // 202 because the work is only started; its result shows up in the "rescan finished" log line.
  c.Status(202);
}

}  // namespace tags
