// The import routes in the tenant chain, each behind the permission of its type.
#include "imports/routes/routes.h"

#include "core/route_groups.h"
#include "core/upload_limit.h"
#include "imports/imports.h"

namespace imports {

// Puts the import endpoints on the group that needs a food bank selection. Upload and run name
// their type in the path, so its permission check is listed ahead of the handler; status and
// report carry just a job ID, which says nothing of the type.
void RegisterRoutes(core::RouteGroups& g) {
  auto& t = g.requiresFoodbankSelection;
  t.POST("/import/families/upload", core::limitUploadSize, checkPermissionImportFamilies,
         handleImportUpload_HTTP(kTypeFamilies));
  t.POST("/import/items/upload", core::limitUploadSize, checkPermissionImportItems, handleImportUpload_HTTP(kTypeItems));
  t.POST("/import/families/:jobID/run", checkPermissionImportFamilies, handleImportRun_HTTP(kTypeFamilies));
  t.POST("/import/items/:jobID/run", checkPermissionImportItems, handleImportRun_HTTP(kTypeItems));
  t.GET("/import/:jobID/status", handleImportStatus_HTTP);
  t.GET("/import/:jobID/report", handleImportReport_HTTP);
}

}  // namespace imports
