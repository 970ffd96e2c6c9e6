#pragma once
// A fake OTLP collector on loopback: a gRPC server with the three Export services that keeps what
// it receives, flattened into plain records for the tests to look at.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace otlptest {

using Attrs = std::map<std::string, std::string>;  // values as text (ints in decimal)

struct ReceivedSpan {
  std::string traceID;  // 32 hex digits
  std::string spanID;
  std::string parentSpanID;  // empty for a root span
  std::string name;
  std::string scope;
  int kind = 0;
  int statusCode = 0;
  Attrs attrs;
  Attrs resource;
};

struct ReceivedLog {
  std::string body;
  std::string severityText;
  int severityNumber = 0;
  std::string traceID;
  std::string spanID;
  std::string scope;
  Attrs attrs;
  Attrs resource;
};

struct ReceivedPoint {
  std::string metric;
  std::string scope;
  std::string description;
  bool monotonic = false;
  int64_t value = 0;
  Attrs attrs;
  Attrs resource;
};

class FakeCollector {
 public:
  FakeCollector();  // listens on 127.0.0.1 on a free port
  ~FakeCollector();

  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  int exportCalls(std::string_view signal) const;  // "traces", "metrics", "logs"

  std::vector<ReceivedSpan> spans() const;
  std::vector<ReceivedLog> logs() const;
  std::vector<ReceivedPoint> points() const;
  std::vector<std::map<std::string, std::string>> metadata() const;  // per call, lower-case keys

  // Waits until pred holds over what arrived (or the timeout); returns pred's last value.
  bool waitFor(const std::function<bool(const FakeCollector&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace otlptest
