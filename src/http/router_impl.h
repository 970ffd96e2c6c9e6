#pragma once
// The route tree: one tree per method, nodes per path segment. Static segments, ":param" (one
// segment) and "*wildcard" (the rest of the path, with its leading slash).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace http {

class Router {
 public:
  struct Route {
    std::string method;
    std::string fullPath;
    HandlersChain chain;
    RouteTraits traits;  // from the steps of the chain that declare them
  };
  using Params = std::vector<std::pair<std::string, std::string>>;

  Router();
  ~Router();

  // Registers a route; a conflicting or malformed registration aborts the process, since it is a
  // programming error found at start-up.
  void add(std::string_view method, const std::string& path, HandlersChain chain);

  // The route for the path (params filled), or nullptr.
  const Route* find(std::string_view method, std::string_view path, Params* params) const;

  // The path with its trailing slash added or removed when that path has a route of the method.
  std::optional<std::string> trailingSlashFix(std::string_view method, std::string_view path) const;

  std::vector<RouteInfo> routes() const;

 private:
  struct Node;
  const Node* tree(std::string_view method) const;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
  std::vector<const Route*> order_;
};

}  // namespace http
