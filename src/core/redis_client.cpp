// The Redis client: non-blocking sockets with optional TLS and a time limit on every wait, RESP
// through hiredis' reader and formatter, a bounded pool per node, cluster slot routing, pipelines
// and subscriptions.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/cancel_scope.h"
#include "base/fiber.h"
#include "base/tls_ciphers.h"
#include "base/hand_off.h"
#include "base/idle_by_loop.h"
#include "base/processors.h"
#include "core/redis.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

base::Error NetError(std::string msg) { return base::Error("redis: " + std::move(msg), "redis"); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

size_t RandomIndex(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(Rng()); }

// ---- RESP ------------------------------------------------------------------------------------

// The command in Redis' wire form (an array of bulk strings), written straight onto the wire
// buffer: no formatted printing and no allocation beyond the buffer's own growth.
void AppendCommand(std::string& wire, const std::vector<std::string>& args) {
  auto appendHead = [&wire](char kind, size_t n) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    wire.push_back(kind);
    wire.append(digits, end);
    wire.append("\r\n", 2);
  };
  size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  wire.reserve(wire.size() + size);
  appendHead('*', args.size());
  for (const auto& a : args) {
    appendHead('$', a.size());
    wire.append(a);
    wire.append("\r\n", 2);
  }
}

// Replies are built by hiredis' reader straight into Reply nodes: the root is allocated, every
// element is a slot of its array's vector (sized once), so each text is copied once, out of the
// read buffer, and no intermediate redisReply tree is made and freed.
Reply* ReplyNodeFor(const redisReadTask* task) {
  if (task->parent == nullptr) return new Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<size_t>(task->idx)];
}

// hiredis is C: nothing may be thrown through it, and a null object is its out-of-memory error.
template <class F>
void* BuildReplyNode(const redisReadTask* task, F&& fill) noexcept {
  try {
    Reply* r = ReplyNodeFor(task);
    fill(*r);
    return r;
  } catch (...) {
    return nullptr;
  }
}

void* CreateStringReply(const redisReadTask* task, char* str, size_t len) {
  return BuildReplyNode(task, [&](Reply& r) {
    switch (task->type) {
      case REDIS_REPLY_STATUS: r.type = Reply::Type::Status; break;
      case REDIS_REPLY_ERROR: r.type = Reply::Type::Error; break;
      default: r.type = Reply::Type::String;
    }
    r.str.assign(str, len);
  });
}

void* CreateArrayReply(const redisReadTask* task, int elements) {
  return BuildReplyNode(task, [&](Reply& r) {
    r.type = Reply::Type::Array;
    r.elements.resize(static_cast<size_t>(elements));
  });
}

void* CreateIntegerReply(const redisReadTask* task, long long value) {
  return BuildReplyNode(task, [&](Reply& r) {
    r.type = Reply::Type::Integer;
    r.integer = value;
  });
}

void* CreateNilReply(const redisReadTask* task) {
  return BuildReplyNode(task, [](Reply& r) { r.type = Reply::Type::Nil; });
}

