// Matching keys and pair scoring as tables of cases, and the candidate store against the real
// MariaDB: the matching columns, recomputation, the shared-address guard, backfill and rescans.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/background.h"
#include "database/database.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/duplicateReview.h"
#include "householdOperations/duplicates.h"
#include "householdOperations/familyDuplicates.h"
#include "support/eventually.h"
#include "support/schema.h"
#include "support/sql.h"

namespace duplicate_store_test {

using namespace householdOperations;
using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

TEST(DuplicateKeys, NormaliseTextsOnCodePoints) {
  struct Case {
    std::string in, letters, address;
  };
  const Case cases[] = {
      {"O'Brien-Smith", "obriensmith", "obriensmith"},
      {"12  Main   St.", "12 main st", "12 main st"},
      {"a - b", "a b", "a b"},
      {"Apt 4B", "apt 4b", "apt 4b"},
      {" .,;  ", "", ""},
      {"", "", ""},
      {"Émile\tZOLA", "émile zola", "émile zola"},
      {"123 North Main Street, Unit 4", "123 north main street unit 4", "123 n main st apt 4"},
      {"Unit 5", "unit 5", "apt 5"},
      {"Northgate Ave", "northgate ave", "northgate ave"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripToLetters(c.in), c.letters) << c.in;
    EXPECT_EQ(NormalizeAddress(c.in), c.address) << c.in;
  }
}

TEST(DuplicateKeys, SoundexCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Robert", "R163"}, {"Rupert", "R163"}, {"Ashcraft", "A261"}, {"Tymczak", "T522"}, {"Pfister", "P236"},
      {"Lee", "L000"},    {"Émile", "M400"},  {"Schwarz", "S620"},  {"123", ""},         {"Иванов", ""},
      {"q", "Q000"},      {"O'Brien", "O165"},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(SoundexLastName(name), code) << name;
}

TEST(DuplicateKeys, EditDistanceAndSimilarityCountCodePoints) {
  EXPECT_EQ(levenshteinDistance("café", "cafe"), 1);
  EXPECT_EQ(levenshteinDistance("", "abc"), 3);
  EXPECT_EQ(levenshteinDistance("kitten", "sitting"), 3);
  EXPECT_NEAR(addressSimilarity("45 riverside dr", "45 riverside ct"), 1.0 - 2.0 / 15.0, 1e-9);
  EXPECT_EQ(addressSimilarity("", "x"), 0);
  EXPECT_EQ(addressSimilarity("same", "same"), 1);
}

DuplicateCandidateFamily household(int64_t id, std::string last, std::string address, int64_t size,
                                   std::vector<std::string> names = {}, std::vector<std::string> external = {}) {
  return buildCandidateFamily(id, 1, last, address, size, names, external);
}

TEST(DuplicatePairs, ScoreRulesAndThreshold) {
  struct Case {
    std::string what;
    DuplicateCandidateFamily a, b;
    int64_t score;
    bool match;
    std::vector<std::string> rules;
  };
  auto notComputed = household(2, "Tran", "1 Elm St", 3, {}, {"X1"});
  notComputed.Computed = false;
  const Case cases[] = {
      {"same household", household(1, "Tran", "1 Elm St", 3), household(1, "Tran", "1 Elm St", 3), 0, false, {}},
      {"keys missing", household(1, "Tran", "1 Elm St", 3, {}, {"X1"}), notComputed, 0, false, {}},
      {"external id alone", household(1, "Adams", "1 Elm St", 1, {}, {"X1"}), household(2, "Zed", "99 Oak Rd", 6, {}, {"X1"}),
       100, true, {"member_external_id"}},
      {"decisive keeps every rule", household(1, "Tran", "1 Elm St", 3, {}, {"X1"}),
       household(2, "Tran", "1 Elm Street", 3, {}, {"X1"}), 100, true,
       {"member_external_id", "address_exact", "last_name_exact", "family_size"}},
      {"name and size are 4", household(1, "Tran", "1 Elm St", 3), household(2, "Tran", "77 Far Rd", 4), 4, false,
       {"last_name_exact", "family_size"}},
      {"name and similar address are 5", household(1, "Tran", "45 Riverside Dr", 1),
       household(2, "Tran", "45 Riverside Ct", 5), 5, true, {"last_name_exact", "address_similar"}},
      {"soundex, similar address and size are 5", household(1, "Robert", "45 Riverside Dr", 2),
       household(2, "Rupert", "45 Riverside Ct", 3), 5, true, {"last_name_soundex", "address_similar", "family_size"}},
      {"empty addresses never match", household(1, "Tran", "", 3), household(2, "Tran", "", 3), 4, false,
       {"last_name_exact", "family_size"}},
      {"first names capped at three", household(1, "Ng", "", 9, {"Ann", "Bo", "Cy", "Di", "Ed"}),
       household(2, "Ng", "", 1, {"ann", "ann", "BO", "cy", "di", "ed"}), 6, true,
       {"last_name_exact", "member_first_names:3"}},
  };
  for (const auto& c : cases) {
    for (bool swapped : {false, true}) {
      auto s = swapped ? ScoreFamilyPair(c.b, c.a) : ScoreFamilyPair(c.a, c.b);
      EXPECT_EQ(s.score, c.score) << c.what;
      EXPECT_EQ(s.match, c.match) << c.what;
      if (!swapped) {
        EXPECT_EQ(s.rules, c.rules) << c.what;
      }
    }
  }
}

TEST(DuplicatePairs, StorageFormIsSortedAndDecodingNeverFails) {
  const std::vector<std::string> rules{"last_name_exact", "member_first_names:1", "family_size"};
  EXPECT_EQ(*encodeMatchedRules(rules), R"(["family_size","last_name_exact","member_first_names:1"])");
  EXPECT_EQ(rules.front(), "last_name_exact");  // the caller's list is left as it was
  EXPECT_EQ(*encodeMatchedRules({"last_name_exact", "address_similar"}), R"(["address_similar","last_name_exact"])");
  EXPECT_EQ(decodeMatchedRules(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  for (std::string bad : {"", "  ", "not json", "null", "[1,2]", R"({"a":1})"}) {
    EXPECT_TRUE(decodeMatchedRules(bad).empty()) << bad;
  }
}

TEST(DuplicatePairs, SharedAddressLimit) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 20}, {1000, 20}, {4199, 20}, {4200, 21}, {10000, 50}};
  for (const auto& [live, limit] : cases) EXPECT_EQ(sharedAddressLimit(live), limit) << live;
}

