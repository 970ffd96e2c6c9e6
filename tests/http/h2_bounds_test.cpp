// Hostile HTTP/2 clients, written as raw frames over loopback: floods of control frames, a shut
// flow-control window, rapid resets (also reconnecting) and header blocks that decode to far more
// than they weigh. Each ends in a GOAWAY or a reset, within a bound on what the server holds,
// while a normal client on another connection keeps being answered quickly.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest-spi.h>

#include "base/cancel_scope.h"
#include "base/fiber.h"
#include "base/steady_clock.h"
#include "http/bounds_impl.h"
#include "http/h2_impl.h"
#include "http/http.h"
#include "http/loopback.h"
#include "http/serve.h"

namespace h2bounds {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;
constexpr uint32_t kEnhanceYourCalm = 0xb, kCancel = 0x8;
constexpr uint8_t kPriority = 2, kPushPromise = 5, kContinuation = 9;
constexpr uint32_t kNoError = 0, kRefusedStream = 0x7;
constexpr size_t kFrameSize = 16384;  // what this client allows: it never raises the frame size

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  f.push_back(static_cast<char>(payload.size() & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>((stream >> (8 * i)) & 0xff));
  f.append(payload);
  return f;
}

std::string u32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A literal field without indexing, new name (names and values under 127 bytes).
std::string literal(std::string_view name, std::string_view value) {
  std::string s(1, '\0');
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back(static_cast<char>(value.size()));
  s.append(value);
  return s;
}

std::string requestBlock(std::string_view path) {
  // :method GET (static 2) and :scheme http (static 6), then the path and authority.
  return std::string("\x82\x86") + literal(":path", path) + literal(":authority", "h2.test");
}

std::string getFrame(uint32_t stream, std::string_view path) {
  return frame(kHeaders, kEndStream | kEndHeaders, stream, requestBlock(path));
}

// A GET that a proxy forwards for a client.
std::string forwardedGet(uint32_t stream, std::string_view path, std::string_view client) {
  return frame(kHeaders, kEndStream | kEndHeaders, stream,
               requestBlock(path) + literal("x-forwarded-for", client));
}

// An HPACK integer with an n-bit prefix, its first byte carrying the pattern's high bits.
std::string hpackInt(uint8_t pattern, int prefixBits, size_t v) {
  const size_t max = (1u << prefixBits) - 1;
  std::string s;
  if (v < max) {
    s.push_back(static_cast<char>(pattern | v));
    return s;
  }
  s.push_back(static_cast<char>(pattern | max));
  v -= max;
  while (v >= 128) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// A literal field with incremental indexing, new name "x-bomb": it becomes the first entry of
// the decoder's table, which one byte (0xbe, index 62) then stands for.
std::string tableEntry(size_t valueBytes) {
  return std::string("\x40\x06x-bomb", 8) + hpackInt(0, 7, valueBytes) + std::string(valueBytes, 'v');
}

size_t rssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  uint32_t code = 0;  // RST_STREAM's or GOAWAY's error code
  uint32_t lastStream = 0;  // GOAWAY's
};

// A client connection that writes raw frames and reads what comes back.
class Raw {
 public:
  // source: the local address to connect from; rcvbuf: a small receive buffer for a client that
  // reads nothing (0: the system's).
  Raw(uint16_t port, const char* source = "127.0.0.1", int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }


  // The preface and the client's SETTINGS.
  void Open(std::string settings = {}) {
    Send(std::string(http::internal::kH2Preface) + frame(kSettings, 0, 0, settings));
  }

  // False once the server no longer takes what is sent.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads frames until the server closes or the limit passes; keeps the control frames.
  std::vector<Frame> ReadAll(std::chrono::milliseconds limit) {
    std::vector<Frame> out;
    const auto deadline = Clock::now() + limit;
    std::string& buf = buf_;  // a frame split between two calls is read whole by the second
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      if (allowance == 0) {
        std::this_thread::sleep_until(deadline);
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, allowance), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      received += static_cast<size_t>(n);
      if (allowance != kNoLimit) allowance -= static_cast<size_t>(n);
      buf.append(chunk, static_cast<size_t>(n));
      size_t at = 0;
      while (buf.size() - at >= 9) {
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(buf[at + k])); };
        size_t len = (b(0) << 16) | (b(1) << 8) | b(2);
        Frame f;
        f.type = static_cast<uint8_t>(b(3));
        f.flags = static_cast<uint8_t>(b(4));
        f.stream = ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu;
        if (const char* why = misframed(f, len)) {
          malformed.push_back(fmt::format("{}: type {}, length {}, stream {}", why, f.type, len, f.stream));
          return out;  // the framing is lost: nothing after it can be read
        }
        if (buf.size() - at < 9 + len) break;
        auto word = [&](size_t k) { return (b(9 + k) << 24) | (b(10 + k) << 16) | (b(11 + k) << 8) | b(12 + k); };
        if (f.type == kRst && len >= 4) f.code = word(0);
        if (f.type == kGoaway && len >= 8) {
          f.lastStream = word(0) & 0x7fffffffu;
          f.code = word(4);
        }
        if (f.type == kHeaders) ++headers;
        if (f.type == kData) dataBytes += len;
        if (f.type == kData) dataOn[f.stream] += len;
        if (f.type == kRst) resets[f.stream] = f.code;
        if ((f.type == kData || f.type == kHeaders) && (f.flags & kEndStream) != 0) ended.insert(f.stream);
        if (f.type == kRst || f.type == kGoaway || f.type == kHeaders) out.push_back(f);
        if (f.type == kPing && (f.flags & kAck) != 0) pingAcks++;
        at += 9 + len;
      }
      buf.erase(0, at);
      if (std::any_of(out.begin(), out.end(), [](const Frame& f) { return f.type == kGoaway; }) &&
          stopAtGoaway) {
        break;
      }
      if (stopAtPingAcks > 0 && pingAcks >= stopAtPingAcks) break;
      if (stopAtHeaders > 0 && headers >= stopAtHeaders) break;
      if (until && until()) break;
    }
    // (A client reading at its own pace stops where its allowance does, in a frame or not.)
    if (!buf.empty() && (closed || (Clock::now() >= deadline && allowance == kNoLimit))) {
      const auto b = [&](size_t k) { return k < buf.size() ? static_cast<unsigned char>(buf[k]) : 0u; };
      malformed.push_back(fmt::format("a frame cut short: {} bytes of {} came", buf.size(),
                                      9 + ((b(0) << 16) | (b(1) << 8) | b(2))));
    }
    return out;
  }

  // Bytes ReadAll may still take off the socket, for a client that reads at a pace of its own.
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  size_t allowance = kNoLimit;
  size_t received = 0;  // bytes taken off the socket
  bool closed = false;
  bool stopAtGoaway = false;
  int stopAtPingAcks = 0;
  int stopAtHeaders = 0;
  int pingAcks = 0;
  int headers = 0;
  size_t dataBytes = 0;
  // Every frame's header is checked as it comes: what broke the framing, if anything did.
  std::vector<std::string> malformed;
  std::map<uint32_t, size_t> dataOn;      // DATA payload bytes per stream
  std::map<uint32_t, uint32_t> resets;    // RST_STREAM's code per stream
  std::set<uint32_t> ended;               // streams whose END_STREAM came
  std::function<bool()> until;            // reading stops once it holds

 private:
  // Why a frame from the server cannot be sound, or nullptr. This client opens only odd streams,
  // is sent no pushes and never raises the frame size; a header read from the middle of another
  // frame's payload fails one of these.
  const char* misframed(const Frame& f, size_t len) const {
    if (f.type > kContinuation || f.type == kPushPromise) return "a type the server never sends";
    if (len > kFrameSize) return "longer than the frame size";
    if (f.type == kSettings || f.type == kPing || f.type == kGoaway) {
      if (f.stream != 0) return "a connection frame on a stream";
    } else if (f.type != kWindowUpdate && (f.stream == 0 || f.stream % 2 == 0)) {
      return "on a stream the client did not open";
    }
    const size_t fixed = f.type == kRst || f.type == kWindowUpdate ? 4 : f.type == kPing ? 8 : f.type == kPriority ? 5 : 0;
    if (fixed != 0 && len != fixed) return "a length its type does not have";
    if ((f.type == kSettings && len % 6 != 0) || (f.type == kGoaway && len < 8)) return "a length its type does not have";
    if ((f.type == kData || f.type == kHeaders) && ended.contains(f.stream)) return "after its stream ended";
    return nullptr;
  }

  int fd_ = -1;
  std::string buf_;
};

