#pragma once
// The root response writers (what HTTP/1.1 and HTTP/2 share, and the HTTP/1.1 one), and the seam
// between the HTTP/1.1 writer and the socket. No Beast or Asio here: a transport implements ConnSink
// and hands the writer to the engine.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fiber.h"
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
  size_t charged = 0;  // of the bytes held for the client, what this piece counts for
};

class ConnSink {
 public:
  virtual ~ConnSink() = default;
  // Safe from any thread; pieces are written in the order they were sent.
  virtual void Send(Outgoing out) = 0;
};

// What the HTTP/1.1 and HTTP/2 root writers share: the status, the body buffered until it is sent,
// the signal that the client went away, and the back-pressure that holds a streaming handler while
// too much of its answer is still queued for a slow client. The fields are guarded by mu_.
class RootWriter : public ResponseWriter {
 public:
  explicit RootWriter(bool headRequest) : head_(headRequest) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int Status() const override;
  bool Written() const override;
  size_t Size() const override;
  bool ClientGone() const override { return gone_.load(); }
  void OnClientGone(std::function<void()> f) override;

  // The transport calls this when the connection (or the stream) ended before the answer did.
  void MarkClientGone();
  // The transport wrote n bytes that a Flush had queued.
  void ReleaseQueued(size_t n);

 protected:
  bool noBodyStatusLocked() const { return (status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304; }
  bool bodyAllowedLocked() const { return !head_ && !noBodyStatusLocked(); }
  // n more bytes handed to the transport, released by ReleaseQueued once written.
  void addQueuedLocked(size_t n) { queued_ += n; }
  // Back-pressure for a client that reads slower than the handler produces: waits while too much
  // is queued, until the client is gone or the answer closed.
  void waitForRoomLocked(std::unique_lock<std::mutex>& lock);

  const bool head_;
  Headers headers_;  // touched only by the handler until the header is committed
  mutable std::mutex mu_;
  base::fiber::WaitQueue room_;  // a writer waiting for the client to take what is queued
  int status_ = 200;
  bool committed_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  std::string buf_;
  size_t size_ = 0;

 private:
  size_t queued_ = 0;  // bytes handed to the transport and not yet written
  std::atomic<bool> gone_{false};
  bool goneFired_ = false;
  std::vector<std::function<void()>> goneCallbacks_;
};

class H1Writer final : public RootWriter, public std::enable_shared_from_this<H1Writer> {
 public:
  H1Writer(std::shared_ptr<ConnSink> sink, bool headRequest, int protoMinor, bool keepAlive);
  ~H1Writer() override;

  void Flush() override;
  void Close() override;

  bool Closed() const;

 private:
  enum class Framing { Length, Chunked, UntilClose };
  std::string headLocked(Framing framing, size_t contentLength);
  void sendLocked(std::string head, std::string body, bool last, bool withDone);

  std::shared_ptr<ConnSink> sink_;
  const int protoMinor_;
  bool keepAlive_;
  Framing framing_ = Framing::Length;
};

}  // namespace http::internal
