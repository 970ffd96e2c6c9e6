#pragma once
// A stop's drain, as the transports take part in it (see BeginDrain in http.h): every listener
// and connection registers here; a drain tells each to stop taking new work, and counts the work
// in flight until it is done.
#include <cstdint>
#include <memory>

namespace http::internal {

// Something a drain must tell: a listener (stops accepting) or a connection (HTTP/1.1 closes once
// idle, HTTP/2 sends GOAWAY). Drain is called from any thread; it posts to the object's own loop.
class Drainable {
 public:
  virtual ~Drainable() = default;
  virtual void Drain() = 0;
};

// Registers for the coming drain; unregister (by the id) before the object goes. When the drain has
// begun already, Drain is called at once.
uint64_t registerDrainable(std::weak_ptr<Drainable> d);
void unregisterDrainable(uint64_t id);

// Whether a drain has begun: answers then close their HTTP/1.1 connection.
bool draining();

// Work in flight that the drain waits for: an HTTP/1.1 request from its dispatch until its
// connection goes idle or closes, an HTTP/2 connection until it closes. False once the drain is
// over: the work must not start (the connection closes, unserved).
bool beginWork();
void endWork();

}  // namespace http::internal
