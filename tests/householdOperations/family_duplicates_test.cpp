// Matching keys and pair scoring as tables of cases, and the candidate store against the real
// MariaDB: the matching columns, recomputation, the shared-address guard, backfill and rescans.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

}  // namespace duplicate_store_test
