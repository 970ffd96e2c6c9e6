// SMTP bodies: Mustache files under templates/, read and parsed at every send so that an edited file
// takes effect at once. Values are HTML-escaped by default.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "messaging/email_transport.h"

namespace messaging {
namespace {

namespace mst = kainjow::mustache;

mst::data toMustache(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (const auto& [k, v] : j.items()) d.set(k, toMustache(v));
      return d;
    }
    case nlohmann::json::value_t::array: {
      mst::data d{mst::data::type::list};
      for (const auto& v : j) d.push_back(toMustache(v));
      return d;
    }
    case nlohmann::json::value_t::string:
      return mst::data{j.get_ref<const std::string&>()};
    case nlohmann::json::value_t::boolean:
      return mst::data{j.get<bool>()};
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return mst::data{false};
    default:
      return mst::data{j.dump()};
  }
}

}  // namespace

base::Result<std::string> RenderBodyTemplate(const std::string& file, const nlohmann::json& data) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: no such file or directory", file), "template.parse");
  std::stringstream ss;
  ss << in.rdbuf();
  mst::mustache tmpl(ss.str());
  if (!tmpl.is_valid()) return base::Fail(fmt::format("template {}: {}", file, tmpl.error_message()), "template.parse");
  std::string out = tmpl.render(toMustache(data));
  if (!tmpl.is_valid()) return base::Fail(fmt::format("template {}: {}", file, tmpl.error_message()), "template.render");
  return out;
}

}  // namespace messaging
