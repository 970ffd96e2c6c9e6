// HTTP/2 without TLS on nghttp2: one connection, its streams and their response writers.
// Socket I/O and every nghttp2 call happen on the connection's event loop; handlers run on the worker
// pool, one request per stream, and reach the connection only by posting to that loop.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/cancel_scope.h"
#include "http/bounds_impl.h"
#include "http/drain_impl.h"
#include "http/h2_impl.h"
#include "http/internal_impl.h"
#include "http/spool_impl.h"
#include "http/threads_impl.h"
#include "http/writer_impl.h"

namespace http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kMaxHeaderBytes = 1u << 20;  // as for HTTP/1.1
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// Frames prepared while the previous batch is on its way to the socket.
constexpr size_t kOutHighWater = 64u * 1024u;
constexpr size_t kReadChunk = 16u * 1024u;
// The range HTTP/2 allows for SETTINGS_MAX_FRAME_SIZE.
constexpr uint32_t kMinFrameSize = 1u << 14;
constexpr uint32_t kMaxFrameSize = (1u << 24) - 1;
// How long a closing connection keeps reading what the client still sends, so that our last
// frames are not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The same for a client closed for passing a bound: only long enough for the GOAWAY to be read.
constexpr auto kCalmLinger = std::chrono::milliseconds(200);
// A session that has ended (its GOAWAY submitted) gets this long to send it, then is closed.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
// Frames the library may hold beyond its ACK limit (window updates, resets) before reading stops.
constexpr size_t kExtraQueuedFrames = 256;
// An answer that arrives while this much is held may still be taken if bytes left the
// connection this recently.
constexpr auto kRecentProgress = std::chrono::seconds(1);

using SteadyClock = std::chrono::steady_clock;

// Bytes of answers held by every connection, with the most seen (what a test checks).
std::atomic<size_t> gHeld{0};
std::atomic<size_t> gHeldPeak{0};
void countMore(std::atomic<size_t>& total, std::atomic<size_t>& most, size_t n) {
  size_t now = total.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = most.load(std::memory_order_relaxed);
  while (now > peak && !most.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void heldMore(size_t n) { countMore(gHeld, gHeldPeak, n); }
void heldLess(size_t n) { gHeld.fetch_sub(n, std::memory_order_relaxed); }
std::atomic<uint64_t> gCalmGoaways{0};
// The same for the decoded request header fields they hold.
std::atomic<size_t> gHeaderHeld{0};
std::atomic<size_t> gHeaderHeldPeak{0};

// Connections per client address that ended in a GOAWAY for a bound: reconnecting does not
// start a fresh budget. One is forgiven per period; the table forgets addresses that are clear.
// Only connections that were let in and then passed a bound count: a refused one adds nothing, so
// an address whose attacks stop is let in again within a period however many others keep trying.
class CalmStrikes {
 public:
  explicit CalmStrikes(const base::SteadyClock& clock) : clock_(clock) {}

  // Whether the address has used up its connections.
  bool Refused(const std::string& addr, int limit, std::chrono::milliseconds forgive) {
    std::lock_guard lock(mu_);
    auto it = byAddr_.find(addr);
    return it != byAddr_.end() && current(it->second, forgive) >= limit;
  }
  // One more, kept at the limit: connections let in together may all end so.
  void Add(const std::string& addr, int limit, std::chrono::milliseconds forgive) {
    std::lock_guard lock(mu_);
    if (byAddr_.size() > kMaxAddrs) prune(forgive);
    Entry& e = byAddr_.try_emplace(addr, Entry{0, clock_.Now()}).first->second;
    e.count = std::min(current(e, forgive) + 1, std::max(limit, 1));
  }

 private:
  struct Entry {
    int count = 0;
    base::SteadyClock::time_point since;  // the start of the period running
  };
  static constexpr size_t kMaxAddrs = 10000;

  // Whole strikes are forgiven, one for each period gone by.
  int current(Entry& e, std::chrono::milliseconds forgive) {
    const auto now = clock_.Now();
    if (forgive.count() <= 0) {
      e.count = 0;
    } else if (auto periods = (now - e.since) / forgive; periods > 0) {
      e.count = static_cast<int>(std::max<int64_t>(0, e.count - periods));
      e.since += periods * forgive;
    }
    if (e.count == 0) e.since = now;
    return e.count;
  }
  void prune(std::chrono::milliseconds forgive) {
    for (auto it = byAddr_.begin(); it != byAddr_.end();) {
      it = current(it->second, forgive) == 0 ? byAddr_.erase(it) : std::next(it);
    }
  }

  const base::SteadyClock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> byAddr_;
};

}  // namespace

class H2AddressStrikes : public CalmStrikes {
 public:
  using CalmStrikes::CalmStrikes;
};

namespace {

// A token bucket on the connection's loop.
class Bucket {
 public:
  Bucket(uint64_t burst, uint64_t rate)
      : burst_(static_cast<double>(burst)), rate_(static_cast<double>(rate)), tokens_(burst_) {}
  bool Take() {
    const auto now = SteadyClock::now();
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - at_).count());
    at_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double burst_;
  double rate_;
  double tokens_;
  SteadyClock::time_point at_ = SteadyClock::now();
};

// GOAWAY written by hand, for a session the library has given up on.
std::string goawayFrame(int32_t lastStream, uint32_t code) {
  std::string f(17, '\0');
  f[2] = 8;  // payload length
  f[3] = static_cast<char>(NGHTTP2_GOAWAY);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put32(9, static_cast<uint32_t>(lastStream) & 0x7fffffffu);
  put32(13, code);
  return f;
}

std::string lowerName(std::string_view n) {
  std::string out(n);
  for (char& ch : out) ch = asciiLower(ch);
  return out;
}

// Fields that mean something only to one HTTP/1.1 connection; HTTP/2 forbids them.
bool connectionSpecific(std::string_view lname) {
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te";
}

// A line break in a value would let it start a header of its own at an HTTP/1.1 hop.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return out;
}

// "content-type" -> "Content-Type", the form HTTP/1.1 requests usually carry.
std::string canonicalName(std::string_view n) {
  std::string out(n);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    upper = ch == '-';
  }
  return out;
}

