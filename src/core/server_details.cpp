/*
 * Builds this machine's server record at start-up, stores it in the database and publishes it for
 * the rest of the process. RefreshServerDetails drives the work: CreateMyServerDetails finds the
 * identity by instance id, or by the id in a local file, and adds the current addresses; Upsert
 * then updates or inserts the row. MyServerDetails returns an unrecorded default until that has
 * succeeded once. The metadata token is cached separately under its own mutex, while the published
 * record is an atomic pointer that is set once and never replaced.
 */
#include "core/server_details.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "core/outbound_http.h"
#include "core/production.h"
#include "core/request_params.h"
#include "database/database.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

// The metadata service answers within milliseconds on a cloud instance; elsewhere the link-local
// address may swallow packets, and start-up must not hang on it.
constexpr auto kMetadataConnectTimeout = std::chrono::milliseconds(1000);
constexpr auto kMetadataTimeout = std::chrono::milliseconds(2000);
constexpr std::string_view kDefaultMetadataURL = "http://169.254.169.254";
constexpr std::string_view kTokenTTLRequested = "21600";
constexpr int64_t kTokenLifetimeSeconds = 21500;  // 100 s less than requested

// An unset variable and an empty one look the same to the callers.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

// The path has to bring its own leading slash; trailing slashes of the base are dropped so that
// the two never double up.
std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// One metadata request; an answer other than 200 is an error, so that an error page never becomes
// a token or an instance id.
base::Result<std::string> metadataRequest(OutboundRequest req, std::string_view what) {
  req.connectTimeout = kMetadataConnectTimeout;
  req.timeout = kMetadataTimeout;
  auto res = DoOutboundRequest(req);
  if (!res) return base::Fail(res.error().Wrap(fmt::format("instance metadata {}: ", what)));
  if (res->status != 200) {
    return base::Fail(fmt::format("instance metadata {}: the service answered status {}", what, res->status),
                      "http.status", static_cast<int>(res->status));
  }
  // The body is a member of the result, not a local variable, so without the move it would be
  // copied.
  return std::move(res->body);
}

// Guards the token and its expiry time, which have to change together.
std::mutex gTokenMu;
std::string gEc2Token;
base::TimePoint gEc2TokenExpireTime;

const ServerDetails kUnrecorded{};
std::atomic<const ServerDetails*> gMine{nullptr};

bool isIPv4(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

}  // namespace

// The acquire load pairs with the exchange in RefreshServerDetails, so a reader that sees the
// pointer also sees the filled record. The reference stays valid because the published record is
// never freed.
const ServerDetails& MyServerDetails() {
  const ServerDetails* mine = gMine.load(std::memory_order_acquire);
  return mine != nullptr ? *mine : kUnrecorded;
}

base::Status RefreshServerDetails() {
  auto& plain = logging::Plain();
  auto details = CreateMyServerDetails();
  if (!details) {
    plain.Print(fmt::format("Failed to create server details! Error {}\n", details.error().message));
    return base::Fail(details.error());
  }
  if (auto st = details->Upsert(); !st) {
    // Only a missing row is worth a second try: the id was known here but the database has no such
    // record. Other failures are returned as they are.
    if (!st.error().Is(database::ErrNoRows.kind)) {
      plain.Print(fmt::format("Failed to upsert server details. Error {}\n", st.error().message));
      return st;
    }
    plain.Print("Failed to find existing server details! Retrying with insert");
    // Upsert inserts only for a negative ID, so this constant has to be negative for the retry to
    // take that path.
    details->ID = kRetryInsertID;
    if (auto again = details->Upsert(); !again) {
      plain.Print(fmt::format("Failed to upsert server details on second attempt. Error {}\n", again.error().message));
      return again;
    }
  }
  auto mine = std::make_unique<ServerDetails>(std::move(*details));
  const ServerDetails* expected = nullptr;
  // Succeeds only while nothing is published. A later call gets the error and its own copy is
  // freed, so references already handed out keep pointing at the first record.
  if (!gMine.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) {
    return base::Fail("server details are already recorded for this process");
  }
  (void)mine.release();  // lives as long as the process
  return {};
}

