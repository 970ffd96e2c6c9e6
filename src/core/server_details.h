#pragma once
// This instance's record in the server-details table. Its id is the holder value of cluster-wide
// locks and the sender id of relayed notifications, by which an instance skips its own messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core {

struct ServerInterfaces {
  int64_t ID = 0;        // 0: found at start-up, not stored yet
  int64_t ServerID = 0;  // "serverID", left out when 0
  std::string IPAddress;
  int Port = 0;
};

template <class BasicJson>
void to_json(BasicJson& j, const ServerInterfaces& i) {
  j = BasicJson::object();
  j["id"] = i.ID;
  if (i.ServerID != 0) j["serverID"] = i.ServerID;
  j["ipAddress"] = i.IPAddress;
  j["port"] = i.Port;
}

inline constexpr int64_t kNewServerID = -1;    // not stored yet
inline constexpr int64_t kRetryInsertID = -2;  // start-up retries with an insert

struct ServerDetails {
  int64_t ID = kNewServerID;
  std::string Name;
  std::string EC2Instance;  // empty when the id came from the local file
  std::string Token;        // not encoded
  std::optional<ServerInterfaces> ValidInterface;  // not encoded
  std::vector<ServerInterfaces> Interfaces;

  // Updates a stored record (id 0 or more); otherwise inserts it, takes the new id and writes it to
  // the local file.
  base::Status Upsert();
  // One transaction: the record (with a new token, and a name when it has none) and one address row
  // per address. Sets ID, Name and Token of this record.
  base::Result<int64_t> InsertNewDetails();
  // Rewrites name, token and instance id, and reconciles the stored address rows with Interfaces.
  base::Status UpdateServerDetails();
};

template <class BasicJson>
void to_json(BasicJson& j, const ServerDetails& d) {
  j = BasicJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["ec2Instance"] = d.EC2Instance;
  j["interfaces"] = d.Interfaces;
}

// This instance's record; fixed once RefreshServerDetails succeeded (id -1 before).
const ServerDetails& MyServerDetails();

// Builds and stores this instance's record and keeps it in MyServerDetails. The error, already
// written to the plain logger, means the process must stop (status 2).
base::Status RefreshServerDetails();

// The record for this instance, not yet stored: its id and name from the cloud instance id or the
// local file, and the addresses of the machine's interfaces now.
base::Result<ServerDetails> CreateMyServerDetails();
base::Result<ServerDetails> loadServerDetailsByServerID();

// Read pool. The not-found error is database::ErrNoRows.
base::Result<ServerDetails> getServerDetailsByID_DB(int64_t id);
base::Result<ServerDetails> getServerDetailsByInstanceID_DB(std::string_view instanceID);

// The local file ".serverID" of the working directory (decimal text, owner-only).
inline constexpr std::string_view kServerIDFile = ".serverID";
base::Result<int64_t> LoadServerID();
base::Status SaveServerID(int64_t id);

// The instance metadata service (FB_INSTANCE_METADATA_URL; the provider's link-local address).
std::string InstanceMetadataURL();
// With the production flag on: the cloud instance id from the metadata service. Off: a new
// "NON_PRODUCTION_POD_" id on every call.
base::Result<std::string> getInstanceID(std::string_view metadataURL);
// The cached session token of the metadata service, fetched anew once it expired.
base::Result<std::string> GetEc2Token();
struct Ec2Token {
  std::string Token;
  int64_t LifetimeSeconds = 0;
};
base::Result<Ec2Token> getFreshEc2Token(std::string_view metadataURL);
// Tests only: forget the cached token.
void ResetEc2TokenForTest();

// ---- pieces of CreateMyServerDetails (no machine or database needed) ----
// The port of the public listen address: the text after a leading ":" (the whole text without
// one), in decimal.
base::Result<int> publicListenPort(std::string_view listenAddr);
// skipIPV6: "true", or a whole number of at least 1.
bool skipIPV6Enabled(std::string_view value);

struct OSInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addrs;  // as the system reports them, possibly with "/prefix"
};
// The address entries of the interfaces that are up, not loopback and without "@" in the name.
std::vector<ServerInterfaces> interfaceEntries(const std::vector<OSInterface>& interfaces, bool skipIPv6,
                                               int port);
// The machine's interfaces with their IPv4 and IPv6 addresses.
base::Result<std::vector<OSInterface>> listOSInterfaces();

}  // namespace core