bool hasToken(const std::vector<std::string_view>& lines, std::string_view token) {
  for (std::string_view line : lines) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      if (iequals(trimSpace(line.substr(0, comma)), token)) return true;
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> base64URLDecode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

// The checks nghttp2 makes of a SETTINGS payload, done before the 101 is promised.
bool validSettingsPayload(std::string_view p) {
  if (p.size() % 6 != 0) return false;
  for (size_t i = 0; i < p.size(); i += 6) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i + k])); };
    uint32_t id = (b(0) << 8) | b(1);
    uint32_t value = (b(2) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
    switch (id) {
      case NGHTTP2_SETTINGS_ENABLE_PUSH:
      case NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL:
        if (value > 1) return false;
        break;
      case NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE:
        if (value > static_cast<uint32_t>(NGHTTP2_MAX_WINDOW_SIZE)) return false;
        break;
      case NGHTTP2_SETTINGS_MAX_FRAME_SIZE:
        if (value < kMinFrameSize || value > kMaxFrameSize) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

class H2Conn;

// Part of an answer on its way from a writer to the connection.
struct H2Out {
  int32_t stream = 0;
  bool hasHead = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> head;  // lower-case names
  std::string body;
  bool last = false;
  size_t credit = 0;  // bytes the writer counts as queued until they leave the stream's queue
};

// The root writer of one stream. Like the HTTP/1.1 writer: the answer is buffered until the first
// Flush (then streamed in DATA frames) or Close (then sent whole, with its Content-Length).
class H2Writer final : public RootWriter, public std::enable_shared_from_this<H2Writer> {
 public:
  H2Writer(std::shared_ptr<H2Conn> conn, int32_t stream, bool head)
      : RootWriter(head), conn_(std::move(conn)), stream_(stream) {}
  ~H2Writer() override {
    // An owner that dropped a stream without closing it still ends the answer properly.
    std::unique_lock lock(mu_);
    if (!closed_) {
      lock.unlock();
      Close();
    }
  }

  void Flush() override;
  void Close() override;

 private:
  std::vector<std::pair<std::string, std::string>> headLocked(bool streaming) const;

  std::shared_ptr<H2Conn> conn_;
  const int32_t stream_;
};

class H2Conn final : public Drainable, public Holder, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(tcp::socket socket, H2Setup setup)
      : socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        timer_(ex_),
        tick_(ex_),
        bodyTimer_(ex_),
        setup_(std::move(setup)),
        limits_(setup_.limits),
        bodyLimit_(setup_.maxBodyBytes > 0 ? setup_.maxBodyBytes
                                           : std::numeric_limits<size_t>::max()),
        newStreams_(limits_.streamBurst, limits_.streamRate),
        resets_(limits_.resetBurst, limits_.resetRate) {}
  ~H2Conn() override {
    if (drainID_ != 0) unregisterDrainable(drainID_);
    if (counted_) endWork();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  void Start();

  // A stop: GOAWAY, so that the client opens no more streams; the connection closes once the
  // streams it has end (pump). The GOAWAY leaves only when the writes before it are out, so the
  // streams it names unprocessed (safe to retry) are refused from now on, not served and then
  // dropped as it is sent. Streams of events never end by themselves: they end here.
  void Drain() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->closed_ || self->lingering_ || self->session_ == nullptr || self->draining_) return;
      self->draining_ = true;
      self->lastServed_ = nghttp2_session_get_last_proc_stream_id(self->session_);
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, self->lastServed_, NGHTTP2_NO_ERROR, nullptr, 0);
      std::vector<Stream*> detached;
      for (auto& [id, st] : self->streams_) {
        if (st->detached) detached.push_back(st.get());
      }
      for (Stream* st : detached) self->endDetached(*st);
      self->pump();
    });
  }

  // Past the process's limit on held bytes, for the slowest clients first: the connection is
  // closed and what its socket holds dropped.
  void Shed() override {
    asio::post(ex_, [self = shared_from_this()] {
      error_code ignored;
      self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
      self->closeNow();
    });
  }

  // Safe from any thread; parts of one stream's answer are taken in the order they were sent.
  void Deliver(H2Out out) {
    asio::post(ex_, [self = shared_from_this(), o = std::move(out)]() mutable {
      self->onOut(std::move(o));
    });
  }

 private:
  struct Piece {
    std::string data;
    size_t off = 0;
    size_t credit = 0;
  };
  struct Stream {
    int32_t id = 0;
    Request req;
    BodySpool body;  // the body as it arrives (an upgrade request came with its own)
    std::string authority;
    size_t headerBytes = 0;
    size_t headersHeld = 0;  // of the connection's header bytes, what req still holds
    bool awaitingBody = false;            // its header block ended without END_STREAM
    SteadyClock::time_point bodyMoved{};  // when that block ended or its body last moved
    bool parsed = false;     // req came ready-made (the upgrade request)
    bool inHeaders = false;  // its header block is still arriving
    int reject = 0;          // answered by the transport with this status
    RouteTraits traits;      // of the request's route, once its header block is in
    size_t bodyCap = 0;
    bool dispatched = false;
    bool running = false;    // its handler started and has not returned
    bool detached = false;   // its handler returned leaving the answer to an owner (events)
    bool responded = false;  // the response HEADERS are submitted
    bool finished = false;   // END_STREAM sent
    bool eof = false;        // the whole answer is in out
    bool deferred = false;   // nghttp2 waits for more of the answer
    size_t pending = 0;      // bytes in out
    SteadyClock::time_point moved{};  // when bytes of out last left, or first came
    std::deque<Piece> out;
    std::weak_ptr<H2Writer> writer;
    // What the client has sent of the body and taken of the answer, for the minimum rate; what of
    // the body is in memory. Held counts the header fields, that body and the answer against the
    // client's budget, and gives them back when the stream goes.
    uint64_t bodyIn = 0;
    uint64_t sent = 0;
    size_t bodyCharged = 0;
    RateWatch rate;
    Held held;
  };

  static H2Conn& of(void* user) { return *static_cast<H2Conn*>(user); }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- nghttp2 callbacks ----

  // Frames stay in the library's queue while the client is not taking what is prepared: there
  // its limits on retained ACKs see them.
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    H2Conn& c = of(user);
    if (c.outbuf_.size() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
    c.outbuf_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  // DATA payloads are copied once, from the stream's queue straight into the output buffer.
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                        size_t length, nghttp2_data_source* source, void* user) {
    H2Conn& c = of(user);
    auto* st = static_cast<Stream*>(source->ptr);
    // A frame that waited for room has its length fixed. When its stream was refused meanwhile
    // (its queue emptied), its bytes are gone: nothing of it is written, and the library drops it
    // (a header with a short payload would make the client read the next frames as this body).
    if (st->pending < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (c.outbuf_.size() >= kOutHighWater) return NGHTTP2_ERR_WOULDBLOCK;
    c.outbuf_.append(reinterpret_cast<const char*>(framehd), 9);
    size_t padlen = frame->data.padlen;
    if (padlen > 0) c.outbuf_.push_back(static_cast<char>(padlen - 1));
    while (length > 0 && !st->out.empty()) {
      Piece& p = st->out.front();
      size_t n = std::min(length, p.data.size() - p.off);
      c.outbuf_.append(p.data, p.off, n);
      p.off += n;
      length -= n;
      st->pending -= n;
      st->sent += n;
      st->held.shrink(n);
      c.held_ -= n;
      heldLess(n);
      st->moved = SteadyClock::now();
      if (p.off == p.data.size()) {
        c.release(*st, p.credit);
        st->out.pop_front();
      }
    }
    if (padlen > 1) c.outbuf_.append(padlen - 1, '\0');
    return 0;
  }

  static ssize_t onRead(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->pending == 0) {
      if (st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, st->pending);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->pending && st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn& c = of(user);
    if (c.goingAway_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (frame->hd.stream_id > c.lastServed_) {
      // Past the stop's GOAWAY: refused before anything runs, so that the client may retry it.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!c.newStreams_.Take()) {
      c.calmDown();  // more new streams a second than any client needs
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (c.ownHeld_.clientOver()) {
      // Its client holds its budget over its connections: refused unread, so that it may retry.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto st = std::make_unique<Stream>();
    st->id = frame->hd.stream_id;
    st->held.bind(c.weak_from_this(), c.connAccount_, c.setup_.held);
    st->inHeaders = true;
    ++c.headersArriving_;
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    c.streams_[st->id] = std::move(st);
    c.updateHeaderTimer();
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    // Trailers are not passed on, as over HTTP/1.1.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn& c = of(user);
    Stream* st = c.find(frame->hd.stream_id);
    if (st == nullptr || st->reject != 0) return 0;
    const size_t field = namelen + valuelen + 32;  // the size HTTP/2 counts for a field
    st->headerBytes += field;
    if (st->headerBytes > kMaxHeaderBytes || c.headerHeld_ + field > c.limits_.maxHeaderBytes ||
        !st->held.grow(field)) {
      // Refused: the library decodes the rest of the block only to keep its table, without
      // checking or handing over each field (a few bytes can stand for megabytes of fields).
      // What the stream held goes now, not when the client takes the reset.
      st->reject = 431;
      c.dropHeaders(*st);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM);
      c.refused();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    c.holdHeaders(*st, field);
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.starts_with(':')) {
      if (n == ":method") st->req.method = v;
      else if (n == ":path") st->req.target = v;
      else if (n == ":authority") st->authority = v;
      return 0;
    }
    st->req.headers.Add(canonicalName(n), v);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = of(user);
    c.prefaceSeen_ = true;
    // Counted here as well as by the library, whose own limit says INTERNAL_ERROR: a client
    // resetting faster than any needs is told to calm down.
    if (frame->hd.type == NGHTTP2_RST_STREAM && !c.resets_.Take()) c.calmDown();
    Stream* st = c.find(frame->hd.stream_id);
    bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (st != nullptr && frame->hd.type == NGHTTP2_HEADERS) {
      if (st->inHeaders) {
        st->inHeaders = false;
        --c.headersArriving_;
      }
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->responded) {
        c.learnRoute(*st);
        if (st->reject == 0 && !c.clientAdmitted(*st)) {
          // Reset: its client is over its address's budget.
        } else if (st->reject != 0) {
          c.replyError(*st, st->reject);
        } else if (auto cl = st->req.headers.Get("Content-Length");
                   cl && !cl->empty() && cl->size() <= 19 &&
                   cl->find_first_not_of("0123456789") == std::string_view::npos) {
          uint64_t declared = std::stoull(std::string(*cl));
          if (declared > st->bodyCap) {
            c.overLimit(*st);  // no need to wait for the body
          } else if (!st->body.expect(declared, kStreamWindow)) {
            // Not more than one window reserved ahead: a declared length is only a promise.
            c.bodyNotStored(*st);
          }
        }
      }
      if (endStream) {
        st->awaitingBody = false;
        c.ready_.push_back(st->id);
      } else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && st->reject == 0 && !st->responded) {
        c.awaitBody(*st);
      }
    } else if (st != nullptr && frame->hd.type == NGHTTP2_DATA && endStream) {
      st->awaitingBody = false;
      c.ready_.push_back(st->id);
    }
    c.updateHeaderTimer();
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    H2Conn& c = of(user);
    Stream* st = c.find(id);
    if (st == nullptr || st->reject != 0 || st->dispatched) return 0;
    st->bodyMoved = SteadyClock::now();
    st->bodyIn += len;
    c.bodyIn_ += len;
    if (len > st->bodyCap - st->body.size()) {
      c.overLimit(*st);
      return 0;
    }
    if (!st->body.append({reinterpret_cast<const char*>(data), len})) {
      c.bodyNotStored(*st);
    } else if (!c.chargeBody(*st)) {
      c.replyError(*st, 503);  // it would pass its client's budget
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM) {
      of(user).markCalm();  // the library's own limits end a session this way too
    }
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Stream* st = of(user).find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    st->finished = true;
    // Answered before the request ended (a refused upload): tell the client to stop sending.
    if (nghttp2_session_get_stream_remote_close(session, st->id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Conn& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto st = std::move(it->second);
    c.streams_.erase(it);
    c.held_ -= st->pending;
    heldLess(st->pending);
    c.releaseHeaders(*st);
    if (st->running) --c.running_;
    if (st->inHeaders) --c.headersArriving_;
    if (auto w = st->writer.lock(); w && !st->finished) {
      // Reset by the client (or refused) before the answer was complete.
      w->MarkClientGone();
    }
    c.updateHeaderTimer();
    return 0;
  }

  // ---- streams ----

  void release(Stream& st, size_t credit) {
    if (credit == 0) return;
    if (auto w = st.writer.lock()) w->ReleaseQueued(credit);
  }

  // Bytes of answers that could not leave now were n more queued on st: what lies beyond the
  // client's windows (a window of a byte holds as much as a shut one), or all of it while
  // nothing has reached the socket for a while.
  size_t blockedWith(const Stream& st, size_t n) {
    const size_t total = held_ + n;
    if (writing_ && SteadyClock::now() - writeStarted_ > kRecentProgress) return total;
    const int32_t connWindow = nghttp2_session_get_remote_window_size(session_);
    if (connWindow <= 0) return total;
    size_t open = 0;
    for (const auto& [id, s] : streams_) {
      const size_t queued = s->pending + (s.get() == &st ? n : 0);
      if (queued == 0) continue;
      const int32_t w = nghttp2_session_get_stream_remote_window_size(session_, id);
      if (w > 0) open += std::min(queued, static_cast<size_t>(w));
    }
    return total - std::min(open, static_cast<size_t>(connWindow));
  }

  // The server gives up a stream for the client's fault: its answer is dropped, its handler told
  // the client is gone, and the connection counts it.
  void refuseStream(Stream& st) {
    st.finished = true;
    st.eof = true;
    st.held.shrink(st.pending);
    held_ -= st.pending;
    heldLess(st.pending);
    st.pending = 0;
    for (Piece& p : st.out) release(st, p.credit);
    st.out.clear();
    if (auto w = st.writer.lock()) w->MarkClientGone();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_ENHANCE_YOUR_CALM);
    refused();
  }

  void refused() {
    if (++refusedStreams_ >= limits_.maxRefusedStreams) calmDown();
  }

  // The client passed a bound: GOAWAY (ENHANCE_YOUR_CALM), no new streams, and the connection
  // closes once it is sent, or after a short grace when the client does not read it.
  void calmDown() {
    if (goingAway_) return;
    goingAway_ = true;
    markCalm();
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  // Counted against the client's address at once, so that reconnecting meets it. Behind a
  // trusted proxy that is the one client the connection's requests came from; a proxy's
  // connection that carries several clients, or none yet, is no one client's doing, and the proxy
  // itself stands for all of them.
  void markCalm() {
    if (std::exchange(calm_, true)) return;
    ++gCalmGoaways;
    if (viaProxy_ && (manyClients_ || !soleClient_)) return;
    setup_.strikes->Add(viaProxy_ ? *soleClient_ : setup_.remoteAddr, limits_.maxGoawaysPerAddr,
                        limits_.goawayForgive);
  }

  // Behind a trusted proxy the budget is each request's client's, known once its header block is
  // in: a client over it has its stream reset, and the proxy's other clients are served. A client
  // that holds its budget over its connections has the stream refused before anything runs.
  bool clientAdmitted(Stream& st) {
    if (viaProxy_) {
      st.req.remoteAddr = setup_.remoteAddr;
      std::string client = setup_.engine->ClientIPFor(st.req);
      if (!soleClient_) soleClient_ = client;
      else if (*soleClient_ != client) manyClients_ = true;
      if (setup_.strikes->Refused(client, limits_.maxGoawaysPerAddr, limits_.goawayForgive)) {
        st.reject = 429;
        dropHeaders(st);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_ENHANCE_YOUR_CALM);
        return false;
      }
      if (setup_.held.any()) {
        // Its header fields move from the proxy's connection to the client's own account.
        const size_t fields = st.held.bytes();
        st.held.clear();
        st.held.bind(weak_from_this(), clientAccount(client), setup_.held, /*clientsOwn=*/false);
        if (!st.held.grow(fields)) return refuseUnread(st);
      }
    }
    if (st.held.clientOver()) return refuseUnread(st);
    return true;
  }

  // Refused before its handler runs (REFUSED_STREAM: the client may send it again).
  bool refuseUnread(Stream& st) {
    st.reject = 503;
    dropHeaders(st);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return false;
  }

  // What of a body is in memory counts against its client's budget; false when it would pass it.
  bool chargeBody(Stream& st) {
    const size_t mem = st.body.memoryBytes();
    if (mem > st.bodyCharged && !st.held.grow(mem - st.bodyCharged)) return false;
    if (mem < st.bodyCharged) st.held.shrink(st.bodyCharged - mem);
    st.bodyCharged = mem;
    return true;
  }
  void dropBody(Stream& st) {
    st.body.clear();
    st.held.shrink(st.bodyCharged);
    st.bodyCharged = 0;
  }

  // Streams whose request is complete start once the whole read is processed, so that one the
  // client reset in the same read never starts.
  void dispatchReady() {
    if (ready_.empty()) return;
    std::vector<int32_t> ids;
    ids.swap(ready_);
    for (int32_t id : ids) {
      Stream* st = find(id);
      if (st == nullptr || goingAway_ || nghttp2_session_get_stream_remote_close(session_, id) < 0) {
        continue;
      }
      dispatch(*st);
    }
  }

  // The body's cap is the route's own or the listener's default.
  void learnRoute(Stream& st) {
    Request probe;
    const Request* r = &st.req;
    if (!st.parsed) {
      probe.target = st.req.target;
      r = parseTarget(probe) ? &probe : nullptr;
    }
    st.traits = r != nullptr ? setup_.engine->TraitsFor(st.req.method, r->path) : RouteTraits{};
    st.bodyCap = st.traits.bodyLimit.value_or(bodyLimit_);
    st.body.spillPast(BodySpool::thresholdFor(st.req.headers.Value("Content-Type")));
  }

  // The body's temporary file could not be written: the request cannot be served.
  void bodyNotStored(Stream& st) {
    logging::Error(logging::Context::Background(), "http request body could not be stored", "error",
                   st.body.failure() ? st.body.failure()->message : std::string());
    replyError(st, 500);
  }

  // The body passed its cap: what arrived is dropped and later DATA is ignored. A route with a cap
  // of its own answers as its handler chooses (its Body() fails); any other gets 413. The stream is
  // reset once the answer is out (onFrameSend).
  void overLimit(Stream& st) {
    if (!st.traits.bodyLimit) return replyError(st, 413);
    dropBody(st);
    st.req.bodyTooLarge = true;
    ready_.push_back(st.id);
  }

  void replyError(Stream& st, int status) {
    st.reject = status;
    dropHeaders(st);
    dropBody(st);
    std::string().swap(st.req.body);
    std::string body = fmt::format("{} {}", status, StatusText(status));
    H2Out o;
    o.stream = st.id;
    o.hasHead = true;
    o.status = status;
    o.head = {{"content-type", "text/plain; charset=utf-8"},
              {"content-length", std::to_string(body.size())},
              {"date", std::string(currentHTTPDate())}};
    o.body = std::move(body);
    o.last = true;
    submit(st, std::move(o));
  }

  void dispatch(Stream& st) {
    if (st.dispatched || st.responded || st.reject != 0) return;
    if (running_ >= limits_.maxRunning) {
      waiting_.push_back(st.id);  // started as earlier ones answer
      return;
    }
    st.dispatched = true;
    st.running = true;
    ++running_;
    Request req = std::move(st.req);
    if (!st.parsed) st.body.moveInto(req);
    st.held.shrink(st.bodyCharged);  // the body goes with the request to its handler
    st.bodyCharged = 0;
    if (!st.parsed && !parseTarget(req)) return replyError(st, 400);
    if (!st.parsed) {
      req.host = st.authority.empty() ? req.headers.Value("Host") : st.authority;
    }
    req.remoteAddr = setup_.remoteAddr;
    req.remotePort = setup_.remotePort;
    req.protoMajor = 2;
    req.protoMinor = 0;
    req.tls = false;
    auto writer = std::make_shared<H2Writer>(shared_from_this(), st.id, req.method == "HEAD");
    st.writer = writer;
    std::string label = req.method + " " + req.rawPath;
    // Queued: this runs inside the HTTP/2 library's callbacks, which the handler's answer re-enters.
    auto done = [conn = shared_from_this(), id = st.id](bool detached) {
      asio::post(conn->ex_, [conn, id, detached] { conn->handlerReturned(id, detached); });
    };
    submitFor(st.traits, [engine = setup_.engine, writer, req = std::move(req), done]() mutable {
      if (writer->ClientGone()) return done(false);  // reset before its turn came
      bool detached;
      {
        // A reset from now on stops the handler's store calls.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        writer->OnClientGone([cancelled] { cancelled->store(true); });
        base::CancelScope scope(cancelled);
        const size_t bodyBytes = bodySize(req);
        detached = engine->ServeHTTP(std::move(req), writer);
        releaseMemoryAfter(bodyBytes);
      }
      done(detached);
    }, std::move(label), /*queued=*/true);
  }

  void submit(Stream& st, H2Out o) {
    if (!o.body.empty()) {
      // Past the cap an answer is held only when nothing else waits: one answer larger than the
      // cap still goes to a client with small windows, and no more than that one.
      // What is blocked is at most what is held: under the cap the walk over the streams is spared.
      if (held_ + o.body.size() > limits_.maxQueuedBytes &&
          blockedWith(st, o.body.size()) > limits_.maxQueuedBytes && blockedWith(st, 0) > 0) {
        // Not held for a client that takes nothing: the stream is given up.
        release(st, o.credit);
        return refuseStream(st);
      }
      // Nor past its client's budget over all its connections, unless it holds nothing else.
      if (!st.held.grow(o.body.size())) {
        release(st, o.credit);
        return refuseStream(st);
      }
      if (st.pending == 0) st.moved = SteadyClock::now();
      st.pending += o.body.size();
      held_ += o.body.size();
      heldMore(o.body.size());
      st.out.push_back(Piece{std::move(o.body), 0, o.credit});
    }
    if (o.last) st.eof = true;
    if (o.hasHead && !st.responded) {
      st.responded = true;
      std::string status = std::to_string(o.status);
      std::vector<nghttp2_nv> nva;
      nva.reserve(o.head.size() + 1);
      auto nv = [](std::string_view n, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                          v.size(), NGHTTP2_NV_FLAG_NONE};
      };
      nva.push_back(nv(":status", status));
      for (const auto& [k, v] : o.head) nva.push_back(nv(k, v));
      nghttp2_data_provider prd{};
      prd.source.ptr = &st;
      prd.read_callback = &H2Conn::onRead;
      bool bodyless = st.eof && st.pending == 0;
      if (nghttp2_submit_response(session_, st.id, nva.data(), nva.size(),
                                  bodyless ? nullptr : &prd) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
      }
    } else if (st.deferred && (st.pending > 0 || st.eof)) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }

  void onOut(H2Out o) {
    if (closed_) return;
    Stream* st = find(o.stream);
    // A stream the client reset: its writer already knows the client is gone.
    if (st != nullptr && !st->finished && st->reject == 0) submit(*st, std::move(o));
    pump();
  }

  void handlerReturned(int32_t id, bool detached) {
    Stream* st = find(id);
    if (st == nullptr || !st->running) return;  // a closed stream was counted out already
    st->running = false;
    --running_;
    releaseHeaders(*st);  // the request went with the handler
    st->detached = detached;
    if (detached && draining_) endDetached(*st);  // the stop came while its handler ran
    pump();
  }

  // A stream left to its owner (events) ends at a stop, as over HTTP/1.1: the owner is told the
  // client is gone, and what it sent goes out before END_STREAM.
  void endDetached(Stream& st) {
    if (st.finished) return;
    if (auto w = st.writer.lock()) {
      w->MarkClientGone();
      w->Close();
    }
  }

  // ---- header bytes and bodies awaited ----

  // Decoded fields count from the first until the request is gone: its handler returned, the
  // stream was refused or closed.
  void holdHeaders(Stream& st, size_t n) {
    st.headersHeld += n;
    headerHeld_ += n;
    countMore(gHeaderHeld, gHeaderHeldPeak, n);
  }
  void releaseHeaders(Stream& st) {
    st.held.shrink(st.headersHeld);
    headerHeld_ -= st.headersHeld;
    gHeaderHeld.fetch_sub(st.headersHeld, std::memory_order_relaxed);
    st.headersHeld = 0;
  }
  void dropHeaders(Stream& st) {
    st.req.headers = Headers();
    releaseHeaders(st);
  }

  // A request whose header block has ended waits for its body only as long as the body bound: the
  // header timer no longer covers it, and its fields are held meanwhile.
  void awaitBody(Stream& st) {
    if (setup_.bodyStall.count() <= 0 && !rated()) return;
    st.awaitingBody = true;
    st.bodyMoved = SteadyClock::now();
    if (setup_.bodyStall.count() > 0) armBodyTimer();
  }

  void armBodyTimer() {
    if (bodyTimerArmed_ || closed_ || lingering_ || dead_) return;
    auto next = SteadyClock::time_point::max();
    for (auto& [id, st] : streams_) {
      if (st->awaitingBody) next = std::min(next, st->bodyMoved + setup_.bodyStall);
    }
    if (next == SteadyClock::time_point::max()) return;
    bodyTimerArmed_ = true;
    bodyTimer_.expires_at(next);
    bodyTimer_.async_wait([self = shared_from_this()](error_code ec) {
      self->bodyTimerArmed_ = false;
      if (ec || self->closed_ || self->lingering_ || self->dead_) return;
      self->onBodyTimer();
    });
  }

  // A body that stopped arriving is answered 408 and its stream reset; the connection counts it.
  void onBodyTimer() {
    const auto now = SteadyClock::now();
    std::vector<Stream*> stalled;
    for (auto& [id, st] : streams_) {
      if (st->awaitingBody && now - st->bodyMoved >= setup_.bodyStall) stalled.push_back(st.get());
    }
    for (Stream* st : stalled) {
      st->awaitingBody = false;
      if (st->dispatched || st->responded || st->reject != 0) continue;
      replyError(*st, 408);
      refused();
    }
    pump();
    armBodyTimer();
  }

  // Requests that waited for a running handler to return.
  void startWaiting() {
    while (!waiting_.empty() && running_ < limits_.maxRunning && !goingAway_) {
      int32_t id = waiting_.front();
      waiting_.pop_front();
      if (Stream* st = find(id)) dispatch(*st);
    }
  }

  // ---- socket ----

  // Reading stops while the client leaves our frames unread and the library holds more than its
  // ACK limit besides: nothing it sends can cost more until it reads.
  bool readPaused() {
    if (lingering_ || dead_) return false;
    return writing_ && outbuf_.size() >= kOutHighWater &&
           nghttp2_session_get_outbound_queue_size(session_) > limits_.maxOutboundAck + kExtraQueuedFrames;
  }

  void read() {
    if (closed_ || reading_ || readPaused()) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(readBuf_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->reading_ = false;
                              if (ec) return self->closeNow();
                              if (!self->lingering_ && !self->dead_) {
                                if (!self->feed(self->readBuf_.data(), n)) return;
                                self->pump();
                              }
                              self->read();
                            });
  }

  bool feed(const uint8_t* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv == NGHTTP2_ERR_FLOODED) {
      // More ACKs owed than the client takes: the library gives the session up, so the GOAWAY is
      // written here.
      abandon(NGHTTP2_ENHANCE_YOUR_CALM);
      return false;
    }
    if (rv < 0) {
      closeNow();  // not HTTP/2 at all, or out of memory
      return false;
    }
    dispatchReady();
    return true;
  }

  // The session is unusable: what is prepared and a GOAWAY go out, then the socket closes.
  void abandon(uint32_t code) {
    dead_ = true;
    if (code == NGHTTP2_ENHANCE_YOUR_CALM) markCalm();
    goingAway_ = true;
    for (auto& [id, st] : streams_) {
      if (auto w = st->writer.lock(); w && !st->finished) w->MarkClientGone();
    }
    outbuf_ += goawayFrame(nghttp2_session_get_last_proc_stream_id(session_), code);
    pump();
    read();  // discards what still comes until the GOAWAY is out
  }

  void pump() {
    if (closed_ || lingering_) return;
    if (!dead_) startWaiting();
    if (!dead_ && nghttp2_session_send(session_) != 0) return closeNow();
    if (!writing_ && !outbuf_.empty()) {
      writing_ = true;
      ++writes_;
      writeStarted_ = SteadyClock::now();
      writebuf_.swap(outbuf_);
      asio::async_write(socket_, asio::buffer(writebuf_),
                        [self = shared_from_this()](error_code ec, size_t) {
                          self->writing_ = false;
                          self->writebuf_.clear();
                          if (ec) return self->closeNow();
                          self->pump();
                          self->read();  // in case it stopped for this write
                        });
      // Prepare the next batch while this one is written.
      if (!dead_ && nghttp2_session_send(session_) != 0) return closeNow();
    }
    const bool over = dead_ || (nghttp2_session_want_read(session_) == 0 &&
                                nghttp2_session_want_write(session_) == 0);
    if (!writing_ && outbuf_.empty() && over) return finish();
    // Ended but not yet able to say so: not for long.
    if ((dead_ || nghttp2_session_want_read(session_) == 0) &&
        closeBy_ == SteadyClock::time_point::max()) {
      closeBy_ = SteadyClock::now() + kGoawayGrace;
    }
    armTick();
  }

  // ---- bounds in time ----

  // A tick runs while answers wait for the client or a write is out, and, with a minimum rate,
  // while streams are open; it checks that what waits on the client moves.
  void armTick() {
    if (tickArmed_ || closed_ || lingering_) return;
    const bool closing = closeBy_ != SteadyClock::time_point::max();
    if (!closing && !writing_ && held_ == 0 && !(measured() && !streams_.empty())) return;
    auto period = std::min(limits_.streamStall, limits_.writeStall) / 8;
    if (measured()) period = std::min(period, RateWatch::every(setup_.rate.measureWindow()));
    if (closing) period = std::chrono::milliseconds(100);
    period = std::clamp(period, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    tickArmed_ = true;
    tick_.expires_after(period);
    tick_.async_wait([self = shared_from_this()](error_code ec) {
      self->tickArmed_ = false;
      if (ec || self->closed_ || self->lingering_) return;
      self->onTick();
    });
  }

  bool rated() const { return setup_.rate.rated(); }
  bool measured() const { return setup_.rate.measured(); }

  void onTick() {
    const auto now = SteadyClock::now();
    if (now >= closeBy_) return closeNow();
    const bool wasSending = writing_ || taken_.holds;
    taken_.sample(socket_.native_handle(), writes_, writing_, now);
    if (!wasSending) taken_.at = now;  // a stall is counted from the write's start
    if (writing_ && limits_.writeStall.count() > 0 && now - taken_.at >= limits_.writeStall) {
      return closeNow();  // the client takes nothing of what is written
    }
    if (!dead_) {
      // A held answer waits on its client only while the client's windows shut it: otherwise it
      // waits its turn on the connection, whose own rate judges what the socket takes.
      const bool connShut = nghttp2_session_get_remote_window_size(session_) <= 0;
      bool waits = writing_;
      std::vector<Stream*> stalled;
      std::vector<Stream*> slowBodies;
      for (auto& [id, st] : streams_) {
        const bool holding = st->pending > 0 && !st->finished;
        const bool shut = holding && (connShut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
        if (holding && !shut) st->moved = now;
        if (holding && limits_.streamStall.count() > 0 && now - st->moved >= limits_.streamStall) {
          stalled.push_back(st.get());
          continue;
        }
        const bool bodyAwaited = st->awaitingBody && !st->dispatched && st->reject == 0;
        waits = waits || holding || bodyAwaited;
        if (!rated()) continue;
        // A body arriving, or a held answer taken (window granted and bytes sent), under the rate.
        const uint8_t phase = bodyAwaited ? 1 : shut ? 2 : 0;
        if (!st->rate.keepsUp(phase, now, phase == 1 ? st->bodyIn : st->sent, setup_.rate.minBytesPerSecond,
                              setup_.rate.window)) {
          (phase == 1 ? slowBodies : stalled).push_back(st.get());
        }
      }
      for (Stream* st : stalled) refuseStream(*st);
      for (Stream* st : slowBodies) {
        st->awaitingBody = false;
        replyError(*st, 408);
        refused();
      }
      // The connection as a whole: what its client takes and sends while something waits on it.
      if (measured()) {
        if (!connRate_.keepsUp(waits ? 1 : 0, now, taken_.bytes + bodyIn_, setup_.rate.floor(),
                               setup_.rate.measureWindow())) {
          calmDown();
        }
        noteRate(waits ? connRate_.rate() : std::nullopt);
      }
    }
    pump();
  }

  // The session is over (GOAWAY both ways): close gently.
  void finish() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(calm_ ? kCalmLinger : kLingerTime));
    read();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    tick_.cancel();
    bodyTimer_.cancel();
    heldLess(held_);
    held_ = 0;
    gHeaderHeld.fetch_sub(headerHeld_, std::memory_order_relaxed);
    headerHeld_ = 0;
    ownHeld_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      if (auto w = st->writer.lock(); w && !st->finished) w->MarkClientGone();
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (counted_) {
      counted_ = false;
      endWork();
    }
  }

  // The read-header limit covers the connection preface and every header block that has begun
  // to arrive; an idle connection, or one that only streams answers, is not cut off.
  void updateHeaderTimer() {
    if (setup_.readHeaderTimeout.count() <= 0 || closed_ || lingering_) return;
    bool want = !prefaceSeen_ || headersArriving_ > 0;
    if (want && !timerArmed_) {
      timerArmed_ = true;
      armTimer(setup_.readHeaderTimeout);
    } else if (!want && timerArmed_) {
      timerArmed_ = false;
      ++timerGen_;
      timer_.cancel();
    }
  }

  void armTimer(std::chrono::milliseconds d) {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      if (!self->lingering_ && !self->headersStillArriving()) {
        self->timerArmed_ = false;
        return;
      }
      self->closeNow();
    });
  }

  // Recounted when the limit is reached, so that a stream nghttp2 dropped without telling us
  // cannot cut off a healthy connection.
  bool headersStillArriving() {
    if (!prefaceSeen_) return true;
    headersArriving_ = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (nghttp2_session_find_stream(session_, it->first) == nullptr) {
        it = streams_.erase(it);
        continue;
      }
      if (it->second->inHeaders) ++headersArriving_;
      ++it;
    }
    return headersArriving_ > 0;
  }

  tcp::socket socket_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  asio::steady_timer tick_;
  asio::steady_timer bodyTimer_;  // bodies awaited (armBodyTimer)
  H2Setup setup_;
  const H2Limits limits_;
  const size_t bodyLimit_;
  Bucket newStreams_;
  Bucket resets_;
  std::vector<int32_t> ready_;  // streams whose request is in, started after the read
  size_t held_ = 0;             // bytes of answers waiting in the streams' queues
  size_t headerHeld_ = 0;       // decoded header bytes the streams' requests hold
  bool bodyTimerArmed_ = false;
  bool viaProxy_ = false;                 // the peer is a trusted proxy
  std::optional<std::string> soleClient_;  // behind it, the client of the first request
  bool manyClients_ = false;               // and of later ones, another
  int refusedStreams_ = 0;
  int running_ = 0;              // streams whose handler runs
  std::deque<int32_t> waiting_;  // streams whose handler waits for one of them
  bool goingAway_ = false;  // a GOAWAY is submitted: no new streams
  bool draining_ = false;   // the stop's GOAWAY is submitted
  // The last stream the stop's GOAWAY names as processed; later ones are refused.
  int32_t lastServed_ = std::numeric_limits<int32_t>::max();
  bool calm_ = false;       // for a bound the client passed
  // Bytes held for clients (within setup_.held): the client's account (none behind a trusted
  // proxy, whose streams each charge their own client's) and the connection's own buffers.
  std::shared_ptr<ClientAccount> connAccount_;
  Held ownHeld_;
  // The minimum rate of the connection as a whole: what the client's TCP stack acknowledged and
  // the body bytes it sent; the writes the socket has had.
  RateWatch connRate_;
  uint64_t bodyIn_ = 0;
  SocketTaken taken_;
  uint64_t writes_ = 0;
  bool dead_ = false;       // the library gave the session up
  bool tickArmed_ = false;
  SteadyClock::time_point writeStarted_{};
  SteadyClock::time_point closeBy_ = SteadyClock::time_point::max();
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, kReadChunk> readBuf_{};
  std::string outbuf_;    // frames being prepared
  std::string writebuf_;  // frames being written
  bool reading_ = false;
  bool writing_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  bool prefaceSeen_ = false;
  int headersArriving_ = 0;
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
  uint64_t drainID_ = 0;
  bool counted_ = false;  // in flight for a drain until the connection closes
};

