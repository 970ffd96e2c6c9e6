/*
 * Runs a callable on a detached thread; both catch branches leave through _Exit, which skips
 * static destructors and atexit handlers.
 */
#include "core/background_tasks.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace core {

void GoBackground(std::string_view name, std::function<void()> work) {
  // The name is copied because the caller's view may end before the thread does.
  std::thread([name = std::string(name), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: background task %s failed: %s\n", name.c_str(), e.what());
      std::_Exit(2);
    } catch (...) {
      std::fprintf(stderr, "fatal: background task %s failed\n", name.c_str());
      std::_Exit(2);
    }
  }).detach();
}

}  // namespace core
