// The HTTP/1.1 transport over real loopback sockets: keep-alive, streaming, detached writers,
// timeouts, limits and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/fiber.h"
#include "http/http.h"
#include "http/loopback.h"
#include "http/threads_impl.h"

namespace {

using namespace std::chrono_literals;
using namespace testloop;

struct Response {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// A client connection (plain or TLS) that reads whole HTTP/1.1 responses.
class Client {
 public:
  explicit Client(uint16_t port, SSL_CTX* tls = nullptr) : fd_(dial(port)) {
    if (tls != nullptr && fd_ >= 0) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Client() { Close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                       : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends all of s; false when the connection refused some of it (errno says why).
  bool SendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes; false on close, error or timeout.
  bool fill() {
    char tmp[4096];
    ssize_t n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> bytes(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::optional<Response> ReadHead() {
    auto status = line();
    if (!status || status->size() < 12) return std::nullopt;
    Response r;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.headers.Add(l->substr(0, colon), l->substr(colon + 2));
    }
    return r;
  }

  // One chunk of a chunked body; "" for the last one, nullopt on a broken stream.
  std::optional<std::string> ReadChunk() {
    auto size = line();
    if (!size) return std::nullopt;
    size_t n = std::stoul(*size, nullptr, 16);
    auto data = bytes(n + 2);
    if (!data) return std::nullopt;
    return data->substr(0, n);
  }

  std::optional<Response> Read(bool head = false) {
    auto r = ReadHead();
    if (!r) return r;
    if (head) return r;
    if (r->headers.Value("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->body += *c;
      }
    } else if (auto len = r->headers.Get("Content-Length")) {
      auto b = bytes(std::stoul(std::string(*len)));
      if (!b) return std::nullopt;
      r->body = *b;
    }
    return r;
  }

  std::optional<Response> Do(std::string_view request) {
    Send(request);
    return Read();
  }

  // True when the server closed the connection (rather than the read timing out).
  bool ClosedByPeer() {
    char c;
    ssize_t n = ssl_ ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
    if (n > 0) return false;
    if (ssl_ != nullptr) return SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_SYSCALL || errno != EAGAIN;
    return n == 0 || errno == ECONNRESET;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// Shared by the handlers below and the tests that drive them.
struct Signals {
  std::mutex mu;
  std::promise<void> releaseStream;
  std::promise<void> clientGone;
  std::shared_ptr<http::ResponseWriter> held;
  std::promise<void> floodGone;  // the /flood writer learned its client went
};
Signals& signals() {
  static Signals s;
  return s;
}

// A pool of one thread; the route on it answers whether it ran there.
http::TaskPool& testPool() {
  static auto* p = new http::TaskPool("test", 1);
  return *p;
}
std::thread::id testPoolThread() {
  static const std::thread::id id = [] {
    std::promise<std::thread::id> got;
    testPool().Submit([&] { got.set_value(std::this_thread::get_id()); });
    return got.get_future().get();
  }();
  return id;
}

// Far more than a socket's send buffer takes at once.
constexpr size_t kBigAnswer = 8u << 20;

std::shared_ptr<http::Engine> testEngine() {
  auto e = http::Engine::New();
  e->GET("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  // A cap of its own, above the listener's default of 1024: the handler answers an overrun.
  e->POST("/capped", http::BodyLimit{2048}, [](http::Context& c) {
    auto body = c.Body();
    if (!body) return c.String(422, body.error().message);
    c.String(200, std::to_string(body->size()));
  });
  e->GET("/held", [](http::Context& c) {
    c.HoldAnswerFor(150ms);
    c.String(401, "held");
  });
  e->GET("/onpool", http::RunOn{&testPool}, [poolThread = testPoolThread()](http::Context& c) {
    c.String(200, std::this_thread::get_id() == poolThread ? "pool" : "elsewhere");
  });
  e->HEAD("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });
  e->GET("/whoami", [](http::Context& c) {
    c.String(200, c.ClientIP() + " " + std::to_string(c.Req().remotePort));
  });
  e->POST("/echo", [](http::Context& c) { c.String(200, std::string(c.Body().value_or("?"))); });
  e->GET("/big", [](http::Context& c) { c.String(200, std::string(kBigAnswer, 'x')); });
  e->GET("/sized", [](http::Context& c) { c.String(200, std::string(std::stoul(c.Query("n").value_or("0")), 's')); });
  e->GET("/stream", [](http::Context& c) {
    c.Writer().Write("first");
    c.Flush();
    std::future<void> release;
    {
      std::lock_guard lock(signals().mu);
      release = signals().releaseStream.get_future();
    }
    // A wait on another thread's signal: on the pool for blocking work, so the loop writes "first".
    base::fiber::Blocking([&] { release.wait_for(60s); });
    c.Writer().Write("second");
    c.Flush();
    c.Writer().Write("third");  // sent by the engine's Close
  });
  e->GET("/detached", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    std::thread([w = c.Detach()] {
      std::this_thread::sleep_for(20ms);  // well after the chain returned
      w->Write("data: 1\n\n");
      w->Flush();
      w->Write("data: 2\n\n");
      w->Flush();
      w->Close();
    }).detach();
  });
  // The owner has written and closed the stream before the chain returns.
  e->GET("/detached-early", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    std::thread([w = c.Detach()] {
      w->Write("data: 1\n\n");
      w->Flush();
      w->Write("data: 2\n\n");
      w->Flush();
      w->Close();
    }).join();
    base::fiber::SleepFor(20ms);  // the loop has written the whole answer by now
  });
  // An event stream: ten events 100 ms apart, for longer in all than any bound of BoundsTest.
  e->GET("/events", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    std::thread([w = c.Detach()] {
      for (int i = 0; i < 10 && !w->ClientGone(); ++i) {
        w->Write("data: " + std::to_string(i) + "\n\n");
        w->Flush();
        std::this_thread::sleep_for(100ms);
      }
      w->Close();
    }).detach();
  });
  // A stream that writes on, events with beats between them, while its client reads nothing: once
  // the socket is full, what it queues behind the stuck write holds it (Flush waits for room).
  e->GET("/flood", [](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    std::thread([w = c.Detach()] {
      while (!w->ClientGone()) {
        w->Write("data: " + std::string(256 * 1024, 'f') + "\n\n");
        w->Flush();
        w->Write(": beat\n\n");
        w->Flush();
      }
      w->Close();
      std::lock_guard lock(signals().mu);
      signals().floodGone.set_value();
    }).detach();
  });
  e->GET("/hold", [](http::Context& c) {
    auto w = c.Detach();
    w->Flush();
    w->OnClientGone([] {
      std::lock_guard lock(signals().mu);
      signals().clientGone.set_value();
    });
    std::lock_guard lock(signals().mu);
    signals().held = w;
  });
  return e;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = freePort();
    http::ServeOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port_);
    o.readHeaderTimeout = 300ms;
    o.maxBodyBytes = 1024;
    startServer(testEngine(), o, port_);
  }
  static inline uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveSurvivesIdleAndPipelining) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  auto first = c.Do(get("/whoami"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->headers.Has("Date"));
  EXPECT_EQ(first->body.substr(0, 10), "127.0.0.1 ");

  std::this_thread::sleep_for(450ms);  // longer than the header timeout: idle is not cut off
  auto second = c.Do(get("/whoami"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body);  // same connection, same client port

  c.Send(get("/healthCheck") + "HEAD /healthCheck HTTP/1.1\r\nHost: t\r\n\r\n" +
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/nope"));
  auto a = c.Read();
  auto h = c.Read(/*head=*/true);
  auto p = c.Read();
  auto n = c.Read();
  ASSERT_TRUE(a && h && p && n);
  EXPECT_EQ(a->body, "ok");
  EXPECT_EQ(h->headers.Value("Content-Length"), "2");  // and no body bytes follow
  EXPECT_EQ(p->body, "abc");
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, "404 page not found");
}

// The answer the socket does not take at once is finished by the connection's loop, and the
// connection then reads its next request; small answers between them come whole.
TEST_F(ServerTest, AnswersLargerThanTheSocketTakesArriveWholeAndTheConnectionGoesOn) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    c.Send(get("/big"));
    std::this_thread::sleep_for(50ms);  // the socket fills up before the client reads
    auto big = c.Read();
    ASSERT_TRUE(big) << i;
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->body.size(), kBigAnswer);
    EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
    auto small = c.Do(get("/healthCheck"));
    ASSERT_TRUE(small) << i;
    EXPECT_EQ(small->body, "ok");
  }
}

TEST_F(ServerTest, HTTP10ClosesUnlessKeepAlive) {
  Client c(port_);
  auto r = c.Do("GET /healthCheck HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Value("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, FlushedAnswerArrivesInPieces) {
  {
    std::lock_guard lock(signals().mu);
    signals().releaseStream = {};
  }
  Client c(port_);
  c.Send(get("/stream"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->headers.Has("Content-Length"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>("first"));  // while the handler waits
  {
    std::lock_guard lock(signals().mu);
    signals().releaseStream.set_value();
  }
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>("second"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>("third"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>(""));
  EXPECT_EQ(c.Do(get("/healthCheck"))->body, "ok");  // still usable afterwards
}

// A detached answer ends its connection, whether its owner closes it after the chain returned or
// before.
TEST_F(ServerTest, DetachedWriterIsWrittenFromAnotherThread) {
  for (const char* path : {"/detached", "/detached-early"}) {
    Client c(port_);
    auto r = c.Do(get(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->headers.Value("Content-Type"), "text/event-stream") << path;
    EXPECT_EQ(r->body, "data: 1\n\ndata: 2\n\n") << path;
    EXPECT_TRUE(c.ClosedByPeer()) << path;
  }
}

TEST_F(ServerTest, DetachedWriterLearnsTheClientLeft) {
  std::future<void> gone;
  {
    std::lock_guard lock(signals().mu);
    signals().clientGone = {};
    gone = signals().clientGone.get_future();
  }
  Client c(port_);
  c.Send(get("/hold"));
  ASSERT_TRUE(c.ReadHead());
  std::shared_ptr<http::ResponseWriter> w;
  for (auto until = std::chrono::steady_clock::now() + 60s; !w && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(signals().mu);
      w = signals().held;
    }
    if (!w) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->ClientGone());
  c.Close();
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(w->ClientGone());
  w->Write("late");  // harmless after the client left
  w->Flush();
  w->Close();
  std::lock_guard lock(signals().mu);
  signals().held.reset();
}

TEST_F(ServerTest, SlowHeadersAreCutOffSlowBodiesAreNot) {
  auto start = std::chrono::steady_clock::now();
  Client silent(port_);
  Client partial(port_);
  partial.Send("GET /healthCheck HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(partial.ClosedByPeer());
  EXPECT_TRUE(silent.ClosedByPeer());
  // Closed, not left to the read's own limit (which reads as not closed): by the header timeout,
  // the server's only limit on a connection.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  Client slow(port_);
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n");
  for (char ch : std::string("abcdef")) {
    std::this_thread::sleep_for(100ms);
    slow.Send(std::string(1, ch));
  }
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcdef");
}

TEST_F(ServerTest, BodyLimitAndMalformedRequests) {
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"exactly the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'),
       200},
      {"declared too long", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n", 413},
      {"chunked too long",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'y') + "\r\n0\r\n\r\n",
       413},
      {"garbage", "BLAH\r\n\r\n", 400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"no host", "GET /healthCheck HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port_);
    auto r = c.Do(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status != 200) {
      EXPECT_EQ(r->headers.Value("Connection"), "close");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

// A route's own cap replaces the listener's default; a body past it is not read on, the handler
// answers, and the connection closes (the unread rest cannot be told from a next request).
TEST_F(ServerTest, RouteCapsStopTheBodyWhereTheyArePassed) {
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"above the default, within the cap",
       "POST /capped HTTP/1.1\r\nHost: t\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'), 200,
       "2048"},
      {"declared past the cap, nothing sent", "POST /capped HTTP/1.1\r\nHost: t\r\nContent-Length: 2049\r\n\r\n",
       422, "http: request body too large"},
      {"declared past the cap, asking to continue",
       "POST /capped HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n", 422,
       "http: request body too large"},
      {"chunked past the cap",
       "POST /capped HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'y') + "\r\n400\r\n" + std::string(1024, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n",
       422, "http: request body too large"},
      {"no cap of its own: the default", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2048\r\n\r\n", 413,
       "413 Request Entity Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port_);
    auto r = c.Do(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status != 200) {
      EXPECT_EQ(r->headers.Value("Connection"), "close");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

// A body refused at its headers may still be on its way: the connection reads it on while the
// client keeps sending, past the pause it allows between pieces, so the refusal is not lost to a
// reset of the unread rest.
TEST_F(ServerTest, ARefusedBodyStillArrivingLeavesTheAnswerReadable) {
  Client c(port_);
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 14;  // 200 ms apart: longer in all than the pause allowed between pieces
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n");
  const std::string piece(kPiece, 'x');
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.SendAll(piece)) << "piece " << i << ": " << std::strerror(errno);
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->headers.Value("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

// A held answer leaves when its time has come, and the connection stays usable.
TEST_F(ServerTest, HeldAnswerKeepsTheConnection) {
  Client c(port_);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Do(get("/held"));
  ASSERT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "held");
  EXPECT_EQ(c.Do(get("/healthCheck"))->body, "ok");
}

TEST_F(ServerTest, RouteRunsOnItsOwnPool) {
  Client c(port_);
  EXPECT_EQ(c.Do(get("/onpool"))->body, "pool");
}

// What the memory trim asks of every loop (a free in each loop's own arena) runs once on each
// loop's thread, and not on the caller's.
TEST_F(ServerTest, APostToEveryLoopRunsOnceOnEachLoopThread) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  const size_t loops = http::internal::postToEveryLoop([seen] {
    std::lock_guard lock(seen->mu);
    seen->threads.push_back(std::this_thread::get_id());
    seen->cv.notify_all();
  });
  EXPECT_EQ(loops, static_cast<size_t>(http::internal::ioThreadCount()));
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->threads.size() >= loops; }));
  lock.unlock();
  std::this_thread::sleep_for(50ms);  // a second run on some loop would land meanwhile
  lock.lock();
  std::set<std::thread::id> distinct(seen->threads.begin(), seen->threads.end());
  EXPECT_EQ(seen->threads.size(), loops);
  EXPECT_EQ(distinct.size(), loops);
  EXPECT_FALSE(distinct.contains(std::this_thread::get_id()));
}

// A header line that begins with a space or a tab would continue the line before it: refused with
// 400 before any of the header is used (the folded Content-Length would frame the body), also when
// the fold arrives in pieces. A body that begins with a space is no fold.
TEST_F(ServerTest, FoldedHeaderLinesAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent apart, so that they arrive in reads of their own
    std::vector<int> statuses;        // the answers, in order
  } cases[] = {
      {"Content-Length folded", {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n 3\r\n\r\nabc"}, {400}},
      {"another header folded", {"GET /healthCheck HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n b\r\n\r\n"}, {400}},
      {"folded with a tab", {"GET /healthCheck HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n\tb\r\n\r\n"}, {400}},
      {"the first field folded onto the request line", {"GET /healthCheck HTTP/1.1\r\n Host: t\r\n\r\n"}, {400}},
      {"the fold split between reads", {"GET /healthCheck HTTP/1.1\r\nHost: t\r\nX-Note: a\r", "\n b\r\n\r\n"}, {400}},
      {"the line break split between reads", {"GET /healthCheck HTTP/1.1\r\nHost: t\r\n", " b\r\n\r\n"}, {400}},
      {"the second of two pipelined requests", {get("/healthCheck") + "GET /healthCheck HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n"},
       {200, 400}},
      {"a body that begins with a space", {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n ab" + get("/healthCheck")},
       {200, 200}},
      {"a header past the limit", {"GET /healthCheck HTTP/1.1\r\nHost: t\r\nX: " + std::string(1u << 20, 'a')}, {431}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port_);
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      c.Send(tc.pieces[i]);
    }
    for (int status : tc.statuses) {
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, status);
      if (status == 400) {
        EXPECT_EQ(r->headers.Value("Connection"), "close");
        EXPECT_TRUE(c.ClosedByPeer());
      }
    }
  }
}

// The first bytes a TLS client sends: its ClientHello record.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl);  // waits for the server's answer, with the hello written
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Bytes that no request can begin with are refused at once (400 and a close), whether or not a
// whole header ever arrives; the header timeout here (10 s) would read as no answer. Requests and
// HTTP/2's two ways in on the same listener, also sent in pieces, are served as before.
TEST(Listener, BytesNoRequestBeginsWithAreRefusedAtOnce) {
  const uint16_t port = freePort();
  auto engine = testEngine();
  engine->EnableH2C();
  http::ServeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.readHeaderTimeout = 10s;
  startServer(engine, o, port);

  std::string noise;
  uint32_t x = 2463534242u;
  while (noise.size() < 512) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const char ch = static_cast<char>(x & 0xff);
    if (ch != '\r' && ch != '\n') noise.push_back(ch);
  }
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 5u);
  ASSERT_EQ(hello[0], '\x16');  // a TLS handshake record

  enum Want { Refused, OK, H2Settings, Switched };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent apart, so that they arrive in reads of their own
    Want want;
  } cases[] = {
      {"random bytes without line breaks", {noise}, Refused},
      {"a TLS ClientHello", {hello}, Refused},
      {"a TLS record header alone", {hello.substr(0, 5)}, Refused},
      {"bare LF line ends", {"GET /healthCheck HTTP/1.1\nHost: t\n\n"}, Refused},
      {"a bare LF in a field line", {"GET /healthCheck HTTP/1.1\r\nHost: t\nX: y\r\n"}, Refused},
      {"bare CR line ends", {"GET /healthCheck HTTP/1.1\rHost: t\r\r"}, Refused},
      {"a blank line before the request", {"\r\n" + get("/healthCheck")}, Refused},
      {"a control byte in the method", {"GE\x01T /healthCheck HTTP/1.1"}, Refused},
      {"a method split, then a bad byte", {"GE", "T(/ HTTP/1.1"}, Refused},
      {"a space before the method", {" GET /healthCheck HTTP/1.1"}, Refused},
      {"a control byte in the target", {"GET /a\x7f HTTP/1.1"}, Refused},
      {"no version", {"GET /healthCheck\r\nHost: t\r\n"}, Refused},
      {"HTTP/2.0 on an HTTP/1 line", {"GET /healthCheck HTTP/2.0\r\n"}, Refused},
      {"a space after the version", {"GET /healthCheck HTTP/1.1 \r\n"}, Refused},
      {"a good request, then bytes no request begins with", {get("/healthCheck") + "\x16\x03\x01\x02\x00"}, Refused},
      {"a request in pieces", {"GE", "T /healthCheck HT", "TP/1.1\r", "\nHost: t\r\n\r\n"}, OK},
      {"an HTTP/1.0 request", {"GET /healthCheck HTTP/1.0\r\n\r\n"}, OK},
      {"the HTTP/2 preface", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, H2Settings},
      {"the HTTP/2 preface in pieces", {"PRI * HT", "TP/2.0\r\n\r\nSM\r\n\r\n"}, H2Settings},
      {"an upgrade to h2c",
       {"GET /healthCheck HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
        "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"},
       Switched},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port);
    ASSERT_TRUE(c.ok());
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      c.Send(tc.pieces[i]);
    }
    const auto sent = std::chrono::steady_clock::now();
    switch (tc.want) {
      case Refused: {
        auto r = c.Read();
        if (r && r->status == 200) r = c.Read();  // the good request's answer comes first
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->headers.Value("Connection"), "close");
        EXPECT_TRUE(c.ClosedByPeer());
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        break;
      }
      case OK: {
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
        break;
      }
      case H2Settings: {
        auto frame = c.bytes(9);  // the server's SETTINGS comes first
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)[3], '\x04');
        EXPECT_EQ((*frame)[5], '\0');
        break;
      }
      case Switched: {
        auto r = c.ReadHead();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 101);
        EXPECT_EQ(r->headers.Value("Upgrade"), "h2c");
        break;
      }
    }
  }
}

