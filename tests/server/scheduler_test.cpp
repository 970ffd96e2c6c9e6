// The scheduler: its timer table, the offsets, the tickers, inline and task jobs on a manual
// clock, and the three relays against the real Redis.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/relay.h"
#include "core/server_sent_events.h"
#include "support/eventually.h"
#include "support/hub_fixture.h"
#include "support/log_capture.h"
#include "support/process_redis.h"
#include "server/scheduler.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::minutes;
using server::JobMode;

// ---- The table ---------------------------------------------------------------------------------

TEST(SchedulerTimers, PeriodsAndModesFollowTheOffsets) {
  // One expected row of the table. The test compares by index, so rows must stand in the same
  // order as schedulerTimers() returns them.
  struct Want {
    const char* name;
    milliseconds lowest;   // with A = 0, B = 0, C = 0
    milliseconds highest;  // with A = 29, B = 13, C = 2999 ms
    JobMode mode;
  };
  // The gap between the two periods shows which offset a row follows, since the three highest
  // offsets differ. purgeDeletedShifts goes from 345 to 374 min, so it adds A (29);
  // sweepReservationHolds goes from 8 to 21 min, so it adds B (13); liveQueueSnapshots goes from
  // 30 s to 32,999 ms, so it adds C. A row with equal periods must not move with the offsets.
  const Want want[] = {
      {"pruneGlobalRateLimiter", 5min, 5min, JobMode::Inline},
      {"generateShifts", 12h, 12h, JobMode::Inline},
      {"purgeDeletedShifts", 345min, 374min, JobMode::Inline},
      {"resetPoints", 75min, 104min, JobMode::Inline},
      {"policyRenewal", 4h, 4h, JobMode::Task},
      {"familyTagSweep", 1425min, 1454min, JobMode::Task},
      {"donationReceiptSweep", 45min, 74min, JobMode::Task},
      {"lowStockDigestSweep", 45min, 74min, JobMode::Task},
      {"appointmentReminders", 5min, 5min, JobMode::Task},
      {"guestRetentionSweep", 345min, 374min, JobMode::Task},
      {"liveQueueSnapshots", 30s, 32999ms, JobMode::Task},
      {"cleanCarts", 5min, 34min, JobMode::Inline},
      {"sweepReservationHolds", 8min, 21min, JobMode::Inline},
      {"shiftReminders", 30min, 30min, JobMode::Inline},
      {"pickupBookingReminders", 8min, 21min, JobMode::Inline},
      {"reportRunnerHeartBeat", 15s, 15s, JobMode::Inline},
      {"importHeartBeat", 15s, 15s, JobMode::Inline},
      {"mlForecastBatch", 1h, 1h, JobMode::Inline},
  };
  auto low = server::schedulerTimers({});
  auto high = server::schedulerTimers({.A = minutes(29), .B = minutes(13), .C = 2999ms});
  // These stop the test before the loop below indexes past the end of a shorter table.
  ASSERT_EQ(low.size(), std::size(want));
  ASSERT_EQ(high.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(low[i].name, want[i].name);
    EXPECT_EQ(low[i].period, want[i].lowest);
    EXPECT_EQ(high[i].period, want[i].highest);
    EXPECT_EQ(low[i].mode, want[i].mode);
    // Only checks that a callable is set; the real jobs are not run here.
    EXPECT_TRUE(low[i].run);
  }
}

