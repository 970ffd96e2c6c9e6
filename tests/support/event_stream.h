#pragma once
// An open notification stream of a running server, read on a thread of its own: a test waits for
// the welcome event (the stream is registered) instead of sleeping, then for the events it expects,
// and counts what arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

class EventStream {
 public:
  // GET /api/<fb>/notificationStream on the port, signed in with the session.
  EventStream(uint16_t port, int64_t fbID, const std::string& session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req =
        fmt::format("GET /api/{}/notificationStream HTTP/1.1\r\nHost: x\r\nauth: {}\r\n\r\n", fbID, session);
    for (size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~EventStream() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Whether the text arrived within the time (by default a limit no loaded machine comes near: it
  // only keeps a stream that never delivers from hanging the test).
  bool waitFor(const std::string& needle, int timeoutMs = 60000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return text_.find(needle) != std::string::npos || closed_; }) &&
           text_.find(needle) != std::string::npos;
  }
  // The stream is registered once its welcome event arrived.
  bool registered(int timeoutMs = 60000) { return waitFor("Sucessfully Connected", timeoutMs); }
  size_t count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++n;
    return n;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace testsupport