// The largest windows, on every stream and on the connection: nothing but the client's reading
// holds an answer back.
void openWide(Raw& client) {
  client.Open(std::string("\x00\x04", 2) + u32(0x7fffffff));
  client.Send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff - 65535)));
}

// A POST with a body: HEADERS (":method POST" is static entry 3), then DATA.
std::string postFrames(uint32_t stream, std::string_view path, std::string_view body) {
  std::string block = std::string("\x83\x86") + literal(":path", path) + literal(":authority", "h2.test");
  return frame(kHeaders, kEndHeaders, stream, block) + frame(kData, kEndStream, stream, body);
}

std::optional<Frame> goaway(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    if (f.type == kGoaway) return f;
  }
  return std::nullopt;
}

int resetsWith(const std::vector<Frame>& frames, uint32_t code) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(),
                                        [&](const Frame& f) { return f.type == kRst && f.code == code; }));
}

std::atomic<int> gRuns{0};
// /wait: started, then released by the test; what its next store call would have been told.
std::atomic<bool> gWaitStarted{false}, gWaitRelease{false}, gWaitDone{false};
std::atomic<bool> gWaitCancelled{false};
// /fill (see framingRoutes) tells the test that the client's buffers are full, and is told to go on.
std::atomic<bool> gFillStuck{false}, gFillNext{false};
std::atomic<size_t> gFillBytes{0};
std::atomic<int> gWrites{0};
std::atomic<bool> gEventsGone{false};
std::mutex gEventsMu;
std::shared_ptr<http::ResponseWriter> gEvents;  // held as the event hub holds its streams

void framingRoutes(http::Engine& e) {
  // A streamed answer written until the server holds a good part of it for a client that reads
  // nothing (every buffer on the way full, a frame waiting for room); then, when the test says so,
  // one more piece and the end.
  e.GET("/fill", [](http::Context& c) {
    const std::string piece(64 * 1024, 'f');
    constexpr size_t kStuck = 256 * 1024;
    auto held = [] { return http::internal::H2HeldBytesForTest().now; };
    const auto until = Clock::now() + 20s;
    for (bool stuck = false; !stuck;) {
      c.Writer().Write(piece);
      gFillBytes += piece.size();
      if (!c.Flush() || Clock::now() > until) return;
      base::fiber::SleepFor(5ms);  // the connection takes the piece in
      if (held() >= kStuck) {
        base::fiber::SleepFor(100ms);
        stuck = held() >= kStuck;  // nothing left meanwhile
      }
    }
    gFillStuck = true;
    while (!gFillNext && !c.Writer().ClientGone() && Clock::now() < until) base::fiber::SleepFor(2ms);
    if (c.Writer().ClientGone()) return;
    c.Writer().Write(piece);
    gFillBytes += piece.size();
    c.Flush();
  });
  e.POST("/write", [](http::Context& c) {
    ++gWrites;
    c.String(200, "written");
  });
  // A stream of events, left to its owner.
  e.GET("/events", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    auto w = c.Detach();
    w->OnClientGone([] { gEventsGone = true; });
    w->Write("data: 1\n\n");
    w->Flush();
    std::lock_guard lock(gEventsMu);
    gEvents = w;
  });
}

std::shared_ptr<http::Engine> boundsEngine() {
  auto e = http::Engine::New();
  e->EnableH2C();
  e->GET("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  framingRoutes(*e);
  e->GET("/count", [](http::Context& c) {
    ++gRuns;
    c.String(200, "counted");
  });
  e->GET("/wait", [](http::Context& c) {
    gWaitStarted = true;
    while (!gWaitRelease) base::fiber::SleepFor(2ms);
    auto cancelled = base::CurrentCancellation();
    gWaitCancelled = cancelled.has_value() && cancelled->message == "context canceled";
    gWaitDone = true;
    c.String(200, "waited");
  });
  e->GET("/big", [](http::Context& c) {
    ++gRuns;
    c.String(200, std::string(1200 * 1024, 'b'));
  });
  e->GET("/huge", [](http::Context& c) { c.String(200, std::string(10 * 1024 * 1024, 'h')); });
  e->GET("/large", [](http::Context& c) { c.String(200, std::string(256 * 1024, 'l')); });
  return e;
}

// A listener of its own per test, so that one test's strikes against 127.0.0.1 do not meet another.
// engine: boundsEngine() unless given; strikes: a table of the listener's own unless given.
uint16_t startListener(http::internal::H2Limits limits, std::shared_ptr<http::Engine> engine = nullptr,
                       std::shared_ptr<http::internal::H2AddressStrikes> strikes = nullptr,
                       http::ConnectionBounds bounds = {}) {
  uint16_t port = testloop::freePort();
  http::ServeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.bounds = bounds;
  if (!engine) engine = boundsEngine();
  std::thread([o, limits, engine, strikes] {
    (void)http::internal::ListenAndServeWithH2Limits(engine, o, limits, strikes);
  }).detach();
  for (int i = 0; i < 500; ++i) {
    int fd = testloop::dial(port);
    if (fd >= 0) {
      ::close(fd);
      return port;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "listener did not start";
  return port;
}

// A normal HTTP/1.1 client from another address asking for the health check every 20 ms while an
// attack runs; its slowest answers are the measure.
class Prober {
 public:
  explicit Prober(uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~Prober() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds P99() {
    Stop();
    if (times_.empty()) return 1h;
    std::sort(times_.begin(), times_.end());
    return std::chrono::duration_cast<std::chrono::milliseconds>(times_[(times_.size() * 99) / 100]);
  }
  int Failures() const { return failures_; }
  size_t RssPeak() const { return rssPeak_; }

 private:
  void run() {
    std::unique_ptr<Raw> conn;
    int fd = -1;
    while (!stop_) {
      rssPeak_ = std::max(rssPeak_, rssBytes());
      if (fd < 0) {
        conn = std::make_unique<Raw>(port_, "127.0.0.2");
        fd = conn->fd();
      }
      auto start = Clock::now();
      std::string req = "GET /healthCheck HTTP/1.1\r\nHost: t\r\n\r\n";
      std::string got;
      bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
      while (ok && got.find("\r\n\r\nok") == std::string::npos) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ok = false;
        else got.append(buf, static_cast<size_t>(n));
      }
      if (ok) {
        times_.push_back(Clock::now() - start);
      } else {
        ++failures_;
        conn.reset();
        fd = -1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<Clock::duration> times_;
  int failures_ = 0;
  size_t rssPeak_ = 0;
  std::thread thread_;
};

// Sanitizer builds are several times slower than a release build; these bounds hold for both.
constexpr auto kProbeP99 = 250ms;
constexpr size_t kMiB = 1u << 20;

// A client that floods SETTINGS or PINGs and reads nothing: once the library holds its limit of
// unsent ACKs the connection ends with ENHANCE_YOUR_CALM, and the server held little meanwhile.
TEST(H2Bounds, ControlFrameFloodsOfAClientThatDoesNotReadEndInGoaway) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"SETTINGS", frame(kSettings, 0, 0, {})},
      {"PING", frame(kPing, 0, 0, "12345678")},
  };
  uint16_t port = startListener({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rssBefore = rssBytes();
    Prober prober(port);
    Raw attacker(port, "127.0.0.1", 4096);
    ASSERT_TRUE(attacker.ok());
    attacker.Open();
    // Small writes, so that the server reads them in small pieces as a trickle of frames: what
    // ends it is what piles up unread.
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += c.frame;
    const auto start = Clock::now();
    const uint64_t ended = http::internal::H2CalmGoawaysForTest();
    for (int i = 0; i < 2000 && attacker.Send(batch); ++i) {
    }
    const auto sent = Clock::now() - start;
    // Read only once the server has given up (its GOAWAY waits behind the unread ACKs).
    ASSERT_TRUE(testsupport::eventually([&] { return http::internal::H2CalmGoawaysForTest() > ended; }, 1ms, 5s));
    attacker.stopAtGoaway = true;
    auto frames = attacker.ReadAll(5s);
    auto g = goaway(frames);
    ASSERT_TRUE(g.has_value()) << "no GOAWAY; closed " << attacker.closed << " after sending for "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(sent).count() << " ms";
    EXPECT_EQ(g->code, kEnhanceYourCalm);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_LT(prober.P99(), kProbeP99);
    EXPECT_EQ(prober.Failures(), 0);
    EXPECT_LT(prober.RssPeak(), rssBefore + 64 * kMiB);
  }
}

// A client whose flow-control window for each stream is shut or a few bytes wide, reading all it
// gets: past the connection's cap, what the windows leave unsent is not held (the answers' streams
// are reset, and the connection goes after a few); below it, a stream whose answer cannot move is
// reset once the stall bound passes.
TEST(H2Bounds, AShutOrNarrowWindowHoldsNoMoreThanTheCap) {
  http::internal::H2Limits limits;
  limits.maxQueuedBytes = 8 * kMiB;
  limits.streamStall = 400ms;
  limits.maxRefusedStreams = 16;
  uint16_t port = startListener(limits);
  struct Case {
    const char* name;
    uint32_t window;  // SETTINGS_INITIAL_WINDOW_SIZE
    int streams;
    const char* path;
    bool goawayExpected;
    // Resets seen before the GOAWAY: those still queued behind DATA frames when the session ends
    // go with it.
    bool resetsSeen;
  };
  const Case cases[] = {
      {"shut, past the cap", 0, 250, "/big", true, true},
      {"one byte, past the cap", 1, 250, "/big", true, true},
      {"16 KiB, past the cap", 16 * 1024, 250, "/big", true, false},
      {"shut, under the cap", 0, 2, "/big", false, true},
      {"one byte, under the cap", 1, 2, "/big", false, true},
      // Held alone: its first window goes out.
      {"one answer larger than the cap", 16 * 1024, 1, "/huge", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now == 0; }, 10ms));
    http::internal::H2HeldBytesForTest(/*resetPeak=*/true);
    Prober prober(port);
    Raw attacker(port);
    ASSERT_TRUE(attacker.ok());
    // The connection's window wide open: only the streams' windows hold the answers back.
    attacker.Open(std::string("\x00\x04", 2) + u32(c.window));
    attacker.Send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff - 65535)));
    std::string batch;
    for (int i = 0; i < c.streams; ++i) batch += getFrame(static_cast<uint32_t>(2 * i + 1), c.path);
    const auto start = Clock::now();
    ASSERT_TRUE(attacker.Send(batch));
    attacker.stopAtGoaway = c.goawayExpected;
    auto frames = attacker.ReadAll(c.goawayExpected ? 10s : 1500ms);
    EXPECT_LE(attacker.dataBytes, static_cast<size_t>(c.streams) * c.window);
    if (c.goawayExpected) {
      auto g = goaway(frames);
      ASSERT_TRUE(g.has_value()) << "no GOAWAY";
      EXPECT_EQ(g->code, kEnhanceYourCalm);
      if (c.resetsSeen) {
        EXPECT_GE(resetsWith(frames, kEnhanceYourCalm), 1);
      }
      // The 250 answers are made before any of them is held: a ThreadSanitizer build on two busy
      // cores took 3.5 s. What this tells apart is the cap ending the connection from the write
      // stall (a minute) doing so.
      EXPECT_LT(Clock::now() - start, 8s);
    } else {
      EXPECT_FALSE(goaway(frames).has_value());
      EXPECT_EQ(attacker.headers, c.streams);  // every answer was taken
      EXPECT_EQ(resetsWith(frames, kEnhanceYourCalm), c.streams);  // after the stall bound
      EXPECT_EQ(attacker.dataBytes, static_cast<size_t>(c.streams) * c.window);
    }
    // One answer may come on top of the cap, besides what the windows let go at once.
    const size_t answer = std::string_view(c.path) == "/huge" ? 10 * kMiB : 1300 * 1024;
    EXPECT_LE(http::internal::H2HeldBytesForTest().peak,
              limits.maxQueuedBytes + answer + static_cast<size_t>(c.streams) * c.window);
    EXPECT_LT(prober.P99(), kProbeP99);
    EXPECT_EQ(prober.Failures(), 0);
  }
  EXPECT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now == 0; }, 10ms));
}

