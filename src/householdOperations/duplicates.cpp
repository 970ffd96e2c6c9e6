// The start-up backfill of the matching columns (shared between instances through SKIP LOCKED) and
// the full rescan of one food bank, one at a time across the cluster.
#include "householdOperations/duplicates.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/background.h"
#include "base/random.h"
#include "core/locks.h"
#include "core/redis.h"
#include "database/database.h"
#include "householdOperations/familyDuplicates.h"

namespace householdOperations {
namespace {

constexpr int64_t kBackfillBatch = 500;
constexpr int64_t kProgressEvery = 5000;
// Must equal the LIMIT in kDeleteCandidatesPass. A pass that deletes fewer rows than this is taken
// for the last one, so a larger value here would end the deletion after the first pass.
constexpr int64_t kCandidateDeletePass = 5000;
// Thirty minutes. The expiry frees the food bank when a holder dies without releasing its lock.
constexpr std::chrono::seconds kRescanLockTTL{1800};
constexpr std::string_view kRescanLockPrefix = "foodbank:duplicateRescan:";

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// NULL marks a key that has not been computed yet. Both probes use the same conditions as the
// batch queries below, so what is reported as pending is what a batch can pick up.
constexpr std::string_view kPendingMember =
    "SELECT id FROM members WHERE firstNameNormalized IS NULL AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kPendingFamily =
    "SELECT id FROM family WHERE lastNameNormalized IS NULL AND deleted_at IS NULL LIMIT 1";

// Two one-row probes decide whether the backfill has work; the second runs only when no member is
// pending.
base::Result<bool> duplicateBackfillPending() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  for (auto sql : {kPendingMember, kPendingFamily}) {
    auto rows = (*db)->Query(sql);
    if (!rows) return base::Fail(rows.error());
    if (rows->Next()) return true;
  }
  return false;
}

// SKIP LOCKED lets instances starting together split the pending rows.
constexpr std::string_view kMemberBatch =
    "SELECT id, FirstName FROM members WHERE firstNameNormalized IS NULL AND deleted_at IS NULL "
    "LIMIT 500 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kBackfillMemberKey = "UPDATE members SET firstNameNormalized = ? WHERE id = ?";

// Handles one batch in one transaction: lock up to 500 pending rows, compute their keys, write
// them, commit. It returns the number of rows, and 0 means that no pending row could be locked.
base::Result<int64_t> backfillMemberBatch() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto rows = tx->Query(kMemberBatch);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<int64_t, std::string>> batch;
  // The rows are collected first, so that the updates on the same transaction start after the
  // result has been read to its end.
  while (rows->Next()) {
    int64_t id = 0;
    std::string first;
    if (auto st = rows->Scan(id, first); !st) return base::Fail(st.error());
    batch.emplace_back(id, std::move(first));
  }
  for (const auto& [id, first] : batch) {
    if (auto r = tx->Exec(kBackfillMemberKey, stripToLetters(first), id); !r) return base::Fail(r.error());
  }
  // The commit releases the row locks and makes the new keys visible. The rows then no longer
  // satisfy the IS NULL condition, which is what moves the next batch forward.
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return static_cast<int64_t>(batch.size());
}

constexpr std::string_view kFamilyBatch =
    "SELECT id, fbID, LastName, Address FROM family WHERE lastNameNormalized IS NULL AND deleted_at IS NULL "
    "LIMIT 500 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kBackfillFamilyKeys =
    "UPDATE family SET lastNameNormalized = ?, lastNameSoundex = ?, addressNormalized = ? WHERE id = ?";

