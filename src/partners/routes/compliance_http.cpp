// The staff routes of compliance: metric definitions, the values of one wave, the values of one
// request's waves and the aggregates across waves.
#include <any>

#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/ops/pickups.h"
#include "partners/routes/request_filters.h"
#include "partners/routes/answer.h"
#include "partners/routes/pickup_routes.h"

namespace partners {

// Manages a food bank's compliance metrics, reads and records their values for a pickup wave, and
// aggregates them over waves. For update and delete, ensureComplianceMetricBelongsToFoodbank must
// run first: it loads the metric and leaves it in the request context, where the handlers pick it
// up. The value routes name a transfer in the path, which waveOfPath resolves to the fulfillment
// the values belong to. Helpers that can fail answer the client themselves, so their callers
// simply return.
void from_json(const nlohmann::ordered_json& j, ComplianceMetricDefinitionRequest& r) {
  r.Key = http::textField(j, "key", http::varchar(255));
  r.Label = http::textField(j, "label", http::varchar(1000));
  r.ValueType = http::intField<int64_t>(j, "valueType");
}

// Fills the list of values, dropping what was there. A missing or null list is accepted and counts
// as empty, while another type than a list is refused.
void from_json(const nlohmann::ordered_json& j, RecordComplianceMetricValuesRequest& r) {
  r.Values.clear();
  auto values = j.find("values");
  if (values == j.end() || values->is_null()) return;
  if (!values->is_array()) http::refuseField("values", "must be a list");
  for (size_t i = 0; i < values->size(); ++i) {
    const auto& v = (*values)[i];
    // Gives errors the position of the entry, counted from zero, as in values[2].metricID for the
    // third one.
    const std::string at = fmt::format("values[{}]", i);
    if (!v.is_object()) http::refuseField(at, "must be an object");
    RecordComplianceMetricValueInput in;
    in.MetricID = http::intField<int64_t>(v, "metricID");
    http::ruleRequired(at + ".metricID", in.MetricID);
    // The value is read as text whatever the metric's type; the definition's valueType is not
    // consulted here.
    in.Value = http::textField(v, "value", http::varchar(100000));
    r.Values.push_back(std::move(in));
  }
}

namespace {

// The context key under which the metric is stored and looked up; writer and reader must use the
// same one.
constexpr std::string_view kMetricKey = "complianceMetric";

// Returns a pointer into the context, or null when nothing was stored. The pointer form of
// any_cast also gives null, and doesn't throw, if the stored type differs, so the callers' one
// null check covers both.
const ComplianceMetricDefinition* complianceMetricFromCtx(const http::Context& c) {
  const std::any* v = c.Get(kMetricKey);
  return v == nullptr ? nullptr : std::any_cast<ComplianceMetricDefinition>(v);
}

// Answers the two errors that the client can act on; the unknown metric is 422 since its id comes
// from the body, the missing wave 404 since it comes from the path.
bool abortForComplianceValuesError(http::Context& c, const base::Error& err) {
  if (err.kind == ErrComplianceValuesFulfillmentNotFound.kind) {
    c.AbortWithStatus(404);
    return true;
  }
  if (err.kind == ErrComplianceMetricUnknown.kind) {
    abortWithError(c, 422, err.message);
    return true;
  }
  return false;
}

// Binds and validates a definition body; none when it has answered 400.
std::optional<ComplianceMetricDefinitionRequest> readDefinition(http::Context& c) {
  auto body = bindBody<ComplianceMetricDefinitionRequest>(c);
  if (!body) return std::nullopt;
  // Second stage after binding: the body has the right shape by now, and the rules on its content
  // are checked here, with the same form of 400 answer.
  if (auto st = validateComplianceMetricDefinitionRequest(*body); !st) {
    abortWithError(c, 400, st.error().message);
    return std::nullopt;
  }
  return body;
}

// False when it has answered (500 or 409).
bool keyIsFree(http::Context& c, int64_t fbID, const std::string& key, int64_t excludeID) {
  // On update excludeID is the metric's own id, so that saving it with an unchanged key isn't
  // reported as a conflict. Create has no id yet and passes 0.
  auto taken = complianceMetricKeyExists_DB(fbID, key, excludeID);
  if (!taken) {
    logging::Error(c.Ctx(), "Failed to check compliance metric key", "error", taken.error(), "fbID", fbID);
    c.AbortWithStatus(500);
    return false;
  }
  if (*taken) {
    abortWithError(c, 409, ErrComplianceMetricKeyExists.message);
    return false;
  }
  return true;
}

// The wave of the path's transfer, found on the read pool; none when it has answered.
std::optional<CommunityPartnerRequestFulfillment> waveOfPath(http::Context& c, int64_t fbID, int64_t transferID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    logging::Error(c.Ctx(), "Failed to get DB connection", "error", db.error(), "fbID", fbID);
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  auto wave = getFulfillmentByTransferID_Q(**db, fbID, transferID);
  if (!wave) {
    // A transfer without a wave becomes 404 here and is not logged as an error.
    if (abortForComplianceValuesError(c, wave.error())) return std::nullopt;
    logging::Error(c.Ctx(), "Failed to load pickup fulfillment", "error", wave.error(), "transferID", transferID,
                   "fbID", fbID);
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  return std::move(*wave);
}

}  // namespace

void getComplianceMetrics_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Matches the exact text "true"; a missing parameter, "1" or "TRUE" leaves deleted metrics out.
  const bool includeDeleted = c.Query("includeDeleted").value_or("") == "true";
  auto list = getComplianceMetrics_DB(fbID, includeDeleted);
  if (!list) {
    logging::Error(c.Ctx(), "Failed to list compliance metrics", "error", list.error(), "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  // Begins as an array so that a food bank without metrics gets [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *list) out.push_back(d);
  c.JSON(200, out);
}

void createComplianceMetric_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto body = readDefinition(c);
  if (!body) return;
  // Checked ahead of the insert to give a clear 409; the volunteer is looked up after that, when
  // the body is known to be usable.
  if (!keyIsFree(c, fbID, body->Key, 0)) return;
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // The id is not set here. The log line and the 201 answer read d after the call, so they show it
  // as createComplianceMetric_DB leaves it.
  ComplianceMetricDefinition d{.FoodbankID = fbID,
                               .Key = body->Key,
                               .Label = body->Label,
                               .ValueType = body->ValueType,
                               .CreatedBy = v->ID,
                               .CreatedAt = base::NowUnix()};
  if (auto st = createComplianceMetric_DB(d); !st) {
    logging::Error(c.Ctx(), "Failed to create compliance metric", "error", st.error(), "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  logging::Info(c.Ctx(), "Compliance metric created", "metricID", d.ID, "fbID", fbID);
  c.JSON(201, d);
}

// A step that runs before the update and delete handlers. It looks the metric up by id and food
// bank together and, on success, writes no answer but leaves the metric in the context.
void ensureComplianceMetricBelongsToFoodbank(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "metricID");
  if (!id) return c.AbortWithStatus(400);
  const int64_t fbID = core::RequestFoodbankID(c);
  auto d = getComplianceMetricByID_DB(*id, fbID);
  if (!d) {
    if (d.error().kind == ErrComplianceMetricNotFound.kind) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Failed to load compliance metric", "error", d.error(), "metricID", *id, "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  // Must store a plain ComplianceMetricDefinition: complianceMetricFromCtx casts to exactly that
  // type and would otherwise return null, which the handlers answer with 500.
  c.Set(std::string(kMetricKey), std::move(*d));
}

void updateComplianceMetric_HTTP(http::Context& c) {
  const auto* loaded = complianceMetricFromCtx(c);
  // Null means the loading step didn't run for this route, a wiring mistake on the server and not
  // the client's error, hence 500.
  if (loaded == nullptr) return c.AbortWithStatus(500);
  // Works on a copy, since the context hands out a const pointer. Fields that the body doesn't
  // have, such as FoodbankID and ID, keep their loaded values.
  ComplianceMetricDefinition d = *loaded;
  auto body = readDefinition(c);
  if (!body) return;
  if (!keyIsFree(c, d.FoodbankID, body->Key, d.ID)) return;
  d.Key = body->Key;
  d.Label = body->Label;
  d.ValueType = body->ValueType;
  if (auto st = updateComplianceMetric_DB(d); !st) {
    // The metric was found when the request began, but it can disappear before the write, so not
    // found is handled again.
    if (st.error().kind == ErrComplianceMetricNotFound.kind) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Failed to update compliance metric", "error", st.error(), "metricID", d.ID, "fbID",
                   d.FoodbankID);
    return c.AbortWithStatus(500);
  }
  logging::Info(c.Ctx(), "Compliance metric updated", "metricID", d.ID, "fbID", d.FoodbankID);
  c.JSON(200, d);
}

void deleteComplianceMetric_HTTP(http::Context& c) {
  const auto* d = complianceMetricFromCtx(c);
  if (d == nullptr) return c.AbortWithStatus(500);
  // Uses the loaded metric's own food bank id, so the delete stays within the food bank the lookup
  // was made for.
  if (auto st = softDeleteComplianceMetric_DB(d->ID, d->FoodbankID); !st) {
    if (st.error().kind == ErrComplianceMetricNotFound.kind) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Failed to delete compliance metric", "error", st.error(), "metricID", d->ID, "fbID",
                   d->FoodbankID);
    return c.AbortWithStatus(500);
  }
  logging::Info(c.Ctx(), "Compliance metric deleted", "metricID", d->ID, "fbID", d->FoodbankID);
  c.Status(204);
}

void getComplianceMetricValues_HTTP(http::Context& c) {
  auto transferID = core::getPathParamAsInt64(c, "transferID");
  if (!transferID) return c.AbortWithStatus(400);
  const int64_t fbID = core::RequestFoodbankID(c);
  auto wave = waveOfPath(c, fbID, *transferID);
  if (!wave) return;
  // Values are looked up by the wave's id, not by the transfer id from the path; the two are
  // different int64_t numbers and easy to confuse.
  auto values = getComplianceMetricValues_DB(fbID, wave->ID);
  if (!values) {
    logging::Error(c.Ctx(), "Failed to load compliance metric values", "error", values.error(), "fulfillmentID",
                   wave->ID, "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  c.JSON(200, *values);
}

void recordComplianceMetricValues_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto transferID = core::getPathParamAsInt64(c, "transferID");
  if (!transferID) return c.AbortWithStatus(400);
  auto body = bindBody<RecordComplianceMetricValuesRequest>(c);
  if (!body) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // Resolved after the body is bound, so a malformed body costs no database lookup.
  auto wave = waveOfPath(c, fbID, *transferID);
  if (!wave) return;
  // Hands over the full list from the body as a replacement, together with the volunteer who
  // recorded it. An empty list is passed on like another one.
  auto values = replaceCustomComplianceMetricValues_DB(fbID, wave->ID, v->ID, body->Values);
  if (!values) {
    if (abortForComplianceValuesError(c, values.error())) return;
    return abortWithError(c, 400, values.error().message);
  }
  logging::Info(c.Ctx(), "Compliance metric values recorded", "fulfillmentID", wave->ID, "fbID", fbID, "volunteerID",
                v->ID, "count", static_cast<int64_t>(body->Values.size()));
  c.JSON(200, *values);
}

void getRequestComplianceValues_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  const int64_t fbID = core::RequestFoodbankID(c);
  auto values = GetComplianceValuesForRequest_DB(fbID, *id);
  if (!values) {
    // An unknown request is told apart from a request that has no values: the first is 404, the
    // second is a normal answer.
    if (values.error().kind == ErrRequestNotFound.kind) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Failed to read request compliance values", "error", values.error(), "requestID", *id,
                   "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  c.JSON(200, *values);
}

void getComplianceAggregates_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto filter = getOptionalRequesterFilter(c);
  // The filter has two layers: a malformed one is an error and answered 400, an absent one is a
  // valid empty optional, which the check further down leaves out of the parameters.
  if (!filter) return abortWithError(c, 400, filter.error().message);
  ComplianceAggregateParams p;
  p.Period = c.Query("period").value_or("");
  if (*filter) {
    p.RequesterType = (*filter)->Type;
    p.RequesterID = (*filter)->ID;
  }
  const std::string from = c.Query("from").value_or("");
  const std::string to = c.Query("to").value_or("");
  // One of the two dates is enough to enter. With neither, the time zone isn't looked up and both
  // bounds keep their defaults.
  if (!from.empty() || !to.empty()) {
    const locationName loc = foodbankLocationName(fbID);
    if (loc.Err) {
      logging::Error(c.Ctx(), "Failed to resolve foodbank timezone", "error", *loc.Err, "fbID", fbID);
      return c.AbortWithStatus(500);
    }
    // Days are taken in the food bank's zone, because a calendar day starts at different Unix
    // times in different zones: midnight at UTC+2 is 7200 seconds before midnight UTC.
    auto bounds = dayBoundsInLocation(from, to, zoneOrUTC(loc.Name));
    if (!bounds) return abortWithError(c, 400, bounds.error().message);
    p.FromUnix = bounds->From;
    p.ToUnix = bounds->To;
  }
  // p is moved from here and must not be read afterwards.
  auto result = GetComplianceAggregates_DB(fbID, std::move(p));
  if (!result) {
    // The period was passed on as text without a check in this handler, so parameters the
    // operation refuses come back as this kind and are answered 400 with its message.
    if (result.error().kind == ErrInvalidRequestListParams.kind) return abortWithError(c, 400, result.error().message);
    logging::Error(c.Ctx(), "Failed to aggregate compliance values", "error", result.error(), "fbID", fbID);
    return c.AbortWithStatus(500);
  }
  c.JSON(200, *result);
}

}  // namespace partners
