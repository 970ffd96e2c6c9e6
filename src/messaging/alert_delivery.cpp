// The e-mail worker of an alert event: each pending e-mail delivery is claimed, sent with the alert
// type's stored SES template (at most 3 attempts, 200 ms between SES calls of one run) and marked
// SENT or FAILED. At start every event with e-mail deliveries still pending is run again.
#include <thread>

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "messaging/alert_internal.h"
#include "messaging/alerts.h"
#include "messaging/email_transport.h"
#include "messaging/startup.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

logging::Context bg() { return logging::Context::Background(); }

// The template name is read through the event's alert type and not stored with the event, so each
// run uses the name the type has at that moment.
constexpr std::string_view kSelectEventInfo =
    "SELECT t.ses_template_name, e.context_json FROM alert_events e JOIN alert_types t ON t.id = e.alert_type_id "
    "WHERE e.id = ?";
// A row is pending when no worker holds it: PENDING, or claimed by a worker that died.
constexpr std::string_view kPendingCondition =
    "(d.status = 'PENDING' OR (d.status = 'SENDING' AND d.claimed_at < UTC_TIMESTAMP() - INTERVAL 15 MINUTE))";
// The pending test and the change are one UPDATE, so when two workers go for the same row, the
// second finds it SENDING with a fresh claimed_at and changes nothing. The rule is
// kPendingCondition without the d. prefix, and kSelectStuckEvents repeats it: the three must stay
// alike. A row claimed at 10:00:00 can be taken over only after 10:15:00.
constexpr std::string_view kClaimDelivery =
    "UPDATE alert_event_deliveries SET status = 'SENDING', claimed_at = UTC_TIMESTAMP() WHERE id = ? AND "
    "(status = 'PENDING' OR (status = 'SENDING' AND claimed_at < UTC_TIMESTAMP() - INTERVAL 15 MINUTE))";
constexpr std::string_view kMarkSent =
    "UPDATE alert_event_deliveries SET status = 'SENT', sent_at = UTC_TIMESTAMP() WHERE id = ?";
// FAILED does not meet the pending condition, so neither a later run nor the start-up pass picks
// the row up again.
constexpr std::string_view kMarkFailed =
    "UPDATE alert_event_deliveries SET status = 'FAILED', error_message = ? WHERE id = ?";
// One run handles the pending e-mails of a whole event, hence DISTINCT. The volunteer's account is
// not looked at here, so an event can be listed and then load no deliveries.
constexpr std::string_view kSelectStuckEvents =
    "SELECT DISTINCT alert_event_id FROM alert_event_deliveries WHERE delivery_method = 'EMAIL' AND "
    "(status = 'PENDING' OR (status = 'SENDING' AND claimed_at < UTC_TIMESTAMP() - INTERVAL 15 MINUTE))";

}  // namespace

base::Result<alertEventInfo> loadAlertEventInfo(int64_t eventID) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error().Wrap(fmt::format("loadAlertEventInfo {}: ", eventID)));
  alertEventInfo info;
  if (auto st = (*db)->QueryRow(kSelectEventInfo, eventID).Scan(info.SESTemplateName, info.ContextJSON); !st) {
    return base::Fail(st.error().Wrap(fmt::format("loadAlertEventInfo {}: ", eventID)));
  }
  return info;
}

