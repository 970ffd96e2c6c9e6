#pragma once
// Cross-origin handling of the public engine: foreign origins get 403, preflights 204.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace core {

// Prepared once at start; every use of the middleware shares one set.
struct CORSSettings {
  bool allowAllOrigins = false;
  std::vector<std::string> allowOrigins;  // lower-cased, surrounding blanks stripped
  std::string allowMethods;               // header values, already joined
  std::string allowHeaders;
  std::string exposeHeaders;
  std::string maxAge;  // seconds
};

// Builds the settings from the value of OstrevanNeededItemCORSUrls (comma-separated origins,
// "*" for all; empty or blank means http://localhost). An entry that neither contains "*" nor
// starts with http:// or https:// is an error that must stop the start.
base::Result<CORSSettings> buildCORSSettings(std::string_view neededItemCORSUrls);

// buildCORSSettings on the environment's OstrevanNeededItemCORSUrls.
base::Result<CORSSettings> loadCORSSettings();

// A fresh middleware instance on the shared settings.
http::HandlerFunc CORS(std::shared_ptr<const CORSSettings> settings);

}  // namespace core
