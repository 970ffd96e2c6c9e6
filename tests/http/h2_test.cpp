// HTTP/2 without TLS over real loopback sockets, driven by an nghttp2 client: prior knowledge and
// upgrade, streamed answers, resets, limits, timeouts and many streams on one connection.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "base/fiber.h"
#include "http/forms.h"
#include "http/http.h"
#include "http/loopback.h"

namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Encodes without padding, as the HTTP2-Settings header needs. Bits gather in acc and leave six at
// a time. Example: the byte 0x4D gives index 19 ('T') from its top six bits, then the remaining 01
// shifted left by four gives 16 ('Q'), so "TQ". Empty input gives an empty string.
std::string base64URL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : in) {
    // acc is never cleared: old bits drift off the top of the unsigned value, and the mask with 63
    // picks the six that count.
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// A blocking HTTP/2 client on one connection; frames are exchanged only inside RunUntil.
class H2Client {
 public:
  // What has come back on one stream, filled in by onHeader, onData and onClose while RunUntil
  // runs. status stays 0 until a :status field arrives, so a test can wait on it; error is the
  // code the stream closed with, 0 for a normal end.
  struct Stream {
    int status = 0;
    http::Headers headers;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };

  // Prior knowledge: the client preface right away.
  explicit H2Client(uint16_t port) : fd_(testloop::dial(port)) {
    // A failed dial leaves session_ null, which ok() reports.
    if (fd_ >= 0) open();
  }

  // Sends an HTTP/1.1 request asking to upgrade; its answer then arrives on stream 1.
  static std::unique_ptr<H2Client> Upgrade(uint16_t port, const std::string& method,
                                           const std::string& path, const std::string& body = {}) {
    // Plain new, because the default constructor is private and out of reach of std::make_unique.
    auto c = std::unique_ptr<H2Client>(new H2Client());
    c->fd_ = testloop::dial(port);
    // Null means no connection, or one that ended before a whole response head. A declined upgrade
    // still returns a client, with ok() false and the answer in upgradeAnswer.
    if (c->fd_ < 0) return nullptr;
    uint8_t payload[64];
    auto n = nghttp2_pack_settings_payload(payload, sizeof payload, kSettings, std::size(kSettings));
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: h2.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                      "Upgrade: h2c\r\nHTTP2-Settings: " +
                      base64URL(std::string_view(reinterpret_cast<char*>(payload), n)) + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    c->sendAll(req);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char ch;
      // One byte at a time, so that nothing past the blank line is taken: the server's first
      // HTTP/2 frames may follow directly and have to reach nghttp2 through RunUntil.
      if (::recv(c->fd_, &ch, 1, 0) != 1) return nullptr;
      head.push_back(ch);
    }
    c->upgradeAnswer = head;
    if (!head.starts_with("HTTP/1.1 101 ")) return c;
    // nghttp2 must know that the request was HEAD, since such an answer may declare a
    // content-length and yet carry no body.
    c->open(std::string_view(reinterpret_cast<char*>(payload), n), method == "HEAD");
    return c;
  }

  ~H2Client() {
    // No GOAWAY is sent: the server just sees the socket close, which the lost-connection case
    // relies on.
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return session_ != nullptr; }

  // Queues a request and returns its stream id; nothing reaches the socket until RunUntil next
  // sends. Client ids are odd, so a fresh connection gives 1, 3, 5, and one that was upgraded
  // starts at 3. A nullopt body ends the stream with its headers, while an empty string still
  // attaches a data provider. Needs ok() to hold.
  int32_t Submit(const std::string& method, const std::string& path, const Fields& fields = {},
                 std::optional<std::string> body = std::nullopt) {
    // The pseudo-header fields stand first because HTTP/2 requires them ahead of the regular ones.
    Fields all = {{":method", method}, {":scheme", "http"}, {":authority", "h2.test"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : all) {
      // These entries point into `all`, which lives until the submit call returns; without a
      // no-copy flag nghttp2 makes its own copies there.
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    if (body) {
      // Held by unique_ptr so the address stays put when uploads_ grows: nghttp2 keeps the raw
      // pointer and passes it to onRead later. Uploads stay until the client is destroyed, after
      // its session.
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0}));
      prd.source.ptr = uploads_.back().get();
      prd.read_callback = &H2Client::onRead;
    }
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body ? &prd : nullptr, nullptr);
    streams_[id];
    return id;
  }

  // streams_ is a std::map, so a reference from here stays valid while further streams are added.
  Stream& operator[](int32_t id) { return streams_[id]; }

  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until done() holds; false on timeout or when the server closed first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Sending opens each round: it flushes requests and resets queued since the last call, and
      // the acknowledgements, window updates and upload data that received frames made due. With
      // done() tested afterwards, a queued Reset goes out even if the condition already holds.
      if (nghttp2_session_send(session_) != 0) return false;
      if (done()) return true;
      // Tested after done(), so an answer whose last bytes came just before the close still
      // counts.
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, and the check of `left` decides
      // whether time is up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // An orderly close and a read error count alike. eof_ is never cleared, so later calls
        // succeed only if their condition already holds.
        eof_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return false;
    }
  }
  // A stream ended by a reset counts as finished too, so callers still have to look at status or
  // error.
  bool Finish(int32_t id, std::chrono::milliseconds limit = 60s) {
    return RunUntil([&] { return streams_[id].closed; }, limit);
  }

  // True when the server closes the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit) {
    RunUntil([] { return false; }, limit);
    return eof_;
  }

  void SendRaw(std::string_view bytes) { sendAll(bytes); }

  std::string upgradeAnswer;

 private:
  static constexpr nghttp2_settings_entry kSettings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  struct Upload {
    std::string data;
    size_t off;
  };

  H2Client() = default;

  // Creates the session and queues SETTINGS; the client preface precedes them on the first send.
  // After an upgrade, upgradeSettings must be the payload sent in the HTTP2-Settings header, so
  // that both ends start from the same values.
  void open(std::string_view upgradeSettings = {}, bool head = false) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Client::onSend);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::onClose);
    nghttp2_session_client_new(&session_, cbs, this);
    // The session has its own copy of the callbacks by now. It also keeps `this` as user data,
    // which is how the static callbacks find their client, so the object must not move.
    nghttp2_session_callbacks_del(cbs);
    if (!upgradeSettings.empty()) {
      // Registers the HTTP/1.1 request as stream 1, already finished on the sending side; without
      // it nghttp2 would not accept frames on that stream.
      nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(upgradeSettings.data()),
                               upgradeSettings.size(), head ? 1 : 0, nullptr);
      streams_[1];
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, kSettings, std::size(kSettings));
  }

  void sendAll(std::string_view s) {
    while (!s.empty()) {
      // A partial send is normal on a socket, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  static H2Client& of(void* u) { return *static_cast<H2Client*>(u); }
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* u) {
    of(u).sendAll(std::string_view(reinterpret_cast<const char*>(data), len));
    return static_cast<ssize_t>(len);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* u) {
    std::string name(reinterpret_cast<const char*>(n), nl);
    std::string value(reinterpret_cast<const char*>(v), vl);
    auto& st = of(u).streams_[f->hd.stream_id];
    // Kept apart from the regular fields, so tests looking through headers never meet a
    // pseudo-header.
    if (name == ":status") {
      st.status = std::stoi(value);
    } else {
      st.headers.Add(name, value);
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
    of(u).streams_[id].body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    auto& st = of(u).streams_[id];
    st.closed = true;
    st.error = code;
    return 0;
  }
  // Hands over the next slice of an upload. A 40,000-byte body read with len 16384 goes as 16384,
  // 16384 and 7232 bytes, the last one together with the EOF flag. An empty body sets EOF on the
  // first call with n = 0.
  static ssize_t onRead(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                        nghttp2_data_source* src, void*) {
    auto* up = static_cast<Upload*>(src->ptr);
    size_t n = std::min(len, up->data.size() - up->off);
    std::memcpy(buf, up->data.data() + up->off, n);
    up->off += n;
    if (up->off == up->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  std::map<int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Upload>> uploads_;
};

// Shared by the handlers below and the tests that drive them.
struct H2Signals {
  // Held for access to the other fields, since handlers and tests reach them from different
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  // A promise delivers once: taking its future or setting it a second time throws. Tests therefore
  // put a fresh one in place before they request the route that uses it.
  std::promise<void> releaseStream;
  std::promise<void> clientGone;
  // Keeps the writer of /hold alive past its handler, so a test can query it and write to it after
  // the client has left.
  std::shared_ptr<http::ResponseWriter> held;
  int atBarrier = 0;
};
H2Signals& h2Signals() {
  // One set for the whole process, however many engines h2Engine builds, so what one test leaves
  // behind is seen by the next unless it resets it.
  static H2Signals s;
  return s;
}

std::shared_ptr<http::Engine> h2Engine() {
  auto e = http::Engine::New();
  e->EnableH2C();
  e->GET("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  e->HEAD("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  // This route has no cap of its own and falls under the listener's 1024 bytes; past that the
  // tests expect the server's 413, not the "?" given here for an unreadable body.
  e->POST("/echo", [](http::Context& c) { c.String(200, std::string(c.Body().value_or("?"))); });
  // A cap of its own, above the listener's default of 1024: the handler answers an overrun.
  e->POST("/capped", http::BodyLimit{2048}, [](http::Context& c) {
    // Past the cap Body() holds an error instead of a value. Answering 422 with its message lets
    // the test tell this handler's answer from the server's own 413.
    auto body = c.Body();
    if (!body) return c.String(422, body.error().message);
    c.String(200, std::to_string(body->size()));
  });
  e->POST("/form", http::BodyLimit{50 * testforms::kMiB}, [](http::Context& c) { testforms::describeForm(c); });
  e->GET("/held", [](http::Context& c) {
    c.HoldAnswerFor(150ms);
    c.String(401, "held");
  });
  e->GET("/request", [](http::Context& c) {
    const auto& r = c.Req();
    c.String(200, fmt::format("{}.{} host={} upgrade={} connection={} accept={} {}", r.protoMajor,
                              r.protoMinor, r.host, r.headers.Has("Upgrade"),
                              r.headers.Has("Connection"), r.headers.Value("Accept"),
                              c.Query("q").value_or("")));
  });
  e->GET("/headers", [](http::Context& c) {
    // The line break must not start a new field: the test expects CR and LF to become one space
    // each, giving "a  Injected: b" with two spaces.
    c.Header("X-Custom", "a\r\nInjected: b");
    c.Header("Connection", "close");  // means nothing on HTTP/2
    c.Header("Content-Type", "application/json");
    c.Status(201);
    c.Writer().Write("{}");
  });
  e->GET("/empty", [](http::Context& c) { c.Status(204); });
  e->GET("/stream", [](http::Context& c) {
    c.Writer().Write("first");
    // The headers leave here, before the full length is known, so the answer carries no
    // content-length.
    c.Flush();
    std::future<void> release;
    {
      // Only taking the future happens under the lock. Waiting with it held would block the test,
      // which needs the same mutex to set the promise.
      std::lock_guard lock(h2Signals().mu);
      release = h2Signals().releaseStream.get_future();
    }
    // A wait on another thread's signal: on the pool for blocking work, so the loop writes "first".
    base::fiber::Blocking([&] { release.wait_for(60s); });
    c.Writer().Write("second");
    c.Flush();
    c.Writer().Write("third");  // sent by the engine's Close
  });
  e->GET("/detached", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    // After Detach the answer no longer ends when the handler returns; the thread owns a handle to
    // the writer and ends it with Close.
    std::thread([w = c.Detach()] {
      std::this_thread::sleep_for(20ms);  // well after the chain returned
      w->Write("data: 1\n\n");
      w->Flush();
      w->Write("data: 2\n\n");
      w->Flush();
      w->Close();
    }).detach();
  });
  e->GET("/big", [](http::Context& c) {
    // More than every flow-control window and the writer's queue limit together.
    std::string piece(64 * 1024, 'z');
    // 64 pieces of 64 KiB make 4,194,304 bytes, so the handler gets to the end only while the
    // client keeps reading and opening its windows.
    for (int i = 0; i < 64; ++i) {
      c.Writer().Write(piece);
      c.Flush();
    }
  });
  e->GET("/hold", [](http::Context& c) {
    auto w = c.Detach();
    // Sends the headers without a body, so the client sees status 200 while the stream stays open.
    w->Flush();
    w->OnClientGone([] {
      std::lock_guard lock(h2Signals().mu);
      h2Signals().clientGone.set_value();
    });
    // Locked only after OnClientGone has returned, because its callback takes the same
    // non-recursive mutex. Publishing the writer last also means that whoever sees it knows the
    // callback is registered.
    std::lock_guard lock(h2Signals().mu);
    h2Signals().held = w;
  });
  // Answers only once eight requests are inside at the same time.
  e->GET("/barrier", [](http::Context& c) {
    std::unique_lock lock(h2Signals().mu);
    ++h2Signals().atBarrier;
    // Polled with pauses that suspend the handler: the streams' handlers share the connection's loop.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The time limit makes handlers that run one after another end in "alone" rather than hang.
    while (h2Signals().atBarrier < 8 && std::chrono::steady_clock::now() < until) {
      // The lock must be free during the sleep: another handler that blocked on it in the same
      // loop would keep this one from ever resuming.
      lock.unlock();
      base::fiber::SleepFor(2ms);
      lock.lock();
    }
    c.String(200, h2Signals().atBarrier >= 8 ? "met" : "alone");
  });
  return e;
}

class H2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server for the whole suite, so state such as h2Signals carries over between its tests.
    port_ = testloop::freePort();
    http::ServeOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port_);
    // Short, so that the slow-header test ends quickly; that test's 250 ms and 450 ms are chosen
    // around this value.
    o.readHeaderTimeout = 300ms;
    o.maxBodyBytes = 1024;
    testloop::startServer(h2Engine(), o, port_);
  }
  static inline uint16_t port_ = 0;
};

