// The schedule routes of a template.
#include "AdvancedReports/v2/routes/request_bodies.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "http/bind.h"

namespace AdvancedReportsV2 {

namespace {

// The body of a create or change; fields left out are stored as absent. The due time is not set.
base::Result<CronWrite> readCronRequest(const nlohmann::ordered_json& j) {
  // On a list or a string, find would simply report each key as missing, so [] would pass as a
  // body with no fields set.
  if (!j.is_object()) return base::Fail("the body must be a JSON object");
  CronWrite w;
  if (auto e = j.find("cron_expression"); e != j.end()) {
    auto expr = decodeCronExpression(*e);
    if (!expr) return base::Fail(expr.error());
    w.Expression = std::move(*expr);
  } else {
    // A missing expression is not refused here; readCronBody hands this value to calculateNextRun,
    // which decides whether it is acceptable.
    w.Expression = CronExpressionV2{"", "", "", "", ""};
  }
  // Each key is paired with the field it fills. Leaving the key out keeps the field absent, but an
  // explicit null is dumped like any other value and stored as the four characters null.
  for (auto [key, out] : {std::pair<const char*, std::optional<std::string>*>{"time_range", &w.TimeRange},
                          {"email_list", &w.EmailList}}) {
    if (auto it = j.find(key); it != j.end()) {
      auto text = jsonColumnText(*it, key);
      if (!text) return base::Fail(text.error());
      *out = std::move(*text);
    }
  }
  // The http readers refuse by throwing; catching that here gives the caller one kind of failure
  // to handle, an error value.
  try {
    w.Public = http::boolField(j, "public");
    w.Enabled = http::boolField(j, "enabled");
    w.EmailSubject = http::textField(j, "email_subject", http::kTextColumn);
    w.EmailBody = http::textField(j, "email_body", http::kTextColumn);
  } catch (const http::BindError& e) {
    return base::Fail(e.what());
  }
  return w;
}

// Reads the body and computes its first due time; false when a refusal was answered.
bool readCronBody(http::Context& c, int64_t fbID, CronWrite& out) {
  // Each failing step answers 400 itself, so a caller that gets false must return without writing
  // to the response again. The out argument is assigned only after all steps have passed.
  auto body = bodyJSON(c);
  if (!body) {
    c.AbortWithStatusJSON(400, {{"error", body.error().message}});
    return false;
  }
  auto w = readCronRequest(*body);
  if (!w) {
    c.AbortWithStatusJSON(400, {{"error", w.error().message}});
    return false;
  }
  // The expression is evaluated in the food bank's zone, so its hours mean local hours there. This
  // call also serves as the check of the expression.
  auto next = calculateNextRun(foodbankZone(fbID), w->Expression);
  if (!next) {
    c.AbortWithStatusJSON(400, {{"error", "invalid cron_expression: " + next.error().message}});
    return false;
  }
  // Create and update both come through here, so the due time is worked out again on each update,
  // even when only the email text changed.
  w->NextRun = *next;
  out = std::move(*w);
  return true;
}

}  // namespace

void CreateCron_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The template is loaded only to confirm that this food bank has it; its content is not used.
  // Doing this first means an unknown template answers 404 before the body is read.
  if (auto t = GetFullTemplate_DB(*id, fbID); !t) {
    if (isNotFound(t.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error loading template for cron create", "module", kModule, "template_id", *id,
                             "error", t.error());
  }
  CronWrite w;
  if (!readCronBody(c, fbID, w)) return;
  auto volunteer = core::RequestVolunteerID(c);
  if (!volunteer) return c.AbortWithStatus(400);
  auto cron = CreateCron_DB(*id, fbID, *volunteer, w);
  if (!cron) {
    return core::AbortLogged(c, 500, "Error creating v2 cron", "module", kModule, "template_id", *id, "error",
                             cron.error());
  }
  c.JSON(201, cronJSON(*cron));
}

void ListCrons_HTTP(http::Context& c) {
  auto id = pathID(c, "id");
  if (!id) return;
  auto list = ListCronsForTemplate_DB(*id, core::RequestFoodbankID(c));
  if (!list) {
    return core::AbortLogged(c, 500, "Error listing v2 crons", "module", kModule, "template_id", *id, "error",
                             list.error());
  }
  // A default JSON value would be null, so starting from an array makes a template without
  // schedules answer [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& cron : *list) out.push_back(cronJSON(cron));
  c.JSON(200, out);
}

void UpdateCron_HTTP(http::Context& c) {
  auto cronID = pathID(c, "cronID");
  if (!cronID) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  CronWrite w;
  if (!readCronBody(c, fbID, w)) return;
  if (auto st = UpdateCron_DB(*cronID, fbID, w); !st) {
    if (isNotFound(st.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error updating v2 cron", "module", kModule, "cron_id", *cronID, "error",
                             st.error());
  }
  // The answer is built from the row read back, not from the request. The 404 case was settled by
  // the update, so a failure to load here counts as a server error.
  auto cron = GetCron_DB(*cronID, fbID);
  if (!cron) {
    return core::AbortLogged(c, 500, "Error reloading v2 cron after update", "module", kModule, "cron_id", *cronID,
                             "error", cron.error());
  }
  c.JSON(200, cronJSON(*cron));
}

void DeleteCron_HTTP(http::Context& c) {
  auto cronID = pathID(c, "cronID");
  if (!cronID) return;
  if (auto st = DeleteCron_DB(*cronID, core::RequestFoodbankID(c)); !st) {
    if (isNotFound(st.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error deleting v2 cron", "module", kModule, "cron_id", *cronID, "error",
                             st.error());
  }
  // Success is answered with the status alone; there is no row left to return.
  c.Status(204);
}

}  // namespace AdvancedReportsV2
