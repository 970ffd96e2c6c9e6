#pragma once
// The live-queue snapshot for lobby displays: who is served, who waits (by day code, never by
// name) and an expected visit length per type, built from the database and published on the
// display relay, on demand after each appointment change (at most once a second per food bank
// across instances) and by a periodic sweep.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "base/error.h"
#include "observability/logging/logging.h"

namespace foodbanks {
struct FoodBank;
}

namespace frontDesk {

inline constexpr std::string_view kSnapshotThrottlePrefix = "foodbank:appointments:snapshot-throttle:";
inline constexpr std::string_view kSnapshotPendingPrefix = "foodbank:appointments:snapshot-pending:";
inline constexpr std::string_view kSnapshotLockPrefix = "foodbank:appointments:snapshot-lock:";
inline constexpr int kSnapshotWaitingLimit = 20;
inline constexpr int kLiveQueueEventType = 4;
inline constexpr std::string_view kQueueEmptyMessage = "No clients currently waiting.";

struct queueServingCard {
  std::string DayCode;
  int64_t TypeID = 0;
  std::string TypeName;
  std::string Colour;
};
struct queueWaitingCard {
  std::string DayCode;
  int64_t TypeID = 0;
  std::string TypeName;
  std::string Colour;
  std::string ScheduledLocal;  // HH:MM in the food bank's zone
  std::string Status;
};
struct queueSnapshot {
  int64_t FBID = 0;
  std::string GeneratedAt;
  std::vector<queueServingCard> Serving;
  std::vector<queueWaitingCard> Waiting;
  std::map<std::string, int64_t> ETAMinutesByType;
  std::string EmptyMessage;  // left out of the JSON when empty
};
void to_json(nlohmann::ordered_json& j, const queueServingCard& c);
void to_json(nlohmann::ordered_json& j, const queueWaitingCard& c);
void to_json(nlohmann::ordered_json& j, const queueSnapshot& s);

// One measured visit: cart creation to checkout of an order linked to one of today's appointments.
struct etaSample {
  int64_t AppointmentTypeID = 0;
  int64_t Minutes = 0;
};

// Asks for a publication; never blocks on it.
void RequestQueueSnapshot(int64_t fbID);
// Gates, build and publication; every failure is logged.
void PublishQueueSnapshot(const logging::Context& ctx, int64_t fbID);
base::Result<queueSnapshot> loadQueueSnapshot(int64_t fbID);
queueSnapshot buildQueueSnapshot(foodbanks::FoodBank& fb, const std::vector<appointments::Appointment>& today,
                                 const std::vector<appointments::AppointmentType>& types,
                                 const std::vector<etaSample>& samples);
std::map<std::string, int64_t> computeETAMinutes(const std::map<int64_t, appointments::AppointmentType>& types,
                                                 const std::vector<appointments::Appointment>& today,
                                                 const std::vector<etaSample>& samples);

base::Result<std::vector<int64_t>> getFoodbankIDsWithAppointmentsEnabled_DB();
base::Result<bool> foodbankHasOnlineDisplay(int64_t fbID);
base::Result<std::vector<etaSample>> getRecentVisitDurations_DB(int64_t fbID,
                                                                const std::vector<appointments::Appointment>& today,
                                                                std::chrono::seconds window);

}  // namespace frontDesk
