/*
 * Runs an instance's periodic jobs and the messages of three Redis relays on one loop. Timetable
 * marks timers pending as their ticks pass, while a reader thread per relay fills a bounded
 * buffer; Run picks one ready source at random per pass and handles it outside the lock. The mutex
 * mu_ guards the buffers and the closing flag. ServerCleaningThread connects and attaches the
 * relays, starts the start-up jobs and then enters Run. StopScheduler ends the loop in an orderly
 * way; other ways out end the process.
 */
#include "server/scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "AdvancedReports/v2/engine.h"
#include "Purchases/purchases.h"
#include "appointments/reminders.h"
#include "carts/cleaner.h"
#include "core/rate_limiter.h"
#include "core/server_details.h"
#include "core/server_sent_events.h"
#include "documents/routes/jobs.h"
#include "donations/routes/jobs.h"
#include "families/ops/households.h"
#include "forecasting/jobs.h"
#include "frontDesk/jobs.h"
#include "imports/jobs.h"
#include "inventory/routes/jobs.h"
#include "inventory/scales.h"
#include "messaging/alerts.h"
#include "observability/logging/logging.h"
#include "partners/jobs.h"
#include "partners/routes/pickup_routes.h"
#include "base/background.h"
#include "server/process.h"
#include "server/repeated_shifts.h"
#include "shiftPlanning/jobs.h"
#include "shifts/routes/reminders.h"
#include "slideshows/relay.h"
#include "tags/engine/engine.h"

namespace server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Scale readings reach the volunteers who may view scales.
constexpr int kPermissionViewScales = 72;

logging::Context bg() { return logging::Context::Background(); }

}  // namespace

// Both ends of each range are included. ServerCleaningThread draws once per process, so the
// offsets stay fixed for its life.
SchedulerOffsets drawSchedulerOffsets(std::mt19937_64& rng) {
  SchedulerOffsets o;
  o.A = minutes(std::uniform_int_distribution<int>(0, 29)(rng));
  o.B = minutes(std::uniform_int_distribution<int>(0, 13)(rng));
  o.C = milliseconds(std::uniform_int_distribution<int>(0, 2999)(rng));
  return o;
}