// Works like backfillMemberBatch, but also collects the food banks of the rows, which are the ones
// to rescan later. The last name's key alone marks a household as pending, so all three keys go
// into one UPDATE; written separately, a household could look finished without its address key.
base::Result<familyBackfill> backfillFamilyBatch() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto rows = tx->Query(kFamilyBatch);
  if (!rows) return base::Fail(rows.error());
  struct row {
    int64_t id = 0, fbID = 0;
    std::string lastName, address;
  };
  std::vector<row> batch;
  while (rows->Next()) {
    row r;
    if (auto st = rows->Scan(r.id, r.fbID, r.lastName, r.address); !st) return base::Fail(st.error());
    batch.push_back(std::move(r));
  }
  familyBackfill out;
  for (const auto& r : batch) {
    auto keys = normalizeFamilyKeys(r.lastName, r.address);
    if (auto e = tx->Exec(kBackfillFamilyKeys, keys.lastNameNormalized, keys.lastNameSoundex, keys.addressNormalized, r.id);
        !e) {
      return base::Fail(e.error());
    }
    out.foodbanks.insert(r.fbID);
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  // Counts households, not food banks: 500 rows from three food banks give a count of 500 and a
  // set of three.
  out.count = static_cast<int64_t>(batch.size());
  return out;
}

base::Result<int64_t> backfillMemberFirstNames(const logging::Context& ctx) {
  int64_t total = 0;
  for (;;) {
    auto n = backfillMemberBatch();
    if (!n) return base::Fail(n.error());
    // An empty batch ends the loop. Pending rows may still exist at that point, but then another
    // transaction holds them locked, and SKIP LOCKED passed over them.
    if (*n == 0) return total;
    total += *n;
    if (total % kProgressEvery == 0) {
      logging::Info(ctx, "Duplicate detection backfill: members in progress", "module", "familyDuplicates",
                    "members_backfilled", total);
    }
  }
}

base::Result<familyBackfill> backfillFamilyKeys(const logging::Context& ctx) {
  familyBackfill total;
  for (;;) {
    auto b = backfillFamilyBatch();
    if (!b) return base::Fail(b.error());
    if (b->count == 0) return total;
    total.count += b->count;
    // The set merges repeats across batches, so a food bank whose households are spread over many
    // batches is rescanned once.
    total.foodbanks.insert(b->foodbanks.begin(), b->foodbanks.end());
    if (total.count % kProgressEvery == 0) {
      logging::Info(ctx, "Duplicate detection backfill: families in progress", "module", "familyDuplicates",
                    "families_backfilled", total.count);
    }
  }
}

// Fills the members' keys, then the households', and rescans after both, because scoring compares
// first names as well as last names and addresses. An error while filling ends the run before any
// rescan. The food banks rescanned are those that had a household filled in this run.
base::Status runDuplicateDetectionBackfill(const logging::Context& ctx) {
  auto pending = duplicateBackfillPending();
  if (!pending) return base::Fail(pending.error());
  if (!*pending) {
    logging::Info(ctx, "Duplicate detection backfill: nothing to do", "module", "familyDuplicates");
    return {};
  }
  logging::Info(ctx, "Duplicate detection backfill starting", "module", "familyDuplicates");
  const auto start = std::chrono::steady_clock::now();
  auto members = backfillMemberFirstNames(ctx);
  if (!members) return base::Fail(members.error());
  auto families = backfillFamilyKeys(ctx);
  if (!families) return base::Fail(families.error());
  logging::Info(ctx, "Duplicate detection backfill: normalization complete", "module", "familyDuplicates",
                "members_backfilled", *members, "families_backfilled", families->count, "foodbanks_touched",
                static_cast<int64_t>(families->foodbanks.size()), "elapsed_ms", elapsedMs(start));
  // A rescan that fails or is already running elsewhere is logged and the loop moves on, so one
  // food bank cannot hold up the others. The function still returns success in that case.
  for (int64_t fbID : families->foodbanks) {
    auto done = rescanFoodbankDuplicatesLocked(ctx, fbID);
    if (!done) {
      logging::Error(ctx, "Duplicate detection backfill: rescan failed for foodbank", "module", "familyDuplicates",
                     "foodbank_id", fbID, "error", done.error());
    } else if (!*done) {
      logging::Info(ctx, "Duplicate detection backfill: rescan already running on another pod", "module",
                    "familyDuplicates", "foodbank_id", fbID);
    }
  }
  logging::Info(ctx, "Duplicate detection backfill finished", "module", "familyDuplicates", "elapsed_ms",
                elapsedMs(start));
  return {};
}

