#pragma once
// The version-1 report routes: render a report type over a period, the full report of the current
// month, and the two choice lists.
#include <cstdint>
#include <utility>

#include "base/error.h"

namespace core {
struct RouteGroups;
}
namespace foodbanks {
struct FoodBank;
}
namespace http {
class Context;
class TaskPool;
}  // namespace http

namespace reports {

void RegisterRoutes(core::RouteGroups& g);

// Rendering is CPU work; the report routes run on this pool, not on the request workers.
http::TaskPool& reportPDFPool();

// The period of the request: a predefined one when predefinedTimeRange is given, else start and
// end (Unix seconds, any integer-literal base) with a day ago and now as defaults.
base::Result<std::pair<int64_t, int64_t>> calculateReportTimeRange(const http::Context& c, foodbanks::FoodBank& fb);

void runReport_HTTP(http::Context& c);
void handleDefaultMonthlyReport_HTTP(http::Context& c);
void getListOfReportTypesForFB_HTTP(http::Context& c);
void getListOrReportTimeRangesForFB_HTTP(http::Context& c);

}  // namespace reports