// ---- against MariaDB ----

class DuplicateStore : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("duplicates");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
    fb = nextFB++;
  }
  static inline int64_t nextFB = 910000 + (static_cast<int64_t>(::getpid()) % 1000) * 100;
  int64_t fb = 0;

  // A household with members, normalised as a save leaves it.
  int64_t family(std::string last, std::string address, int adults, std::vector<std::string> names = {},
                 std::vector<std::string> external = {}, int64_t fbID = 0) {
    const int64_t id = mustExec("INSERT INTO family (fbID, LastName, Address, Adults) VALUES (?, ?, ?, ?)",
                                fbID ? fbID : fb, last, address, adults);
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<std::string> ext;
      if (i < external.size()) ext = external[i];
      mustExec("INSERT INTO members (FamilyID, FirstName, external_id) VALUES (?, ?, ?)", id, names[i], ext);
    }
    EXPECT_TRUE(syncNormalizedColumnsForFamilyInOwnTx(id));
    return id;
  }
  struct row {
    int64_t a, b, score;
    std::string rules;
    friend bool operator==(const row&, const row&) = default;
  };
  std::vector<row> pairs(int64_t fbID = 0) {
    std::vector<row> out;
    auto rows = mainDB()->Query(
        "SELECT familyA, familyB, score, matchedRules FROM family_duplicate_candidates WHERE fbID = ? "
        "ORDER BY familyA, familyB",
        fbID ? fbID : fb);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      row r{};
      EXPECT_TRUE(rows->Scan(r.a, r.b, r.score, r.rules));
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(DuplicateStore, SyncWritesKeysOfHouseholdAndEveryMember) {
  const int64_t id = mustExec("INSERT INTO family (fbID, LastName, Address) VALUES (?, 'O''Brien-Smith', "
                              "'123 North Main Street, Unit 4')",
                              fb);
  mustExec("INSERT INTO members (FamilyID, FirstName) VALUES (?, 'Zoë-Ann')", id);
  mustExec("INSERT INTO members (FamilyID, FirstName, deleted_at) VALUES (?, 'Old Name', NOW())", id);
  ASSERT_TRUE(syncNormalizedColumnsForFamilyInOwnTx(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE id = ? AND lastNameNormalized = 'obriensmith' AND "
                  "lastNameSoundex = 'O165' AND addressNormalized = '123 n main st apt 4'",
                  id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE FamilyID = ? AND firstNameNormalized IN ('zoëann', 'old name')",
                  id),
            2);
  EXPECT_FALSE(syncNormalizedColumnsForFamilyInOwnTx(id + 1000000));  // no such household
}

// A rescan's sync that reaches a household while an edit holds it writes the edit's keys, not
// those of the name it would have read before the edit committed.
TEST_F(DuplicateStore, SyncWaitingOnAnEditWritesTheEditsKeys) {
  const int64_t id = family("Tran", "45 Riverside Dr", 2, {"Mai"});
  auto edit = database::GetTx();
  ASSERT_TRUE(edit) << edit.error().message;
  ASSERT_TRUE(edit->Exec("UPDATE family SET LastName = 'Nguyen' WHERE id = ?", id));
  ASSERT_TRUE(syncNormalizedColumnsForFamily_DB(*edit, id));
  base::Status synced;
  std::thread rescan([&] { synced = syncNormalizedColumnsForFamilyInOwnTx(id); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the sync is waiting on the edit
  const auto committed = edit->Commit();
  rescan.join();
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE id = ? AND lastNameNormalized = 'nguyen'", id), 1);
}

TEST_F(DuplicateStore, RecomputeStoresSmallerIDFirstWithSortedRules) {
  const int64_t low = family("Tran", "45 Riverside Dr", 2, {"Mai"});
  const int64_t high = family("Tran", "45 Riverside Ct", 3, {"Mai", "Binh"});
  family("Unrelated", "9 Other Rd", 7);
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, high));
  const std::vector<row> want{{low, high, 7,
                               R"(["address_similar","family_size","last_name_exact","member_first_names:1"])"}};
  EXPECT_EQ(pairs(), want);
  // Again from the other side: the same row.
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, low));
  EXPECT_EQ(pairs(), want);
}

