#pragma once
// The route groups of both engines. server/router.cpp builds them once, in the order a request
// passes them, and hands them to every subsystem's routes/routes.cpp, which registers its routes
// there, one line per route with the route's own steps. A subsystem whose routes need a group not
// listed here adds it, built in router.cpp with the steps of its chain.
#include "http/http.h"

namespace core {

// The public engine. Every group runs the six global steps first (tracing, access log, recovery,
// rate limiter, cross-origin, compression); each adds the steps shown after its parent's.
struct RouteGroups {
  http::Engine& engine;  // nothing more
  // /api: addSecurityHeaders.
  http::RouterGroup apiServerBase;
  // /api/:fbID without sign-in: apiServerBase, VerifyFBIDExists_HTTP.
  http::RouterGroup publicFoodbankGroup;
  // /api, signed in: apiServerBase, the no-cache step, requiresVolunteerLogin_HTTP.
  http::RouterGroup requiresVolunteerLogin;
  http::RouterGroup globalPermissions;  // /api/permissions
  http::RouterGroup employeeTemplates;  // /api/employee/permission-templates: CheckEmployeeAccess
  http::RouterGroup employeeNavPages;   // /api/employee/nav-pages: CheckEmployeeAccess
  http::RouterGroup mlDashboard;        // /api/mlDashboard: CheckEmployeeAccess
  http::RouterGroup tours;              // /api/tours
  http::RouterGroup navRoutes;          // /api/nav
  // /api/:fbID, the tenant chain: requiresVolunteerLogin, VerifyFBIDExists_HTTP,
  // VerifyVolunteerBelongssToFBViaCTX and LoadFeatureFlags_HTTP (as one step reading both in one
  // statement), updateDefaultFoodbankCache_HTTP.
  http::RouterGroup requiresFoodbankSelection;
  http::RouterGroup fbPermissions;                 // /permissions
  http::RouterGroup fbPermissionsGroupOperations;  // /permissions/groups/:groupID
  http::RouterGroup fbPermissionsOnUserOperation;  // /permissions/:userID: VerifyUserBelongsToFB_HTTP
  http::RouterGroup volunteerGroups;               // /groups/volunteer: checkPermissionVolunteerGroups
  http::RouterGroup homepageWrite;                 // /homepage: CheckPermissionEditFoodbankHomepage_HTTP
  http::RouterGroup homepageRead;                  // /homepage
  http::RouterGroup referralCodes;                 // /referralCodes: checkPermissionManageReferralCodes
  http::RouterGroup prefrences;                    // /prefrences
  http::RouterGroup alertsGroup;                   // /alerts: checkPermissionManageAlertSubscriptions
  http::RouterGroup alertsMeGroup;                 // /alerts/me
  http::RouterGroup familyGroup;                   // /family
  http::RouterGroup cartGroup;                     // /cart
  http::RouterGroup itemGroups;                    // /groups/items: checkPermissionManageItemGroups
  http::RouterGroup packs;                         // /item/:itmID/packs
  http::RouterGroup scales;                        // /scales: checkPermissionViewScales
  http::RouterGroup scaleByID;                     // /scales/:id: as scales, verifyScaleBelongsToFoodbank_HTTP
  // /item/:itmID/keepFloorOverrides: checkPermissionManageKeepFloorRules,
  // requiresCommunityPartnerPortalRequesterFlag, verifyItemBelongsToFB_HTTP.
  http::RouterGroup keepFloorOverrides;
  // The partner groups, each with its permission and the partner gate
  // requiresCommunityPartnerPortalRequesterFlag (the listings: the gate alone, before the route's
  // own permission and item check).
  http::RouterGroup partners;               // /partners: checkPermissionManagePartnerRequesters, gate
  http::RouterGroup partnerRequests;        // /partner-requests: checkPermissionRequestSurplus, gate
  http::RouterGroup visibility;             // /visibility: checkPermissionManageVisibility, gate
  http::RouterGroup listings;               // /item/:itmID/listings: gate
  http::RouterGroup keepFloorNameDefaults;  // /keepFloor/nameDefaults: checkPermissionManageKeepFloorRules, gate
  http::RouterGroup priceRules;             // /priceRules: checkPermissionManagePricingRules, gate
  // /reports: checkPermissionCreateOrRunReport (the version-1 PDF routes).
  http::RouterGroup reports;
  http::RouterGroup pickupSlots;            // /pickupSlots: checkPermissionManagePickupSchedule, gate
  // /complianceMetrics: checkPermissionManageComplianceMetrics, gate.
  http::RouterGroup complianceMetricGroup;
  // /reports: checkPermissionCreateOrRunReport, VerifyAdvancedReportsEnabled.
  http::RouterGroup advancedReportsGroup;
  // /reports: checkPermissionReadReport (the legacy run download).
  http::RouterGroup advancedReportsReadGroup;
  http::RouterGroup v2Reports;  // /reports/v2 under advancedReportsGroup
  // /reports/v2: VerifyAdvancedReportsEnabled, checkPermissionScheduleReport.
  http::RouterGroup v2ReportsCronGroup;
  // /reports/cron: checkPermissionScheduleReport (the legacy schedules).
  http::RouterGroup advancedReportsCronGroup;
  http::RouterGroup fbShifts;  // /shifts
  http::RouterGroup fbStats;   // /stats
  // /anonymous-volunteers: checkPermissionManageAnonymousVolunteers.
  http::RouterGroup anonymousVolunteers;
  // /appointments: VerifyAppointmentsFeatureEnabled_HTTP.
  http::RouterGroup appointments;
  // /policies/:documentID: LoadDocumentPermissions_HTTP (the document and the volunteer's rights).
  http::RouterGroup policyGroup;
  // /purchases: VerifyPurchaseModuleEnabled.
  http::RouterGroup purchasingGroup;
  // /api/shifts/:fbID, the older shift group: requiresVolunteerLogin, VerifyFBIDExists_HTTP,
  // VerifyVolunteerBelongssToFBViaCTX (no feature flags, no default food bank).
  http::RouterGroup shiftsGroup;
  // /slideshow at the root, the lobby displays: HandleSlideshowTokenAuth (no api prefix, no sign-in).
  http::RouterGroup requiresSlideshowToken;
};

// The internal service API, each group behind its own bearer secret.
struct InternalRouteGroups {
  http::RouterGroup partner;  // /internal/partner: CPP_INTERNAL_API_SECRET
  http::RouterGroup reports;  // /internal/reports: REPORT_INTERNAL_API_SECRET
  http::RouterGroup slides;   // /internal/slides: SLIDE_CONVERTER_INTERNAL_API_SECRET
  http::RouterGroup appointments;  // /internal/appointments: CLIENT_ORDER_INTERNAL_API_SECRET
};

}  // namespace core
