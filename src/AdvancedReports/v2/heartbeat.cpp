// The report heartbeat of every instance: reap runs the report generator abandoned, push again
// queued runs that no list holds, then fire the due schedules.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "AdvancedReports/v2/engine.h"
#include "AdvancedReports/v2/reports_v2.h"
#include "base/background.h"
#include "base/clock.h"

namespace AdvancedReportsV2 {

namespace {

// Highest retry count that still puts a run back on the main queue; see the comparison in
// reapEntry.
constexpr int64_t kRetryLimit = 3;
// Bounds how many lost runs one pass asks for, which also bounds its pushes.
constexpr int64_t kLostRunScanLimit = 100;

// Reads the whole list without changing it. The result is a snapshot: entries may move or vanish
// before the caller acts, so a removal has to check its own count. Elements that are not text are
// skipped.
base::Result<std::vector<std::string>> listEntries(core::RedisClient& redis, std::string_view key) {
  auto r = redis.Do({"LRANGE", std::string(key), "0", "-1"});
  if (!r) return base::Fail(r.error());
  std::vector<std::string> out;
  for (const auto& e : r->elements) {
    auto t = e.AsText();
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

// Removes every occurrence; the count removed.
base::Result<int64_t> removeEntry(core::RedisClient& redis, std::string_view key, const std::string& entry) {
  auto r = redis.Do({"LREM", std::string(key), "0", entry});
  if (!r) return base::Fail(r.error());
  return r->AsInteger();
}

base::Status pushHead(core::RedisClient& redis, std::string_view key, const std::string& entry) {
  auto r = redis.Do({"LPUSH", std::string(key), entry});
  if (!r) return base::Fail(r.error());
  return {};
}

// Accepts an entry only if the whole text is a number that fits in 64 bits. "12" gives 12, while
// "", "12x", " 12" and "+12" give nothing.
std::optional<int64_t> parseRunID(const std::string& entry) {
  int64_t id = 0;
  auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), id);
  if (entry.empty() || ec != std::errc() || p != entry.data() + entry.size()) return std::nullopt;
  return id;
}

// Decides the fate of one entry of the running list. Entries that are malformed, unknown or belong
// to finished runs are pruned, and fresh ones are left alone. A stale one is removed, requeued in
// the database and then pushed to the main queue or failed for good. Errors are logged, not
// returned, so one bad entry does not stop the pass.
void reapEntry(core::RedisClient& redis, const std::string& entry, std::chrono::minutes window) {
  auto id = parseRunID(entry);
  if (!id) {
    logging::Error(bg(), "V2 Reaper: non-numeric inflight entry, pruning", "module", kModule, "entry", entry);
    (void)removeEntry(redis, kRunningQueue, entry);
    return;
  }
  auto run = GetRunByID_DB(*id);
  if (!run) {
    // Only a definite "no such row" prunes the entry. On any other database error it stays, since
    // dropping it could lose track of a live run during an outage.
    if (run.error().Is(database::ErrNoRows.kind)) {
      logging::Error(bg(), "V2 Reaper: inflight entry for unknown run, pruning", "module", kModule, "run_id", *id);
      (void)removeEntry(redis, kRunningQueue, entry);
    } else {
      logging::Error(bg(), "V2 Reaper: error loading run", "module", kModule, "run_id", *id, "error", run.error());
    }
    return;
  }
  // The run has already ended and just its list entry was left behind, so the run's row is not
  // touched and no mail is sent.
  if (run->Status == kRunSuccess || run->Status == kRunError) {
    if (auto r = removeEntry(redis, kRunningQueue, entry); !r) {
      logging::Error(bg(), "V2 Reaper: error pruning orphaned inflight entry", "module", kModule, "run_id", *id, "error",
                     r.error());
    } else {
      logging::Info(bg(), "V2 Reaper: pruned orphaned inflight entry for terminal run", "module", kModule, "run_id",
                    *id, "status", run->Status);
    }
    return;
  }
  // Age is measured from the last update of the row, so a run whose row keeps being updated is not
  // reaped however long it takes. With a window of 15 minutes, an age of exactly 15 minutes is
  // still left alone.
  const auto stale = base::Now() - std::chrono::time_point_cast<base::Clock::duration>(run->UpdatedAt);
  if (stale <= window) return;
  const int64_t minutesStale = std::chrono::duration_cast<std::chrono::minutes>(stale).count();
  // The removal is the claim on the entry: only the pass that removed it requeues the run.
  auto removed = removeEntry(redis, kRunningQueue, entry);
  if (!removed) {
    logging::Error(bg(), "V2 Reaper: error removing stale inflight entry", "module", kModule, "run_id", *id, "error",
                   removed.error());
    return;
  }
  // Zero removed means that another pass or the generator took the entry first. Going on would
  // queue the run twice.
  if (*removed == 0) {
    logging::Info(bg(), "V2 Reaper: lost reap race, skipping", "module", kModule, "run_id", *id);
    return;
  }
  // Passes the retry count that was read earlier, so the update can detect that the run has
  // changed since then. An empty result means it did.
  auto next = RequeueRun_DB(*id, run->RetryCount);
  if (!next) {
    logging::Error(bg(), "V2 Reaper: error requeuing run, restoring inflight entry", "module", kModule, "run_id", *id,
                   "error", next.error());
    (void)pushHead(redis, kRunningQueue, entry);
    return;
  }
  if (!next->has_value()) {
    // The generator reported or another pass requeued since the read: what it wrote stays.
    logging::Info(bg(), "V2 Reaper: run moved on before requeue, skipping", "module", kModule, "run_id", *id);
    return;
  }
  const int64_t attempt = **next;
  // With a limit of 3, counts 1 to 3 go back to the main queue and a count of 4 ends the run as
  // failed.
  if (attempt > kRetryLimit) {
    auto st = UpdateRunStatus_DB(*id, kRunError, fmt::format("abandoned after {} retries", kRetryLimit),
                                 std::chrono::floor<std::chrono::microseconds>(base::Now()));
    if (!st) {
      logging::Error(bg(), "V2 Reaper: error failing exhausted run", "module", kModule, "run_id", *id, "error",
                     st.error());
      return;
    }
    // Comes after the status is stored because the mail task loads the run again and takes the
    // error message from its row.
    emailV2RunAsync(*id, true);
    logging::Error(bg(), "V2 Reaper: run exhausted its retries, failed with error email", "module", kModule, "run_id",
                   *id, "retry_count", attempt, "minutes_stale", minutesStale);
    return;
  }
  // The database update comes before this push. If the push fails, the run is on no list, and
  // requeueLostRuns picks it up once it has waited longer than the window.
  if (auto st = pushHead(redis, kMainQueue, entry); !st) {
    logging::Error(bg(), "V2 Reaper: error re-enqueueing run", "module", kModule, "run_id", *id, "error", st.error());
    return;
  }
  logging::Info(bg(), "V2 Reaper: requeued abandoned run", "module", kModule, "run_id", *id, "retry_count", attempt,
                "minutes_stale", minutesStale);
}

// A queued run whose push failed (or whose requeue push failed) is on no list and nothing would
// take it: push it again once it has waited longer than the window. The main queue is read first,
// so that an id the generator moves meanwhile is found in the running list.
void requeueLostRuns(core::RedisClient& redis, std::chrono::minutes window) {
  auto queued = listEntries(redis, kMainQueue);
  // Without both lists it is impossible to tell whether a run is lost, and pushing blindly could
  // queue it twice, so the sweep gives up until the next pass.
  if (!queued) return;
  auto running = listEntries(redis, kRunningQueue);
  if (!running) return;
  // The latest time, in epoch seconds, that counts as waiting too long. With a time of 1000000 and
  // a window of 15 minutes the cutoff is 999100.
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>((base::Now() - window).time_since_epoch()).count();
  auto ids = staleQueuedRunIDs_DB(cutoff, kLostRunScanLimit);
  if (!ids) {
    logging::Error(bg(), "V2 Heartbeat: error reading queued runs", "module", kModule, "error", ids.error());
    return;
  }
  for (int64_t id : *ids) {
    // List entries are compared as text, so the id is written in the same plain decimal form in
    // which it is pushed.
    const std::string entry = std::to_string(id);
    if (std::find(queued->begin(), queued->end(), entry) != queued->end() ||
        std::find(running->begin(), running->end(), entry) != running->end()) {
      continue;
    }
    if (auto st = pushHead(redis, kMainQueue, entry); !st) {
      logging::Error(bg(), "V2 Heartbeat: error re-enqueueing lost run", "module", kModule, "run_id", id, "error",
                     st.error());
      continue;
    }
    logging::Info(bg(), "V2 Heartbeat: re-enqueued queued run found on no list", "module", kModule, "run_id", id);
  }
}

}  // namespace

// The window in minutes after which a silent run counts as abandoned. An unset, empty, negative or
// partly numeric value such as "20m" gives 15. Zero is accepted and makes any run stale as soon as
// time has passed since its last update. The variable is read on each call.
std::chrono::minutes abandonedAfter() {
  const char* raw = std::getenv("REPORT_V2_ABANDONED_AFTER_MIN");
  const std::string_view text = raw == nullptr ? std::string_view() : std::string_view(raw);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0) return std::chrono::minutes{15};
  return std::chrono::minutes{v};
}

