/*
 * Keeps one tree of path segments per HTTP method and resolves request paths against it.
 * Registration splits a path at its slashes, walks or creates a node for each segment and stores
 * the route at the last one; a conflict ends the process. Lookup descends the same tree
 * recursively and collects parameter values on the way. The trees own the routes, while a separate
 * list of plain pointers remembers registration order. No lock is taken here, so registration must
 * not overlap lookups unless the caller serialises them.
 */
#include <cstdio>
#include <cstdlib>

#include "http/router_impl.h"

namespace http {

// A node without a route is only a step towards longer paths. A node can have static children
// beside a param or a wildcard, but add never lets it have both of the latter.
struct Router::Node {
  std::string segment;  // the static text of this node (children in `statics`)
  std::string name;     // parameter name, for param and wildcard nodes
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::unique_ptr<Route> route;
};

namespace {

[[noreturn]] void registrationFailure(const std::string& msg) {
  std::fprintf(stderr, "http: route registration failed: %s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Needs a non-empty path, and the views returned live only as long as its text. "/a/b" gives a and
// b, "/" gives one empty segment, and "/a/" gives a and an empty one, which is why "/a" and "/a/"
// are separate routes.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// The last BodyLimit and RunOn of a chain decide, as the last LimitBody call would.
RouteTraits traitsOf(const HandlersChain& chain) {
  RouteTraits t;
  for (const auto& h : chain) {
    // target gives a pointer only when the handler holds exactly this type, so ordinary handlers
    // leave the traits alone.
    if (const auto* limit = h.target<BodyLimit>()) t.bodyLimit = limit->maxBytes;
    // The pool function is called once, at registration, and the address of its result is kept, so
    // that pool must outlive the route. An unset function leaves an earlier choice in place.
    if (const auto* on = h.target<RunOn>(); on != nullptr && on->pool != nullptr) t.pool = &on->pool();
  }
  return t;
}

}  // namespace

// Defined here because unique_ptr can destroy a Node only where its full definition is known.
Router::Router() = default;
Router::~Router() = default;

void Router::add(std::string_view method, const std::string& path, HandlersChain chain) {
  if (method.empty()) registrationFailure("empty HTTP method for path '" + path + "'");
  if (path.empty() || path[0] != '/') registrationFailure("path must begin with '/': '" + path + "'");
  if (chain.empty()) registrationFailure("no handlers for path '" + path + "'");

  Node* node = nullptr;
  for (auto& [m, root] : trees_) {
    if (m == method) node = root.get();
  }
  if (node == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    node = trees_.back().second.get();
  }

  auto segs = splitSegments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // Starts at 1 because a marker is allowed only as the first character: ":id" passes, "v:id" is
    // refused.
    for (size_t k = 1; k < seg.size(); ++k) {
      if (seg[k] == ':' || seg[k] == '*') {
        registrationFailure("wildcards must start a path segment: '" + std::string(seg) +
                            "' in path '" + path + "'");
      }
    }
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) {
      std::string name(seg.substr(1));
      if (name.empty()) registrationFailure("wildcards must be named in path '" + path + "'");
      if (seg[0] == ':') {
        if (node->wildcard) {
          registrationFailure("'" + std::string(seg) + "' in new path '" + path +
                              "' conflicts with existing wildcard '*" + node->wildcard->name + "'");
        }
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param->name = name;
        } else if (node->param->name != name) {
          registrationFailure("'" + std::string(seg) + "' in new path '" + path +
                              "' conflicts with existing wildcard ':" + node->param->name + "'");
        }
        node = node->param.get();
      } else {
        // A catch-all takes the whole remainder of the path, so segments after it could never be
        // matched.
        if (i + 1 != segs.size()) {
          registrationFailure("catch-all routes are only allowed at the end of the path: '" + path +
                              "'");
        }
        if (node->param) {
          registrationFailure("'" + std::string(seg) + "' in new path '" + path +
                              "' conflicts with existing wildcard ':" + node->param->name + "'");
        }
        if (!node->wildcard) {
          node->wildcard = std::make_unique<Node>();
          node->wildcard->name = name;
        } else if (node->wildcard->name != name) {
          registrationFailure("'" + std::string(seg) + "' in new path '" + path +
                              "' conflicts with existing wildcard '*" + node->wildcard->name + "'");
        }
        node = node->wildcard.get();
      }
      continue;
    }
    Node* next = nullptr;
    // Reusing an equal segment keeps siblings distinct, which lets matchNode stop at the first
    // equal one.
    for (auto& c : node->statics) {
      if (c->segment == seg) next = c.get();
    }
    if (next == nullptr) {
      node->statics.push_back(std::make_unique<Node>());
      next = node->statics.back().get();
      next->segment = std::string(seg);
    }
    node = next;
  }
  if (node->route) {
    registrationFailure("handlers are already registered for " + std::string(method) + " '" + path +
                        "'");
  }
  // The traits are read before the chain is moved into the route, which leaves chain unusable for
  // that.
  RouteTraits traits = traitsOf(chain);
  node->route = std::make_unique<Route>(Route{std::string(method), path, std::move(chain), traits});
  // The route is a heap object owned by its node, so this pointer stays good as the tree grows;
  // replacing or removing a route would leave it dangling.
  order_.push_back(node->route.get());
}

