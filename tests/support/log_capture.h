/*
 * Swaps the process-wide log handler for one that keeps records in memory, so that a test can
 * check what was logged. SetUp saves the current default handler before installing a new capture,
 * and TearDown puts the saved one back, so a derived fixture that overrides either must still call
 * it. Handlers made through WithAttrs or WithGroup append to the same list, and Lines() returns a
 * copy of it taken under the lock.
 */
#pragma once
// Installs a recording handler as the process-wide structured logger for one test.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observability/logging/logging.h"

namespace testutil {

class CapturingHandler : public logging::Handler {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    logging::Attrs attrs;
    bool hadRequestContext;  // the record was logged with tenant ids or a span

    std::vector<std::string> Keys() const {
      std::vector<std::string> keys;
      for (const auto& a : attrs) keys.push_back(a.key);
      return keys;
    }
    // The pointer leads into this Line's own attrs, so it must not outlive the Line. When a key is
    // repeated, the first one wins.
    const logging::Value* Find(std::string_view key) const {
      for (const auto& a : attrs) {
        if (a.key == key) return &a.value;
      }
      return nullptr;
    }
    std::optional<std::string> Text(std::string_view key) const {
      const logging::Value* v = Find(key);
      if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
      return std::get<std::string>(*v);
    }
    // A missing key and a value of another type both give std::nullopt; nothing is converted, so
    // text "5" is not an Int.
    std::optional<int64_t> Int(std::string_view key) const {
      const logging::Value* v = Find(key);
      if (v == nullptr || !std::holds_alternative<int64_t>(*v)) return std::nullopt;
      return std::get<int64_t>(*v);
    }
  };

  bool Enabled(const logging::Context&, logging::Level) const override { return true; }
  base::Status Handle(const logging::Context& ctx, const logging::Record& r) override {
    std::lock_guard lock(shared_->mu);
    bool withRequest = ctx.foodbankID || ctx.volunteerID || ctx.span.Valid();
    shared_->lines.push_back(Line{r.level, r.message, r.attrs, withRequest});
    return {};
  }
  // The given attributes are dropped: a Line holds only what its record carried itself.
  std::shared_ptr<logging::Handler> WithAttrs(const logging::Attrs&) const override {
    return std::make_shared<CapturingHandler>(*this);
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<CapturingHandler>(*this);
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(shared_->mu);
    return shared_->lines;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Line> lines;
  };
  // Copying the handler copies this pointer, not the list, so copies share one mutex and one log.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Fixture base: every test sees only its own lines.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<CapturingHandler>();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override { logging::SetDefaultHandler(previous_); }

  std::vector<CapturingHandler::Line> Lines() const { return capture_->Lines(); }

  std::shared_ptr<CapturingHandler> capture_;

 private:
  std::shared_ptr<logging::Handler> previous_;
};

}  // namespace testutil
