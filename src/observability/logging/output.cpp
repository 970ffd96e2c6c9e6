#include "observability/logging/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace logging::internal {

base::Status LineOutput::Write(std::string_view line) const {
  for (const auto& sink : sinks_) {
    if (auto st = sink->Write(line); !st) return st;
  }
  return {};
}

namespace {

// Unbuffered: one write(2) per line, so nothing is lost in a buffer when the process dies. The
// mutex keeps lines of different loggers whole even past the pipe's atomic-write size.
class StdStream : public Sink {
 public:
  explicit StdStream(int fd) : fd_(fd) {}

  base::Status Write(std::string_view data) override {
    if (auto capture = capture_.load()) return capture->Write(data);
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("write fd {}: {}", fd_, std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void SetCapture(std::shared_ptr<Sink> c) { capture_.store(std::move(c)); }

 private:
  int fd_;
  std::mutex mu_;
  std::atomic<std::shared_ptr<Sink>> capture_;
};

std::shared_ptr<StdStream>& stdoutStream() {
  static auto s = std::make_shared<StdStream>(STDOUT_FILENO);
  return s;
}
std::shared_ptr<StdStream>& stderrStream() {
  static auto s = std::make_shared<StdStream>(STDERR_FILENO);
  return s;
}

}  // namespace

std::shared_ptr<Sink> Stdout() { return stdoutStream(); }
std::shared_ptr<Sink> Stderr() { return stderrStream(); }

void CaptureStdStreamForTest(int fd, std::shared_ptr<Sink> capture) {
  (fd == STDERR_FILENO ? stderrStream() : stdoutStream())->SetCapture(std::move(capture));
}

}  // namespace logging::internal