void StartDuplicateDetectionBackfill() {
  base::Go("duplicate-backfill", [] {
    // No request stands behind this task, hence the background context; the status has no caller
    // to go to and ends in the log.
    const auto ctx = logging::Context::Background();
    if (auto st = runDuplicateDetectionBackfill(ctx); !st) {
      logging::Error(ctx, "Duplicate detection backfill failed; a foodbank rescan will repair it", "module",
                     "familyDuplicates", "error", st.error());
    }
  });
}

// ---- the rescan lock ----

base::Result<rescanLock> acquireDuplicateRescanLock(int64_t fbID) {
  // The lock is per food bank: id 42 gives the key "foodbank:duplicateRescan:42", so rescans of
  // different food banks do not block each other. A lock held elsewhere is not an error; it comes
  // back with acquired false, which callers must check before working.
  rescanLock lock;
  lock.key = fmt::format("{}{}", kRescanLockPrefix, fbID);
  // A fresh random value for each acquisition is passed back at release, which ties the release to
  // this holder rather than to the key alone.
  auto uuid = base::NewRandomUUID();
  if (!uuid) return base::Fail(uuid.error());
  lock.value = *uuid;
  auto taken = core::GetRedisLockWithValue(lock.key, kRescanLockTTL, lock.value);
  if (taken.err) return base::Fail(*taken.err);
  lock.acquired = taken.value;
  return lock;
}

void releaseDuplicateRescanLock(const logging::Context& ctx, const std::string& key, const std::string& value,
                                int64_t fbID) {
  // A failed release is only logged, since the rescan's own result is already settled. The lock
  // then stays until its TTL runs out.
  if (auto st = core::ReleaseRedisLockWithValue(key, ctx, core::GetRedis(), value); !st) {
    logging::Error(ctx, "Error releasing duplicate rescan lock", "module", "familyDuplicates", "foodbank_id", fbID,
                   "error", st.error());
  }
}

base::Result<bool> rescanFoodbankDuplicatesLocked(const logging::Context& ctx, int64_t fbID) {
  auto lock = acquireDuplicateRescanLock(fbID);
  if (!lock) return base::Fail(lock.error());
  if (!lock->acquired) return false;
  auto st = runFoodbankDuplicateRescan(ctx, fbID);
  // Released before the status is looked at, so that a failed rescan frees the food bank too.
  releaseDuplicateRescanLock(ctx, lock->key, lock->value, fbID);
  if (!st) return base::Fail(st.error());
  return true;
}

// Takes the lock in the caller's task, before starting the background one; that is how the caller
// learns at once whether a rescan is already running. True means started, not succeeded: a later
// failure shows up in the log alone.
base::Result<bool> RescanFoodbankDuplicates(const logging::Context&, int64_t fbID) {
  auto lock = acquireDuplicateRescanLock(fbID);
  if (!lock) return base::Fail(lock.error());
  if (!lock->acquired) return false;
  // The task owns the lock from here; it runs on a background context, not the request's.
  base::Go("duplicate-rescan", [fbID, key = lock->key, value = lock->value] {
    // The task works on its own copies of the key and value, because the local lock is gone once
    // the caller has returned.
    const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
    if (auto st = runFoodbankDuplicateRescan(ctx, fbID); !st) {
      logging::Error(ctx, "Duplicate rescan failed", "module", "familyDuplicates", "foodbank_id", fbID, "error",
                     st.error());
    }
    releaseDuplicateRescanLock(ctx, key, value, fbID);
  });
  return true;
}

// ---- the rescan ----

constexpr std::string_view kDeleteCandidatesPass = "DELETE FROM family_duplicate_candidates WHERE fbID = ? LIMIT 5000";
constexpr std::string_view kDeletePairCounts = "DELETE FROM family_duplicate_pair_counts WHERE fbID = ?";

