#pragma once
// The routes of shift change planning: deletion and update previews and commits, the deleted-shift
// list and restore, and the older single-shift DELETE and PUT that hand their change to the same
// committers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {
struct Error;
}
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace shifts {
struct Shift;
}

namespace shiftPlanning {

struct ShiftDeletePlan;

void RegisterRoutes(core::RouteGroups& g);

void handleShiftDeletePreview_HTTP(http::Context& c);
void handleShiftDeleteCommit_HTTP(http::Context& c);
void handleDeleteShift_HTTP(http::Context& c);

// 400 {"error": code, "message": message} for a planner's refusal, else a logged bare 500; false
// (and nothing answered) without an error.
bool abortOnShiftPlanError(http::Context& c, const std::optional<base::Error>& err);
// A deletion with scope "end_repeat" also needs Update Shift; false when it has answered.
bool requireEndRepeatPermission(http::Context& c, const std::string& scope);

void handleShiftUpdatePreview_HTTP(http::Context& c);
void handleShiftUpdateCommit_HTTP(http::Context& c);
void handleUpdateShift_HTTP(http::Context& c);
// The series-end guard of every edit route: a valid requested end, and Delete Shift to end a
// series earlier; false when it has answered.
bool requireUpdateEndRepeatPermission(http::Context& c, std::string_view rawBody, shifts::Shift& source);
bool validShiftRepeatEnd(http::Context& c, const shifts::Shift& source, int64_t requestedEnd);

void listDeletedShifts_HTTP(http::Context& c);
void restoreShift_HTTP(http::Context& c);

}  // namespace shiftPlanning
