/*
 * Keeps volunteers' tour results in the database and reads them back. Listing uses a read-only
 * handle and takes each result's tour key from the joined tours row. Recording does everything in
 * one transaction: it makes sure the tour row exists, locks the volunteer's row for that tour,
 * then inserts, overwrites or keeps it. The order matters, because the result row is found and
 * written by the tour ID that the first step returns.
 */
#include <chrono>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/tours.h"

namespace foodbanks {

void to_json(nlohmann::ordered_json& j, const VolunteerTourResult& r) {
  // The ordered type keeps the keys in the sequence written here. completedAt is present even
  // without a completion time, as null.
  j = nlohmann::ordered_json{{"tourKey", r.TourKey},
                     {"tourVersion", r.TourVersion},
                     {"status", r.Status},
                     {"completedAt", r.CompletedAt ? nlohmann::ordered_json(*r.CompletedAt) : nlohmann::ordered_json(nullptr)}};
}

constexpr std::string_view kSelectResults =
    "SELECT t.tour_key, r.tour_version, r.status, r.completed_at FROM volunteer_tour_results r "
    "JOIN tours t ON t.idtours = r.idtours WHERE r.idvolunteer = ?";

base::Result<std::vector<VolunteerTourResult>> listVolunteerTourResults_DB(int64_t volunteerID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectResults, volunteerID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<VolunteerTourResult> {
    VolunteerTourResult r;
    std::optional<std::chrono::sys_seconds> completed;
    if (auto st = row.Scan(r.TourKey, r.TourVersion, r.Status, completed); !st) return base::Fail(st.error());
    // A NULL completed_at leaves the optional empty. Otherwise the count is whole seconds since
    // the Unix epoch, because the value is a sys_seconds.
    if (completed) r.CompletedAt = completed->time_since_epoch().count();
    return r;
  });
}

// The duplicate branch sets LAST_INSERT_ID to the existing row, so both branches give the id.
constexpr std::string_view kEnsureTour =
    "INSERT INTO tours (tour_key, version, name) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
    "version = GREATEST(version, VALUES(version)), idtours = LAST_INSERT_ID(idtours)";

// The key is bound a second time as the name, so a newly created tour is called by its key, while
// an existing name stays as it is. The stored version only rises: with 3 stored, a call with 2
// leaves 3 and a call with 5 makes it 5.
base::Result<int64_t> ensureTour_DB(database::Tx& tx, const std::string& tourKey, int64_t version) {
  auto res = tx.Exec(kEnsureTour, tourKey, version, tourKey);
  if (!res) return base::Fail(res.error());
  return res->lastInsertId;
}

// The row stays locked until the transaction ends, so the status the skip rule looks at can't
// change before the write.
constexpr std::string_view kSelectResultForUpdate =
    "SELECT status, tour_version FROM volunteer_tour_results WHERE idvolunteer = ? AND idtours = ? FOR UPDATE";
// If the row turns out to exist after all, the duplicate branch overwrites its three values
// instead of failing.
constexpr std::string_view kInsertResult =
    "INSERT INTO volunteer_tour_results (idvolunteer, idtours, status, tour_version, completed_at) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE status = VALUES(status), tour_version = VALUES(tour_version), "
    "completed_at = VALUES(completed_at)";
constexpr std::string_view kUpdateResult =
    "UPDATE volunteer_tour_results SET status = ?, tour_version = ?, completed_at = ? WHERE idvolunteer = ? AND "
    "idtours = ?";

base::Status recordVolunteerTourResult_DB(int64_t volunteerID, const std::string& tourKey, int64_t version,
                                          const std::string& status) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Every return before the commit rolls back as the transaction goes out of scope.
  auto tourID = ensureTour_DB(*tx, tourKey, version);
  if (!tourID) return base::Fail(tourID.error());
  std::optional<std::chrono::sys_seconds> completedAt;
  // Other statuses leave this empty, and the statements below write it as NULL, which also clears
  // an earlier completion time.
  if (status == "completed") completedAt = std::chrono::floor<std::chrono::seconds>(base::Now());

  std::string storedStatus;
  int64_t storedVersion = 0;
  auto st = tx->QueryRow(kSelectResultForUpdate, volunteerID, *tourID).Scan(storedStatus, storedVersion);
  // No row is the normal case for a first result and leads to the insert; other errors end the
  // call.
  if (!st && !st.error().Is(database::ErrNoRows.kind)) return base::Fail(st.error());
  if (!st) {
    if (auto res = tx->Exec(kInsertResult, volunteerID, *tourID, status, version, completedAt); !res) {
      return base::Fail(res.error());
    }
    return tx->Commit();
  }
  // A skip never undoes a completion of the same version.
  if (storedVersion == version && storedStatus == "completed" && status == "skipped") return tx->Commit();
  // A skip of another version does get here: with version 3 completed, a skip of version 4 leaves
  // the row skipped, at 4, with no time.
  if (auto res = tx->Exec(kUpdateResult, status, version, completedAt, volunteerID, *tourID); !res) {
    return base::Fail(res.error());
  }
  return tx->Commit();
}

}  // namespace foodbanks
