/*
 * Keeps one cancellation flag per coroutine; a scope swaps its own in and restores the previous
 * one, so nested scopes must end innermost first.
 */
#include "base/cancel_scope.h"

#include "base/deadline.h"
#include "base/fiber.h"

namespace base {
namespace {

fiber::Local<CancelFlag> gCurrent;

}  // namespace

CancelScope::CancelScope(CancelFlag flag) : previous_(std::move(*gCurrent)) { *gCurrent = std::move(flag); }

CancelScope::~CancelScope() { *gCurrent = std::move(previous_); }

std::optional<Error> CurrentCancellation() {
  const CancelFlag& flag = *gCurrent;
  // A null flag, as outside any scope, counts as not cancelled.
  if (!flag || !flag->load(std::memory_order_relaxed)) return std::nullopt;
  return Error(std::string(kCanceledText), "canceled");
}

CancelFlag CurrentCancelFlag() { return *gCurrent; }

}  // namespace base