// HEADERS then RST_STREAM, many times: a stream reset in the same read never starts its handler,
// the library's reset limit ends the connection, and an address whose connections keep ending so
// is refused at once when it reconnects, while another address is served as before.
TEST(H2Bounds, RapidResetRunsNoHandlersAndReconnectingDoesNotRestartTheBudget) {
  http::internal::H2Limits limits;
  limits.maxGoawaysPerAddr = 2;
  limits.goawayForgive = 60s;
  uint16_t port = startListener(limits);
  Prober prober(port);
  gRuns = 0;
  int pairs = 0;
  std::vector<uint32_t> lastStreams;
  for (int conn = 0; conn < 8; ++conn) {
    Raw attacker(port);
    ASSERT_TRUE(attacker.ok());
    attacker.Open();
    std::string batch;
    for (uint32_t id = 1; id < 2 * 100; id += 2) {
      batch += getFrame(id, "/count") + frame(kRst, 0, id, u32(kCancel));
    }
    for (int i = 0; i < 20 && attacker.Send(batch); ++i) {
      pairs += 100;
      batch.clear();
      uint32_t base = static_cast<uint32_t>(2 * 100 * (i + 1));
      for (uint32_t id = base + 1; id < base + 2 * 100; id += 2) {
        batch += getFrame(id, "/count") + frame(kRst, 0, id, u32(kCancel));
      }
    }
    attacker.stopAtGoaway = true;
    auto g = goaway(attacker.ReadAll(5s));
    ASSERT_TRUE(g.has_value()) << "connection " << conn << ": no GOAWAY";
    EXPECT_EQ(g->code, kEnhanceYourCalm);
    lastStreams.push_back(g->lastStream);
  }
  // Handlers of reset streams do not run; one may slip through where a read split a pair.
  EXPECT_LE(gRuns.load(), pairs / 100);
  // From the third connection on, refused before any stream.
  for (size_t i = 2; i < lastStreams.size(); ++i) EXPECT_EQ(lastStreams[i], 0u) << i;
  EXPECT_LT(prober.P99(), kProbeP99);
  EXPECT_EQ(prober.Failures(), 0);
  // Another address still speaks HTTP/2 here.
  Raw other(port, "127.0.0.3");
  other.Open();
  other.Send(getFrame(1, "/count"));
  auto frames = other.ReadAll(500ms);
  EXPECT_FALSE(goaway(frames).has_value());
  EXPECT_EQ(other.headers, 1);
}

// More new streams a second than the bound: GOAWAY.
TEST(H2Bounds, NewStreamsPastTheirRateEndTheConnection) {
  http::internal::H2Limits limits;
  limits.streamBurst = 50;
  limits.streamRate = 10;
  uint16_t port = startListener(limits);
  Raw attacker(port);
  attacker.Open();
  std::string batch;
  for (uint32_t id = 1; id < 2 * 80; id += 2) batch += getFrame(id, "/healthCheck");
  attacker.Send(batch);
  attacker.stopAtGoaway = true;
  auto frames = attacker.ReadAll(5s);
  auto g = goaway(frames);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->code, kEnhanceYourCalm);
  EXPECT_LE(attacker.headers, 50);
}

// Streams of a connection that got an answer.
std::vector<uint32_t> answered(const std::vector<Frame>& frames) {
  std::vector<uint32_t> ids;
  for (const Frame& f : frames) {
    if (f.type == kHeaders) ids.push_back(f.stream);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// connections from source, all let in (each has had its first answers, one per client: a
// forwarded GET per client, or a plain one without), then each opening more streams at once than
// the stream bound lets it: each ends in a GOAWAY for it.
void attackFrom(uint16_t port, const char* source, int connections, const std::vector<std::string>& clients) {
  auto get = [&](uint32_t id, size_t i) {
    return clients.empty() ? getFrame(id, "/healthCheck") : forwardedGet(id, "/healthCheck", clients[i % clients.size()]);
  };
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<Raw>(port, source);
    ASSERT_TRUE(c->ok());
    c->Open();
    std::string first;
    const size_t n = std::max<size_t>(clients.size(), 1);
    for (size_t k = 0; k < n; ++k) first += get(static_cast<uint32_t>(2 * k + 1), k);
    c->Send(first);
    c->stopAtHeaders = static_cast<int>(n);
    c->ReadAll(5s);
    ASSERT_EQ(c->headers, static_cast<int>(n)) << "connection " << i << " was not let in";
    conns.push_back(std::move(c));
  }
  for (auto& c : conns) {
    std::string flood;
    for (uint32_t id = 101; id < 101 + 2 * 10; id += 2) flood += get(id, 0);
    c->Send(flood);
    c->stopAtHeaders = 0;
    c->stopAtGoaway = true;
    auto g = goaway(c->ReadAll(5s));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->code, kEnhanceYourCalm);
  }
}