// The reader frees only a root (an unfinished reply when it fails or is freed).
void FreeReply(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {CreateStringReply, CreateArrayReply, CreateIntegerReply, CreateNilReply,
                                             FreeReply};

// ---- Addresses -------------------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> SplitAddr(std::string_view addr) {
  auto bad = [&] { return base::Fail(NetError("invalid address \"" + std::string(addr) + "\"")); };
  if (!addr.empty() && addr.front() == '[') {  // [v6]:port
    auto close = addr.find("]:");
    if (close == std::string_view::npos || close + 2 >= addr.size()) return bad();
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= addr.size()) return bad();
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// ---- Connection ------------------------------------------------------------------------------

struct DialSettings {
  SSL_CTX* tls = nullptr;  // owned by the client
  std::string user;
  std::string password;
  int db = 0;
  bool readOnly = false;  // cluster replica reads need READONLY on the connection
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
};

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

Clock::time_point After(std::chrono::milliseconds d) { return Clock::now() + d; }

// SSL_write writes to the socket with write(2), which raises SIGPIPE on a closed peer; keep the
// signal from ending the process by blocking it for this thread and discarding one we caused.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

// Waits until fd is ready for events or the deadline passes: 1 ready (or in error, which the next
// I/O call reports), 0 time out, -1 poll failed.
// On a coroutine the wait suspends it (the deadline a timer on its loop); elsewhere it polls.
int WaitReady(int fd, short events, Clock::time_point deadline) {
  int rc = base::fiber::WaitFd(fd, events, deadline);
  return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
}

// One connection on a non-blocking socket: every wait is a poll bounded by the deadline of the
// step it belongs to.
class Conn {
 public:
  Conn() = default;
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    kept_.reset();  // leaves its loop's set before the descriptor closes
    if (fd_ >= 0) ::close(fd_);
    if (reader_ != nullptr) redisReaderFree(reader_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // timedOut tells a dial that ran out of time from one that was refused.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const DialSettings& s, bool& timedOut) {
    timedOut = false;
    auto hp = SplitAddr(addr);
    if (!hp) return base::Fail(hp.error());
    auto c = std::make_unique<Conn>();
    c->addr_ = addr;
    c->readTimeout_ = s.readTimeout;
    c->writeTimeout_ = s.writeTimeout;
    // The dial time limit covers connect, TLS and the AUTH/SELECT exchange together.
    const auto deadline = After(s.timeout);
    auto st = c->Connect(*hp, s, deadline);
    if (st) st = c->Handshake(s, deadline);
    if (st) c->BlockForReplies();
    if (!st) {
      timedOut = c->timedOut_;
      return base::Fail(st.error());
    }
    return c;
  }

  base::Status Write(std::string_view data, Clock::time_point deadline) {
    gotBytes_ = false;
    // The reply to what is sent now is not there yet: its first read waits before it receives.
    awaitFirst_ = true;
    while (!data.empty()) {
      short waitFor = POLLOUT;
      if (ssl_ != nullptr) {
        size_t written = 0;
        int rc;
        int err;
        {
          SigpipeBlock block;
          ERR_clear_error();
          rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
          err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        }
        if (rc == 1) {
          data.remove_prefix(written);
          continue;
        }
        if (err == SSL_ERROR_WANT_READ) {
          waitFor = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return Broken(IOText("write", err));
        }
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Broken("write " + addr_ + ": " + std::strerror(errno));
      }
      if (auto st = Await(waitFor, deadline, "write"); !st) return st;
    }
    return {};
  }

  // Reads one reply. fullLimit says that the deadline is the read limit from now (the first reply
  // of a round trip), which a blocking socket's receive limit can keep by itself.
  base::Result<Reply> Read(Clock::time_point deadline, bool fullLimit = false) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        return base::Fail(Broken(std::string("protocol error: ") + reader_->errstr).error());
      }
      if (raw != nullptr) {
        std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
        return std::move(*r);
      }
      // Large replies (a food bank's carts in one MGET) arrive in few receives. The buffer is the
      // connection's own, not the calling coroutine's stack, which every request's stack would
      // then carry.
      if (!readBuf_) readBuf_ = std::make_unique<char[]>(kReadBufSize);
      char* const buf = readBuf_.get();
      size_t got = 0;
      short waitFor = POLLIN;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, buf, kReadBufSize, &got);
        if (rc != 1) {
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_ZERO_RETURN) return base::Fail(Broken("connection closed by " + addr_).error());
          if (err == SSL_ERROR_WANT_WRITE) {
            waitFor = POLLOUT;
          } else if (err != SSL_ERROR_WANT_READ) {
            return base::Fail(Broken(IOText("read", err)).error());
          }
          got = 0;
        }
      } else {
        int flags = MSG_DONTWAIT;
        if (awaitFirst_) {
          awaitFirst_ = false;
          if (fullLimit && blockingReads_ && !base::fiber::OnFiber()) {
            // One recv that waits for the reply, within the socket's receive limit.
            flags = 0;
          } else if (auto st = Await(POLLIN, deadline, "read"); !st) {
            // A poll and a recv per reply, not a recv that fails first.
            return base::Fail(st.error());
          }
        }
        ssize_t n = ::recv(fd_, buf, kReadBufSize, flags);
        if (n < 0 && flags == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          timedOut_ = true;
          return base::Fail(Broken("read " + addr_ + ": i/o timeout").error());
        }
        if (n == 0) return base::Fail(Broken("connection closed by " + addr_).error());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return base::Fail(Broken("read " + addr_ + ": " + std::strerror(errno)).error());
          }
        } else {
          got = static_cast<size_t>(n);
        }
      }
      if (got == 0) {
        if (auto st = Await(waitFor, deadline, "read"); !st) return base::Fail(st.error());
        continue;
      }
      gotBytes_ = true;
      if (redisReaderFeed(reader_, buf, got) != REDIS_OK) {
        return base::Fail(Broken(std::string("protocol error: ") + reader_->errstr).error());
      }
    }
  }

  // Sends the commands and reads their replies, each step within its time limit.
  base::Result<std::vector<Reply>> RoundTrip(std::string_view wire, size_t replies) {
    if (auto st = Write(wire, After(writeTimeout_)); !st) return base::Fail(st.error());
    const auto deadline = After(readTimeout_);
    std::vector<Reply> out;
    out.reserve(replies);
    for (size_t i = 0; i < replies; ++i) {
      auto r = Read(deadline, /*fullLimit=*/i == 0);
      if (!r) return base::Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Whether bytes are there to read before the deadline (buffered ones count); false on time
  // out, which leaves the connection as it was.
  bool AwaitData(Clock::time_point deadline) {
    if (reader_->len > reader_->pos) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    if (WaitOwn(POLLIN, deadline) == 0) return false;
    awaitFirst_ = false;  // waited already
    return true;
  }

  // Safe while another thread is blocked in Read: the socket is shut, not freed.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  bool broken() const { return broken_; }
  // Whether an exchange (or the dial) ran out of time.
  bool timedOut() const { return timedOut_; }
  // Whether any byte arrived since the last Write (none means the server never answered).
  bool gotBytes() const { return gotBytes_; }
  std::chrono::milliseconds readTimeout() const { return readTimeout_; }
  std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }

 private:
  // Waits for the socket within the deadline; running out of time breaks the connection, as the
  // reply still owed would otherwise be read by the next command.
  base::Status Await(short events, Clock::time_point deadline, const char* op) {
    int rc = WaitOwn(events, deadline);
    if (rc > 0) return {};
    if (rc < 0) return Broken(std::string(op) + " " + addr_ + ": " + std::strerror(errno));
    timedOut_ = true;
    return Broken(std::string(op) + " " + addr_ + ": i/o timeout");
  }

  base::Status Connect(const HostPort& hp, const DialSettings& s, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
      return base::Fail(NetError("dial tcp " + addr_ + ": " + gai_strerror(rc)));
    }
    std::string lastErr = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        lastErr = std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        int ready = WaitReady(fd, POLLOUT, deadline);
        if (ready == 0) {
          ::close(fd);
          lastErr = "i/o timeout";
          timedOut_ = true;
          break;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (ready < 0) {
          soErr = errno;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
          soErr = errno;
        }
        rc = soErr == 0 ? 0 : -1;
        errno = soErr;
      }
      if (rc == 0) {
        fd_ = fd;
        kept_.emplace(fd_);
        break;
      }
      lastErr = std::strerror(errno);
      ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) return base::Fail(NetError("dial tcp " + addr_ + ": " + lastErr));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The operating system's keep-alive notices a peer host that vanished (a dead subscription
    // connection would otherwise wait for ever); an application-level PING covers a stopped server.
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    reader_ = redisReaderCreateWithFunctions(&kReplyFunctions);
    if (reader_ == nullptr) throw std::bad_alloc();
    if (s.tls == nullptr) return {};

    ssl_ = SSL_new(s.tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return base::Fail(NetError("tls: " + OpenSSLErrorText()));
    // The server's certificate must name the host (or IP) of the address.
    if (IsIPLiteral(hp.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), hp.host.c_str()) != 1)
        return base::Fail(NetError("tls: " + OpenSSLErrorText()));
    } else {
      if (SSL_set1_host(ssl_, hp.host.c_str()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, const_cast<char*>(hp.host.c_str())) != 1)
        return base::Fail(NetError("tls: " + OpenSSLErrorText()));
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        int ready = WaitOwn(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (ready > 0) continue;
        if (ready == 0) timedOut_ = true;
        return base::Fail(NetError("tls handshake with " + addr_ + ": " +
                                   (ready == 0 ? std::string("i/o timeout") : std::strerror(errno))));
      }
      long verify = SSL_get_verify_result(ssl_);
      std::string why = verify != X509_V_OK
                            ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                            : OpenSSLErrorText();
      if (why.empty()) why = errno != 0 ? std::strerror(errno) : "handshake failed";
      return base::Fail(NetError("tls handshake with " + addr_ + ": " + why));
    }
  }

  base::Status Handshake(const DialSettings& s, Clock::time_point deadline) {
    std::string wire;
    size_t n = 0;
    if (!s.user.empty() || !s.password.empty()) {
      if (s.user.empty()) {
        AppendCommand(wire, {"AUTH", s.password});
      } else {
        AppendCommand(wire, {"AUTH", s.user, s.password});
      }
      ++n;
    }
    if (s.db != 0) {
      AppendCommand(wire, {"SELECT", std::to_string(s.db)});
      ++n;
    }
    if (s.readOnly) {
      AppendCommand(wire, {"READONLY"});
      ++n;
    }
    if (n == 0) return {};
    if (auto st = Write(wire, deadline); !st) return st;
    for (size_t i = 0; i < n; ++i) {
      auto r = Read(deadline);
      if (!r) return base::Fail(r.error());
      if (auto err = r->Err()) return base::Fail(*err);
    }
    return {};
  }

  // A plain connection's socket blocks from here on, with the read limit as its receive limit:
  // the first reply of a round trip is then one recv instead of a poll and a recv. Every other
  // call on it still asks not to block. TLS connections stay as they are.
  void BlockForReplies() {
    if (ssl_ != nullptr || readTimeout_.count() <= 0) return;
    const auto ms = readTimeout_.count();
    timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
    const int fl = fcntl(fd_, F_GETFL);
    if (fl < 0 || fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) != 0) return;
    blockingReads_ = true;
  }

  std::string IOText(const char* op, int sslErr) {
    std::string detail = OpenSSLErrorText();
    if (detail.empty()) detail = (sslErr == SSL_ERROR_SYSCALL && errno != 0) ? std::strerror(errno) : "connection lost";
    return std::string(op) + " " + addr_ + ": " + detail;
  }

  std::unexpected<base::Error> Broken(std::string msg) {
    broken_ = true;
    return base::Fail(NetError(std::move(msg)));
  }

  // Waits on the connection's own socket, kept in the readiness set of the loop it is used on: as
  // WaitReady.
  int WaitOwn(short events, Clock::time_point deadline) {
    int rc = kept_->Wait(events, deadline);
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }

  std::string addr_;
  int fd_ = -1;
  std::optional<base::fiber::KeptFd> kept_;  // set with fd_
  SSL* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  static constexpr size_t kReadBufSize = 64 * 1024;
  std::unique_ptr<char[]> readBuf_;  // made at the first read
  std::chrono::milliseconds readTimeout_{3000};
  std::chrono::milliseconds writeTimeout_{3000};
  bool broken_ = false;
  bool timedOut_ = false;
  bool gotBytes_ = false;
  bool awaitFirst_ = false;  // the next plain read polls before its recv (set by Write)
  bool blockingReads_ = false;  // see BlockForReplies
};

