// HTTP/1.1 transport on Boost.Beast: listeners, connections, TLS. With Asio, seen only here and
// in h2_session.cpp. A connection parses one request at a time, builds an http::Request and a
// root writer, and runs engine.ServeHTTP on the worker pool. A plain connection of an engine with
// h2c that opens with the HTTP/2 preface, or asks to upgrade, is handed to the HTTP/2 layer.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "base/fiber.h"
#include "base/tls_ciphers.h"
#include "http/bounds_impl.h"
#include "http/drain_impl.h"
#include "http/h2_impl.h"
#include "http/serve.h"
#include "http/internal_impl.h"
#include "http/spool_impl.h"
#include "http/threads_impl.h"
#include "http/writer_impl.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr uint32_t kMaxHeaderBytes = 1u << 20;
constexpr size_t kReadChunk = 4096;
// The most one read of a request and one write to the socket take, as Beast's and Asio's own
// composed reads and writes do.
constexpr size_t kReadMax = 64 * 1024;
constexpr size_t kWritePieceMax = 64 * 1024;
// How long a closing connection keeps reading what the client still sends, so that our last
// answer is not lost to a reset: while the client goes on sending, at most kLingerMax in all (an
// upload refused at its headers may still be on its way), and kLingerTime after the last bytes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kLingerMax = std::chrono::seconds(30);
constexpr size_t kDiscardChunk = 16 * 1024;
// How often a loop looks at its connections' bounds: a few times per the shortest bound, so that
// a connection is closed soon after it passes one, and at most once a second.
constexpr auto kSweepAtMost = std::chrono::seconds(1);
constexpr auto kSweepAtLeast = std::chrono::milliseconds(10);

// ---- connection bounds --------------------------------------------------------------------------

// A connection that its loop checks against the listener's bounds (ConnectionBounds).
class Bounded {
 public:
  virtual ~Bounded() = default;
  // Closes the connection when it has waited on its client past a bound; false once it is closed.
  virtual bool withinBounds(std::chrono::steady_clock::time_point now) = 0;
};

// The connections of one loop that have bounds, looked at on one timer of the loop's: the
// request path only notes when it last made progress, and arms no timer of its own.
class BoundsSweep {
 public:
  explicit BoundsSweep(asio::io_context& ioc) : timer_(ioc) {}

  // On the loop's thread.
  void add(std::weak_ptr<Bounded> conn, std::chrono::steady_clock::duration every) {
    conns_.push_back(std::move(conn));
    every_ = std::min(every_, std::clamp<std::chrono::steady_clock::duration>(every, kSweepAtLeast, kSweepAtMost));
    if (!running_) {
      running_ = true;
      arm();
    }
  }

 private:
  void arm() {
    timer_.expires_after(every_);
    timer_.async_wait([this](beast::error_code) { sweep(); });
  }

  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(conns_, [now](const std::weak_ptr<Bounded>& w) {
      auto c = w.lock();
      return c == nullptr || !c->withinBounds(now);
    });
    if (conns_.empty()) {
      running_ = false;
      every_ = kSweepAtMost;
      return;
    }
    arm();
  }

  asio::steady_timer timer_;
  std::vector<std::weak_ptr<Bounded>> conns_;
  std::chrono::steady_clock::duration every_ = kSweepAtMost;
  bool running_ = false;
};

// The sweep of the loop whose thread this is; null elsewhere.
thread_local BoundsSweep* tLoopSweep = nullptr;

// ---- event loops ------------------------------------------------------------------------------

// One io_context per I/O thread, each run by that thread alone; a connection lives on one loop for
// its whole life. A finished answer is posted to its connection's loop only, so the workers never
// queue on one shared scheduler (one mutex and one condition variable for every thread), and a
// loop needs no strand: its handlers never run concurrently.
struct IoLoop {
  IoLoop() : ioc(1), guard(asio::make_work_guard(ioc)), sweep(ioc) {
    thread = std::thread([this] {
      internal::loopStarted(ioc);
      tLoopSweep = &sweep;
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logging::Error(logging::Context::Background(), "http I/O thread fault", "error", e.what());
        }
      }
    });
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  BoundsSweep sweep;
  std::thread thread;
};

struct IoRuntime {
  explicit IoRuntime(int n) {
    for (int i = 0; i < std::max(1, n); ++i) loops.push_back(std::make_unique<IoLoop>());
  }
  // New connections and timers go round the loops in turn.
  asio::io_context& next() { return loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc; }
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::atomic<size_t> turn{0};
};

IoRuntime& ioRuntime() {
  // Lives until the process ends, like the connections it serves.
  static IoRuntime* rt = new IoRuntime(internal::ioThreadCount());
  return *rt;
}

// The loop of the listeners (accepting, resolving).
asio::io_context& ioContext() { return ioRuntime().loops.front()->ioc; }

struct ListenerState {
  std::shared_ptr<Engine> engine;
  ServeOptions opts;
  internal::HeldLimits held;  // of opts.bounds
  internal::RateRule rate;    // of opts.bounds and held
  internal::H2Limits h2;
  std::shared_ptr<internal::H2AddressStrikes> h2Strikes = internal::NewH2AddressStrikes();
  std::shared_ptr<ssl::context> tls;
};

// ---- request bodies ----------------------------------------------------------------------------

// The body as Beast reads it, into a spool: a multipart form that passes what a form keeps in
// memory goes on in a temporary file. A spool that cannot write its file fails the read.
struct SpoolBody {
  using value_type = internal::BodySpool;

