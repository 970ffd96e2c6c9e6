// The stop's drain: the listeners stop accepting, idle connections close, busy ones finish what
// they serve, and the caller waits for that with a bound.
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/drain_impl.h"
#include "http/serve.h"

namespace http {
namespace internal {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Drainable>> members;
};
// Never destroyed: connections may unregister while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<bool> gDraining{false};
// Work in flight, with kClosed set once the drain is over and nothing may start.
constexpr uint64_t kClosed = uint64_t{1} << 62;
std::atomic<uint64_t> gWork{0};

}  // namespace

uint64_t registerDrainable(std::weak_ptr<Drainable> d) {
  auto& r = registry();
  uint64_t id;
  {
    std::lock_guard lock(r.mu);
    id = ++r.next;
    r.members.emplace(id, d);
  }
  // After the entry is in: a drain that began meanwhile either saw it or is seen here.
  if (gDraining.load()) {
    if (auto p = d.lock()) p->Drain();
  }
  return id;
}

void unregisterDrainable(uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.members.erase(id);
}

bool draining() { return gDraining.load(); }

bool beginWork() {
  if (gWork.fetch_add(1) & kClosed) {
    gWork.fetch_sub(1);
    return false;
  }
  return true;
}

void endWork() { gWork.fetch_sub(1); }

}  // namespace internal

void BeginDrain() {
  if (internal::gDraining.exchange(true)) return;
  std::vector<std::weak_ptr<internal::Drainable>> members;
  {
    auto& r = internal::registry();
    std::lock_guard lock(r.mu);
    members.reserve(r.members.size());
    for (const auto& [id, d] : r.members) members.push_back(d);
  }
  for (auto& d : members) {
    if (auto p = d.lock()) p->Drain();
  }
}

bool WaitDrained(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    uint64_t idle = 0;
    // Closed only at zero, so that work that began cannot be cut off by the close.
    if (internal::gWork.compare_exchange_strong(idle, internal::kClosed)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      internal::gWork.fetch_or(internal::kClosed);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int InFlight() { return static_cast<int>(internal::gWork.load() & ~internal::kClosed); }

}  // namespace http
