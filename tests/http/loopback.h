#pragma once
// Loopback helpers shared by the transport tests: free ports, client sockets, a listener started
// on its own thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/http.h"
#include "support/eventually.h"

namespace testloop {

inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};  // no test may hang on a silent server
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Starts a listener on its own thread (it blocks for the life of the process) and waits until
// it accepts connections.
inline void startServer(std::shared_ptr<http::Engine> engine, http::ServeOptions opts, uint16_t port) {
  std::thread([engine, opts] {
    auto st = http::ListenAndServe(engine, opts);
    ADD_FAILURE() << "listener stopped: " << (st ? "" : st.error().message);
  }).detach();
  const bool up = testsupport::eventually(
      [&] {
        int fd = dial(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      std::chrono::milliseconds(10));
  if (!up) FAIL() << "server did not start on port " << port;
}

}  // namespace testloop
