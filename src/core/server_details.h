#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct ServerInterfaces {
  int64_t ID = 0;
  int64_t ServerID = 0;
  std::string IPAddress;
  int Port = 0;
};

// This instance's record: its id is the holder value of cluster-wide locks and the sender id of
// relayed messages.
struct ServerDetails {
  int64_t ID = -1;
  std::string Name;
  std::string EC2Instance;
  std::string Token;
  std::vector<ServerInterfaces> Interfaces;
};

const ServerDetails& MyServerDetails();

// Records this instance in the server-details table; stops the process (status 2) on failure.
void RefreshServerDetails();

}  // namespace core