  class reader {
   public:
    // Made with the parser, before the header has arrived; it is complete by init.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& body) : fields_(h), body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      auto ct = fields_[bhttp::field::content_type];
      body_.spillPast(internal::BodySpool::thresholdFor(std::string_view(ct.data(), ct.size())));
      // The declared length is within the route's cap by now.
      if (length) check(body_.expect(*length, static_cast<size_t>(*length)), ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (!check(body_.append({static_cast<const char*>(b.data()), b.size()}), ec)) return n;
        n += b.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static bool check(const base::Status& st, beast::error_code& ec) {
      if (!st) ec = beast::errc::make_error_code(beast::errc::io_error);
      return st.has_value();
    }

    const bhttp::fields& fields_;
    value_type& body_;
  };
};

// ---- one connection ----------------------------------------------------------------------------

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// The connection whose request the current coroutine (or worker) is serving, around ServeHTTP.
base::fiber::Local<const void*> gServing;

bool isParseError(const beast::error_code& ec) {
  static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == httpCategory;
}

enum class HeaderScan { Partial, Complete, Folded, Malformed };

// What of a request's header has been looked at (scanHeader).
struct HeaderScanState {
  size_t from = 0;  // what lies before it holds no end, no fold and no bad byte
  // The part of the request line that `from` is in, and where that part began.
  enum class Part : uint8_t { Method, Target, Version, Fields } part = Part::Method;
  size_t partFrom = 0;
};

// A byte a method may hold (a token's).
constexpr bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte a request target may hold: anything visible, and bytes past ASCII.
constexpr bool isTargetChar(unsigned char c) { return c > ' ' && c != 0x7f; }

// The request line as far as it has arrived: false as soon as it cannot become "method SP target
// SP HTTP/1.x" (what the parser takes), with `from` left at its end once it is all in.
bool requestLineSoFar(std::string_view buf, HeaderScanState& st) {
  using Part = HeaderScanState::Part;
  static constexpr std::string_view kVersion = "HTTP/1.";
  for (; st.part != Part::Fields && st.from < buf.size(); ++st.from) {
    const auto c = static_cast<unsigned char>(buf[st.from]);
    const size_t at = st.from - st.partFrom;
    switch (st.part) {
      case Part::Method:
      case Part::Target:
        if (st.part == Part::Method ? isTokenChar(c) : isTargetChar(c)) continue;
        if (c != ' ' || at == 0) return false;
        st.part = st.part == Part::Method ? Part::Target : Part::Version;
        st.partFrom = st.from + 1;
        continue;
      case Part::Version: {
        const bool fits = at < kVersion.size()    ? c == static_cast<unsigned char>(kVersion[at])
                          : at == kVersion.size() ? c == '0' || c == '1'
                                                  : c == '\r';
        if (!fits) return false;
        if (at <= kVersion.size()) continue;
        st.part = Part::Fields;  // the line break is looked at with the others
        return true;
      }
      case Part::Fields:
        break;
    }
  }
  return true;
}

// Looks for the end of a request's header in buf, from where the last look stopped. A line that
// begins with a space or a tab continues the one before it (obsolete line folding): the parser
// would join the two where a peer in front of us may not, and so frame the message differently;
// such a header is refused unread. So is one that can never become a request, as soon as its
// first bytes show it: a request line the parser refuses (random bytes, a TLS record on the plain
// port, a blank line before the request) and a line break other than CR LF; waiting for an end
// that never comes would hold them for the header timeout.
HeaderScan scanHeader(std::string_view buf, HeaderScanState& st) {
  if (!requestLineSoFar(buf, st)) return HeaderScan::Malformed;
  if (st.part != HeaderScanState::Part::Fields) return HeaderScan::Partial;
  size_t& from = st.from;
  for (;;) {
    const size_t lf = buf.find('\n', from);
    const size_t cr = buf.find('\r', from);
    if (lf == std::string_view::npos) {
      // A CR at the end may begin a line break; one with a byte after it does not.
      if (cr != std::string_view::npos && cr + 1 < buf.size()) return HeaderScan::Malformed;
      from = cr != std::string_view::npos ? cr : buf.size();
      return HeaderScan::Partial;
    }
    if (lf == 0 || buf[lf - 1] != '\r' || cr < lf - 1) return HeaderScan::Malformed;
    const size_t eol = lf - 1;
    // What follows the line break decides; until it is in, look again from the break.
    from = eol;
    if (eol + 2 >= buf.size()) return HeaderScan::Partial;
    const char next = buf[eol + 2];
    if (next == ' ' || next == '\t') return HeaderScan::Folded;
    if (next == '\r') {
      if (eol + 3 >= buf.size()) return HeaderScan::Partial;
      if (buf[eol + 3] == '\n') return HeaderScan::Complete;
    }
    from = eol + 2;
  }
}

template <class Stream>
class Session final : public internal::ConnSink,
                      public internal::Drainable,
                      public Bounded,
                      public internal::Holder,
                      public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

 public:
  template <class... Args>
  Session(std::shared_ptr<const ListenerState> state, Args&&... args)
      : state_(std::move(state)), stream_(std::forward<Args>(args)...) {}
  ~Session() override {
    if (drainID_ != 0) internal::unregisterDrainable(drainID_);
    endRequest();
  }

