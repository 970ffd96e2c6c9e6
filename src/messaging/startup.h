#pragma once
#include "base/error.h"
#include "observability/logging/logging.h"

namespace messaging {

// Reads the web-push settings; never fails.
void InitPushService();
// Re-runs the e-mail delivery of alert events with deliveries still pending.
void retryStuckAlertEmailDeliveries();
// Creates in SES every template under templates/AmazonSES that SES lacks.
base::Status UploadEmailTemplatesToAWS();
// Logs alert types whose SES template is missing.
void auditAlertTemplates(const logging::Context& ctx);

}  // namespace messaging