// An offset lengthens the period itself, not just the first wait: with A = 10 purgeDeletedShifts
// runs every 355 minutes, with A = 0 every 345, so instances with different draws drift apart
// instead of meeting at each tick.
std::vector<SchedulerTimer> schedulerTimers(const SchedulerOffsets& o) {
  const auto A = milliseconds(o.A);
  const auto B = milliseconds(o.B);
  std::vector<SchedulerTimer> t;
  t.push_back({"pruneGlobalRateLimiter", minutes(5), JobMode::Inline, [] {
                 logging::Info(bg(), "Pruning global rate limiter and heartbeating purchases");
                 // Every drained bucket goes, not only five: memory stays bounded under many addresses.
                 core::PruneGlobalRateLimiter();
                 logging::Info(bg(), "Done pruning global rate limiter");
                 Purchases::HeartBeat();
                 logging::Info(bg(), "Done heartbeating purchases");
               }});
  // The lock taken for a complete pass lasts 45 minutes, so another instance whose tick falls in
  // that time skips its turn. That lock has expired by this instance's next tick, 12 hours later.
  t.push_back({"generateShifts", hours(12), JobMode::Inline, [] {
                 logging::Info(bg(), "Generating shifts");
                 GenerateRepeatedShifts();
                 logging::Info(bg(), "Done generating shifts");
               }});
  t.push_back({"purgeDeletedShifts", minutes(345) + A, JobMode::Inline, [] { shiftPlanning::PurgeDeletedShifts(); }});
  t.push_back({"resetPoints", minutes(75) + A, JobMode::Inline, [] {
                 logging::Info(bg(), "Resetting points");
                 families::resetFoodbankPointsIfNewMonth();
                 logging::Info(bg(), "Done resetting points");
               }});
  t.push_back({"policyRenewal", hours(4), JobMode::Task, [] { documents::RenewExpiredPolicyReviews(); }});
  t.push_back({"familyTagSweep", minutes(1425) + A, JobMode::Task, [] { tags::sweepFamilyTags("ticker"); }});
  t.push_back(
      {"donationReceiptSweep", minutes(45) + A, JobMode::Task, [] { donations::sweepDonationReceipts("ticker"); }});
  t.push_back(
      {"lowStockDigestSweep", minutes(45) + A, JobMode::Task, [] { inventory::sweepLowStockDigests("ticker"); }});
  t.push_back({"appointmentReminders", minutes(5), JobMode::Task,
               [] { appointments::SendAllAppointmentReminders("ticker"); }});
  t.push_back(
      {"guestRetentionSweep", minutes(345) + A, JobMode::Task, [] { frontDesk::sweepGuestRetention("ticker"); }});
  t.push_back({"liveQueueSnapshots", seconds(30) + o.C, JobMode::Task,
               [] { frontDesk::sweepLiveQueueSnapshots("ticker"); }});
  t.push_back({"cleanCarts", minutes(5) + A, JobMode::Inline, [] {
                 logging::Info(bg(), "Cleaning carts");
                 if (auto r = carts::cleanAllExistingCarts(); !r) {
                   logging::Error(bg(), "Error cleaning carts", "error", r.error());
                 }
                 logging::Info(bg(), "Done cleaning carts");
               }});
  t.push_back({"sweepReservationHolds", minutes(8) + B, JobMode::Inline, [] {
                 logging::Info(bg(), "Sweeping expired community partner reservation holds");
                 if (auto r = partners::sweepAllExpiredHolds_DB(); !r) {
                   logging::Error(bg(), "Error sweeping expired community partner reservation holds", "error",
                                  r.error());
                 }
                 logging::Info(bg(), "Done sweeping expired community partner reservation holds");
               }});
  t.push_back({"shiftReminders", minutes(30), JobMode::Inline, [] {
                 logging::Info(bg(), "Sending shift reminders");
                 if (auto r = shifts::SendAllShiftReminders(); !r) {
                   logging::Error(bg(), "Error sending shift reminders", "error", r.error());
                 }
                 logging::Info(bg(), "Done sending shift reminders");
                 // Started after the reminders, whether or not they succeeded, and in a task of
                 // its own so that the loop does not wait for it.
                 base::Go("CheckUnfilledShiftAlerts", [] { messaging::CheckUnfilledShiftAlerts(); });
               }});
  t.push_back({"pickupBookingReminders", minutes(8) + B, JobMode::Inline, [] {
                 logging::Info(bg(), "Sending community partner pickup booking reminders");
                 if (auto r = partners::SendAllPickupBookingReminders(); !r) {
                   logging::Error(bg(), "Error sending community partner pickup booking reminders", "error",
                                  r.error());
                 }
                 logging::Info(bg(), "Done sending community partner pickup booking reminders");
               }});
  t.push_back({"reportRunnerHeartBeat", seconds(15), JobMode::Inline, [] {
                 logging::Info(bg(), "Report runner heartbeat");
                 // Both start their own tasks and return at once.
                 AdvancedReportsV2::HeartbeatAsync();
                 slideshows::SlideJobReaperAsync();
               }});
  t.push_back({"importHeartBeat", seconds(15), JobMode::Inline, [] { imports::ImportHeartBeat(); }});
  t.push_back({"mlForecastBatch", hours(1), JobMode::Inline, [] { forecasting::runDailyForecastBatchIfDue(); }});
  return t;
}

// ---- Timetable ---------------------------------------------------------------------------------

Timetable::Timetable(const std::vector<milliseconds>& periods, time_point start) {
  // The first tick falls one full period after start, so a job that must run sooner belongs in
  // runStartupJobs.
  timers_.reserve(periods.size());
  for (auto p : periods) timers_.push_back(Entry{p, start + p, false});
}