void H2Conn::Start() {
  // Past a drain nothing starts; until then the connection counts as work in flight.
  if (!(counted_ = beginWork())) return closeNow();
  if (!setup_.strikes) setup_.strikes = NewH2AddressStrikes();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return closeNow();
  }
  nghttp2_session_callbacks_set_send_callback(cbs, &H2Conn::onSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Conn::onSendData);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::onStreamClose);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderBytes + 1024);
  nghttp2_option_set_max_outbound_ack(opt, limits_.maxOutboundAck);
  nghttp2_option_set_max_settings(opt, limits_.maxSettings);
  // The library's reset limit stays behind ours (onFrameRecv), in case a reset escapes it.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2 * limits_.resetBurst, 2 * limits_.resetRate);
  // Closed streams are not kept for priorities: a client opening and resetting streams leaves
  // nothing behind.
  nghttp2_option_set_no_closed_streams(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) return closeNow();

  // Our SETTINGS are the first frame we send.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return closeNow();
  }
  // An address whose connections keep ending for a bound is refused for a while, and so is a
  // client that holds its budget already. The refusal is not a strike of its own: others
  // connecting from there would keep the address out. A trusted proxy's connections carry many
  // clients, whose budgets and strikes apply to their own requests.
  viaProxy_ = setup_.engine->TrustsProxy(setup_.remoteAddr);
  bool overBudget = false;
  if (setup_.held.any()) {
    if (!viaProxy_) connAccount_ = clientAccount(setup_.remoteAddr);
    ownHeld_.bind(weak_from_this(), connAccount_, setup_.held);
    overBudget = ownHeld_.clientOver();  // its client holds its budget already
    ownHeld_.growFixed(kH2ConnectionBytes);
  }
  if (overBudget || (!viaProxy_ && setup_.strikes->Refused(setup_.remoteAddr, limits_.maxGoawaysPerAddr,
                                                           limits_.goawayForgive))) {
    if (setup_.upgrade) {
      outbuf_ = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    }
    calm_ = true;  // lingers as briefly as a calmed one, and counts nothing (markCalm)
    calmDown();
    pump();
    return read();
  }

  if (setup_.upgrade) {
    auto st = std::make_unique<Stream>();
    st->id = 1;
    st->parsed = true;
    st->held.bind(weak_from_this(), connAccount_, setup_.held);
    st->req = std::move(*setup_.upgrade);
    setup_.upgrade.reset();
    bool head = st->req.method == "HEAD";
    const auto& s = setup_.upgradeSettings;
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                 head ? 1 : 0, st.get()) != 0) {
      return closeNow();
    }
    outbuf_ = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    Stream& ref = *st;
    streams_[1] = std::move(st);
    learnRoute(ref);
    if (clientAdmitted(ref)) dispatch(ref);
  }
  updateHeaderTimer();
  if (!setup_.received.empty()) {
    std::string received = std::move(setup_.received);
    if (!feed(reinterpret_cast<const uint8_t*>(received.data()), received.size())) return;
  }
  // After the preface and anything read with it: a drain's GOAWAY then spares the streams begun.
  drainID_ = registerDrainable(shared_from_this());
  pump();
  read();
}