const Router::Node* Router::tree(std::string_view method) const {
  for (const auto& [m, root] : trees_) {
    if (m == method) return root.get();
  }
  return nullptr;
}

namespace {

// `rest` is what follows the '/' that ended the previous segment (it is a view into the full path,
// so the slash before it is rest.data()[-1]). Static children win over a parameter, a parameter
// over the catch-all; a failed branch backtracks.
template <class Node, class Route, class Params>
const Route* matchNode(const Node* n, std::string_view rest, Params* params) {
  size_t slash = rest.find('/');
  bool more = slash != std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  std::string_view after = more ? rest.substr(slash + 1) : std::string_view{};

  for (const auto& c : n->statics) {
    if (c->segment != seg) continue;
    // At the last segment the route may be null, when the node only leads to longer paths; the
    // search then goes on to the parameter and the catch-all.
    const Route* r = more ? matchNode<Node, Route, Params>(c.get(), after, params) : c->route.get();
    if (r != nullptr) return r;
    break;
  }
  // A parameter never takes an empty segment, so "/users/" does not match "/users/:id".
  if (n->param && !seg.empty()) {
    size_t mark = params ? params->size() : 0;
    if (params) params->emplace_back(n->param->name, std::string(seg));
    const Route* r =
        more ? matchNode<Node, Route, Params>(n->param.get(), after, params) : n->param->route.get();
    if (r != nullptr) return r;
    // Cuts back to the earlier size, dropping this value and any that deeper levels added, so a
    // failed branch leaves nothing in params.
    if (params) params->resize(mark);
  }
  if (n->wildcard && n->wildcard->route) {
    if (params) params->emplace_back(n->wildcard->name, std::string(rest.data() - 1, rest.size() + 1));
    return n->wildcard->route.get();
  }
  return nullptr;
}

}  // namespace

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  Params* params) const {
  const Node* root = tree(method);
  if (root == nullptr || path.empty() || path[0] != '/') return nullptr;
  // Values are appended to params without clearing it, and a null params skips collecting them.
  return matchNode<Node, Route, Params>(root, path.substr(1), params);
}

std::optional<std::string> Router::trailingSlashFix(std::string_view method,
                                                    std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string alt;
  // The size check keeps "/" from being cut to an empty path; it becomes "//" instead. Otherwise
  // "/a/" is tried as "/a", and "/a" as "/a/". Whether path itself matches is not checked here.
  if (path.size() > 1 && path.back() == '/') {
    alt.assign(path.substr(0, path.size() - 1));
  } else {
    alt.reserve(path.size() + 1);
    alt.assign(path);
    alt.push_back('/');
  }
  if (find(method, alt, nullptr) == nullptr) return std::nullopt;
  return alt;
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(order_.size());
  for (const Route* r : order_) out.push_back(RouteInfo{r->method, r->fullPath, r->chain.size()});
  return out;
}

}  // namespace http
