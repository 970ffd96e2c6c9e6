// The price-rule routes and the price preview.
#include <charconv>

#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"
#include "partners/partners.h"
#include "partners/pricing.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Serves the price rules of a food bank and previews the price that applies to one requester and
// item. The from_json functions check single fields, while rules that span fields or need stored
// data come back from the database layer as ErrPriceRule errors. abortForPriceRuleError turns
// those into 404, 409 or 400, and what it does not know is logged and answered with 500. Handlers
// take the food bank from the request state and pass it to the database calls, never from the body
// or query.
std::optional<double> priceField(const nlohmann::ordered_json& j) {
  auto it = j.find("price");
  // Absent and null both become an empty optional, which keeps "no price given" apart from a price
  // of 0. Whether a price is needed depends on isFree and is not decided here.
  if (it == j.end() || it->is_null()) return std::nullopt;
  const double p = http::floatValue(*it, "price");
  if (p < 0) http::refuseField("price", "must be at least 0");
  return p;
}

// Both bodies call this whatever isFree says, so a free rule has to name a currency too.
int64_t currencyField(const nlohmann::ordered_json& j) {
  const int64_t c = http::intField<int64_t>(j, "currencyID");
  http::ruleMin("currencyID", c, 1);
  return c;
}

// Wrapping the input in a type of this file gives the JSON binding its own from_json, with the
// checks below.
struct PriceRuleRequest {
  PriceRuleInput In;
};
void from_json(const nlohmann::ordered_json& j, PriceRuleRequest& r) {
  if (auto it = j.find("packDefinitionID"); it != j.end() && !it->is_null()) {
    r.In.PackDefinitionID = http::intValue<int64_t>(*it, "packDefinitionID");
    // The minimum is 0 here but 1 for requesterID: a pack definition of 0 is a legal value,
    // distinct from leaving the field out.
    http::ruleMin("packDefinitionID", *r.In.PackDefinitionID, 0);
  }
  r.In.RequesterType = http::optionalTextField(j, "requesterType", http::varchar(32));
  if (auto it = j.find("requesterID"); it != j.end() && !it->is_null()) {
    r.In.RequesterID = http::intValue<int64_t>(*it, "requesterID");
    http::ruleMin("requesterID", *r.In.RequesterID, 1);
  }
  r.In.IsFree = http::boolField(j, "isFree");
  r.In.Price = priceField(j);
  r.In.CurrencyID = currencyField(j);
}

// The fields that can be changed later. Pack and requester are not among them, so an update never
// reads a new scope from the body. An omitted price is handed on as empty, not filled in from the
// stored rule.
struct PriceRuleMutableRequest {
  bool IsFree = false;
  std::optional<double> Price;
  int64_t CurrencyID = 0;
};
void from_json(const nlohmann::ordered_json& j, PriceRuleMutableRequest& r) {
  r.IsFree = http::boolField(j, "isFree");
  r.Price = priceField(j);
  r.CurrencyID = currencyField(j);
}

// Returns true once it has answered. It compares whole errors with ==, unlike the pickup helpers,
// which compare kinds. A duplicate scope is not handled here; createPriceRule_HTTP checks for it
// separately.
bool abortForPriceRuleError(http::Context& c, const base::Error& err) {
  if (err == ErrPriceRuleNotFound) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err == ErrPriceRuleCurrencyMismatch) {
    abortWithError(c, 409, err.message);
    return true;
  }
  for (const auto* known : {&ErrPriceRuleUnitOnlyNotSupported, &ErrPriceRuleRequesterMismatch,
                            &ErrPriceRuleInvalidRequesterType, &ErrPriceRuleRequesterNotFound,
                            &ErrPriceRuleInvalidPackUnit, &ErrPriceRuleAmbiguousFreeAndPrice, &ErrPriceRuleMissingPrice,
                            &ErrPriceRuleCurrencyNotFound}) {
    if (err == *known) {
      abortWithError(c, 400, err.message);
      return true;
    }
  }
  return false;
}

// Absent, empty and malformed values all give an empty optional, so a caller that must tell them
// apart has to look at the query itself.
std::optional<int64_t> decimalQuery(const http::Context& c, std::string_view name) {
  auto raw = c.Query(name);
  if (!raw || raw->empty()) return std::nullopt;
  int64_t v = 0;
  const char* end = raw->data() + raw->size();
  auto [ptr, ec] = std::from_chars(raw->data(), end, v, 10);
  // The first test catches text without a leading number and values beyond 64 bits, the second
  // anything left over. "42" gives 42; "42x" stops at the x and is refused, as is "+42", since
  // from_chars takes no plus sign. "-5" is accepted as -5.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

void listPriceRules_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = listPriceRules_DB(fbID);
  if (!list) return core::AbortLogged(c, 500, "Failed to list price rules", "error", list.error(), "foodbank_id", fbID);
  // An explicit array, so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *list) out.push_back(r);
  c.JSON(200, out);
}

