// The process-wide Redis client, its settings, the convenience commands and the key operations.
#include "core/redis.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/ranges.h>
#include <openssl/evp.h>

namespace core {
namespace {

// The text is kept as given, so a server reply turned into an error still begins with the server's
// own code word; Script::Run relies on that to recognise NOSCRIPT.
base::Error RedisError(std::string msg) { return base::Error(std::move(msg), "redis"); }

base::Error NoClientError() { return RedisError("redis: no client (redis address not set)"); }

std::string TrimSpace(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Redis takes whole seconds (EX/EXPIRE) or milliseconds (PX/PEXPIRE); seconds when they suffice.
bool WholeSeconds(std::chrono::milliseconds ttl) { return ttl.count() % 1000 == 0; }

// Picks the coarsest unit that loses nothing: 2000 ms becomes EXPIRE key 2, while 1500 ms becomes
// PEXPIRE key 1500. The ttl is not checked here, and Redis deletes a key whose new expiry is zero
// or negative.
std::vector<std::string> ExpireArgs(std::string_view key, std::chrono::milliseconds ttl, bool lt) {
  std::vector<std::string> args;
  if (WholeSeconds(ttl)) {
    args = {"EXPIRE", std::string(key), std::to_string(ttl.count() / 1000)};
  } else {
    args = {"PEXPIRE", std::string(key), std::to_string(ttl.count())};
  }
  if (lt) args.emplace_back("LT");
  return args;
}

// Turns the null pointer GetRedis returns when no address is set into an error, so that the key
// operations below can dereference the result once it has been checked.
base::Result<std::shared_ptr<RedisClient>> OwnClient() {
  auto c = GetRedis();
  if (!c) return base::Fail(NoClientError());
  return c;
}

}  // namespace

// ---- Reply and errors ------------------------------------------------------------------------

base::Error RedisNilError() { return base::Error("redis: nil", "redis.nil"); }
bool IsNil(const base::Error& e) { return e.Is("redis.nil"); }

// Nil becomes an error instead of an empty string, so a caller can tell a missing key from a key
// that holds "".
base::Result<std::string> Reply::AsText() const {
  switch (type) {
    case Type::String:
    case Type::Status:
      return str;
    case Type::Nil:
      return base::Fail(RedisNilError());
    case Type::Error:
      return base::Fail(RedisError(str));
    default:
      return base::Fail(RedisError("redis: unexpected reply type, want text"));
  }
}

base::Result<int64_t> Reply::AsInteger() const {
  switch (type) {
    case Type::Integer:
      return integer;
    case Type::String: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
      // from_chars stops at the first character that is no digit, so the end pointer is compared
      // too: "12" gives 12, but "12x" stops after two characters and is refused, as is an empty
      // string.
      if (ec != std::errc() || p != str.data() + str.size())
        return base::Fail(RedisError("redis: reply is not an integer: " + str));
      return v;
    }
    case Type::Nil:
      return base::Fail(RedisNilError());
    case Type::Error:
      return base::Fail(RedisError(str));
    default:
      return base::Fail(RedisError("redis: unexpected reply type, want integer"));
  }
}

std::optional<base::Error> Reply::Err() const {
  if (type != Type::Error) return std::nullopt;
  return RedisError(str);
}

// ---- Settings and the process-wide client ----------------------------------------------------

std::optional<RedisOptions> RedisOptionsFromEnv() {
  const std::string addr = TrimSpace(Env("redisAddr"));
  const std::string clusterAddrs = TrimSpace(Env("redisClusterAddrs"));
  std::string skipTLS = TrimSpace(Env("skipTLS"));
  // Lower-casing lets "TRUE" or "True" count as "true" in the test below.
  for (auto& c : skipTLS) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string dbText = Env("redisDB");
  int db = 0;
  auto [end, ec] = std::from_chars(dbText.data(), dbText.data() + dbText.size(), db);
  // Unset, malformed and out-of-range text all end in database 0. The reset below matters for text
  // such as "3x", where from_chars has already stored 3 before the leftover "x" is noticed.
  if (dbText.empty() || ec != std::errc() || end != dbText.data() + dbText.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    logging::Plain().Print(
        fmt::format("Error parsing redis db. defaulting to 0. Error parsing \"{}\": {}", dbText, why));
    db = 0;
  }

  RedisOptions opts;
  opts.user = Env("redisUser");
  opts.password = Env("redisPass");
  // TLS is the default: only "true" or "1" turns it off, so an unset or misspelt value keeps it
  // on.
  if (skipTLS != "true" && skipTLS != "1") {
    opts.tls = true;
    logging::Plain().Print("-----REDIS-INIT: Using SSL");
  }

  // Cluster addresses win when both variables are set; redisAddr is then ignored.
  if (!clusterAddrs.empty()) {
    // Splits at semicolons: "a:1;b:2" finds one at 3 and stores "a:1", then starts at 4, finds no
    // other and stores the rest, "b:2". The pieces are not trimmed one by one.
    for (size_t start = 0;;) {
      auto semi = clusterAddrs.find(';', start);
      opts.addrs.push_back(clusterAddrs.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // This has an effect only with two or more addresses, since RedisClient treats a single
    // address as a plain node.
    opts.routeReadsRandomly = true;
    logging::Plain().Print("-----REDIS-INIT: Creating clustered instance");
    logging::Plain().Print(fmt::format("Cluster Addrs: [{}]", fmt::join(opts.addrs, " ")));
    return opts;  // the database number is not used
  }
  if (!addr.empty()) {
    logging::Plain().Print("-----REDIS-INIT: Creating standalone instance");
    logging::Plain().Print(fmt::format("Standalone Addr: {}", addr));
    opts.addrs = {addr};
    opts.db = db;
    return opts;
  }
  logging::Plain().Print("-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING");
  return std::nullopt;
}

namespace {
// Guards gRedis, so concurrent first callers build one client between them and share it.
std::mutex gRedisMu;
std::shared_ptr<RedisClient> gRedis;
}  // namespace

// The lock stays held while the client is built, which is short because building it opens no
// connection. A missing address is not remembered: gRedis stays null and the environment is read
// again on the next call.
std::shared_ptr<RedisClient> GetRedis() {
  std::lock_guard lk(gRedisMu);
  if (gRedis) return gRedis;
  auto opts = RedisOptionsFromEnv();
  if (!opts) return nullptr;
  gRedis = NewRedisClient(*opts);
  return gRedis;
}

void ResetRedisForTest() {
  std::lock_guard lk(gRedisMu);
  // Drops only this reference; whoever still holds the shared pointer keeps using the old client
  // until they let go.
  gRedis.reset();
}

// ---- Convenience commands --------------------------------------------------------------------

base::Result<std::string> RedisClient::Get(std::string_view key) {
  auto r = Do({"GET", std::string(key)});
  if (!r) return base::Fail(r.error());
  return r->AsText();
}

base::Result<std::string> RedisClient::GetFromMaster(std::string_view key) {
  // Scripts always run on the master of their keys' slot.
  static const Script script(R"(return redis.call("GET", KEYS[1]))");
  // EVALSHA and EVAL are not in the read-only command list, so cluster routing sends them to the
  // slot's master even when reads are spread over replicas. A missing key comes back from the
  // script as nil and so as the nil error, the same as with Get.
  auto r = script.Run(*this, {std::string(key)}, {});
  if (!r) return base::Fail(r.error());
  return r->AsText();
}

// A ttl of zero or less adds no expiry option, and a plain SET also removes the expiry the key had
// unless keepTTL is set. Redis rejects NX together with XX, and EX or PX together with KEEPTTL, so
// callers pick one of each pair.
base::Result<bool> RedisClient::Set(std::string_view key, std::string_view value, RedisSetOptions opts) {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  if (opts.ttl > std::chrono::milliseconds::zero()) {
    if (WholeSeconds(opts.ttl)) {
      args.insert(args.end(), {"EX", std::to_string(opts.ttl.count() / 1000)});
    } else {
      args.insert(args.end(), {"PX", std::to_string(opts.ttl.count())});
    }
  }
  if (opts.nx) args.emplace_back("NX");
  if (opts.xx) args.emplace_back("XX");
  if (opts.keepTTL) args.emplace_back("KEEPTTL");
  auto r = Do(std::move(args));
  if (!r) return base::Fail(r.error());
  // Do has already turned server errors into failures, so what is left is OK for a write or nil
  // when NX or XX held it back.
  return !r->IsNil();
}

// Returns how many keys existed and were removed. An empty list sends a bare DEL, which Redis
// answers with an error.
base::Result<int64_t> RedisClient::Del(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Do(std::move(args));
  if (!r) return base::Fail(r.error());
  return r->AsInteger();
}

base::Result<bool> RedisClient::Expire(std::string_view key, std::chrono::milliseconds ttl) {
  auto r = Do(ExpireArgs(key, ttl, false));
  if (!r) return base::Fail(r.error());
  auto n = r->AsInteger();
  if (!n) return base::Fail(n.error());
  // Redis answers 1 when the expiry was set and 0 when the key does not exist, so false is not a
  // failure.
  return *n == 1;
}

base::Result<int64_t> RedisClient::Incr(std::string_view key) {
  auto r = Do({"INCR", std::string(key)});
  if (!r) return base::Fail(r.error());
  return r->AsInteger();
}

base::Result<int64_t> RedisClient::Publish(std::string_view channel, std::string_view message) {
  auto r = Do({"PUBLISH", std::string(channel), std::string(message)});
  if (!r) return base::Fail(r.error());
  return r->AsInteger();
}

namespace {
// The key count tells Redis where KEYS ends and ARGV begins. Cluster routing reads the same
// layout: it takes the count at index 2 and, unless that is "0", routes by the first key at index
// 3.
std::vector<std::string> ScriptArgs(const char* cmd, std::string_view body, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> out{cmd, std::string(body), std::to_string(keys.size())};
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}
}  // namespace

base::Result<Reply> RedisClient::Eval(std::string_view script, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args) {
  return Do(ScriptArgs("EVAL", script, keys, args));
}

base::Result<Reply> RedisClient::EvalSha(std::string_view sha1, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& args) {
  return Do(ScriptArgs("EVALSHA", sha1, keys, args));
}

RedisPipeline& RedisPipeline::Add(std::vector<std::string> args) {
  cmds_.push_back(std::move(args));
  return *this;
}

// The queue is not emptied, so a second Exec on the same pipeline sends every command again.
base::Result<std::vector<Reply>> RedisPipeline::Exec() { return client_.ExecPipeline(cmds_); }

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the member, as the parameter has been moved from by now. SHA-1 gives 20 bytes, each
  // written below as two digits with the high half first, so 0xA9 becomes "a9".
  if (EVP_Digest(source_.data(), source_.size(), md, &len, EVP_sha1(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    sha1_.push_back(kHex[md[i] >> 4]);
    sha1_.push_back(kHex[md[i] & 0xF]);
  }
}

base::Result<Reply> Script::Run(RedisClient& client, const std::vector<std::string>& keys,
                                const std::vector<std::string>& args) const {
  auto r = client.EvalSha(sha1_, keys, args);
  // NOSCRIPT means the script did not run, so sending it again cannot apply its effects twice;
  // other errors are returned without a retry. EVAL also leaves the script in the server's cache,
  // where the next EVALSHA finds it.
  if (!r && r.error().message.starts_with("NOSCRIPT")) return client.Eval(source_, keys, args);
  return r;
}

// ---- Key operations --------------------------------------------------------------------------

namespace redis_detail {

base::Error JSONError(const std::exception& e) { return base::Error(e.what(), "json"); }

base::Result<std::string> GetText(std::string_view key, const std::shared_ptr<RedisClient>& client) {
  if (!client) return base::Fail(NoClientError());
  return client->Get(key);
}

// Whether the key was written is dropped: a SET held back by NX or XX would still count as success
// here. The callers in the header pass only a ttl or keepTTL.
base::Status SetText(std::string_view key, const std::shared_ptr<RedisClient>& client, const std::string& text,
                     RedisSetOptions opts) {
  if (!client) return base::Fail(NoClientError());
  auto r = client->Set(key, text, opts);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status AddTextToList(std::string_view key, const std::string& text, bool front, int64_t limit) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Do({front ? "LPUSH" : "RPUSH", std::string(key), text});
  if (!r) return base::Fail(r.error());
  if (limit > 0) {
    // LTRIM bounds are inclusive, hence limit - 1: with LPUSH and a limit of 3, indexes 0 to 2
    // keep the three newest. Push and trim are separate commands, so after a failed trim the
    // element is already in the list although an error is returned.
    auto t = (*c)->Do({"LTRIM", std::string(key), "0", std::to_string(limit - 1)});
    if (!t) return base::Fail(t.error());
  }
  return {};
}

// A missing key is an empty list to Redis and gives an empty vector, not the nil error.
base::Result<std::vector<std::string>> ListTexts(std::string_view key) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Do({"LRANGE", std::string(key), "0", "-1"});
  if (!r) return base::Fail(r.error());
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (const auto& e : r->elements) {
    auto t = e.AsText();
    if (!t) return base::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace redis_detail

base::Status CheckRedisConnection() {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Do({"PING"});
  if (!r) return base::Fail(r.error());
  return {};
}

// The reply's 0 or 1 is not looked at, so a missing key also counts as success;
// RedisClient::Expire reports the difference.
base::Status RedisChangeExpireTime(std::string_view key, std::chrono::milliseconds ttl) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Do(ExpireArgs(key, ttl, false));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status RedisChangeExpireTimeIfGreaterThenTarget(std::string_view key, std::chrono::milliseconds ttl) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  // Redis counts a key without expiry as an infinite time to live, so LT gives it this one.
  auto r = (*c)->Do(ExpireArgs(key, ttl, true));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status RedisDeleteKeys(const std::vector<std::string>& keys) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Del(keys);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<bool> RedisCheckIfKeyExists(std::string_view key) {
  auto c = OwnClient();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Do({"EXISTS", std::string(key)});
  if (!r) return base::Fail(r.error());
  auto n = r->AsInteger();
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

Partial<int64_t> RedisIncrementAndGetKey(std::string_view key, std::chrono::milliseconds ttl) {
  Partial<int64_t> out;
  auto c = OwnClient();
  if (!c) {
    out.err = c.error();
    return out;
  }
  auto n = (*c)->Incr(key);
  if (!n) {
    out.err = n.error();
    return out;
  }
  // Stored before the expiry steps, so that a failure in them still hands the caller the new
  // count.
  out.value = *n;
  if (ttl <= std::chrono::milliseconds::zero()) return out;
  // Asked on each increment, not just when the count is 1, so a key left without expiry by an
  // earlier failed EXPIRE gets one the next time. TTL answers -1 for a key without expiry and -2
  // for a missing one.
  auto left = (*c)->Do({"TTL", std::string(key)});
  if (!left) {
    out.err = left.error();
    return out;
  }
  // Only a key without expiry gets one, so the window runs from the first increment.
  if (left->integer < 0) {
    auto e = (*c)->Do(ExpireArgs(key, ttl, false));
    if (!e) out.err = e.error();
  }
  return out;
}

Partial<std::vector<std::string>> RedisGetKeysMatchingPattern(std::string_view pattern,
                                                              [[maybe_unused]] const logging::Context& ctx) {
  Partial<std::vector<std::string>> out;
  auto c = OwnClient();
  if (!c) {
    out.err = c.error();
    return out;
  }
  auto masters = (*c)->MasterAddrs();
  if (!masters) {
    out.err = masters.error();
    return out;
  }
  // SCAN may return the same key more than once; the set removes repeats and also leaves the
  // result sorted.
  std::set<std::string> seen;
  auto finish = [&](std::optional<base::Error> err) {
    out.value.assign(seen.begin(), seen.end());
    out.err = std::move(err);
    return out;
  };
  // A cluster's keys are spread over its masters, each scanned with its own cursor.
  for (const auto& node : *masters) {
    std::string cursor = "0";
    bool first = true;
    do {
      // A cursor means something only to the node that issued it, so each step names its node;
      // through Do, a cluster would send SCAN to a random master. COUNT is a hint for how much to
      // examine, not a limit on the keys returned.
      auto r = (*c)->DoOnNode(node, {"SCAN", cursor, "MATCH", std::string(pattern), "COUNT", first ? "200" : "20"});
      first = false;
      if (!r) return finish(r.error());
      if (r->type != Reply::Type::Array || r->elements.size() != 2 ||
          r->elements[1].type != Reply::Type::Array) {
        return finish(RedisError("redis: malformed SCAN reply"));
      }
      // The scan of a node ends when its cursor is "0" again; a batch without keys is not the end,
      // as matches may still follow.
      cursor = r->elements[0].str;
      for (auto& k : r->elements[1].elements) seen.insert(std::move(k.str));
    } while (cursor != "0");
  }
  return finish(std::nullopt);
}

}  // namespace core