// With a 5-minute period, next at 10:05 and now at 10:17, missed = 12 / 5 = 2, so next moves by 3
// periods to 10:20 and a single run is pending for the ticks at 10:05, 10:10 and 10:15. When now
// equals next, missed is 0 and next moves by one period.
void Timetable::Advance(time_point now) {
  for (auto& t : timers_) {
    // A period of zero or less switches the timer off, and is also kept out of the division below.
    if (t.period <= milliseconds::zero() || t.next > now) continue;
    t.pending = true;
    // Ticks passed while one was pending are dropped; the schedule keeps its phase.
    auto missed = (now - t.next) / t.period;
    t.next += t.period * (missed + 1);
  }
}

// Pending timers are left out because they are ready already and need no wake-up. With no timer
// left the result is time_point::max(), which Run turns into an hour's wait.
Timetable::time_point Timetable::NextTick() const {
  time_point next = time_point::max();
  for (const auto& t : timers_) {
    if (!t.pending && t.period > milliseconds::zero() && t.next < next) next = t.next;
  }
  return next;
}

// ---- Scheduler ---------------------------------------------------------------------------------

namespace {
std::vector<milliseconds> periodsOf(const std::vector<SchedulerTimer>& timers) {
  std::vector<milliseconds> out;
  for (const auto& t : timers) out.push_back(t.period);
  return out;
}
}  // namespace

// timetable_ is built from timers_ and opts_.clock, so both members must be declared before it in
// the class, and the clock must not be null. One index names the same timer in timers_ and
// timetable_.
Scheduler::Scheduler(std::vector<SchedulerTimer> timers, Options opts)
    : timers_(std::move(timers)),
      opts_(std::move(opts)),
      rng_(std::random_device{}()),
      timetable_(periodsOf(timers_), opts_.clock->Now()) {
  if (!opts_.startTask) opts_.startTask = [](std::string_view name, std::function<void()> f) { base::Go(name, std::move(f)); };
}

Scheduler::~Scheduler() {
  Stop();
  for (auto& r : readers_) r.join();
}

// closing_ is set under mu_ so that a waiter cannot test it and then miss the notification. Run
// waits on wake_ and the readers on room_; a reader blocked in Receive sees neither, which is why
// the subscriptions are closed too. The threads are joined in the destructor, not here.
void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  for (auto& s : subscriptions_) {
    if (s) s->Close();
  }
}

// The subscription must be in its slot before the reader starts, because readRelay keeps a
// reference to it; a second Attach for the same relay would destroy the first one under its
// reader. No lock is taken: ServerCleaningThread attaches all relays before StopScheduler can
// reach the scheduler.
void Scheduler::Attach(Relay relay, std::unique_ptr<core::RedisSubscription> subscription) {
  const auto i = static_cast<size_t>(relay);
  subscriptions_[i] = std::move(subscription);
  readers_.emplace_back([this, i] { readRelay(i); });
}

size_t Scheduler::Buffered(Relay relay) {
  std::lock_guard lk(mu_);
  return buffers_[static_cast<size_t>(relay)].size();
}

void Scheduler::readRelay(size_t i) {
  core::RedisSubscription& sub = *subscriptions_[i];
  for (;;) {
    auto msg = sub.Receive();
    std::unique_lock lk(mu_);
    // Tested before the result of Receive, because Stop closes the subscription and a failed
    // Receive is then expected.
    if (closing_) return;
    if (!msg) {
      // The subscription dials again on the next Receive; do not spin while Redis is away.
      room_.wait_for(lk, seconds(1), [this] { return closing_; });
      continue;
    }
    // A full buffer: the message waits up to a minute for room, then it is dropped.
    const auto deadline = opts_.clock->Now() + kRelayBufferWait;
    // While the reader waits here it receives nothing more, so it holds at most one message beyond
    // the full buffer. The condition is tested again after each wake-up because the readers share
    // room_, and the freed place may be in another buffer.
    while (buffers_[i].size() >= kRelayBufferSize && !closing_ && opts_.clock->Now() < deadline) {
      opts_.clock->WaitUntil(room_, lk, deadline);
    }
    if (closing_) return;
    if (buffers_[i].size() >= kRelayBufferSize) continue;
    buffers_[i].push_back(std::move(msg->payload));
    wake_.notify_all();
  }
}

