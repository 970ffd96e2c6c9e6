// The audit log's routes: list, one row expanded, CSV export, action names.
#include "auditLog/routes/routes.h"

#include "core/route_groups.h"
#include "http/http.h"

namespace auditLog {

void RegisterRoutes(core::RouteGroups& g) {
  g.requiresFoodbankSelection.GET("/audit/log", checkPermissionViewAuditLog, getAuditLog_HTTP);
  g.requiresFoodbankSelection.GET("/audit/log/:id/expanded", checkPermissionViewAuditLog, getAuditLogExpanded_HTTP);
  g.requiresFoodbankSelection.GET("/audit/log/export", checkPermissionViewAuditLog, exportAuditLog_HTTP);
  g.requiresFoodbankSelection.GET("/audit/actions", checkPermissionViewAuditLog, getAuditLogActions_HTTP);
}

}  // namespace auditLog