// ---- Pool ------------------------------------------------------------------------------------

// A failed exchange, and whether the command may have reached the server.
struct ExecError {
  base::Error err;
  bool sent = true;
};
using ExecResult = std::expected<std::vector<Reply>, ExecError>;

class NodePool {
 public:
  NodePool(std::string addr, const DialSettings& settings, int maxConns, std::chrono::milliseconds wait,
           std::chrono::milliseconds unresponsiveRetry, const base::SteadyClock* handOffClock)
      : addr_(std::move(addr)),
        settings_(settings),
        max_(maxConns),
        wait_(wait),
        retryAfter_(unresponsiveRetry),
        waiters_(base::MaxHandOffBound(wait), handOffClock) {}

  ExecResult Exec(std::string_view wire, size_t replies) {
    bool probe = false;
    if (auto refused = Admit(probe)) return std::unexpected(ExecError{*refused, false});
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      bool dialTimedOut = false;
      auto conn = Acquire(reused, probe, dialTimedOut);
      if (!conn) {
        Settle(probe, dialTimedOut ? Outcome::TimedOut : Outcome::Failed);
        return std::unexpected(ExecError{conn.error(), false});
      }
      const auto takenAt = waiters_.now();
      auto r = (*conn)->RoundTrip(wire, replies);
      const bool timedOut = (*conn)->timedOut();
      if (r) {
        Release(std::move(*conn), takenAt);
        Settle(probe, Outcome::Answered);
        return std::move(*r);
      }
      // A pooled connection the server closed while idle (restart, idle time-out) fails at once
      // without any answer; its idle siblings are as stale, so drop them and dial afresh once.
      // One that ran out of time is no such case: the server is there but does not answer.
      bool staleIdle = reused && !timedOut && !(*conn)->gotBytes();
      // The node is marked unresponsive before the closed connection's slot is handed on, so that
      // the waiter who gets it is refused instead of dialing a node that does not answer.
      if (timedOut) Settle(probe, Outcome::TimedOut);
      Release(std::move(*conn), takenAt);
      if (staleIdle && attempt == 0) {
        DropIdle();
        continue;
      }
      if (!timedOut) Settle(probe, Outcome::Failed);
      return std::unexpected(ExecError{r.error(), true});
    }
  }

  // A connection outside the pool (subscriptions).
  base::Result<std::unique_ptr<Conn>> DialDedicated() const {
    DialSettings s = settings_;
    s.readOnly = false;
    bool timedOut = false;
    return Conn::Dial(addr_, s, timedOut);
  }

 private:
  // Refuses a command at once while the node is held unresponsive, except for the one command
  // (probe) that tries it again once unresponsiveRetry has passed.
  std::optional<base::Error> Admit(bool& probe) {
    std::lock_guard lk(mu_);
    if (!unresponsive_) return std::nullopt;
    if (!probing_ && Clock::now() >= retryAt_) {
      probing_ = true;
      probe = true;
      return std::nullopt;
    }
    return UnresponsiveError();
  }

  base::Error UnresponsiveError() const {
    return NetError(addr_ + " did not answer within its time limit; not tried again yet");
  }

  enum class Outcome { Answered, TimedOut, Failed };

  // Records how an admitted command ended: running out of time holds the node unresponsive (and
  // wakes the callers waiting for a connection, to refuse them); an answer clears it.
  void Settle(bool probe, Outcome outcome) {
    std::lock_guard lk(mu_);
    if (probe) probing_ = false;
    if (outcome == Outcome::TimedOut) {
      MarkUnresponsive();
    } else if (outcome == Outcome::Answered) {
      unresponsive_ = false;
    }
  }

  base::Result<std::unique_ptr<Conn>> Acquire(bool& reused, bool probe, bool& dialTimedOut) {
    std::unique_lock lk(mu_);
    auto deadline = Clock::now() + wait_;
    for (;;) {
      if (unresponsive_ && !probe) return base::Fail(UnresponsiveError());
      if (auto c = idle_.take(open_ < max_)) {
        reused = true;
        return c;
      }
      if (open_ < max_) {
        ++open_;
        return DialInSlot(lk, reused, dialTimedOut);
      }
      // Waits for a released connection (or the slot of one closed), handed straight to a waiter
      // (see Release), who neither holds a thread meanwhile on a coroutine nor finds it taken.
      Waiter w;
      waiters_.push(w, base::fiber::LoopIndex());
      lk.unlock();
      const bool woken = w.ready.WaitUntil(deadline);
      lk.lock();
      if (w.conn) {
        reused = true;
        return std::move(w.conn);
      }
      if (w.slot) {
        if (!unresponsive_ || probe) return DialInSlot(lk, reused, dialTimedOut);
        GiveBackSlot();
        return base::Fail(UnresponsiveError());
      }
      if (!w.served) waiters_.erase(w);
      if (!woken && idle_.size() == 0 && open_ >= max_) return base::Fail(NetError("connection pool timeout"));
    }
  }

  // Dials in a slot already counted in open_ (the lock is held on entry, released on return); a
  // failed dial hands the slot on.
  base::Result<std::unique_ptr<Conn>> DialInSlot(std::unique_lock<std::mutex>& lk, bool& reused, bool& dialTimedOut) {
    lk.unlock();
    auto c = Conn::Dial(addr_, settings_, dialTimedOut);
    if (!c) {
      lk.lock();
      if (dialTimedOut) MarkUnresponsive();  // before the slot goes on: its taker is refused
      GiveBackSlot();
    }
    reused = false;
    return c;
  }

  // With mu_ held: the node ran out of time; callers are refused until the retry time, and those
  // waiting for a connection are woken to be refused.
  void MarkUnresponsive() {
    unresponsive_ = true;
    retryAt_ = Clock::now() + retryAfter_;
    WakeAll();
  }

  // Back to a waiter (one on this loop first, within the hand-off bound; see base::HandOffQueue),
  // else to the idle list. A broken connection (failed, or ran out of time with a reply still
  // owed) is closed. How long it was held since takenAt moves the bound.
  void Release(std::unique_ptr<Conn> c, base::SteadyClock::time_point takenAt) {
    std::unique_lock lk(mu_);
    waiters_.held(waiters_.now() - takenAt);
    if (c->broken()) {
      GiveBackSlot();
      lk.unlock();
      c.reset();
      return;
    }
    if (waiters_.empty()) {
      idle_.put(std::move(c));
      return;
    }
    auto* w = static_cast<Waiter*>(waiters_.popForRelease(base::fiber::LoopIndex()));
    w->conn = std::move(c);
    w->Serve();
  }

  void DropIdle() {
    std::vector<std::unique_ptr<Conn>> stale;
    {
      std::lock_guard lk(mu_);
      open_ -= static_cast<int>(idle_.size());
      stale = idle_.takeAll();
      WakeAll();
    }
  }

  // A caller waiting for a connection; it lives on its own stack and is served under mu_.
  struct Waiter : base::HandOffQueue::Entry {
    std::unique_ptr<Conn> conn;  // handed over by Release
    bool slot = false;           // a closed connection's slot: dial in it
    bool served = false;         // taken off the queue (handed something, or woken to look again)
    base::fiber::Event ready;
    void Serve() {
      served = true;
      ready.Notify();
    }
  };

  // With mu_ held: the slot of a closed connection goes to the longest waiter, else back.
  void GiveBackSlot() {
    if (waiters_.empty()) {
      --open_;
      return;
    }
    auto* w = static_cast<Waiter*>(waiters_.popLongest());
    w->slot = true;
    w->Serve();
  }

  // With mu_ held: every waiter looks again (the node went unresponsive, or slots were freed).
  void WakeAll() {
    while (auto* w = static_cast<Waiter*>(waiters_.popLongest())) w->Serve();
  }

  const std::string addr_;
  const DialSettings& settings_;
  const int max_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds retryAfter_;
  std::mutex mu_;  // never held across a wait
  base::HandOffQueue waiters_;
  // With mu_ held: the idle connections by the loop that gave each back (see base::IdleByLoop).
  base::IdleByLoop<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool unresponsive_ = false;  // an exchange ran out of time and no answer came since
  bool probing_ = false;       // a command is trying the unresponsive node again
  Clock::time_point retryAt_{};
};

