#pragma once
#include "http/http.h"

namespace AdvancedReportsV2 {

// Guard of the /internal/reports group (REPORT_INTERNAL_API_SECRET).
http::HandlerFunc requiresReportInternalSecret();
// Registers the report worker's routes on the guarded /internal/reports group.
void RegisterInternalRoutes(http::RouterGroup& group);

}  // namespace AdvancedReportsV2
