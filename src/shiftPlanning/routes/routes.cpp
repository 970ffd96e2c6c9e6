// One line per route, with the route's own steps after its group's.
#include "shiftPlanning/routes/routes.h"

#include "core/route_groups.h"
#include "http/http.h"
#include "shifts/routes/route_steps.h"

namespace shiftPlanning {

using shifts::checkPermissionDeleteShift;
using shifts::checkPermissionUpdateShift;
using shifts::setShiftKey;
using shifts::setShiftKeyIncludingDeleted;

void RegisterRoutes(core::RouteGroups& g) {
  // /api/shifts/:fbID: signed in, food bank exists, caller belongs to it.
  g.shiftsGroup.POST("/:shiftID/delete-preview", setShiftKey, checkPermissionDeleteShift,
                     handleShiftDeletePreview_HTTP);
  g.shiftsGroup.POST("/:shiftID/delete", setShiftKey, checkPermissionDeleteShift, handleShiftDeleteCommit_HTTP);
  g.shiftsGroup.POST("/:shiftID/update-preview", setShiftKey, checkPermissionUpdateShift,
                     handleShiftUpdatePreview_HTTP);
  g.shiftsGroup.POST("/:shiftID/update", setShiftKey, checkPermissionUpdateShift, handleShiftUpdateCommit_HTTP);
  g.shiftsGroup.GET("/deleted", checkPermissionDeleteShift, listDeletedShifts_HTTP);
  g.shiftsGroup.POST("/:shiftID/restore", setShiftKeyIncludingDeleted, checkPermissionDeleteShift, restoreShift_HTTP);
  // The older single-shift routes, which hand their change to the same committers.
  g.shiftsGroup.DELETE("/:shiftID", setShiftKeyIncludingDeleted, checkPermissionDeleteShift, handleDeleteShift_HTTP);
  g.shiftsGroup.PUT("/:shiftID", setShiftKey, checkPermissionUpdateShift, handleUpdateShift_HTTP);
}

}  // namespace shiftPlanning
