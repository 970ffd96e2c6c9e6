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

#include "base/steady_clock.h"
#include "http/bounds_impl.h"
#include "http/http.h"

namespace http::internal {

// What one HTTP/2 connection may cost before it is refused or closed (GOAWAY). A listener takes
// H2LimitsFromEnv: the built-in values below, each replaced by its FB_H2_* setting when that is a
// whole number.
struct H2Limits {
  // Frames the library keeps for a client that does not read them: SETTINGS and PING ACKs retained
  // (FB_H2_MAX_OUTBOUND_ACK), and entries in one SETTINGS frame (FB_H2_MAX_SETTINGS).
  size_t maxOutboundAck = 1000;
  size_t maxSettings = 32;
  // Client resets (RST_STREAM) as a token bucket: burst and tokens per second
  // (FB_H2_RESET_BURST, FB_H2_RESET_RATE).
  uint64_t resetBurst = 200;
  uint64_t resetRate = 50;
  // New streams per second, as a token bucket (FB_H2_STREAM_BURST, FB_H2_STREAM_RATE).
  uint64_t streamBurst = 10000;
  uint64_t streamRate = 5000;
  // Handlers of one connection running at once; further requests wait their turn
  // (FB_H2_MAX_RUNNING). With the cap below it bounds what a connection's answers can take.
  int maxRunning = 32;
  // Streams the server gives up for the client's fault (a header block over the limit, an answer
  // with no room, an answer that does not move) before the connection is closed
  // (FB_H2_MAX_REFUSED_STREAMS).
  int maxRefusedStreams = 16;
  // Bytes of answers held for one connection that cannot leave now (FB_H2_MAX_QUEUED_BYTES): what
  // lies beyond the client's windows, or all of it while the socket takes nothing. An answer that
  // would pass it is given up instead of held.
  size_t maxQueuedBytes = 16u << 20;
  // Decoded header fields held over all the connection's streams, from their header blocks until
  // their handlers return (FB_H2_MAX_HEADER_BYTES). A block that would pass it is refused.
  size_t maxHeaderBytes = 4u << 20;
  // A stream whose answer cannot move for this long is given up (FB_H2_STREAM_STALL_MS); a
  // connection whose pending write makes no progress for this long is closed (FB_H2_WRITE_STALL_MS).
  std::chrono::milliseconds streamStall{30000};
  std::chrono::milliseconds writeStall{60000};
  // Connections of one client address that ended in such a GOAWAY, forgiven one per period: at
  // the count, new connections from that address get a GOAWAY at once, which adds nothing to it
  // (FB_H2_MAX_GOAWAYS_PER_ADDR, FB_H2_GOAWAY_FORGIVE_MS).
  int maxGoawaysPerAddr = 4;
  std::chrono::milliseconds goawayForgive{15000};
};
H2Limits H2LimitsFromEnv();

// Client addresses whose HTTP/2 connections ended in a GOAWAY for a bound; one table per listener.
// Behind a trusted proxy the address is the client's that the requests name, where a connection
// carries one client only.
class H2AddressStrikes;
std::shared_ptr<H2AddressStrikes> NewH2AddressStrikes(const base::SteadyClock& clock = base::RealSteadyClock());

// Bytes of answers that HTTP/2 connections hold for their clients, now and at most since the last
// reset (tests).
struct H2HeldBytes {
  size_t now = 0;
  size_t peak = 0;
};
H2HeldBytes H2HeldBytesForTest(bool resetPeak = false);
// The same for the decoded request header fields they hold.
H2HeldBytes H2HeaderBytesForTest(bool resetPeak = false);
// How many HTTP/2 connections the server has ended for passing a bound (tests).
uint64_t H2CalmGoawaysForTest();

// ListenAndServe with the HTTP/2 limits given rather than the settings', and the strikes table
// given rather than a new one (tests).
base::Status ListenAndServeWithH2Limits(std::shared_ptr<Engine> engine, const ServeOptions& opts,
                                        const H2Limits& limits,
                                        std::shared_ptr<H2AddressStrikes> strikes = nullptr);

// What a client speaking HTTP/2 with prior knowledge sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Setup {
  std::shared_ptr<Engine> engine;
  std::chrono::milliseconds readHeaderTimeout{0};
  size_t maxBodyBytes = 0;
  // How long a stream whose header block has ended may wait for the next bytes of its body.
  std::chrono::milliseconds bodyStall{0};
  // The least a stream's body, a stream's held answer and the connection as a whole must move
  // while they wait on the client, averaged over the window; and the bytes held for the client.
  RateRule rate;
  HeldLimits held;
  H2Limits limits;
  std::shared_ptr<H2AddressStrikes> strikes;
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
