// The reimbursement export and balance, and the partner statistics.
#include <fmt/format.h>

#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/pickups.h"
#include "partners/partners.h"
#include "partners/routes/answer.h"
#include "partners/routes/pickup_routes.h"

namespace partners {

namespace {

// The match is exact, so case and surrounding spaces count. The balance route passes whatever the
// query holds, while the export calls this just for a non-empty type.
bool validRequesterType(std::string_view t) { return t == kRequesterTypeAgency || t == kRequesterTypeFoodbank; }

// A present integer argument; none when absent or not an integer.
std::optional<int64_t> intArg(const http::Context& c, std::string_view name) {
  // An absent argument is a successful result with present false, while text that is no integer is
  // a failed result. Both end as none here, so a missing start and start=abc get the same "is
  // required" answer.
  auto v = core::getQueryStrAsInt64(c, name);
  if (!v || !v->present) return std::nullopt;
  return v->value;
}

// Names the UTC day that holds the given second. The floor also rounds down before the epoch: 0
// and 86399 fall on the same day, 86400 on the next one and -1 on the day before.
std::string utcDate(int64_t unix) {
  return formatDateYMD(std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{unix}}));
}

}  // namespace

void exportReimbursement_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto start = intArg(c, "start");
  if (!start) return abortWithError(c, 400, "start is required");
  auto end = intArg(c, "end");
  if (!end) return abortWithError(c, 400, "end is required");
  // Equal bounds pass, so start=5 with end=5 still reaches the query.
  if (*end < *start) return abortWithError(c, 400, "end must not be before start");
  std::optional<RequesterIdentity> requester;
  const std::string type = c.Query("requesterType").value_or("");
  // An empty requesterType counts as absent: requester stays none and requesterID is not read at
  // all.
  if (!type.empty()) {
    if (!validRequesterType(type)) return abortWithError(c, 400, "invalid requesterType");
    auto id = intArg(c, "requesterID");
    if (!id) return abortWithError(c, 400, "requesterID is required when requesterType is set");
    requester = RequesterIdentity{.Type = type, .ID = *id};
  }
  auto lines = listReimbursementExportLines_DB(fbID, *start, *end, requester);
  if (!lines) {
    return core::AbortLogged(c, 500, "Failed to build reimbursement export", "error", lines.error(), "foodbank_id",
                             fbID);
  }
  const std::string csv = buildReimbursementExportCSV(*lines);
  // The days in the file name are UTC days, not local ones, so two different ranges that start and
  // end on the same UTC days get the same name.
  c.Header("Content-Disposition",
           "attachment; filename=" + fmt::format("Reimbursement-{}-{}.csv", utcDate(*start), utcDate(*end)));
  c.Data(200, "text/csv", csv);
}

// Both arguments are mandatory here, unlike in the export. A missing requesterType turns into an
// empty string and goes through the same check as a wrong one.
void getPartnerReimbursementBalance_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string type = c.Query("requesterType").value_or("");
  if (!validRequesterType(type)) return abortWithError(c, 400, "invalid requesterType");
  auto id = intArg(c, "requesterID");
  if (!id) return abortWithError(c, 400, "requesterID is required");
  auto balance = getPartnerReimbursementBalance_DB(fbID, type, *id);
  if (!balance) {
    return core::AbortLogged(c, 500, "Failed to get partner reimbursement balance", "error", balance.error(),
                             "foodbank_id", fbID);
  }
  c.JSON(200, *balance);
}

void getPartnerStats_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  PartnerStatsParams p{.From = c.Query("from").value_or(""), .To = c.Query("to").value_or("")};
  auto stats = getPartnerStats_DB(fbID, p);
  if (!stats) {
    // Compared by kind alone, and the text sent is that of the returned error, so a more specific
    // message under the same kind still reaches the client as a 400.
    if (stats.error().kind == ErrInvalidStatsParams.kind) return abortWithError(c, 400, stats.error().message);
    return core::AbortLogged(c, 500, "Failed to build community partner stats", "error", stats.error(), "fbID", fbID);
  }
  c.JSON(200, *stats);
}

}  // namespace partners
