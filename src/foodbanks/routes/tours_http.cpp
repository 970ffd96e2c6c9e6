// The signed-in volunteer's guided-tour results.
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/routes/routes.h"
#include "foodbanks/tours.h"
#include "http/http.h"

namespace foodbanks {

namespace {

// Both tour handlers get their volunteer from the request context here, never from the path or the
// body. The id is 0 when the context holds none.
int64_t tourVolunteerID(const http::Context& c) {
  auto id = core::getContextObject<int64_t>(c, "volunteerID");
  return id ? *id : 0;
}

struct TourResultRequest {
  // Any string gets through the parse; the handler checks for the two accepted values afterwards.
  std::string status;
  // Zero is only the starting value, since a successful parse always leaves 1 or more.
  int64_t version = 0;
};

// The body's own parse or validation error text on failure.
base::Result<TourResultRequest> parseTourResult(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return base::Fail(body.error());
  if (!body->is_object()) return base::Fail("body must be a JSON object");
  TourResultRequest r;
  // Status is checked before version, so a body lacking both is told only that status is required.
  auto status = body->find("status");
  if (status == body->end() || status->is_null()) return base::Fail("status is required");
  if (!status->is_string()) return base::Fail("status must be a string");
  r.status = status->get<std::string>();
  auto version = body->find("version");
  if (version == body->end() || version->is_null()) return base::Fail("version is required");
  // Tests the JSON type, not the value: 2 passes, while 2.0 and "2" are refused.
  if (!version->is_number_integer()) return base::Fail("version must be an integer");
  try {
    r.version = http::intValue<int32_t>(*version, "version");  // both version columns are INT
  } catch (const std::exception& e) {
    // The conversion reports failure by throwing. Catching it here turns it into an ordinary
    // error, so the handler has one failure path and answers with a 400.
    return base::Fail(e.what());
  }
  // Zero and negative numbers are valid 32-bit integers and survive the conversion, so they need a
  // check of their own.
  if (r.version < 1) return base::Fail("version must be at least 1");
  return r;
}

}  // namespace

void getMyTourProgress_HTTP(http::Context& c) {
  const int64_t volunteerID = tourVolunteerID(c);
  auto results = listVolunteerTourResults_DB(volunteerID);
  if (!results) {
    return core::AbortLogged(c, 500, "Failed to list tour progress", "error", results.error(), "volunteer_id",
                             volunteerID);
  }
  c.JSON(200, nlohmann::ordered_json(*results));
}

void recordMyTourResult_HTTP(http::Context& c) {
  // The key is tested before the body is parsed, so a request with both wrong hears about the key.
  const std::string key = c.Param("tourKey");
  // A key that is not UTF-8 text cannot be stored either.
  if (key.empty() || key.size() > 64 || !http::isValidUTF8(key)) {
    c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", ErrInvalidTourKey.message}});
    return;
  }
  auto req = parseTourResult(c);
  if (!req) {
    c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", req.error().message}});
    return;
  }
  // The comparison is exact and case-sensitive: "Completed" gets a 400.
  if (req->status != "completed" && req->status != "skipped") {
    c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", ErrInvalidTourStatus.message}});
    return;
  }
  const int64_t volunteerID = tourVolunteerID(c);
  // Reached only with a checked key, status and version. On success the answer is an empty 204, so
  // a client wanting the stored result reads it from the progress route.
  if (auto st = recordVolunteerTourResult_DB(volunteerID, key, req->version, req->status); !st) {
    return core::AbortLogged(c, 500, "Failed to record tour result", "error", st.error(), "volunteer_id", volunteerID,
                             "tour_key", key, "status", req->status);
  }
  c.Status(204);
}

}  // namespace foodbanks
