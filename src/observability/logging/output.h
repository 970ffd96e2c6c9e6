#pragma once
// Where log lines go: sinks (a rotating file, a standard stream) and the ordered list of sinks a
// logger writes each line to.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace logging::internal {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the bytes whole or reports why not.
  virtual base::Status Write(std::string_view data) = 0;
};

// A line goes to each sink in order; the first failure keeps it off the later sinks.
class LineOutput {
 public:
  explicit LineOutput(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  base::Status Write(std::string_view line) const;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The process's standard output and standard error. Tests may capture them.
std::shared_ptr<Sink> Stdout();
std::shared_ptr<Sink> Stderr();

// Test hook: send what would go to fd 1 or 2 into `capture` instead (nullptr restores the fd).
void CaptureStdStreamForTest(int fd, std::shared_ptr<Sink> capture);

// A sink that keeps what it is given; for tests.
class MemorySink : public Sink {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace logging::internal