TEST_F(H2Test, EngineReportsH2C) {
  auto e = http::Engine::New();
  EXPECT_FALSE(e->H2C());
  e->EnableH2C();
  EXPECT_TRUE(e->H2C());
}

// The same answers by prior knowledge and by upgrade (the request then rides on stream 1).
TEST_F(H2Test, AnswersByPriorKnowledgeAndByUpgrade) {
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string wantBody;
    Fields wantHeaders;  // "" as value: must be absent
  };
  const Case cases[] = {
      {"plain", "GET", "/healthCheck", "", 200, "ok",
       {{"content-length", "2"}, {"content-type", "text/plain; charset=utf-8"}}},
      {"head", "HEAD", "/healthCheck", "", 200, "", {{"content-length", "2"}}},
      {"body", "POST", "/echo", "abc", 200, "abc", {{"content-length", "3"}}},
      {"request as the handler sees it", "GET", "/request?q=1", "", 200,
       "2.0 host=h2.test upgrade=false connection=false accept=x/y 1", {}},
      {"unmatched", "GET", "/nope", "", 404, "404 page not found", {}},
      {"hop-by-hop and unsafe fields", "GET", "/headers", "", 201, "{}",
       {{"x-custom", "a  Injected: b"}, {"connection", ""}, {"injected", ""},
        {"content-type", "application/json"}}},
      {"no body status", "GET", "/empty", "", 204, "", {{"content-length", ""}}},
  };
  for (bool upgrade : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (upgrade ? " (upgrade)" : " (prior knowledge)"));
      std::unique_ptr<H2Client> c;
      int32_t id = 1;
      if (upgrade) {
        c = H2Client::Upgrade(port_, tc.method, tc.path, tc.body);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->ok()) << c->upgradeAnswer;
        EXPECT_NE(c->upgradeAnswer.find("Upgrade: h2c"), std::string::npos);
      } else {
        c = std::make_unique<H2Client>(port_);
        ASSERT_TRUE(c->ok());
        // An empty body column means no body at all, so such a request ends with its headers.
        id = c->Submit(tc.method, tc.path, {{"accept", "x/y"}},
                       tc.body.empty() ? std::nullopt : std::optional(tc.body));
      }
      ASSERT_TRUE(c->Finish(id));
      const auto& r = (*c)[id];
      EXPECT_EQ(r.error, 0u);
      EXPECT_EQ(r.status, tc.status);
      std::string want = tc.wantBody;
      // Upgrade() sends no Accept field, so the handler prints nothing after "accept=".
      if (upgrade && tc.name.starts_with("request")) want = "2.0 host=h2.test upgrade=false connection=false accept= 1";
      EXPECT_EQ(r.body, want);
      EXPECT_TRUE(r.headers.Has("date"));
      for (const auto& [k, v] : tc.wantHeaders) {
        if (v.empty()) {
          EXPECT_FALSE(r.headers.Has(k)) << k;
        } else {
          EXPECT_EQ(r.headers.Value(k), v) << k;
        }
      }
      // The connection goes on serving after the first answer.
      int32_t next = c->Submit("GET", "/healthCheck");
      ASSERT_TRUE(c->Finish(next));
      EXPECT_EQ((*c)[next].body, "ok");
    }
  }
}

