#pragma once
// A small HTTP/1.1 server on 127.0.0.1 standing in for an outside service (metadata, geocoding):
// one request per connection, answered by a handler the test gives, every request recorded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  std::string path() const;                                         // target without the query
  std::optional<std::string> query(const std::string& name) const;  // percent-decoded
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  // Held back this long before answering (cut short when the server is destroyed).
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeRequest> requests() const;
  void setHandler(Handler handler);

 private:
  void acceptLoop();
  void serve(int fd);
  void joinFinished();

  // A connection's thread, joined by the acceptor once it has answered: a server that lives for
  // the whole process (shared by a test suite's servers) holds no finished threads.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int doneFds_[2] = {-1, -1};  // a byte per finished worker, for the acceptor
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::list<Worker> workers_;  // the acceptor's (and the destructor's, once it has stopped)
  std::thread acceptor_;
};

std::string percentDecode(std::string_view s);

}  // namespace testsupport
