#pragma once

namespace forecasting {

// Runs the daily forecast batch when its hour has come and it has not run today.
void runDailyForecastBatchIfDue();

}  // namespace forecasting