// ---- the writer's side ------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> H2Writer::headLocked(bool streaming) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers_.All().size() + 2);
  bool hasDate = false;
  std::optional<std::string> headLength;
  for (const auto& [k, v] : headers_.All()) {
    if (!validHeaderName(k)) continue;
    std::string name = lowerName(k);
    if (name == "content-length") {
      if (head_) headLength = v;  // a HEAD answer may announce the length of the GET one
      continue;
    }
    if (connectionSpecific(name)) continue;
    if (name == "date") hasDate = true;
    out.emplace_back(std::move(name), cleanValue(v));
  }
  if (!hasDate) out.emplace_back("date", std::string(currentHTTPDate()));
  if (!noBodyStatusLocked()) {
    if (headLength) {
      out.emplace_back("content-length", cleanValue(*headLength));
    } else if (!streaming) {
      out.emplace_back("content-length", std::to_string(size_));
    }
  }
  return out;
}

void H2Writer::Flush() {
  std::unique_lock lock(mu_);
  if (closed_ || ClientGone()) return;
  committed_ = true;
  H2Out o;
  o.stream = stream_;
  if (!streaming_) {
    streaming_ = true;
    o.hasHead = true;
    o.status = status_;
    o.head = headLocked(true);
  }
  o.body = std::move(buf_);
  buf_.clear();
  if (!o.hasHead && o.body.empty()) return;
  o.credit = o.body.size();
  addQueuedLocked(o.credit);
  conn_->Deliver(std::move(o));
  waitForRoomLocked(lock);
}