TEST_F(H2Test, MalformedTargetsAnswer400) {
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  // "%zz" is not a valid percent escape. The refusal has to come as an ordinary answer on the
  // stream, not as a reset.
  int32_t id = c.Submit("GET", "/a%zz");
  ASSERT_TRUE(c.Finish(id));
  EXPECT_EQ(c[id].status, 400);
  EXPECT_EQ(c[id].body, "400 Bad Request");
}

TEST_F(H2Test, StreamedAnswersArriveAsTheyAreFlushed) {
  {
    std::lock_guard lock(h2Signals().mu);
    // Replaced before the request goes out, since the handler takes the future as soon as it runs.
    h2Signals().releaseStream = {};
  }
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  int32_t id = c.Submit("GET", "/stream");
  // Equality matters: the handler cannot write "second" before the promise is set, so "first"
  // alone shows that Flush sent it.
  ASSERT_TRUE(c.RunUntil([&] { return c[id].body == "first"; }));  // while the handler waits
  EXPECT_FALSE(c[id].closed);
  EXPECT_FALSE(c[id].headers.Has("content-length"));
  {
    std::lock_guard lock(h2Signals().mu);
    h2Signals().releaseStream.set_value();
  }
  ASSERT_TRUE(c.Finish(id));
  EXPECT_EQ(c[id].body, "firstsecondthird");

  // Both run at once: the small answer has to get through beside 4 MiB on the same connection.
  // Waiting for one also takes in the frames of the other.
  int32_t detached = c.Submit("GET", "/detached");
  int32_t big = c.Submit("GET", "/big");
  ASSERT_TRUE(c.Finish(detached));
  EXPECT_EQ(c[detached].headers.Value("content-type"), "text/event-stream");
  EXPECT_EQ(c[detached].body, "data: 1\n\ndata: 2\n\n");
  ASSERT_TRUE(c.Finish(big));
  EXPECT_EQ(c[big].body, std::string(64 * 64 * 1024, 'z'));
}

