// The report generator's routes: claim a run, fetch its report description, report progress and
// the end. Every write is fenced by the attempt the generator was given.
#include "AdvancedReports/v2/routes/internal_api.h"

#include "AdvancedReports/v2/routes/request_bodies.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/internal_secret.h"
#include "core/request_params.h"

namespace AdvancedReportsV2 {

namespace {

// The run of ":runID", whatever its food bank; nullopt after the answer was given.
std::optional<ReportV2Run> loadRunFromPath(http::Context& c) {
  // pathID has already answered 400 when it gives nothing, so this only passes the empty result
  // on.
  auto id = pathID(c, "runID");
  if (!id) return std::nullopt;
  auto run = GetRunByID_DB(*id);
  if (!run) {
    if (run.error().Is(database::ErrNoRows.kind)) {
      c.AbortWithStatus(404);
    } else {
      core::AbortLogged(c, 500, "Error loading v2 run for internal API", "module", kModule, "run_id", *id, "error",
                        run.error());
    }
    return std::nullopt;
  }
  return std::move(*run);
}

// The defaults stand for fields that are absent or null: attempt and stage become 0, and an empty
// Terminal means a progress report that leaves the run open.
struct runStatusInternalRequest {
  int64_t Attempt = 0;
  int64_t Stage = 0;
  std::optional<std::string> Terminal;
  std::string ErrorMessage;
};

// Every refusal gives the same nullopt, which the handler turns into one 400 "invalid body";
// unlike loadRunFromPath, nothing is answered here.
std::optional<runStatusInternalRequest> readStatusRequest(http::Context& c) {
  auto body = bodyJSON(c);
  if (!body || !body->is_object()) return std::nullopt;
  runStatusInternalRequest r;
  const auto& j = *body;
  // Absent or null keeps the default and counts as success. Values such as 2.0 or "2" are refused.
  // The library also counts unsigned values as integers, so 9223372036854775808, one above
  // INT64_MAX, is refused before the conversion could turn it negative.
  auto intOf = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!intOf("attempt", r.Attempt) || !intOf("stage", r.Stage)) return std::nullopt;
  if (auto t = j.find("terminal"); t != j.end() && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    r.Terminal = t->get<std::string>();
  }
  // The limit counts bytes, not characters: 65535 bytes pass, while 65536 refuse the whole request
  // instead of cutting the message.
  if (auto e = j.find("error_message"); e != j.end() && !e->is_null()) {
    // The message is stored in a TEXT column.
    if (!e->is_string() || e->get_ref<const std::string&>().size() > 65535) return std::nullopt;
    r.ErrorMessage = e->get<std::string>();
  }
  return r;
}

// Rounds down to whole microseconds, so .1234567 of a second becomes .123456 and the result is
// never later than the clock reading.
TimePoint nowMicros() { return std::chrono::floor<std::chrono::microseconds>(base::Now()); }

}  // namespace

http::HandlerFunc requiresReportInternalSecret() {
  return core::RequireInternalSecret(
      {.envName = "REPORT_INTERNAL_API_SECRET",
       .notConfiguredLog = "Report internal API secret not configured; rejecting internal report request"});
}

// The generator follows this order: claim returns the attempt number, payload expects it as a
// query parameter, and status expects it in the body.
void RegisterInternalRoutes(http::RouterGroup& group) {
  group.POST("/runs/:runID/claim", claimRunInternal_HTTP);
  group.GET("/runs/:runID/payload", getRunPayloadInternal_HTTP);
  group.POST("/runs/:runID/status", postRunStatusInternal_HTTP);
}

void claimRunInternal_HTTP(http::Context& c) {
  auto run = loadRunFromPath(c);
  if (!run) return;
  // Only the two end states are turned away here; a run in any other state goes on to the guarded
  // update.
  if (run->Status == kRunSuccess || run->Status == kRunError) {
    return c.AbortWithStatusJSON(409, {{"error", "run is already terminal"}});
  }
  // The guard is the RetryCount read with the run. If a requeue changes it between that read and
  // this write, the update reports false and the caller gets 409 instead of a claim on an outdated
  // attempt. No message or end time is passed at this point.
  auto applied = UpdateRunStatusGuarded_DB(run->ID, run->RetryCount, kRunClaimed, std::nullopt, std::nullopt);
  if (!applied) {
    return core::AbortLogged(c, 500, "Error claiming v2 run", "module", kModule, "run_id", run->ID, "error",
                             applied.error());
  }
  if (!*applied) return c.AbortWithStatusJSON(409, {{"error", "run was requeued; claim a fresh queue entry"}});
  logging::Info(c.Ctx(), "V2 run claimed by report generator", "module", kModule, "run_id", run->ID, "attempt",
                run->RetryCount);
  // The number returned as "attempt" is the run's RetryCount, and later calls must send back this
  // same value.
  c.JSON(200, {{"run_id", run->ID}, {"attempt", run->RetryCount}});
}

