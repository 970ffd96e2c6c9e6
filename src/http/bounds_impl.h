#pragma once
// What both transports use to bound what a client costs: a minimum transfer rate over a window,
// what the client's TCP stack has acknowledged of what was written to it, and the bytes the server
// holds for each client over all its connections and for the whole process. Seen only by the
// transport's own .cpp files.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace http::internal {

// Whether a transfer keeps up a minimum rate, averaged over a window. Its owner's periodic look
// gives it the bytes the transfer has moved so far; once the transfer has been under way a whole
// window it is judged on what moved since the newest sample at least a window old. Samples are
// taken a few times per window, so that sample is little more than a window old and a transfer is
// judged soon after it falls under the rate, at no cost to the reads and writes themselves.
class RateWatch {
 public:
  // False when the transfer `phase` (0: none under way) has been under way a whole window and moved
  // less than bytesPerSecond over it; a change of phase starts the window again.
  bool keepsUp(uint8_t phase, std::chrono::steady_clock::time_point now, uint64_t moved, uint64_t bytesPerSecond,
               std::chrono::milliseconds window) {
    if (phase != phase_) {
      phase_ = phase;
      count_ = 0;
    }
    if (phase == 0) return true;
    // A full ring waits for its oldest to go: that one may be the sample the transfer is judged on.
    const auto slot = std::chrono::steady_clock::duration(window) / kPerWindow;
    if (count_ == 0 || (count_ < kRing && now - at(count_ - 1).at >= slot)) {
      ring_[(first_ + count_++) % kRing] = {now, moved};
    }
    while (count_ >= 2 && now - at(1).at >= window) drop();
    const Sample& from = at(0);
    const std::chrono::duration<double> span = now - from.at;
    if (span < window) return true;
    return static_cast<double>(moved - from.moved) >= static_cast<double>(bytesPerSecond) * span.count();
  }

  // Bytes a second over the samples kept, once they span a slot; nullopt before.
  std::optional<double> rate() const {
    if (phase_ == 0 || count_ < 2) return std::nullopt;
    const Sample& a = at(0);
    const Sample& b = at(count_ - 1);
    const std::chrono::duration<double> span = b.at - a.at;
    if (span.count() <= 0) return std::nullopt;
    return static_cast<double>(b.moved - a.moved) / span.count();
  }

  // How often the owner should look: once per sample.
  static std::chrono::milliseconds every(std::chrono::milliseconds window) { return window / kPerWindow; }

  // Where no minimum rate is set but the held bytes are bounded, what a client takes is still
  // measured (for shedding the slowest), over a window of this length and judged against nothing.
  static constexpr std::chrono::milliseconds kMeasureWindow{2000};

 private:
  static constexpr uint8_t kPerWindow = 16;
  // Samples at least window / kPerWindow apart: those younger than a window and one older.
  static constexpr uint8_t kRing = kPerWindow + 2;
  struct Sample {
    std::chrono::steady_clock::time_point at;
    uint64_t moved;
  };
  const Sample& at(uint8_t i) const { return ring_[(first_ + i) % kRing]; }
  void drop() {
    first_ = static_cast<uint8_t>((first_ + 1) % kRing);
    --count_;
  }

  std::array<Sample, kRing> ring_{};
  uint8_t first_ = 0;
  uint8_t count_ = 0;
  uint8_t phase_ = 0;
};

// What the peer's TCP stack has acknowledged of all that was written on a connected socket, and
// whether the socket still holds bytes it has not (sent or not). The bytes a client takes show
// here, not in when the kernel lets a writer go on: once a send buffer is full it wakes the writer
// only after a third of it has drained, which on a fast link is seconds of a slow reader's
// reading. nullopt when the kernel does not tell.
struct TcpProgress {
  uint64_t acked = 0;
  bool holds = false;
};
std::optional<TcpProgress> tcpProgress(int fd);

// What a connection's client has taken of what was written to it, and since when it last took
// some, as its owner's periodic look finds them. The socket is asked only while a write is under
// way or has been since the socket last held nothing.
struct SocketTaken {
  uint64_t bytes = 0;                          // acknowledged by the client's TCP stack
  std::chrono::steady_clock::time_point at{};  // when that last grew
  bool holds = false;                          // the socket holds bytes not yet acknowledged
  uint64_t writesSeen = 0;                     // the owner's count of writes when last asked

  // writes: how many writes the connection has made so far; writing: one is under way.
  void sample(int fd, uint64_t writes, bool writing, std::chrono::steady_clock::time_point now) {
    if (!writing && !holds && writes == writesSeen) return;
    writesSeen = writes;
    holds = false;
    if (auto p = tcpProgress(fd)) {
      holds = p->holds;
      if (p->acked != bytes) {
        bytes = p->acked;
        at = now;
      }
    }
  }
};

// A listener's minimum rate (ConnectionBounds' minBytesPerSecond over rateWindow), and whether what
// its clients take is measured without one, because the bytes held for them are bounded.
struct RateRule {
  uint64_t minBytesPerSecond = 0;
  std::chrono::milliseconds window{0};
  bool heldBounded = false;