// ---- Cluster routing -------------------------------------------------------------------------

constexpr int kSlots = 16384;

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Commands without a key; on a cluster they go to any master.
const std::unordered_set<std::string>& KeylessCommands() {
  static const std::unordered_set<std::string> set = {
      "acl",     "auth",    "bgrewriteaof", "bgsave",   "client",   "cluster",  "command",
      "config",  "dbsize",  "debug",        "echo",     "failover", "flushall", "flushdb",
      "function", "hello",  "info",         "keys",     "lastsave", "latency",  "lolwut",
      "memory",  "module",  "monitor",      "ping",     "psubscribe", "publish", "pubsub",
      "punsubscribe", "quit", "randomkey", "readonly", "readwrite", "replicaof", "reset",
      "role",    "save",    "scan",         "script",   "select",   "shutdown", "slaveof",
      "slowlog", "subscribe", "swapdb",     "time",     "unsubscribe", "wait",  "waitaof"};
  return set;
}

// Commands that only read; on a cluster with random read routing they may go to a replica.
const std::unordered_set<std::string>& ReadOnlyCommands() {
  static const std::unordered_set<std::string> set = {
      "bitcount", "bitpos",  "dump",       "eval_ro",  "evalsha_ro", "exists",   "fcall_ro",
      "get",      "getbit",  "getrange",   "hexists",  "hget",       "hgetall",  "hkeys",
      "hlen",     "hmget",   "hrandfield", "hscan",    "hstrlen",    "hvals",    "lindex",
      "llen",     "lpos",    "lrange",     "mget",     "pexpiretime", "pfcount", "pttl",
      "scard",    "sdiff",   "sinter",     "sintercard", "sismember", "smembers", "smismember",
      "srandmember", "sscan", "strlen",    "substr",   "sunion",     "ttl",      "type",
      "xlen",     "xrange",  "xrevrange",  "zcard",    "zcount",     "zdiff",    "zinter",
      "zlexcount", "zmscore", "zrandmember", "zrange", "zrangebylex", "zrangebyscore", "zrank",
      "zrevrange", "zrevrangebylex", "zrevrangebyscore", "zrevrank", "zscan", "zscore",
      "zunion",   "expiretime"};
  return set;
}