TEST(SchedulerOffsets, WholeMinutesAndMillisecondsInTheirRanges) {
  // The seed differs on each run, so the checks below must hold for practically any sequence. With
  // even draws, the chance that 5,000 of them miss one of 30 values is about e^-169.
  std::mt19937_64 rng(std::random_device{}());
  std::set<int64_t> as, bs;
  // Both start outside the expected range, so the first draw within it replaces them.
  int64_t cMin = 1 << 20, cMax = -1;
  for (int i = 0; i < 5000; ++i) {
    auto o = server::drawSchedulerOffsets(rng);
    as.insert(o.A.count());
    bs.insert(o.B.count());
    cMin = std::min<int64_t>(cMin, o.C.count());
    cMax = std::max<int64_t>(cMax, o.C.count());
  }
  // Thirty distinct whole numbers with lowest 0 and highest 29 can only be 0 to 29 without a gap.
  EXPECT_EQ(as.size(), 30u);
  EXPECT_EQ(*as.begin(), 0);
  EXPECT_EQ(*as.rbegin(), 29);
  EXPECT_EQ(bs.size(), 14u);
  EXPECT_EQ(*bs.rbegin(), 13);
  EXPECT_GE(cMin, 0);
  EXPECT_LE(cMax, 2999);
  // C has too many values to expect each one, so a draw near the top shows that the range is
  // really used.
  EXPECT_GT(cMax, 2900);
}

// ---- Tickers -----------------------------------------------------------------------------------

TEST(Timetable, FirstTickOnePeriodAfterStartAndAtMostOnePending) {
  // The timetable learns the time only through Advance, so a fixed start will do and nothing
  // sleeps.
  const base::SteadyClock::time_point t0{};
  server::Timetable t({10s, 15s}, t0);
  t.Advance(t0 + 9999ms);
  EXPECT_FALSE(t.Pending(0));
  EXPECT_EQ(t.NextTick(), t0 + 10s);
  t.Advance(t0 + 10s);
  EXPECT_TRUE(t.Pending(0));
  EXPECT_FALSE(t.Pending(1));
  // Timer 0 has moved on to 20 s although its tick at 10 s is still pending, so the earliest next
  // tick is timer 1's at 15 s.
  EXPECT_EQ(t.NextTick(), t0 + 15s);
  // Busy until 47 s: timer 0 keeps one tick (of 20, 30 and 40 s), timer 1 one of 15, 30 and 45 s.
  t.Advance(t0 + 47s);
  EXPECT_TRUE(t.Pending(0));
  EXPECT_TRUE(t.Pending(1));
  t.Take(0);
  t.Take(1);
  EXPECT_FALSE(t.Pending(0));
  // The schedule keeps its phase: next ticks at 50 s and 60 s, nothing made up.
  EXPECT_EQ(t.NextTick(), t0 + 50s);
  t.Advance(t0 + 50s);
  EXPECT_TRUE(t.Pending(0));
  EXPECT_FALSE(t.Pending(1));
}

// ---- The loop on a manual clock ------------------------------------------------------------------

// Records every run of a job with the clock's time; a job may be made to wait for a gate.
class Jobs {
 public:
  explicit Jobs(const base::SteadyClock& clock) : clock_(clock) {}
  // The returned function holds a pointer to this object, so the object must outlive the runs,
  // including those on task threads; the fixture's TearDown joins those first.
  std::function<void()> Job(const std::string& name) {
    return [this, name] {
      std::unique_lock lk(mu_);
      // The run is recorded before the gate is tested, so WaitRuns can return while the job is
      // still inside. The tests rely on this to act during a run.
      runs_[name].push_back(clock_.Now());
      cv_.notify_all();
      // Waiting releases the mutex, which lets the test call WaitRuns, Runs and Open meanwhile. A
      // job without a gate passes straight through.
      cv_.wait(lk, [&] { return !gated_.count(name); });
    };
  }
  // Set the gate before the run that it should hold; a run that has already passed the wait is not
  // affected.
  void Gate(const std::string& name) {
    std::lock_guard lk(mu_);
    gated_.insert(name);
  }
  void Open(const std::string& name) {
    std::lock_guard lk(mu_);
    gated_.erase(name);
    cv_.notify_all();
  }
  // Counts the runs since construction, not new ones: a second run is awaited with n = 2. The
  // limit is 60 s of real time, independent of the manual clock, and false means it ran out.
  bool WaitRuns(const std::string& name, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return runs_[name].size() >= n; });
  }
  // Returns a copy, so the caller can read it without the lock while jobs go on recording.
  std::vector<base::SteadyClock::time_point> Runs(const std::string& name) {
    std::lock_guard lk(mu_);
    return runs_[name];
  }

 private:
  const base::SteadyClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<base::SteadyClock::time_point>> runs_;
  std::set<std::string> gated_;
};