  bool rated() const { return minBytesPerSecond > 0 && window.count() > 0; }
  bool measured() const { return rated() || heldBounded; }
  // The window what is taken is measured over, and the rate it is judged against (0: none).
  std::chrono::milliseconds measureWindow() const { return rated() ? window : RateWatch::kMeasureWindow; }
  uint64_t floor() const { return rated() ? minBytesPerSecond : 0; }
};

// ---- bytes held for clients -----------------------------------------------------------------

// How many bytes the server may hold for one client over all its connections, and for all
// clients together (ConnectionBounds' maxClientHeldBytes and maxHeldBytes); 0: no limit.
struct HeldLimits {
  size_t perClient = 0;
  size_t process = 0;
  bool any() const { return perClient > 0 || process > 0; }
};
// A quarter of the memory the process may use: the machine's, or a control group's limit.
size_t defaultMaxHeldBytes();

class Holder;

// Connections that have held bytes, for a shedding pass; the list forgets those gone as it grows.
struct HolderList {
  explicit HolderList(size_t firstPrune) : firstPrune(firstPrune) {}
  void add(std::weak_ptr<Holder> holder);  // takes mu
  std::mutex mu;
  std::vector<std::weak_ptr<Holder>> list;
  const size_t firstPrune;
  size_t pruneAt = firstPrune;
};

// What the connections of one client hold, whatever their protocol. Behind a trusted proxy the
// client is the one each request names.
struct ClientAccount {
  explicit ClientAccount(std::string c) : client(std::move(c)) {}
  const std::string client;
  std::atomic<size_t> held{0};   // all of it
  std::atomic<size_t> fixed{0};  // of which the connections' own buffers
  // Its own connections (not a proxy's) that have held bytes, for shedding the slowest of them.
  HolderList holders{64};
};
std::shared_ptr<ClientAccount> clientAccount(const std::string& client);

// A connection that holds bytes for clients. When a client's connections would pass its budget,
// or all connections the process's limit, the holders whose clients took least of late are shed
// first (closed, giving back what they hold).
class Holder {
 public:
  virtual ~Holder() = default;
  // From any thread: close the connection on its own loop.
  virtual void Shed() = 0;
  // On the connection's loop: bytes a second its client has taken of late, or nullopt while it
  // waits on the client for nothing (then it is shed last).
  void noteRate(std::optional<double> bytesPerSecond);

 private:
  friend class Held;
  friend void shedSlowest(size_t);
  struct Candidate {
    std::shared_ptr<Holder> holder;
    size_t held;
    double rate;
  };
  // Sheds the candidates, slowest first (of two as slow, the one holding more), until they give
  // back `needed`; with `all`, none unless together they can. Whether they can.
  static bool shedInOrder(std::vector<Candidate> candidates, size_t needed, bool all);
  std::atomic<size_t> held_{0};
  std::atomic<double> rate_{-1};  // below 0: unknown
  std::atomic<bool> shedding_{false};
  std::atomic<bool> listed_{false};     // among the process's holders
  std::atomic<bool> inAccount_{false};  // among its client's
};

// One charge: the bytes one holder holds for one client. Used on the holder's loop only; the sums
// it keeps (the client's, the holder's, the process's) are shared.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { clear(); }

  // The holder and client of what follows; a charge that holds bytes keeps them with its client
  // until it is cleared. account may be null: then only the process counts them. Without limits
  // nothing is counted. clientsOwn: the holder is a connection of that client alone (not a
  // proxy's), which its budget may shed.
  void bind(std::weak_ptr<Holder> holder, std::shared_ptr<ClientAccount> account, const HeldLimits& limits,
            bool clientsOwn = true);
  // n more bytes. Where they would pass the client's budget while it holds bytes besides this
  // charge's and its connections' own, the client's connections that took less than this one of
  // late are shed to make room; false, and nothing taken, when they cannot, or when the holder is
  // being shed.
  bool grow(size_t n);
  // A connection's own buffers: counted whatever the budget.
  void growFixed(size_t n);
  void shrink(size_t n);
  void clear();
  size_t bytes() const { return bytes_; }
  // The client holds its budget or more: its new requests are refused.
  bool clientOver() const;
  const std::shared_ptr<ClientAccount>& account() const { return account_; }

 private:
  void add(size_t n);
  bool makeRoom(size_t needed);
  Holder* holder_ = nullptr;
  std::weak_ptr<Holder> weakHolder_;
  std::shared_ptr<ClientAccount> account_;
  HeldLimits limits_;
  size_t bytes_ = 0;
  size_t fixedBytes_ = 0;
  bool active_ = false;  // bound with limits
  bool clientsOwn_ = true;
};

// The bytes a connection holds of its own (buffers, the protocol's state), counted against its
// client from its start: however many connections one client opens, they add up to its budget.
inline constexpr size_t kH1ConnectionBytes = 16u << 10;
inline constexpr size_t kH2ConnectionBytes = 64u << 10;

// Sheds the slowest holders until the process holds `excess` bytes fewer (Held calls it).
void shedSlowest(size_t excess);

// Bytes held for every client, and for one (tests).
size_t HeldBytesForTest();
size_t ClientHeldBytesForTest(const std::string& client);

}  // namespace http::internal
