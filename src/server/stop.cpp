/*
 * Turns SIGTERM and SIGINT into an orderly stop. One detached thread waits for both signals and
 * shares its state with the rest of the process through atomics. The first signal while serving
 * sets the stop flag and the deadline, ends the scheduler and starts the HTTP drain; the thread
 * that ran the public listener then calls FinishDrain to wait for what is left.
 */
#include "server/stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/background.h"
#include "core/request_params.h"
#include "http/serve.h"
#include "observability/logging/logging.h"
#include "server/scheduler.h"

namespace server {
namespace {

constexpr int kDefaultGraceSeconds = 20;

std::atomic<bool> gServing{false};
std::atomic<bool> gStopRequested{false};
// The deadline as a raw tick count of the steady clock, so that it fits an atomic; 0 until a stop
// signal has come.
std::atomic<std::chrono::steady_clock::rep> gDeadline{0};

// Blocking and waiting use this same set, since sigwait needs its signals to be blocked.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// SHUTDOWN_GRACE_SECONDS: a whole number of seconds, 20 when unset or not one.
int graceSeconds() {
  const char* v = std::getenv("SHUTDOWN_GRACE_SECONDS");
  if (v == nullptr || *v == '\0') return kDefaultGraceSeconds;
  auto n = core::parseDecimalInt(v);
  // 0 is accepted and means no waiting; 3600 is the largest grace, so 3601 falls back to 20.
  if (!n || *n < 0 || *n > 3600) {
    logging::Warn(logging::Context::Background(), "SHUTDOWN_GRACE_SECONDS is not a number of seconds; using 20",
                  "value", std::string(v));
    return kDefaultGraceSeconds;
  }
  return static_cast<int>(*n);
}

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

void waitForSignals() {
  const sigset_t set = stopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!gServing.load()) {
      // Nothing is served yet: end as the signal ends a process.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      // With the default action restored and the signal unblocked in this thread, raise ends the
      // process by the signal itself, which the parent can see in its wait status.
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      continue;
    }
    auto ctx = logging::Context::Background();
    // exchange sets the flag and returns its old value in one step: false for the first signal,
    // true for a later one.
    if (gStopRequested.exchange(true)) {
      logging::Warn(ctx, "Second stop signal: exiting now", "signal", signalName(sig));
      std::fflush(nullptr);
      // _Exit skips exit handlers and static destructors, which could stall while other threads
      // still work; hence the explicit flush before it. The status is 143 for SIGTERM (15) and 130
      // for SIGINT (2).
      std::_Exit(128 + sig);
    }
    const int grace = graceSeconds();
    // Stored before BeginDrain, because the drain lets the public listener return and FinishDrain
    // then reads this value.
    gDeadline.store((std::chrono::steady_clock::now() + std::chrono::seconds(grace)).time_since_epoch().count());
    logging::Info(ctx, "Stopping: the listeners take no new connections and the work in flight finishes",
                  "signal", signalName(sig), "grace_seconds", grace);
    StopScheduler();
    http::BeginDrain();
  }
}

}  // namespace

void InstallStopSignals() {
  const sigset_t set = stopSignals();
  // New threads inherit this mask. A thread started earlier would keep the signals unblocked and
  // could take one with its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
}

void ServingBegins() { gServing.store(true); }

bool StopRequested() { return gStopRequested.load(); }

std::chrono::steady_clock::time_point StopDeadline() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(gDeadline.load()));
}

void FinishDrain() {
  const auto deadline = StopDeadline();
  // Requests and tasks share one deadline: with a grace of 20 seconds, requests that need 15 leave
  // the tasks 5.
  const bool requestsDone = http::WaitDrained(deadline);
  // Tasks that the requests started (e-mails, alerts after an answer) and the scheduler's last job.
  while (base::AllRunningTasks() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int tasks = base::AllRunningTasks();
  if (!requestsDone || tasks > 0) {
    logging::Warn(logging::Context::Background(), "Stop grace over with work still running", "requests",
                  http::InFlight(), "tasks", tasks);
  }
}

}  // namespace server