// Each pass takes one event under mu_ and handles it after releasing the lock, so readers can go
// on filling buffers during a long job. running() is read just between passes: when it turns false
// during a wait, the loop still handles the event that ends the wait.
void Scheduler::Run() {
  const size_t n = timers_.size();
  while (opts_.running()) {
    size_t chosen = 0;
    std::string payload;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closing_) return;
        timetable_.Advance(opts_.clock->Now());
        // Timers take the indexes 0 to n - 1 and relay buffers n plus the Relay value: with the 18
        // timers above, 18 to 20 are buffers. A buffer is listed once however many messages it
        // holds, so a busy relay cannot crowd out the timers.
        std::vector<size_t> ready;
        for (size_t i = 0; i < n; ++i) {
          if (timetable_.Pending(i)) ready.push_back(i);
        }
        for (size_t r = 0; r < 3; ++r) {
          if (!buffers_[r].empty()) ready.push_back(n + r);
        }
        if (!ready.empty()) {
          // Equal chances for every ready source; the others stay ready for later passes.
          chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
          if (chosen < n) {
            timetable_.Take(chosen);
          } else {
            payload = std::move(buffers_[chosen - n].front());
            buffers_[chosen - n].pop_front();
            room_.notify_all();
          }
          break;
        }
        if (closing_) return;
        auto deadline = timetable_.NextTick();
        if (deadline == Timetable::time_point::max()) deadline = opts_.clock->Now() + hours(1);
        opts_.clock->WaitUntil(wake_, lk, deadline);
      }
    }
    if (chosen < n) {
      runTimer(timers_[chosen]);
    } else if (chosen == n + static_cast<size_t>(Relay::Notification)) {
      handleNotification(payload);
    } else if (chosen == n + static_cast<size_t>(Relay::Slideshow)) {
      handleSlideshow(payload);
    } else {
      handleScale(payload);
    }
  }
}

// An inline job holds up the loop until it returns, and an exception from it leaves Run and
// reaches the catch in ServerCleaningThread, which ends the process. A Task job is not waited for
// or tracked, so a run longer than its period can overlap the next one.
void Scheduler::runTimer(SchedulerTimer& t) {
  if (t.mode == JobMode::Inline) {
    t.run();
  } else {
    opts_.startTask(t.name, t.run);
  }
}

void Scheduler::handleNotification(const std::string& payload) {
  if (opts_.hub != nullptr) opts_.hub->ProcessRelayedNotification(payload, opts_.serverID);
}

void Scheduler::handleSlideshow(const std::string& payload) {
  logging::Info(bg(), "Processing slideshow notification from redis");
  core::RedisSlideshowWrapper msg;
  // Guards against a half-filled msg, since get_to may throw after some fields are set. The
  // exception is caught here because, left to escape, it would end the loop and the process.
  bool decoded = false;
  try {
    nlohmann::ordered_json::parse(payload).get_to(msg);
    decoded = true;
  } catch (const std::exception& e) {
    logging::Error(bg(), "Error processing slideshow pubsub notification", "error", e.what());
  }
  if (decoded && opts_.slideshowMessage) {
    opts_.startTask("HandleSlideShowClientSocketMessage", [f = opts_.slideshowMessage, msg] { f(msg); });
  }
  logging::Info(bg(), "Done processing slideshow notification from redis");
}

