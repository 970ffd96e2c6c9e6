// HTML pages: Mustache templates, HTML-escaping by default.
#include <glob.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "http/mustache_data.h"
#include "http/templates_impl.h"

namespace http {

namespace mst = kainjow::mustache;

// Loads HTML pages matched by a glob pattern, parses each into a template, and renders one on
// request by its file's base name. Loading builds a complete new set apart and installs it only
// after every file has been read and parsed, so a failed load leaves the earlier pages in place.
// Rendering holds only the chosen page's mutex, so different pages can render at the same time.
struct Engine::Templates::Page {
  explicit Page(const std::string& text) : tmpl(text) {}
  std::mutex mu;  // rendering walks the parsed tree through non-const members
  mst::mustache tmpl;
};

base::Status Engine::LoadHTMLGlob(std::string_view pattern) {
  glob_t g{};
  std::string pat(pattern);
  int rc = ::glob(pat.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (files.empty()) {
    return base::Fail(fmt::format("html/template: pattern matches no files: `{}`", pattern),
                      "http.template");
  }
  auto loaded = std::make_unique<Templates>();
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Fail(fmt::format("open {}: cannot read file", file), "http.template");
    std::stringstream ss;
    ss << in.rdbuf();
    auto page = std::make_shared<Templates::Page>(ss.str());
    if (!page->tmpl.is_valid()) {
      return base::Fail(fmt::format("template {}: {}", file, page->tmpl.error_message()),
                        "http.template");
    }
    size_t slash = file.find_last_of('/');
    // glob sorts its paths, so when two files share a base name the later one wins: a/x.html and
    // b/x.html leave b's page.
    loaded->pages[slash == std::string::npos ? file : file.substr(slash + 1)] = std::move(page);
  }
  templates_ = std::move(loaded);
  return {};
}

bool Engine::RenderHTML(std::string_view name, const nlohmann::ordered_json& data, std::string& out) const {
  if (!templates_) return false;
  auto it = templates_->pages.find(name);
  if (it == templates_->pages.end()) return false;
  mst::data d = ToMustacheData(data);
  std::lock_guard lock(it->second->mu);
  // out is overwritten before validity is checked, so it may have changed even when the result is
  // false; an unknown name leaves it untouched.
  out = it->second->tmpl.render(d);
  return it->second->tmpl.is_valid();
}

}  // namespace http
