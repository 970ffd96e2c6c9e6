// The stored duplicate candidates: the matching columns kept in step with each household change,
// the one-query pre-filter, the recomputation of one household's pairs, and the live-household
// count behind the shared-address guard.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fiber.h"
#include "database/database.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/duplicate_db_helpers.h"
#include "householdOperations/familyDuplicates.h"
#include "observability/logging/logging.h"

namespace householdOperations {
namespace {

using dbhelpers::placeholders;
using dbhelpers::readerOr;

constexpr int kMySQLDeadlock = 1213;
constexpr std::chrono::seconds kFamilyCountTTL{300};

struct familyCountCacheEntry {
  int64_t count = 0;
  base::TimePoint cachedAt;
};
std::shared_mutex familyCountCacheMu;
std::map<int64_t, familyCountCacheEntry> familyCountCache;

logging::Context bgContext(int64_t fbID) { return logging::ContextWithFoodbankID(logging::Context::Background(), fbID); }

}  // namespace

// ---- the live-household count ----

constexpr std::string_view kCountLiveFamilies = "SELECT COUNT(*) FROM family WHERE fbID = ? AND deleted_at IS NULL";

base::Result<int64_t> liveFamilyCountForFoodbank(dbQuerier* q, int64_t fbID) {
  {
    std::shared_lock lock(familyCountCacheMu);
    if (auto it = familyCountCache.find(fbID);
        it != familyCountCache.end() && base::Now() - it->second.cachedAt < kFamilyCountTTL) {
      return it->second.count;
    }
  }
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  if (auto st = (*reader)->QueryRow(kCountLiveFamilies, fbID).Scan(n); !st) return base::Fail(st.error());
  std::unique_lock lock(familyCountCacheMu);
  familyCountCache[fbID] = familyCountCacheEntry{n, base::Now()};
  return n;
}

void invalidateLiveFamilyCountCache(int64_t fbID) {
  std::unique_lock lock(familyCountCacheMu);
  familyCountCache.erase(fbID);
}

constexpr std::string_view kCountSharedAddress =
    "SELECT COUNT(*) FROM family WHERE fbID = ? AND deleted_at IS NULL AND addressNormalized = ?";

addressFrequencyResult addressIsTooCommonToMatch(dbQuerier* q, int64_t fbID, std::string_view addressNormalized) {
  addressFrequencyResult out;
  if (addressNormalized.empty()) return out;
  auto reader = readerOr(q);
  if (!reader) {
    out.err = reader.error();
    return out;
  }
  int64_t sharing = 0;
  if (auto st = (*reader)->QueryRow(kCountSharedAddress, fbID, addressNormalized).Scan(sharing); !st) {
    out.err = st.error();
    return out;
  }
  out.value.sharing = sharing;
  auto live = liveFamilyCountForFoodbank(q, fbID);
  if (!live) {
    out.err = live.error();
    return out;
  }
  out.value.tooCommon = sharing > sharedAddressLimit(*live);
  return out;
}

// ---- keeping the matching columns in step ----

// The household's row is locked with the read the keys come from: a sync in a transaction of its
// own (a rescan, an import) that waits on an edit then reads the edit's names, where a plain read
// would have fixed the old ones and written their keys over the edit's. A save holds the row already.
constexpr std::string_view kSelectFamilyNames = "SELECT LastName, Address FROM family WHERE id = ? FOR UPDATE";
constexpr std::string_view kUpdateFamilyKeys =
    "UPDATE family SET lastNameNormalized = ?, lastNameSoundex = ?, addressNormalized = ? WHERE id = ?";

base::Status syncFamilyNormalizedColumns_DB(database::Tx& tx, int64_t familyID) {
  std::string lastName, address;
  if (auto st = tx.QueryRow(kSelectFamilyNames, familyID).Scan(lastName, address); !st) return st;
  auto keys = normalizeFamilyKeys(lastName, address);
  auto r = tx.Exec(kUpdateFamilyKeys, keys.lastNameNormalized, keys.lastNameSoundex, keys.addressNormalized, familyID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Soft-deleted members too: their keys must be current when they are restored.
constexpr std::string_view kSelectMemberNames = "SELECT id, FirstName FROM members WHERE FamilyID = ?";
constexpr std::string_view kUpdateMemberKey = "UPDATE members SET firstNameNormalized = ? WHERE id = ?";

base::Status syncMembersNormalizedColumnsForFamily_DB(database::Tx& tx, int64_t familyID) {
  auto rows = tx.Query(kSelectMemberNames, familyID);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<int64_t, std::string>> members;
  while (rows->Next()) {
    int64_t id = 0;
    std::string first;
    if (auto st = rows->Scan(id, first); !st) return st;
    members.emplace_back(id, std::move(first));
  }
  for (const auto& [id, first] : members) {
    if (auto r = tx.Exec(kUpdateMemberKey, stripToLetters(first), id); !r) return base::Fail(r.error());
  }
  return {};
}

base::Status syncNormalizedColumnsForFamily_DB(database::Tx& tx, int64_t familyID) {
  if (auto st = syncFamilyNormalizedColumns_DB(tx, familyID); !st) return st;
  return syncMembersNormalizedColumnsForFamily_DB(tx, familyID);
}

base::Status syncNormalizedColumnsForFamilyInOwnTx(int64_t familyID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  if (auto st = syncNormalizedColumnsForFamily_DB(*tx, familyID); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

namespace {

// Statement sizes of the pair writes: a look-alike household has a pair with each of its look-
// alikes, and one statement per pair made a recomputation cost a round trip per pair.
constexpr size_t kPairRowsPerStatement = 500;
constexpr size_t kPairIDsPerStatement = 1000;

// The food bank's lock row, taken (and made on first use) as the first statement of every
// transaction that writes its pairs: writers of one food bank follow each other on every instance,
// and the plain reads after it see what the previous one committed, which a snapshot fixed before
// the wait would not. The version it moves tells readers that the pairs may have changed.
constexpr std::string_view kLockPairsOfFoodbank =
    "INSERT INTO family_duplicate_recompute_lock (fbID, version) VALUES (?, 1) "
    "ON DUPLICATE KEY UPDATE version = version + 1";


}  // namespace

base::Status lockDuplicatePairsOfFoodbank(database::Tx& tx, int64_t fbID) {
  if (auto r = tx.Exec(kLockPairsOfFoodbank, fbID); !r) return base::Fail(r.error());
  return {};
}

namespace {

struct storedPair {
  int64_t id = 0;
  int64_t other = 0;
  int64_t fbID = 0;
};

// A locking read sees the latest committed pairs; a plain one those of the transaction's snapshot,
// which is fresh only where the food bank's lock row came first.
base::Result<std::vector<storedPair>> storedPairsOfFamily(database::Tx& tx, int64_t familyID, bool locking = false) {
  std::vector<storedPair> out;
  for (std::string_view side : {"familyA", "familyB"}) {
    const std::string sql = fmt::format("SELECT id, {}, fbID FROM family_duplicate_candidates WHERE {} = ?{}",
                                        side == "familyA" ? "familyB" : "familyA", side, locking ? " FOR UPDATE" : "");
    auto rows = tx.Query(sql, familyID);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      storedPair p;
      if (auto st = rows->Scan(p.id, p.other, p.fbID); !st) return base::Fail(st.error());
      out.push_back(p);
    }
  }
  return out;
}

// By primary key, in ascending order, so that the delete locks only those rows and two writers
// take them in the same order.
base::Status deletePairIDs(database::Tx& tx, std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  for (size_t at = 0; at < ids.size(); at += kPairIDsPerStatement) {
    const size_t n = std::min(kPairIDsPerStatement, ids.size() - at);
    database::Args args;
    args.reserve(n);
    for (size_t i = at; i < at + n; ++i) args.emplace_back(ids[i]);
    auto r = tx.Exec(fmt::format("DELETE FROM family_duplicate_candidates WHERE id IN ({})", placeholders(n)), args);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace

base::Status deleteDuplicateCandidatesForFamily_DB(database::Tx& tx, int64_t familyID) {
  auto stored = storedPairsOfFamily(tx, familyID);
  if (!stored) return base::Fail(stored.error());
  if (stored->empty()) return {};
  // Each food bank's lock row first, in order, as every writer of pairs takes it.
  std::set<int64_t> foodbanks;
  for (const auto& p : *stored) foodbanks.insert(p.fbID);
  for (int64_t fb : foodbanks) {
    if (auto st = lockDuplicatePairsOfFoodbank(tx, fb); !st) return st;
  }
  // Read again under the lock, and as committed: a writer that held it may have changed them.
  stored = storedPairsOfFamily(tx, familyID, /*locking=*/true);
  if (!stored) return base::Fail(stored.error());
  std::vector<int64_t> ids;
  ids.reserve(stored->size());
  for (const auto& p : *stored) ids.push_back(p.id);
  return deletePairIDs(tx, std::move(ids));
}

// ---- reading candidates ----

constexpr std::string_view kCountLiveFamilyInFB =
    "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ? AND deleted_at IS NULL";

base::Result<bool> familyIsLiveInFoodbank_DB(dbQuerier* q, int64_t fbID, int64_t familyID) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  if (auto st = (*reader)->QueryRow(kCountLiveFamilyInFB, familyID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

namespace {

// A live member's part of its household's keys: a non-empty first name, an external id trimmed.
void addMemberKeys(DuplicateCandidateFamily& f, std::optional<std::string> first,
                   const std::optional<std::string>& external) {
  if (first && !first->empty()) f.MemberFirstNamesNormalized.push_back(std::move(*first));
  if (external) {
    auto trimmed = compactStrings({*external});
    if (!trimmed.empty()) f.MemberExternalIDs.push_back(std::move(trimmed.front()));
  }
}

// The household being recomputed, read in the transaction with its live members in one statement;
// none when it is missing, deleted or of another food bank (the live check and the subject's load).
constexpr std::string_view kRecomputeSubject =
    "SELECT f.fbID, f.deleted_at, f.FamilySize, f.lastNameNormalized, f.lastNameSoundex, f.addressNormalized, "
    "m.firstNameNormalized, m.external_id FROM family f LEFT JOIN members m ON m.FamilyID = f.id AND "
    "m.deleted_at IS NULL WHERE f.id = ?";

base::Result<std::optional<DuplicateCandidateFamily>> loadLiveRecomputeSubject(database::Tx& tx, int64_t fbID,
                                                                               int64_t familyID) {
  auto rows = tx.Query(kRecomputeSubject, familyID);
  if (!rows) return base::Fail(rows.error());
  std::optional<DuplicateCandidateFamily> out;
  bool live = false;
  while (rows->Next()) {
    int64_t rowFB = 0, size = 0;
    std::optional<int64_t> deletedAt;
    std::optional<std::string> last, soundex, address, first, external;
    if (auto st = rows->Scan(rowFB, deletedAt, size, last, soundex, address, first, external); !st) {
      return base::Fail(st.error());
    }
    if (!out) {
      live = rowFB == fbID && !deletedAt;
      out.emplace();
      out->FamilyID = familyID;
      out->FBID = rowFB;
      out->FamilySize = size;
      out->Computed = last && soundex && address;
      out->LastNameNormalized = std::move(last).value_or("");
      out->LastNameSoundex = std::move(soundex).value_or("");
      out->AddressNormalized = std::move(address).value_or("");
    }
    addMemberKeys(*out, std::move(first), external);
  }
  if (!live) return std::optional<DuplicateCandidateFamily>{};
  return out;
}

}  // namespace

base::Result<std::map<int64_t, DuplicateCandidateFamily>> loadDuplicateCandidateFamilies_DB(
    dbQuerier* q, const std::vector<int64_t>& familyIDs) {
  std::map<int64_t, DuplicateCandidateFamily> out;
  if (familyIDs.empty()) return out;
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  // In batches of ids: a household's members all come from its own batch.
  auto batched = database::ForEachIDBatch(familyIDs, [&](std::span<const int64_t> batch) -> base::Status {
    const std::string in = placeholders(batch.size());
    const database::Args args(batch.begin(), batch.end());
    auto rows = (*reader)->Query(
        fmt::format("SELECT id, fbID, FamilySize, lastNameNormalized, lastNameSoundex, addressNormalized "
                    "FROM family WHERE id IN ({})",
                    in),
        args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      DuplicateCandidateFamily f;
      std::optional<std::string> last, soundex, address;
      if (auto st = rows->Scan(f.FamilyID, f.FBID, f.FamilySize, last, soundex, address); !st) return base::Fail(st.error());
      f.Computed = last && soundex && address;
      f.LastNameNormalized = last.value_or("");
      f.LastNameSoundex = soundex.value_or("");
      f.AddressNormalized = address.value_or("");
      out.emplace(f.FamilyID, std::move(f));
    }

    auto members = (*reader)->Query(
        fmt::format("SELECT FamilyID, firstNameNormalized, external_id FROM members "
                    "WHERE FamilyID IN ({}) AND deleted_at IS NULL",
                    in),
        args);
    if (!members) return base::Fail(members.error());
    while (members->Next()) {
      int64_t familyID = 0;
      std::optional<std::string> first, external;
      if (auto st = members->Scan(familyID, first, external); !st) return base::Fail(st.error());
      auto it = out.find(familyID);
      if (it == out.end()) continue;
      addMemberKeys(it->second, std::move(first), external);
    }
    return {};
  });
  if (!batched) return base::Fail(batched.error());
  return out;
}

namespace {

// The columns of a pre-filtered household: its keys, and for a row found through a shared first
// name that member's normalised first name (NULL on the other branches).
constexpr std::string_view kCandidateColumns =
    "f.id, f.FamilySize, f.lastNameNormalized, f.lastNameSoundex, f.addressNormalized";

// The address lengths (in code points) that can still be similar to one of `length`: the edit
// distance is at least the difference of the lengths, so one further than 15% of the longer length
// away cannot reach the threshold. One either side for rounding.
std::pair<int64_t, int64_t> similarAddressLengths(int64_t length) {
  return {static_cast<int64_t>(std::floor(static_cast<double>(length) * 0.85)) - 1,
          static_cast<int64_t>(std::ceil(static_cast<double>(length) / 0.85)) + 1};
}

database::Args distinctArgs(const std::vector<std::string>& values) {
  database::Args out;
  std::set<std::string_view> seen;
  for (const auto& v : values) {
    if (seen.insert(v).second) out.emplace_back(v);
  }
  return out;
}

// Appends one candidate row to the list (once per household, in the order first seen) and a shared
// first name to its household.
base::Status readCandidateRow(database::Rows& rows, std::vector<DuplicateCandidateFamily>& out,
                              std::unordered_map<int64_t, size_t>& slots, int64_t fbID) {
  int64_t id = 0, size = 0;
  std::optional<std::string> last, soundex, address, sharedName;
  if (auto st = rows.Scan(id, size, last, soundex, address, sharedName); !st) return st;
  auto [slot, added] = slots.try_emplace(id, out.size());
  if (added) {
    DuplicateCandidateFamily& f = out.emplace_back();
    f.FamilyID = id;
    f.FBID = fbID;
    f.FamilySize = size;
    f.Computed = last && soundex && address;
    f.LastNameNormalized = std::move(last).value_or("");
    f.LastNameSoundex = std::move(soundex).value_or("");
    f.AddressNormalized = std::move(address).value_or("");
  }
  if (sharedName && !sharedName->empty()) out[slot->second].MemberFirstNamesNormalized.push_back(std::move(*sharedName));
  return {};
}

}  // namespace

// One statement: a UNION ALL of a branch per key of the subject (repeats are folded here).
// A last name (3 points) or a Soundex code (2) alone is short of the 5 a match needs; what else a
// household found only through them can agree on is a similar address (2) and, for the Soundex
// code of another last name, a size within one (1), since an equal address, shared first names and
// shared external ids have branches of their own. So those two branches ask for an address length
// that can be similar and that size, and are left out when the subject has no address. With external
// ids on the subject they stay whole: a stored id matches after trimming, which the id branch's
// equality does not see.
base::Result<std::vector<DuplicateCandidateFamily>> findDuplicatePreFilterCandidates_DB(
    dbQuerier* q, int64_t excludedID, const DuplicateCandidateFamily& subject) {
  const std::string familyBranch =
      fmt::format("SELECT {}, NULL FROM family f WHERE f.fbID = ? AND f.deleted_at IS NULL AND f.id <> ? AND ",
                  kCandidateColumns);
  auto memberBranch = [](std::string_view memberColumn) {
    return fmt::format(
        "SELECT {}, {} FROM family f JOIN members m ON m.FamilyID = f.id AND m.deleted_at IS NULL "
        "WHERE f.fbID = ? AND f.deleted_at IS NULL AND f.id <> ? AND ",
        kCandidateColumns, memberColumn);
  };
  std::vector<std::string> branches;
  database::Args args;
  auto branch = [&](std::string head, std::string_view condition, const database::Args& values) {
    branches.push_back(std::move(head).append(condition));
    args.emplace_back(subject.FBID);
    args.emplace_back(excludedID);
    args.insert(args.end(), values.begin(), values.end());
  };
  const bool narrow = subject.MemberExternalIDs.empty();
  const bool hasAddress = !subject.AddressNormalized.empty();
  const auto [shortest, longest] = similarAddressLengths(codePointCount(subject.AddressNormalized));
  constexpr std::string_view kSimilarLength = " AND CHAR_LENGTH(f.addressNormalized) BETWEEN ? AND ?";
  if (!subject.LastNameNormalized.empty() && (!narrow || hasAddress)) {
    if (narrow) {
      branch(familyBranch, fmt::format("f.lastNameNormalized = ?{}", kSimilarLength),
             {subject.LastNameNormalized, shortest, longest});
    } else {
      branch(familyBranch, "f.lastNameNormalized = ?", {subject.LastNameNormalized});
    }
  }
  if (!subject.LastNameSoundex.empty() && (!narrow || hasAddress)) {
    if (narrow) {
      const int64_t size = subject.FamilySize;
      const int64_t smaller = size > std::numeric_limits<int64_t>::min() ? size - 1 : size;
      const int64_t larger = size < std::numeric_limits<int64_t>::max() ? size + 1 : size;
      branch(familyBranch,
             fmt::format("f.lastNameSoundex = ? AND f.lastNameNormalized <> ? AND f.FamilySize BETWEEN ? AND ?{}",
                         kSimilarLength),
             {subject.LastNameSoundex, subject.LastNameNormalized, smaller, larger, shortest, longest});
    } else {
      branch(familyBranch, "f.lastNameSoundex = ?", {subject.LastNameSoundex});
    }
  }
  if (hasAddress) branch(familyBranch, "f.addressNormalized = ?", {subject.AddressNormalized});
  if (auto names = distinctArgs(subject.MemberFirstNamesNormalized); !names.empty()) {
    branch(memberBranch("m.firstNameNormalized"),
           fmt::format("m.firstNameNormalized IN ({})", placeholders(names.size())), names);
  }
  if (auto ids = distinctArgs(subject.MemberExternalIDs); !ids.empty()) {
    branch(memberBranch("NULL"), fmt::format("m.external_id IN ({})", placeholders(ids.size())), ids);
  }
  std::vector<DuplicateCandidateFamily> out;
  if (branches.empty()) return out;
  std::string sql;
  for (const auto& b : branches) sql.append(sql.empty() ? "" : " UNION ALL ").append(b);
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  auto rows = (*reader)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<int64_t, size_t> slots;
  out.reserve(512);
  slots.reserve(512);
  while (rows->Next()) {
    if (auto st = readCandidateRow(*rows, out, slots, subject.FBID); !st) return base::Fail(st.error());
  }
  return out;
}

namespace {

// Every live member of the candidates, for a subject with external ids: the ids are compared after
// trimming, and each candidate's own first names replace the shared ones the pre-filter found.
base::Status loadAllCandidateMembers(dbQuerier* q, std::vector<DuplicateCandidateFamily>& candidates) {
  std::vector<int64_t> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.FamilyID);
  auto loaded = loadDuplicateCandidateFamilies_DB(q, ids);
  if (!loaded) return base::Fail(loaded.error());
  std::erase_if(candidates, [&](DuplicateCandidateFamily& c) {
    auto it = loaded->find(c.FamilyID);
    if (it == loaded->end()) return true;  // gone since the pre-filter
    c.MemberFirstNamesNormalized = std::move(it->second.MemberFirstNamesNormalized);
    c.MemberExternalIDs = std::move(it->second.MemberExternalIDs);
    return false;
  });
  return {};
}

}  // namespace

base::Result<std::vector<DuplicateMatch>> scoreFamilyAgainstCandidates(dbQuerier* q, int64_t excludedID,
                                                                       DuplicateCandidateFamily subject) {
  auto freq = addressIsTooCommonToMatch(q, subject.FBID, subject.AddressNormalized);
  const auto ctx = bgContext(subject.FBID);
  if (freq.err) {
    logging::Warn(ctx, "Could not evaluate address frequency guard; scoring with address enabled", "module",
                  "familyDuplicates", "foodbank_id", subject.FBID, "family_id", subject.FamilyID, "error", *freq.err);
  } else if (freq.value.tooCommon) {
    logging::Info(ctx, "Ignoring over-common address for duplicate matching", "module", "familyDuplicates",
                  "foodbank_id", subject.FBID, "family_id", subject.FamilyID, "families_sharing_address",
                  freq.value.sharing);
    subject.AddressNormalized.clear();
  }
  std::vector<DuplicateMatch> out;
  // A household without its keys matches nothing.
  if (!subject.Computed) return out;
  auto candidates = findDuplicatePreFilterCandidates_DB(q, excludedID, subject);
  if (!candidates) return base::Fail(candidates.error());
  if (candidates->empty()) return out;
  // Without external ids on the subject, only a candidate's first names that the subject shares
  // count, and the pre-filter has read those.
  if (!subject.MemberExternalIDs.empty()) {
    if (auto st = loadAllCandidateMembers(q, *candidates); !st) return base::Fail(st.error());
  }
  pairScorer scorer(subject);
  for (const auto& candidate : *candidates) {
    auto s = scorer.score(candidate);
    if (s.match) out.push_back(DuplicateMatch{candidate.FamilyID, s.score, std::move(s.rules)});
  }
  return out;
}

// ---- storing pairs ----

// computedAt is the time of the pair's last write: the column default fills it on insert, and a
// rewrite by a later recomputation sets it again.
constexpr std::string_view kUpsertCandidateHead =
    "INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) VALUES ";
constexpr std::string_view kUpsertCandidateTail =
    " ON DUPLICATE KEY UPDATE score = VALUES(score), matchedRules = VALUES(matchedRules), fbID = VALUES(fbID), "
    "computedAt = CURRENT_TIMESTAMP";

base::Status upsertDuplicateCandidate_DB(database::Tx& tx, int64_t fbID, int64_t familyA, int64_t familyB,
                                         int64_t score, const std::string& matchedRules) {
  const std::string sql = fmt::format("{}(?, ?, ?, ?, ?){}", kUpsertCandidateHead, kUpsertCandidateTail);
  if (auto r = tx.Exec(sql, fbID, std::min(familyA, familyB), std::max(familyA, familyB), score, matchedRules); !r) {
    return base::Fail(r.error());
  }
  return {};
}

namespace {

struct pairRow {
  int64_t familyA = 0;
  int64_t familyB = 0;
  int64_t score = 0;
  std::string rules;
};

// The pairs in key order (two writers then take their rows in the same order), a few hundred
// rows a statement.
base::Status upsertPairRows(database::Tx& tx, int64_t fbID, std::vector<pairRow> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const pairRow& x, const pairRow& y) { return std::tie(x.familyA, x.familyB) < std::tie(y.familyA, y.familyB); });
  for (size_t at = 0; at < rows.size(); at += kPairRowsPerStatement) {
    const size_t n = std::min(kPairRowsPerStatement, rows.size() - at);
    std::string sql(kUpsertCandidateHead);
    database::Args args;
    args.reserve(n * 5);
    for (size_t i = at; i < at + n; ++i) {
      sql.append(i == at ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)");
      args.emplace_back(fbID);
      args.emplace_back(rows[i].familyA);
      args.emplace_back(rows[i].familyB);
      args.emplace_back(rows[i].score);
      args.emplace_back(rows[i].rules);
    }
    sql.append(kUpsertCandidateTail);
    if (auto r = tx.Exec(sql, args); !r) return base::Fail(r.error());
  }
  return {};
}

// Recomputations of one food bank on this instance wait for each other here, holding no
// connection: waiting on the lock row instead held a connection each, and past the pool's size or
// its time limit they failed. The entries live as long as the process (one per food bank).
base::fiber::Mutex& recomputeMutexOf(int64_t fbID) {
  static std::mutex mu;
  static std::unordered_map<int64_t, std::unique_ptr<base::fiber::Mutex>> byFoodbank;
  std::lock_guard lock(mu);
  auto& slot = byFoodbank[fbID];
  if (!slot) slot = std::make_unique<base::fiber::Mutex>();
  return *slot;
}

}  // namespace

// The Part's delete-then-insert as a difference: the pairs that no longer match (or are stored
// under another food bank) are deleted, every matching pair is written. The rows that remain are
// the same, each written by this recomputation.
base::Status recomputeDuplicateCandidatesOnce(int64_t fbID, int64_t familyID) {
  std::lock_guard serial(recomputeMutexOf(fbID));
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](const base::Error& e) -> base::Status {
    (void)tx->Rollback();
    return base::Fail(e);
  };
  if (auto st = lockDuplicatePairsOfFoodbank(*tx, fbID); !st) return fail(st.error());
  auto stored = storedPairsOfFamily(*tx, familyID);
  if (!stored) return fail(stored.error());
  // Not live in the food bank: it now has no pairs.
  auto subject = loadLiveRecomputeSubject(*tx, fbID, familyID);
  if (!subject) return fail(subject.error());
  std::vector<DuplicateMatch> matches;
  if (*subject) {
    auto scored = scoreFamilyAgainstCandidates(&*tx, familyID, **subject);
    if (!scored) return fail(scored.error());
    matches = std::move(*scored);
  }
  std::unordered_map<int64_t, size_t> matched;
  matched.reserve(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) matched.emplace(matches[i].OtherFamilyID, i);
  std::vector<int64_t> gone;
  for (const auto& p : *stored) {
    // A pair stored under another food bank is written anew rather than moved in place.
    if (!matched.contains(p.other) || p.fbID != fbID) gone.push_back(p.id);
  }
  if (auto st = deletePairIDs(*tx, std::move(gone)); !st) return fail(st.error());
  std::vector<pairRow> rows;
  rows.reserve(matches.size());
  for (const auto& m : matches) {
    auto rules = encodeMatchedRules(m.MatchedRules);
    if (!rules) return fail(rules.error());
    rows.push_back(pairRow{std::min(familyID, m.OtherFamilyID), std::max(familyID, m.OtherFamilyID), m.Score,
                           std::move(*rules)});
  }
  if (auto st = upsertPairRows(*tx, fbID, std::move(rows)); !st) return fail(st.error());
  return tx->Commit();
}

namespace {

constexpr int kMySQLLockWaitTimeout = 1205;
constexpr int kMySQLStatementTimeout = 1969;
constexpr int kMySQLServerGone = 2006;
constexpr int kMySQLServerLost = 2013;
constexpr int kTransientRetries = 2;

// A failure that a later attempt can get past: a lock held too long elsewhere, or a statement cut
// off by a time limit. Each attempt rolls back whole, so a repeat writes nothing twice.
bool transientRecomputeError(const base::Error& e) {
  if (!e.Is("mysql")) return false;
  return e.code == kMySQLLockWaitTimeout || e.code == kMySQLStatementTimeout || e.code == kMySQLServerGone ||
         e.code == kMySQLServerLost;
}

}  // namespace

base::Status RecomputeDuplicateCandidatesForFamily(int64_t fbID, int64_t familyID) {
  auto st = recomputeDuplicateCandidatesOnce(fbID, familyID);
  if (!st && st.error().code == kMySQLDeadlock) {
    logging::Warn(bgContext(fbID), "Retrying duplicate candidate recompute after deadlock", "module",
                  "familyDuplicates", "foodbank_id", fbID, "family_id", familyID);
    return recomputeDuplicateCandidatesOnce(fbID, familyID);
  }
  // A recomputation that is dropped leaves the household's pairs stale until its next change.
  for (int attempt = 0; attempt < kTransientRetries && !st && transientRecomputeError(st.error()); ++attempt) {
    logging::Warn(bgContext(fbID), "Retrying duplicate candidate recompute after a transient failure", "module",
                  "familyDuplicates", "foodbank_id", fbID, "family_id", familyID, "error", st.error());
    st = recomputeDuplicateCandidatesOnce(fbID, familyID);
  }
  return st;
}

void recomputeDuplicateCandidatesForFamilies(int64_t fbID, const std::vector<int64_t>& familyIDs) {
  for (int64_t id : familyIDs) {
    if (auto st = RecomputeDuplicateCandidatesForFamily(fbID, id); !st) {
      logging::Error(bgContext(fbID), "Error recomputing duplicate candidates", "module", "familyDuplicates",
                     "foodbank_id", fbID, "family_id", id, "error", st.error());
    }
  }
}

constexpr std::string_view kLiveFamilyIDs =
    "SELECT id FROM family WHERE fbID = ? AND deleted_at IS NULL ORDER BY id ASC";

base::Result<std::vector<int64_t>> getLiveFamilyIDsForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kLiveFamilyIDs, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
    out.push_back(id);
  }
  return out;
}

}  // namespace householdOperations