// Whether a well-behaved client connecting from source is answered, rather than sent the GOAWAY
// of an address over its budget.
bool servedFrom(uint16_t port, const char* source) {
  Raw client(port, source);
  if (!client.ok()) return false;
  client.Open();
  client.Send(getFrame(1, "/healthCheck"));
  client.stopAtGoaway = true;
  client.stopAtHeaders = 1;
  auto frames = client.ReadAll(5s);
  return client.headers == 1 && !goaway(frames).has_value();
}

http::internal::H2Limits budgetLimits() {
  http::internal::H2Limits limits;
  limits.maxGoawaysPerAddr = 2;
  limits.goawayForgive = 15s;
  limits.streamBurst = 5;  // ten streams at once end a connection
  limits.streamRate = 1;
  return limits;
}

// Connections of an address that ended for a bound (strikes), then well-behaved ones from the same
// address (attempts, evenly over elapsed): a refused connection adds nothing, so the address is let
// in again one period after its attacks stopped, however many connections it tried meanwhile.
TEST(H2Bounds, AnAddressIsLetInAgainAPeriodAfterItsAttacksStopWhileOthersThereKeepTrying) {
  base::ManualSteadyClock clock;
  const auto limits = budgetLimits();
  uint16_t port = startListener(limits, nullptr, http::internal::NewH2AddressStrikes(clock));
  struct Case {
    const char* name;
    int strikes;  // connections let in together that all end for a bound
    int attempts;
    std::chrono::seconds elapsed;
    bool servedAfter;  // the last attempt
  };
  const Case cases[] = {
      {"under the limit", 1, 1, 0s, true},
      {"at the limit", 2, 1, 0s, false},
      {"within the period, however many attempts", 2, 28, 14s, false},
      {"one period later, after attempts all along", 2, 30, 15s, true},
      {"more at once than the limit, one period later", 5, 30, 15s, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "127.0.0." + std::to_string(20 + row++);
    attackFrom(port, source.c_str(), c.strikes, {});
    for (int i = 1; i <= c.attempts; ++i) {
      clock.Advance(std::chrono::milliseconds(c.elapsed) / c.attempts);
      const bool expected = i == c.attempts ? c.servedAfter : c.strikes < limits.maxGoawaysPerAddr;
      EXPECT_EQ(servedFrom(port, source.c_str()), expected) << "attempt " << i;
    }
  }
}

// Behind a trusted proxy the budget is each client's: a connection that carries one client and
// ends for a bound counts against that client, whose later requests are reset while the proxy's
// other clients are served on the same connection; one that carries several clients counts against
// none of them, and the proxy's own connections are never refused.
TEST(H2Bounds, BehindATrustedProxyTheBudgetIsEachClients) {
  base::ManualSteadyClock clock;
  const auto limits = budgetLimits();
  auto engine = boundsEngine();
  ASSERT_TRUE(engine->SetTrustedProxies({"127.0.0.5"}));
  uint16_t port = startListener(limits, engine, http::internal::NewH2AddressStrikes(clock));
  const char* proxy = "127.0.0.5";
  attackFrom(port, proxy, limits.maxGoawaysPerAddr, {"203.0.113.7"});
  attackFrom(port, proxy, limits.maxGoawaysPerAddr, {"198.51.100.1", "198.51.100.2"});

  gRuns = 0;
  {
    Raw c(port, proxy);
    c.Open();
    // The struck client, a client of the shared connections, and the proxy's own request.
    c.Send(forwardedGet(1, "/count", "203.0.113.7") + forwardedGet(3, "/count", "198.51.100.1") +
           getFrame(5, "/count"));
    c.stopAtGoaway = true;
    c.stopAtHeaders = 2;
    auto frames = c.ReadAll(5s);
    EXPECT_FALSE(goaway(frames).has_value());
    EXPECT_EQ(answered(frames), (std::vector<uint32_t>{3, 5}));
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
      return f.type == kRst && f.stream == 1 && f.code == kEnhanceYourCalm;
    }));
  }
  EXPECT_EQ(gRuns.load(), 2);

  clock.Advance(limits.goawayForgive);
  Raw later(port, proxy);
  later.Open();
  later.Send(forwardedGet(1, "/count", "203.0.113.7"));
  later.stopAtHeaders = 1;
  EXPECT_EQ(answered(later.ReadAll(5s)), (std::vector<uint32_t>{1}));
}

// One large entry in the decoder's table, then blocks of one-byte references to it: each block is
// refused as soon as it passes the header limit, and the connection goes after a few.
TEST(H2Bounds, HeaderBlocksThatDecodeToMegabytesAreRefusedAndEndTheConnection) {
  http::internal::H2Limits limits;
  limits.maxRefusedStreams = 4;
  uint16_t port = startListener(limits);
  const size_t rssBefore = rssBytes();
  Prober prober(port);
  gRuns = 0;
  Raw attacker(port);
  attacker.Open();
  std::string first = requestBlock("/count") + tableEntry(4000);
  std::string all = frame(kHeaders, kEndStream | kEndHeaders, 1, first);
  for (uint32_t id = 3; id < 3 + 2 * 40; id += 2) {
    // 0xbe: the first entry of the dynamic table (index 62).
    all += frame(kHeaders, kEndStream | kEndHeaders, id, requestBlock("/count") + std::string(16000, '\xbe'));
  }
  const auto start = Clock::now();
  attacker.Send(all);
  attacker.stopAtGoaway = true;
  auto frames = attacker.ReadAll(5s);
  auto g = goaway(frames);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->code, kEnhanceYourCalm);
  EXPECT_LT(Clock::now() - start, 2s);
  // The last one's reset may give way to the GOAWAY.
  EXPECT_GE(resetsWith(frames, kEnhanceYourCalm), limits.maxRefusedStreams - 1);
  EXPECT_LE(gRuns.load(), 1);  // only the first block is within the limit
  EXPECT_LT(prober.P99(), kProbeP99);
  EXPECT_LT(prober.RssPeak(), rssBefore + 64 * kMiB);
}

// Header blocks that end without END_STREAM, so that their requests wait for bodies that never
// come, each under the limit of one block but made of one-byte references to a table entry: the
// decoded bytes held over all the connection's streams stay under its cap (a block that would pass
// it is refused, and the connection goes after a few), and a request whose body does not come is
// answered 408 once the body bound passes.
TEST(H2Bounds, HeaderBytesHeldOverAllStreamsStayUnderTheConnectionsCap) {
  http::internal::H2Limits limits;
  limits.maxHeaderBytes = 2 * kMiB;
  limits.maxRefusedStreams = 16;
  http::ConnectionBounds bounds;
  bounds.bodyStall = 300ms;
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  struct Case {
    const char* name;
    int streams;
    int references;  // per block
    size_t entryBytes;
    bool goawayExpected;
    int calmResets;  // without a GOAWAY: streams reset with ENHANCE_YOUR_CALM
    int timedOut;    // answered 408
  };
  const Case cases[] = {
      {"many blocks just under a block's limit", 250, 250, 4000, true, 0, 0},
      {"many blocks of small entries", 100, 2000, 100, true, 0, 0},
      {"a few blocks under the cap", 4, 100, 4000, false, 0, 4},
      {"one block past a block's limit", 1, 300, 4000, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::eventually([] { return http::internal::H2HeaderBytesForTest().now == 0; }, 10ms));
    http::internal::H2HeaderBytesForTest(/*resetPeak=*/true);
    gRuns = 0;
    Prober prober(port);
    Raw attacker(port);
    ASSERT_TRUE(attacker.ok());
    attacker.Open();
    std::string all;
    for (int i = 0; i < c.streams; ++i) {
      std::string block = requestBlock("/count");
      if (i == 0) block += tableEntry(c.entryBytes);
      block.append(static_cast<size_t>(c.references - (i == 0 ? 1 : 0)), '\xbe');
      all += frame(kHeaders, kEndHeaders, static_cast<uint32_t>(2 * i + 1), block);
    }
    const auto start = Clock::now();
    ASSERT_TRUE(attacker.Send(all));
    attacker.stopAtGoaway = c.goawayExpected;
    auto frames = attacker.ReadAll(c.goawayExpected ? 5s : 1500ms);
    if (c.goawayExpected) {
      auto g = goaway(frames);
      ASSERT_TRUE(g.has_value()) << "no GOAWAY";
      EXPECT_EQ(g->code, kEnhanceYourCalm);
      EXPECT_LT(Clock::now() - start, 2s);
    } else {
      EXPECT_FALSE(goaway(frames).has_value());
      // The library may add a reset of its own to a refused block.
      EXPECT_GE(resetsWith(frames, kEnhanceYourCalm), c.calmResets);
      EXPECT_LE(resetsWith(frames, kEnhanceYourCalm), 2 * c.calmResets);
      EXPECT_EQ(attacker.headers, c.timedOut);
    }
    EXPECT_LE(http::internal::H2HeaderBytesForTest().peak, limits.maxHeaderBytes);
    EXPECT_EQ(gRuns.load(), 0);  // no request was complete
    EXPECT_LT(prober.P99(), kProbeP99);
    // Given back once the streams are answered or refused, with the connection still open.
    EXPECT_TRUE(testsupport::eventually([] { return http::internal::H2HeaderBytesForTest().now == 0; }, 10ms));
  }
}