base::Status deleteDuplicateCandidatesForFoodbank_DB(int64_t fbID) {
  // Passes of at most 5000 rows, so that no single delete locks a large range; each under the
  // food bank's lock row, as every writer of its pairs. A pass is a transaction of its own, run
  // again when a deadlock chose it (the pairs of the next food bank's writers share its index
  // gaps): the rescan would otherwise end there with its food bank's pairs half deleted.
  int64_t deleted = 0;
  // May run several times for one pass. It assigns the row count instead of adding to it, so a
  // retry replaces the figure of the attempt that was rolled back.
  const auto pass = [&](database::Tx& tx) -> base::Status {
    if (auto st = lockDuplicatePairsOfFoodbank(tx, fbID); !st) return st;
    auto r = tx.Exec(kDeleteCandidatesPass, fbID);
    if (!r) return base::Fail(r.error());
    deleted = r->rowsAffected;
    // The last pass leaves the food bank without pairs: its counts start again from nothing,
    // which also mends counts that drifted.
    if (deleted < kCandidateDeletePass) {
      if (auto d = tx.Exec(kDeletePairCounts, fbID); !d) return base::Fail(d.error());
    }
    return {};
  };
  for (;;) {
    if (auto st = database::retryTxOnLockErr([&] { return database::InTx(nullptr, pass); }); !st) return st;
    // With 12,000 pairs the passes delete 5000, 5000 and 2000 rows, and the third also clears the
    // counts. With exactly 10,000 a third pass deletes nothing and still has to run, since it is
    // the one that clears them.
    if (deleted < kCandidateDeletePass) return {};
  }
}

constexpr std::string_view kCountCandidatesOfFB = "SELECT COUNT(*) FROM family_duplicate_candidates WHERE fbID = ?";

base::Result<int64_t> countDuplicateCandidatesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountCandidatesOfFB, fbID).Scan(n); !st) return base::Fail(st.error());
  return n;
}

// Takes no lock itself; both callers hold the food bank's rescan lock around it. Every household's
// keys are refreshed before the first one is scored, because a household is compared with others
// whose columns must be current by then.
base::Status runFoodbankDuplicateRescan(const logging::Context& ctx, int64_t fbID) {
  const auto start = std::chrono::steady_clock::now();
  auto ids = getLiveFamilyIDsForFoodbank_DB(fbID);
  if (!ids) return base::Fail(ids.error());
  logging::Info(ctx, "Duplicate rescan starting", "module", "familyDuplicates", "foodbank_id", fbID, "families",
                static_cast<int64_t>(ids->size()));
  for (int64_t id : *ids) {
    // Each household gets its own transaction, so a failure costs that household its refresh and
    // leaves the rest untouched.
    if (auto st = syncNormalizedColumnsForFamilyInOwnTx(id); !st) {
      logging::Error(ctx, "Duplicate rescan: error normalizing family", "module", "familyDuplicates", "foodbank_id",
                     fbID, "family_id", id, "error", st.error());
    }
  }
  invalidateLiveFamilyCountCache(fbID);
  // Unlike an error on a single household, a failure here ends the rescan: scoring would otherwise
  // add new pairs to leftovers of the old ones.
  if (auto st = deleteDuplicateCandidatesForFoodbank_DB(fbID); !st) return st;
  int64_t scored = 0;
  // Goes through the list read at the start; households added since then are not in it.
  for (int64_t id : *ids) {
    if (auto st = RecomputeDuplicateCandidatesForFamily(fbID, id); !st) {
      logging::Error(ctx, "Duplicate rescan: error scoring family", "module", "familyDuplicates", "foodbank_id", fbID,
                     "family_id", id, "error", st.error());
    } else {
      ++scored;
    }
  }
  // The count serves the closing log line alone. If it fails, the rescan still succeeds and the
  // line shows 0 pairs.
  auto pairs = countDuplicateCandidatesForFoodbank_DB(fbID);
  if (!pairs) {
    logging::Warn(ctx, "Duplicate rescan: could not count resulting candidates", "module", "familyDuplicates",
                  "foodbank_id", fbID, "error", pairs.error());
  }
  logging::Info(ctx, "Duplicate rescan finished", "module", "familyDuplicates", "foodbank_id", fbID, "families_scored",
                scored, "candidate_pairs", pairs.value_or(0), "elapsed_ms", elapsedMs(start));
  return {};
}

}  // namespace householdOperations
