// The five appointment statistics routes: parse the range and filters, load through the read
// pool, answer the statistics package's result as JSON.
#include <charconv>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "appointments/appointmentstats/appointmentstats.h"
#include "appointments/routes/routes.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace appointments {

namespace {

namespace stats = appointmentstats;

// What one parsed request hands to the loaders and aggregations. The filter keeps the range as
// text for the row query, while start and end hold the same range as validated times.
struct appointmentStatsRequest {
  stats::Filter filter;
  stats::Time start{};
  stats::Time end{};
  const date::time_zone* loc = nullptr;  // UTC
  std::string today;
};

void abortStatsError(http::Context& c, const std::string& text) {
  c.AbortWithStatusJSON(400, {{"error", text}});
}

// The whole text must be a number above 0. "12" gives 12; "12a" stops at the letter, "+5" is not
// accepted by from_chars, and "0" and "-3" fail the last test. Empty text and a number too large
// for 64 bits come back as an error code, so they give none too.
std::optional<int64_t> positiveInteger(const std::string& s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Gives none only after an answer has been sent: 500 when the food bank cannot be loaded, 400 for
// a bad parameter. A caller must then return without writing anything more.
std::optional<appointmentStatsRequest> parseAppointmentStatsRequest(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    core::AbortLogged(c, 500, "Error getting foodbank for appointment stats", "error", fb.error());
    return std::nullopt;
  }
  appointmentStatsRequest req;
  auto zone = fb->GetTimezone();
  // The result can be an error or hold a null pointer, and both are tested before use. In either
  // case loc stays null and the request goes on in UTC with a warning.
  if (zone && *zone != nullptr) {
    req.loc = *zone;
  } else {
    logging::Warn(c.Ctx(), "Falling back to UTC for appointment stats", "foodbankID", fbID, "error",
                  zone ? std::string("no time zone") : zone.error().message);
  }
  // A single clock reading serves both the default range and today, so the two cannot land on
  // different sides of midnight.
  const stats::Time now = utcNow();
  auto [defaultStart, defaultEnd] = stats::DefaultRange(now, req.loc);
  // Each bound falls back on its own. A request with only a start is paired with the default end,
  // and the validation below judges the combined pair.
  const std::string start = c.Query("start").value_or(defaultStart);
  const std::string end = c.Query("end").value_or(defaultEnd);
  auto range = stats::ValidateRange(start, end);
  if (!range) {
    abortStatsError(c, range.error().message);
    return std::nullopt;
  }
  std::optional<int64_t> typeID;
  // An empty type_id is treated like an absent one and sets no filter; only non-empty text that is
  // not a positive integer is refused.
  if (auto t = c.Query("type_id"); t && !t->empty()) {
    typeID = positiveInteger(*t);
    if (!typeID) {
      abortStatsError(c, "type_id must be a positive integer");
      return std::nullopt;
    }
  }
  std::optional<std::string> source;
  if (auto s = c.Query("source"); s && !s->empty()) {
    // The match is exact, so "Guest" with a capital is refused while "guest" passes.
    if (std::ranges::find(stats::Sources, *s) == stats::Sources.end()) {
      abortStatsError(c, "source must be client, guest, walk_in or staff");
      return std::nullopt;
    }
    source = *s;
  }
  req.filter = {.FoodbankID = fbID, .Start = start, .End = end, .TypeID = typeID, .Source = source};
  // Dereferencing the range is valid here because a failed validation has returned above.
  std::tie(req.start, req.end) = *range;
  req.today = stats::Today(now, req.loc);
  return req;
}

// Statistics read a range of past days: the read pool's lag does not matter.
std::optional<std::vector<stats::Row>> loadAppointmentStatsRows(http::Context& c, const appointmentStatsRequest& req) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    core::AbortLogged(c, 500, "Error getting DB for appointment stats", "error", db.error());
    return std::nullopt;
  }
  auto rows = stats::LoadRows(c.Ctx(), **db, req.filter);
  if (!rows) {
    core::AbortLogged(c, 500, "Error loading appointment stats rows", "error", rows.error());
    return std::nullopt;
  }
  // Moves the vector out of the result, so the rows are not copied on the way to the caller.
  return std::move(*rows);
}