// One client trickling over one or many connections: header blocks that never send their bodies
// but a byte now and then, or a window of one byte over large answers that grows by a byte now and
// then. However often the trickle comes, each stream is reset, or its connection ended, about a
// window after it began, and what the streams held is given back.
TEST(H2Bounds, TricklesEndWithinTheRateWindow) {
  constexpr auto kWindow = 1s;
#if defined(__SANITIZE_THREAD__)
  constexpr auto kLate = 2s;  // twenty clients' threads and the server's on a build this slow
#else
  constexpr auto kLate = 1s;
#endif
  http::internal::H2Limits limits;
  limits.maxGoawaysPerAddr = 1000;  // one case's GOAWAYs keep no connection of the next out
  http::ConnectionBounds bounds;
  bounds.minBytesPerSecond = 1024;
  bounds.rateWindow = kWindow;
  bounds.maxClientHeldBytes = 1024 * kMiB;  // counted, far from refusing anything
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  enum class Shape { HeaderBlocks, OneByteWindow };
  struct Case {
    const char* name;
    Shape shape;
    int connections;
    std::chrono::milliseconds every;  // a byte of body or of window per stream
  };
  const Case cases[] = {
      {"header blocks, one connection, often", Shape::HeaderBlocks, 1, 170ms},
      {"header blocks, one connection, seldom", Shape::HeaderBlocks, 1, 670ms},
      {"header blocks, 20 connections, often", Shape::HeaderBlocks, 20, 170ms},
      {"header blocks, 20 connections, seldom", Shape::HeaderBlocks, 20, 670ms},
      {"one-byte window, one connection, often", Shape::OneByteWindow, 1, 170ms},
      {"one-byte window, one connection, seldom", Shape::OneByteWindow, 1, 670ms},
      {"one-byte window, 20 connections, often", Shape::OneByteWindow, 20, 170ms},
      {"one-byte window, 20 connections, seldom", Shape::OneByteWindow, 20, 670ms},
  };
  auto allGiven = [] {
    return http::internal::H2HeldBytesForTest().now == 0 && http::internal::H2HeaderBytesForTest().now == 0 &&
           http::internal::HeldBytesForTest() == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::eventually(allGiven, 10ms));
    const int streams = c.shape == Shape::HeaderBlocks ? 3 : 13;
    std::vector<std::unique_ptr<Raw>> clients;
    for (int k = 0; k < c.connections; ++k) {
      auto client = std::make_unique<Raw>(port);
      ASSERT_TRUE(client->ok());
      std::string ask;
      for (int i = 0; i < streams; ++i) {
        const auto id = static_cast<uint32_t>(2 * i + 1);
        if (c.shape == Shape::OneByteWindow) {
          ask += getFrame(id, "/large");
          continue;
        }
        // Each block decodes to about a megabyte: one 4,000-byte table entry, referenced 255 times.
        std::string block = requestBlock("/count");
        if (i == 0) block += tableEntry(4000);
        block.append(i == 0 ? 254 : 255, '\xbe');
        ask += frame(kHeaders, kEndHeaders, id, block);
      }
      if (c.shape == Shape::OneByteWindow) {
        client->Open(std::string("\x00\x04", 2) + u32(1));
        client->Send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff - 65535)));
      } else {
        client->Open();
      }
      ASSERT_TRUE(client->Send(ask));
      clients.push_back(std::move(client));
    }
    const auto start = Clock::now();
    std::vector<std::optional<Clock::duration>> endedAfter(clients.size());
    std::vector<std::thread> trickles;
    for (size_t k = 0; k < clients.size(); ++k) {
      trickles.emplace_back([&, k] {
        Raw& client = *clients[k];
        // The window of a held answer runs from when it is held: the first answer's head tells, on
        // a loaded machine well after the answers were asked for.
        auto began = start;
        bool held = c.shape == Shape::HeaderBlocks;
        std::vector<Frame> frames;
        auto over = [&] {
          if (client.closed || goaway(frames)) return true;
          for (int i = 0; i < streams; ++i) {
            const auto id = static_cast<uint32_t>(2 * i + 1);
            if (!client.resets.contains(id) && !client.ended.contains(id)) return false;
          }
          return true;
        };
        client.stopAtGoaway = true;
        client.until = [&] { return over() || (!held && client.headers > 0); };
        // Long past the window once the answers are held; until then, as long as a slow build may
        // take to make them.
        auto deadline = [&] { return held ? began + kWindow + 3s : start + 30s; };
        for (auto next = start + c.every; Clock::now() < deadline();) {
          auto got = client.ReadAll(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next, deadline()) - Clock::now()));
          frames.insert(frames.end(), got.begin(), got.end());
          if (!held && client.headers > 0) {
            held = true;
            began = Clock::now();
          }
          if (over()) {
            endedAfter[k] = Clock::now() - began;
            return;
          }
          if (Clock::now() < next) continue;  // woken by the first head: the trickle is not due
          next += c.every;
          std::string trickle;
          for (int i = 0; i < streams; ++i) {
            const auto id = static_cast<uint32_t>(2 * i + 1);
            if (client.resets.contains(id) || client.ended.contains(id)) continue;
            trickle += c.shape == Shape::HeaderBlocks ? frame(kData, 0, id, "x") : frame(kWindowUpdate, 0, id, u32(1));
          }
          if (!client.Send(trickle)) {
            endedAfter[k] = Clock::now() - began;
            return;
          }
        }
      });
    }
    for (auto& t : trickles) t.join();
    for (size_t k = 0; k < clients.size(); ++k) {
      SCOPED_TRACE(fmt::format("connection {}", k));
      ASSERT_TRUE(endedAfter[k].has_value()) << "its streams lived past the window";
      EXPECT_LT(*endedAfter[k], kWindow + kLate);
      // Not refused at once: its window ran (the client sees its first answer a moment after the
      // server began to hold it).
      EXPECT_GE(*endedAfter[k], kWindow / 2) << "ended long before its window";
      EXPECT_EQ(clients[k]->malformed, std::vector<std::string>{});
    }
    clients.clear();
    EXPECT_TRUE(testsupport::eventually(allGiven, 10ms));
  }
}

