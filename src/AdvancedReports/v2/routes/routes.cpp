/*
 * Binds each handler to a method and path on one of two router groups, so the schedule routes can
 * sit behind a different group from the catalogue, template and run routes. The overload taking
 * the route tree picks both groups. Handlers look up path segments by name, as in pathID(c, "id"),
 * so renaming :id here breaks them.
 */
#include "AdvancedReports/v2/routes/routes.h"

namespace AdvancedReportsV2 {

void RegisterRoutes(http::RouterGroup& group) {
  group.GET("/catalog", GetCatalog_HTTP);
  group.GET("/catalog/:id/preview", GetCatalogPreview_HTTP);
  group.POST("/templates", CreateTemplate_HTTP);
  group.GET("/templates", ListTemplates_HTTP);
  group.GET("/templates/:id", GetFullTemplate_HTTP);
  group.PUT("/templates/:id", UpdateTemplateMetadata_HTTP);
  group.DELETE("/templates/:id", DeleteTemplate_HTTP);
  // The shorter PUT changes only name, description and default range; this one also replaces the
  // pages and components.
  group.PUT("/templates/:id/full", SaveFullTemplate_HTTP);
  group.POST("/templates/:id/run", RunTemplate_HTTP);
  group.GET("/runs", ListRuns_HTTP);
  group.GET("/runs/:id", GetRun_HTTP);
  group.GET("/runs/:id/download", DownloadRun_HTTP);
}

void RegisterCronRoutes(http::RouterGroup& group) {
  group.POST("/templates/:id/crons", CreateCron_HTTP);
  group.GET("/templates/:id/crons", ListCrons_HTTP);
  group.PUT("/templates/:id/crons/:cronID", UpdateCron_HTTP);
  group.DELETE("/templates/:id/crons/:cronID", DeleteCron_HTTP);
}

void RegisterRoutes(core::RouteGroups& g) {
  RegisterRoutes(g.v2Reports);
  RegisterCronRoutes(g.v2ReportsCronGroup);
}

}  // namespace AdvancedReportsV2