TEST_F(DuplicateStore, DeletedForeignOrUnnormalisedHouseholdsKeepNoPair) {
  const int64_t a = family("Okafor", "3 Pine Ln", 2, {"Ada"}, {"EXT-1"});
  const int64_t b = family("Okafor", "3 Pine Lane", 2, {"Ada"});
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, a));
  ASSERT_EQ(pairs().size(), 1u);

  // Deleted: its recomputation removes the pair and writes none.
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", b);
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, b));
  EXPECT_TRUE(pairs().empty());
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, a));
  EXPECT_TRUE(pairs().empty());

  // Another food bank's twin, even sharing an external id, never pairs; nor one recomputed under
  // the wrong food bank.
  const int64_t foreign = family("Okafor", "3 Pine Ln", 2, {"Ada"}, {"EXT-1"}, fb + 50000);
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, a));
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, foreign));
  EXPECT_TRUE(pairs().empty());
  EXPECT_TRUE(pairs(fb + 50000).empty());

  // Never normalised: NULL keys match nothing, not even on an external id.
  const int64_t raw = mustExec("INSERT INTO family (fbID, LastName, Address, Adults) VALUES (?, 'Okafor', "
                               "'3 Pine Ln', 2)",
                               fb);
  mustExec("INSERT INTO members (FamilyID, FirstName, external_id) VALUES (?, 'Ada', 'EXT-1')", raw);
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, raw));
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, a));
  EXPECT_TRUE(pairs().empty());
}

// The pre-filter reads only households that can still match; scoring every live household of the
// food bank must give the same matches. The households sit on the edges of what the pre-filter
// leaves out: address lengths at the similarity threshold (20 against 17 code points is exactly
// 0.85), Soundex twins with other names and sizes one and two apart, first names as the only link,
// external ids stored with a trailing blank or in another case, empty and accented addresses.
TEST_F(DuplicateStore, PreFilterLosesNoMatchOfAnExhaustiveScoring) {
  struct input {
    std::string last, address;
    int adults;
    std::vector<std::string> names, external;
  };
  const std::vector<input> households{
      {"Tran", "12 abcdefghijklmnopq", 2, {"Mai"}},
      {"Tran", "12 abcdefghijklmn", 2, {}},
      {"Tran", "12 abcdefghijklm", 5, {}},
      {"Tram", "12 abcdefghijklmnop", 3, {}},
      {"Tram", "12 abcdefghijklmnopq", 4, {}},
      {"Tram", "12 abcdefghijklmnopq", 1, {}},
      {"Tran", "", 2, {"Binh", "Mai"}},
      {"Tranh", "9 Far Road", 9, {"Mai", "Binh"}},
      {"Robert", "45 Riverside Dr", 2, {}},
      {"Rupert", "45 Riverside Ct", 3, {}},
      {"Rupert", "45 Riverside Court East", 3, {}},
      {"Rupert", "45 Riverside Ct", 9, {"Lee"}},
      {"Zed", "77 Elm St", 1, {"Ann"}, {"X1"}},
      {"Tran", "1 Pine Ln", 3, {"Bo"}, {"X1 "}},
      {"Other", "8 Oak Rd", 3, {"Cy"}, {"x1"}},
      {"Émile", "3 Rue Hélène", 2, {"Zoë"}},
      {"Emile", "3 Rue Helene", 2, {"Zoe"}},
      {"Émile", "3 Rue Hélènes", 3, {}},
  };
  std::vector<int64_t> ids;
  for (const auto& h : households) ids.push_back(family(h.last, h.address, h.adults, h.names, h.external));
  invalidateLiveFamilyCountCache(fb);

  auto live = getLiveFamilyIDsForFoodbank_DB(fb);
  ASSERT_TRUE(live);
  auto all = loadDuplicateCandidateFamilies_DB(nullptr, *live);
  ASSERT_TRUE(all);
  using found = std::tuple<int64_t, int64_t, std::vector<std::string>>;
  auto exhaustive = [&](const DuplicateCandidateFamily& subject) {
    std::vector<found> out;
    for (const auto& [id, other] : *all) {
      auto s = ScoreFamilyPair(subject, other);
      if (s.match) out.emplace_back(id, s.score, s.rules);
    }
    return out;
  };
  auto filtered = [&](int64_t excluded, const DuplicateCandidateFamily& subject) {
    auto got = scoreFamilyAgainstCandidates(nullptr, excluded, subject);
    EXPECT_TRUE(got);
    std::vector<found> out;
    for (const auto& m : got.value_or(std::vector<DuplicateMatch>{})) out.emplace_back(m.OtherFamilyID, m.Score, m.MatchedRules);
    std::sort(out.begin(), out.end());
    return out;
  };
  size_t matches = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // As stored (the recomputation's subject), and as typed into the form with no external ids
    // (the pre-save check's).
    const auto& stored = all->at(ids[i]);
    const auto want = exhaustive(stored);
    matches += want.size();
    EXPECT_EQ(filtered(ids[i], stored), want) << "stored household " << i;
    const auto& h = households[i];
    auto typed = buildCandidateFamily(0, fb, h.last, h.address, h.adults, h.names, {});
    EXPECT_EQ(filtered(0, typed), exhaustive(typed)) << "typed household " << i;
  }
  EXPECT_GT(matches, ids.size());  // the fixture pairs, not just scores
}

