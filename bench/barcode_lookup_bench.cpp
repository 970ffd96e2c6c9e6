// The cart scan's two lookups against a SELECT 1 loop on the same read pool, in one run.
// The schema named by OSTREVAN_DB_SCHEMA is filled with one food bank of 5,000 items (one barcode
// each) and 200 bundles of three lines; bench/barcode_lookup.sh makes that schema.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "database/database.h"
#include "inventory/bundles.h"

namespace {

constexpr int kItems = 5000, kBundles = 200;
// Written once by fill() before the benchmark threads start; after that the lookups only read it,
// so it needs no lock.
int64_t fbID = 0;

void fill() {
  auto db = database::GetDB(false);
  if (!db) std::abort();
  // The id falls between 900,000,000 and 900,000,999. A number can come up again in a later run,
  // so the rows of that food bank are deleted before filling.
  fbID = 900'000'000 + std::rand() % 1000;
  (void)(*db)->Exec("DELETE FROM items WHERE fbID = ?", fbID);
  (void)(*db)->Exec("DELETE FROM bundles WHERE fbID = ?", fbID);
  for (int i = 0; i < kItems; ++i) {
    auto r = (*db)->Exec("INSERT INTO items (fbID, name, pointValue) VALUES (?, ?, 1)", fbID, fmt::format("Item {}", i));
    if (!r) std::abort();
    (void)(*db)->Exec("INSERT INTO item_barcodes (item_id, barcode) VALUES (?, ?)", r->lastInsertId, fmt::format("I{:06}", i));
  }
  for (int b = 0; b < kBundles; ++b) {
    auto r = (*db)->Exec("INSERT INTO bundles (fbID, bundleBarcode, name) VALUES (?, ?, 'Kit')", fbID, fmt::format("B{:06}", b));
    if (!r) std::abort();
    for (int l = 0; l < 3; ++l) {
      (void)(*db)->Exec("INSERT INTO bundle_items (bundleID, itemID, quantity) VALUES (?, ?, 1)", r->lastInsertId, l + 1);
    }
  }
}

void BM_Select1(benchmark::State& state) {
  auto db = database::GetDB(true);
  for (auto _ : state) {
    int64_t one = 0;
    if (!(*db)->QueryRow("SELECT 1").Scan(one)) state.SkipWithError("SELECT 1 failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ItemByBarcodeHit(benchmark::State& state) {
  // The function runs once per thread, so this counter is the thread's own. The offset spreads the
  // starting points: thread 15 starts at 14,955, which modulo 5,000 is item 4,955.
  std::atomic<int> at{static_cast<int>(state.thread_index()) * 997};
  for (auto _ : state) {
    auto item = inventory::getItemByBarcode_DB(fmt::format("I{:06}", at++ % kItems), fbID);
    // The first test catches a failed query, the second a query that worked but found no item.
    if (!item || !*item) state.SkipWithError("item lookup missed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ItemMissThenBundleHit(benchmark::State& state) {
  std::atomic<int> at{static_cast<int>(state.thread_index()) * 31};
  for (auto _ : state) {
    const std::string code = fmt::format("B{:06}", at++ % kBundles);
    auto item = inventory::getItemByBarcode_DB(code, fbID);
    if (!item || *item) state.SkipWithError("item lookup should miss");
    auto bundle = inventory::getBundleByBarcode_DB(code, fbID);
    if (!bundle || !*bundle) state.SkipWithError("bundle lookup missed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Each benchmark runs with one thread and then with 16. Real time is used because a thread waiting
// for the database uses little CPU time.
BENCHMARK(BM_Select1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ItemByBarcodeHit)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ItemMissThenBundleHit)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since they look up rows under the fbID it sets.
  fill();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
