#pragma once
// The digests of a committed shift change: one e-mail per affected person and operation, claimed
// once across instances in Redis, through SES when it holds the template and SMTP otherwise, with
// a visibility row per outcome.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/email_transport.h"
#include "observability/logging/logging.h"
#include "shiftPlanning/shiftPlanning.h"

namespace foodbanks {
struct FoodBank;
}

namespace shiftPlanning {

struct ShiftChangeItem {
  bool Moved = false;
  bool Updated = false;
  std::string Status;
  std::string Role;
  std::string When;
  std::string NewWhen;
  std::string Reason;
};

struct ShiftChangesDigestData {
  std::string Name;
  std::string FoodBank;
  std::string Subject;
  std::vector<ShiftChangeItem> Changes;
  std::string MyShiftsURL;
  std::string UnsubscribeURL;
};

struct ReinstatedShiftItem {
  std::string Role;
  std::string When;
};

struct ShiftReinstatedDigestData {
  std::string Name;
  std::string FoodBank;
  std::string Subject;
  std::vector<ReinstatedShiftItem> Shifts;
  std::string MyShiftsURL;
  std::string UnsubscribeURL;
};

using shiftDigestData = std::variant<ShiftChangesDigestData, ShiftReinstatedDigestData>;
// The SES form: the JSON keys the stored templates read.
nlohmann::ordered_json digestJSON(const shiftDigestData& d);
// The SMTP form: the record's field names, which the template files read.
nlohmann::ordered_json digestRecordFields(const shiftDigestData& d);

struct shiftDigest {
  shiftPlanPerson Person;
  int64_t RefShiftID = 0;
  ShiftChangesDigestData Data;
  int64_t ChangedCount = 0;
};

struct reinstatedDigest {
  std::string Key;
  int64_t VolunteerID = 0;
  int64_t AnonID = 0;
  int64_t RefShiftID = 0;
  ShiftReinstatedDigestData Data;
};

// Entry points, each run in a background task after the change committed.
void notifyShiftDeletion(const std::string& planID, shifts::Shift source, const ShiftDeletePlan& plan);
void notifyShiftUpdate(const std::string& planID, shifts::Shift source, const ShiftUpdatePlan& plan);
int sendShiftReinstatedDigests(const logging::Context& ctx, const std::string& operationID,
                               const foodbanks::FoodBank& fb, const std::vector<reinstatedShift>& shifts, int64_t now);
// Loads the food bank when the source has none, then sends under a fresh operation id.
void notifyShiftsReinstated(shifts::Shift source, const std::vector<reinstatedShift>& shifts, int64_t now);

std::vector<shiftDigest> buildShiftChangeDigests(const ShiftDeletePlan& plan, const std::string& foodbankName,
                                                 const date::time_zone* zone);
std::vector<shiftDigest> buildShiftUpdateDigests(const ShiftUpdatePlan& plan, const std::string& foodbankName,
                                                 const date::time_zone* zone);
std::vector<reinstatedDigest> buildReinstatedDigests(const std::vector<reinstatedShift>& shifts,
                                                     const std::string& foodbankName, const date::time_zone* zone,
                                                     int64_t now);

bool claimShiftEmailOnce(const logging::Context& ctx, std::string_view keyFormat, const std::string& idPart);
void releaseShiftEmailClaim(const logging::Context& ctx, std::string_view keyFormat, const std::string& idPart);

std::string shiftEmailSenderName(const foodbanks::FoodBank& fb);
std::string shiftEmailReplyTo(const foodbanks::FoodBank& fb);

// Sends one digest e-mail; an address blank after trimming sends nothing.
base::Status deliverShiftChangeEmail(const std::string& templateName, const std::string& recipientName,
                                     const std::string& recipientAddress, const foodbanks::FoodBank& fb,
                                     const std::string& subject, const shiftDigestData& data,
                                     const std::vector<messaging::EmailHeader>& headers);
using ShiftChangeEmailSender =
    std::function<base::Status(const std::string& templateName, const std::string& recipientName,
                               const std::string& recipientAddress, const foodbanks::FoodBank& fb,
                               const std::string& subject, const shiftDigestData& data,
                               const std::vector<messaging::EmailHeader>& headers)>;
// Every digest goes out through this; tests replace it to record the digests.
extern ShiftChangeEmailSender sendShiftChangeEmail;

}  // namespace shiftPlanning