void H2Writer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  committed_ = true;
  H2Out o;
  o.stream = stream_;
  o.last = true;
  if (!streaming_) {
    o.hasHead = true;
    o.status = status_;
    o.head = headLocked(false);
  }
  o.body = std::move(buf_);
  buf_.clear();
  conn_->Deliver(std::move(o));
  room_.NotifyAll();
}

}  // namespace

void ServeH2(tcp::socket socket, H2Setup setup) {
  std::make_shared<H2Conn>(std::move(socket), std::move(setup))->Start();
}

std::optional<std::string> H2CUpgradeSettings(const Headers& headers) {
  if (!hasToken(headers.Values("Upgrade"), "h2c")) return std::nullopt;
  if (!hasToken(headers.Values("Connection"), "HTTP2-Settings")) return std::nullopt;
  auto values = headers.Values("HTTP2-Settings");
  if (values.size() != 1) return std::nullopt;
  auto payload = base64URLDecode(trimSpace(values.front()));
  if (!payload || !validSettingsPayload(*payload)) return std::nullopt;
  return payload;
}

void StripUpgradeHeaders(Headers& headers) {
  headers.Del("Connection");
  headers.Del("Upgrade");
  headers.Del("HTTP2-Settings");
}

namespace {

template <class T>
void fromEnv(const char* name, T& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || *v == '-') return;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    out = std::chrono::milliseconds(static_cast<int64_t>(std::min<unsigned long long>(n, 1ull << 40)));
  } else {
    if (n > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return;
    out = static_cast<T>(n);
  }
}

}  // namespace