// Position of the key a command is routed by, if it has one.
std::optional<size_t> FirstKeyIndex(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  std::string cmd = Lower(args[0]);
  if (KeylessCommands().contains(cmd)) return std::nullopt;
  if (cmd == "eval" || cmd == "evalsha" || cmd == "eval_ro" || cmd == "evalsha_ro" || cmd == "fcall" ||
      cmd == "fcall_ro") {
    if (args.size() < 4 || args[2] == "0") return std::nullopt;
    return 3;
  }
  if (cmd == "xread" || cmd == "xreadgroup") {
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (Lower(args[i]) == "streams") return i + 1;
    }
    return std::nullopt;
  }
  if (cmd == "object" || cmd == "bitop") return args.size() > 2 ? std::optional<size_t>(2) : std::nullopt;
  return 1;
}

struct Shard {
  std::vector<std::string> nodes;  // master first, then replicas
};

struct SlotMap {
  std::vector<Shard> shards;
  std::array<int16_t, kSlots> slotShard;
  SlotMap() { slotShard.fill(-1); }
};

struct Redirect {
  bool ask = false;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
std::optional<Redirect> ParseRedirect(const std::string& text) {
  bool ask = text.starts_with("ASK ");
  if (!ask && !text.starts_with("MOVED ")) return std::nullopt;
  auto sp = text.rfind(' ');
  if (sp == std::string::npos || sp + 1 >= text.size()) return std::nullopt;
  return Redirect{ask, text.substr(sp + 1)};
}

std::function<void(const RedisCommandEvent&)>& ObserverSlot() {
  static std::function<void(const RedisCommandEvent&)> observer;
  return observer;
}
std::shared_mutex& ObserverMutex() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

// ---- Client ----------------------------------------------------------------------------------

struct RedisClient::Impl {
  explicit Impl(RedisOptions o) : opts(std::move(o)) {
    cluster = opts.addrs.size() > 1;
    settings.user = opts.user;
    settings.password = opts.password;
    settings.db = cluster ? 0 : opts.db;
    settings.readOnly = cluster && opts.routeReadsRandomly;
    settings.timeout = opts.dialTimeout;
    settings.readTimeout = opts.readTimeout;
    settings.writeTimeout = opts.writeTimeout;
    if (opts.tls) {
      tls = SSL_CTX_new(TLS_client_method());
      if (tls == nullptr) {
        tlsError = NetError("tls: " + OpenSSLErrorText());
      } else {
        SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(tls, base::kTLS12CipherList);
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        // Honours SSL_CERT_FILE / SSL_CERT_DIR, read now.
        SSL_CTX_set_default_verify_paths(tls);
        ERR_clear_error();
      }
      settings.tls = tls;
    }
    poolSize = opts.poolSize > 0 ? opts.poolSize : 10 * base::ProcessorsAvailable();
  }
  ~Impl() {
    pools.clear();
    if (tls != nullptr) SSL_CTX_free(tls);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  NodePool& Pool(const std::string& addr) {
    std::lock_guard lk(poolsMu);
    auto& p = pools[addr];
    if (!p) p = std::make_unique<NodePool>(addr, settings, poolSize, opts.poolTimeout, opts.unresponsiveRetry,
                                            opts.handOffClock);
    return *p;
  }

  ExecResult NodeExec(const std::string& addr, std::string_view wire, size_t replies) {
    if (tlsError) return std::unexpected(ExecError{*tlsError, false});
    return Pool(addr).Exec(wire, replies);
  }

  std::shared_ptr<const SlotMap> CurrentMap() {
    std::lock_guard lk(mapMu);
    return slotMap;
  }

  // Reloads the slot map unless another caller did so since `seen` was read.
  base::Status Reload(const std::shared_ptr<const SlotMap>& seen) {
    std::lock_guard lk(reloadMu);
    if (CurrentMap() != seen) return {};
    std::vector<std::string> candidates;
    if (seen) {
      for (const auto& s : seen->shards) candidates.insert(candidates.end(), s.nodes.begin(), s.nodes.end());
    }
    for (const auto& a : opts.addrs) {
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    }
    std::string wire;
    AppendCommand(wire, {"CLUSTER", "SLOTS"});
    base::Error last = NetError("no cluster address");
    for (const auto& addr : candidates) {
      auto r = NodeExec(addr, wire, 1);
      if (!r) {
        last = r.error().err;
        continue;
      }
      if (auto err = r->front().Err()) {
        last = *err;
        continue;
      }
      auto parsed = ParseSlots(r->front(), addr);
      if (!parsed) {
        last = parsed.error();
        continue;
      }
      std::lock_guard mk(mapMu);
      slotMap = std::move(*parsed);
      return {};
    }
    return base::Fail(last);
  }

  static base::Result<std::shared_ptr<const SlotMap>> ParseSlots(const Reply& r, const std::string& from) {
    auto malformed = [] { return base::Fail(NetError("malformed CLUSTER SLOTS reply")); };
    if (r.type != Reply::Type::Array || r.elements.empty()) return malformed();
    auto fromHost = SplitAddr(from);
    auto map = std::make_shared<SlotMap>();
    std::unordered_map<std::string, int16_t> shardOfMaster;
    for (const auto& range : r.elements) {
      if (range.type != Reply::Type::Array || range.elements.size() < 3) return malformed();
      int64_t start = range.elements[0].integer, end = range.elements[1].integer;
      if (start < 0 || end >= kSlots || start > end) return malformed();
      Shard shard;
      for (size_t i = 2; i < range.elements.size(); ++i) {
        const auto& node = range.elements[i];
        if (node.type != Reply::Type::Array || node.elements.size() < 2) return malformed();
        std::string host = node.elements[0].str;
        if (host.empty() || host == "?") host = fromHost ? fromHost->host : host;  // "same as asked"
        shard.nodes.push_back(JoinHostPort(host, node.elements[1].integer));
      }
      auto [it, fresh] = shardOfMaster.try_emplace(shard.nodes.front(), static_cast<int16_t>(map->shards.size()));
      if (fresh) map->shards.push_back(std::move(shard));
      for (int64_t s = start; s <= end; ++s) map->slotShard[static_cast<size_t>(s)] = it->second;
    }
    return std::shared_ptr<const SlotMap>(std::move(map));
  }

  base::Result<std::shared_ptr<const SlotMap>> Map() {
    auto m = CurrentMap();
    if (m && !stale.exchange(false)) return m;
    if (auto st = Reload(m); !st && !m) return base::Fail(st.error());
    return CurrentMap();
  }

  // The node a command goes to: the slot's master, or any node of the slot for a read when reads
  // are routed randomly; keyless commands go to a random master.
  base::Result<std::string> Pick(int slot, bool readOnly) {
    auto m = Map();
    if (!m) return base::Fail(m.error());
    const SlotMap& map = **m;
    if (map.shards.empty()) return base::Fail(NetError("cluster has no slots"));
    if (slot < 0) return map.shards[RandomIndex(map.shards.size())].nodes.front();
    int idx = map.slotShard[static_cast<size_t>(slot)];
    if (idx < 0) {
      stale = true;
      return base::Fail(NetError("no node serves slot " + std::to_string(slot)));
    }
    const auto& nodes = map.shards[static_cast<size_t>(idx)].nodes;
    if (readOnly && opts.routeReadsRandomly) return nodes[RandomIndex(nodes.size())];
    return nodes.front();
  }

  static int SlotOf(const std::vector<std::string>& args) {
    auto k = FirstKeyIndex(args);
    return k ? RedisKeySlot(args[*k]) : -1;
  }

  bool RoutesAsRead(const std::vector<std::string>& args) const {
    return opts.routeReadsRandomly && !args.empty() && ReadOnlyCommands().contains(Lower(args[0]));
  }

  // One command: the raw reply (a server error stays an Error reply).
  base::Result<Reply> Exec(const std::vector<std::string>& args) {
    std::string wire;
    AppendCommand(wire, args);
    if (!cluster) {
      auto r = NodeExec(opts.addrs.empty() ? std::string() : opts.addrs.front(), wire, 1);
      if (!r) return base::Fail(r.error().err);
      return std::move(r->front());
    }
    return ClusterExec(args, wire);
  }

  base::Result<Reply> ClusterExec(const std::vector<std::string>& args, const std::string& wire) {
    const int slot = SlotOf(args);
    const bool read = RoutesAsRead(args);
    auto target = Pick(slot, read);
    if (!target) return base::Fail(target.error());
    std::string addr = *target;
    bool asking = false;
    Reply last;
    for (int attempt = 0; attempt <= opts.maxRedirects; ++attempt) {
      std::string askingWire;
      if (asking) AppendCommand(askingWire, {"ASKING"});
      auto r = asking ? NodeExec(addr, askingWire + wire, 2) : NodeExec(addr, wire, 1);
      if (!r) {
        stale = true;  // the node may have failed over
        if (r.error().sent || attempt == opts.maxRedirects) return base::Fail(r.error().err);
        // Nothing reached the server: ask the cluster who serves the slot now.
        auto next = Pick(slot, read);
        if (!next) return base::Fail(r.error().err);
        addr = *next;
        asking = false;
        continue;
      }
      last = std::move(r->back());
      if (!last.IsError()) return last;
      if (auto redirect = ParseRedirect(last.str)) {
        if (!redirect->ask) Reload(CurrentMap());
        addr = redirect->addr;
        asking = redirect->ask;
        continue;
      }
      if (last.str.starts_with("TRYAGAIN") || last.str.starts_with("CLUSTERDOWN")) {
        // A resharding or failover in progress: wait a little and route again.
        base::fiber::SleepFor(std::chrono::milliseconds(25 * (attempt + 1)));
        stale = true;
        auto next = Pick(slot, read);
        if (!next) return base::Fail(next.error());
        addr = *next;
        asking = false;
        continue;
      }
      return last;
    }
    return last;  // the last redirect error, once the limit is spent
  }

  base::Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds) {
    if (cmds.empty()) return std::vector<Reply>{};
    if (!cluster) {
      std::string wire;
      for (const auto& c : cmds) AppendCommand(wire, c);
      auto r = NodeExec(opts.addrs.empty() ? std::string() : opts.addrs.front(), wire, cmds.size());
      if (!r) return base::Fail(r.error().err);
      return std::move(*r);
    }
    // Group by node, keeping each node's commands in their order.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto addr = Pick(SlotOf(cmds[i]), RoutesAsRead(cmds[i]));
      if (!addr) return base::Fail(addr.error());
      auto [it, fresh] = groups.try_emplace(*addr);
      if (fresh) order.push_back(*addr);
      it->second.push_back(i);
    }
    std::vector<Reply> out(cmds.size());
    for (const auto& addr : order) {
      const auto& idx = groups[addr];
      std::string wire;
      for (size_t i : idx) AppendCommand(wire, cmds[i]);
      auto r = NodeExec(addr, wire, idx.size());
      if (!r) {
        stale = true;
        return base::Fail(r.error().err);
      }
      for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move((*r)[k]);
    }
    // Commands answered with a redirect are sent again one by one, following it.
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!out[i].IsError() || !ParseRedirect(out[i].str)) continue;
      auto again = Exec(cmds[i]);
      if (!again) return base::Fail(again.error());
      out[i] = std::move(*again);
    }
    return out;
  }

  base::Result<std::string> AnyMaster() {
    if (!cluster) return opts.addrs.empty() ? std::string() : opts.addrs.front();
    return Pick(-1, false);
  }

  RedisOptions opts;
  bool cluster = false;
  DialSettings settings;
  SSL_CTX* tls = nullptr;
  std::optional<base::Error> tlsError;
  int poolSize = 0;

  std::mutex poolsMu;
  std::unordered_map<std::string, std::unique_ptr<NodePool>> pools;  // never erased: references stay valid

  std::mutex mapMu;
  std::shared_ptr<const SlotMap> slotMap;
  base::fiber::Mutex reloadMu;  // held across the reload's round trip
  std::atomic<bool> stale{false};
};

