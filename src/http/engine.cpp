// Route groups, the engine's dispatch, the trusted-proxy rule and the framework's own middleware.
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/local_time.h"
#include "http/internal_impl.h"
#include "http/router_impl.h"
#include "http/templates_impl.h"
#include "http/threads_impl.h"

namespace http {

// ---- route groups ------------------------------------------------------------------------------

namespace {

// Leaves one slash at the seam: "/api/" with "/users" and "/api" with "users" both give
// "/api/users". An empty rel returns base untouched, its trailing slash included.
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

HandlersChain combine(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

RouterGroup::RouterGroup(Engine* engine, std::string basePath, HandlersChain handlers)
    : engine_(engine), basePath_(std::move(basePath)), handlers_(std::move(handlers)) {}

RouterGroup& RouterGroup::Use(HandlerFunc h) {
  handlers_.push_back(std::move(h));
  return *this;
}

RouterGroup& RouterGroup::Use(std::initializer_list<HandlerFunc> hs) {
  handlers_.insert(handlers_.end(), hs.begin(), hs.end());
  return *this;
}

// The new group gets a copy of the handlers, so a later Use() on this group does not reach it.
RouterGroup RouterGroup::Group(std::string_view relativePath, HandlersChain handlers) const {
  return RouterGroup(engine_, joinPaths(basePath_, relativePath), combine(handlers_, handlers));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath,
                         HandlersChain handlers) {
  // The chain is fixed at this moment: middleware added by Use() afterwards does not apply to this
  // route.
  engine_->addRoute(method, joinPaths(basePath_, relativePath), combine(handlers_, handlers));
}

// ---- trusted proxies ---------------------------------------------------------------------------

struct Engine::Proxies {
  struct Net {
    internal::IPAddr ip;
    int prefixBits = 128;  // over the 16-byte form
  };
  std::vector<Net> nets;

  // Whole bytes first, then the rest under a mask. An IPv4 /12 is stored as 108 bits: 13 full
  // bytes, then the top 4 bits of byte 13 with the mask 0xf0.
  static bool inNet(const Net& n, const internal::IPAddr& ip) {
    int bits = n.prefixBits;
    size_t i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
      if (n.ip.bytes[i] != ip.bytes[i]) return false;
    }
    // Needed for a full 128-bit prefix, where i is now 16 and one past the last byte.
    if (bits == 0) return true;
    auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (n.ip.bytes[i] & mask) == (ip.bytes[i] & mask);
  }
  bool contains(const internal::IPAddr& ip) const {
    return std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return inNet(n, ip); });
  }
};

// The new list is built aside and put in place at the end, so one bad entry leaves the old list in
// force.
base::Status Engine::SetTrustedProxies(const std::vector<std::string>& entries) {
  auto parsed = std::make_unique<Proxies>();
  for (const auto& raw : entries) {
    std::string_view e = internal::trimSpace(raw);
    size_t slash = e.find('/');
    auto ip = internal::parseIP(e.substr(0, slash));
    if (!ip) return base::Fail(fmt::format("invalid IP address or CIDR: \"{}\"", raw), "http.proxy");
    Proxies::Net n{*ip, 128};
    if (slash != std::string_view::npos) {
      std::string_view bitsText = e.substr(slash + 1);
      int bits = -1;
      // At most three digits and nothing else, so std::stoi cannot throw or overflow; other text
      // leaves bits at -1 and is refused below.
      if (!bitsText.empty() && bitsText.size() <= 3 &&
          bitsText.find_first_not_of("0123456789") == std::string_view::npos) {
        bits = std::stoi(std::string(bitsText));
      }
      // An IPv4 address written with colons is in the 16-byte form already, so its prefix is
      // counted over 128 bits.
      int maxBits = ip->v4 && e.find(':') == std::string_view::npos ? 32 : 128;
      if (bits < 0 || bits > maxBits) {
        return base::Fail(fmt::format("invalid IP address or CIDR: \"{}\"", raw), "http.proxy");
      }
      // IPv4 addresses sit in the last 4 of the 16 bytes, so /8 becomes 104.
      n.prefixBits = maxBits == 32 ? bits + 96 : bits;
      // Normalise the network address so the comparison sees only the prefix.
      int keep = n.prefixBits;
      for (auto& b : n.ip.bytes) {
        // For 108 bits the first 13 bytes are kept, byte 13 keeps its top 4 bits and the last two
        // become 0.
        if (keep >= 8) {
          keep -= 8;
        } else {
          b = static_cast<uint8_t>(b & (keep > 0 ? (0xff << (8 - keep)) : 0));
          keep = 0;
        }
      }
    }
    parsed->nets.push_back(n);
  }
  proxies_ = std::move(parsed);
  return {};
}