// Takes the food bank id alone, so the map is not narrowed by the type, source or range of the
// request. Like the row loader, it answers 500 itself before giving none.
std::optional<std::map<int64_t, stats::TypeInfo>> loadAppointmentStatsTypes(http::Context& c, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    core::AbortLogged(c, 500, "Error getting DB for appointment stats types", "error", db.error());
    return std::nullopt;
  }
  auto types = stats::LoadTypes(c.Ctx(), **db, fbID);
  if (!types) {
    core::AbortLogged(c, 500, "Error loading appointment types for stats", "error", types.error());
    return std::nullopt;
  }
  return std::move(*types);
}

}  // namespace

// The plain pattern of these handlers: parse, load, aggregate. An empty optional means the error
// answer is already out, so the handler just returns.
void getAppointmentDemandHeatmap_HTTP(http::Context& c) {
  auto req = parseAppointmentStatsRequest(c);
  if (!req) return;
  auto rows = loadAppointmentStatsRows(c, *req);
  if (!rows) return;
  c.JSON(200, stats::Heatmap(*rows, req->loc));
}

void getAppointmentNoShowStats_HTTP(http::Context& c) {
  auto req = parseAppointmentStatsRequest(c);
  if (!req) return;
  auto rows = loadAppointmentStatsRows(c, *req);
  if (!rows) return;
  auto types = loadAppointmentStatsTypes(c, req->filter.FoodbankID);
  if (!types) return;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return core::AbortLogged(c, 500, "Error getting DB for unresolved appointment count", "error", db.error());
  // The count needs today besides the filter. It was worked out in the food bank's zone during
  // parsing, so it agrees with the default range.
  auto unresolved = stats::LoadUnresolvedCounts(c.Ctx(), **db, req->today, req->filter);
  if (!unresolved) {
    return core::AbortLogged(c, 500, "Error loading unresolved appointment counts", "error", unresolved.error());
  }
  c.JSON(200, stats::NoShow(*rows, *types, *unresolved));
}

void getAppointmentBookingStats_HTTP(http::Context& c) {
  auto req = parseAppointmentStatsRequest(c);
  if (!req) return;
  // A missing and an empty granularity both mean "day". The value is checked before the rows are
  // loaded, so a bad one never costs that query.
  std::string granularity = c.Query("granularity").value_or("");
  if (granularity.empty()) granularity = "day";
  if (granularity != "day" && granularity != "week" && granularity != "month") {
    return abortStatsError(c, "granularity must be day, week or month");
  }
  auto rows = loadAppointmentStatsRows(c, *req);
  if (!rows) return;
  // The parsed bounds go along with the rows, since rows alone do not show where the requested
  // range begins and ends.
  c.JSON(200, stats::Bookings(*rows, req->loc, granularity, req->start, req->end));
}

namespace {

// The wait-time and lead-time answers: the range's rows and the food bank's types, aggregated.
template <class Aggregate>
void answerPerTypeStats(http::Context& c, Aggregate aggregate) {
  // The rows and types live in this function until the JSON is sent, so an aggregate may take them
  // by reference. It runs only when both loads have succeeded.
  auto req = parseAppointmentStatsRequest(c);
  if (!req) return;
  auto rows = loadAppointmentStatsRows(c, *req);
  if (!rows) return;
  auto types = loadAppointmentStatsTypes(c, req->filter.FoodbankID);
  if (!types) return;
  c.JSON(200, aggregate(*rows, *types));
}

}  // namespace

// Differs from the lead-time route only in the aggregation; a change to parsing or loading in the
// shared template reaches both.
void getAppointmentWaitTimeStats_HTTP(http::Context& c) {
  answerPerTypeStats(c, [](const auto& rows, const auto& types) { return stats::WaitTime(rows, types); });
}

void getAppointmentLeadTimeStats_HTTP(http::Context& c) {
  answerPerTypeStats(c, [](const auto& rows, const auto& types) { return stats::LeadTime(rows, types); });
}

}  // namespace appointments
