/*
 * Holds process-wide state: build constants, the running flag and a table of timers. startTimer
 * stores a start time under a new random id, and calcExecutionTime later takes that id and logs
 * the time since then. Timers may be used from several threads, as a shared mutex guards the
 * table.
 */
#include "server/process.h"

#include <chrono>
#include <map>
#include <shared_mutex>

#include "base/clock.h"
#include "base/random.h"
#include "core/production.h"
#include "observability/logging/logging.h"

namespace server {
namespace {

// Guards timesMap: exclusive for inserting, shared for lookups.
std::shared_mutex timesLock;
std::map<std::string, std::chrono::steady_clock::time_point> timesMap;

}  // namespace

std::atomic<bool> serverRunning{false};

std::string_view buildVersion() { return FB_BUILD_VERSION; }
std::string_view runningInDev() { return FB_RUNNING_IN_DEV; }

// The flag lives in the core, which reads it to find the instance id.
bool ec2RunningInProd() { return core::ec2RunningInProd(); }
void setProductionFlag(std::string_view runningInDevValue) { core::setProductionFlag(runningInDevValue); }

base::Result<std::string> startTimer() {
  auto key = base::NewRandomUUID();
  if (!key) return key;
  std::unique_lock lock(timesLock);
  timesMap[*key] = std::chrono::steady_clock::now();
  return key;
}

void calcExecutionTime(const std::string& id, std::string_view marker) {
  // Read before taking the lock, so waiting for it is not counted.
  auto now = std::chrono::steady_clock::now();
  // An unknown id keeps this default and logs 0.000ms instead of failing.
  std::chrono::steady_clock::time_point started = now;
  {
    std::shared_lock lock(timesLock);
    if (auto it = timesMap.find(id); it != timesMap.end()) started = it->second;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - started);
  logging::Plain().Print(fmt::format("RunTime {} {}: {:.3f}ms\n", id, marker, elapsed.count() / 1000.0));
}

}  // namespace server