void getPriceRule_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  // The rule ID comes first here, but the food bank comes first in update and delete; both are
  // int64_t, so the compiler will not notice a swap.
  auto r = getPriceRuleByID_DB(*id, fbID);
  if (!r) {
    return core::AbortLogged(c, 500, "Failed to get price rule", "error", r.error(), "id", *id, "foodbank_id", fbID);
  }
  if (!*r) return c.AbortWithStatus(404);
  c.JSON(200, **r);
}

void createPriceRule_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = c.BindJSON<PriceRuleRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  auto r = createPriceRule_DB(fbID, req->In);
  if (!r) {
    if (abortForPriceRuleError(c, r.error())) return;
    // The duplicate is recognised by its error code, not by one of the ErrPriceRule constants. It
    // has to be caught before the log call, or a second rule for the same scope would be answered
    // with 500.
    if (r.error().code == kDuplicateEntry) return abortWithError(c, 409, "A price rule for this scope already exists");
    return core::AbortLogged(c, 500, "Failed to create price rule", "error", r.error(), "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Price rule created", "id", r->ID, "foodbank_id", fbID);
  c.JSON(201, *r);
}

void updatePriceRule_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto req = c.BindJSON<PriceRuleMutableRequest>();
  if (!req) return abortWithError(c, 400, req.error().message);
  // All three values are passed on every update, so a client has to send the full set and not only
  // what changed.
  auto r = updatePriceRule_DB(fbID, *id, req->IsFree, req->Price, req->CurrencyID);
  if (!r) {
    if (abortForPriceRuleError(c, r.error())) return;
    return core::AbortLogged(c, 500, "Failed to update price rule", "error", r.error(), "id", *id, "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Price rule updated", "id", r->ID, "foodbank_id", fbID);
  c.JSON(200, *r);
}

void deletePriceRule_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  if (auto st = deletePriceRule_DB(fbID, *id); !st) {
    if (abortForPriceRuleError(c, st.error())) return;
    return core::AbortLogged(c, 500, "Failed to delete price rule", "error", st.error(), "id", *id, "foodbank_id",
                             fbID);
  }
  logging::Info(c.Ctx(), "Price rule deleted", "id", *id, "foodbank_id", fbID);
  c.Status(204);
}

void previewPrice_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto itemID = decimalQuery(c, "itemID");
  if (!itemID) return abortWithError(c, 400, "itemID is required");
  // Checked before any price is resolved; an item that does not belong to the food bank is
  // answered with 404, without a price or a reason.
  auto belongs = inventory::verifyItemBelongsToFB_DB(*itemID, fbID);
  if (!belongs) {
    return core::AbortLogged(c, 500, "Failed to verify item for price preview", "error", belongs.error(), "itemID",
                             *itemID, "foodbank_id", fbID);
  }
  if (!*belongs) return c.AbortWithStatus(404);
  std::optional<int64_t> pack;
  // Presence is tested on its own because decimalQuery also returns empty for bad text. Without
  // this test packDefinitionID=abc would be priced as if no pack had been asked for; with it, the
  // answer is 400.
  if (c.Query("packDefinitionID")) {
    pack = decimalQuery(c, "packDefinitionID");
    if (!pack) return abortWithError(c, 400, "invalid packDefinitionID");
  }
  const std::string type = c.Query("requesterType").value_or("");
  if (type != kRequesterTypeAgency && type != kRequesterTypeFoodbank) {
    return abortWithError(c, 400, ErrPriceRuleInvalidRequesterType.message);
  }
  auto requester = core::getQueryStrAsInt64(c, "requesterID");
  // A value that does not parse and one that is absent get the same 400 and the same message.
  if (!requester || !requester->present) return abortWithError(c, 400, "requesterID is required");
  auto price = resolvePriceForRequesterUnit_DB(fbID, *itemID, pack, type, requester->value);
  if (!price) {
    return core::AbortLogged(c, 500, "Failed to resolve price preview", "error", price.error(), "itemID", *itemID,
                             "foodbank_id", fbID);
  }
  c.JSON(200, *price);
}

}  // namespace partners