base::Result<ServerDetails> CreateMyServerDetails() {
  // Checked first, so a bad listen address fails before any metadata request or database access.
  auto port = publicListenPort(envOrEmpty("OstrevanListenAddr"));
  if (!port) return base::Fail(port.error());

  ServerDetails details;
  auto instanceID = getInstanceID(InstanceMetadataURL());
  if (!instanceID) {
    logging::Plain().Print(fmt::format(
        "Error getting EC2 instance ID. Possibly not running on EC2. Falling back to local ID. Error {}\n",
        instanceID.error().message));
    auto local = loadServerDetailsByServerID();
    if (!local) return local;
    details = std::move(*local);
  } else {
    details.EC2Instance = *instanceID;
    auto stored = getServerDetailsByInstanceID_DB(details.EC2Instance);
    if (!stored) {
      // Just a missing row leads to a new entry. Treating another database error the same way
      // could give one instance a second record.
      if (!stored.error().Is(database::ErrNoRows.kind)) return stored;
      logging::Plain().Print("Instance ID not found, creating new entry!\n");
      details.ID = kNewServerID;
    } else {
      // The stored addresses are not carried over: the record lists those found now.
      details.ID = stored->ID;
      details.Name = stored->Name;
      details.Token = stored->Token;
    }
  }

  auto interfaces = listOSInterfaces();
  if (!interfaces) return base::Fail(interfaces.error());
  details.Interfaces = interfaceEntries(*interfaces, skipIPV6Enabled(envOrEmpty("skipIPV6")), *port);
  return details;
}

// Identity from the local file, for when no instance id can be had. A missing file yields a blank
// record, but an unreadable or malformed one is an error.
base::Result<ServerDetails> loadServerDetailsByServerID() {
  ServerDetails details;
  auto id = LoadServerID();
  if (!id) {
    if (id.error().Is("file.not_found")) return details;  // a new record
    return base::Fail(id.error());
  }
  details.ID = *id;
  auto stored = getServerDetailsByID_DB(*id);
  if (!stored) {
    logging::Plain().Print(fmt::format(
        "Warning Server details might be incorrect. Failed to load details from DB. Error {}\n",
        stored.error().message));
    // The ID is kept although the row could not be read, so Upsert tries an update first; if the
    // row is missing, RefreshServerDetails goes on to insert.
    return details;
  }
  details.Name = stored->Name;
  details.Token = stored->Token;
  return details;
}

// An ID of 0 or more means an existing row. After an insert the new ID also goes to the local
// file, where loadServerDetailsByServerID finds it on a later start.
base::Status ServerDetails::Upsert() {
  if (ID >= 0) return UpdateServerDetails();
  auto id = InsertNewDetails();
  if (!id) return base::Fail(id.error());
  ID = *id;
  return SaveServerID(ID);
}

base::Result<int64_t> LoadServerID() {
  const std::string path(kServerIDFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may change errno. The kind "file.not_found" is what the
    // caller takes as a first start.
    const int err = errno;
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(err)), err == ENOENT ? "file.not_found" : "file");
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", path, std::strerror(err)), "file");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The whole text, so that a trailing line break is an error rather than silently ignored.
  return parseInt64Literal(text);
}

base::Status SaveServerID(int64_t id) {
  const std::string path(kServerIDFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)), "file");
  // An older file may have been made with a wider mode; the id ties the machine to its record.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("chmod {}: {}", path, std::strerror(err)), "file");
  }
  // Plain decimal without a line break, which is the form LoadServerID can parse back.
  const std::string text = std::to_string(id);
  size_t done = 0;
  // A write may take only part of the text: if 3 of 5 bytes went out, the next round starts at
  // offset 3 and writes the other 2.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", path, std::strerror(err)), "file");
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)), "file");
  return {};
}

std::string InstanceMetadataURL() {
  std::string url = envOrEmpty("FB_INSTANCE_METADATA_URL");
  return url.empty() ? std::string(kDefaultMetadataURL) : url;
}

base::Result<std::string> getInstanceID(std::string_view metadataURL) {
  if (!ec2RunningInProd()) {
    // A new UUID on each call, so outside production a restart does not match the record of the
    // run before.
    auto id = base::NewRandomUUID();
    if (!id) return id;
    return "NON_PRODUCTION_POD_" + *id;
  }
  auto token = GetEc2Token();
  if (!token) return token;
  OutboundRequest req{.method = "GET", .url = joinURL(metadataURL, "/latest/meta-data/instance-id")};
  req.headers.emplace_back("X-aws-ec2-metadata-token", *token);
  return metadataRequest(std::move(req), "instance id");
}

