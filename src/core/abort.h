#pragma once
// The tail of a handler that failed: log why, answer the bare status, stop the chain.
#include <utility>

#include "http/http.h"
#include "observability/logging/logging.h"

namespace core {

// Logs msg with its attributes at the level (Error when not given) in the request's context, then
// aborts with the status. The log record keeps the handler's own source location.
template <class... KV>
void AbortLogged(http::Context& c, int status, logging::Level level, const logging::Msg& msg, KV&&... kv) {
  logging::Log(c.Ctx(), level, msg, std::forward<KV>(kv)...);
  c.AbortWithStatus(status);
}
template <class... KV>
void AbortLogged(http::Context& c, int status, const logging::Msg& msg, KV&&... kv) {
  AbortLogged(c, status, logging::Level::Error, msg, std::forward<KV>(kv)...);
}

}  // namespace core