TEST_F(H2Test, ResetOrLostConnectionTellsTheWriterTheClientIsGone) {
  for (bool resetStream : {true, false}) {
    SCOPED_TRACE(resetStream ? "stream reset" : "connection closed");
    std::future<void> gone;
    {
      std::lock_guard lock(h2Signals().mu);
      h2Signals().clientGone = {};
      // Otherwise the second round would find the first round's writer in held and test that one.
      h2Signals().held.reset();
      gone = h2Signals().clientGone.get_future();
    }
    auto c = std::make_unique<H2Client>(port_);
    ASSERT_TRUE(c->ok());
    int32_t id = c->Submit("GET", "/hold");
    ASSERT_TRUE(c->RunUntil([&] { return (*c)[id].status == 200; }));
    std::shared_ptr<http::ResponseWriter> w;
    // The handler flushes its headers before it stores the writer, so status 200 may be seen while
    // held is still empty.
    for (auto until = std::chrono::steady_clock::now() + 60s; !w && std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(h2Signals().mu);
        w = h2Signals().held;
      }
      if (!w) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->ClientGone());
    if (resetStream) {
      c->Reset(id);
      c->RunUntil([&] { return (*c)[id].closed; });
    } else {
      // Destroying the client closes the socket and leaves c null, which skips the follow-up
      // request below.
      c.reset();
    }
    ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(w->ClientGone());
    w->Write("late");  // harmless after the client left
    w->Flush();
    w->Close();
    if (c) {
      int32_t next = c->Submit("GET", "/healthCheck");  // the other streams go on
      ASSERT_TRUE(c->Finish(next));
      EXPECT_EQ((*c)[next].body, "ok");
    }
  }
  std::lock_guard lock(h2Signals().mu);
  h2Signals().held.reset();
}