TEST_F(DuplicateStore, OverCommonAddressMatchesNothing) {
  // 21 households at one shelter address in a food bank of fewer than 4,200: above the limit of 20.
  std::vector<int64_t> ids;
  for (int i = 0; i < 21; ++i) {
    ids.push_back(family(fmt::format("Name{}", char('a' + i)), "1 Shelter Way", 1 + 3 * (i % 3),
                         i == 0 ? std::vector<std::string>{"Kim"} : std::vector<std::string>{}));
  }
  // The first one's name, size and member elsewhere: 5 points without the address.
  const int64_t named = family("Namea", "5 Elsewhere Rd", 1, {"Kim"});
  invalidateLiveFamilyCountCache(fb);
  auto freq = addressIsTooCommonToMatch(nullptr, fb, NormalizeAddress("1 Shelter Way"));
  ASSERT_FALSE(freq.err);
  EXPECT_TRUE(freq.value.tooCommon);
  EXPECT_EQ(freq.value.sharing, 21);
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, ids[0]));
  // Only the name and size still pair it.
  auto got = pairs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].b, named);

  // Twenty are not too many.
  mustExec("UPDATE family SET deleted_at = 1 WHERE id = ?", ids[20]);
  EXPECT_FALSE(addressIsTooCommonToMatch(nullptr, fb, NormalizeAddress("1 Shelter Way")).value.tooCommon);
}