// Both sides of the minimum rate on HTTP/2, each judged on what the client takes: a held answer
// whose window the client grants, a body it sends, an answer it reads off the socket with every
// window open. At twice the rate (four times through the socket) the stream is served for three
// windows and then whole; at half of it (a quarter through the socket) the stream is reset, or its
// connection ended, after about a window. The socket's slow reader learns of its end only once it
// reads on: what the socket held of the answer comes first.
TEST(H2Bounds, StreamsAreJudgedOnWhatTheirClientTakes) {
  constexpr auto kWindow = 1s;
#if defined(__SANITIZE_THREAD__)
  constexpr auto kLate = 2s;
#else
  constexpr auto kLate = 1s;
#endif
  constexpr auto kTick = 125ms;
  // Fast enough that a window's bytes are many of the steps a small receive buffer acknowledges in.
  constexpr double kRate = 256 * 1024;
  http::internal::H2Limits limits;
  limits.maxGoawaysPerAddr = 1000;
  http::ConnectionBounds bounds;
  bounds.minBytesPerSecond = static_cast<uint64_t>(kRate);
  bounds.rateWindow = kWindow;
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  enum class Shape { GrantsWindow, SendsBody, ReadsSocket };
  struct Case {
    const char* name;
    Shape shape;
    double pace;  // of the rate
    bool keeps;
  };
  const Case cases[] = {
      {"grants its window at twice the rate", Shape::GrantsWindow, 2, true},
      {"grants its window at half the rate", Shape::GrantsWindow, 0.5, false},
      {"sends its body at twice the rate", Shape::SendsBody, 2, true},
      {"sends its body at half the rate", Shape::SendsBody, 0.5, false},
      {"reads the socket at four times the rate", Shape::ReadsSocket, 4, true},
      {"reads the socket at a quarter of the rate", Shape::ReadsSocket, 0.25, false},
  };
  struct Outcome {
    bool endedPaced = false;  // reset, GOAWAY or closed while the client kept its pace
    Clock::duration after{};
    size_t paced = 0;  // bytes moved meanwhile
    bool servedWhole = false;  // once it took the rest at once
    std::vector<std::string> malformed;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t k = 0; k < std::size(cases); ++k) {
    clients.emplace_back([&, k] {
      const Case& c = cases[k];
      Outcome& out = outcomes[k];
      const std::string from = fmt::format("127.0.2.{}", k + 1);
      Raw client(port, from.c_str(), c.shape == Shape::ReadsSocket ? 4096 : 0);
      if (!client.ok()) return;
      const auto perTick = static_cast<size_t>(c.pace * kRate * std::chrono::duration<double>(kTick).count());
      if (c.shape == Shape::GrantsWindow) {
        client.Open(std::string("\x00\x04", 2) + u32(0));
        client.Send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff - 65535)));
        client.Send(getFrame(1, "/huge"));
      } else if (c.shape == Shape::SendsBody) {
        openWide(client);
        client.Send(frame(kHeaders, kEndHeaders, 1,
                          std::string("\x83\x86") + literal(":path", "/write") + literal(":authority", "h2.test")));
      } else {
        openWide(client);
        client.Send(getFrame(1, "/huge"));
      }
      std::vector<Frame> frames;
      auto over = [&] { return client.closed || goaway(frames) || client.resets.contains(1); };
      // A held answer's window runs from when it is held, which its head tells; a body's from its
      // header block.
      auto began = Clock::now();
      if (c.shape != Shape::SendsBody) {
        client.stopAtHeaders = 1;
        auto got = client.ReadAll(10s);
        frames.insert(frames.end(), got.begin(), got.end());
        client.stopAtHeaders = 0;
        began = Clock::now();
      }
      client.stopAtGoaway = true;
      client.until = over;
      const auto paceFor = c.keeps ? 3 * kWindow : kWindow + kLate + 1s;  // and a GOAWAY's grace
      for (auto next = began + kTick; Clock::now() < began + paceFor && !over(); next += kTick) {
        if (c.shape == Shape::GrantsWindow) client.Send(frame(kWindowUpdate, 0, 1, u32(static_cast<uint32_t>(perTick))));
        for (size_t sent = 0; c.shape == Shape::SendsBody && sent < perTick; sent += kFrameSize) {
          client.Send(frame(kData, 0, 1, std::string(std::min(kFrameSize, perTick - sent), 'x')));
        }
        if (c.shape == Shape::ReadsSocket) client.allowance = perTick;
        auto got = client.ReadAll(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        frames.insert(frames.end(), got.begin(), got.end());
        if (c.shape == Shape::SendsBody) out.paced += perTick;
      }
      out.endedPaced = over();
      out.after = Clock::now() - began;
      if (c.shape == Shape::GrantsWindow) out.paced = client.dataOn[1];
      if (c.shape == Shape::ReadsSocket) out.paced = client.received;
      if (!out.endedPaced) {
        client.allowance = Raw::kNoLimit;
        if (c.shape == Shape::GrantsWindow) client.Send(frame(kWindowUpdate, 0, 1, u32(0x7fffffff - 65535)));
        if (c.shape == Shape::SendsBody) client.Send(frame(kData, kEndStream, 1, ""));
        client.until = [&] { return over() || client.ended.contains(1); };
        auto got = client.ReadAll(10s);
        frames.insert(frames.end(), got.begin(), got.end());
        out.servedWhole = client.ended.contains(1) && !over();
      }
      out.malformed = client.malformed;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Outcome& o = outcomes[k];
    SCOPED_TRACE(c.name);
    if (c.keeps) {
      EXPECT_FALSE(o.endedPaced) << "ended after " << std::chrono::duration<double>(o.after).count() << " s";
      EXPECT_TRUE(o.servedWhole);
      // It moved at its pace meanwhile, well over the rate.
      EXPECT_GE(static_cast<double>(o.paced), 2 * kRate * std::chrono::duration<double>(kWindow).count());
      EXPECT_EQ(o.malformed, std::vector<std::string>{});
      continue;
    }
    EXPECT_FALSE(o.servedWhole);
    if (c.shape == Shape::ReadsSocket) continue;  // its end, and where its last frame was cut, come later
    ASSERT_TRUE(o.endedPaced) << "kept for " << std::chrono::duration<double>(o.after).count() << " s";
    EXPECT_GE(o.after, kWindow / 2);
    EXPECT_LT(o.after, kWindow + kLate);
    EXPECT_EQ(o.malformed, std::vector<std::string>{});
  }
}

