// The stored duplicate candidates: the matching columns kept in step with each household change,
// the one-query pre-filter, the recomputation of one household's pairs, and the live-household
// count behind the shared-address guard.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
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

// The pairs are found by a plain read and deleted by primary key, so that the delete locks only
// those rows and no ranges: recomputations of households that share pairs then rarely deadlock on
// each other's inserts.
constexpr std::string_view kCandidateIDsOfFamily =
    "SELECT id FROM family_duplicate_candidates WHERE familyA = ? UNION "
    "SELECT id FROM family_duplicate_candidates WHERE familyB = ? ORDER BY id";

base::Status deleteDuplicateCandidatesForFamily_DB(database::Tx& tx, int64_t familyID) {
  auto rows = tx.Query(kCandidateIDsOfFamily, familyID, familyID);
  if (!rows) return base::Fail(rows.error());
  database::Args ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return st;
    ids.emplace_back(id);
  }
  if (ids.empty()) return {};
  auto r = tx.Exec(fmt::format("DELETE FROM family_duplicate_candidates WHERE id IN ({})", placeholders(ids.size())), ids);
  if (!r) return base::Fail(r.error());
  return {};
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

// computedAt keeps the insert's time: the column default fills it and the update leaves it.
constexpr std::string_view kUpsertCandidate =
    "INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE score = VALUES(score), matchedRules = VALUES(matchedRules), fbID = VALUES(fbID)";

base::Status upsertDuplicateCandidate_DB(database::Tx& tx, int64_t fbID, int64_t familyA, int64_t familyB,
                                         int64_t score, const std::string& matchedRules) {
  if (auto r = tx.Exec(kUpsertCandidate, fbID, std::min(familyA, familyB), std::max(familyA, familyB), score,
                       matchedRules);
      !r) {
    return base::Fail(r.error());
  }
  return {};
}

// The food bank's lock row, taken (and made on first use) as the transaction's first statement:
// recomputations of one food bank follow each other, and the plain reads after it see what the
// previous one committed, which a snapshot fixed before the wait would not.
constexpr std::string_view kLockRecomputeOfFoodbank =
    "INSERT INTO family_duplicate_recompute_lock (fbID) VALUES (?) ON DUPLICATE KEY UPDATE fbID = fbID";

base::Status recomputeDuplicateCandidatesOnce(int64_t fbID, int64_t familyID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](const base::Error& e) -> base::Status {
    (void)tx->Rollback();
    return base::Fail(e);
  };
  if (auto r = tx->Exec(kLockRecomputeOfFoodbank, fbID); !r) return fail(r.error());
  if (auto st = deleteDuplicateCandidatesForFamily_DB(*tx, familyID); !st) return fail(st.error());
  // Not live in the food bank: it now has no pairs.
  auto subject = loadLiveRecomputeSubject(*tx, fbID, familyID);
  if (!subject) return fail(subject.error());
  if (!*subject) return tx->Commit();
  auto matches = scoreFamilyAgainstCandidates(&*tx, familyID, **subject);
  if (!matches) return fail(matches.error());
  for (const auto& m : *matches) {
    auto rules = encodeMatchedRules(m.MatchedRules);
    if (!rules) return fail(rules.error());
    if (auto st = upsertDuplicateCandidate_DB(*tx, fbID, familyID, m.OtherFamilyID, m.Score, *rules); !st) {
      return fail(st.error());
    }
  }
  return tx->Commit();
}

base::Status RecomputeDuplicateCandidatesForFamily(int64_t fbID, int64_t familyID) {
  auto st = recomputeDuplicateCandidatesOnce(fbID, familyID);
  // Only a deadlock: a lock-wait timeout means a long holder, which a retry would wait on again.
  if (st || st.error().code != kMySQLDeadlock) return st;
  logging::Warn(bgContext(fbID), "Retrying duplicate candidate recompute after deadlock", "module", "familyDuplicates",
                "foodbank_id", fbID, "family_id", familyID);
  return recomputeDuplicateCandidatesOnce(fbID, familyID);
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