TEST_F(DuplicateStore, RescanEqualsRacingRecomputations) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 24; ++i) {
    ids.push_back(family(i % 2 ? "Garcia" : "Garcya", fmt::format("{} Long Street", 10 + i % 4), 2 + i % 3,
                         {"Luis", i % 3 ? "Ana" : "Eva"}));
  }
  // Two tasks rescoring households that share pairs, in opposite orders. The recompute retries a
  // deadlock once; on a loaded machine a second one can still lose, and nothing else may fail. A
  // household whose recompute lost is rescored afterwards, as its next change would.
  std::vector<std::thread> threads;
  std::atomic<int> otherFailures{0};
  std::mutex lostMu;
  std::vector<int64_t> lost;
  for (bool reversed : {false, true}) {
    threads.emplace_back([&, reversed] {
      for (size_t i = 0; i < ids.size(); ++i) {
        const int64_t id = reversed ? ids[ids.size() - 1 - i] : ids[i];
        auto st = RecomputeDuplicateCandidatesForFamily(fb, id);
        if (st) continue;
        if (st.error().code != 1213) {
          ++otherFailures;
          continue;
        }
        std::lock_guard lock(lostMu);
        lost.push_back(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(otherFailures, 0);
  for (int64_t id : lost) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, id));
  const auto raced = pairs();
  ASSERT_FALSE(raced.empty());

  auto rescanned = rescanFoodbankDuplicatesLocked(logging::Context::Background(), fb);
  ASSERT_TRUE(rescanned);
  EXPECT_TRUE(*rescanned);
  EXPECT_EQ(pairs(), raced);
}

// ---- a shelter's look-alike households: every pair stored, counted and listed as the joins say ----

// The review's answers as the plain joins over every stored pair compute them: what the kept
// counts, the index order and the cached totals must agree with.
class LookAlikes : public DuplicateStore {
 protected:
  static constexpr std::string_view kJoins =
      "FROM family_duplicate_candidates c JOIN family fa ON fa.id = c.familyA AND fa.deleted_at IS NULL "
      "JOIN family fb ON fb.id = c.familyB AND fb.deleted_at IS NULL LEFT JOIN family_duplicate_dismissals d "
      "ON d.familyA = c.familyA AND d.familyB = c.familyB WHERE c.fbID = ? AND d.id IS NULL";

  std::map<int64_t, int64_t> joinedCounts() {
    std::map<int64_t, int64_t> out;
    auto rows = mainDB()->Query(
        fmt::format("SELECT f.id, COUNT(*) FROM family_duplicate_candidates c JOIN family fa ON fa.id = c.familyA AND "
                    "fa.deleted_at IS NULL JOIN family fb ON fb.id = c.familyB AND fb.deleted_at IS NULL LEFT JOIN "
                    "family_duplicate_dismissals d ON d.familyA = c.familyA AND d.familyB = c.familyB JOIN family f ON "
                    "f.id IN (c.familyA, c.familyB) WHERE c.fbID = ? AND d.id IS NULL GROUP BY f.id"),
        fb);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t id = 0, n = 0;
      EXPECT_TRUE(rows->Scan(id, n));
      out[id] = n;
    }
    return out;
  }
  int64_t joinedTotal(const std::string& like = "") {
    if (like.empty()) return count(fmt::format("SELECT COUNT(*) {}", kJoins), fb);
    return count(fmt::format("SELECT COUNT(*) {} AND (fa.LastName LIKE ? OR fb.LastName LIKE ?)", kJoins), fb,
                 "%" + like + "%", "%" + like + "%");
  }
  std::vector<std::pair<int64_t, int64_t>> joinedOrder() {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto rows = mainDB()->Query(fmt::format("SELECT c.familyA, c.familyB {} ORDER BY c.score DESC, c.computedAt DESC, "
                                            "c.familyA DESC, c.familyB DESC",
                                            kJoins),
                                fb);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t a = 0, b = 0;
      EXPECT_TRUE(rows->Scan(a, b));
      out.emplace_back(a, b);
    }
    return out;
  }
  std::vector<std::pair<int64_t, int64_t>> pagedOrder(int64_t pageSize, const std::string& search = "") {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t page = 1;; ++page) {
      auto got = getDuplicateCandidatesPageForFoodbank_DB(fb, page, pageSize, search);
      EXPECT_TRUE(got) << got.error().message;
      if (!got || got->Pairs.empty()) break;
      for (const auto& p : got->Pairs) out.emplace_back(p.FamilyA, p.FamilyB);
    }
    return out;
  }
  // The kept counts against a count of the stored pairs themselves.
  void expectKeptCountsMatchStoredPairs() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT familyID, SUM(n) AS n FROM (SELECT familyA AS familyID, COUNT(*) AS n "
                    "FROM family_duplicate_candidates WHERE fbID = ? GROUP BY familyA UNION ALL SELECT familyB, COUNT(*) "
                    "FROM family_duplicate_candidates WHERE fbID = ? GROUP BY familyB) s GROUP BY familyID) t "
                    "LEFT JOIN family_duplicate_pair_counts k ON k.fbID = ? AND k.familyID = t.familyID "
                    "WHERE k.pairs IS NULL OR k.pairs <> t.n",
                    fb, fb, fb),
              0);
    EXPECT_EQ(count("SELECT COALESCE(SUM(pairs), 0) FROM family_duplicate_pair_counts WHERE fbID = ?", fb),
              2 * count("SELECT COUNT(*) FROM family_duplicate_candidates WHERE fbID = ?", fb));
  }
  void expectReviewAgreesWithJoins(const std::string& what) {
    SCOPED_TRACE(what);
    auto counts = getDuplicateCandidateCountsForFoodbank_DB(fb);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, joinedCounts());
    for (const std::string& search : {std::string(), std::string("Shelter"), std::string("Loner")}) {
      auto total = countListedDuplicateCandidatesForFoodbank_DB(fb, search);
      ASSERT_TRUE(total) << total.error().message;
      EXPECT_EQ(*total, joinedTotal(search)) << "search '" << search << "'";
    }
    const auto order = joinedOrder();
    EXPECT_EQ(pagedOrder(7), order);
    auto whole = getDuplicateCandidatesForFoodbank_DB(fb);
    ASSERT_TRUE(whole);
    std::vector<std::pair<int64_t, int64_t>> wholeOrder;
    for (const auto& p : *whole) wholeOrder.emplace_back(p.FamilyA, p.FamilyB);
    EXPECT_EQ(wholeOrder, order);
    expectKeptCountsMatchStoredPairs();
  }
};

