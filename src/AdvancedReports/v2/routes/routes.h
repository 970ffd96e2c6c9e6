#pragma once
// The advanced-reports routes: catalogue, preview, templates and runs on the feature-checked
// report group, schedules on their own group.
#include "core/route_groups.h"
#include "http/http.h"

namespace AdvancedReportsV2 {

// Registers the twelve catalogue, template and run routes on /api/:fbID/reports/v2 of the
// feature-checked report group.
void RegisterRoutes(http::RouterGroup& group);
// Registers the four schedule routes under templates/:id/crons.
void RegisterCronRoutes(http::RouterGroup& group);
// Both, on the groups of the route tree.
void RegisterRoutes(core::RouteGroups& g);

void GetCatalog_HTTP(http::Context& c);
void GetCatalogPreview_HTTP(http::Context& c);
void CreateTemplate_HTTP(http::Context& c);
void ListTemplates_HTTP(http::Context& c);
void GetFullTemplate_HTTP(http::Context& c);
void UpdateTemplateMetadata_HTTP(http::Context& c);
void DeleteTemplate_HTTP(http::Context& c);
void SaveFullTemplate_HTTP(http::Context& c);
void RunTemplate_HTTP(http::Context& c);
void ListRuns_HTTP(http::Context& c);
void GetRun_HTTP(http::Context& c);
void DownloadRun_HTTP(http::Context& c);
void CreateCron_HTTP(http::Context& c);
void ListCrons_HTTP(http::Context& c);
void UpdateCron_HTTP(http::Context& c);
void DeleteCron_HTTP(http::Context& c);

// The report generator's routes on the internal service API.
void claimRunInternal_HTTP(http::Context& c);
void getRunPayloadInternal_HTTP(http::Context& c);
void postRunStatusInternal_HTTP(http::Context& c);

}  // namespace AdvancedReportsV2
