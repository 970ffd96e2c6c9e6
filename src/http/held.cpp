// The bytes the server holds for each client over all its connections and for the process, and
// the shedding of the slowest holders when the process holds too much.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/bounds_impl.h"

namespace http::internal {
namespace {

std::atomic<size_t> gProcessHeld{0};

// Accounts by client, in shards so that connections opening at once on every loop seldom meet on a
// lock. An account lives while a connection or charge uses it; a shard forgets the others as it
// grows.
class Accounts {
 public:
  std::shared_ptr<ClientAccount> get(const std::string& client) {
    Shard& s = shards_[std::hash<std::string>{}(client) % kShards];
    std::lock_guard lock(s.mu);
    auto& slot = s.byClient[client];
    if (auto a = slot.lock()) return a;
    auto a = std::make_shared<ClientAccount>(client);
    slot = a;
    if (s.byClient.size() > s.pruneAt) {
      std::erase_if(s.byClient, [](const auto& kv) { return kv.second.expired(); });
      s.pruneAt = std::max<size_t>(kFirstPrune, 2 * s.byClient.size());
    }
    return a;
  }

  size_t heldBy(const std::string& client) {
    Shard& s = shards_[std::hash<std::string>{}(client) % kShards];
    std::lock_guard lock(s.mu);
    auto it = s.byClient.find(client);
    if (it == s.byClient.end()) return 0;
    auto a = it->second.lock();
    return a ? a->held.load() : 0;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kFirstPrune = 64;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<ClientAccount>> byClient;
    size_t pruneAt = kFirstPrune;
  };
  std::array<Shard, kShards> shards_;
};

Accounts& accounts() {
  static Accounts* a = new Accounts();  // used by connections until the process ends
  return *a;
}

// The holders that have held bytes, for the process's shedding pass.
HolderList& holders() {
  static HolderList* h = new HolderList(1024);
  return *h;
}

// Adds the holder to a list once: `listed` says whether it is there already.
void listOnce(HolderList& to, const std::weak_ptr<Holder>& holder, std::atomic<bool>& listed) {
  if (listed.load(std::memory_order_relaxed) || listed.exchange(true)) return;
  to.add(holder);
}

// The memory this process may use: the machine's, or less under a control group's limit.
size_t memoryAvailable() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  size_t total = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : (size_t{4} << 30);
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (max >> value && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      total = std::min<size_t>(total, std::stoull(value));
    }
  }
  return total;
}

}  // namespace

void HolderList::add(std::weak_ptr<Holder> holder) {
  std::lock_guard lock(mu);
  list.push_back(std::move(holder));
  if (list.size() > pruneAt) {
    std::erase_if(list, [](const std::weak_ptr<Holder>& w) { return w.expired(); });
    pruneAt = std::max(firstPrune, 2 * list.size());
  }
}

size_t defaultMaxHeldBytes() { return memoryAvailable() / 4; }

std::shared_ptr<ClientAccount> clientAccount(const std::string& client) { return accounts().get(client); }

void Holder::noteRate(std::optional<double> bytesPerSecond) {
  rate_.store(bytesPerSecond ? *bytesPerSecond : -1.0, std::memory_order_relaxed);
}

void Held::bind(std::weak_ptr<Holder> holder, std::shared_ptr<ClientAccount> account, const HeldLimits& limits,
                bool clientsOwn) {
  if (bytes_ > 0 && account_ != account) clear();
  active_ = limits.any();
  if (!active_) return;  // a listener without limits counts nothing
  clientsOwn_ = clientsOwn;
  weakHolder_ = std::move(holder);
  auto h = weakHolder_.lock();
  holder_ = h.get();
  account_ = std::move(account);
  limits_ = limits;
}

bool Held::clientOver() const {
  return account_ != nullptr && limits_.perClient > 0 && account_->held.load(std::memory_order_relaxed) >= limits_.perClient;
}

bool Held::grow(size_t n) {
  if (n == 0 || !active_) return true;
  if (holder_ != nullptr && holder_->shedding_.load(std::memory_order_relaxed)) return false;
  if (account_ != nullptr && limits_.perClient > 0) {
    const size_t held = account_->held.load(std::memory_order_relaxed);
    const size_t others = held - std::min(held, account_->fixed.load(std::memory_order_relaxed) + (bytes_ - fixedBytes_));
    // Room enough once the bytes fit, or once nothing else is held (an answer larger than the
    // budget still goes to a client that holds nothing besides).
    if (held + n > limits_.perClient && others > 0 && !makeRoom(std::min(held + n - limits_.perClient, others))) {
      return false;
    }
  }
  add(n);
  return true;
}

