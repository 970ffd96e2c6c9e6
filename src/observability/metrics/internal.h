/*
 * Keeps a running sum per instrument and attribute set, which a reader thread collects and exports
 * once per interval. Counters share ownership of their Instrument and add under its own lock,
 * while the Provider's mu guards the maps that collect() walks.
 */
#pragma once
// The process-wide meter provider, shared with tests.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "observability/metrics/metrics.h"

namespace metrics {

struct Instrument {
  std::shared_ptr<const otlp::Scope> scope;
  std::string name;
  std::string description;
  std::string unit;
  std::mutex mu;
  // Keyed by the output of canonical(). Sums are not reset by a collection, so each export carries
  // the total since startUnixNano.
  std::map<otlp::Attributes, int64_t> sums;
};

// Cumulative sums, exported by a periodic reader thread.
struct Provider {
  ~Provider();
  std::shared_ptr<const otlp::Resource> resource;
  std::unique_ptr<otlp::MetricExporter> exporter;
  int64_t startUnixNano = 0;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};

  std::mutex mu;  // instruments and scopes
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Instrument>> instruments;
  std::map<std::string, std::shared_ptr<const otlp::Scope>> scopes;

  // Guards stopping for the wait on runCv, apart from mu, so a stop can be signalled while
  // collect() holds the maps.
  std::mutex runMu;
  std::condition_variable runCv;
  bool stopping = false;
  std::thread reader;

  otlp::MetricsBatch collect();
  void run();
};

namespace internal {
std::shared_ptr<Provider> provider();
void setProvider(std::shared_ptr<Provider> p);
std::shared_ptr<Provider> newProvider(std::unique_ptr<otlp::MetricExporter> exporter,
                                      std::shared_ptr<const otlp::Resource> resource);
base::Status shutdownProvider(Provider& p, otlp::Deadline deadline);
}  // namespace internal

}  // namespace metrics