TEST_F(LookAlikes, PairsCountsAndOrderFollowEveryChange) {
  // 24 intake households at one address with one first name: above the shared-address limit, so
  // name, first name and size pair them (5 points), each with every other one.
  std::vector<int64_t> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(family("Shelter", "100 Main Street", 1, {"Alex"}));
  const int64_t loner = family("Loner", "7 Quiet Rd", 4, {"Sam"});
  const int64_t twin = family("Loner", "7 Quiet Road", 4, {"Sam"});
  invalidateLiveFamilyCountCache(fb);
  for (int64_t id : ids) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, id));
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, loner));

  // Every pair of look-alikes, as the scoring gives it, and the loners' pair.
  auto got = pairs();
  ASSERT_EQ(got.size(), 24u * 23u / 2u + 1u);
  for (const auto& p : got) {
    if (p.a == loner) continue;
    EXPECT_EQ(p.score, 5);
    EXPECT_EQ(p.rules, R"(["family_size","last_name_exact","member_first_names:1"])");
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const row& p) { return p.a == loner && p.b == twin; }), 1);
  expectReviewAgreesWithJoins("recomputed");

  // Recomputing again rewrites the same pairs.
  for (int64_t id : {ids[3], ids[17]}) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, id));
  EXPECT_EQ(pairs(), got);
  expectReviewAgreesWithJoins("recomputed again");

  // A dismissal hides its pair from the counts and totals (also a search's total read before it).
  ASSERT_EQ(*countListedDuplicateCandidatesForFoodbank_DB(fb, "Shelter"), 276);
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(writeDuplicateDismissalTx(*tx, fb, 1, ids[5], ids[2], std::nullopt));
    ASSERT_TRUE(tx->Commit());
  }
  expectReviewAgreesWithJoins("dismissed");

  // A household deleted without its pairs (a merge's losing household before its recomputation)
  // leaves every list and count at once.
  // A search's total kept from before follows once the household's recomputation has run (the
  // step after); here it is read afresh.
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", ids[9]);
  forgetDuplicateSearchTotalsForTest();
  expectReviewAgreesWithJoins("deleted, pairs still stored");
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, ids[9]));
  expectReviewAgreesWithJoins("deleted and recomputed");

  // A household's own deletion removes its pairs in its transaction.
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", ids[11]));
    ASSERT_TRUE(deleteDuplicateCandidatesForFamily_DB(*tx, ids[11]));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM family_duplicate_candidates WHERE ? IN (familyA, familyB)", ids[11]), 0);
  expectReviewAgreesWithJoins("deleted in its transaction");

  // A renamed household stops pairing once recomputed, and a search's total follows.
  mustExec("UPDATE family SET LastName = 'Moved', Address = '1 New Pl' WHERE id = ?", ids[0]);
  ASSERT_TRUE(syncNormalizedColumnsForFamilyInOwnTx(ids[0]));
  ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, ids[0]));
  expectReviewAgreesWithJoins("renamed");

  // A rescan empties and refills the food bank: the same pairs, the counts mended.
  mustExec("UPDATE family_duplicate_pair_counts SET pairs = pairs + 5 WHERE fbID = ? AND familyID = ?", fb, ids[1]);
  const auto before = pairs();
  auto rescanned = rescanFoodbankDuplicatesLocked(logging::Context::Background(), fb);
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(pairs(), before);
  expectReviewAgreesWithJoins("rescanned");
}

// Per food bank and household, the kept counts of two food banks (zeros left out) and the counts of
// their stored pairs themselves.
std::map<std::pair<int64_t, int64_t>, int64_t> countsPerHousehold(base::Result<database::Rows> rows) {
  std::map<std::pair<int64_t, int64_t>, int64_t> out;
  EXPECT_TRUE(rows);
  while (rows && rows->Next()) {
    int64_t fb = 0, family = 0, n = 0;
    EXPECT_TRUE(rows->Scan(fb, family, n));
    out[{fb, family}] = n;
  }
  return out;
}
std::map<std::pair<int64_t, int64_t>, int64_t> keptCounts(int64_t a, int64_t b) {
  return countsPerHousehold(mainDB()->Query(
      "SELECT fbID, familyID, pairs FROM family_duplicate_pair_counts WHERE fbID IN (?, ?) AND pairs <> 0", a, b));
}
std::map<std::pair<int64_t, int64_t>, int64_t> countedPairs(int64_t a, int64_t b) {
  return countsPerHousehold(mainDB()->Query(
      "SELECT fbID, familyID, COUNT(*) FROM (SELECT fbID, familyA AS familyID FROM family_duplicate_candidates "
      "WHERE fbID IN (?, ?) UNION ALL SELECT fbID, familyB FROM family_duplicate_candidates WHERE fbID IN (?, ?)) p "
      "GROUP BY fbID, familyID",
      a, b, a, b));
}