  void start() {
    drainID_ = internal::registerDrainable(this->shared_from_this());
    if (internal::draining()) return closeNow();  // accepted as the drain began: nothing read yet
    beast::error_code ec;
    auto ep = socket().remote_endpoint(ec);
    if (ec) return closeNow();
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    remoteAddr_ = addr.to_string();
    remotePort_ = ep.port();
    if (!openAccount()) {
      // Refused in the protocol the client speaks: an HTTP/2 client gets its GOAWAY from that layer.
      refuseFirst_ = true;
      if (kTLS || !state_->engine->H2C()) return refuseOverBudget();
    }
    watchBounds();
    if constexpr (kTLS) {
      armHeaderTimeout();  // a handshake that never finishes is cut off like slow headers
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code e) {
                                if (e) return self->closeNow();
                                self->readRequest(true);
                              });
    } else {
      readRequest(true);
    }
  }

  // A stop: an idle connection closes now, a busy one after its current answer (goOn, readRequest).
  void Drain() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onDrain(); });
  }

  bool withinBounds(std::chrono::steady_clock::time_point now) override {
    if (closed_) return false;
    const auto& b = state_->opts.bounds;
    const uint8_t what = readWait_.load(std::memory_order_acquire);
    const bool pending = answerPending(now);
    // An answer the client does not take; a body that stops; a kept-alive connection that waits
    // for its next request, counted from when the socket was done with the last answer.
    bool stalled = pending && b.writeStall.count() > 0 && now - taken_.at >= b.writeStall;
    if (!stalled && (what == kWaitsBody || (what == kWaitsNextRequest && !pending))) {
      const auto limit = what == kWaitsBody ? b.bodyStall : b.idle;
      std::chrono::steady_clock::time_point since(
          std::chrono::steady_clock::duration(readSince_.load(std::memory_order_relaxed)));
      if (what == kWaitsNextRequest) since = std::max(since, pendingEnded_);
      stalled = limit.count() > 0 && now - since >= limit;
    }
    // Whatever the client is moving, answers taken and a body sent, counts towards the one rate.
    const uint8_t phase = pending || what == kWaitsBody ? 1 : 0;
    const auto& rule = state_->rate;
    if (!stalled && rule.measured()) {
      stalled = !rate_.keepsUp(phase, now, taken_.bytes + bodyMoved_.load(std::memory_order_relaxed), rule.floor(),
                               rule.measureWindow());
      noteRate(phase != 0 ? rate_.rate() : std::nullopt);
    }
    if (!stalled) return true;
    drop(pending);
    return false;
  }

  // Past the process's limit on held bytes, for the slowest clients first.
  void Shed() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->drop(true); });
  }

  void Send(internal::Outgoing out) override {
    const bool onlyPiece = sends_.fetch_add(1, std::memory_order_relaxed) == 0 && out.last;
    if constexpr (!kTLS) {
      // A whole answer in one piece, given by the thread serving the request: while a request is
      // served the loop has nothing of this connection pending, so the worker writes the answer
      // and starts reading the next request itself, without waking the loop for either.
      if (onlyPiece && *gServing == this && !out.done && !out.close) return writeHere(std::move(out));
    }
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), o = std::move(out)]() mutable {
                 self->enqueue(std::move(o));
               });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  // Whether an answer waits for the client: being written, or written and still held by the socket
  // (its tail at a slow reader, however the kernel wakes the writer). The socket is asked only while
  // a write is under way or has been since it last held nothing. Notes what the client has taken.
  bool answerPending(std::chrono::steady_clock::time_point now) {
    taken_.sample(socket().native_handle(), writes_.load(std::memory_order_relaxed), writing_, now);
    const bool pending = writing_ || taken_.holds;
    if (pending && !pending_) taken_.at = now;  // a stall is counted from the answer's start
    if (!pending && pending_) pendingEnded_ = now;
    pending_ = pending;
    return pending;
  }

  // Closed for a bound. What the socket holds of an answer would still go out at the client's pace,
  // for as long as it keeps reading: reset instead, so that the kernel drops it too.
  void drop(bool answerHeld) {
    if (closed_) return;
    if (answerHeld) {
      beast::error_code ignored;
      socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    closeNow();
  }

  // ---- bytes held for the client ----

  // The connection counts against its client's budget from its start; one whose client holds its
  // budget already is refused. Behind a trusted proxy the connection is the proxy's: each
  // request's client is charged for what it holds.
  bool openAccount() {
    const auto& limits = state_->held;
    if (!limits.any()) return true;
    viaProxy_ = state_->engine->TrustsProxy(remoteAddr_);
    if (!viaProxy_) connAccount_ = internal::clientAccount(remoteAddr_);
    const std::weak_ptr<internal::Holder> self = this->shared_from_this();
    for (internal::Held* h : {&ownHeld_, &headerHeld_, &bodyHeld_, &answerHeld_}) h->bind(self, connAccount_, limits);
    if (ownHeld_.clientOver()) return false;
    ownHeld_.growFixed(internal::kH1ConnectionBytes);
    return true;
  }

  // A connection whose client holds its budget already: 503 at once, nothing of it read, and closed
  // soon whatever the client still sends.
  void refuseOverBudget() {
    refuseFirst_ = false;
    static constexpr std::string_view kBody = "503 Service Unavailable";
    internal::Outgoing out;
    out.head = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n",
        kBody.size());
    out.body = kBody;
    out.last = true;
    out.close = true;
    lingerMax_ = kLingerTime;
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(kLingerTime);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this(), o = std::move(out)](beast::error_code e) mutable {
                                if (e) return self->closeNow();
                                self->enqueue(std::move(o), /*charged=*/false);
                              });
    } else {
      enqueue(std::move(out), /*charged=*/false);
    }
  }

  // The account of the client a trusted proxy forwards a request for.
  std::shared_ptr<internal::ClientAccount> forwardedAccount(const bhttp::request<SpoolBody>& msg) {
    Request probe;
    probe.remoteAddr = remoteAddr_;
    for (const auto& f : msg) {
      const auto name = sv(f.name_string());
      if (internal::iequals(name, "X-Forwarded-For") || internal::iequals(name, "X-Real-IP")) {
        probe.headers.Add(name, sv(f.value()));
      }
    }
    return internal::clientAccount(state_->engine->ClientIPFor(probe));
  }

  // Sets what a charge holds; false when the client's budget does not allow it.
  bool chargeTo(internal::Held& held, size_t bytes) {
    if (!state_->held.any()) return true;
    if (bytes > held.bytes()) return held.grow(bytes - held.bytes());
    held.shrink(held.bytes() - bytes);
    return true;
  }

  void onDrain() {
    if (closed_) return;
    if (watching_) return closeNow();  // a detached stream: its client reconnects elsewhere
    // Waiting for a request that has not begun. The read may have been started by a worker just
    // now, so only the socket's reading side is shut: the read ends, and closes the connection.
    if (idle_.load()) ::shutdown(socket().native_handle(), SHUT_RD);
  }

  // The request in flight is over for the drain's count (answered, or its connection gone).
  void endRequest() {
    if (counted_.exchange(false)) internal::endWork();
  }

  // ---- bounds: what the connection waits on its client for, and since when ----

  static constexpr uint8_t kWaitsNothing = 0;
  static constexpr uint8_t kWaitsNextRequest = 1;
  static constexpr uint8_t kWaitsBody = 2;

  void watchBounds() {
    const auto& b = state_->opts.bounds;
    std::chrono::milliseconds shortest{0};
    for (auto d : {b.writeStall, b.idle, b.bodyStall}) {
      if (d.count() > 0 && (shortest.count() == 0 || d < shortest)) shortest = d;
    }
    std::chrono::milliseconds every = shortest / 4;
    const auto sample = internal::RateWatch::every(state_->rate.measureWindow());
    if (state_->rate.measured() && (every.count() == 0 || sample < every)) every = sample;
    if (every.count() == 0 || tLoopSweep == nullptr) return;
    tLoopSweep->add(this->weak_from_this(), every);
  }


  // What the client has sent of a body: one writer at a time, read by the loop's sweep.
  static void count(std::atomic<uint64_t>& moved, size_t n) {
    moved.store(moved.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // The clock of a read starts, or starts again with bytes that arrived. The worker that wrote an
  // answer itself (writeHere) starts the wait for the next request: the loop's sweep reads these.
  void waitFor(uint8_t what) {
    readSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    readWait_.store(what, std::memory_order_release);
  }
  void waitsNoMore() { readWait_.store(kWaitsNothing, std::memory_order_relaxed); }

  void armHeaderTimeout() {
    auto t = state_->opts.readHeaderTimeout;
    // A refused connection waits only as long as it takes to tell which protocol it speaks.
    if (refuseFirst_ && (t.count() == 0 || t > kLingerTime)) t = std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime);
    if (t.count() > 0) {
      beast::get_lowest_layer(stream_).expires_after(t);
    } else {
      beast::get_lowest_layer(stream_).expires_never();
    }
  }

  // The header timeout runs from the first byte of a request (or from accept for the first one):
  // an idle keep-alive connection is not cut off.
  void readRequest(bool first) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    headerScan_ = {};
    // The route, known once the header is in, sets the body's cap (onHeader).
    parser_->body_limit(boost::none);
    if constexpr (!kTLS) {
      if (first && state_->engine->H2C()) return sniffPreface();
    }
    if (first || buffer_.size() > 0) return readHeader();
    beast::get_lowest_layer(stream_).expires_never();
    // Idle until the next request: a drain closes the connection here (onDrain). The mark is set
    // before the drain's flag is read, and a drain sets its flag before it reads the mark, so one of
    // the two sees the other.
    idle_.store(true);
    if (internal::draining()) {
      idle_.store(false);
      return asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->finish(); });
    }
    endRequest();
    if (state_->opts.bounds.idle.count() > 0) waitFor(kWaitsNextRequest);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_.store(false);
                              self->waitsNoMore();
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // Reads until the first bytes tell HTTP/2's preface from an HTTP/1.1 request line. The header
  // timeout, armed once, covers both.
  void sniffPreface() {
    if (!sniffing_) {
      sniffing_ = true;
      armHeaderTimeout();
    }
    auto data = buffer_.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    std::string_view want = internal::kH2Preface.substr(0, std::min(got.size(), internal::kH2Preface.size()));
    if (got.substr(0, want.size()) != want) return readHeader(/*arm=*/false);
    if (got.size() >= internal::kH2Preface.size()) return handOffToH2(std::nullopt, {});
    idle_.store(buffer_.size() == 0);  // nothing of a request yet: a drain may close it
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_.store(false);
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->sniffPreface();
                            });
  }

  // The socket leaves this session for the HTTP/2 layer, with whatever was read ahead.
  void handOffToH2(std::optional<Request> upgrade, std::string settings) {
    if constexpr (!kTLS) {
      auto& lowest = beast::get_lowest_layer(stream_);
      lowest.expires_never();
      internal::H2Setup setup;
      setup.engine = state_->engine;
      setup.readHeaderTimeout = state_->opts.readHeaderTimeout;
      setup.maxBodyBytes = state_->opts.maxBodyBytes;
      setup.bodyStall = state_->opts.bounds.bodyStall;
      setup.rate = state_->rate;
      setup.held = state_->held;
      setup.limits = state_->h2;
      setup.strikes = state_->h2Strikes;
      setup.remoteAddr = remoteAddr_;
      setup.remotePort = remotePort_;
      auto data = buffer_.data();
      setup.received.assign(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      setup.upgrade = std::move(upgrade);
      setup.upgradeSettings = std::move(settings);
      closed_ = true;  // nothing of this session touches the socket any more
      endRequest();    // the HTTP/2 connection counts for itself, and holds for itself
      for (internal::Held* h : {&ownHeld_, &headerHeld_, &bodyHeld_, &answerHeld_}) h->clear();
      internal::ServeH2(lowest.release_socket(), std::move(setup));
    }
  }

  // Reads until the whole header is in, then parses it: a folded line is refused before the
  // parser has used any of it, and bytes that no request can begin with as soon as they arrive.
  // The header timeout runs from the first call (arm).
  void readHeader(bool arm = true) {
    if (refuseFirst_) return refuseOverBudget();
    auto data = buffer_.data();
    const std::string_view got(static_cast<const char*>(data.data()), data.size());
    switch (scanHeader(got, headerScan_)) {
      case HeaderScan::Folded:
      case HeaderScan::Malformed:
        beast::get_lowest_layer(stream_).expires_never();
        return replyError(400);
      case HeaderScan::Complete:
        // The parser will not wait on the socket: the header is all there.
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                   self->onHeader(ec);
                                 });
        return;
      case HeaderScan::Partial:
        break;
    }
    // A header that waits for the rest of itself holds what has come; one read whole is charged
    // nothing (it is parsed at once).
    if (!chargeTo(headerHeld_, got.size())) return replyError(503);
    if (got.size() >= kMaxHeaderBytes) {
      beast::get_lowest_layer(stream_).expires_never();
      return replyError(431);
    }
    if (arm) armHeaderTimeout();
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadMax)),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader(/*arm=*/false);
                            });
  }

  void onHeader(beast::error_code ec) {
    beast::get_lowest_layer(stream_).expires_never();
    headerHeld_.clear();
    if (ec) return onReadError(ec);
    if (state_->held.any()) {
      // What the request holds from now on is its client's; a client at its budget is refused.
      if (viaProxy_) {
        auto account = forwardedAccount(parser_->get());
        bodyHeld_.bind(this->shared_from_this(), account, state_->held, /*clientsOwn=*/false);
        answerHeld_.bind(this->shared_from_this(), std::move(account), state_->held, /*clientsOwn=*/false);
      }
      if (bodyHeld_.clientOver()) return replyError(503);
    }
    // The body's cap is the route's own or the listener's default; a declared length above it is
    // refused before a byte of the body is read, a chunked body as soon as it passes it.
    auto& msg = parser_->get();
    Request probe;
    probe.target = std::string(sv(msg.target()));
    traits_ = internal::parseTarget(probe)
                  ? state_->engine->TraitsFor(sv(msg.method_string()), probe.path)
                  : RouteTraits{};
    const uint64_t cap = traits_.bodyLimit.value_or(
        state_->opts.maxBodyBytes > 0 ? state_->opts.maxBodyBytes : std::numeric_limits<uint64_t>::max());
    if (auto declared = parser_->content_length(); declared && *declared > cap) return overLimit();
    parser_->body_limit(cap);
    if (parser_->is_done()) return dispatch();
    auto expect = msg[bhttp::field::expect];
    if (internal::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      continueLine_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(continueLine_),
                        [self = this->shared_from_this()](beast::error_code e, size_t) {
                          if (e) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // A slow upload is allowed as long as it goes on at the listener's minimum rate: the body's
  // bound runs from the last bytes that arrived (not from the last piece parsed: a chunk may
  // arrive a few bytes at a time), and the rate counts every byte that arrives.
  void readBody() {
    parser_->eager(true);
    readBodyOn();
  }

  void readBodyOn() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        waitsNoMore();
        return onReadError(ec);
      }
      if (used == 0) break;
    }
    if (!chargeTo(bodyHeld_, parser_->get().body().memoryBytes())) {
      waitsNoMore();
      return replyError(503);
    }
    if (parser_->is_done()) {
      waitsNoMore();
      return dispatch();
    }
    if (state_->opts.bounds.bodyStall.count() > 0 || state_->rate.rated()) waitFor(kWaitsBody);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadMax)),
                            [self = this->shared_from_this()](beast::error_code e, size_t n) {
                              if (e) {
                                // The client closed or reset it inside the body, or a bound did.
                                self->waitsNoMore();
                                return self->closeNow();
                              }
                              count(self->bodyMoved_, n);
                              self->buffer_.commit(n);
                              self->readBodyOn();
                            });
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return overLimit();
    if (parser_ && parser_->get().body().failure()) {
      logging::Error(logging::Context::Background(), "http request body could not be stored", "error",
                     parser_->get().body().failure()->message);
      return replyError(500);
    }
    if (ec == bhttp::error::header_limit) return replyError(431);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return closeNow();
    }
    if (isParseError(ec)) return replyError(400);
    closeNow();  // timeout, reset, TLS failure
  }

  // The body passed its cap; what was read of it is dropped and the rest is not read. A route with
  // a cap of its own answers as its handler chooses (its Body() fails); any other gets 413. The
  // connection closes after the answer: the unread rest cannot be told from a next request.
  void overLimit() {
    if (!traits_.bodyLimit) return replyError(413);
    parser_->get().body().clear();
    dispatch(/*bodyTooLarge=*/true);
  }

  void replyError(int status) {
    std::string_view text = StatusText(status);
    internal::Outgoing out;
    out.body = fmt::format("{} {}", status, text);
    out.head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n",
        status, text, out.body.size());
    out.last = true;
    out.close = true;
    parser_.reset();
    headerHeld_.clear();
    bodyHeld_.clear();
    enqueue(std::move(out), /*charged=*/false);
  }

  static std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

  void dispatch(bool bodyTooLarge = false) {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(sv(msg.method_string()));
    req.target = std::string(sv(msg.target()));
    if (!internal::parseTarget(req)) return replyError(400);
    for (const auto& f : msg) req.headers.Add(sv(f.name_string()), sv(f.value()));
    req.protoMajor = static_cast<int>(msg.version() / 10);
    req.protoMinor = static_cast<int>(msg.version() % 10);
    auto host = req.headers.Get("Host");
    if (!host && req.protoMinor >= 1) return replyError(400);  // required by HTTP/1.1
    req.host = std::string(host.value_or(""));
    msg.body().moveInto(req);
    bodyHeld_.clear();  // the body goes with the request to its handler
    req.bodyTooLarge = bodyTooLarge;
    req.remoteAddr = remoteAddr_;
    req.remotePort = remotePort_;
    req.tls = kTLS;
    bool keepAlive = msg.keep_alive() && !bodyTooLarge;
    parser_.reset();
    if constexpr (!kTLS) {
      if (state_->engine->H2C() && req.protoMajor == 1 && req.protoMinor == 1 && !bodyTooLarge) {
        if (auto settings = internal::H2CUpgradeSettings(req.headers)) {
          // Answered with 101, then on stream 1 of the new HTTP/2 connection.
          internal::StripUpgradeHeaders(req.headers);
          return handOffToH2(std::move(req), std::move(*settings));
        }
      }
    }

    // Counted until the connection goes idle or closes; past the drain nothing starts.
    if (!counted_.load()) {
      if (!internal::beginWork()) return closeNow();
      counted_.store(true);
    }
    auto writer = std::make_shared<internal::H1Writer>(this->shared_from_this(),
                                                       req.method == "HEAD", req.protoMinor,
                                                       keepAlive);
    current_ = writer;
    uint64_t seq = ++seq_;
    sends_.store(0, std::memory_order_relaxed);
    turn_ = std::make_shared<std::atomic<int>>(0);
    std::string label = req.method + " " + req.rawPath;
    internal::submitFor(traits_, [self = this->shared_from_this(), engine = state_->engine, writer, seq,
                                  turn = turn_, req = std::move(req)]() mutable {
      const size_t bodyBytes = internal::bodySize(req);
      bool detached;
      {
        struct Serving {
          explicit Serving(const void* s) { *gServing = s; }
          ~Serving() { *gServing = nullptr; }
        } serving(self.get());
        detached = engine->ServeHTTP(std::move(req), writer);
      }
      internal::releaseMemoryAfter(bodyBytes);
      if (detached) self->endRequest();  // a stream runs until its client goes: not waited for
      const int was = turn->fetch_or(kServed | (detached ? kDetached : 0), std::memory_order_acq_rel);
      if (was & kAnswered) {
        // The loop wrote the whole answer first and waits for this.
        asio::post(self->stream_.get_executor(), [self, detached] { self->goOn(detached); });
      } else if (detached && !writer->Closed()) {
        // The answer was detached: watch the client until it ends.
        asio::post(self->stream_.get_executor(), [self, seq] { self->watchForGone(seq); });
      }
    }, std::move(label));
  }

  // Who of the loop and the worker is done with the current request (turn_).
  static constexpr int kServed = 1;    // the worker returned from the chain
  static constexpr int kDetached = 2;  // ... and the answer was detached
  static constexpr int kAnswered = 4;  // the loop wrote the last piece of the answer

  // The last piece written by the loop. Whether the connection goes on is known only once the
  // worker has returned: a detached answer's owner may close it while the chain still runs, and
  // a detached answer ends its connection (see watchForGone), even one closed that early.
  void answered() {
    if (!turn_) return goOn(false);
    const int was = turn_->fetch_or(kAnswered, std::memory_order_acq_rel);
    if (was & kServed) goOn((was & kDetached) != 0);
    // Otherwise the worker calls goOn when it returns.
  }

  void goOn(bool detached) {
    if (closed_) return;
    if (detached) return finish();
    current_.reset();
    readRequest(false);
  }

  // ---- writing ----

  // On the worker (see Send). What the socket does not take at once is written by the loop, as any
  // answer is.
  void writeHere(internal::Outgoing out) {
    iovec iov[2] = {{out.head.data(), out.head.size()}, {out.body.data(), out.body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
      n = ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
      return;
    }
    size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (sent < out.head.size() + out.body.size()) {
      const size_t fromHead = std::min(sent, out.head.size());
      out.head.erase(0, fromHead);
      out.body.erase(0, sent - fromHead);
      asio::post(stream_.get_executor(), [self = this->shared_from_this(), o = std::move(out)]() mutable {
        self->enqueue(std::move(o));
      });
      return;
    }
    current_.reset();
    readRequest(false);
  }

  // An answer that waits for the client counts against its budget: one that would pass it is not
  // held, and its connection is closed.
  void enqueue(internal::Outgoing out, bool charged = true) {
    if (closed_) {
      if (out.done) out.done(false);
      return;
    }
    if (charged && state_->held.any()) {
      out.charged = out.head.size() + out.body.size();
      if (!answerHeld_.grow(out.charged)) {
        if (out.done) out.done(false);
        return drop(/*answerHeld=*/true);
      }
    }
    queue_.push_back(std::move(out));
    if (!writing_) writeNext();
  }

  // What the client takes of it is read from the socket by the sweep (answerPending).
  void writeNext() {
    writing_ = true;
    auto& f = queue_.front();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(f.head), asio::buffer(f.body)};
    asio::async_write(
        stream_, bufs,
        [this](const beast::error_code& ec, size_t) -> size_t {
          writes_.fetch_add(1, std::memory_order_relaxed);
          return ec ? 0 : kWritePieceMax;
        },
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    internal::Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    answerHeld_.shrink(done.charged);
    if (done.done) done.done(!ec);
    if (ec || closed_) return closeNow();
    if (done.last) {
      if (done.close || watching_) return finish();
      return answered();
    }
    if (!queue_.empty()) writeNext();
  }

  // ---- a detached answer: notice when the client goes ----

  void watchForGone(uint64_t seq) {
    if (seq != seq_ || closed_ || watching_ || current_.expired()) return;
    if (auto w = current_.lock(); w == nullptr || w->Closed()) {
      // Closed meanwhile: its last piece ends the connection (answered), nothing to watch for.
      return;
    }
    watching_ = true;
    discardReads();
  }

  // Reads and drops whatever the client sends until it closes (or the socket is closed).
  void discardReads() {
    reading_ = true;
    if (lingering_) {
      const auto left = lingerEnd_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        reading_ = false;
        return closeNow();
      }
      beast::get_lowest_layer(stream_).expires_after(
          std::min<std::chrono::steady_clock::duration>(kLingerTime, left));
    }
    if (!discard_) discard_ = std::make_unique<char[]>(kDiscardChunk);
    stream_.async_read_some(asio::buffer(discard_.get(), kDiscardChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) return self->discardReads();
                              self->reading_ = false;
                              self->closeNow();
                            });
  }

  // The answer is complete and the connection is not kept: close it gently.
  void finish() {
    if (closed_) return;
    // A watched stream has been read all along; nothing is left for a reset to destroy.
    if (reading_) return closeNow();
    if (auto w = current_.lock()) w->MarkClientGone();
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(kLingerTime);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        self->closeNow();
      });
    } else {
      beast::error_code ec;
      socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return closeNow();
      lingering_ = true;
      lingerEnd_ = std::chrono::steady_clock::now() + lingerMax_;
      if (!reading_) discardReads();
    }
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    // An item being written stays until its write completes (its buffers are in use).
    size_t keep = writing_ ? 1 : 0;
    for (size_t i = keep; i < queue_.size(); ++i) {
      if (queue_[i].done) queue_[i].done(false);
      answerHeld_.shrink(queue_[i].charged);
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep), queue_.end());
    // What the client made the connection hold is given back now; an item still being written
    // goes with its write.
    for (internal::Held* h : {&ownHeld_, &headerHeld_, &bodyHeld_}) h->clear();
    if (auto w = current_.lock()) w->MarkClientGone();
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    endRequest();
  }

  std::shared_ptr<const ListenerState> state_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<SpoolBody>> parser_;
  RouteTraits traits_;  // of the request being read
  std::string remoteAddr_;
  uint16_t remotePort_ = 0;
  std::string continueLine_;
  std::deque<internal::Outgoing> queue_;
  bool writing_ = false;
  bool reading_ = false;
  bool watching_ = false;
  bool closed_ = false;
  bool sniffing_ = false;
  uint64_t seq_ = 0;
  std::atomic<int> sends_{0};  // pieces of the current request's answer given to Send
  std::weak_ptr<internal::H1Writer> current_;
  std::shared_ptr<std::atomic<int>> turn_;  // of the current request: kServed, kDetached, kAnswered
  std::unique_ptr<char[]> discard_;  // what is read only to be dropped; made when first needed
  bool lingering_ = false;            // the answer is out and the client's rest is being read
  std::chrono::steady_clock::duration lingerMax_ = kLingerMax;
  bool refuseFirst_ = false;  // its client held its budget as it connected
  std::chrono::steady_clock::time_point lingerEnd_{};
  uint64_t drainID_ = 0;
  std::atomic<bool> idle_{false};     // waiting for a request that has not begun
  std::atomic<bool> counted_{false};  // a request of this connection counts as in flight
  HeaderScanState headerScan_;  // of the header being read
  std::atomic<uint8_t> readWait_{kWaitsNothing};  // what a pending read waits for (waitFor)
  std::atomic<std::chrono::steady_clock::rep> readSince_{0};
  std::atomic<uint64_t> bodyMoved_{0};
  std::atomic<uint64_t> writes_{0};  // writes to the socket so far, by the loop or a worker
  // The sweep's: what the client has taken, and since when; whether an answer waits for it, and
  // when the last one stopped waiting; its rate.
  internal::SocketTaken taken_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point pendingEnded_{};
  internal::RateWatch rate_;
  // Bytes held for clients: the connection's own, and its current request's header, body and
  // answer. Behind a trusted proxy the latter two are the request's client's.
  bool viaProxy_ = false;
  std::shared_ptr<internal::ClientAccount> connAccount_;
  internal::Held ownHeld_;
  internal::Held headerHeld_;
  internal::Held bodyHeld_;
  internal::Held answerHeld_;
};

