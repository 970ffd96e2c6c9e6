/*
 * Runs a small HTTP/1.1 server on a loopback port, which records the requests it gets and answers
 * them through a handler the test supplies. One acceptor thread polls for connections and starts a
 * worker thread per connection; the worker reads one request, calls the handler, sends the
 * response and closes. The mutex guards the recorded requests and the handler, while the worker
 * list belongs to the acceptor until the destructor has joined it. Two pipes wake the acceptor,
 * one to stop and one to reap finished workers.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Decodes as for form data: "a%20b+c" becomes "a b c". A percent sign with fewer than two
// characters after it is copied as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

// The first match wins and names are decoded before comparing. For "/x?a=1&b&a=2", a gives "1", b
// gives an empty string and c gives nullopt.
std::optional<std::string> FakeRequest::query(const std::string& name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one at bind; getsockname then reads it
  // back into addr.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0 || ::pipe2(doneFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(fmt::format("fake server: {}", std::strerror(errno)));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and both pipes at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  {
    // Holding the mutex while notifying keeps a worker from missing the wake-up between testing
    // stopping_ and going to sleep in its response delay.
    std::lock_guard lock(mu_);
    stopCv_.notify_all();
  }
  char b = 0;
  (void)!::write(wakeFds_[1], &b, 1);
  // The acceptor goes first: it adds and erases workers, so the list may be walked only after it
  // has ended. The descriptors are closed last, since workers still write to the done pipe.
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
  for (int fd : {wakeFds_[0], wakeFds_[1], doneFds_[0], doneFds_[1]}) ::close(fd);
}

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A request whose worker has already copied the old handler is still answered by that one.
void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}, {doneFds_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[2].revents & POLLIN) != 0) joinFinished();
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread keeps a reference to this element, so workers_ must not move its elements when it
    // grows or shrinks.
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fd, &w] {
      serve(fd);
      // Set before the byte is written, so that the acceptor finds the flag when the pipe wakes
      // it.
      w.done = true;
      char b = 0;
      (void)!::write(doneFds_[1], &b, 1);
    });
  }
}

void FakeHttpServer::joinFinished() {
  char buf[64];
  // The pipe is non-blocking, so read fails once it is drained and the loop ends.
  while (::read(doneFds_[0], buf, sizeof buf) > 0) {
  }
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeHttpServer::serve(int fd) {
  std::string data;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n". With headerEnd at 60 and a length of 5, reading stops
    // at 69 bytes; without a Content-Length the body counts as empty.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      ::close(fd);
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<size_t>(n));
    // Searching all the data again finds a terminator split between two reads.
    if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), headerEnd);
      for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (auto colon = line.find(':'); colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length")) {
          contentLength = std::strtoul(trim(line.substr(colon + 1)).c_str(), nullptr, 10);
        }
        if (eol == std::string_view::npos) break;
        pos = eol + 2;
      }
    }
  }

  FakeRequest req;
  std::string_view head(data.data(), headerEnd);
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?b=1".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  for (size_t pos = eol == std::string_view::npos ? head.size() : eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  req.body = data.substr(headerEnd + 4, contentLength);

  // The handler is copied and then called without the lock, so it may itself call requests() or
  // setHandler(), and a slow one does not hold up other connections.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  FakeResponse res = handler(req);
  if (res.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Ends early when the server stops, so a long delay does not hold up the destructor.
    stopCv_.wait_for(lock, res.delay, [this] { return stopping_.load(); });
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                res.status, reason(res.status), res.contentType, res.body.size(), res.body);
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace testsupport