// The schema's fill of the counts, run on what a database from before them and an instance of an
// earlier build serving during the upgrade leave: whatever the table holds, every count ends equal
// to a count of the stored pairs, also when two instances apply the schema at once while pairs are
// stored and removed.
TEST_F(LookAlikes, TheSchemasFillLeavesTheCountsOfTheStoredPairs) {
  auto schema = testsupport::FreshSchema("duplicates");
  ASSERT_TRUE(schema);
  const int64_t other = nextFB++;
  std::vector<int64_t> a, b, extra;
  for (int i = 0; i < 6; ++i) a.push_back(family("Shelter", "100 Main Street", 1, {"Alex"}));
  for (int i = 0; i < 4; ++i) b.push_back(family("Harbor", "9 Pier Road", 2, {"Kim"}, {}, other));
  for (int i = 0; i < 8; ++i) extra.push_back(family(fmt::format("Extra{}", i), "", 5, {}, {}, other));
  const int64_t stray = family("Loner", "7 Quiet Rd", 4, {"Sam"});
  const int64_t solo = family("Solo", "1 Lone Rd", 3, {"Pat"}, {}, other);
  invalidateLiveFamilyCountCache(fb);
  invalidateLiveFamilyCountCache(other);
  for (int64_t id : a) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, id));
  for (int64_t id : b) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(other, id));
  ASSERT_EQ(pairs().size(), 15U);
  ASSERT_EQ(pairs(other).size(), 6U);

  auto storePair = [](int64_t fbID, int64_t x, int64_t y) {
    mustExec("INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) "
             "VALUES (?, ?, ?, 5, '[]')",
             fbID, std::min(x, y), std::max(x, y));
  };
  // Counts as the upgrade finds them: none kept for either food bank (pairs stored before the
  // counts), then one pair stored by an earlier build's instance once the triggers exist, which
  // leaves one food bank's rows in the table, and a count left for a household that no pair names.
  auto countsFromBeforeTheUpgrade = [&] {
    mustExec("DELETE FROM family_duplicate_pair_counts WHERE fbID IN (?, ?)", fb, other);
    mustExec("DELETE FROM family_duplicate_candidates WHERE familyB = ?", stray);
    storePair(fb, a[0], stray);
    mustExec("INSERT INTO family_duplicate_pair_counts (fbID, familyID, pairs) VALUES (?, ?, 3)", other, solo);
    ASSERT_NE(keptCounts(fb, other), countedPairs(fb, other));
  };

  countsFromBeforeTheUpgrade();
  ASSERT_TRUE(testsupport::ApplySchema(*schema));
  EXPECT_EQ(keptCounts(fb, other), countedPairs(fb, other));
  expectReviewAgreesWithJoins("filled");
  EXPECT_EQ(*countListedDuplicateCandidatesForFoodbank_DB(other, ""), 6);

  // Two instances applying the schema at once, while an instance stores and removes pairs.
  countsFromBeforeTheUpgrade();
  std::atomic<bool> applying{true};
  int64_t writes = 0;
  std::thread writer([&] {
    for (size_t i = 0; applying; ++i, ++writes) {
      const int64_t x = b[i % b.size()], y = extra[i % extra.size()];
      if ((i / extra.size()) % 2 == 0) {
        storePair(other, x, y);
      } else {
        mustExec("DELETE FROM family_duplicate_candidates WHERE familyA = ? AND familyB = ?", std::min(x, y),
                 std::max(x, y));
      }
    }
  });
  base::Status first, second;
  std::thread otherApplier([&] { second = testsupport::ApplySchema(*schema); });
  first = testsupport::ApplySchema(*schema);
  otherApplier.join();
  applying = false;
  writer.join();
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_GT(writes, 0);
  EXPECT_EQ(keptCounts(fb, other), countedPairs(fb, other));
  expectReviewAgreesWithJoins("filled twice at once");
}

// A transaction that holds the pairs while the schema is applied (another session's, long) makes
// the apply fail within its bound for a table lock, with the lock wait's error and the file named,
// instead of waiting for it (a day on MariaDB, a year on MySQL) with every pair writer and count
// reader queued behind; applied again once it has ended, the counts are the stored pairs'.
TEST_F(LookAlikes, TheSchemaGivesUpOnAHeldPairsTableWithinItsLockBound) {
  auto schema = testsupport::FreshSchema("duplicates");
  ASSERT_TRUE(schema);
  std::vector<int64_t> a;
  for (int i = 0; i < 3; ++i) a.push_back(family("Bayview", "4 Dock Lane", 2, {"Lee"}));
  invalidateLiveFamilyCountCache(fb);
  for (int64_t id : a) ASSERT_TRUE(RecomputeDuplicateCandidatesForFamily(fb, id));
  mustExec("DELETE FROM family_duplicate_pair_counts WHERE fbID = ?", fb);

  auto held = database::GetTx();
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(held->Exec("DELETE FROM family_duplicate_candidates WHERE fbID = ? AND familyB = ?", fb, a[2]));
  struct bound {
    const char* session;
    std::chrono::seconds atMost;
  };
  const bound bounds[] = {{"", std::chrono::seconds(10)}, {"SET @schema_lock_wait_seconds = 1", std::chrono::seconds(5)}};
  for (const bound& b : bounds) {
    SCOPED_TRACE(b.session);
    const auto started = std::chrono::steady_clock::now();
    auto applied = testsupport::ApplySchema(*schema, b.session);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().code, 1205) << applied.error().message;
    EXPECT_NE(applied.error().message.find("16_household_operations.sql"), std::string::npos) << applied.error().message;
    EXPECT_LT(took, b.atMost);
  }
  ASSERT_TRUE(held->Commit());
  ASSERT_TRUE(testsupport::ApplySchema(*schema));
  EXPECT_EQ(keptCounts(fb, fb), countedPairs(fb, fb));
}