// A client at its budget over all its connections, HTTP/1.1 or HTTP/2, has its next connection or
// stream refused, whatever its protocol, while another client is served; an answer larger than
// the budget still goes to a client that holds nothing else. What it held is given back when it
// goes.
TEST(H2Bounds, AClientPastItsBudgetIsRefusedWhileAnotherIsServed) {
  http::internal::H2Limits limits;
  http::ConnectionBounds bounds;
  bounds.maxClientHeldBytes = kMiB;
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  const std::string asking = "127.0.0.1", other = "127.0.0.2";
  auto heldBy = [](const std::string& client) { return http::internal::ClientHeldBytesForTest(client); };
  enum class Proto { H1, H2 };
  struct Case {
    const char* name;
    Proto holds;  // what the client holds its budget with
    Proto next;   // and what it asks for next
  };
  const Case cases[] = {
      {"held over HTTP/1.1, asked again over HTTP/1.1", Proto::H1, Proto::H1},
      {"held over HTTP/1.1, asked again over HTTP/2", Proto::H1, Proto::H2},
      {"held over HTTP/2, asked again over HTTP/1.1", Proto::H2, Proto::H1},
      {"held over HTTP/2, asked again over HTTP/2", Proto::H2, Proto::H2},
  };
  const std::string h1Get = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::eventually([&] { return heldBy(asking) == 0 && heldBy(other) == 0; }, 10ms));
    // A client that reads nothing: a 10 MiB answer over HTTP/1.1 (more than the sockets take), or a
    // 1.2 MiB one behind a shut window. Alone, it is held whole.
    Raw holder(port, asking.c_str(), 4096);
    ASSERT_TRUE(holder.ok());
    if (c.holds == Proto::H1) {
      holder.Send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n");
    } else {
      holder.Open(std::string("\x00\x04", 2) + u32(0));
      holder.Send(getFrame(1, "/big"));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return heldBy(asking) > kMiB; }, 5ms));

    Raw next(port, asking.c_str());
    ASSERT_TRUE(next.ok());
    if (c.next == Proto::H1) {
      // Refused as it opens: 503, and closed.
      next.Send(h1Get);
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(next.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got.substr(0, 40);
    } else {
      next.Open();
      next.Send(getFrame(1, "/big"));
      next.stopAtGoaway = true;
      next.until = [&] { return next.resets.contains(1); };
      auto frames = next.ReadAll(3s);
      // Refused as it opens (a GOAWAY naming no stream), or its stream refused unread.
      auto g = goaway(frames);
      EXPECT_TRUE((g && g->lastStream == 0) || next.resets[1] == kRefusedStream) << "served";
      EXPECT_FALSE(next.ended.contains(1));
    }

    // Another client is served whole, over either protocol.
    Raw served(port, other.c_str());
    ASSERT_TRUE(served.ok());
    if (c.next == Proto::H1) {
      served.Send(h1Get);
      std::string got;
      char buf[65536];
      while (got.size() < 1200 * 1024) {
        const ssize_t n = ::recv(served.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
      EXPECT_GE(got.size(), 1200u * 1024u);
    } else {
      openWide(served);
      served.Send(getFrame(1, "/big"));
      served.until = [&] { return served.ended.contains(1); };
      served.ReadAll(5s);
      EXPECT_TRUE(served.ended.contains(1));
      EXPECT_EQ(served.dataOn[1], 1200u * 1024u);
    }
  }
  EXPECT_TRUE(testsupport::eventually([&] { return heldBy(asking) == 0 && heldBy(other) == 0; }, 10ms));
}

// A client at its budget makes room for a new answer by shedding its own connections that take
// least, the slowest first: a connection whose answers wait behind a shut window goes, a fast
// reader of the same client gets an answer larger than the budget whole, and another client's
// connection that takes nothing is untouched.
TEST(H2Bounds, AClientAtItsBudgetShedsItsSlowestConnectionsFirst) {
  http::internal::H2Limits limits;
  http::ConnectionBounds bounds;
  bounds.maxClientHeldBytes = 4 * kMiB;  // no minimum rate: what each connection takes is only measured
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  auto holdBehindAShutWindow = [&](const char* from) {
    auto c = std::make_unique<Raw>(port, from, 4096);
    c->Open(std::string("\x00\x04", 2) + u32(0));
    c->Send(getFrame(1, "/big") + getFrame(3, "/big"));
    return c;
  };
  auto slow = holdBehindAShutWindow("127.0.0.1");
  auto stranger = holdBehindAShutWindow("127.0.0.3");
  ASSERT_TRUE(testsupport::eventually(
      [] { return http::internal::ClientHeldBytesForTest("127.0.0.1") > 2 * kMiB; }, 5ms));
  std::this_thread::sleep_for(500ms);  // measured as taking nothing

  // Reads as fast as it can, through a buffer small enough that most of the answer waits with the
  // server rather than in the sockets.
  Raw fast(port, "127.0.0.1", 64 * 1024);
  ASSERT_TRUE(fast.Send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n"));
  size_t got = 0;
  std::string head;
  char buf[1 << 16];
  while (got < 10 * kMiB) {
    const ssize_t n = ::recv(fast.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the fast reader was shed after " << got << " bytes";
    if (head.size() < 12) head.append(buf, std::min<size_t>(static_cast<size_t>(n), 12 - head.size()));
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(head, "HTTP/1.1 200");

  slow->ReadAll(1s);
  EXPECT_TRUE(slow->closed) << "the slow connection of the same client was kept";
  stranger->ReadAll(200ms);
  EXPECT_FALSE(stranger->closed) << "another client's connection was shed";
}

// Behind a trusted proxy the budget is each forwarded client's: the proxy's connections are let in
// whatever its clients hold, a client at its budget has its next request refused (503 over
// HTTP/1.1, REFUSED_STREAM over HTTP/2) and another client of the same proxy is served.
TEST(H2Bounds, BehindATrustedProxyEachClientHasItsOwnBudget) {
  http::internal::H2Limits limits;
  http::ConnectionBounds bounds;
  bounds.maxClientHeldBytes = kMiB;
  auto engine = boundsEngine();
  ASSERT_TRUE(engine->SetTrustedProxies({"127.0.0.5"}));
  uint16_t port = startListener(limits, engine, nullptr, bounds);
  const char* proxy = "127.0.0.5";
  const std::string full = "198.51.100.7", other = "198.51.100.8";
  auto h1 = [](std::string_view path, std::string_view client) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: {}\r\n\r\n", path, client);
  };
  for (bool overH2 : {false, true}) {
    SCOPED_TRACE(overH2 ? "HTTP/2" : "HTTP/1.1");
    ASSERT_TRUE(testsupport::eventually([&] { return http::internal::ClientHeldBytesForTest(full) == 0; }, 10ms));
    // The client's answer waits on the proxy, which reads nothing of it.
    Raw holder(port, proxy, 4096);
    if (overH2) {
      holder.Open(std::string("\x00\x04", 2) + u32(0));
      holder.Send(forwardedGet(1, "/big", full));
    } else {
      holder.Send(h1("/huge", full));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return http::internal::ClientHeldBytesForTest(full) > kMiB; }, 5ms));
    EXPECT_EQ(http::internal::ClientHeldBytesForTest(proxy), 0u);

    Raw next(port, proxy);
    ASSERT_TRUE(next.ok());
    if (overH2) {
      openWide(next);
      next.Send(forwardedGet(1, "/count", full) + forwardedGet(3, "/big", other));
      next.until = [&] { return next.resets.contains(1) && next.ended.contains(3); };
      next.ReadAll(5s);
      EXPECT_EQ(next.resets[1], kRefusedStream);
      EXPECT_EQ(next.dataOn[3], 1200u * 1024u);
    } else {
      next.Send(h1("/count", full));
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(next.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got.substr(0, 40);
      Raw served(port, proxy);
      served.Send(h1("/count", other));
      got.clear();
      while (got.find("counted") == std::string::npos) {
        const ssize_t n = ::recv(served.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
    }
  }
}

// Many clients whose answers wait on them hold more than the process may: the connections whose
// clients take least are closed first, and a client reading fast beside them gets every answer.
TEST(H2Bounds, PastTheProcessLimitTheSlowestHoldersAreShedFirst) {
  http::internal::H2Limits limits;
  limits.maxGoawaysPerAddr = 1000;
  http::ConnectionBounds bounds;
  bounds.maxHeldBytes = 32 * kMiB;  // no minimum rate: what each client takes is only measured
  uint16_t port = startListener(limits, nullptr, nullptr, bounds);
  ASSERT_TRUE(testsupport::eventually([] { return http::internal::HeldBytesForTest() == 0; }, 10ms));

  // The fast client asks for 10 MiB answers over HTTP/1.1 again and again, reading each at once.
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, broken{0};
  std::thread fast([&] {
    Raw c(port, "127.0.0.9");
    const std::string ask = "GET /huge HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<char> buf(1 << 20);
    while (!stop) {
      if (!c.Send(ask)) return ++broken, void();
      size_t got = 0;
      while (got < 10u * kMiB) {
        const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0) return ++broken, void();
        got += static_cast<size_t>(n);
      }
      // What follows the body is the next answer's: the body is the last 10 MiB of what came.
      ++whole;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return whole.load() >= 2; }, 5ms));

  // Slow clients, one after another, each holding two 1.2 MiB answers behind a shut window, until
  // together with the fast one they pass the limit.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<Raw>(port, fmt::format("127.0.1.{}", i + 1).c_str());
    ASSERT_TRUE(c->ok());
    c->Open(std::string("\x00\x04", 2) + u32(0));
    c->Send(getFrame(1, "/big") + getFrame(3, "/big"));
    slow.push_back(std::move(c));
    std::this_thread::sleep_for(150ms);  // measured as taking nothing before the next comes
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  fast.join();
  EXPECT_EQ(broken.load(), 0) << "the fast client was shed";
  int shed = 0;
  for (auto& c : slow) {
    c->ReadAll(50ms);
    if (c->closed) ++shed;
  }
  EXPECT_GE(shed, 1);
  EXPECT_LE(http::internal::HeldBytesForTest(), bounds.maxHeldBytes);
  slow.clear();
  EXPECT_TRUE(testsupport::eventually([] { return http::internal::HeldBytesForTest() == 0; }, 10ms));
}

// A client that reads nothing of a large answer while its window is open: the write makes no
// progress, and the connection is closed after the bound.
TEST(H2Bounds, AConnectionWhoseWriteMakesNoProgressIsClosed) {
  http::internal::H2Limits limits;
  limits.writeStall = 500ms;
  limits.streamStall = 60s;
  uint16_t port = startListener(limits);
  Raw attacker(port, "127.0.0.1", 4096);
  // The largest window, on the stream and the connection.
  attacker.Open(std::string("\x00\x04", 2) + u32(0x7fffffff));
  attacker.Send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff - 65535)));
  for (uint32_t id = 1; id < 20; id += 2) attacker.Send(getFrame(id, "/big"));
  // Nothing is read until the server has given up on the connection: its held answers go.
  ASSERT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now > 0; }, 5ms));
  const auto start = Clock::now();
  EXPECT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now == 0; }, 10ms));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 3s);
  // What the kernel had taken arrives, then the end.
  attacker.ReadAll(10s);
  EXPECT_TRUE(attacker.closed);
}

