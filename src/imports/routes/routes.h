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

// The status and report of a job, whatever its type: the permission is checked once it is loaded.
void handleImportStatus_HTTP(http::Context& c);
void handleImportReport_HTTP(http::Context& c);
// Runs the permission check of the job's type (403 for an unknown type); whether the request may
// go on.
bool checkImportPermission(http::Context& c, std::string_view jobType);

}  // namespace imports
