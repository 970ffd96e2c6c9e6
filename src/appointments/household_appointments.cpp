// Household fulfilment fields and members' appointments. Appointments are not stored yet, so a
// deleted member never has an open one.
#include "appointments/household_appointments.h"

#include <fmt/format.h>

#include "database/database.h"

namespace appointments {
namespace {
bool oneOf(const std::string& v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}
}  // namespace

constexpr std::string_view kSelectFulfillment =
    "SELECT fulfillment_mode, pickup_appointment_mode, delivery_appointment_mode FROM family WHERE id = ?";

base::Status fillMissingFulfillmentFields(database::querier& q, int64_t familyID, std::string& fulfillmentMode,
                                          std::string& pickupMode, std::string& deliveryMode) {
  if (!fulfillmentMode.empty() && !pickupMode.empty() && !deliveryMode.empty()) return {};
  std::string f, p, d;
  auto st = q.QueryRow(kSelectFulfillment, familyID).Scan(f, p, d);
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return st;
  if (st) {
    if (fulfillmentMode.empty()) fulfillmentMode = f;
    if (pickupMode.empty()) pickupMode = p;
    if (deliveryMode.empty()) deliveryMode = d;
  }
  if (!oneOf(fulfillmentMode, {"pickup_only", "delivery_only", "client_choice"})) fulfillmentMode = "pickup_only";
  if (!oneOf(pickupMode, {"inherit", "never", "optional", "required"})) pickupMode = "inherit";
  if (!oneOf(deliveryMode, {"inherit", "never", "optional", "required"})) deliveryMode = "inherit";
  return {};
}

std::optional<appointmentFieldError> ValidateFulfillmentFields(const std::string& fulfillmentMode, const std::string& pickupMode,
                                                    const std::string& deliveryMode) {
  if (!fulfillmentMode.empty() && !oneOf(fulfillmentMode, {"pickup_only", "delivery_only", "client_choice"})) {
    return appointmentFieldError{"fulfillment_mode", "must be pickup_only, delivery_only or client_choice"};
  }
  if (!pickupMode.empty() && !oneOf(pickupMode, {"inherit", "required", "optional", "never"})) {
    return appointmentFieldError{"pickup_appointment_mode", "must be inherit, required, optional or never"};
  }
  if (!deliveryMode.empty() && !oneOf(deliveryMode, {"inherit", "required", "optional", "never"})) {
    return appointmentFieldError{"delivery_appointment_mode", "must be inherit, required, optional or never"};
  }
  return std::nullopt;
}

base::Result<std::optional<AppointmentDeletionOutcome>> HandleAppointmentsForDeletedMembers(
    database::Tx&, int64_t, int64_t, const std::vector<int64_t>&, const std::string& handling, int64_t,
    int64_t survivingFamilyID) {
  if (handling != "cancel" && handling != "transfer") {
    return base::Fail(fmt::format("unknown appointment handling {}", handling));
  }
  if (handling == "transfer" && survivingFamilyID <= 0) return base::Fail(ErrNoHouseholdToTransferTo);
  return std::optional<AppointmentDeletionOutcome>{};
}

void NotifyAppointmentDeletionOutcome(int64_t, const std::optional<AppointmentDeletionOutcome>&) {}

std::string describeAppointmentHandlingForAudit(const std::optional<AppointmentDeletionOutcome>& outcome) {
  if (!outcome || (outcome->Cancelled.empty() && outcome->Transferred.empty())) return "";
  std::vector<int64_t> ids;
  for (const auto& a : outcome->Cancelled) ids.push_back(a.ID);
  for (const auto& a : outcome->Transferred) ids.push_back(a.ID);
  return fmt::format(" appointment_handling={} appointments=[{}]", outcome->Handling, fmt::join(ids, ","));
}

}  // namespace appointments
