// The internal partner routes of the item-name lookup and the agency migration.
#include "core/abort.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/routes/answer.h"
#include "partners/routes/route_steps.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Checks the type before the id, so a body with both wrong is refused for its type. The allowed
// list comes from the caller: lookup and submission take agencies and food banks, migration takes
// agencies only.
void readRequester(const nlohmann::ordered_json& j, std::string& type, int64_t& id,
                   std::initializer_list<std::string_view> allowed) {
  type = http::textField(j, "requester_type", http::varchar(32));
  http::ruleRequired("requester_type", type);
  http::ruleOneOf("requester_type", type, allowed);
  id = http::intField<int64_t>(j, "requester_id");
  http::ruleRequired("requester_id", id);
}

struct internalItemLookupBody {
  std::string RequesterType;
  int64_t RequesterID = 0;
  int64_t LinkID = 0;
  std::vector<PartnerItemLookupPair> Items;
};
void from_json(const nlohmann::ordered_json& j, internalItemLookupBody& b) {
  readRequester(j, b.RequesterType, b.RequesterID, {kRequesterTypeAgency, kRequesterTypeFoodbank});
  b.LinkID = http::intField<int64_t>(j, "link_id");
  http::ruleRequired("link_id", b.LinkID);
  auto items = j.find("items");
  if (items == j.end() || !items->is_array() || items->empty()) http::refuseField("items", "is required");
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& p = (*items)[i];
    PartnerItemLookupPair pair;
    pair.ItemID = http::intField<int64_t>(p, "item_id");
    // Absent and null both leave PackDefinitionID as it was constructed. The index goes into the
    // field name so that a refusal points at its entry: a bad value in the third item is reported
    // as items[2].pack_definition_id.
    if (auto it = p.find("pack_definition_id"); it != p.end() && !it->is_null()) {
      pair.PackDefinitionID = http::intValue<int64_t>(*it, fmt::format("items[{}].pack_definition_id", i));
    }
    b.Items.push_back(pair);
  }
}

struct internalMigrateAgencyRequest {
  std::string RequesterType;
  int64_t RequesterID = 0;
  int64_t FoodbankID = 0;
};
// Only the agency type gets through here, which is why the handler can pass the migration a bare
// RequesterID without its type.
void from_json(const nlohmann::ordered_json& j, internalMigrateAgencyRequest& b) {
  readRequester(j, b.RequesterType, b.RequesterID, {kRequesterTypeAgency});
  b.FoodbankID = http::intField<int64_t>(j, "foodbank_id");
  http::ruleRequired("foodbank_id", b.FoodbankID);
}

struct internalSubmitRequestBody {
  std::string RequesterType;
  int64_t RequesterID = 0;
  int64_t LinkID = 0;
  bool AcceptPartial = false;
  std::vector<RequestLineItemInput> LineItems;
};
// The requester and link come from the body, as this door has no signed-in food bank or path id to
// take them from. The lines go through readSubmitBody and so obey the same rules as the food
// bank's own submission.
void from_json(const nlohmann::ordered_json& j, internalSubmitRequestBody& b) {
  readRequester(j, b.RequesterType, b.RequesterID, {kRequesterTypeAgency, kRequesterTypeFoodbank});
  b.LinkID = http::intField<int64_t>(j, "link_id");
  http::ruleRequired("link_id", b.LinkID);
  readSubmitBody(j, b.AcceptPartial, b.LineItems);
}

}  // namespace

// Query-string counterpart of the food bank's catalogue route: the requester may be of either
// type, but the same query and the same catalogJSON produce the answer. When no identity can be
// parsed the handler stops without writing anything itself.
void getPartnerCatalogInternal_HTTP(http::Context& c) {
  auto who = parseRequesterIdentityQuery(c);
  if (!who) return;
  auto link = positiveDecimalQuery(c, "link_id");
  if (!link) return abortWithError(c, 400, "invalid link_id");
  auto entries = getPartnerCatalog_DB(who->Type, who->ID, *link);
  if (!entries) {
    // Denied access becomes a plain 404 and is not logged; any other error is logged with the full
    // requester identity and answered as 500.
    if (entries.error() == ErrCatalogAccessDenied) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to get partner catalog", "error", entries.error(), "requesterType",
                             who->Type, "requesterID", who->ID, "linkID", *link);
  }
  catalogJSON(c, *entries);
}

void submitRequestInternal_HTTP(http::Context& c) {
  auto req = bindBody<internalSubmitRequestBody>(c);
  if (!req) return;
  auto o = SubmitRequest_DB(req->RequesterType, req->RequesterID, req->LinkID, req->AcceptPartial, req->LineItems);
  // Differs from the food bank door only in what it logs: the requester type and id stand in for
  // the food bank id. Status codes and bodies come from the shared writer.
  writeSubmitRequestResult(c, o, [&](const base::Error& err) {
    logging::Error(c.Ctx(), "Failed to submit community partner request", "error", err, "requesterType",
                   req->RequesterType, "requesterID", req->RequesterID, "linkID", req->LinkID);
  });
}

void lookupPartnerItemNamesInternal_HTTP(http::Context& c) {
  // Binds directly instead of through bindBody, so this handler has to write the 400 itself, using
  // the binder's message as the error text.
  auto req = c.BindJSON<internalItemLookupBody>();
  if (!req) return abortWithError(c, 400, req.error().message);
  auto entries = resolvePartnerItemNames_DB(req->RequesterType, req->RequesterID, req->LinkID, req->Items);
  if (!entries) {
    if (entries.error() == ErrCatalogAccessDenied) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to resolve partner item names", "error", entries.error(), "requesterType",
                             req->RequesterType, "requesterID", req->RequesterID, "linkID", req->LinkID);
  }
  // Starts as an explicit array because a default-constructed JSON value is null; with no entries
  // the client still receives "items": [].
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& e : *entries) items.push_back(e);
  c.JSON(200, nlohmann::ordered_json{{"items", items}});
}

void migrateAgencyToFoodbankInternal_HTTP(http::Context& c) {
  auto req = c.BindJSON<internalMigrateAgencyRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // The result carries counts and a flag, not just success, and all of them are passed on to the
  // log and the client below.
  auto r = migrateAgencyToFoodbank_DB(req->RequesterID, req->FoodbankID);
  if (!r) {
    // These two errors send their own message to the client, 404 for the missing target and 409
    // for a conflict. Others are logged and get a 500 without that text.
    if (r.error() == foodbanks::ErrAgencyMigrationTargetNotFound) return abortWithError(c, 404, r.error().message);
    if (r.error() == ErrAgencyMigrationConflict) return abortWithError(c, 409, r.error().message);
    return core::AbortLogged(c, 500, "Failed to migrate agency to foodbank", "error", r.error(), "requesterID",
                             req->RequesterID, "foodbankID", req->FoodbankID);
  }
  // A migration that had already been done also comes through here as a 200; already_migrated is
  // what tells it apart from a first run.
  logging::Info(c.Ctx(), "Agency migrated to foodbank identity", "requesterID", req->RequesterID, "foodbankID",
                req->FoodbankID, "linksMigrated", r->LinksMigrated, "requestsMigrated", r->RequestsMigrated,
                "alreadyMigrated", r->AlreadyMigrated);
  c.JSON(200, nlohmann::ordered_json{{"links_migrated", r->LinksMigrated},
                                     {"requests_migrated", r->RequestsMigrated},
                                     {"already_migrated", r->AlreadyMigrated}});
}

}  // namespace partners
