// Checkouts per second: THREADS threads, each checking out carts of five lines (three of them
// tracked items) with ProcessCart for SECS seconds, each checkout on the next of the thread's own
// PER_THREAD households (distinct; a household takes at most one order row a second), or all on the
// first household (same). With an item stride, thread t's carts hold items id + t x stride, so no
// two threads lock one stock row; without, every thread's carts hold the same five items. The
// schema, the items and the households are bench/checkout.sh's.
//   checkout_bench <threads> <secs> <distinct|same> <first household id> <member id> <item id> x5
//                  [per thread] [item stride]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "carts/cart.h"
#include "families/ops/households.h"

int main(int argc, char** argv) {
  if (argc < 11) {
    std::fprintf(stderr, "usage: checkout_bench threads secs distinct|same household member item1..item5\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int secs = std::atoi(argv[2]);
  const bool same = std::string(argv[3]) == "same";
  const int64_t firstHousehold = std::atoll(argv[4]);
  const int64_t member = std::atoll(argv[5]);
  std::vector<int64_t> items;
  for (int i = 6; i < 11; ++i) items.push_back(std::atoll(argv[i]));
  const int64_t perThread = argc > 11 ? std::atoll(argv[11]) : 1;
  const int64_t itemStride = argc > 12 ? std::atoll(argv[12]) : 0;

  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load()) {
        const int64_t household = same ? firstHousehold : firstHousehold + t * perThread + (n++ % perThread);
        auto f = families::getFamilyByID_DB(household);
        if (!f) {
          failed.fetch_add(1);
          continue;
        }
        carts::Cart cart;
        cart.MemberID = member;
        cart.VolunteerID = 1;
        cart.Created = base::Now();
        cart.Items = std::vector<carts::ItemInCart>{};
        for (size_t i = 0; i < items.size(); ++i) {
          carts::ItemInCart line;
          line.ItemID = items[i] + t * itemStride;
          line.Item = inventory::Item{.ID = line.ItemID, .PointValue = 1.0, .TrackInventory = i < 3};
          line.Qty = 1;
          cart.Items->push_back(std::move(line));
        }
        auto r = families::ProcessCart(*f, cart, nullptr, nullptr);
        (r ? done : failed).fetch_add(1);
        if (!r && failed.load() < 5) std::fprintf(stderr, "checkout failed: %s\n", r.error().message.c_str());
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop.store(true);
  for (auto& w : workers) w.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%lld %lld %.3f\n", static_cast<long long>(done.load()), static_cast<long long>(failed.load()), took);
  return 0;
}
