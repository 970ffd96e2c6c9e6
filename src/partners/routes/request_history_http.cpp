// The request lists: the donor staff's list of requests made to them, and a requester's order
// history with the detail of one order, over the food-bank door and the portal's internal door.
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/request_history.h"
#include "partners/routes/answer.h"
#include "partners/routes/request_filters.h"
#include "partners/routes/route_steps.h"
#include "partners/routes/routes.h"

namespace partners {

base::Result<std::optional<RequesterIdentity>> getOptionalRequesterFilter(const http::Context& c) {
  // Base prefixes (0x, 0) are read as such.
  auto id = core::getQueryStrAsInt64(c, "requesterID");
  // Failure means that requesterID is there but is no integer. An absent one succeeds with present
  // false, which the next check relies on.
  if (!id) return base::Fail(ErrInvalidRequesterIDFilter);
  const std::optional<std::string> type = c.Query("requesterType");
  // Presence is compared, not content. A requesterID of 5 without a type fails here, while an
  // empty type that is present passes this line and is left to the type check below.
  if (type.has_value() != id->present) return base::Fail(ErrRequesterFilterIncomplete);
  if (!type) return std::optional<RequesterIdentity>{};
  if (*type != kRequesterTypeAgency && *type != kRequesterTypeFoodbank) {
    return base::Fail(ErrInvalidRequesterTypeFilter);
  }
  return std::optional<RequesterIdentity>{RequesterIdentity{.Type = *type, .ID = id->value}};
}

// Fills the date, order and paging fields of p and leaves its status and requester fields alone.
// On failure p may be partly filled, so the caller must drop it.
base::Status applyRequestHistoryParams(const http::Context& c, int64_t fbID, RequestListParams& p) {
  const std::string from = c.Query("from").value_or("");
  const std::string to = c.Query("to").value_or("");
  // One date is enough to enter; the other then goes on as an empty string. With neither, no zone
  // is looked up and FromUnix and ToUnix keep the values p came with.
  if (!from.empty() || !to.empty()) {
    const locationName loc = foodbankLocationName(fbID);
    if (loc.Err) return base::Fail(*loc.Err);
    auto bounds = dayBoundsInLocation(from, to, zoneOrUTC(loc.Name));
    if (!bounds) return base::Fail(bounds.error());
    p.FromUnix = bounds->From;
    p.ToUnix = bounds->To;
  }
  p.Sort = c.Query("sort").value_or("");
  // Descending is the default: only the exact text "asc" turns it off, so "ASC" or a misspelling
  // still sorts descending.
  p.Desc = c.Query("dir").value_or("") != "asc";
  auto page = core::getQueryStrAsInt(c, "page");
  auto pageSize = core::getQueryStrAsInt(c, "pageSize");
  if (!page || !pageSize) return base::Fail(ErrInvalidRequestListParams);
  // Either argument switches paging on. Both values are copied even when one or both are absent,
  // so Paginate, not Page or PageSize, tells whether the client asked for pages.
  p.Paginate = page->present || pageSize->present;
  p.Page = page->value;
  p.PageSize = pageSize->value;
  return {};
}

// Here the request's food bank is the donor whose incoming requests are listed, and the requester
// is an optional filter. Every argument is read before the query runs, so bad input costs no list
// query.
void listPartnerRequests_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  RequestListParams p;
  if (auto status = c.Query("status"); status && !status->empty()) p.Status = *status;
  auto who = getOptionalRequesterFilter(c);
  if (!who) return abortWithError(c, 400, who.error().message);
  // The outer result has been checked above; this tests the optional inside it, which is empty
  // when no filter was given. p then keeps its default requester fields.
  if (*who) {
    p.RequesterType = (*who)->Type;
    p.RequesterID = (*who)->ID;
  }
  if (auto st = applyRequestHistoryParams(c, fbID, p); !st) return abortWithError(c, 400, st.error().message);
  auto list = ListPartnerRequestHistory_DB(fbID, p);
  if (!list) {
    // The list call can refuse the parameters too, with the same error that
    // applyRequestHistoryParams uses for unreadable page numbers. The client gets a 400 for both,
    // and just the other failures are logged as a 500.
    if (list.error() == ErrInvalidRequestListParams) return abortWithError(c, 400, list.error().message);
    return core::AbortLogged(c, 500, "Failed to list community partner requests", "error", list.error(), "fbID", fbID);
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : list->Items) items.push_back(i);
  // The shape of the answer depends on paging: a bare array without it, an object with items,
  // page, page_size and total with it. Adding page=1 to a URL therefore changes what the client
  // must parse.
  if (!p.Paginate) return c.JSON(200, items);
  c.JSON(200, nlohmann::ordered_json{
                  {"items", std::move(items)}, {"page", p.Page}, {"page_size", p.PageSize}, {"total", list->Total}});
}

