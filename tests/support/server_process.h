#pragma once
// Starts the real foodbank-server binary for end-to-end tests, on free loopback ports, in a
// scratch working directory (templates linked in), with its output captured to files.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ServerOptions {
  // Extra or overriding environment variables; a value of std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  bool waitUntilReady = true;
  // Written to .env in the working directory before the start when not empty.
  std::string dotEnv;
  // Command-line arguments after the program name.
  std::vector<std::string> args;
  int readyTimeoutMs = 180000;  // a sanitizer build on a busy machine: start-up migrates every food bank
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions opts = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  uint16_t publicPort() const { return publicPort_; }
  uint16_t internalPort() const { return internalPort_; }
  uint16_t internalAPIPort() const { return apiPort_; }
  const std::string& workDir() const { return workDir_; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits for the process to end; its exit status, or std::nullopt on timeout.
  std::optional<int> waitExit(int timeoutMs);
  void stop();

 private:
  // Starts the process on fresh ports and, when asked, waits for it to answer: false when it did
  // not come up.
  bool spawn(const ServerOptions& opts);
  // It exited because another process held a port it was given.
  bool lostAPort() const;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool lostSideListener_ = false;
  uint16_t publicPort_ = 0, internalPort_ = 0, apiPort_ = 0;
  std::string workDir_;
  std::optional<int> exitStatus_;
};

// Path of the server binary in the build tree.
std::string serverBinaryPath();

// The structured lines of a server's output with this message whose "foodbank_id" is fbID.
int64_t structuredLinesFor(std::string_view output, std::string_view msg, int64_t fbID);

}  // namespace testsupport