// False with no list set, and for a peer that does not parse as an address.
bool Engine::TrustsProxy(std::string_view peer) const {
  if (!proxies_) return false;
  auto ip = internal::parseIP(peer);
  return ip && proxies_->contains(*ip);
}

std::string Engine::ClientIPFor(const Request& req) const {
  // A client can send these headers itself, so they are read only when the direct peer is one of
  // our proxies. Past this line proxies_ is known to be set.
  if (!TrustsProxy(req.remoteAddr)) return req.remoteAddr;

  // From the right: each hop appends the address it got the request from; the first address not
  // of our own proxies is the client.
  auto forwarded = req.headers.Values("X-Forwarded-For");
  if (!forwarded.empty()) {
    // Several header lines are read as one list, in the order received.
    std::vector<std::string_view> items;
    for (std::string_view line : forwarded) {
      while (true) {
        size_t comma = line.find(',');
        items.push_back(internal::trimSpace(line.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        line = line.substr(comma + 1);
      }
    }
    for (size_t i = items.size(); i-- > 0;) {
      auto ip = internal::parseIP(items[i]);
      if (!ip) break;  // a malformed list is not trusted; fall back to X-Real-IP
      // For the list A, B, P with only P a proxy, P is passed over and B is returned; A, which the
      // client may have made up, is not looked at. If all are proxies the leftmost is returned.
      if (i == 0 || !proxies_->contains(*ip)) return std::string(items[i]);
    }
  }
  std::string_view real = internal::trimSpace(req.headers.Get("X-Real-IP").value_or(""));
  if (internal::parseIP(real)) return std::string(real);
  return req.remoteAddr;
}

// ---- the framework's own middleware --------------------------------------------------------------

namespace {

// Whole nanoseconds below 1000, then three decimals of the largest unit that fits: 1500000 gives
// "1.500ms".
std::string formatLatency(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

// One plain line per request on stdout. The path is logged as received (still encoded), so a
// request cannot forge extra log lines, and without its query, which may carry tokens.
HandlerFunc consoleLogger() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    std::string path = c.Req().rawPath;
    c.Next();
    // Measured on the steady clock, so a change of the system time during the request does not
    // distort it. An exception that passes through Next() skips this line and the log entry.
    auto latency = std::chrono::steady_clock::now() - start;
    const std::tm tm = base::LocalTm(static_cast<int64_t>(std::chrono::system_clock::to_time_t(base::Now())));
    std::string line = fmt::format(
        "[HTTP] {:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        c.Writer().Status(), formatLatency(latency), c.ClientIP(), c.Method(), path);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

void answerFault(Context& c, std::string_view message, std::string_view what) {
  logging::Error(c.Ctx(), message, "error", std::string(what), "method", c.Method(), "path",
                 c.Req().rawPath);
  // Once the answer has begun its status cannot change, so the chain is just stopped. Stopping
  // matters in both cases: index_ is still at the handler that threw, and an outer Next() would
  // otherwise carry on with the one after it.
  if (!c.Writer().Written()) {
    c.AbortWithStatus(500);
  } else {
    c.Abort();
  }
}

// Covers the handlers after it in the chain; what earlier ones throw reaches the catch in
// ServeHTTP.
HandlerFunc recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      answerFault(c, "panic recovered", e.what());
    } catch (...) {
      answerFault(c, "panic recovered", "unknown exception");
    }
  };
}

}  // namespace

// ---- the engine --------------------------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}), router_(std::make_unique<Router>()) {}

// Defined here, where Proxies is a complete type, as deleting it requires.
Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::New() { return std::shared_ptr<Engine>(new Engine()); }

std::shared_ptr<Engine> Engine::Default() {
  auto e = New();
  // The logger goes first so that it wraps recovery: a handler that throws has been turned into a
  // 500 by the time the line is printed.
  e->Use({consoleLogger(), recovery()});
  return e;
}

void Engine::addRoute(std::string_view method, std::string path, HandlersChain handlers) {
  router_->add(method, path, std::move(handlers));
}

std::vector<RouteInfo> Engine::Routes() const { return router_->routes(); }

// A path without a route gives default traits; the trailing-slash redirect is not considered.
RouteTraits Engine::TraitsFor(std::string_view method, std::string_view path) const {
  Router::Params params;
  const Router::Route* route = router_->find(method, path, &params);
  return route == nullptr ? RouteTraits{} : route->traits;
}

// Affects the handlers after it: the limit is checked when Body() or MultipartFormData() is
// called.
void BodyLimit::operator()(Context& c) const { c.LimitBody(maxBytes); }

bool Engine::ServeHTTP(Request req, std::shared_ptr<ResponseWriter> writer) {
  // Either form of the path may be missing and is derived from the other.
  if (req.rawPath.empty()) req.rawPath = req.path;
  if (req.path.empty()) req.path = PercentDecode(req.rawPath, false);
  Context c(*this, std::move(req), std::move(writer));
  try {
    Router::Params params;
    const Router::Route* route = router_->find(c.Method(), c.Path(), &params);
    if (route != nullptr) {
      // The context points into the router's own chain, so the route must stay in place while the
      // request runs.
      c.setRoute(&route->chain, route->fullPath, std::move(params));
      c.Next();
    } else if (auto fixed = router_->trailingSlashFix(c.Method(), c.Path());
               fixed && (c.Path().back() == '/') == (c.Req().rawPath.back() == '/')) {
      // Redirect to the form with the route, before any middleware. The Location is built from
      // the path as received so that its encoding survives.
      const std::string& raw = c.Req().rawPath;
      // "/a/" becomes "/a", and "/a" becomes "/a/".
      std::string location = raw.back() == '/' && raw.size() > 1 ? raw.substr(0, raw.size() - 1)
                                                                 : raw + "/";
      // "//host" would be read by a browser as another site.
      size_t lead = location.find_first_not_of("/\\");
      // A path of separators alone has no such position, so its whole length is used. For
      // "//host/" lead is 2 and one character is erased, giving "/host/".
      if (lead == std::string::npos) lead = location.size();
      if (lead > 1) location.erase(0, lead - 1);
      if (!c.Req().rawQuery.empty()) location += "?" + c.Req().rawQuery;
      // 307 makes the client repeat the same method and body; after a 301 many turn a POST into a
      // GET.
      c.Redirect(c.Method() == "GET" ? 301 : 307, location);
    } else {
      // Unmatched: every engine-level middleware runs, then the 404 unless one of them answered.
      c.setRoute(&handlers_, std::string(), {});
      // Sets the status without committing it, so the middleware sees 404 and can still replace
      // it.
      c.Writer().WriteHeader(404);
      c.Next();
      if (!c.Writer().Written()) {
        // If a middleware changed the status but wrote nothing, its status goes out with an empty
        // body.
        if (c.Writer().Status() == 404) {
          c.Writer().Header().Set("Content-Type", "text/plain");
          c.Writer().Write("404 page not found");
        } else {
          c.Writer().Write({});
        }
      }
    }
  } catch (const std::exception& e) {
    answerFault(c, "http handler failed", e.what());
  } catch (...) {
    answerFault(c, "http handler failed", "unknown exception");
  }
  // True tells the caller that the answer is still open and in other hands.
  if (c.Detached()) return true;
  if (auto until = c.holdUntil(); until && *until > std::chrono::steady_clock::now()) {
    // The lambda owns a share of the writer, since the context is gone by the time it runs.
    internal::runAt(*until, [w = c.WriterPtr()] { w->Close(); });
  } else {
    c.Writer().Close();
  }
  return false;
}

}  // namespace http
