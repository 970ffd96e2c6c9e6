#include "messaging/startup.h"

namespace messaging {

// E-mail, alerts and web push arrive with the messaging subsystem.
void InitPushService() {}
void retryStuckAlertEmailDeliveries() {}
base::Status UploadEmailTemplatesToAWS() { return {}; }
void auditAlertTemplates(const logging::Context&) {}

}  // namespace messaging