// Runs the real scheduler loop on its own thread while the test thread moves the clock. A test
// calls Start, then Run; relays are attached between the two. Gates must be opened before the test
// ends, because TearDown joins the loop and the task threads.
class SchedulerLoop : public ::testing::Test {
 protected:
  void Start(std::vector<server::SchedulerTimer> timers) {
    server::Scheduler::Options opts;
    opts.clock = &hub_.clock_;
    // Counting the calls lets a test see how far the loop has come, which the flag alone would not
    // show.
    opts.running = [this] {
      ++runningChecks_;
      return running_.load();
    };
    opts.serverID = kOwnServer;
    opts.hub = hub_.hub_.get();
    // Reads the three IDs without a lock, so a test sets them before the loop thread starts. Any
    // other scale gives an error, not an empty list.
    opts.foodbanksOfScale = [this](int64_t scale) -> base::Result<std::vector<int64_t>> {
      if (scale == scaleWithTwo_) return std::vector<int64_t>{fbA_, fbB_};
      return base::Fail("no such scale");
    };
    opts.slideshowMessage = [this](core::RedisSlideshowWrapper m) {
      std::lock_guard lk(slidesMu_);
      slides_.push_back(m);
      slidesCv_.notify_all();
    };
    // Gives the task a real thread and keeps the handle, so that TearDown can join it.
    opts.startTask = [this](std::string_view, std::function<void()> f) {
      std::lock_guard lk(tasksMu_);
      tasks_.emplace_back(std::move(f));
    };
    scheduler_ = std::make_unique<server::Scheduler>(std::move(timers), std::move(opts));
  }
  void Run() {
    loop_ = std::thread([this] { scheduler_->Run(); });
  }
  void TearDown() override {
    // False when the test never started the loop or has already joined it itself.
    if (loop_.joinable()) {
      // The flag is cleared before Stop, so that a loop woken by Stop already finds it false.
      running_ = false;
      scheduler_->Stop();
      loop_.join();
    }
    // The loop thread uses the scheduler, so it is destroyed only after the join above.
    scheduler_.reset();
    std::lock_guard lk(tasksMu_);
    for (auto& t : tasks_) t.join();
  }
  server::SchedulerTimer Timer(const std::string& name, milliseconds period, JobMode mode) {
    return {name, period, mode, jobs_.Job(name)};
  }

  // Relay messages with this SendingServer count as the scheduler's own; the tests use kOwnServer
  // + 1 for another instance.
  static constexpr int64_t kOwnServer = 777;
  testsupport::HubFixture hub_;
  // Takes a reference to the hub's clock, so hub_ must stay declared before it: members are built
  // in order of declaration.
  Jobs jobs_{hub_.clock_};
  std::atomic<bool> running_{true};
  std::atomic<int> runningChecks_{0};  // how often the loop has tested the flag
  std::unique_ptr<server::Scheduler> scheduler_;
  std::thread loop_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  int64_t scaleWithTwo_ = -1, fbA_ = 0, fbB_ = 0;
  std::mutex slidesMu_;
  std::condition_variable slidesCv_;
  std::vector<core::RedisSlideshowWrapper> slides_;
};

TEST_F(SchedulerLoop, AnInlineJobDelaysTheOtherTimers) {
  const auto t0 = hub_.clock_.Now();
  Start({Timer("slow", 10s, JobMode::Inline), Timer("next", 15s, JobMode::Inline)});
  // The gate comes before Run, so that the first run is certain to be held.
  jobs_.Gate("slow");
  Run();
  hub_.clock_.Advance(10s);
  ASSERT_TRUE(jobs_.WaitRuns("slow", 1));
  EXPECT_EQ(jobs_.Runs("slow")[0], t0 + 10s);
  // "next" is due at 15 s, but the scheduler's thread is still inside "slow".
  hub_.clock_.Advance(25s);
  EXPECT_TRUE(jobs_.Runs("next").empty());
  jobs_.Open("slow");
  ASSERT_TRUE(jobs_.WaitRuns("next", 1));
  // Each kept one tick while it waited: one more "slow", one "next", both at 35 s.
  ASSERT_TRUE(jobs_.WaitRuns("slow", 2));
  // A run is stamped with the clock's time when it starts, not when its tick fell due. The clock
  // has stood at 10 + 25 = 35 s since before the gate opened.
  EXPECT_EQ(jobs_.Runs("next")[0], t0 + 35s);
  EXPECT_EQ(jobs_.Runs("slow")[1], t0 + 35s);
}

