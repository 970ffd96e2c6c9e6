#pragma once
// A small blocking HTTP/1.1 client for end-to-end tests (plain sockets, one request per call).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked, not decompressed
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive, first
  bool hasHeader(const std::string& name) const { return header(name).has_value(); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
// std::nullopt when the connection failed or the answer could not be parsed.
// The default limit only keeps a server that never answers from hanging the test: no loaded
// machine comes near it.
std::optional<HttpResponse> httpDo(uint16_t port, const HttpRequest& req, int timeoutMs = 60000);

// Sends raw bytes and returns everything the server sent until it closed (or the timeout).
std::string rawExchange(uint16_t port, const std::string& bytes, int timeoutMs = 60000);

// Sends raw bytes and returns what the server sent until that held the text (or the server
// closed, or the guard ran out): for answers that never end, such as an event stream.
std::string rawExchangeUntil(uint16_t port, const std::string& bytes, const std::string& text,
                             int guardMs = 60000);

// gzip-decodes a body (for checking compressed answers).
std::optional<std::string> gunzip(const std::string& data);

// Standard base64 with padding (for Basic credentials).
std::string base64(std::string_view in);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
uint16_t freePort();

}  // namespace testsupport