// The lookup and the sends run on the loop's thread, so a slow lookup delays the other sources. A
// failed step logs and skips those after it. An unset foodbanksOfScale gives an empty list, so
// nothing is sent.
void Scheduler::handleScale(const std::string& payload) {
  logging::Info(bg(), "Processing scale weight update from redis");
  inventory::ScaleWeightEvent ev;
  bool decoded = false;
  try {
    nlohmann::ordered_json::parse(payload).get_to(ev);
    decoded = true;
  } catch (const std::exception& e) {
    logging::Error(bg(), "Error processing scale pubsub message", "error", e.what());
  }
  if (decoded) {
    auto fbs = opts_.foodbanksOfScale ? opts_.foodbanksOfScale(ev.ScaleID)
                                      : base::Result<std::vector<int64_t>>(std::vector<int64_t>{});
    if (!fbs) {
      logging::Error(bg(), "Error looking up foodbank for scale", "scale_id", ev.ScaleID, "error", fbs.error());
    } else {
      std::string text;
      bool encoded = false;
      try {
        text = nlohmann::ordered_json(ev).dump();
        encoded = true;
      } catch (const std::exception& e) {
        logging::Error(bg(), "Error marshaling scale event", "scale_id", ev.ScaleID, "error", e.what());
      }
      if (encoded) {
        const core::FBNotification note{.EventName = "ScaleWeightUpdate", .Message = text};
        for (int64_t fb : *fbs) {
          int sent = opts_.hub != nullptr ? opts_.hub->SendMessage(fb, kPermissionViewScales, note, true) : 0;
          logging::Info(bg(), "Sent scale weight update", "scale_id", ev.ScaleID, "target_fb", fb, "messages_sent",
                        sent);
        }
      }
    }
  }
  logging::Info(bg(), "Done processing scale weight update from redis", "scale_id", ev.ScaleID);
}

// ---- The instance's scheduler ------------------------------------------------------------------

namespace {

// The timers first fire after a full period, about 24 hours for familyTagSweep, so these jobs also
// run once at start. Cart cleaning runs here and delays the loop until it is done; the others go
// to tasks of their own.
void runStartupJobs() {
  if (auto r = carts::cleanAllExistingCarts(); !r) {
    logging::Error(bg(), "Error cleaning carts on startup", "error", r.error());
  }
  base::Go("resetFoodbankPointsIfNewMonth", [] { families::resetFoodbankPointsIfNewMonth(); });
  base::Go("sweepAllExpiredHolds_DB", [] {
    if (auto r = partners::sweepAllExpiredHolds_DB(); !r) {
      logging::Error(bg(), "Error sweeping expired community partner reservation holds on startup", "error",
                     r.error());
    }
  });
  base::Go("SendAllShiftReminders", [] {
    if (auto r = shifts::SendAllShiftReminders(); !r) {
      logging::Error(bg(), "Error sending all shift reminders", "error", r.error());
    }
  });
  base::Go("SendAllPickupBookingReminders", [] {
    if (auto r = partners::SendAllPickupBookingReminders(); !r) {
      logging::Error(bg(), "Error sending community partner pickup booking reminders on startup", "error",
                     r.error());
    }
  });
  base::Go("RenewExpiredPolicyReviews", [] { documents::RenewExpiredPolicyReviews(); });
  base::Go("sweepFamilyTags", [] { tags::sweepFamilyTags("boot"); });
  base::Go("sweepDonationReceipts", [] { donations::sweepDonationReceipts("boot"); });
  base::Go("SendAllAppointmentReminders", [] { appointments::SendAllAppointmentReminders("boot"); });
}

// Tests: the timers named in FB_TEST_RUN_TIMERS_AT_START (comma-separated) also run once at start,
// each as a task of its own, so that a test sees a periodic job run on several instances at once
// without waiting for its period.
void runTimersAskedForAtStart(const std::vector<SchedulerTimer>& timers) {
  const char* value = std::getenv("FB_TEST_RUN_TIMERS_AT_START");
  if (value == nullptr || *value == '\0') return;
  // Commas around both the list and each name make only whole names match: "cleanCarts" matches,
  // "clean" does not. Spaces are not trimmed, so "resetPoints, cleanCarts" runs just resetPoints.
  const std::string names = std::string(",") + value + ",";
  for (const auto& t : timers) {
    if (names.find("," + t.name + ",") == std::string::npos) continue;
    base::Go(t.name, [name = t.name, run = t.run] {
      run();
      logging::Info(bg(), "Ran timer at start", "timer", name);
    });
  }
}

}  // namespace