TEST_F(SchedulerLoop, ATaskJobDelaysNothing) {
  Start({Timer("task", 10s, JobMode::Task), Timer("inline", 15s, JobMode::Inline)});
  jobs_.Gate("task");
  Run();
  hub_.clock_.Advance(10s);
  // The task is handed off, and its start does not wait for it.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(1ms)) {
    // The lock belongs to the loop body, so it is released before the sleep and startTask can add
    // the thread.
    std::lock_guard lk(tasksMu_);
    if (!tasks_.empty() || std::chrono::steady_clock::now() > deadline) break;
  }
  ASSERT_TRUE(jobs_.WaitRuns("task", 1));
  // The clock now stands at 15 s, when "inline" is due, while the task is still held at its gate.
  hub_.clock_.Advance(5s);
  EXPECT_TRUE(jobs_.WaitRuns("inline", 1));
  jobs_.Open("task");
}

TEST_F(SchedulerLoop, LeavesAtTheNextWakeUpOnceTheServerStopped) {
  Start({Timer("tick", 15s, JobMode::Inline)});
  Run();
  hub_.clock_.Advance(15s);
  ASSERT_TRUE(jobs_.WaitRuns("tick", 1));
  // Once the loop has tested the flag after the job, it is waiting for its next wake-up.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       runningChecks_.load() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(runningChecks_.load(), 2);
  // Stopped while waiting: the next wake-up still handles what it woke for, then the loop leaves.
  running_ = false;
  // Stop is not called here, so it is the clock reaching 30 s, the next tick, that wakes the loop.
  hub_.clock_.Advance(15s);
  ASSERT_TRUE(jobs_.WaitRuns("tick", 2));
  // Returns only if the loop leaves by itself; TearDown then finds nothing to join.
  loop_.join();
}

TEST_F(SchedulerLoop, StoppedDuringAJobLeavesRightAfterIt) {
  Start({Timer("tick", 15s, JobMode::Inline)});
  jobs_.Gate("tick");
  Run();
  hub_.clock_.Advance(15s);
  ASSERT_TRUE(jobs_.WaitRuns("tick", 1));
  // The job is still running: the flag is tested as soon as it returns, before further ticks.
  running_ = false;
  // The clock reaches 75 s, so a further tick is due when the job returns. The count of one below
  // shows that it was not run.
  hub_.clock_.Advance(60s);
  jobs_.Open("tick");
  loop_.join();
  EXPECT_EQ(jobs_.Runs("tick").size(), 1u);
}

// ---- Relays against the real Redis -----------------------------------------------------------

int64_t RandomID() {
  std::random_device rd;
  // Gives 1,000 to 1,000,000,999, which fits the int that TargetFB is cast to. Random IDs keep
  // other traffic on the same channels from matching a test's events and log lines.
  return static_cast<int64_t>(rd() % 1000000000u) + 1000;
}

