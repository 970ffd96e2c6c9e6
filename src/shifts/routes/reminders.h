#pragma once
// Shift reminders: everyone on a shift starting within three hours gets one e-mail, once across the
// cluster however many instances run.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "core/redis.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace foodbanks {
struct FoodBank;
}

namespace shifts {

// The queue between a pass and its sender task: pushes wait while it is full; the sender takes
// until it is closed and empty.
class ReminderQueue {
 public:
  explicit ReminderQueue(size_t capacity) : capacity_(capacity) {}
  void push(ShiftReminderEmailDetails r);
  std::optional<ShiftReminderEmailDetails> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ShiftReminderEmailDetails> items_;
  size_t capacity_;
  bool closed_ = false;
};

inline constexpr size_t kReminderQueueCapacity = 500;

base::Status SendAllShiftReminders();
base::Status GenerateShiftEmailsForFoodbank(ReminderQueue& queue, foodbanks::FoodBank& fb);
int64_t sendAnonymousShiftReminders(const logging::Context& ctx, Shift& shift,
                                    const std::shared_ptr<core::RedisClient>& client);
// Runs until the queue is closed and emptied. A reminder's sent marker is claimed when the sender
// takes it and dropped again when its send (or its SES batch) fails.
void shiftReminderEmailSendingThread(std::shared_ptr<ReminderQueue> queue);

}  // namespace shifts