// The account is checked again at sending time, so a volunteer deactivated after the alert was
// raised is left out; the e-mail switch counts only for method "EMAIL". Rows left out this way
// keep their status. The list is a snapshot: claimAlertDelivery decides whether a row is still
// free.
base::Result<std::vector<alertDeliveryRecord>> loadPendingAlertDeliveries(int64_t eventID, const std::string& method) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // Only fixed SQL text goes into the {} slots; the event id and the method are bound as
  // parameters.
  std::string sql = fmt::format(
      "SELECT d.id, d.volunteer_id, v.FirstName, v.LastName, v.email, d.context_json FROM alert_event_deliveries d "
      "JOIN volunteer v ON v.id = d.volunteer_id WHERE d.alert_event_id = ? AND d.delivery_method = ? AND {} "
      "AND v.isActive = 1{}",
      kPendingCondition, method == "EMAIL" ? " AND v.emailAlertsEnabled = 1" : "");
  auto rows = (*db)->Query(sql, eventID, method);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<alertDeliveryRecord> {
    alertDeliveryRecord r;
    std::string first, last;
    if (auto st = row.Scan(r.ID, r.VolunteerID, first, last, r.Email, r.DeliveryContextJSON); !st) {
      return base::Fail(st.error());
    }
    r.VolunteerName = first + " " + last;
    return r;
  });
}

base::Result<bool> claimAlertDelivery(int64_t deliveryID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kClaimDelivery, deliveryID);
  if (!res) return base::Fail(res.error());
  // False is not an error: by the time of the update the row was finished or freshly claimed by
  // another worker.
  return res->rowsAffected == 1;
}

base::Status markAlertDeliverySent(int64_t deliveryID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kMarkSent, deliveryID); !res) return base::Fail(res.error());
  return {};
}

base::Status markAlertDeliveryFailed(int64_t deliveryID, const std::string& message) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kMarkFailed, message, deliveryID); !res) return base::Fail(res.error());
  return {};
}

