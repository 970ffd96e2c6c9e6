#pragma once
// JSON values as Mustache data, for the HTML pages and the e-mail bodies: objects and lists as
// they are, strings and booleans as such, null as false and numbers as their JSON text.
#include <string>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

namespace http {

inline kainjow::mustache::data ToMustacheData(const nlohmann::ordered_json& j) {
  namespace mst = kainjow::mustache;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (const auto& [k, v] : j.items()) d.set(k, ToMustacheData(v));
      return d;
    }
    case nlohmann::ordered_json::value_t::array: {
      mst::data d{mst::data::type::list};
      for (const auto& v : j) d.push_back(ToMustacheData(v));
      return d;
    }
    case nlohmann::ordered_json::value_t::string:
      return mst::data{j.get_ref<const std::string&>()};
    case nlohmann::ordered_json::value_t::boolean:
      return mst::data{j.get<bool>()};
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return mst::data{false};
    default:  // numbers
      return mst::data{j.dump()};
  }
}

}  // namespace http