class SchedulerRelays : public SchedulerLoop {
 protected:
  void SetUp() override {
    // A skip leaves previous_ null, and TearDown, which still runs, then leaves the log handler
    // alone.
    if (!redis_.Use(false) || !core::GetRedis()->Do({"PING"})) GTEST_SKIP() << "test Redis not available";
    previous_ = logging::DefaultHandler();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override {
    // The loop and tasks end first, so their last log lines still go to the capturing handler.
    SchedulerLoop::TearDown();
    if (previous_) logging::SetDefaultHandler(previous_);
  }
  // Needs the scheduler from Start. Redis pub/sub keeps nothing for late subscribers, so the tests
  // connect here before they publish.
  void AttachAll() {
    auto n = core::connectToRedisNotificationRelay();
    auto s = core::connectToRedisSlideshowRelay();
    auto c = core::connectToRedisScaleRelay();
    ASSERT_TRUE(n && s && c);
    scheduler_->Attach(server::Scheduler::Relay::Notification, std::move(*n));
    scheduler_->Attach(server::Scheduler::Relay::Slideshow, std::move(*s));
    scheduler_->Attach(server::Scheduler::Relay::Scale, std::move(*c));
  }
  void Publish(std::string_view channel, const std::string& text) {
    auto r = core::GetRedis()->Publish(channel, text);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string Notification(int64_t server, int64_t fb, const std::string& name) {
    return nlohmann::ordered_json(core::RedisNotificationWrapper{.SendingServer = server,
                                                                 .TargetFB = static_cast<int>(fb),
                                                                 .Permission = -1,
                                                                 .Message = {.EventName = name, .Message = "x"}})
        .dump();
  }
  // Matches on the message and one integer field, so lines about other IDs are left out.
  std::vector<testutil::CapturingHandler::Line> LinesWith(const std::string& message, std::string_view key,
                                                          int64_t value) {
    std::vector<testutil::CapturingHandler::Line> out;
    for (auto& l : capture_->Lines()) {
      if (l.message == message && l.Int(key) == value) out.push_back(l);
    }
    return out;
  }

  testsupport::ProcessRedis redis_;
  std::shared_ptr<testutil::CapturingHandler> capture_ = std::make_shared<testutil::CapturingHandler>();
  std::shared_ptr<logging::Handler> previous_;
};

TEST_F(SchedulerRelays, NotificationsOfOtherInstancesReachTheStreamsOwnOnesAreSkipped) {
  const int64_t fb = RandomID();
  auto w = hub_.Open(fb, 1);
  Start({});
  AttachAll();
  Run();
  Publish(core::kNotificationRelayChannel, Notification(kOwnServer, fb, "fromSelf"));
  Publish(core::kNotificationRelayChannel, "{not json");
  // Published last on purpose: its arrival shows that the relay got past its own message and the
  // malformed one.
  Publish(core::kNotificationRelayChannel, Notification(kOwnServer + 1, fb, "fromOther"));
  ASSERT_TRUE(w->WaitFor(core::formatServerSentEvent("fromOther", "x")));
  // Comparing the whole body also proves that "fromSelf" was never sent to the stream.
  EXPECT_EQ(w->Body(), testsupport::HubFixture::kWelcome + core::formatServerSentEvent("fromOther", "x"));
  // The relay writes its line after handing the event to the streams.
  testsupport::eventually([&] { return !LinesWith("Processed notification from redis", "target_fb", fb).empty(); });
  EXPECT_EQ(LinesWith("Processed notification from redis", "target_fb", fb).size(), 1u);
  ASSERT_EQ(LinesWith("Processed notification from redis", "target_fb", fb)[0].Int("messages_sent"), 1);
  EXPECT_FALSE(LinesWith("Skipping notification from self", "server_id", kOwnServer).empty());
}

TEST_F(SchedulerRelays, AScaleReadingGoesToEachFoodBankOfTheScale) {
  scaleWithTwo_ = RandomID();
  fbA_ = RandomID();
  // One more than fbA_, so the two food banks are certain to differ.
  fbB_ = fbA_ + 1;
  auto a = hub_.Open(fbA_, 1, "&perm=72");
  auto b = hub_.Open(fbB_, 2, "&perm=72");
  // Shares fbB_ with the second stream but has another permission, so messages_sent for fbB_ must
  // be 1, not 2.
  auto cannotView = hub_.Open(fbB_, 3, "&perm=5");
  Start({});
  AttachAll();
  Run();
  const std::string reading =
      nlohmann::ordered_json{{"scale_id", scaleWithTwo_}, {"weight", {{"value", 2.5}, {"units", "kg"}}}}.dump();
  Publish(core::kScaleRelayChannel, reading);
  // The event carries the published text unchanged, so the same string serves both sides.
  const std::string event = core::formatServerSentEvent("ScaleWeightUpdate", reading);
  ASSERT_TRUE(a->WaitFor(event));
  ASSERT_TRUE(b->WaitFor(event));
  // Reading for an unknown scale: looked up, failed, dropped.
  Publish(core::kScaleRelayChannel, nlohmann::ordered_json{{"scale_id", scaleWithTwo_ + 1}, {"weight", {{"value", 1.0}, {"units", "lb"}}}}.dump());
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       LinesWith("Done processing scale weight update from redis", "scale_id", scaleWithTwo_ + 1).empty() &&
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
  }
  // One line per food bank, in the order in which the lookup returned them.
  auto sent = LinesWith("Sent scale weight update", "scale_id", scaleWithTwo_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Int("target_fb"), fbA_);
  EXPECT_EQ(sent[1].Int("target_fb"), fbB_);
  EXPECT_EQ(sent[0].Int("messages_sent"), 1);
  EXPECT_EQ(sent[1].Int("messages_sent"), 1);
  EXPECT_EQ(LinesWith("Done processing scale weight update from redis", "scale_id", scaleWithTwo_).size(), 1u);
  EXPECT_EQ(LinesWith("Error looking up foodbank for scale", "scale_id", scaleWithTwo_ + 1).size(), 1u);
  EXPECT_EQ(cannotView->Body(), testsupport::HubFixture::kWelcome);
}

TEST_F(SchedulerRelays, DisplayMessagesAreHandedToTheSlideshowsAsTasks) {
  const int64_t client = RandomID();
  Start({});
  AttachAll();
  Run();
  // Valid JSON but not an object; the message after it must still get through.
  Publish(core::kSlideshowRelayChannel, "[]");
  Publish(core::kSlideshowRelayChannel,
          nlohmann::ordered_json(core::RedisSlideshowWrapper{.ClientID = client, .FBID = 4, .Message = core::FBSocketNotification{.EventType = 2, .Message = "p"}}).dump());
  // Held to the end of the test, so no new message can move the vector's elements while the
  // iterator is in use.
  std::unique_lock lk(slidesMu_);
  ASSERT_TRUE(slidesCv_.wait_for(lk, 60s, [&] {
    return std::any_of(slides_.begin(), slides_.end(), [&](const auto& m) { return m.ClientID == client; });
  }));
  auto it = std::find_if(slides_.begin(), slides_.end(), [&](const auto& m) { return m.ClientID == client; });
  EXPECT_EQ(it->FBID, 4);
  ASSERT_TRUE(it->Message);
  EXPECT_EQ(it->Message->EventType, 2);
  EXPECT_EQ(it->Message->Message, "p");
}

TEST_F(SchedulerRelays, AnInlineJobHoldsBackTheRelays) {
  const int64_t fb = RandomID();
  auto w = hub_.Open(fb, 1);
  Start({Timer("slow", 10s, JobMode::Inline)});
  AttachAll();
  jobs_.Gate("slow");
  Run();
  hub_.clock_.Advance(10s);
  ASSERT_TRUE(jobs_.WaitRuns("slow", 1));
  Publish(core::kNotificationRelayChannel, Notification(kOwnServer + 1, fb, "waiting"));
  // Received and buffered, but not handled while the job runs.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       scheduler_->Buffered(server::Scheduler::Relay::Notification) == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
  }
  EXPECT_GE(scheduler_->Buffered(server::Scheduler::Relay::Notification), 1u);
  // Together with the buffer count this shows that the message has arrived but waits for the
  // scheduler's thread, which is still inside "slow".
  EXPECT_EQ(w->Body().find("event:waiting"), std::string::npos);
  jobs_.Open("slow");
  EXPECT_TRUE(w->WaitFor(core::formatServerSentEvent("waiting", "x")));
}

}  // namespace
