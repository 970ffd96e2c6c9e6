/*
 * Speaks just enough HTTP/1.1 over loopback sockets to send one request per connection and collect
 * the answer. httpDo writes the request with "Connection: close", reads until the peer closes or
 * time runs out, and only then parses the whole capture, so a body shorter than its declared
 * length counts as no answer. The raw exchange functions share the connecting and sending steps
 * but return unparsed bytes. Separate helpers unpack gzip data, pick a port and encode Base64.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace testsupport {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes writing to a closed connection return an error; otherwise SIGPIPE would
    // end the test process. send may take only part of the data, hence the offset.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string readUntilClose(int fd, int timeoutMs) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    // One deadline covers the whole read, so a peer trickling bytes cannot stretch it: 300 ms into
    // a 1000 ms budget, poll waits 700 ms at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Timeout and error end the loop just as a close does; the caller gets whatever arrived and
    // must judge whether it is complete.
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<HttpResponse> parseResponse(const std::string& raw, bool headRequest) {
  auto headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return std::nullopt;
  HttpResponse res;
  std::string head = raw.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the code starting at index 9; atoi stops at the
  // space after it.
  if (statusLine.size() < 12) return std::nullopt;
  res.status = std::atoi(statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      // For a value of spaces only, find_first_not_of gives npos and the erase empties it.
      v.erase(0, v.find_first_not_of(' '));
      res.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  std::string rest = raw.substr(headerEnd + 4);
  // An answer to HEAD may declare a Content-Length without sending a body, so it must leave before
  // the length checks.
  if (headRequest) return res;
  auto te = res.header("Transfer-Encoding");
  if (te && iequals(*te, "chunked")) {
    size_t p = 0;
    for (;;) {
      size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) return std::nullopt;
      // Sizes are hexadecimal, and stoul stops at a ";" extension. In "5\r\nhello\r\n0\r\n" the
      // first size ends at 1, the data starts at 3, and adding 5 + 2 moves p to 10, where the 0
      // ends the body.
      size_t len = std::stoul(rest.substr(p, e - p), nullptr, 16);
      p = e + 2;
      if (len == 0) break;
      if (p + len > rest.size()) return std::nullopt;
      res.body.append(rest, p, len);
      p += len + 2;
    }
  } else if (auto cl = res.header("Content-Length")) {
    size_t len = std::stoul(*cl);
    if (rest.size() < len) return std::nullopt;
    res.body = rest.substr(0, len);
  } else {
    // With neither header, the body is everything up to the close.
    res.body = rest;
  }
  return res;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<HttpResponse> httpDo(uint16_t port, const HttpRequest& req, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Host")) hasHost = true;
    text += k + ": " + v + "\r\n";
  }
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  text += "Connection: close\r\n";
  // An empty POST or PUT still states a length of 0, while a GET without a body sends no such
  // header.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  text += "\r\n" + req.body;
  if (!sendAll(fd, text)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw = readUntilClose(fd, timeoutMs);
  ::close(fd);
  return parseResponse(raw, req.method == "HEAD");
}

std::string rawExchange(uint16_t port, const std::string& bytes, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // A failed send does not end the exchange: the peer may have answered before closing, and that
  // answer is still read.
  sendAll(fd, bytes);
  std::string raw = readUntilClose(fd, timeoutMs);
  ::close(fd);
  return raw;
}

std::string rawExchangeUntil(uint16_t port, const std::string& bytes, const std::string& text, int guardMs) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  sendAll(fd, bytes);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  char buf[65536];
  // The search covers everything received so far, so text split across two reads is found. The
  // result can run past the text, or lack it when the guard time expires or the peer closes.
  while (out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input ends here too: once no progress is possible inflate returns Z_BUF_ERROR, so
    // partial output is never returned.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning, so nothing reserves the port until the caller binds it.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The uint8_t cast keeps bytes from 0x80 up from being sign-extended over the other bits. "Hi"
    // gives n = 0x486900, indexes 18, 6 and 36, and one pad: "SGk=".
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace testsupport
