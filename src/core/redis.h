#pragma once
// Redis: the process-wide client (GetRedis), its command interface (commands, pipelines, scripts,
// publish/subscribe; single node or cluster) and the key operations shared by every subsystem.
//
// Errors: a server error reply, a connection failure or a time-out is a base::Error of kind "redis"
// (the server's text for a reply, "redis: ..." for the others).
//
// Time limits: dialling (connect, TLS, AUTH/SELECT) has dialTimeout in all; sending a command and
// reading its replies have writeTimeout and readTimeout; waiting for a free pooled connection has
// poolTimeout. A connection whose exchange ran out of time is closed, never reused with a reply
// still owed. A node that let an exchange run out of time is refused at once for
// unresponsiveRetry, after which one command at a time tries it again, so that a frozen server
// costs each caller at most one time limit instead of one per command. A missing key read by a key
// operation (or by Get) is the Redis nil error: kind "redis.nil", message "redis: nil"; test it with
// IsNil. Do itself returns a nil reply as Reply::Type::Nil.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/steady_clock.h"
#include "observability/logging/logging.h"

namespace core {

// One RESP2 reply.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error and String
  int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
  // The text of a String or Status reply; the nil error for Nil; an error for other types.
  base::Result<std::string> AsText() const;
  // An Integer reply, or a String holding a decimal integer.
  base::Result<int64_t> AsInteger() const;
  // The server error carried by an Error reply (kind "redis").
  std::optional<base::Error> Err() const;
};

base::Error RedisNilError();
bool IsNil(const base::Error& e);

// What a client is made from. One address: a single-node client; two or more: a cluster client
// (seed addresses; the slot map is discovered with CLUSTER SLOTS and db is not used).
struct RedisOptions {
  std::vector<std::string> addrs;  // "host:port"
  std::string user;                // AUTH user pass when set
  std::string password;            // never logged
  int db = 0;                      // SELECT on every connection (single node only)
  bool tls = false;                // TLS 1.2+, server verified against the default trust store
  bool routeReadsRandomly = false;  // cluster: read-only commands go to a random node of the slot
  int poolSize = 0;                 // connections per node; 0: 10 per CPU
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds poolTimeout{4000};  // wait for a free pooled connection
  std::chrono::milliseconds unresponsiveRetry{1000};
  // A subscription quiet this long sends PING and expects an answer within readTimeout, so that a
  // server that froze or vanished without closing the connection is noticed and dialled again.
  std::chrono::milliseconds subscriptionPing{15000};
  int maxRedirects = 3;                         // MOVED/ASK/TRYAGAIN followed per command
  // The clock a waiter's time in a pool's queue is read from for the hand-off
  // (base::HandOffQueue); null for the machine's. Tests give one they move themselves.
  const base::SteadyClock* handOffClock = nullptr;
};

// Builds the options from the environment (redisAddr, redisClusterAddrs, redisUser, redisPass,
// redisDB, skipTLS) and logs what it chose; nullopt when no address is set.
std::optional<RedisOptions> RedisOptionsFromEnv();

// Cluster hash slot of a key (CRC16 of the key or of its non-empty {hash tag}, mod 16384).
int RedisKeySlot(std::string_view key);

// Called after every command (and once per pipeline, name "pipeline") for command tracing.
struct RedisCommandEvent {
  std::string_view name;  // lower-case command name
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{};
  const base::Error* err = nullptr;  // null on success (a server error reply counts as an error)
};
void SetRedisCommandObserver(std::function<void(const RedisCommandEvent&)> observer);

struct RedisMessage {
  std::string channel;
  std::string payload;
};

// A subscription on a dedicated connection. Receive blocks for the next message; when the
// connection drops, could not be made or leaves a keep-alive PING unanswered (see
// RedisOptions::subscriptionPing) it returns the error, and the next Receive dials again
// and subscribes anew (messages published in between are lost), so a caller that loops on Receive
// should pause after an error. Close (from any thread) ends it and unblocks Receive.
class RedisSubscription {
 public:
  struct Impl;
  explicit RedisSubscription(std::unique_ptr<Impl> impl);
  ~RedisSubscription();
  RedisSubscription(const RedisSubscription&) = delete;
  RedisSubscription& operator=(const RedisSubscription&) = delete;