// ---- Subscription ----------------------------------------------------------------------------

struct RedisSubscription::Impl {
  std::shared_ptr<RedisClient::Impl> client;
  std::vector<std::string> channels;
  std::mutex mu;
  std::unique_ptr<Conn> conn;  // replaced only by the receiving thread
  bool closed = false;

  base::Result<std::unique_ptr<Conn>> Connect() {
    if (client->tlsError) return base::Fail(*client->tlsError);
    auto addr = client->AnyMaster();
    if (!addr) return base::Fail(addr.error());
    auto c = client->Pool(*addr).DialDedicated();
    if (!c) return c;
    std::vector<std::string> args{"SUBSCRIBE"};
    args.insert(args.end(), channels.begin(), channels.end());
    std::string wire;
    AppendCommand(wire, args);
    // One confirmation per channel.
    auto replies = (*c)->RoundTrip(wire, channels.size());
    if (!replies) return base::Fail(replies.error());
    for (const auto& r : *replies) {
      if (auto err = r.Err()) return base::Fail(*err);
    }
    return c;
  }
};

RedisSubscription::RedisSubscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisSubscription::~RedisSubscription() { Close(); }

const std::vector<std::string>& RedisSubscription::Channels() const { return impl_->channels; }

void RedisSubscription::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  if (impl_->conn) impl_->conn->Shutdown();
}

