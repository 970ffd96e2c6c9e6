#pragma once
// The time limit and cancellation of one piece of work, handed down from the caller through every
// step that may wait (queries between statements, outbound calls, back-off pauses). A copy shares
// the cancellation of its original; Within gives a child whose limit is the sooner of the two and
// which ends when its parent is cancelled (cancelling the child leaves the parent running).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// The two ways a piece of work ends early; kinds "deadline" and "canceled".
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";
inline constexpr std::string_view kCanceledText = "context canceled";

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() : cancel_(std::make_shared<cancelNode>()) {}  // no limit
  static Deadline After(Clock::duration d) { return Deadline().Within(d); }

  // A child that ends at the sooner of this limit and now + d.
  Deadline Within(Clock::duration d) const {
    Deadline child = *this;
    child.cancel_ = std::make_shared<cancelNode>();
    child.cancel_->parent = cancel_;
    const auto at = Clock::now() + d;
    if (at < child.at_) child.at_ = at;
    return child;
  }

  bool HasLimit() const { return at_ != Clock::time_point::max(); }
  Clock::time_point At() const { return at_; }
  // Zero once the limit has passed; max() without a limit.
  Clock::duration Remaining() const {
    if (!HasLimit()) return Clock::duration::max();
    const auto left = at_ - Clock::now();
    return left.count() > 0 ? left : Clock::duration::zero();
  }
  void Cancel() const { cancel_->cancelled.store(true); }

  // Why the work must stop, or nothing while it may go on.
  std::optional<Error> Err() const {
    for (const cancelNode* n = cancel_.get(); n != nullptr; n = n->parent.get()) {
      if (n->cancelled.load()) return Error(std::string(kCanceledText), "canceled");
    }
    if (HasLimit() && Clock::now() >= at_) return Error(std::string(kDeadlineExceededText), "deadline");
    return std::nullopt;
  }

  // Pauses for d, or less when the work must stop first: then the reason.
  Status Sleep(Clock::duration d) const;

 private:
  struct cancelNode {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const cancelNode> parent;
  };
  Clock::time_point at_ = Clock::time_point::max();
  std::shared_ptr<cancelNode> cancel_;
};

}  // namespace base
