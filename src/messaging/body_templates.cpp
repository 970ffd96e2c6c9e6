// SMTP bodies: Mustache files under templates/, read and parsed at every send so that an edited file
// takes effect at once. Values are HTML-escaped by default.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "http/mustache_data.h"
#include "messaging/email_transport.h"

namespace messaging {

namespace mst = kainjow::mustache;

base::Result<std::string> RenderBodyTemplate(const std::string& file, const nlohmann::ordered_json& data) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: no such file or directory", file), "template.parse");
  std::stringstream ss;
  ss << in.rdbuf();
  mst::mustache tmpl(ss.str());
  if (!tmpl.is_valid()) return base::Fail(fmt::format("template {}: {}", file, tmpl.error_message()), "template.parse");
  std::string out = tmpl.render(http::ToMustacheData(data));
  if (!tmpl.is_valid()) return base::Fail(fmt::format("template {}: {}", file, tmpl.error_message()), "template.render");
  return out;
}

}  // namespace messaging
