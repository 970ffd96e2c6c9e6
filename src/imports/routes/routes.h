#pragma once
// The import routes: upload and run per import type, status and report.
#include <string_view>

#include "http/http.h"

namespace core {
struct RouteGroups;
}

namespace imports {

void RegisterRoutes(core::RouteGroups& g);

void checkPermissionImportFamilies(http::Context& c);
void checkPermissionImportItems(http::Context& c);

// The handlers of one import type ("families" or "items").
http::HandlerFunc handleImportUpload_HTTP(std::string_view importType);
http::HandlerFunc handleImportRun_HTTP(std::string_view importType);

}  // namespace imports
