#pragma once
// Shared by the e-mail and push workers of an alert event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace messaging {

struct alertEventInfo {
  std::string SESTemplateName;
  std::string ContextJSON;
};

struct alertDeliveryRecord {
  int64_t ID = 0;
  int64_t VolunteerID = 0;
  std::string VolunteerName;
  std::string Email;
  std::optional<std::string> DeliveryContextJSON;
};

base::Result<alertEventInfo> loadAlertEventInfo(int64_t eventID);
base::Result<std::vector<alertDeliveryRecord>> loadPendingAlertDeliveries(int64_t eventID, const std::string& method);
// True when this worker took the row (a conditional update from pending to SENDING).
base::Result<bool> claimAlertDelivery(int64_t deliveryID);
base::Status markAlertDeliverySent(int64_t deliveryID);
base::Status markAlertDeliveryFailed(int64_t deliveryID, const std::string& message);

}  // namespace messaging
