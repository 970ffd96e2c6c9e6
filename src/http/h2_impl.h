#pragma once
// HTTP/2 without TLS (h2c): the connection layer on nghttp2. Seen only by the transport's own
// .cpp files (server.cpp hands plain connections over, h2_session.cpp serves them); nghttp2's
// header stays inside h2_session.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/http.h"

namespace http::internal {

// What a client speaking HTTP/2 with prior knowledge sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Setup {
  std::shared_ptr<Engine> engine;
  std::chrono::milliseconds readHeaderTimeout{0};
  size_t maxBodyBytes = 0;
  std::string remoteAddr;
  uint16_t remotePort = 0;
  // Bytes already read from the socket and not yet consumed (the preface, or more).
  std::string received;
  // An HTTP/1.1 request that asked to upgrade: answered with 101, then on stream 1.
  std::optional<Request> upgrade;
  std::string upgradeSettings;  // its decoded HTTP2-Settings
};

// Serves HTTP/2 on the connection until it closes. Runs on the socket's own executor.
void ServeH2(boost::asio::ip::tcp::socket socket, H2Setup setup);

// The decoded HTTP2-Settings of an HTTP/1.1 request that asks to upgrade to h2c, or nullopt when
// the request does not ask (or asks in a form that cannot be honoured; it is then served as
// HTTP/1.1).
std::optional<std::string> H2CUpgradeSettings(const Headers& headers);

// Removes the fields that only concerned the upgrade from a request handed to HTTP/2.
void StripUpgradeHeaders(Headers& headers);

}  // namespace http::internal