// A recomputation that meets saves of the households it pairs with still leaves the pairs that an
// exhaustive scoring of the final households gives, once each save's own recomputation has run.
TEST_F(LookAlikes, RecomputationsMeetingSavesStoreTheFinalPairs) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(family("Shelter", "100 Main Street", 1 + i % 2, {"Alex"}));
  invalidateLiveFamilyCountCache(fb);
  std::atomic<int> failures{0};
  std::thread rescan([&] {
    for (int64_t id : ids) {
      if (!RecomputeDuplicateCandidatesForFamily(fb, id)) ++failures;
    }
  });
  std::thread saves([&] {
    // Every third household leaves the look-alikes (a save, then the fan-out's recomputation).
    for (size_t i = 0; i < ids.size(); i += 3) {
      auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
        if (auto r = tx.Exec("UPDATE family SET LastName = ?, Adults = 6 WHERE id = ?", fmt::format("Left{}", i), ids[i]);
            !r) {
          return base::Fail(r.error());
        }
        return syncNormalizedColumnsForFamily_DB(tx, ids[i]);
      });
      if (!st || !RecomputeDuplicateCandidatesForFamily(fb, ids[i])) ++failures;
    }
  });
  rescan.join();
  saves.join();
  EXPECT_EQ(failures, 0);

  auto all = loadDuplicateCandidateFamilies_DB(nullptr, ids);
  ASSERT_TRUE(all);
  // All thirty keep the shelter's address, too common to count for any of them.
  for (auto& [id, f] : *all) {
    auto freq = addressIsTooCommonToMatch(nullptr, fb, f.AddressNormalized);
    ASSERT_FALSE(freq.err);
    ASSERT_TRUE(freq.value.tooCommon);
    f.AddressNormalized.clear();
  }
  std::vector<row> want;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) {
      auto s = ScoreFamilyPair(all->at(ids[i]), all->at(ids[j]));
      if (!s.match) continue;
      auto rules = encodeMatchedRules(s.rules);
      ASSERT_TRUE(rules);
      want.push_back(row{ids[i], ids[j], s.score, *rules});
    }
  }
  std::sort(want.begin(), want.end(), [](const row& x, const row& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
  EXPECT_EQ(pairs(), want);
  EXPECT_EQ(want.size(), 20u * 19u / 2u);
  expectKeptCountsMatchStoredPairs();
}

TEST_F(DuplicateStore, RescanLockRefusesASecondRescan) {
  auto held = acquireDuplicateRescanLock(fb);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(held->acquired);
  auto second = RescanFoodbankDuplicates(logging::Context::Background(), fb);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto other = rescanFoodbankDuplicatesLocked(logging::Context::Background(), fb + 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  releaseDuplicateRescanLock(logging::Context::Background(), held->key, held->value, fb);
  auto again = acquireDuplicateRescanLock(fb);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->acquired);
  releaseDuplicateRescanLock(logging::Context::Background(), again->key, again->value, fb);
}

TEST_F(DuplicateStore, CandidatesOfAFoodbankAreDeletedInPasses) {
  // 5000 rows exactly: a second pass finds nothing and ends.
  mustExec("INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) "
           "SELECT ?, 900000000 + seq, 950000000 + seq, 5, '[]' FROM seq_1_to_5000",
           fb);
  ASSERT_TRUE(deleteDuplicateCandidatesForFoodbank_DB(fb));
  EXPECT_EQ(*countDuplicateCandidatesForFoodbank_DB(fb), 0);
}

// A rescan's delete pass chosen as a deadlock's victim (here against a transaction that holds the
// food bank's pairs and then wants its lock row, as the writers of a neighbouring food bank's pairs
// can through the index gaps they share) runs again instead of ending the rescan with half its
// pairs gone.
TEST_F(DuplicateStore, ADeletePassThatADeadlockChoseRunsAgain) {
  mustExec("CREATE TABLE IF NOT EXISTS rescan_ballast (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL)");
  mustExec("INSERT INTO family_duplicate_candidates (fbID, familyA, familyB, score, matchedRules) "
           "SELECT ?, 800000000 + seq, 850000000 + seq, 5, '[]' FROM seq_1_to_3",
           fb);
  mustExec("INSERT INTO family_duplicate_recompute_lock (fbID, version) VALUES (?, 1) "
           "ON DUPLICATE KEY UPDATE version = version",
           fb);
  // Holds the pairs, and has written enough that the pass is the lighter side of the deadlock.
  auto holder = database::GetTx();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query("SELECT id FROM family_duplicate_candidates WHERE fbID = ? FOR UPDATE", fb));
  // (The pass's scan may lock the rows an earlier test's deletes left marked in the index.)
  ASSERT_TRUE(holder->Exec("INSERT INTO rescan_ballast (n) SELECT seq FROM seq_1_to_20000"));

  base::Status pass = base::Fail("not run");
  std::thread deleting([&] { pass = deleteDuplicateCandidatesForFoodbank_DB(fb); });
  // The pass holds the food bank's lock row once another transaction cannot take it at once.
  const auto lockRowHeld = [&] {
    auto probe = database::GetTx();
    if (!probe) return false;
    const bool held = !probe->Query("SELECT fbID FROM family_duplicate_recompute_lock WHERE fbID = ? FOR UPDATE NOWAIT", fb);
    (void)probe->Rollback();
    return held;
  };
  ASSERT_TRUE(testsupport::eventually(lockRowHeld));
  // Closes the cycle; it goes on once the pass, the victim, has rolled back.
  auto wanted = holder->Exec("INSERT INTO family_duplicate_recompute_lock (fbID, version) VALUES (?, 1) "
                             "ON DUPLICATE KEY UPDATE version = version + 1",
                             fb);
  EXPECT_TRUE(wanted) << "the pass was to be the victim: " << wanted.error().message;
  EXPECT_TRUE(holder->Commit());
  deleting.join();
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(*countDuplicateCandidatesForFoodbank_DB(fb), 0);
}

}  // namespace duplicate_store_test
