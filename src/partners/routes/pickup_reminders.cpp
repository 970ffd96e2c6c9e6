// The pickup reminder pass: every active food bank's bookings that start within a day get one
// e-mail to the requester and one staff alert. The pass raises alerts, so it sits above messaging.
//
// Every instance may run it at once: a per-food-bank lock (released only by its holder) keeps two
// instances off one food bank, and the per-booking-and-date marker is claimed before the e-mail, so
// a booking is reminded once for its date even when a lock outlived its time.
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/duration.h"
#include "base/rfc3339.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "foodbanks/foodbank.h"
#include "messaging/alerts.h"
#include "observability/logging/logging.h"
#include "partners/links.h"
#include "partners/ops/pickups.h"
#include "partners/routes/pickup_routes.h"

namespace partners {

namespace {

constexpr std::chrono::seconds kReminderLockTTL{600};
constexpr std::chrono::hours kReminderMarkerTTL{48};

std::string slotTimes(int64_t sh, int64_t sm, int64_t eh, int64_t em) {
  return fmt::format("{:02}:{:02}-{:02}:{:02}", sh, sm, eh, em);
}

void notifyPartnerOfUpcomingPickup(int64_t fbID, const std::string& requesterType, int64_t requesterID,
                                   int64_t requestID, const std::string& pickupDate, int64_t sh, int64_t sm, int64_t eh,
                                   int64_t em) {
  notifyRequesterWithDetails(fbID, requesterType, requesterID, notice::kPickupReminderHeading,
                             fmt::format(fmt::runtime(notice::kPickupReminderMessage), requestID, pickupDate,
                                         slotTimes(sh, sm, eh, em)),
                             {});
}

void firePickupReminderStaffAlert(const foodbanks::FoodBank& fb, const duePickupBooking& b) {
  nlohmann::json context = {{"booking_id", b.BookingID},
                            {"request_id", b.RequestID},
                            {"pickup_date", b.PickupDate},
                            {"start_time", fmt::format("{:02}:{:02}", b.StartHour, b.StartMinute)},
                            {"end_time", fmt::format("{:02}:{:02}", b.EndHour, b.EndMinute)},
                            {"foodbank_name", fb.Name}};
  messaging::FireAlert(messaging::FireAlertParams{.FoodbankID = fb.ID,
                                                  .AlertTypeName = "PICKUP_REMINDER",
                                                  .RefType = "PICKUP_BOOKING",
                                                  .RefID = b.BookingID,
                                                  .Context = std::move(context),
                                                  .ExcludeVolunteerIDs = {},
                                                  .CooldownHours = 0});
}

base::Result<int> sendPickupBookingRemindersForFB_DB(foodbanks::FoodBank& fb) {
  const std::string key = fmt::format("foodbank:pickupReminderLock:{}", fb.ID);
  const int64_t me = core::MyServerDetails().ID;
  auto lock = core::GetRedisLockForUser(key, me, kReminderLockTTL);
  if (!lock) return base::Fail(lock.error());
  if (!lock->taken) {
    FB_PLAIN("Server {} is sending pickup reminders for foodbank {}", lock->holder, fb.ID);
    return 0;
  }
  // Compare-and-delete: a pass that outlived the key's time never frees another instance's lock.
  core::RedisLockGuard release(key, core::GetRedis(), std::to_string(me));
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  auto due = getDuePickupBookings_DB(fb.ID, *zone);
  if (!due) return base::Fail(due.error());
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fb.ID);
  int reminded = 0;
  for (const auto& b : *due) {
    const std::string marker = fmt::format("foodbank:pickup:reminder:sent:{}:{}", b.BookingID, b.PickupDate);
    auto claimed = core::GetRedis()->Set(marker, base::FormatRFC3339Unix(base::NowUnix()),
                                         core::RedisSetOptions{.ttl = kReminderMarkerTTL, .nx = true});
    if (!claimed) {
      logging::Error(ctx, "Failed to check pickup reminder dedup key", "error", claimed.error(), "booking_id",
                     b.BookingID);
      continue;
    }
    if (!*claimed) continue;  // reminded already, or another instance is reminding it now
    notifyPartnerOfUpcomingPickup(fb.ID, b.RequesterType, b.RequesterID, b.RequestID, b.PickupDate, b.StartHour,
                                  b.StartMinute, b.EndHour, b.EndMinute);
    firePickupReminderStaffAlert(fb, b);
    ++reminded;
  }
  return reminded;
}

}  // namespace

base::Status SendAllPickupBookingReminders() {
  const auto start = std::chrono::steady_clock::now();
  auto banks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) return base::Fail(banks.error());
  int done = 0, total = 0;
  for (auto& fb : *banks) {
    auto n = sendPickupBookingRemindersForFB_DB(fb);
    if (!n) {
      FB_PLAIN("Error sending pickup reminders for FB {}. Error {}", fb.ID, n.error().message);
      continue;
    }
    ++done;
    total += *n;
  }
  FB_PLAIN("Done sending pickup reminders for {} foodbanks. Sent {} reminder(s) in {}", done, total,
           base::FormatDuration(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace partners