// ---- listening ---------------------------------------------------------------------------------

class Listener : public internal::Drainable, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<const ListenerState> state, tcp::acceptor acceptor)
      : state_(std::move(state)), acceptor_(std::move(acceptor)), retry_(ioContext()) {}

  // A stop: no more connections; the listener's serving returns success.
  void Drain() override {
    asio::post(ioContext(), [self = shared_from_this()] {
      self->drained_ = true;
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

  void accept() {
    acceptor_.async_accept(ioRuntime().next(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             self->onAccept(ec, std::move(s));
                           });
  }

  std::future<base::Status> stopped() { return stopped_.get_future(); }

 private:
  void onAccept(beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || drained_) {
      if (drained_) {
        stopped_.set_value({});
      } else {
        stopped_.set_value(base::Fail("accept: " + ec.message(), "http.listen"));
      }
      return;
    }
    if (ec) {
      // Out of descriptors or a connection aborted before accept: wait a little and go on.
      logging::Warn(logging::Context::Background(), "http accept failed", "error", ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code) {
        if (self->drained_) return self->stopped_.set_value({});
        self->accept();
      });
      return;
    }
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    // The session starts on its own loop: from then on only that thread touches it.
    auto ex = s.get_executor();
    if (state_->tls) {
      asio::post(ex, [session = std::make_shared<Session<TLSStream>>(state_, std::move(s), *state_->tls)] {
        session->start();
      });
    } else {
      asio::post(ex, [session = std::make_shared<Session<PlainStream>>(state_, std::move(s))] { session->start(); });
    }
    accept();
  }

  std::shared_ptr<const ListenerState> state_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::promise<base::Status> stopped_;
  bool drained_ = false;  // on the listeners' loop
};