  base::Result<RedisMessage> Receive();
  void Close();
  const std::vector<std::string>& Channels() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class RedisClient;

// Commands collected and sent together; replies come back in the order of Add. A server error of
// one command is an Error reply in its place; Exec fails only when a connection fails (commands
// sent before the failure may have run). On a cluster the commands are grouped by node.
class RedisPipeline {
 public:
  explicit RedisPipeline(RedisClient& client) : client_(client) {}
  RedisPipeline& Add(std::vector<std::string> args);
  size_t Size() const { return cmds_.size(); }
  base::Result<std::vector<Reply>> Exec();

 private:
  RedisClient& client_;
  std::vector<std::vector<std::string>> cmds_;
};

// A Lua script with its SHA-1, run by EVALSHA and, when the server lacks it (NOSCRIPT), by EVAL.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Hash() const { return sha1_; }  // 40 lower-case hex digits
  base::Result<Reply> Run(RedisClient& client, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) const;

 private:
  std::string source_;
  std::string sha1_;
};

struct RedisSetOptions {
  std::chrono::milliseconds ttl{0};  // > 0: EX (whole seconds) or PX
  bool nx = false;                   // only when absent
  bool xx = false;                   // only when present
  bool keepTTL = false;
};

// Safe for concurrent use; keeps a bounded connection pool per node. Connections are made on first
// use, so making a client never fails on an unreachable server.
class RedisClient {
 public:
  struct Impl;
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  bool IsCluster() const;
  const RedisOptions& Options() const;

  // Any command. A server error reply is an error; a nil reply is Reply::Type::Nil.
  base::Result<Reply> Do(std::vector<std::string> args);

  base::Result<std::string> Get(std::string_view key);  // the nil error when missing
  // GET answered by the key's master even on a cluster, where a plain read may go to a replica
  // that has not yet seen a write this process just made.
  base::Result<std::string> GetFromMaster(std::string_view key);
  // True when written; false when NX/XX prevented it.
  base::Result<bool> Set(std::string_view key, std::string_view value, RedisSetOptions opts = {});
  base::Result<int64_t> Del(const std::vector<std::string>& keys);
  base::Result<bool> Expire(std::string_view key, std::chrono::milliseconds ttl);
  base::Result<int64_t> Incr(std::string_view key);
  base::Result<int64_t> Publish(std::string_view channel, std::string_view message);

  base::Result<Reply> Eval(std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args);
  base::Result<Reply> EvalSha(std::string_view sha1, const std::vector<std::string>& keys,
                              const std::vector<std::string>& args);

  RedisPipeline Pipeline() { return RedisPipeline(*this); }
  base::Result<std::vector<Reply>> ExecPipeline(const std::vector<std::vector<std::string>>& cmds);

  // Subscribes on a dedicated connection (cluster: on one master, as the cluster relays
  // publications to every node). Fails only without channels: when the server cannot be reached
  // the subscription is still made and its Receive reports the error and keeps trying.
  base::Result<std::unique_ptr<RedisSubscription>> Subscribe(std::vector<std::string> channels);

