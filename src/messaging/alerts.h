#pragma once
// Alerts: how any subsystem raises one (FireAlert), the alert tables' shared operations, the e-mail
// and push workers of an event, and the unfilled-shift check of the scheduler.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace messaging {

struct FireAlertParams {
  int64_t FoodbankID = 0;
  std::string AlertTypeName;
  std::string RefType;  // "" for none
  int64_t RefID = 0;    // 0 for none
  std::optional<nlohmann::json> Context;  // a map, stored with its keys sorted; absent: stored as "null"
  std::vector<int64_t> ExcludeVolunteerIDs;
  int CooldownHours = -1;  // < 0 none; 0 once per reference; n once per n hours (RefID != 0 only)
};

// Never fails towards the caller; every failure is logged.
void FireAlert(const FireAlertParams& p);

struct alertTypeRecord {
  int64_t ID = 0;
  int64_t CategoryID = 0;
  std::string SESTemplateName;
};

struct alertRecipient {
  int64_t VolunteerID = 0;
  std::string DeliveryMethod;  // "EMAIL" or "PUSH"
  bool operator==(const alertRecipient&) const = default;
};

base::Result<alertTypeRecord> getAlertTypeByName(const std::string& name);
base::Result<bool> alertEventExists(int64_t fbID, int64_t alertTypeID, const std::string& refType, int64_t refID,
                                    int cooldownHours);
base::Result<int64_t> insertAlertEvent(int64_t fbID, int64_t alertTypeID, const std::string& refType, int64_t refID,
                                       const std::string& contextJSON);
base::Result<std::vector<alertRecipient>> resolveAlertRecipients(int64_t fbID, int64_t alertTypeID);
base::Result<std::vector<int64_t>> getActiveVolunteerIDsForFoodbank(int64_t fbID);
base::Result<std::vector<int64_t>> getVolunteerIDsForGroup(int64_t groupID);
base::Result<std::vector<int64_t>> filterByNotificationCategory(const std::vector<int64_t>& volunteerIDs, int64_t fbID,
                                                                int64_t categoryID);

// The workers of one event; each claims a delivery before sending it.
void processAlertEmailDeliveries(int64_t eventID);
void processAlertPushDeliveries(int64_t eventID);

// Runs the unfilled-shift check of every food bank, each under its own lock.
void CheckUnfilledShiftAlerts();

}  // namespace messaging
