#pragma once
// The one background scheduler of each instance: every periodic job of the system, inline in its
// own thread (a slow job delays every other timer and the relays) or as a short-lived task, and
// the receiving end of the three relay channels.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/steady_clock.h"
#include "core/redis.h"
#include "core/relay.h"

namespace core {
class StreamServer;
}

namespace server {

// Drawn once per instance: A whole minutes 0-29, B whole minutes 0-13, C milliseconds 0-2999.
struct SchedulerOffsets {
  std::chrono::minutes A{0};
  std::chrono::minutes B{0};
  std::chrono::milliseconds C{0};
};
SchedulerOffsets drawSchedulerOffsets(std::mt19937_64& rng);

enum class JobMode { Inline, Task };

struct SchedulerTimer {
  std::string name;
  std::chrono::milliseconds period{0};
  JobMode mode = JobMode::Inline;
  std::function<void()> run;
};

// The timers of the system, in the order of their creation.
std::vector<SchedulerTimer> schedulerTimers(const SchedulerOffsets& offsets);

// Repeating tickers: the first tick one period after the start; a ticker whose tick was not
// taken keeps that one tick and drops the following ones.
class Timetable {
 public:
  using time_point = base::SteadyClock::time_point;
  Timetable(const std::vector<std::chrono::milliseconds>& periods, time_point start);
  // Records the ticks due by now.
  void Advance(time_point now);
  bool Pending(size_t timer) const { return timers_[timer].pending; }
  void Take(size_t timer) { timers_[timer].pending = false; }
  // The earliest tick of a timer that has none pending (time_point::max() when all have one).
  time_point NextTick() const;
  size_t Size() const { return timers_.size(); }

 private:
  struct Entry {
    std::chrono::milliseconds period;
    time_point next;
    bool pending = false;
  };
  std::vector<Entry> timers_;
};

inline constexpr size_t kRelayBufferSize = 200;
inline constexpr auto kRelayBufferWait = std::chrono::minutes(1);

class Scheduler {
 public:
  enum class Relay { Notification = 0, Slideshow = 1, Scale = 2 };

  struct Options {
    const base::SteadyClock* clock = &base::RealSteadyClock();
    std::function<bool()> running;  // the loop goes on while true
    int64_t serverID = 0;           // relayed notifications of this sender are skipped
    core::StreamServer* hub = nullptr;
    std::function<base::Result<std::vector<int64_t>>(int64_t scaleID)> foodbanksOfScale;
    std::function<void(core::RedisSlideshowWrapper)> slideshowMessage;  // run as a task
    std::function<void(std::string_view name, std::function<void()>)> startTask;
  };

  Scheduler(std::vector<SchedulerTimer> timers, Options opts);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads the subscription into the relay's receive buffer from now on.
  void Attach(Relay relay, std::unique_ptr<core::RedisSubscription> subscription);
  // Handles one ready source at a time while running() holds.
  void Run();

  // Ends Run at its next wake-up and the relay readers (tests; the instance's scheduler never stops).
  void Stop();

  // Tests: messages waiting in a relay's receive buffer.
  size_t Buffered(Relay relay);

 private:
  void readRelay(size_t index);
  void runTimer(SchedulerTimer& t);
  void handleNotification(const std::string& payload);
  void handleSlideshow(const std::string& payload);
  void handleScale(const std::string& payload);

  std::vector<SchedulerTimer> timers_;
  Options opts_;
  std::mt19937_64 rng_;

  std::mutex mu_;
  std::condition_variable wake_;  // a relay message arrived, or the scheduler is going
  std::condition_variable room_;  // a relay buffer has room again
  Timetable timetable_;
  std::deque<std::string> buffers_[3];
  std::unique_ptr<core::RedisSubscription> subscriptions_[3];
  std::vector<std::thread> readers_;
  bool closing_ = false;
};

// Runs the scheduler of this instance; its end ends the process, unless StopScheduler ended it.
void ServerCleaningThread();

// Ends this instance's scheduler once its current job returns, without ending the process: a stop
// or a failed start ends the process itself, with its own status. No job starts after this call.
void StopScheduler();

}  // namespace server