TEST_F(H2Test, BodiesOverTheLimitAnswer413) {
  struct Case {
    std::string name;
    size_t size;
    bool declareLength;
    int status;
  } cases[] = {
      {"exactly the limit", 1024, true, 200},
      {"declared too long", 1025, true, 413},
      {"undeclared too long", 4096, false, 413},
  };
  H2Client c(port_);  // one connection: a refused stream does not end it
  ASSERT_TRUE(c.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fields fields;
    // Without this field the server can notice the overrun only as DATA arrives; with it, 1025
    // against 1024 is known from the headers.
    if (tc.declareLength) fields.emplace_back("content-length", std::to_string(tc.size));
    int32_t id = c.Submit("POST", "/echo", fields, std::string(tc.size, 'x'));
    ASSERT_TRUE(c.Finish(id));
    EXPECT_EQ(c[id].status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(c[id].body.size(), tc.size);
    } else {
      EXPECT_EQ(c[id].body, "413 Request Entity Too Large");
    }
  }
  int32_t id = c.Submit("GET", "/healthCheck");
  ASSERT_TRUE(c.Finish(id));
  EXPECT_EQ(c[id].body, "ok");
}

// A multipart form keeps 32 MiB in memory and the rest in a temporary file, over HTTP/2 as over
// HTTP/1.1, and reads back the same.
TEST_F(H2Test, LargeFormsGoToATemporaryFile) {
  using testforms::kMiB;
  struct Case {
    std::string name;
    size_t fileBytes;
    bool declareLength;
    std::string place;
  } cases[] = {
      {"small", 1000, false, "memory"},
      {"over 32 MiB, declared", 40 * kMiB, true, "file"},
      {"over 32 MiB, undeclared: moves to the file on the way", 40 * kMiB, false, "file"},
  };
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testforms::FormBody form({{"file", "a.bin", tc.fileBytes}});
    Fields fields{{"content-type", testforms::contentType()}};
    if (tc.declareLength) fields.emplace_back("content-length", std::to_string(form.Size()));
    int32_t id = c.Submit("POST", "/form", fields, form.Whole());
    ASSERT_TRUE(c.Finish(id, 60s));  // 40 MiB, checked byte by byte in a debug build
    EXPECT_EQ(c[id].status, 200);
    // The expected text counts one open temporary file for a 40 MiB form and none for a small one.
    // With two large forms in a row, a file left over from the first would raise the second count.
    EXPECT_EQ(c[id].body, fmt::format("file:{}:{}:ok\nopen temp files: {}", tc.place, tc.fileBytes,
                                      tc.place == "file" ? 1 : 0));
  }
}

