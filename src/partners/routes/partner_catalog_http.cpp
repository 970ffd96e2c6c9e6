// The catalogue and submission routes of a food bank acting as requester, and the one answer
// writer that both submission doors share.
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/ops.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

struct submitRequestBody {
  bool AcceptPartial = false;
  std::vector<RequestLineItemInput> LineItems;
};
void from_json(const nlohmann::ordered_json& j, submitRequestBody& b) { readSubmitBody(j, b.AcceptPartial, b.LineItems); }

}  // namespace

// Shared by the bodies of both submission doors, so a rule added here binds both. A missing, null,
// non-array or empty line_items gets the same refusal. refuseField must not return, because the
// loop dereferences items straight afterwards.
void readSubmitBody(const nlohmann::ordered_json& j, bool& acceptPartial, std::vector<RequestLineItemInput>& lines) {
  acceptPartial = http::boolField(j, "accept_partial");
  auto items = j.find("line_items");
  if (items == j.end() || !items->is_array() || items->empty()) http::refuseField("line_items", "is required");
  // Drops whatever the caller's vector held, so the result is exactly the lines of this body.
  lines.clear();
  for (const auto& l : *items) {
    if (!l.is_object()) http::refuseField("line_items", "must be a list of objects");
    lines.push_back(l.get<RequestLineItemInput>());
  }
}

// The entries arrive as finished JSON text, so JSONText sends them without a second encoding.
void catalogJSON(http::Context& c, const std::vector<PartnerCatalogEntry>& entries) {
  c.JSONText(200, partnerCatalogJSONText(entries));
}

// Tries success first, then the known errors, and treats what is left as a 500. logFailure runs
// only on that last path, which lets each door log its own identifiers.
void writeSubmitRequestResult(http::Context& c, const SubmitOutcome& o,
                              const std::function<void(const base::Error&)>& logFailure) {
  // Without a Result, Err is dereferenced unchecked, so every outcome must carry one of the two.
  if (o.Result) return c.JSON(200, *o.Result);
  const base::Error& err = *o.Err;
  if (err == ErrCatalogAccessDenied) return c.AbortWithStatus(404);
  // Needs both the error and its detail; without Unavailable the same error falls through to the
  // logged 500. For item 12 with no pack the body carries item_id 12 and pack_definition_id as an
  // explicit null.
  if (err == ErrRequestLineNotAvailable && o.Unavailable) {
    return c.AbortWithStatusJSON(
        422, nlohmann::ordered_json{{"error", "one or more line items are not available"},
                                    {"item_id", o.Unavailable->ItemID},
                                    {"pack_definition_id", o.Unavailable->PackDefinitionID
                                                               ? nlohmann::ordered_json(*o.Unavailable->PackDefinitionID)
                                                               : nlohmann::ordered_json()}});
  }
  if (err == ErrRequestNoLineItems || err == ErrRequestInvalidQty || err == ErrRequestItemNotForFoodbank ||
      err == ErrRequestInvalidPackUnit) {
    return abortWithError(c, 422, err.message);
  }
  logFailure(err);
  c.AbortWithStatus(500);
}

void getPartnerCatalog_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto entries = getPartnerCatalog_DB(kRequesterTypeFoodbank, fbID, *id);
  if (!entries) {
    if (entries.error() == ErrCatalogAccessDenied) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to get partner catalog", "error", entries.error(), "linkID", *id, "fbID",
                             fbID);
  }
  catalogJSON(c, *entries);
}

void submitFoodbankRequest_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto body = bindBody<submitRequestBody>(c);
  if (!body) return;
  auto o = SubmitRequest_DB(kRequesterTypeFoodbank, fbID, *id, body->AcceptPartial, body->LineItems);
  // The lambda captures locals by reference, which holds because the writer calls it before this
  // handler returns.
  writeSubmitRequestResult(c, o, [&](const base::Error& err) {
    logging::Error(c.Ctx(), "Failed to submit community partner request", "error", err, "linkID", *id, "fbID", fbID);
  });
}

}  // namespace partners