base::Result<std::vector<tcp::endpoint>> endpointsFor(const std::string& addr) {
  std::string_view a = addr;
  std::string host;
  std::string_view port = "80";
  if (!a.empty()) {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(fmt::format("listen tcp {}: missing port in address", addr), "http.listen");
    }
    host = std::string(a.substr(0, colon));
    port = a.substr(colon + 1);
    if (port.empty()) port = "80";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  unsigned long portNum = 0;
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
      (portNum = std::stoul(std::string(port))) > 65535) {
    return base::Fail(fmt::format("listen tcp {}: invalid port", addr), "http.listen");
  }
  auto p = static_cast<uint16_t>(portNum);
  if (host.empty()) return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), p)};
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(ip, p)};
  tcp::resolver resolver(ioContext());
  auto results = resolver.resolve(host, std::string(port), ec);
  if (ec || results.empty()) {
    return base::Fail(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"),
                      "http.listen");
  }
  return std::vector<tcp::endpoint>{results.begin()->endpoint()};
}

base::Result<tcp::acceptor> openAcceptor(const std::string& addr, tcp::endpoint ep) {
  tcp::acceptor acc(ioContext());
  beast::error_code ec;
  bool anyV6 = ep.address().is_v6() && ep.address().is_unspecified();
  acc.open(ep.protocol(), ec);
  if (ec && anyV6) {
    // No IPv6 on this host: all IPv4 interfaces then.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    anyV6 = false;
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (!ec && anyV6) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()), "http.listen");
  return acc;
}

