#include "forecasting/jobs.h"

namespace forecasting {

// The batch arrives with the forecasting subsystem.
void runDailyForecastBatchIfDue() {}

}  // namespace forecasting