// Sheds the client's own connections that took less than this one of late, the slowest first,
// when together they hold what is needed; a connection that waits on its client for nothing, or
// has not been measured yet, is not shed. Their bytes come back once their loops have closed them.
bool Held::makeRoom(size_t needed) {
  if (!clientsOwn_ || holder_ == nullptr) return false;
  double mine = holder_->rate_.load(std::memory_order_relaxed);
  if (mine < 0) mine = std::numeric_limits<double>::infinity();
  std::vector<Holder::Candidate> slower;
  {
    HolderList& own = account_->holders;
    std::lock_guard lock(own.mu);
    std::erase_if(own.list, [](const std::weak_ptr<Holder>& w) { return w.expired(); });
    for (const auto& w : own.list) {
      auto h = w.lock();
      if (h == nullptr || h.get() == holder_ || h->shedding_.load(std::memory_order_relaxed)) continue;
      const double rate = h->rate_.load(std::memory_order_relaxed);
      const size_t held = h->held_.load(std::memory_order_relaxed);
      if (rate >= 0 && rate < mine && held > 0) slower.push_back({std::move(h), held, rate});
    }
  }
  return Holder::shedInOrder(std::move(slower), needed, /*all=*/true);
}

bool Holder::shedInOrder(std::vector<Candidate> candidates, size_t needed, bool all) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.rate != b.rate ? a.rate < b.rate : a.held > b.held;
  });
  size_t freed = 0;
  size_t take = 0;
  while (take < candidates.size() && freed < needed) freed += candidates[take++].held;
  if (all && freed < needed) return false;
  for (size_t i = 0; i < take; ++i) {
    candidates[i].holder->shedding_.store(true, std::memory_order_relaxed);
    candidates[i].holder->Shed();
  }
  return freed >= needed;
}

void Held::growFixed(size_t n) {
  if (!active_) return;
  fixedBytes_ += n;
  if (account_ != nullptr) account_->fixed.fetch_add(n, std::memory_order_relaxed);
  add(n);
}

void Held::add(size_t n) {
  bytes_ += n;
  if (account_ != nullptr) account_->held.fetch_add(n, std::memory_order_relaxed);
  if (holder_ != nullptr) {
    holder_->held_.fetch_add(n, std::memory_order_relaxed);
    listOnce(holders(), weakHolder_, holder_->listed_);
    if (clientsOwn_ && account_ != nullptr) listOnce(account_->holders, weakHolder_, holder_->inAccount_);
  }
  const size_t total = gProcessHeld.fetch_add(n, std::memory_order_relaxed) + n;
  if (limits_.process > 0 && total > limits_.process) {
    // Down to seven eighths, so that the next answers do not start another pass at once.
    shedSlowest(total - limits_.process / 8 * 7);
  }
}

void Held::shrink(size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  // What is given back is variable first; the fixed part goes only with the last bytes.
  if (bytes_ < fixedBytes_) {
    const size_t gone = fixedBytes_ - bytes_;
    fixedBytes_ = bytes_;
    if (account_ != nullptr) account_->fixed.fetch_sub(gone, std::memory_order_relaxed);
  }
  if (account_ != nullptr) account_->held.fetch_sub(n, std::memory_order_relaxed);
  if (holder_ != nullptr) holder_->held_.fetch_sub(n, std::memory_order_relaxed);
  gProcessHeld.fetch_sub(n, std::memory_order_relaxed);
}

void Held::clear() { shrink(bytes_); }

void shedSlowest(size_t excess) {
  // One pass at a time, and not more than one per interval: the holders shed close on their own
  // loops, and the next pass must see what they gave back.
  static std::mutex passMu;
  static std::chrono::steady_clock::time_point lastPass{};
  constexpr auto kBetweenPasses = std::chrono::milliseconds(50);
  std::unique_lock pass(passMu, std::try_to_lock);
  if (!pass.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPass < kBetweenPasses) return;
  lastPass = now;

  std::vector<Holder::Candidate> live;
  {
    HolderList& all = holders();
    std::lock_guard lock(all.mu);
    for (const auto& w : all.list) {
      auto h = w.lock();
      if (h == nullptr || h->shedding_.load(std::memory_order_relaxed)) continue;
      const size_t held = h->held_.load(std::memory_order_relaxed);
      if (held == 0) continue;
      double rate = h->rate_.load(std::memory_order_relaxed);
      // A holder that waits on its client for nothing goes last.
      if (rate < 0) rate = std::numeric_limits<double>::infinity();
      live.push_back({std::move(h), held, rate});
    }
  }
  Holder::shedInOrder(std::move(live), excess, /*all=*/false);
}

size_t HeldBytesForTest() { return gProcessHeld.load(); }

size_t ClientHeldBytesForTest(const std::string& client) { return accounts().heldBy(client); }

}  // namespace http::internal