// A route's own cap replaces the listener's default; DATA past it is dropped and the handler
// answers; the connection goes on.
TEST_F(H2Test, RouteCapsStopTheBodyWhereTheyArePassed) {
  struct Case {
    std::string name;
    size_t size;
    bool declareLength;
    int status;
    std::string body;
  } cases[] = {
      {"above the default, within the cap", 2048, true, 200, "2048"},
      {"declared past the cap", 2049, true, 422, "http: request body too large"},
      {"undeclared past the cap", 8192, false, 422, "http: request body too large"},
  };
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  // The cap is inclusive: 2048 bytes pass although the listener's default is 1024, and 2049 fail.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fields fields;
    if (tc.declareLength) fields.emplace_back("content-length", std::to_string(tc.size));
    int32_t id = c.Submit("POST", "/capped", fields, std::string(tc.size, 'x'));
    ASSERT_TRUE(c.Finish(id));
    EXPECT_EQ(c[id].status, tc.status);
    EXPECT_EQ(c[id].body, tc.body);
  }
  // Taken before the request is queued, so the time measured cannot be shorter than the server's
  // hold. Only a lower bound is checked, which a slow machine cannot break.
  const auto start = std::chrono::steady_clock::now();
  int32_t held = c.Submit("GET", "/held");
  int32_t quick = c.Submit("GET", "/healthCheck");
  ASSERT_TRUE(c.Finish(quick));
  EXPECT_EQ(c[quick].body, "ok");
  ASSERT_TRUE(c.Finish(held));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(c[held].status, 401);
  EXPECT_EQ(c[held].body, "held");
}

