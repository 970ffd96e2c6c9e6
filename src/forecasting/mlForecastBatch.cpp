// The daily batch: for every active food bank that opted in, the daily and the monthly forecast
// per item, gathered, inferred and stored, one food bank at a time.
#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/steady_clock.h"
#include "forecasting/forecasting.h"
#include "observability/tracing/span.h"

namespace forecasting {

namespace {

// Resolves the food banks and the promoted models once, so that a whole run uses the same model
// ids, then handles the food banks in turn. Each goes through up to two independent stages, 2A and
// 2B, and a stage gathers features, calls inference and replaces the stored rows. An error before
// the loop ends the run, while one inside it is logged and counted and the next food bank follows.
// Contexts carry the tracing span and the deadline down through the calls.
constexpr std::string_view kBatchTracer = "foodbank-server";

}  // namespace

// Reads the environment on each call. The whole text must be a number from 0 to 23: 07 gives 7,
// while 24, 7h or a leading space fall back to the default with a warning. An empty value falls
// back without one.
int mlBatchRunHourUTC() {
  const char* raw = std::getenv("ML_BATCH_RUN_HOUR_UTC");
  const std::string value = raw ? raw : "";
  if (value.empty()) return mlBatchDefaultRunHourUTC;
  int hour = -1;
  const char* end = value.data() + value.size();
  auto r = std::from_chars(value.data(), end, hour);
  // from_chars stops at the first character that isn't a digit and still reports success, so
  // without the end check 7h would pass as 7.
  if (r.ec == std::errc() && r.ptr == end && hour >= 0 && hour <= 23) return hour;
  logging::Warn(logging::Context::Background(), "Invalid ML_BATCH_RUN_HOUR_UTC, using default", "value", value,
                "default", mlBatchDefaultRunHourUTC);
  return mlBatchDefaultRunHourUTC;
}

// Turns 2025-03 into 2025-03-01 and passes text of any other length through unchanged, without
// checking that it is a date.
std::string monthToFirstOfMonth(const std::string& month) {
  if (month.size() == 7) return month + "-01";
  return month;
}

// Storage comes last, so a failed gather or inference leaves the earlier forecast in place. The
// prefixes show in the final message which step failed.
base::Status computeAndStore2A(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber) {
  auto req = gather2ARequest(ctx, fbID);
  if (!req) return base::Fail(req.error().Wrap("gathering features: "));
  auto res = getMLInferenceClient().Forecast2A(ctx, *req);
  if (!res) return base::Fail(res.error().Wrap("inference: "));
  std::vector<forecastDailyRow> rows;
  rows.reserve(res->items.size() * mlForecast2ADays);
  for (const auto& item : res->items) {
    for (const auto& d : item.days) {
      rows.push_back({item.itemID, d.date, d.unconstrainedDemand, d.projectedSupply, d.hungerGap, d.shortfallAlert});
    }
  }
  if (auto st = replaceForecastDaily_DB(ctx, fbID, registryID, regenerationNumber, rows); !st) {
    return base::Fail(st.error().Wrap("persisting: "));
  }
  return {};
}

base::Status computeAndStore2B(const Ctx& ctx, int64_t fbID, int64_t registryID, int64_t regenerationNumber) {
  auto req = gather2BItemLevelRequest(ctx, fbID, mlForecast2BBatchHorizonMonths);
  if (!req) return base::Fail(req.error().Wrap("gathering features: "));
  auto res = getMLInferenceClient().Forecast2B(ctx, *req);
  if (!res) return base::Fail(res.error().Wrap("inference: "));
  std::vector<forecastMonthlyRow> rows;
  rows.reserve(res->items.size() * mlForecast2BBatchHorizonMonths);
  for (const auto& item : res->items) {
    for (const auto& m : item.months) {
      rows.push_back({item.itemID, monthToFirstOfMonth(m.month), m.unconstrainedDemand, m.projectedSupply, m.hungerGap});
    }
  }
  if (auto st = replaceForecastMonthly_DB(ctx, fbID, registryID, regenerationNumber, rows); !st) {
    return base::Fail(st.error().Wrap("persisting: "));
  }
  return {};
}

// Both stages share one deadline, so a slow 2A leaves less time for 2B, yet a failed 2A doesn't
// stop 2B from being tried. A tier without a model is skipped and isn't a failure.
base::Status processOptedInForecast(const Ctx& parent, int64_t fbID, const std::optional<mlPromotedModel>& m2A,
                                    const std::optional<mlPromotedModel>& m2B) {
  auto started = tracing::Start(parent.log, kBatchTracer, "ml.processOptedInForecast",
                                {.attributes = {{"foodbank.id", fbID}}});
  const Ctx ctx{started.ctx, parent.deadline.Within(mlBatchPerFoodbankTimeout)};
  std::vector<std::string> failures;
  base::Error first;
  if (m2A) {
    if (auto st = computeAndStore2A(ctx, fbID, m2A->registryID, m2A->regenerationNumber); !st) {
      first = st.error().Wrap("2A: ");
      failures.push_back(first.message);
    }
  }
  if (m2B) {
    if (auto st = computeAndStore2B(ctx, fbID, m2B->registryID, m2B->regenerationNumber); !st) {
      auto e = st.error().Wrap("2B: ");
      if (failures.empty()) first = e;
      failures.push_back(e.message);
    }
  }
  if (failures.empty()) return {};
  // The first failure's error object is returned, but its message becomes all failures, one per
  // line, so that a 2B cause isn't lost behind a 2A one.
  first.message = fmt::format("{}", fmt::join(failures, "\n"));
  started.span.RecordError(first);
  started.span.SetStatus(tracing::StatusCode::Error, first.message);
  return std::unexpected(first);
}

// Returns success even if food banks failed; the log and the span attributes carry the counts.
// betweenFoodbanks runs after each food bank, also after a failed one and after the last.
base::Status runDailyForecastBatch(const Ctx& ctx, const std::function<void()>& betweenFoodbanks) {
  auto started = tracing::Start(ctx.log, kBatchTracer, "ml.runDailyForecastBatch");
  const Ctx bctx{started.ctx, ctx.deadline};
  const auto& log = bctx.log;
  const auto t0 = std::chrono::steady_clock::now();
  auto ids = getOptedInFoodbankIDs_DB(bctx);
  if (!ids) return base::Fail(ids.error().Wrap("listing opted-in foodbanks: "));
  if (ids->empty()) {
    logging::Info(log, "ML forecast batch: no opted-in foodbanks", "module", "ml-batch");
    return {};
  }
  auto m2A = getPromotedModelRegistry_DB(bctx, "Phase2A_Ops");
  if (!m2A) return base::Fail(m2A.error().Wrap("resolving 2A model: "));
  auto m2B = getPromotedModelRegistry_DB(bctx, "Phase2B_Strat");
  if (!m2B) return base::Fail(m2B.error().Wrap("resolving 2B model: "));
  // The outer value says whether the lookup worked, the inner one whether a model exists. One
  // missing tier only skips its stage; the run stops when both are missing.
  if (!*m2A && !*m2B) return base::Fail("no promoted production model for Phase2A_Ops or Phase2B_Strat");
  if (!*m2A) logging::Warn(log, "No promoted Phase2A_Ops model — skipping 2A writes this run", "module", "ml-batch");
  if (!*m2B) logging::Warn(log, "No promoted Phase2B_Strat model — skipping 2B writes this run", "module", "ml-batch");

  const auto count = static_cast<int64_t>(ids->size());
  started.span.SetAttribute("ml.batch.foodbanks", count);
  logging::Info(log, "ML forecast batch starting", "module", "ml-batch", "foodbanks", count, "run_hour_utc",
                mlBatchRunHourUTC());
  int64_t succeeded = 0, failed = 0;
  for (int64_t fbID : *ids) {
    if (auto st = processOptedInForecast(bctx, fbID, *m2A, *m2B); !st) {
      logging::Error(log, "ML forecast batch: foodbank failed", "module", "ml-batch", "foodbank_id", fbID, "error",
                     st.error());
      ++failed;
    } else {
      ++succeeded;
    }
    if (betweenFoodbanks) betweenFoodbanks();
  }
  started.span.SetAttribute("ml.batch.succeeded", succeeded);
  started.span.SetAttribute("ml.batch.failed", failed);
  logging::Info(log, "ML forecast batch complete", "module", "ml-batch", "foodbanks", count, "succeeded", succeeded,
                "failed", failed, "duration", base::FormatDuration(std::chrono::steady_clock::now() - t0));
  return {};
}

base::Status runDailyForecastBatch(const Ctx& ctx) { return runDailyForecastBatch(ctx, nullptr); }

}  // namespace forecasting
