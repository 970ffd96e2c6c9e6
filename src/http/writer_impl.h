#pragma once
// The root response writer of an HTTP/1.1 connection, and the seam between it and the socket.
// No Beast or Asio here: a transport implements ConnSink and hands the writer to the engine.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"

namespace http::internal {

// A streaming writer (HTTP/1.1 or an HTTP/2 stream) waits when this much is still queued for a
// slow client.
inline constexpr size_t kMaxQueuedBytes = 1u << 20;

// A header name a writer sends: visible ASCII without ':'; others are dropped.
bool validHeaderName(std::string_view n);

// Bytes on their way to the client.
struct Outgoing {
  std::string head;
  std::string body;
  bool last = false;   // the answer is complete
  bool close = false;  // close the connection after it
  // Called on the connection's thread once written (true) or when the connection failed (false).
  std::function<void(bool)> done;
};

class ConnSink {
 public:
  virtual ~ConnSink() = default;
  // Safe from any thread; pieces are written in the order they were sent.
  virtual void Send(Outgoing out) = 0;
};

class H1Writer final : public ResponseWriter, public std::enable_shared_from_this<H1Writer> {
 public:
  H1Writer(std::shared_ptr<ConnSink> sink, bool headRequest, int protoMinor, bool keepAlive);
  ~H1Writer() override;

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override;
  void Close() override;
  int Status() const override;
  bool Written() const override;
  size_t Size() const override;
  bool ClientGone() const override { return gone_.load(); }
  void OnClientGone(std::function<void()> f) override;

  bool Closed() const;
  // The transport calls this when the connection ended.
  void MarkClientGone();

 private:
  enum class Framing { Length, Chunked, UntilClose };
  std::string headLocked(Framing framing, size_t contentLength);
  bool bodyAllowedLocked() const;
  void sendLocked(std::string head, std::string body, bool last, bool withDone);

  std::shared_ptr<ConnSink> sink_;
  const bool head_;
  const int protoMinor_;
  bool keepAlive_;

  Headers headers_;  // touched only by the handler until the header is committed
  mutable std::mutex mu_;
  std::condition_variable room_;
  int status_ = 200;
  bool committed_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  Framing framing_ = Framing::Length;
  std::string buf_;
  size_t size_ = 0;
  size_t queued_ = 0;  // bytes handed to the connection and not yet written
  std::atomic<bool> gone_{false};
  bool goneFired_ = false;
  std::vector<std::function<void()>> goneCallbacks_;
};

}  // namespace http::internal