  // The masters (the one node when not a cluster), e.g. to scan every master.
  base::Result<std::vector<std::string>> MasterAddrs();
  // A command sent to one node, without cluster routing.
  base::Result<Reply> DoOnNode(const std::string& addr, std::vector<std::string> args);

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<RedisClient> NewRedisClient(const RedisOptions& options);

// The process-wide client, made on first use from the environment; nullptr (after logging the
// warning) when no address is set, in which case each later call tries again.
std::shared_ptr<RedisClient> GetRedis();
// Tests only: forget the process-wide client so that the next GetRedis builds it anew.
void ResetRedisForTest();

// ---- Key operations --------------------------------------------------------------------------
// A value together with the error that cut it short, if any: a decoding error keeps what was
// decoded so far; see each operation for what accompanies its errors.
template <class T>
struct Partial {
  T value{};
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

namespace redis_detail {
base::Error JSONError(const std::exception& e);

template <class T>
base::Result<std::string> EncodeJSON(const T& v) {
  try {
    return nlohmann::ordered_json(v).dump();
  } catch (const std::exception& e) {
    return base::Fail(JSONError(e));
  }
}

// Decodes into out in place, so that a failure leaves the fields filled before it.
template <class T>
std::optional<base::Error> DecodeJSONInto(const std::string& text, T& out) {
  try {
    nlohmann::ordered_json::parse(text).get_to(out);
    return std::nullopt;
  } catch (const std::exception& e) {
    return JSONError(e);
  }
}

base::Result<std::string> GetText(std::string_view key, const std::shared_ptr<RedisClient>& client);
base::Status SetText(std::string_view key, const std::shared_ptr<RedisClient>& client,
                     const std::string& text, RedisSetOptions opts);
base::Status AddTextToList(std::string_view key, const std::string& text, bool front, int64_t limit);
base::Result<std::vector<std::string>> ListTexts(std::string_view key);
}  // namespace redis_detail

// PING on the process-wide client.
base::Status CheckRedisConnection();

// GET key on the caller's client. Missing key or failed GET: the zero value and the error (the nil
// error when missing). Otherwise the decoded value with the decoding error, if any.
template <class T>
Partial<T> RedisGetObject(std::string_view key, [[maybe_unused]] const logging::Context& ctx,
                          const std::shared_ptr<RedisClient>& client) {
  Partial<T> out;
  auto text = redis_detail::GetText(key, client);
  if (!text) {
    out.err = text.error();
    return out;
  }
  out.err = redis_detail::DecodeJSONInto(*text, out.value);
  return out;
}

// SET key json on the caller's client; with ttl > 0 the expiry is part of the same SET, so that a
// success never leaves the key without expiry. An encoding error writes nothing.
template <class T>
base::Status RedisInsertObject(std::string_view key, [[maybe_unused]] const logging::Context& ctx,
                               const std::shared_ptr<RedisClient>& client, const T& value,
                               std::chrono::milliseconds ttl) {
  auto text = redis_detail::EncodeJSON(value);
  if (!text) return base::Fail(text.error());
  RedisSetOptions opts;
  if (ttl > std::chrono::milliseconds::zero()) opts.ttl = ttl;
  return redis_detail::SetText(key, client, *text, opts);
}

// SET key json KEEPTTL on the caller's client: the key keeps its expiry (a new key gets none).
template <class T>
base::Status RedisInsertObjectKeepTTL(std::string_view key, [[maybe_unused]] const logging::Context& ctx,
                                      const std::shared_ptr<RedisClient>& client, const T& value) {
  auto text = redis_detail::EncodeJSON(value);
  if (!text) return base::Fail(text.error());
  RedisSetOptions opts;
  opts.keepTTL = true;
  return redis_detail::SetText(key, client, *text, opts);
}

// EXPIRE key ttl (PEXPIRE when ttl is not whole seconds), process-wide client.
base::Status RedisChangeExpireTime(std::string_view key, std::chrono::milliseconds ttl);
// EXPIRE key ttl LT: the expiry only moves nearer; a key without expiry gets this one.
base::Status RedisChangeExpireTimeIfGreaterThenTarget(std::string_view key, std::chrono::milliseconds ttl);
// One DEL with all the keys (on a cluster they must share one hash slot).
base::Status RedisDeleteKeys(const std::vector<std::string>& keys);
base::Result<bool> RedisCheckIfKeyExists(std::string_view key);
// INCR key; with ttl > 0 a key without expiry gets ttl, so the window runs from the first
// increment. INCR failed: 0 and the error; TTL or EXPIRE failed: the new count and the error.
Partial<int64_t> RedisIncrementAndGetKey(std::string_view key, std::chrono::milliseconds ttl);
// Distinct keys matching pattern (SCAN, COUNT 200 then 20; every master of a cluster). A failed
// SCAN: the keys gathered so far and the error.
Partial<std::vector<std::string>> RedisGetKeysMatchingPattern(std::string_view pattern,
                                                              const logging::Context& ctx);

// LPUSH (front) or RPUSH (back) key json; with limit > 0 then LTRIM key 0 limit-1.
template <class T>
base::Status RedisAddElementToList(std::string_view key, const T& value, bool front, int64_t limit) {
  auto text = redis_detail::EncodeJSON(value);
  if (!text) return base::Fail(text.error());
  return redis_detail::AddTextToList(key, *text, front, limit);
}

// LRANGE key 0 -1, each element decoded in order. LRANGE failed: empty and the error; a decoding
// failure: the elements before it and the error.
template <class T>
Partial<std::vector<T>> RedisGetAllElementsInList(std::string_view key) {
  Partial<std::vector<T>> out;
  auto texts = redis_detail::ListTexts(key);
  if (!texts) {
    out.err = texts.error();
    return out;
  }
  out.value.reserve(texts->size());
  for (const auto& text : *texts) {
    T element{};
    if (auto err = redis_detail::DecodeJSONInto(text, element)) {
      out.err = std::move(err);
      return out;
    }
    out.value.push_back(std::move(element));
  }
  return out;
}

}  // namespace core
