/*
 * Logs a failure and then aborts the request, behind one family of overloads. A macro writes out
 * the overloads for zero to eight key/value pairs, once with the level fixed to Error and once
 * with the level as a parameter. Each overload only packs the addresses of its arguments into Pair
 * entries and calls the single abortLogged, which builds the log attributes, writes the record and
 * sets the status. The handler must still return by itself afterwards.
 */
#include "core/abort.h"

#include <initializer_list>
#include <utility>

namespace core {
namespace {

// Borrowed pointers to the parameters of one AbortLogged call. They are valid only until that call
// returns, so a Pair must not be stored or passed to work that runs later.
struct Pair {
  const logging::Key* key;
  const logging::Arg* value;
};

// The one body behind all overloads; an empty list of pairs logs the message without attributes.
void abortLogged(http::Context& c, int status, logging::Level level, const logging::Msg& msg,
                 std::initializer_list<Pair> pairs) {
  logging::Attrs attrs;
  attrs.reserve(pairs.size());
  // The list's order is kept, so attributes reach the log in the order the caller wrote them. The
  // key text is copied into a new string here.
  for (const Pair& p : pairs) attrs.push_back(logging::Attr{std::string(p.key->text), p.value->value});
  // The message object is passed through unchanged from the caller, because it carries the source
  // location of the handler, not of this function.
  logging::LogAttrs(c.Ctx(), level, msg, std::move(attrs));
  c.AbortWithStatus(status);
}

}  // namespace

// Writes nine overloads per use. The variable arguments are the leading parameters, and their
// empty last argument leaves the comma needed before msg. They must declare c and status, because
// the bodies use those names; LEVEL is pasted into the bodies too, so it may be a constant or the
// name of a parameter. For example, AbortLogged(c, 400, "Client ID not set", "error", e) picks the
// one-pair overload, logs at Error with the attribute "error", and aborts with 400. A ninth pair
// would need a new overload both here and in the header's matching macro.
#define FB_ABORT_LOGGED_DEFS(LEVEL, ...)                                                                           \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg) { abortLogged(c, status, LEVEL, msg, {}); }                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1) {                 \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}});                                                              \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2) {                                                                       \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}, {&k2, &v2}});                                                  \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3) {                              \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}});                                      \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,               \
                   const logging::Arg& v4) {                                                                       \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}});                          \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,               \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5) {                              \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}});              \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,               \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,               \
                   const logging::Arg& v6) {                                                                       \
    abortLogged(c, status, LEVEL, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}});  \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,               \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,               \
                   const logging::Arg& v6, logging::Key k7, const logging::Arg& v7) {                              \
    abortLogged(c, status, LEVEL, msg,                                                                             \
                {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}, {&k7, &v7}});             \
  }                                                                                                                \
  void AbortLogged(__VA_ARGS__ const logging::Msg& msg, logging::Key k1, const logging::Arg& v1, logging::Key k2,  \
                   const logging::Arg& v2, logging::Key k3, const logging::Arg& v3, logging::Key k4,               \
                   const logging::Arg& v4, logging::Key k5, const logging::Arg& v5, logging::Key k6,               \
                   const logging::Arg& v6, logging::Key k7, const logging::Arg& v7, logging::Key k8,               \
                   const logging::Arg& v8) {                                                                       \
    abortLogged(c, status, LEVEL, msg,                                                                             \
                {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}, {&k7, &v7}, {&k8, &v8}}); \
  }
// The first use fixes the level, the second takes it from the caller right after the status. The
// type of the third argument, message or level, tells the two sets apart. Both parameter lists
// must match the declarations in the header, or the calls would compile and then fail to link.
FB_ABORT_LOGGED_DEFS(logging::Level::Error, http::Context& c, int status, )
FB_ABORT_LOGGED_DEFS(level, http::Context& c, int status, logging::Level level, )
#undef FB_ABORT_LOGGED_DEFS

}  // namespace core
