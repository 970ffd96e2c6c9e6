#pragma once
// Races for tests: n calls started on threads of their own and let go together, so that their
// requests or transactions meet in the server or the database; and the wait for a transaction to
// queue behind a row lock, which orders two transactions without timing them.
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"

namespace testsupport {

// f(0) .. f(n-1) at once; their results in call order.
template <class F>
auto atOnce(size_t n, F f) -> std::vector<std::invoke_result_t<F&, size_t>> {
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  std::vector<std::future<std::invoke_result_t<F&, size_t>>> running;
  running.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    running.push_back(std::async(std::launch::async, [&f, ready, i] {
      ready.wait();
      return f(i);
    }));
  }
  go.set_value();
  std::vector<std::invoke_result_t<F&, size_t>> out;
  out.reserve(n);
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// Whether some transaction comes to wait for a row lock of the table of the schema (of any of its
// tables when none is named) within the bound: the waits the engine's status lists, read through the
// process's main pool. (The engine's transaction table leaves out a transaction that has only made
// locking reads, so it cannot tell.)
inline bool awaitRowLockWait(std::string_view schema, std::string_view table = {},
                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  const std::string name =
      table.empty() ? fmt::format("table `{}`.`", schema) : fmt::format("table `{}`.`{}`", schema, table);
  constexpr std::string_view kWaiting = "FOR THIS LOCK TO BE GRANTED:";
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto db = database::GetDB(false);
    std::string type, engine, status;
    if (db && (*db)->QueryRow("SHOW ENGINE INNODB STATUS").Scan(type, engine, status)) {
      for (size_t at = status.find(kWaiting); at != std::string::npos; at = status.find(kWaiting, at + 1)) {
        const size_t end = status.find("\n------------------", at);
        if (status.substr(at, end == std::string::npos ? std::string::npos : end - at).find(name) != std::string::npos) {
          return true;
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