void getRunPayloadInternal_HTTP(http::Context& c) {
  auto run = loadRunFromPath(c);
  if (!run) return;
  auto attempt = core::getQueryStrAsInt(c, "attempt");
  // An attempt that cannot be read and one that was not sent are separate results; both are
  // answered with 400.
  if (!attempt || !attempt->present) {
    return c.AbortWithStatusJSON(400, {{"error", "attempt query param is required"}});
  }
  if (attempt->value != run->RetryCount) return c.AbortWithStatusJSON(409, {{"error", "stale attempt"}});
  // The comparison above used a row loaded earlier. The touch tests the attempt again at the
  // write, so a run requeued in between still answers 409 and its payload is not assembled.
  auto touched = TouchRun_DB(run->ID, attempt->value);
  if (!touched) {
    return core::AbortLogged(c, 500, "Error touching v2 run for payload fetch", "module", kModule, "run_id", run->ID,
                             "error", touched.error());
  }
  if (!*touched) return c.AbortWithStatusJSON(409, {{"error", "stale attempt"}});
  // The food bank comes from the run itself, since this request carries none of its own.
  auto tmpl = GetFullTemplate_DB(run->TemplateID, run->FoodbankID);
  if (!tmpl) {
    return core::AbortLogged(c, 500, "Error loading template for v2 run payload", "module", kModule, "run_id", run->ID,
                             "template_id", run->TemplateID, "error", tmpl.error());
  }
  auto doc = AssembleTransportObject(c.Ctx(), *tmpl, *run);
  if (!doc) {
    return core::AbortLogged(c, 500, "Error assembling v2 run payload", "module", kModule, "run_id", run->ID, "error",
                             doc.error());
  }
  // The document is already JSON text and is sent as it stands, without another parse.
  c.Data(200, "application/json", *doc);
}

void postRunStatusInternal_HTTP(http::Context& c) {
  auto run = loadRunFromPath(c);
  if (!run) return;
  auto req = readStatusRequest(c);
  if (!req) return c.AbortWithStatusJSON(400, {{"error", "invalid body"}});
  // An unknown word is refused before the first write, so such a request leaves the stage
  // untouched.
  if (req->Terminal && *req->Terminal != "success" && *req->Terminal != "error") {
    return c.AbortWithStatusJSON(400, {{"error", "terminal must be \"success\", \"error\", or null"}});
  }
  // The stage is written for progress and final reports alike, and this is the first test of the
  // attempt. A body without a stage passes 0.
  auto staged = UpdateRunStage_DB(run->ID, req->Attempt, req->Stage);
  if (!staged) {
    return core::AbortLogged(c, 500, "Error recording v2 run stage", "module", kModule, "run_id", run->ID, "error",
                             staged.error());
  }
  if (!*staged) return c.AbortWithStatusJSON(409, {{"error", "stale attempt"}});
  if (!req->Terminal) return c.JSON(200, {{"run_id", run->ID}});
  const bool failed = *req->Terminal == "error";
  std::optional<std::string> message;
  if (failed) {
    // A failed run always gets a message, with a general one filling in for an empty text. On
    // success any error_message sent is dropped.
    message = req->ErrorMessage.empty() ? std::string("report generator reported an unspecified error")
                                        : req->ErrorMessage;
  }
  // The attempt is tested a second time because the run may have been requeued since the stage was
  // written. Then the stage call succeeded, but this one reports false and the run is not closed.
  auto applied = UpdateRunStatusGuarded_DB(run->ID, req->Attempt, failed ? kRunError : kRunSuccess, message,
                                           nowMicros());
  if (!applied) {
    return core::AbortLogged(c, 500, "Error finalizing v2 run status", "module", kModule, "run_id", run->ID, "error",
                             applied.error());
  }
  if (!*applied) return c.AbortWithStatusJSON(409, {{"error", "stale attempt"}});
  // Mail goes out only after the guarded update was applied, so a report from a stale attempt
  // sends none.
  emailV2RunAsync(run->ID, failed);
  logging::Info(c.Ctx(), "V2 run finalized by report generator", "module", kModule, "run_id", run->ID, "terminal",
                *req->Terminal, "attempt", req->Attempt);
  c.JSON(200, {{"run_id", run->ID}});
}

}  // namespace AdvancedReportsV2
