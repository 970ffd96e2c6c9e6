// The pack-definition routes of an item.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/routes.h"
#include "inventory/routes/route_steps.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

// Answers the pack errors it knows and says so.
bool abortForPackError(http::Context& c, const base::Error& err, const PackReferencedError& refs) {
  // Known by its code, not its kind: the database's duplicate-key error reaches this point as it
  // is and gets a text of its own.
  if (err.code == kDuplicateEntry) {
    abortWithError(c, 409, "A pack with this name already exists for this item");
    return true;
  }
  if (err.Is(ErrPackNotFound.kind)) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err.Is(ErrPackCycle.kind) || err.Is(ErrPackInUse.kind)) {
    // Both kinds send the error's own message, so whatever text the database layer puts there
    // reaches the client.
    abortWithError(c, 409, err.message);
    return true;
  }
  if (err.Is(kPackReferenced)) {
    // The error says only that the pack is referenced; the references come through refs, which the
    // caller must have passed to the failed call.
    nlohmann::ordered_json body{{"error", PackReferencedError::Text}};
    body["references"] = nlohmann::ordered_json::array();
    for (const auto& r : refs.References) body["references"].push_back(r);
    abortWithJSON(c, 409, body);
    return true;
  }
  // Faults in the definition itself, hence 400 and not 409. They are compared as whole errors
  // where the checks above compare kinds.
  for (const auto* known : {&ErrPackInvalidDefinition, &ErrPackChildNotFound, &ErrPackCrossItemEdge,
                            &ErrPackSelfReference, &ErrPackNonWholeBase}) {
    if (err == *known) {
      abortWithError(c, 400, err.message);
      return true;
    }
  }
  // Nothing has been written to the response, so the caller still has to log the error and answer
  // 500.
  return false;
}

// An empty result means that the 400 has been sent and the caller must just return; a second
// answer would clash with it.
std::optional<PackDefinitionRequest> bindPackRequest(http::Context& c) {
  auto req = c.BindJSON<PackDefinitionRequest>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return std::nullopt;
  }
  // The body was valid JSON of the right types but fails the request's own check. The client gets
  // the same text as when the database layer reports an invalid definition.
  if (!req->WellFormed()) {
    abortWithError(c, 400, ErrPackInvalidDefinition.message);
    return std::nullopt;
  }
  return *req;
}

}  // namespace

void getPackDefinitions_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  auto packs = getPackDefinitionsForItem_DB(itemID, fbID);
  if (!packs) {
    return core::AbortLogged(c, 500, "Failed to get pack definitions", "error", packs.error(), "item_id", itemID, "foodbank_id", fbID);
  }
  // Starts as an explicit array so that an item without packs answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : *packs) out.push_back(p);
  answerJSON(c, 200, out);
}

void getPackDefinition_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  auto packID = core::getPathParamAsInt64(c, "packID");
  if (!packID) {
    c.AbortWithStatus(400);
    return;
  }
  auto pack = getPackDefinitionByID_DB(*packID, fbID);
  if (!pack) {
    return core::AbortLogged(c, 500, "Failed to get pack definition", "error", pack.error(), "pack_id", *packID, "item_id", itemID, "foodbank_id", fbID);
  }
  // Two layers: the outer result reports a failed query, the inner one whether a pack was found.
  // Only the inner one gives 404.
  if (!*pack) {
    c.AbortWithStatus(404);
    return;
  }
  answerJSON(c, 200, nlohmann::ordered_json(**pack));
}

void createPackDefinition_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  // The body is checked before the volunteer is looked up, so a bad request ends with its 400
  // first. Both steps answer for themselves when they fail.
  auto req = bindPackRequest(c);
  if (!req) return;
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto pack = createPackDefinition_DB(fbID, itemID, v->ID, *req);
  if (!pack) {
    // Creation gets no place to report references, so an empty set is passed.
    if (abortForPackError(c, pack.error(), {})) return;
    return core::AbortLogged(c, 500, "Failed to create pack definition", "error", pack.error(), "item_id", itemID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Pack definition created", "pack_id", pack->ID, "item_id", itemID, "foodbank_id", fbID);
  answerJSON(c, 201, nlohmann::ordered_json(*pack));
}

void updatePackDefinition_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  auto packID = core::getPathParamAsInt64(c, "packID");
  if (!packID) {
    c.AbortWithStatus(400);
    return;
  }
  auto req = bindPackRequest(c);
  if (!req) return;
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // Must be the same object in the update call and in the error answer, or a 409 for a referenced
  // pack would list no references.
  PackReferencedError refs;
  auto pack = updatePackDefinition_DB(fbID, *packID, v->ID, *req, &refs);
  if (!pack) {
    if (abortForPackError(c, pack.error(), refs)) return;
    return core::AbortLogged(c, 500, "Failed to update pack definition", "error", pack.error(), "pack_id", *packID, "item_id", itemID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Pack definition updated", "pack_id", *packID, "item_id", itemID, "foodbank_id", fbID);
  // Sends the pack that the update returned, not the request body.
  answerJSON(c, 200, nlohmann::ordered_json(*pack));
}

void deletePackDefinition_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t itemID = itemIDFromRequest(c);
  auto packID = core::getPathParamAsInt64(c, "packID");
  if (!packID) {
    c.AbortWithStatus(400);
    return;
  }
  PackReferencedError refs;
  // A pack that is still referenced is refused with 409 and the list of references; an unknown one
  // gives 404 through the same helper.
  if (auto st = softDeletePackDefinition_DB(*packID, fbID, &refs); !st) {
    if (abortForPackError(c, st.error(), refs)) return;
    return core::AbortLogged(c, 500, "Failed to delete pack definition", "error", st.error(), "pack_id", *packID, "item_id", itemID, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Pack definition deleted", "pack_id", *packID, "item_id", itemID, "foodbank_id", fbID);
  // Success has no body, so the client gets a bare 204.
  c.Status(204);
}

}  // namespace inventory
