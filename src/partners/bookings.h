#pragma once
// Pickup bookings: one dated occurrence of a weekly pickup slot for one approved request. A
// request has at most one BOOKED booking; the callers that end it hold the request's row lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
class rowScanner;
}  // namespace database

namespace partners {

inline constexpr std::string_view kBookingBooked = "BOOKED";
inline constexpr std::string_view kBookingCompleted = "COMPLETED";
inline constexpr std::string_view kBookingCancelled = "CANCELLED";

inline constexpr std::string_view kBookingCancelPartner = "PARTNER";
inline constexpr std::string_view kBookingCancelCascadeCancel = "CASCADE_CANCEL";
inline constexpr std::string_view kBookingCancelCascadeExpire = "CASCADE_EXPIRE";
inline constexpr std::string_view kBookingCancelCascadeSuspend = "CASCADE_SUSPEND";
inline constexpr std::string_view kBookingCancelCascadeDemote = "CASCADE_DEMOTE";

struct PickupBooking {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  int64_t RequestID = 0;
  int64_t PickupSlotID = 0;
  std::string PickupDate;  // YYYY-MM-DD
  int64_t Pickups = 0;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> CancelledAt;
  std::optional<std::string> CancelledReason;
};
void to_json(nlohmann::ordered_json& j, const PickupBooking& b);
base::Status scanBooking(database::rowScanner& row, PickupBooking& b);

base::Result<std::optional<PickupBooking>> getActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID);
base::Result<std::optional<PickupBooking>> getActiveBookingForRequest_DB(int64_t requestID);
// True when a BOOKED booking ended.
base::Result<bool> completeActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID, int64_t now);
base::Result<bool> cancelActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID, std::string_view reason,
                                                    int64_t now);

}  // namespace partners
