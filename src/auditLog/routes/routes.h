#pragma once
// The tenant routes that read the audit log: the list, one row expanded, the CSV export and the
// action names. They sit above the accounts layer because the export is audited for the request's
// volunteer and the routes' guard is a permission check.
namespace http {
class Context;
}

namespace core {
struct RouteGroups;
}

namespace auditLog {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);

// Middleware: the permission "View Audit Log".
void checkPermissionViewAuditLog(http::Context& c);

void getAuditLog_HTTP(http::Context& c);
void getAuditLogExpanded_HTTP(http::Context& c);
void exportAuditLog_HTTP(http::Context& c);
void getAuditLogActions_HTTP(http::Context& c);

}  // namespace auditLog
