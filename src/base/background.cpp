#include "base/background.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace base {

namespace {
struct Running {
  std::mutex mu;
  std::map<std::string, int, std::less<>> count;
};
// Never destroyed: detached tasks may still finish while the process exits.
Running& running() {
  static auto* r = new Running;
  return *r;
}

void adjustRunning(const std::string& name, int by) {
  auto& r = running();
  std::lock_guard lock(r.mu);
  if ((r.count[name] += by) == 0) r.count.erase(name);
}
}  // namespace

int RunningTasks(std::string_view name) {
  auto& r = running();
  std::lock_guard lock(r.mu);
  auto it = r.count.find(name);
  return it == r.count.end() ? 0 : it->second;
}

int AllRunningTasks() {
  auto& r = running();
  std::lock_guard lock(r.mu);
  int n = 0;
  for (const auto& [name, count] : r.count) n += count;
  return n;
}

void Go(std::string_view name, std::function<void()> work) {
  // Counted before the thread starts, so a caller that has just called Go never sees zero.
  adjustRunning(std::string(name), 1);
  std::thread([name = std::string(name), work = std::move(work)] {
    try {
      work();
      adjustRunning(name, -1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: background task %s failed: %s\n", name.c_str(), e.what());
      std::_Exit(2);
    } catch (...) {
      std::fprintf(stderr, "fatal: background task %s failed\n", name.c_str());
      std::_Exit(2);
    }
  }).detach();
}

}  // namespace base