// A listener with bounds on connections that make no progress, short enough for a test.
class BoundsTest : public ::testing::Test {
 protected:
  static constexpr auto kWriteStall = 500ms;
  static constexpr auto kIdle = 700ms;
  static constexpr auto kBodyStall = 500ms;

  static void SetUpTestSuite() { port_ = startBounded({.writeStall = kWriteStall, .idle = kIdle, .bodyStall = kBodyStall}); }

  // A listener of the test engine with these bounds; its port.
  static uint16_t startBounded(http::ConnectionBounds bounds) {
    const uint16_t port = freePort();
    http::ServeOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port);
    o.readHeaderTimeout = 5s;
    o.bounds = bounds;
    startServer(testEngine(), o, port);
    return port;
  }

  // What the /flood writer signals once it learns its client went.
  static std::future<void> floodGone() {
    std::lock_guard lock(signals().mu);
    signals().floodGone = {};
    return signals().floodGone.get_future();
  }

  static std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  }

  // A client connection with a small receive buffer: most of an answer it does not read stays
  // with the server.
  static int dialSmall(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // A connection of dialSmall's that has asked for path; -1 when that failed.
  static int askSmall(uint16_t port, std::string_view path) {
    int fd = dialSmall(port);
    const std::string req = get(path);
    if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  // Reads what the connection still delivers until it ends; nullopt when it stays open (the read
  // waited past its own limit).
  static std::optional<size_t> drain(int fd) {
    size_t total = 0;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return total;
      return std::nullopt;
    }
  }

  static inline uint16_t port_ = 0;
};

