/*
 * Gives a logging test its own directory, environment and captured output, together with helpers
 * that read the results back. LoggingTest clears the variables, points FB_LOG_DIR into a new
 * temporary directory and puts memory sinks in place of the two standard streams; its TearDown
 * undoes this, with the directory removed last. Log text goes through readFile, splitLines and
 * jsonLines to become ordered JSON. RecordingHandler serves tests that look at records before they
 * are formatted, and can be told to fail.
 */
#pragma once
// A fresh logging state per test: a temporary FB_LOG_DIR, captured stdout and stderr, the
// logging variables unset, and the pre-Init state restored afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "observability/logging/internal.h"
#include "observability/logging/logging.h"
#include "observability/logging/output.h"
#include "support/scoped_tz.h"

namespace logtest {

inline void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Sets TZ for the process until destroyed.
using ScopedTZ = testsupport::ScopedTZ;

// A file that does not exist reads as an empty string, so LogFile() cannot tell "never created"
// from "empty".
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// JSON lines of a text, keys kept in their written order.
inline std::vector<nlohmann::ordered_json> jsonLines(const std::string& text) {
  // parse throws on a line that is not JSON, an empty one included, so stray output fails the test
  // instead of being skipped.
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : splitLines(text)) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

inline const char* kLoggingVars[] = {"LOG_LEVEL", "LOG_TO_CONSOLE_ONLY",
                                     "OTEL_EXPORTER_OTLP_ENDPOINT", "FB_LOG_DIR"};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's shell or an earlier test would otherwise decide the level and
    // the outputs.
    for (const char* v : kLoggingVars) ::unsetenv(v);
    std::string tmpl = (std::filesystem::temp_directory_path() / "fblog-XXXXXX").string();
    // mkdtemp writes the real name over the X's in tmpl, so tmp_ may be taken from it only
    // afterwards. If it fails, the ASSERT leaves SetUp before FB_LOG_DIR is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    logDir_ = tmp_ / "logs";  // not there yet: the first write creates it
    setEnv("FB_LOG_DIR", logDir_.string());
    logging::internal::CaptureStdStreamForTest(1, out_);
    logging::internal::CaptureStdStreamForTest(2, err_);
  }

  void TearDown() override {
    // The reset runs while the sinks and the directory are still there; only then are the captures
    // lifted.
    logging::internal::ResetForTest();
    logging::internal::CaptureStdStreamForTest(1, nullptr);
    logging::internal::CaptureStdStreamForTest(2, nullptr);
    base::SetOffsetForTest(std::chrono::nanoseconds{0});
    for (const char* v : kLoggingVars) ::unsetenv(v);
    // With an error code, a directory that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  std::string Stdout() const { return out_->Text(); }
  std::string Stderr() const { return err_->Text(); }
  std::string LogFile(const char* name) const { return readFile(logDir_ / name); }

  std::filesystem::path tmp_;
  std::filesystem::path logDir_;
  std::shared_ptr<logging::internal::MemorySink> out_ =
      std::make_shared<logging::internal::MemorySink>();
  std::shared_ptr<logging::internal::MemorySink> err_ =
      std::make_shared<logging::internal::MemorySink>();
};

// A handler that remembers what reached it; copies made by WithAttrs share the log.
class RecordingHandler : public logging::Handler {
 public:
  struct Seen {
    logging::Record record;
    logging::Attrs pre;  // attributes added through WithAttrs
  };
  struct Log {
    std::mutex mu;
    std::vector<Seen> seen;
  };

  explicit RecordingHandler(logging::Level min = logging::Level::Debug,
                            std::optional<std::string> fail = std::nullopt)
      : log_(std::make_shared<Log>()), min_(min), fail_(std::move(fail)) {}

  bool Enabled(const logging::Context&, logging::Level l) const override {
    // Compares the numeric values of the levels, so it relies on them rising with severity.
    return static_cast<int>(l) >= static_cast<int>(min_);
  }
  // The record is stored before the configured failure is returned, so a test can see that a
  // failing handler was still reached.
  base::Status Handle(const logging::Context&, const logging::Record& r) override {
    {
      std::lock_guard lock(log_->mu);
      log_->seen.push_back({r, pre_});
    }
    if (fail_) return base::Fail(*fail_);
    return {};
  }
  std::shared_ptr<logging::Handler> WithAttrs(const logging::Attrs& attrs) const override {
    auto h = std::make_shared<RecordingHandler>(*this);
    // Only the copy's list grows. Adding a and then b gives a handler whose records show pre as a,
    // b, while the first handler stays as it was.
    h->pre_.insert(h->pre_.end(), attrs.begin(), attrs.end());
    return h;
  }
  // The group name is not recorded; the copy behaves like its source.
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<RecordingHandler>(*this);
  }

  std::vector<Seen> SeenRecords() const {
    std::lock_guard lock(log_->mu);
    return log_->seen;
  }

 private:
  std::shared_ptr<Log> log_;
  logging::Level min_;
  std::optional<std::string> fail_;
  logging::Attrs pre_;
};

inline std::vector<std::string> keysOf(const logging::Attrs& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.key);
  return out;
}

inline logging::Context requestContext(int64_t foodbank, int64_t volunteer) {
  auto ctx = logging::ContextWithVolunteerID(
      logging::ContextWithFoodbankID(logging::Context::Background(), foodbank), volunteer);
  // Fixed ids that are easy to recognise in output: the trace bytes run from a0 to af and the span
  // bytes from 10 to 17, in hex.
  for (uint8_t i = 0; i < 16; ++i) ctx.span.traceID[i] = static_cast<uint8_t>(0xa0 + i);
  for (uint8_t i = 0; i < 8; ++i) ctx.span.spanID[i] = static_cast<uint8_t>(0x10 + i);
  return ctx;
}

// Makes base::Now() read about `t` (it keeps running from there).
inline void setNowNear(std::chrono::system_clock::time_point t) {
  // The offset is the distance from the real clock: a t one hour ahead gives about +3600 s.
  // LoggingTest::TearDown sets it back to zero.
  base::SetOffsetForTest(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::system_clock::now()));
}

// 2026-12-15T03:24:24Z
inline const std::chrono::system_clock::time_point kFixedTime{std::chrono::seconds{1797305064}};

}  // namespace logtest