base::Result<RedisMessage> RedisSubscription::Receive() {
  auto closedError = [] { return base::Fail(NetError("subscription closed")); };
  Conn* conn = nullptr;
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->closed) return closedError();
    conn = impl_->conn.get();
  }
  if (conn == nullptr) {  // dropped before: dial and subscribe again
    auto c = impl_->Connect();
    if (!c) return base::Fail(c.error());
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return closedError();
    impl_->conn = std::move(*c);
    conn = impl_->conn.get();
  }
  auto drop = [&](base::Error err) -> base::Result<RedisMessage> {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return closedError();
    impl_->conn.reset();
    return base::Fail(std::move(err));
  };
  // Waiting for a message has no time limit, but a quiet connection is asked for a PING now and
  // then: no answer within the read limit means the server froze or vanished, and the connection
  // is dropped so that the next Receive dials again.
  const auto quiet = impl_->client->opts.subscriptionPing;
  bool pinged = false;
  for (;;) {
    if (!conn->AwaitData(pinged ? After(conn->readTimeout()) : After(quiet))) {
      if (pinged) return drop(NetError("subscription did not answer PING in time"));
      std::string wire;
      AppendCommand(wire, {"PING"});
      if (auto st = conn->Write(wire, After(conn->writeTimeout())); !st) return drop(st.error());
      pinged = true;
      continue;
    }
    auto r = conn->Read(After(conn->readTimeout()));
    if (!r) return drop(r.error());
    pinged = false;
    if (r->type == Reply::Type::Array && r->elements.size() == 3 && r->elements[0].str == "message") {
      return RedisMessage{std::move(r->elements[1].str), std::move(r->elements[2].str)};
    }
    // Confirmations, PING answers and anything else are not messages.
  }
}

