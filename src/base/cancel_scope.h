#pragma once
// The cancellation of the request the calling coroutine serves. The transport sets it for the
// request's length; the stores check it before they wait, so that work for a client that went
// away (an HTTP/2 stream it reset) stops at its next wait. A transaction's commit and rollback
// are not checked: what a handler has done stays as it left it. Tasks the request starts
// elsewhere do not inherit it.
#include <atomic>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Makes flag the calling coroutine's cancellation until the scope ends.
class CancelScope {
 public:
  explicit CancelScope(CancelFlag flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelFlag previous_;
};

// "context canceled" (kind "canceled") once the calling coroutine's request is cancelled.
std::optional<Error> CurrentCancellation();
// The calling coroutine's cancellation itself (none outside a scope), for work it hands to
// coroutines that serve the same request.
CancelFlag CurrentCancelFlag();

}  // namespace base