TEST_F(H2Test, ManyConcurrentStreamsOnOneConnection) {
  {
    std::lock_guard lock(h2Signals().mu);
    // The handlers only count up, so a number left from an earlier run would let a single request
    // through.
    h2Signals().atBarrier = 0;
  }
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  std::vector<int32_t> barrier, echo;
  // Queued ahead of the echoes, so these eight open first; they must all be open together for any
  // of them to be answered before its time limit.
  for (int i = 0; i < 8; ++i) barrier.push_back(c.Submit("GET", "/barrier"));
  // nghttp2 keeps requests beyond the server's stream limit queued and opens them as others close.
  // Each body is its own index, so an answer that went to the wrong stream shows.
  for (int i = 0; i < 300; ++i) echo.push_back(c.Submit("POST", "/echo", {}, std::to_string(i)));
  auto all = [&] {
    for (auto id : barrier) if (!c[id].closed) return false;
    for (auto id : echo) if (!c[id].closed) return false;
    return true;
  };
  ASSERT_TRUE(c.RunUntil(all, 60s));
  for (auto id : barrier) EXPECT_EQ(c[id].body, "met");
  for (size_t i = 0; i < echo.size(); ++i) {
    EXPECT_EQ(c[echo[i]].status, 200);
    EXPECT_EQ(c[echo[i]].body, std::to_string(i));
  }
}