// Nothing is returned to the caller; failures end up in the log and in the rows. SES, the event
// and the template are checked before the first claim, so an early return leaves the rows as they
// were and a later start-up pass can still send them.
void processAlertEmailDeliveries(int64_t eventID) {
  if (!IsUsingAmazonSES()) {
    logging::Error(bg(), "processAlertEmailDeliveries: SES not configured, skipping alert email delivery", "module",
                   "alerts", "alert_event_id", eventID);
    return;
  }
  auto info = loadAlertEventInfo(eventID);
  if (!info) {
    logging::Error(bg(), "processAlertEmailDeliveries: failed to load alert event info", "module", "alerts",
                   "alert_event_id", eventID, "error", info.error());
    return;
  }
  if (!IsTemplateInSES(info->SESTemplateName)) {
    logging::Error(bg(), "processAlertEmailDeliveries: SES template not found", "module", "alerts", "template",
                   info->SESTemplateName, "alert_event_id", eventID);
    return;
  }
  auto deliveries = loadPendingAlertDeliveries(eventID, "EMAIL");
  if (!deliveries) {
    logging::Error(bg(), "processAlertEmailDeliveries: failed to load pending deliveries", "module", "alerts",
                   "alert_event_id", eventID, "error", deliveries.error());
    return;
  }
  if (deliveries->empty()) {
    logging::Info(bg(), "processAlertEmailDeliveries: no pending email deliveries", "module", "alerts",
                  "alert_event_id", eventID);
    return;
  }
  logging::Info(bg(), "processAlertEmailDeliveries: processing deliveries", "module", "alerts", "alert_event_id",
                eventID, "count", static_cast<int64_t>(deliveries->size()));
  // Declared outside the loop so that the 200 ms gap also holds between the last attempt of one
  // delivery and the first of the next. It is empty until the first SES call, which therefore does
  // not wait.
  std::optional<std::chrono::steady_clock::time_point> lastCall;
  int64_t sent = 0, failed = 0;
  // Rows are claimed one at a time, just before sending. Claiming the whole list first would start
  // the 15 minutes for rows still waiting their turn, and another worker could take those over.
  for (const auto& d : *deliveries) {
    // Another worker (the start-up pass of another instance) may hold or have sent it already.
    auto claimed = claimAlertDelivery(d.ID);
    if (!claimed) {
      logging::Error(bg(), "processAlertEmailDeliveries: failed to claim delivery", "module", "alerts", "delivery_id",
                     d.ID, "error", claimed.error());
      continue;
    }
    // Skipped rows count neither as sent nor as failed, so the final totals can add up to less
    // than the logged count.
    if (!*claimed) continue;
    const std::string& data = d.DeliveryContextJSON ? *d.DeliveryContextJSON : info->ContextJSON;
    std::optional<base::Error> lastErr;
    bool ok = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The pause grows with the attempt: none before the first, 1 s before the second, 2 s before
      // the third.
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(attempt));
      if (lastCall) {
        auto since = std::chrono::steady_clock::now() - *lastCall;
        // Sleeps only for the rest of the gap: 150 ms after the last call it waits 50 ms, and
        // after a retry pause of 1 s not at all.
        if (since < std::chrono::milliseconds(200)) std::this_thread::sleep_for(std::chrono::milliseconds(200) - since);
      }
      // Taken before the call, so the gap runs from start to start and a call that lasts 300 ms
      // causes no further wait.
      lastCall = std::chrono::steady_clock::now();
      auto st = SendEmailTemplate(d.VolunteerName, d.Email, info->SESTemplateName, data);
      if (st) {
        ok = true;
        break;
      }
      lastErr = st.error();
      logging::Warn(bg(), "alertDelivery: SES attempt failed", "module", "alerts", "attempt",
                    static_cast<int64_t>(attempt + 1), "max_attempts", int64_t{3}, "delivery_id", d.ID, "volunteer_id",
                    d.VolunteerID, "email", d.Email, "error", st.error());
    }
    if (ok) {
      logging::Info(bg(), "alertDelivery: email sent", "module", "alerts", "delivery_id", d.ID, "volunteer_id",
                    d.VolunteerID, "email", d.Email);
      // A failure here is only logged, and the mail still counts as sent. The row stays SENDING,
      // which makes it pending again after 15 minutes.
      if (auto st = markAlertDeliverySent(d.ID); !st) {
        logging::Error(bg(), "processAlertEmailDeliveries: failed to mark delivery SENT", "module", "alerts",
                       "delivery_id", d.ID, "error", st.error());
      }
      ++sent;
    } else {
      // Only the error of the last attempt is stored in the row; the earlier ones are found in the
      // warnings above.
      if (auto st = markAlertDeliveryFailed(d.ID, lastErr ? lastErr->message : ""); !st) {
        logging::Error(bg(), "processAlertEmailDeliveries: failed to mark delivery FAILED", "module", "alerts",
                       "delivery_id", d.ID, "error", st.error());
      }
      ++failed;
    }
  }
  logging::Info(bg(), "processAlertEmailDeliveries: complete", "module", "alerts", "alert_event_id", eventID, "sent",
                sent, "failed", failed);
}

// Runs the events one after another on the calling thread and returns when the last is done,
// including the pauses between attempts. An event that fails is logged by its own run and does not
// stop the others.
void retryStuckAlertEmailDeliveries() {
  auto db = database::GetDB(true);
  if (!db) {
    logging::Error(bg(), "retryStuckAlertEmailDeliveries: failed to get DB", "module", "alerts", "error", db.error());
    return;
  }
  auto rows = (*db)->Query(kSelectStuckEvents);
  if (!rows) {
    logging::Error(bg(), "retryStuckAlertEmailDeliveries: failed to query stuck deliveries", "module", "alerts",
                   "error", rows.error());
    return;
  }
  // The ids are read into a list before any sending starts, so the slow sends do not run while the
  // result is being read.
  auto events = database::ScanIDs(*rows);
  if (!events) {
    logging::Error(bg(), "retryStuckAlertEmailDeliveries: scan error", "module", "alerts", "error", events.error());
    return;
  }
  if (events->empty()) return;
  logging::Info(bg(), "retryStuckAlertEmailDeliveries: retrying stuck email deliveries", "module", "alerts",
                "event_count", static_cast<int64_t>(events->size()));
  for (auto id : *events) processAlertEmailDeliveries(id);
}

}  // namespace messaging