std::shared_ptr<H2AddressStrikes> NewH2AddressStrikes(const base::SteadyClock& clock) {
  return std::make_shared<H2AddressStrikes>(clock);
}

uint64_t H2CalmGoawaysForTest() { return gCalmGoaways.load(); }

namespace {

H2HeldBytes heldSnapshot(const std::atomic<size_t>& total, std::atomic<size_t>& most, bool resetPeak) {
  H2HeldBytes b{total.load(), most.load()};
  if (resetPeak) most.store(b.now);
  return b;
}

}  // namespace

H2HeldBytes H2HeldBytesForTest(bool resetPeak) { return heldSnapshot(gHeld, gHeldPeak, resetPeak); }

H2HeldBytes H2HeaderBytesForTest(bool resetPeak) {
  return heldSnapshot(gHeaderHeld, gHeaderHeldPeak, resetPeak);
}

H2Limits H2LimitsFromEnv() {
  H2Limits l;
  fromEnv("FB_H2_MAX_OUTBOUND_ACK", l.maxOutboundAck);
  fromEnv("FB_H2_MAX_SETTINGS", l.maxSettings);
  fromEnv("FB_H2_RESET_BURST", l.resetBurst);
  fromEnv("FB_H2_RESET_RATE", l.resetRate);
  fromEnv("FB_H2_STREAM_BURST", l.streamBurst);
  fromEnv("FB_H2_STREAM_RATE", l.streamRate);
  fromEnv("FB_H2_MAX_RUNNING", l.maxRunning);
  fromEnv("FB_H2_MAX_REFUSED_STREAMS", l.maxRefusedStreams);
  fromEnv("FB_H2_MAX_QUEUED_BYTES", l.maxQueuedBytes);
  fromEnv("FB_H2_MAX_HEADER_BYTES", l.maxHeaderBytes);
  fromEnv("FB_H2_STREAM_STALL_MS", l.streamStall);
  fromEnv("FB_H2_WRITE_STALL_MS", l.writeStall);
  fromEnv("FB_H2_MAX_GOAWAYS_PER_ADDR", l.maxGoawaysPerAddr);
  fromEnv("FB_H2_GOAWAY_FORGIVE_MS", l.goawayForgive);
  return l;
}

}  // namespace http::internal