// A stream given up while its next frame waits for room (every buffer to a client that stopped
// reading is full, the frame's length fixed): for an answer that did not move for the stall bound,
// and for a streamed answer's next piece past the connection's cap. Once the client reads again,
// every frame it gets is whole, the stream is reset, and the next stream's answer arrives in full.
TEST(H2Bounds, AStreamGivenUpWhileItsFrameWaitsLeavesTheFramingWhole) {
  struct Case {
    const char* name;
    bool pastTheCap;
  };
  const Case cases[] = {{"stalled", false}, {"past the cap", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::internal::H2Limits limits;
    limits.streamStall = c.pastTheCap ? 60s : 300ms;
    limits.maxQueuedBytes = 128 * 1024;  // below what /fill holds once stuck, so its next piece passes it
    uint16_t port = startListener(limits);
    ASSERT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now == 0; }, 10ms));
    gFillStuck = gFillNext = false;
    Raw client(port, "127.0.0.1", 4096);
    ASSERT_TRUE(client.ok());
    openWide(client);
    client.Send(getFrame(1, "/fill"));
    ASSERT_TRUE(testsupport::eventually([] { return gFillStuck.load(); }, 2ms));
    // The stream's window shut as well, so that by any measure its answer cannot leave: a stream
    // whose answer waits only on the socket is the connection's to judge, not the stall's.
    client.Send(frame(kSettings, 0, 0, std::string("\x00\x04", 2) + u32(0)));
    if (c.pastTheCap) {
      // A second on, the write has made no progress for longer than the server waits to call the
      // client slow.
      std::this_thread::sleep_for(1100ms);
      gFillNext = true;
    }
    // Given up: its answer is no longer held.
    ASSERT_TRUE(testsupport::eventually([] { return http::internal::H2HeldBytesForTest().now == 0; }, 5ms));
    client.until = [&] { return client.resets.contains(1); };
    client.ReadAll(10s);
    ASSERT_EQ(client.malformed, std::vector<std::string>{});
    ASSERT_TRUE(client.resets.contains(1));
    EXPECT_EQ(client.resets[1], kEnhanceYourCalm);
    EXPECT_FALSE(client.ended.contains(1));
    client.Send(frame(kSettings, 0, 0, std::string("\x00\x04", 2) + u32(0x7fffffff)));
    client.Send(getFrame(3, "/big"));
    client.until = [&] { return client.ended.contains(3); };
    auto frames = client.ReadAll(10s);
    EXPECT_EQ(client.malformed, std::vector<std::string>{});
    EXPECT_TRUE(client.ended.contains(3));
    EXPECT_EQ(client.dataOn[3], 1200u * 1024u);
    EXPECT_FALSE(goaway(frames).has_value());
  }
}

// A case whose stop drains the whole process (a drain is for good) runs in a process of its own:
// the test binary again, for this test alone. Its failures are printed there and make it exit 1.
template <class Run>
void inOwnProcess(Run run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TestPartResultArray results;
        {
          testing::ScopedFakeTestPartResultReporter reporter(
              testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          run();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); ++i) {
          const testing::TestPartResult& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          ++failed;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        }
        std::fflush(stderr);
        std::_Exit(failed == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A stop while a large answer waits for a slow reader: its GOAWAY goes out only behind that
// answer, and a POST the client opens meanwhile is refused unserved, on a stream above the one the
// GOAWAY names, so that the client's retry writes once. The answer begun before the stop is
// served whole.
TEST(H2StopDeathTest, AStreamOpenedAfterTheStopsGoawayIsRefusedUnserved) {
  inOwnProcess([] {
    gFillStuck = gFillNext = false;
    gFillBytes = 0;
    gWrites = 0;
    uint16_t port = startListener({});
    auto client = std::make_unique<Raw>(port, "127.0.0.1", 4096);
    ASSERT_TRUE(client->ok());
    openWide(*client);
    client->Send(getFrame(1, "/fill"));
    ASSERT_TRUE(testsupport::eventually([] { return gFillStuck.load(); }, 2ms));
    http::BeginDrain();
    client->Send(postFrames(3, "/write", "{}"));
    // Long enough for its handler to have run.
    EXPECT_FALSE(testsupport::eventually([] { return gWrites.load() > 0; }, 5ms, 500ms));
    gFillNext = true;
    auto frames = client->ReadAll(10s);
    EXPECT_TRUE(client->closed);
    EXPECT_EQ(client->malformed, std::vector<std::string>{});
    auto g = goaway(frames);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->code, kNoError);
    EXPECT_EQ(g->lastStream, 1u);
    EXPECT_EQ(gWrites.load(), 0);
    EXPECT_EQ(client->headers, 1);  // stream 1's answer, none for the POST
    if (client->resets.contains(3)) {
      EXPECT_EQ(client->resets[3], kRefusedStream);
    }
    EXPECT_TRUE(client->ended.contains(1));
    EXPECT_EQ(client->dataOn[1], gFillBytes.load());
    client.reset();
    EXPECT_TRUE(http::WaitDrained(Clock::now() + 5s));
  });
}

// A stop ends a stream of events at once, over HTTP/2 as over HTTP/1.1: the owner is told the
// client is gone, the client sees the stream end and the connection close, and the drain is over
// long before its grace.
TEST(H2StopDeathTest, AStopEndsStreamsOfEvents) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    inOwnProcess([h2] {
      gEventsGone = false;
      uint16_t port = startListener({});
      Clock::time_point stopped;
      if (h2) {
        Raw client(port);
        ASSERT_TRUE(client.ok());
        client.Open();
        client.Send(getFrame(1, "/events"));
        client.until = [&] { return client.dataOn[1] > 0; };
        client.ReadAll(10s);
        ASSERT_GT(client.dataOn[1], 0u);
        stopped = Clock::now();
        http::BeginDrain();
        client.until = nullptr;
        auto frames = client.ReadAll(10s);
        EXPECT_TRUE(client.closed);
        EXPECT_EQ(client.malformed, std::vector<std::string>{});
        EXPECT_TRUE(client.ended.contains(1));
        EXPECT_EQ(client.dataOn[1], std::string_view("data: 1\n\n").size());
        auto g = goaway(frames);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->code, kNoError);
        EXPECT_EQ(g->lastStream, 1u);
      } else {
        int fd = testloop::dial(port);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        while (got.find("data: 1") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
          got.append(buf, static_cast<size_t>(n));
        }
        ASSERT_NE(got.find("data: 1"), std::string::npos) << got;
        stopped = Clock::now();
        http::BeginDrain();
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        EXPECT_EQ(n, 0) << "not closed by the server";
        ::close(fd);
      }
      EXPECT_TRUE(gEventsGone.load());
      EXPECT_TRUE(http::WaitDrained(Clock::now() + 5s));
      EXPECT_LT(Clock::now() - stopped, 3s);
    });
  }
}

// A handler whose stream the client resets is told so at its next store call; one whose stream
// stays open is not.
TEST(H2Bounds, AResetStreamCancelsItsRunningHandler) {
  uint16_t port = startListener({});
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "not reset");
    gWaitStarted = gWaitRelease = gWaitDone = gWaitCancelled = false;
    Raw client(port);
    client.Open();
    client.Send(getFrame(1, "/wait"));
    ASSERT_TRUE(testsupport::eventually([] { return gWaitStarted.load(); }, 2ms));
    if (reset) {
      client.Send(frame(kRst, 0, 1, u32(kCancel)));
      client.Send(frame(kPing, 0, 0, "87654321"));  // answered once the reset is processed
      client.stopAtPingAcks = 1;
      client.ReadAll(10s);
      ASSERT_EQ(client.pingAcks, 1);
    }
    gWaitRelease = true;
    ASSERT_TRUE(testsupport::eventually([] { return gWaitDone.load(); }, 2ms));
    EXPECT_EQ(gWaitCancelled.load(), reset);
    // Off the request, nothing is cancelled.
    EXPECT_FALSE(base::CurrentCancellation().has_value());
  }
}

}  // namespace h2bounds