base::Result<std::string> GetEc2Token() {
  // Held during the request as well, so callers that arrive together wait and share one new token.
  // A failed request leaves the cache as it was, and the next caller tries again.
  std::lock_guard lock(gTokenMu);
  const auto now = base::Now();
  if (gEc2Token.empty() || gEc2TokenExpireTime < now) {
    auto fresh = getFreshEc2Token(InstanceMetadataURL());
    if (!fresh) return base::Fail(fresh.error());
    gEc2Token = std::move(fresh->Token);
    // Counted from before the request was sent, so the cached token runs out early rather than
    // late.
    gEc2TokenExpireTime = now + std::chrono::seconds(fresh->LifetimeSeconds);
  }
  return gEc2Token;
}

base::Result<Ec2Token> getFreshEc2Token(std::string_view metadataURL) {
  OutboundRequest req{.method = "PUT", .url = joinURL(metadataURL, "/latest/api/token")};
  req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", std::string(kTokenTTLRequested));
  auto body = metadataRequest(std::move(req), "token");
  if (!body) return base::Fail(body.error());
  return Ec2Token{.Token = std::move(*body), .LifetimeSeconds = kTokenLifetimeSeconds};
}

void ResetEc2TokenForTest() {
  std::lock_guard lock(gTokenMu);
  gEc2Token.clear();
  gEc2TokenExpireTime = {};
}

// The colon is optional: ":8080" and "8080" both give 8080, while "localhost:8080" fails because
// the whole text has to be a number.
base::Result<int> publicListenPort(std::string_view listenAddr) {
  std::string_view text = listenAddr.starts_with(':') ? listenAddr.substr(1) : listenAddr;
  auto port = parseDecimalInt(text);
  if (listenAddr.empty() || !port || !std::in_range<int>(*port)) {
    return base::Fail(fmt::format("OstrevanListenAddr must have the form \":\" followed by the port, got \"{}\"",
                                  listenAddr));
  }
  return static_cast<int>(*port);
}

// "true" has to be in lower case. "1" and "2" also enable it; "0", "TRUE" and an empty value do
// not.
bool skipIPV6Enabled(std::string_view value) {
  if (value == "true") return true;
  auto n = parseDecimalInt(value);
  return n && *n >= 1;
}

std::vector<ServerInterfaces> interfaceEntries(const std::vector<OSInterface>& interfaces, bool skipIPv6,
                                               int port) {
  std::vector<ServerInterfaces> out;
  for (const OSInterface& iface : interfaces) {
    // The host ends of virtual interface pairs carry an at sign in their name.
    if (!iface.Up || iface.Loopback || iface.Name.find('@') != std::string::npos) continue;
    for (const std::string& addr : iface.Addrs) {
      std::string text = addr.substr(0, addr.rfind('/'));
      if (skipIPv6 && !isIPv4(text)) continue;
      out.push_back(ServerInterfaces{.ID = 0, .ServerID = 0, .IPAddress = std::move(text), .Port = port});
    }
  }
  return out;
}

base::Result<std::vector<OSInterface>> listOSInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(fmt::format("list network interfaces: {}", std::strerror(errno)));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);

  std::vector<OSInterface> out;
  // The system list has one entry per address, so entries are merged by name: an IPv4 and an IPv6
  // entry for eth0 become one interface with two addresses. The returned reference holds only
  // until the next push_back, so it must not be kept beyond one round of the loop.
  auto entryFor = [&](const ifaddrs* a) -> OSInterface& {
    for (OSInterface& i : out) {
      if (i.Name == a->ifa_name) return i;
    }
    out.push_back(OSInterface{.Name = a->ifa_name,
                              .Up = (a->ifa_flags & IFF_UP) != 0,
                              .Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
    return out.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    OSInterface& iface = entryFor(a);
    // An entry may have no address; its interface is listed all the same.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      // Other families, such as link-layer entries, add no address.
      continue;
    }
    iface.Addrs.emplace_back(text);
  }
  return out;
}

}  // namespace core