// Sends one raw HTTP/1.1 request and returns the status line of the answer.
std::string statusLineOf(uint16_t port, const std::string& request) {
  int fd = testloop::dial(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char ch;
  while (got.find("\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) got.push_back(ch);
  ::close(fd);
  // If the connection ended before a line break, find gives npos and whatever arrived is returned,
  // possibly nothing.
  return got.substr(0, got.find("\r\n"));
}

// An upgrade that cannot be honoured is no error: the request is answered over HTTP/1.1.
TEST(H2CUpgrade, RequestsThatCannotUpgradeAreServedAsHTTP11) {
  uint16_t plainPort = testloop::freePort();
  auto plain = http::Engine::New();  // h2c not enabled
  plain->GET("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  http::ServeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(plainPort);
  testloop::startServer(plain, o, plainPort);

  uint16_t h2cPort = testloop::freePort();
  o.addr = "127.0.0.1:" + std::to_string(h2cPort);
  testloop::startServer(h2Engine(), o, h2cPort);

  // The second parameter lets a case leave HTTP2-Settings out of Connection, where the upgrade
  // rules require it to be listed.
  auto upgrade = [](const std::string& settings, const std::string& connection = "Upgrade, HTTP2-Settings") {
    return "GET /healthCheck HTTP/1.1\r\nHost: t\r\nConnection: " + connection +
           "\r\nUpgrade: h2c\r\nHTTP2-Settings: " + settings + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    uint16_t port;
    std::string request, statusLine;
  } cases[] = {
      {"engine without h2c", plainPort, upgrade("AAMAAABkAAIAAAAA"), "HTTP/1.1 200 OK"},
      {"valid upgrade", h2cPort, upgrade("AAMAAABkAAIAAAAA"), "HTTP/1.1 101 Switching Protocols"},
      {"settings not base64url", h2cPort, upgrade("!!!!"), "HTTP/1.1 200 OK"},
      {"settings of a wrong length", h2cPort, upgrade("AAMAAAB"), "HTTP/1.1 200 OK"},
      {"push enabled with value 2", h2cPort, upgrade("AAIAAAAC"), "HTTP/1.1 200 OK"},
      {"connection without HTTP2-Settings", h2cPort, upgrade("AAMAAABkAAIAAAAA", "Upgrade"),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(statusLineOf(tc.port, tc.request), tc.statusLine) << tc.name;
  }
}

// True when the server closes the socket (rather than the read timing out); what it sends first
// (its SETTINGS) is read and dropped.
bool closedByPeer(int fd) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    // A read that timed out fails with another errno and counts as not closed. A reset counts as
    // closed: it is what a close with unread input can look like.
    return n == 0 || errno == ECONNRESET;
  }
}

TEST_F(H2Test, SlowHeadersAreCutOffIdleConnectionsAreNot) {
  // The 24-byte client preface of HTTP/2; the half sent by one case is its first 16 bytes, up to
  // the first line break.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length is given because the bytes contain NULs, and a plain C string would end at the
  // first.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  // HEADERS on stream 1 without END_HEADERS: its CONTINUATION never comes.
  const std::string openHeaders = std::string("\0\0\x03\x01\0\0\0\0\x01", 9) + "\x82\x84\x86";
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"nothing sent", ""},
      {"half a preface", preface.substr(0, 16)},
      {"preface without settings", preface},
      {"header block never finished", preface + settings + openHeaders},
  };
  auto start = std::chrono::steady_clock::now();
  // All sockets are opened before the first is waited for, so the time-outs run side by side and
  // cost about one, not four.
  std::vector<int> fds;
  for (const auto& tc : cases) {
    int fd = testloop::dial(port_);
    ASSERT_GE(fd, 0);
    if (!tc.bytes.empty()) ::send(fd, tc.bytes.data(), tc.bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(closedByPeer(fds[i])) << cases[i].name;
    ::close(fds[i]);
  }
  // Closed, not left to the read's own limit (which reads as not closed): by the header timeout,
  // the server's only limit on a connection.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // This connection completes its headers first, then idles 150 ms longer than the 300 ms limit.
  H2Client c(port_);
  ASSERT_TRUE(c.ok());
  int32_t first = c.Submit("GET", "/healthCheck");
  ASSERT_TRUE(c.Finish(first));
  std::this_thread::sleep_for(450ms);  // longer than the header timeout: idle is not cut off
  int32_t second = c.Submit("GET", "/healthCheck");
  ASSERT_TRUE(c.Finish(second));
  EXPECT_EQ(c[second].body, "ok");
}

}  // namespace
