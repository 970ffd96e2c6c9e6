#pragma once
// What the import tests read back of a job: its end state after a tick, and one row's outcome.
#include <chrono>
#include <string>
#include <thread>

#include "imports/imports.h"
#include "imports/jobs.h"
#include "support/eventually.h"

namespace importtest {

// One worker tick in-process, then the job's status once its task has left "processing".
inline std::string tickAndWait(int64_t job) {
  imports::ImportHeartBeat();
  std::string status(imports::kStatusProcessing);
  testsupport::eventually(
      [&] {
        auto j = imports::getImportJobForStatus_DB(job);
        if (j) status = j->Status;
        return j && j->Status != imports::kStatusProcessing;
      },
      std::chrono::milliseconds(100));
  return status;
}

// "status: reason" of the recorded row, "" when the row was not recorded.
inline std::string rowOf(int64_t job, int64_t rowNumber) {
  auto rows = imports::getImportJobRows_DB(job);
  if (!rows) return "?";
  for (const auto& r : *rows) {
    if (r.RNumber == rowNumber) return r.Status + ": " + r.Reason.value_or("");
  }
  return "";
}

}  // namespace importtest