// Without a Redis client there are no lists to check, and that counts as success. The window is
// read once so that both steps judge by the same limit. The sweep for lost runs comes after the
// reaping and reads both lists again, so it sees the entries just moved.
base::Status ReapAbandonedV2Runs() {
  auto redis = v2RedisClient();
  if (!redis) return {};
  auto entries = listEntries(*redis, kRunningQueue);
  if (!entries) return base::Fail(entries.error().Wrap("v2 reaper: scan inflight queue: "));
  const auto window = abandonedAfter();
  for (const auto& e : *entries) reapEntry(*redis, e, window);
  requeueLostRuns(*redis, window);
  return {};
}

// A schedule that fails is logged and the others still run; an error is returned only when the due
// list itself cannot be loaded.
base::Status CheckV2CronJobs() {
  auto due = GetDueCronJobs_DB();
  if (!due) return base::Fail(due.error().Wrap("v2 cron: load due jobs: "));
  for (const auto& cron : *due) {
    if (auto st = runV2CronJob(cron); !st) {
      logging::Error(bg(), "V2 Cron: error running cron job", "module", kModule, "cron_id", cron.ID, "error",
                     st.error());
    }
  }
  return {};
}

// Fires one due schedule: computes the next time, claims the firing, then creates and queues the
// run. Everything that can fail because of a bad expression comes before the claim, so such a
// schedule keeps its next_run and fails again on later passes.
base::Status runV2CronJob(const ReportV2Cron& cron) {
  const date::time_zone* zone = foodbankZone(cron.FoodbankID);
  auto exprJSON = nlohmann::ordered_json::parse(cron.CronExpression, nullptr, false);
  auto expr = exprJSON.is_discarded() ? base::Result<CronExpressionV2>(base::Fail("cron_expression is not JSON"))
                                      : decodeCronExpression(exprJSON);
  if (!expr) return base::Fail(expr.error().Wrap(fmt::format("unmarshal cron_expression for cron {}: ", cron.ID)));
  auto next = calculateNextRun(zone, *expr);
  if (!next) return base::Fail(next.error().Wrap(fmt::format("calculate next run for cron {}: ", cron.ID)));
  // One run per due time across the cluster: the pass that moves next_run off the due time fires.
  auto claimed = claimCronFiring_DB(cron.ID, cron.NextRun, *next);
  if (!claimed) return base::Fail(claimed.error());
  // Losing the claim is normal when several instances run, so it is not an error.
  if (!*claimed) return {};
  // Undoes the claim by swapping the times. After moving 1000 to 4600, it puts 1000 back only
  // while next_run is still 4600, so an edit made in between is kept. It must be called only while
  // no run exists for this firing.
  auto release = [&] {
    // Still due: the next pass tries again.
    (void)claimCronFiring_DB(cron.ID, *next, cron.NextRun);
  };

  NewRun run;
  run.ReportBucket = v2ReportBucket();
  run.EmailList = cron.EmailList.value_or("");
  run.EmailSubject = cron.EmailSubject;
  run.EmailBody = cron.EmailBody;
  // Text of two characters or fewer, such as "{}", holds no range and is skipped.
  if (cron.TimeRange && cron.TimeRange->size() > 2) {
    if (auto range = decodeTimeRangeText(*cron.TimeRange)) {
      // Relative ranges are resolved against the food bank's local time, so that day boundaries
      // fall where its users expect them.
      const helpers::ZonedTime now{std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now()), zone};
      auto resolved = ResolveTimeRange(*range, now);
      if (!resolved) {
        release();
        return base::Fail(resolved.error().Wrap(fmt::format("resolve time range for cron {}: ", cron.ID)));
      }
      run.RangeStart = resolved->start;
      run.RangeEnd = resolved->end;
      run.TimeRangeInput = *cron.TimeRange;
    }
  }
  auto started = startRun(cron.FoodbankID, cron.TemplateID, cron.CreatedByID, std::move(run));
  // No run was created, so the claim can be released and the firing retried. This branch must come
  // first, because the code below reads started.run.
  if (started.failedStep == "create") {
    release();
    return base::Fail(started.error->Wrap(fmt::format("create run for cron {}: ", cron.ID)));
  }
  const int64_t runID = started.run->ID;
  // From here on the run exists, so the claim is kept: releasing it would create a second run for
  // the same due time.
  if (started.failedStep == "path") {
    return base::Fail(started.error->Wrap(fmt::format("update report_path for run {} (cron {}): ", runID, cron.ID)));
  }
  // The run is stored but not on a list; the lost-run sweep of a later heartbeat pushes it again.
  if (started.failedStep == "enqueue") {
    return base::Fail(started.error->Wrap(fmt::format("enqueue run {} for cron {}: ", runID, cron.ID)));
  }
  logging::Info(bg(), "V2 Cron: fired run", "module", kModule, "run_id", runID, "cron_id", cron.ID, "template_id",
                cron.TemplateID, "foodbank_id", cron.FoodbankID);
  // A failure here is only logged because the run is already on its way and next_run was moved by
  // the claim. What is lost is the last_run value.
  if (auto st = UpdateCronAfterRun_DB(cron.ID, base::NowUnix(), *next); !st) {
    logging::Error(bg(), "V2 Cron: error updating cron after run", "module", kModule, "cron_id", cron.ID, "error",
                   st.error());
  }
  return {};
}

// The two steps are independent: an error while reaping is logged and the schedules are still
// checked. The duration uses the steady clock, so a change of the system time cannot distort it.
void HeartbeatAsync() {
  base::Go("reportV2Heartbeat", [] {
    const auto start = std::chrono::steady_clock::now();
    if (auto st = ReapAbandonedV2Runs(); !st) {
      logging::Error(bg(), "V2 Heartbeat: error", "module", kModule, "error", st.error());
    }
    if (auto st = CheckV2CronJobs(); !st) {
      logging::Error(bg(), "V2 Heartbeat: error checking cron jobs", "module", kModule, "error", st.error());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    logging::Debug(bg(), "V2 Heartbeat: tick complete", "module", kModule, "duration",
                   fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  });
}

}  // namespace AdvancedReportsV2
