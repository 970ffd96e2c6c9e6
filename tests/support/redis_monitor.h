#pragma once
// The commands a Redis node runs, as its MONITOR feed reports them, on a connection of the test's
// own: what a test counts (tries, their order, the pauses between them) where timing the caller
// would depend on the machine's load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis.h"
#include "support/process_redis.h"

namespace testsupport {

struct MonitoredCommand {
  int64_t atMicros = 0;  // the node's clock when it ran the command
  std::vector<std::string> args;
};

class RedisMonitor {
 public:
  // addr: "host:port" of a single node (by default the test Redis, redisAddr).
  explicit RedisMonitor(std::optional<std::string> addr = EnvValue("redisAddr")) {
    if (!addr) return;
    const auto colon = addr->rfind(':');
    if (colon == std::string::npos) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr->substr(colon + 1))));
    if (::inet_pton(AF_INET, addr->substr(0, colon).c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return;
    }
    timeval tv{120, 0};  // only so that a node that stops answering cannot hang the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string monitor = "MONITOR\r\n";
    if (::send(fd_, monitor.data(), monitor.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(monitor.size()) ||
        line() != "+OK") {
      close();
    }
  }
  ~RedisMonitor() { close(); }
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  // The node that holds `key`: the single node, or the cluster's master of its slot (the only
  // one that answers a read of it rather than redirecting it).
  static std::optional<std::string> NodeOf(core::RedisClient& client, const std::string& key) {
    auto masters = client.MasterAddrs();
    if (!masters) return std::nullopt;
    if (masters->size() == 1) return masters->front();
    for (const auto& addr : *masters) {
      if (client.DoOnNode(addr, {"EXISTS", key})) return addr;
    }
    return std::nullopt;
  }

  bool ok() const { return fd_ >= 0; }

  // Blocks until the node runs a command named `name` on `key` (on anything, without a key); false
  // when the feed ends first.
  bool WaitFor(std::string_view name, std::string_view key = {}) {
    while (ok()) {
      auto l = line();
      if (!l) return false;
      auto c = parse(*l);
      if (c && !c->args.empty() && upper(c->args[0]) == upper(name) &&
          (key.empty() || (c->args.size() >= 2 && c->args[1] == key))) {
        return true;
      }
    }
    return false;
  }

  // The commands named `name` (any case) whose first key is `key`, in the order the node ran them,
  // of all it ran from the start of the feed until now: a marker command is sent through `client`
  // and the feed is read up to it, so everything the caller's finished work sent lies before it.
  std::vector<MonitoredCommand> Until(core::RedisClient& client, std::string_view name, std::string_view key) {
    std::vector<MonitoredCommand> out;
    const std::string marker = "monitor-marker-" + RandomHex();
    if (!ok() || !client.Do({"ECHO", marker})) return out;
    for (;;) {
      auto l = line();
      if (!l) return out;
      auto c = parse(*l);
      if (!c || c->args.empty()) continue;
      if (c->args.size() == 2 && upper(c->args[0]) == "ECHO" && c->args[1] == marker) return out;
      if (c->args.size() >= 2 && upper(c->args[0]) == upper(name) && c->args[1] == key) out.push_back(std::move(*c));
    }
  }

 private:
  static std::string upper(std::string_view v) {
    std::string s(v);
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::optional<std::string> line() {
    for (;;) {
      if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return l;
      }
      char tmp[8192];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // `+1700000000.123456 [0 127.0.0.1:5000] "SET" "k" "v"`, the words quoted with \" \\ \n \xNN.
  static std::optional<MonitoredCommand> parse(std::string_view l) {
    if (l.size() < 2 || l[0] != '+') return std::nullopt;
    const auto dot = l.find('.'), space = l.find(' ');
    if (dot == std::string_view::npos || space == std::string_view::npos || dot > space) return std::nullopt;
    MonitoredCommand c;
    c.atMicros = std::stoll(std::string(l.substr(1, dot - 1))) * 1'000'000 +
                 std::stoll(std::string(l.substr(dot + 1, space - dot - 1)));
    const auto close = l.find("] ");
    if (close == std::string_view::npos) return std::nullopt;
    for (size_t i = close + 2; i < l.size();) {
      if (l[i] != '"') {
        ++i;
        continue;
      }
      std::string word;
      for (++i; i < l.size() && l[i] != '"'; ++i) {
        if (l[i] != '\\' || i + 1 >= l.size()) {
          word += l[i];
          continue;
        }
        const char e = l[++i];
        if (e == 'x' && i + 2 < l.size()) {
          word += static_cast<char>(std::stoi(std::string(l.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          word += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
      }
      ++i;
      c.args.push_back(std::move(word));
    }
    return c;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace testsupport
