// The duplicate review at a shelter's scale, against a schema that bench/duplicates.sh seeded with
// look-alike households: the review's first page, the first page of a search by name, the counts
// per household, and a look-alike household's save followed by its recomputation (what the
// family-change fan-out runs after the save). Prints the median and the 95th percentile of each.
//   duplicates_bench <food bank> <household id> <rounds> <search>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "householdOperations/duplicateReview.h"
#include "householdOperations/duplicate_confirmations.h"
#include "householdOperations/familyDuplicates.h"

namespace {

using namespace householdOperations;

void measure(const char* what, int rounds, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds + 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      std::printf("%-28s failed\n", what);
      return;
    }
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 2) ms.push_back(took);  // two to warm up
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-28s median %8.1f ms   p95 %8.1f ms\n", what, at(0.5), at(0.95));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: duplicates_bench <food bank> <household id> <rounds> <search>\n");
    return 2;
  }
  const int64_t fb = std::atoll(argv[1]);
  const int64_t household = std::atoll(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const std::string search = argv[4];
  int64_t pairs = 0;
  measure("review page 1", rounds, [&] {
    auto page = getDuplicateCandidatesPageForFoodbank_DB(fb, 1, 25, "");
    if (!page) std::fprintf(stderr, "%s\n", page.error().message.c_str());
    if (page) pairs = page->Total;
    return page.has_value();
  });
  measure("review page 3", rounds, [&] {
    auto page = getDuplicateCandidatesPageForFoodbank_DB(fb, 3, 25, "");
    return page.has_value();
  });
  measure("search page 1", rounds, [&] {
    auto page = getDuplicateCandidatesPageForFoodbank_DB(fb, 1, 25, search);
    if (!page) std::fprintf(stderr, "%s\n", page.error().message.c_str());
    return page.has_value();
  });
#ifdef FB_DUPLICATES_BENCH_TOTALS
  measure("search total, counted", rounds, [&] {
    forgetDuplicateSearchTotalsForTest();
    return countListedDuplicateCandidatesForFoodbank_DB(fb, search).has_value();
  });
#endif
  measure("counts per household", rounds, [&] {
    auto counts = getDuplicateCandidateCountsForFoodbank_DB(fb);
    if (!counts) std::fprintf(stderr, "%s\n", counts.error().message.c_str());
    return counts.has_value();
  });
  const auto save = [&] {
    auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
      if (auto r = tx.Exec("UPDATE family SET OtherInfo = CONCAT('bench ', NOW(6)) WHERE id = ?", household); !r) {
        return base::Fail(r.error());
      }
      return syncNormalizedColumnsForFamily_DB(tx, household);
    });
    if (st) st = RecomputeDuplicateCandidatesForFamily(fb, household);
    if (!st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return st.has_value();
  };
  measure("save and recompute", rounds, save);
  // The search's first page right after a change: its total is counted again.
  std::vector<double> afterSave;
  for (int i = 0; i < rounds; ++i) {
    if (!save()) break;
    const auto start = std::chrono::steady_clock::now();
    if (auto page = getDuplicateCandidatesPageForFoodbank_DB(fb, 1, 25, search); !page) {
      std::fprintf(stderr, "%s\n", page.error().message.c_str());
      break;
    }
    afterSave.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!afterSave.empty()) {
    std::sort(afterSave.begin(), afterSave.end());
    std::printf("%-28s median %8.1f ms   p95 %8.1f ms\n", "search page 1 after a save", afterSave[afterSave.size() / 2],
                afterSave[std::min(afterSave.size() - 1, afterSave.size() * 95 / 100)]);
  }
  // Saves of different look-alikes at once, each followed by its recomputation as the fan-out
  // runs it: the slowest of each burst, and the recomputations that failed.
  {
    constexpr int kAtOnce = 8;
    std::vector<double> slowest;
    std::atomic<int> failed{0};
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> took(kAtOnce);
      std::vector<std::thread> threads;
      for (int t = 0; t < kAtOnce; ++t) {
        threads.emplace_back([&, t] {
          const int64_t id = household + 1 + t;
          const auto start = std::chrono::steady_clock::now();
          auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
            if (auto r = tx.Exec("UPDATE family SET OtherInfo = CONCAT('bench ', NOW(6)) WHERE id = ?", id); !r) {
              return base::Fail(r.error());
            }
            return syncNormalizedColumnsForFamily_DB(tx, id);
          });
          if (st) st = RecomputeDuplicateCandidatesForFamily(fb, id);
          if (!st) {
            ++failed;
            std::fprintf(stderr, "%s\n", st.error().message.c_str());
          }
          took[static_cast<size_t>(t)] =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        });
      }
      for (auto& t : threads) t.join();
      slowest.push_back(*std::max_element(took.begin(), took.end()));
    }
    std::sort(slowest.begin(), slowest.end());
    std::printf("%-28s median %8.1f ms   p95 %8.1f ms   failed %d of %d\n", "8 saves at once, slowest",
                slowest[slowest.size() / 2], slowest[std::min(slowest.size() - 1, slowest.size() * 95 / 100)],
                failed.load(), kAtOnce * rounds);
  }
  std::printf("listed pairs %lld\n", static_cast<long long>(pairs));
  return 0;
}