base::Result<std::shared_ptr<ssl::context>> loadTLS(const ServeOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), base::kTLS12CipherList) != 1) {
    return base::Fail("tls: the cipher list was refused", "http.tls");
  }
  beast::error_code ec;
  ctx->use_certificate_chain_file(opts.certFile, ec);
  if (ec) {
    return base::Fail(fmt::format("tls: loading certificate {}: {}", opts.certFile, ec.message()),
                      "http.tls");
  }
  ctx->use_private_key_file(opts.keyFile, ssl::context::pem, ec);
  if (ec) {
    return base::Fail(fmt::format("tls: loading key {}: {}", opts.keyFile, ec.message()),
                      "http.tls");
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Fail("tls: private key does not match the certificate", "http.tls");
  }
  return ctx;
}

}  // namespace

size_t internal::postToEveryLoop(const std::function<void()>& f) {
  auto& loops = ioRuntime().loops;
  for (auto& loop : loops) asio::post(loop->ioc, f);
  return loops.size();
}

void internal::runAt(std::chrono::steady_clock::time_point when, std::move_only_function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(ioRuntime().next(), when);
  timer->async_wait([timer, f = std::move(f)](beast::error_code) mutable { f(); });
}

namespace {

base::Status serveWith(std::shared_ptr<Engine> engine, const ServeOptions& opts, const internal::H2Limits& limits,
                       std::function<void()> listening,
                       std::shared_ptr<internal::H2AddressStrikes> strikes = nullptr) {
  internal::mapLargeBlocksApart();
  internal::startLoopWatchdogFromEnv();
  auto state = std::make_shared<ListenerState>();
  state->engine = std::move(engine);
  state->opts = opts;
  state->held = {opts.bounds.maxClientHeldBytes, opts.bounds.maxHeldBytes};
  state->rate = {opts.bounds.minBytesPerSecond, opts.bounds.rateWindow, state->held.any()};
  state->h2 = limits;
  if (strikes) state->h2Strikes = std::move(strikes);
  if (opts.tls) {
    auto tls = loadTLS(opts);
    if (!tls) return base::Fail(tls.error());
    state->tls = std::move(*tls);
  }
  auto eps = endpointsFor(opts.addr);
  if (!eps) return base::Fail(eps.error());
  auto acceptor = openAcceptor(opts.addr, eps->front());
  if (!acceptor) return base::Fail(acceptor.error());
  auto listener = std::make_shared<Listener>(state, std::move(*acceptor));
  auto stopped = listener->stopped();
  listener->accept();
  const uint64_t drainID = internal::registerDrainable(listener);
  if (listening) listening();
  auto st = stopped.get();
  internal::unregisterDrainable(drainID);
  return st;
}

}  // namespace

base::Status ListenAndServe(std::shared_ptr<Engine> engine, const ServeOptions& opts) {
  return ListenAndServe(std::move(engine), opts, nullptr);
}

base::Status ListenAndServe(std::shared_ptr<Engine> engine, const ServeOptions& opts, std::function<void()> listening) {
  return serveWith(std::move(engine), opts, internal::H2LimitsFromEnv(), std::move(listening));
}

base::Status internal::ListenAndServeWithH2Limits(std::shared_ptr<Engine> engine, const ServeOptions& opts,
                                                  const H2Limits& limits,
                                                  std::shared_ptr<H2AddressStrikes> strikes) {
  return serveWith(std::move(engine), opts, limits, nullptr, std::move(strikes));
}

}  // namespace http