namespace {

// Shared end of the two history lists. The caller supplies logFailure so that the log names its
// own identity fields. It is called before this returns, which is why the callers' lambdas may
// capture their locals by reference.
void writeHistoryList(http::Context& c, const base::Result<std::vector<PartnerRequestSummary>>& list,
                      const std::function<void(const base::Error&)>& logFailure) {
  if (!list) {
    logFailure(list.error());
    return c.AbortWithStatus(500);
  }
  // Starting from an explicit array makes an empty history come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *list) out.push_back(s);
  c.JSON(200, out);
}

// The :orderID of a detail route; a bare 400 when it is not a decimal integer.
std::optional<int64_t> orderIDParam(http::Context& c) {
  // On none the 400 is already set, so a caller has to return without writing anything more.
  auto id = core::getPathParamAsInt64(c, "orderID");
  if (!id) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Shared end of the detail routes, with the same logFailure contract as writeHistoryList. It has
// external linkage, unlike the helpers above, so its signature can be relied on outside this
// source file.
void writeRequestHistoryDetailResult(http::Context& c, const base::Result<PartnerRequestHistoryDetail>& detail,
                                     const std::function<void(const base::Error&)>& logFailure) {
  if (!detail) {
    // Another requester's order looks exactly like a missing one.
    if (detail.error() == ErrRequestNotFound) return c.AbortWithStatus(404);
    // Reached after the not-found case has returned, so an unknown order is answered without an
    // error in the log.
    logFailure(detail.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, *detail);
}

// The food bank is the requester here: its own ID is passed as the requester ID, the reverse of
// its role in listPartnerRequests_HTTP.
void listFoodbankOrderHistory_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  writeHistoryList(c, listPartnerRequestHistory_DB(kRequesterTypeFoodbank, fbID), [&](const base::Error& err) {
    logging::Error(c.Ctx(), "Failed to list partner order history", "error", err, "fbID", fbID);
  });
}

void getFoodbankOrderHistoryDetail_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto orderID = orderIDParam(c);
  if (!orderID) return;
  // The food bank's type and ID go along with the order ID, because the ID in the path is the
  // client's choice and does not show whose order it is.
  writeRequestHistoryDetailResult(
      c, getPartnerRequestHistoryDetail_DB(*orderID, kRequesterTypeFoodbank, fbID), [&](const base::Error& err) {
        logging::Error(c.Ctx(), "Failed to get partner request history detail", "error", err, "orderID", *orderID,
                       "fbID", fbID);
      });
}

// The requester comes from the query instead of the request state. When it is invalid,
// parseRequesterIdentityQuery has already answered 400.
void listOrderHistoryInternal_HTTP(http::Context& c) {
  auto who = parseRequesterIdentityQuery(c);
  if (!who) return;
  writeHistoryList(c, listPartnerRequestHistory_DB(who->Type, who->ID), [&](const base::Error& err) {
    logging::Error(c.Ctx(), "Failed to list partner order history", "error", err, "requesterType", who->Type,
                   "requesterID", who->ID);
  });
}

void getOrderHistoryDetailInternal_HTTP(http::Context& c) {
  // The identity is checked before the order id is read.
  auto who = parseRequesterIdentityQuery(c);
  // With both the identity and the order ID wrong, the client therefore gets the 400 that carries
  // a reason, not the bare one of orderIDParam.
  if (!who) return;
  auto orderID = orderIDParam(c);
  if (!orderID) return;
  writeRequestHistoryDetailResult(
      c, getPartnerRequestHistoryDetail_DB(*orderID, who->Type, who->ID), [&](const base::Error& err) {
        logging::Error(c.Ctx(), "Failed to get partner request history detail", "error", err, "orderID", *orderID,
                       "requesterType", who->Type, "requesterID", who->ID);
      });
}

}  // namespace partners