namespace {

// Links StopScheduler with the thread that builds the scheduler. Under mu, either adoption comes
// first and the stop finds running set, or the stop comes first and adoption reports it. stopped
// is not cleared again.
struct SchedulerStop {
  std::mutex mu;
  Scheduler* running = nullptr;
  bool stopped = false;
};
SchedulerStop& schedulerStop() {
  static auto* s = new SchedulerStop;
  return *s;
}

// Makes the scheduler the one StopScheduler ends; false when the stop came first.
bool adoptScheduler(Scheduler* scheduler) {
  auto& s = schedulerStop();
  std::lock_guard lock(s.mu);
  s.running = scheduler;
  return !s.stopped;
}

bool schedulerWasStopped() {
  auto& s = schedulerStop();
  std::lock_guard lock(s.mu);
  return s.stopped;
}

}  // namespace

void StopScheduler() {
  auto& s = schedulerStop();
  std::lock_guard lock(s.mu);
  s.stopped = true;
  if (s.running != nullptr) s.running->Stop();
}

void ServerCleaningThread() {
  const auto start = std::chrono::steady_clock::now();
  try {
    std::mt19937_64 rng(std::random_device{}());
    const SchedulerOffsets offsets = drawSchedulerOffsets(rng);
    Scheduler::Options opts;
    opts.running = [] { return serverRunning.load(); };
    opts.serverID = core::MyServerDetails().ID;
    opts.hub = &core::ServerSentEventsServer();
    opts.foodbanksOfScale = inventory::getFoodbankIDsByScaleID_DB;
    opts.slideshowMessage = slideshows::HandleSlideShowClientSocketMessage;
    auto timers = schedulerTimers(offsets);
    const auto startTimers = timers;
    // Lives as long as the process: its relay readers run until the end.
    auto* scheduler = new Scheduler(std::move(timers), std::move(opts));

    struct RelaySetup {
      Scheduler::Relay relay;
      base::Result<std::unique_ptr<core::RedisSubscription>> (*connect)();
      const char* failure;
    };
    const RelaySetup relays[] = {
        {Scheduler::Relay::Notification, core::connectToRedisNotificationRelay,
         "Error initializing redis notification pubsub"},
        {Scheduler::Relay::Slideshow, core::connectToRedisSlideshowRelay, "Error initializing redis slideshow pubsub"},
        {Scheduler::Relay::Scale, core::connectToRedisScaleRelay, "Error initializing redis scale pubsub"},
    };
    // All three subscriptions are connected before a reader starts. One failure ends the process
    // with _Exit(-1), seen as status 255 on POSIX systems, so the loop does not run with a relay
    // missing.
    std::vector<std::pair<Scheduler::Relay, std::unique_ptr<core::RedisSubscription>>> subs;
    for (const auto& r : relays) {
      auto sub = r.connect();
      if (!sub) {
        logging::Error(bg(), r.failure, "error", sub.error());
        std::fflush(nullptr);
        std::_Exit(-1);
      }
      subs.emplace_back(r.relay, std::move(*sub));
    }
    for (auto& [relay, sub] : subs) scheduler->Attach(relay, std::move(sub));

    if (!adoptScheduler(scheduler)) return;
    runStartupJobs();
    runTimersAskedForAtStart(startTimers);
    scheduler->Run();
    // Run also returns when serverRunning turns false; without a StopScheduler call that counts as
    // unexpected and falls through to the exit below.
    if (schedulerWasStopped()) return;
  } catch (...) {
    // An unrecovered failure of an inline job ends the process like any other way out.
  }
  logging::Error(bg(), "Server cleaning thread exited unexpectedly", "uptime",
                 std::chrono::steady_clock::now() - start);
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
  // flushed first. On POSIX systems the status -25 appears as 231, its low eight bits.
  std::fflush(nullptr);
  std::_Exit(-25);
}

}  // namespace server