// The client sends its request and reads nothing: the answer, far larger than the sockets take,
// stops; after the write bound the connection is closed and what was left of the answer dropped.
TEST_F(BoundsTest, AClientThatReadsNothingIsClosedAfterTheWriteBound) {
  int fd = askSmall(port_, "/big");
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(3 * kWriteStall);
  auto got = drain(fd);
  ::close(fd);
  ASSERT_TRUE(got) << "the connection stayed open";
  EXPECT_LT(*got, kBigAnswer);
}

// A client that reads slowly takes far longer than the bound for the whole answer, but the socket
// takes some of it all the time: it gets all of it. (The connection may then pass its idle bound
// while the client still reads what the sockets hold: that clock runs once the server is done.)
TEST_F(BoundsTest, AClientThatReadsSlowlyKeepsItsConnection) {
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const auto start = std::chrono::steady_clock::now();
  c.Send(get("/big"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  const size_t len = std::stoul(head->headers.Value("Content-Length"));
  ASSERT_EQ(len, kBigAnswer);
  size_t got = 0;
  while (got < len) {
    auto piece = c.bytes(std::min<size_t>(96 * 1024, len - got));
    ASSERT_TRUE(piece) << "closed after " << got << " bytes";
    got += piece->size();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(since(start), 2 * kWriteStall);
}

// A kept-alive connection is closed once it has waited the idle bound for its next request; one
// that asks again within it is kept, for longer in all than the bound.
TEST_F(BoundsTest, AnIdleConnectionIsClosedAfterItsBound) {
  Client busy(port_);
  const auto start = std::chrono::steady_clock::now();
  while (since(start) < 2 * kIdle) {
    auto r = busy.Do(get("/healthCheck"));
    ASSERT_TRUE(r) << "closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count() << " ms";
    EXPECT_EQ(r->body, "ok");
    std::this_thread::sleep_for(kIdle / 4);
  }

  Client idle(port_);
  ASSERT_TRUE(idle.Do(get("/healthCheck")));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_GE(since(answered), kIdle);
}

// A body that stops arriving closes its connection after the body's bound; one that arrives
// slowly, for longer in all than the bound, is read whole.
TEST_F(BoundsTest, ABodyThatStopsIsClosedAfterItsBound) {
  Client stopped(port_);
  stopped.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopped.ClosedByPeer());
  EXPECT_GE(since(sent), kBodyStall);

  Client slow(port_);
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  for (char ch : std::string("abcdefgh")) {
    std::this_thread::sleep_for(kBodyStall / 4);
    slow.Send(std::string("1\r\n") + ch + "\r\n");
  }
  slow.Send("0\r\n\r\n");
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_GT(since(start), kBodyStall);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcdefgh");
}

// An event stream lives as long as its client reads, past every bound; one whose client reads
// nothing is closed after the write bound, however much its writer queues meanwhile, and the
// writer learns it.
TEST_F(BoundsTest, EventStreamsLiveWhileTheirClientReads) {
  Client reader(port_);
  const auto start = std::chrono::steady_clock::now();
  auto r = reader.Do(get("/events"));
  ASSERT_TRUE(r);
  EXPECT_GT(since(start), kIdle);
  std::string want;
  for (int i = 0; i < 10; ++i) want += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(r->body, want);

  std::future<void> gone = floodGone();
  int fd = askSmall(port_, "/flood");
  ASSERT_GE(fd, 0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(gone.wait_for(testsupport::kEventGuard), std::future_status::ready);
  EXPECT_GE(since(asked), kWriteStall);
  EXPECT_TRUE(drain(fd));
  ::close(fd);
}

// A listener with a minimum transfer rate, its window short enough for a test, and stall bounds
// far longer: a client that moves some bytes all the time never passes those.
class RateTest : public BoundsTest {
 protected:
  static constexpr uint64_t kRate = 256 * 1024;  // bytes a second
  static constexpr auto kWindow = 500ms;

  static void SetUpTestSuite() {
    ratePort_ = startBounded(
        {.writeStall = 20s, .idle = 20s, .bodyStall = 20s, .minBytesPerSecond = kRate, .rateWindow = kWindow});
  }

  // Reads `piece` bytes every `every` until the connection ends or `limit` has passed; how long it
  // lasted, or nullopt when it did not end.
  static std::optional<std::chrono::steady_clock::duration> readSlowly(int fd, size_t piece,
                                                                       std::chrono::milliseconds every,
                                                                       std::chrono::seconds limit, size_t& got) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(piece);
    while (since(start) < limit) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return since(start);
      if (n < 0) return std::nullopt;
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(every);
    }
    return std::nullopt;
  }

  static inline uint16_t ratePort_ = 0;
};

// A client that takes its answer, or lets its writer stream on, at a trickle under the rate is
// closed a window after its answer stopped fitting the sockets, long before any stall bound; what
// was left of the answer is dropped, and a streaming writer learns that its client went.
TEST_F(RateTest, AnAnswerTakenUnderTheRateIsClosedAfterItsWindow) {
  int fd = askSmall(ratePort_, "/big");
  ASSERT_GE(fd, 0);
  size_t got = 0;
  auto lasted = readSlowly(fd, 2048, 50ms, 10s, got);  // 40 KiB a second
  ::close(fd);
  ASSERT_TRUE(lasted) << "the connection stayed open";
  EXPECT_GE(*lasted, kWindow);
  EXPECT_LT(*lasted, 5s);
  EXPECT_LT(got, kBigAnswer);

  std::future<void> gone = floodGone();
  fd = askSmall(ratePort_, "/flood");
  ASSERT_GE(fd, 0);
  const auto asked = std::chrono::steady_clock::now();
  std::thread reader([fd] {
    size_t n = 0;
    readSlowly(fd, 2048, 50ms, 10s, n);
  });
  EXPECT_EQ(gone.wait_for(testsupport::kEventGuard), std::future_status::ready);
  EXPECT_GE(since(asked), kWindow);
  EXPECT_LT(since(asked), 10s);
  reader.join();
  ::close(fd);
}

// A body that arrives under the rate is closed a window after it began, unanswered: its handler
// never runs.
TEST_F(RateTest, ABodySentUnderTheRateIsClosedAfterItsWindow) {
  Client c(ratePort_);
  ASSERT_TRUE(c.ok());
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string piece(1024, 'b');  // every 50 ms: 20 KiB a second
  std::optional<std::chrono::steady_clock::duration> closedAfter;
  while (!closedAfter && since(start) < 10s) {
    if (!c.SendAll(piece)) {
      closedAfter = since(start);
      break;
    }
    std::this_thread::sleep_for(50ms);
    // Closed by now? A read that would wait says no.
    char ch;
    const ssize_t n = ::recv(c.fd(), &ch, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closedAfter = since(start);
    ASSERT_FALSE(n > 0) << "answered";
  }
  ASSERT_TRUE(closedAfter) << "the connection stayed open";
  EXPECT_GE(*closedAfter, kWindow);
  EXPECT_LT(*closedAfter, 5s);
}

// A client is judged on what it takes of its answers, as its TCP stack acknowledges them, not on
// when the kernel lets the server write: once a send buffer is full the writer is woken only after
// a third of it has drained, for far longer than a window at the pace of these readers. Readers at
// four times the rate stay whatever their receive buffer and however many answers they ask for at
// once; readers at 150/1024 of it are closed about a window after the buffers stop taking their
// answers.
TEST_F(RateTest, ReadersAreJudgedOnWhatTheyTake) {
  struct Case {
    const char* name;
    double timesTheRate;
    int receiveBuffer;  // 0: the kernel's own, which grows
    int answers;        // asked for at once
    size_t answerBytes;
    bool stays;
  };
  constexpr double kTrickle = 150.0 / 1024.0;
  const Case cases[] = {
      {"4x, 2 KiB buffer, one answer", 4, 2048, 1, 3u << 20, true},
      {"4x, 64 KiB buffer, three pipelined", 4, 64 << 10, 3, 1u << 20, true},
      {"4x, the kernel's buffer, one answer", 4, 0, 1, 3u << 20, true},
      {"4x, the kernel's buffer, three pipelined", 4, 0, 3, 1u << 20, true},
      {"150/1024, the kernel's buffer, one answer", kTrickle, 0, 1, 3u << 20, false},
      {"150/1024, 2 KiB buffer, three pipelined", kTrickle, 2048, 3, 1u << 20, false},
  };
  struct Result {
    size_t got = 0;
    std::optional<std::chrono::steady_clock::duration> closedAfter;
    bool dialed = false;
  };
  std::vector<Result> results(std::size(cases));
  std::vector<std::thread> readers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    readers.emplace_back([&, i] {
      const Case& c = cases[i];
      Result& r = results[i];
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c.receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBuffer, sizeof c.receiveBuffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(ratePort_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      timeval tv{0, 20000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string asks;
      for (int k = 0; k < c.answers; ++k) asks += get("/sized?n=" + std::to_string(c.answerBytes));
      r.dialed = ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(asks.size());
      // Reads at the case's pace until every answer is in, the server closes, or long past both.
      const double perSecond = c.timesTheRate * static_cast<double>(kRate);
      const size_t want = static_cast<size_t>(c.answers) * c.answerBytes;
      const auto start = std::chrono::steady_clock::now();
      std::vector<char> buf(64 * 1024);
      while (r.got < want && since(start) < 20s) {
        // Closed by the server: a reset leaves what the receive buffer holds readable, so the
        // connection's state tells, not the reads.
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED) {
          r.closedAfter = since(start);
          break;
        }
        const double allowed = perSecond * std::chrono::duration<double>(since(start)).count();
        if (static_cast<double>(r.got) >= allowed) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        const size_t n = std::min(buf.size(), static_cast<size_t>(allowed - static_cast<double>(r.got)) + 1);
        const ssize_t got = ::recv(fd, buf.data(), n, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
          r.closedAfter = since(start);
          break;
        }
        if (got > 0) r.got += static_cast<size_t>(got);
      }
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.dialed);
    if (c.stays) {
      EXPECT_FALSE(r.closedAfter.has_value()) << "closed after " << r.got << " bytes";
      EXPECT_GE(r.got, static_cast<size_t>(c.answers) * c.answerBytes);
      continue;
    }
    ASSERT_TRUE(r.closedAfter.has_value()) << "the connection stayed open";
    EXPECT_GE(*r.closedAfter, kWindow);
    EXPECT_LT(*r.closedAfter, kWindow + 1500ms);
  }
}

// Clients that move their bytes faster than the rate are not touched, for longer than several
// windows: an answer read at once or in pieces, a body sent in pieces, an event stream that sends
// little and has nothing pending between its events, and keep-alive requests after them.
TEST_F(RateTest, ClientsThatKeepUpAreServed) {
  Client c(ratePort_);
  ASSERT_TRUE(c.ok());
  auto whole = c.Do(get("/big"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), kBigAnswer);

  const auto start = std::chrono::steady_clock::now();
  c.Send(get("/big"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  const size_t len = std::stoul(head->headers.Value("Content-Length"));
  size_t got = 0;
  while (got < len) {  // 96 KiB every 25 ms, about 3.8 MB a second
    auto piece = c.bytes(std::min<size_t>(96 * 1024, len - got));
    ASSERT_TRUE(piece) << "closed after " << got << " bytes";
    got += piece->size();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(since(start), 2 * kWindow);

  constexpr size_t kBody = 2u << 20;
  const auto posted = std::chrono::steady_clock::now();
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  const std::string piece(64 * 1024, 'p');
  for (size_t sent = 0; sent < kBody; sent += piece.size()) {  // 64 KiB every 20 ms
    ASSERT_TRUE(c.SendAll(piece)) << "refused after " << sent << " bytes";
    std::this_thread::sleep_for(40ms);
  }
  auto echoed = c.Read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body.size(), kBody);
  EXPECT_GT(since(posted), 2 * kWindow);

  auto events = c.Do(get("/events"));  // a second in all
  ASSERT_TRUE(events);
  std::string want;
  for (int i = 0; i < 10; ++i) want += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(events->body, want);

  Client after(ratePort_);
  auto r = after.Do(get("/healthCheck"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ListenAndServe, ReportsBindAndCertificateErrors) {
  // Hold a port so that binding it fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

  http::ServeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto st = http::ListenAndServe(http::Engine::New(), o);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("listen tcp"), std::string::npos);
  ::close(holder);

  o.addr = "127.0.0.1:notaport";
  EXPECT_FALSE(http::ListenAndServe(http::Engine::New(), o).has_value());

  o.addr = ":0";
  o.tls = true;
  o.certFile = "/nonexistent/cert.pem";
  o.keyFile = "/nonexistent/key.pem";
  st = http::ListenAndServe(http::Engine::New(), o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, "http.tls");
}

// A self-signed certificate for 127.0.0.1 in a temporary directory.
struct SelfSigned {
  std::filesystem::path dir, cert, key;
  SelfSigned() {
    dir = std::filesystem::temp_directory_path() / ("fb_http_tls_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~SelfSigned() { std::filesystem::remove_all(dir); }
};

// A TLS listener on the certificate whose GET /healthCheck says whether it came over TLS.
uint16_t startTLSHealthCheck(const SelfSigned& certs) {
  uint16_t port = freePort();
  http::ServeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.tls = true;
  o.certFile = certs.cert.string();
  o.keyFile = certs.key.string();
  auto e = http::Engine::New();
  e->GET("/healthCheck", [](http::Context& c) { c.String(200, c.Req().tls ? "tls" : "plain"); });
  startServer(e, o, port);
  return port;
}

TEST(TLS, ServesOverTLSWithKeepAlive) {
  SelfSigned certs;
  const uint16_t port = startTLSHealthCheck(certs);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, certs.cert.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  {
    Client c(port, ctx);
    ASSERT_TRUE(c.ok()) << ERR_error_string(ERR_get_error(), nullptr);
    for (int i = 0; i < 2; ++i) {
      auto r = c.Do(get("/healthCheck"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "tls");
    }
  }
  {
    Client plain(port);  // plain HTTP on the TLS port gets nowhere
    auto r = plain.Do(get("/healthCheck"));
    EXPECT_FALSE(r.has_value());
  }
  SSL_CTX_free(ctx);
}

TEST(TLS, OffersOnlyAuthenticatedEncryptionBelowTLS13) {
  SelfSigned certs;
  const uint16_t port = startTLSHealthCheck(certs);
  struct Case {
    const char* name;
    int maxVersion;
    const char* ciphers;  // TLS 1.2's list the client offers
    bool connects;
  };
  const std::vector<Case> cases = {
      {"TLS 1.2 with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 with CBC only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:AES128-SHA", false},
      {"TLS 1.3", TLS1_3_VERSION, "ECDHE-ECDSA-AES128-SHA", true},
  };
  for (const auto& c : cases) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, certs.cert.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.ciphers), 1) << c.name;
    {
      Client client(port, ctx);
      EXPECT_EQ(client.ok(), c.connects) << c.name;
      if (client.ok()) {
        auto r = client.Do(get("/healthCheck"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 200) << c.name;
      }
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
  }
}

}  // namespace
