#pragma once
// The tail of a handler that failed: log why, answer the bare status, stop the chain.
#include "http/http.h"
#include "observability/logging/logging.h"

namespace core {

// AbortLogged(c, status, [level,] "message", "key", value, ...), up to eight pairs: logs the
// message with its attributes at the level (Error when not given) in the request's context, then
// aborts with the status. The log record keeps the handler's own source location. Plain functions,
// as the logging calls are, so that no call site instantiates a template of its own.
#define FB_ABORT_LOGGED_DECLS(...)                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg);                                                          \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1);                 \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2);                                                                       \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3);                              \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,              \
                   const logging::Arg& v4);                                                                       \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,              \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5);                              \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,              \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,              \
                   const logging::Arg& v6);                                                                       \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,              \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,              \
                   const logging::Arg& v6, logging::Key k7, const logging::Arg& v7);                              \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2, \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,              \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,              \
                   const logging::Arg& v6, logging::Key k7, const logging::Arg& v7, logging::Key k8,              \
                   const logging::Arg& v8);
FB_ABORT_LOGGED_DECLS(http::Context& c, int status, )
FB_ABORT_LOGGED_DECLS(http::Context& c, int status, logging::Level level, )
#undef FB_ABORT_LOGGED_DECLS

}  // namespace core
