// The import worker: each tick takes at most one queued job and runs it on a task of its own.
#include "imports/jobs.h"

#include <thread>

#include <fmt/format.h>

#include "core/redis.h"
#include "database/database.h"
#include "imports/imports.h"
#include "observability/logging/logging.h"

namespace imports {

namespace {

// A count of 0 removes every equal entry. The match is on text, so callers pass the entry exactly
// as it came off the queue, not the parsed number.
void removeRunning(const std::shared_ptr<core::RedisClient>& redis, const std::string& idText) {
  (void)redis->Do({"LREM", std::string(kRunningQueueKey), "0", idText});
}

// Empty text means no mapping was stored and gives an empty one. Otherwise one value that is not a
// string fails the whole mapping.
base::Result<ColumnMapping> decodeMapping(const std::string& text) {
  ColumnMapping m;
  if (text.empty()) return m;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("the mapping is not a JSON object");
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) return base::Fail(fmt::format("the mapping's value of {} is not a string", k));
    m[k] = v.get<std::string>();
  }
  return m;
}

// A job that cannot be dispatched is failed rather than left "processing" with nothing to run it.
void failUndispatchable(const ImportJob& job) {
  if (auto st = markImportJobFailed_DB(job.ID); !st) {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: error marking job failed", "job_id", job.ID, "error", st.error());
  }
}

// Takes everything by value because it runs on a detached thread that outlives the ImportHeartBeat
// call which started it.
void runJob(ImportJob job, ColumnMapping mapping, std::string idText, std::shared_ptr<core::RedisClient> redis) {
  // An exception leaving a thread's function would end the whole process, so both handlers below
  // log it and let control reach the queue cleanup.
  try {
    if (job.Type == kTypeItems) {
      processItemImport(mapping, job);
    } else if (job.Type == kTypeFamilies) {
      processFamilyImport(mapping, job);
    } else {
      logging::Error(logging::Context::Background(), "ImportHeartBeat: unknown import type", "job_id", job.ID, "type", job.Type);
      failUndispatchable(job);
    }
  } catch (const std::exception& e) {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: panic in import processor", "job_id", job.ID, "panic",
                   std::string(e.what()));
  } catch (...) {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: panic in import processor", "job_id", job.ID, "panic", "unknown");
  }
  removeRunning(redis, idText);
}

}  // namespace

void ImportHeartBeat() {
  auto redis = core::GetRedis();
  if (!redis) return;
  // Takes from the right while the run handler pushes on the left, so the oldest job goes first.
  // The move is atomic: an id is in one list or the other.
  auto moved = redis->Do({"LMOVE", std::string(kPendingQueueKey), std::string(kRunningQueueKey), "RIGHT", "LEFT"});
  if (!moved) {
    // An empty queue may show up as a nil error or as a nil reply below; both end the tick
    // quietly.
    if (!core::IsNil(moved.error())) {
      logging::Error(logging::Context::Background(), "ImportHeartBeat: error dequeuing job", "error", moved.error());
    }
    return;
  }
  if (moved->IsNil()) return;
  const std::string idText = moved->str;
  auto id = parseWholeNumber(idText);
  // Ids are queued with std::to_string, which writes no plus sign, so "+12" is refused. The
  // emptiness test must come before front().
  if (!id || idText.empty() || idText.front() == '+') {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: invalid job ID in queue", "raw", idText, "error", "not a decimal number");
    return removeRunning(redis, idText);
  }
  auto job = getImportJobByID_DB(*id);
  if (!job) {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: error loading job", "job_id", *id, "error", job.error());
    return removeRunning(redis, idText);
  }
  auto mapping = decodeMapping(job->Mapping);
  if (!mapping) {
    logging::Error(logging::Context::Background(), "ImportHeartBeat: error unmarshaling mapping", "job_id", *id, "error", mapping.error());
    // The job is marked failed before its entry leaves the running queue.
    failUndispatchable(*job);
    return removeRunning(redis, idText);
  }
  // Logged before the thread starts, since the line below moves the contents out of *job.
  logging::Info(logging::Context::Background(), "ImportHeartBeat: dispatching job", "job_id", *id, "type", job->Type, "foodbank_id",
                job->FoodbankID);
  std::thread(runJob, std::move(*job), std::move(*mapping), idText, redis).detach();
}

}  // namespace imports
