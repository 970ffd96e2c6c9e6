#pragma once
// The engine's parsed HTML pages; the template library stays inside templates.cpp.
#include <map>
#include <memory>
#include <string>

#include "http/http.h"

namespace http {

struct Engine::Templates {
  struct Page;  // defined in templates.cpp
  std::map<std::string, std::shared_ptr<Page>, std::less<>> pages;  // by file base name
};

}  // namespace http