// ---- RedisClient -----------------------------------------------------------------------------

namespace {
// Runs one traced call: the observer sees its name, time and outcome.
template <class F>
auto Traced(std::string_view name, F&& f) {
  auto start = std::chrono::system_clock::now();
  auto t0 = Clock::now();
  auto result = f();
  std::shared_lock lk(ObserverMutex());
  if (const auto& obs = ObserverSlot()) {
    RedisCommandEvent ev;
    ev.name = name;
    ev.start = start;
    ev.duration = Clock::now() - t0;
    ev.err = result ? nullptr : &result.error();
    obs(ev);
  }
  return result;
}
}  // namespace

void SetRedisCommandObserver(std::function<void(const RedisCommandEvent&)> observer) {
  std::unique_lock lk(ObserverMutex());
  ObserverSlot() = std::move(observer);
}

int RedisKeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) & (kSlots - 1);
}

RedisClient::RedisClient(RedisOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
RedisClient::~RedisClient() = default;

bool RedisClient::IsCluster() const { return impl_->cluster; }
const RedisOptions& RedisClient::Options() const { return impl_->opts; }

base::Result<Reply> RedisClient::Do(std::vector<std::string> args) {
  if (args.empty()) return base::Fail(NetError("empty command"));
  // The request went away: no command is sent for it.
  if (auto cancelled = base::CurrentCancellation()) return std::unexpected(*cancelled);
  std::string name = Lower(args[0]);
  return Traced(name, [&]() -> base::Result<Reply> {
    auto r = impl_->Exec(args);
    if (!r) return r;
    if (auto err = r->Err()) return base::Fail(*err);
    return r;
  });
}

base::Result<std::vector<Reply>> RedisClient::ExecPipeline(const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    if (c.empty()) return base::Fail(NetError("empty command in pipeline"));
  }
  if (auto cancelled = base::CurrentCancellation()) return std::unexpected(*cancelled);
  return Traced("pipeline", [&] { return impl_->Pipeline(cmds); });
}

base::Result<std::unique_ptr<RedisSubscription>> RedisClient::Subscribe(std::vector<std::string> channels) {
  if (channels.empty()) return base::Fail(NetError("subscribe needs a channel"));
  auto impl = std::make_unique<RedisSubscription::Impl>();
  impl->client = impl_;
  impl->channels = std::move(channels);
  // Unreachable now is no failure: Receive reports it and dials again on each call.
  auto conn = Traced("subscribe", [&] { return impl->Connect(); });
  if (conn) impl->conn = std::move(*conn);
  return std::make_unique<RedisSubscription>(std::move(impl));
}

base::Result<std::vector<std::string>> RedisClient::MasterAddrs() {
  if (!impl_->cluster) return impl_->opts.addrs;
  auto m = impl_->Map();
  if (!m) return base::Fail(m.error());
  std::vector<std::string> out;
  for (const auto& s : (*m)->shards) out.push_back(s.nodes.front());
  return out;
}

base::Result<Reply> RedisClient::DoOnNode(const std::string& addr, std::vector<std::string> args) {
  if (args.empty()) return base::Fail(NetError("empty command"));
  std::string name = Lower(args[0]);
  return Traced(name, [&]() -> base::Result<Reply> {
    std::string wire;
    AppendCommand(wire, args);
    auto r = impl_->NodeExec(addr, wire, 1);
    if (!r) return base::Fail(r.error().err);
    if (auto err = r->front().Err()) return base::Fail(*err);
    return std::move(r->front());
  });
}

std::shared_ptr<RedisClient> NewRedisClient(const RedisOptions& options) {
  return std::make_shared<RedisClient>(options);
}

}  // namespace core
