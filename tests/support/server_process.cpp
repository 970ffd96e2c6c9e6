#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.h"

extern char** environ;

namespace testsupport {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the process holds a listening socket on the port. A port picked free can be taken by
// another test's server before ours binds it; that one would answer our readiness probe.
bool listensOn(pid_t pid, uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkErr;
    const auto target = std::filesystem::read_symlink(fd.path(), linkErr).string();
    for (const auto& inode : inodes) {
      if (target == inode) return true;
    }
  }
  return false;
}

// The servers of this process that still run. A server held by an object nobody destroys (a
// world's shared server, a suite's static) is stopped when the test program exits, so that it
// does not outlive its schema and go on running scheduled passes against the shared Redis.
struct Running {
  std::mutex mu;
  std::set<pid_t> pids;
};
Running& running() {
  static auto* r = new Running;
  return *r;
}
void stopStragglers() {
  std::set<pid_t> pids;
  {
    std::lock_guard lock(running().mu);
    pids.swap(running().pids);
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}
void track(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stopStragglers); });
  std::lock_guard lock(running().mu);
  running().pids.insert(pid);
}
void untrack(pid_t pid) {
  std::lock_guard lock(running().mu);
  running().pids.erase(pid);
}

}  // namespace

std::string serverBinaryPath() { return std::string(FB_BINARY_DIR) + "/src/foodbank-server"; }

ServerProcess::ServerProcess(ServerOptions opts) {
  char tmpl[] = "/tmp/fb-e2e-XXXXXX";
  workDir_ = ::mkdtemp(tmpl);
  std::filesystem::create_directory_symlink(std::string(FB_SOURCE_DIR) + "/templates", workDir_ + "/templates");

  if (!opts.dotEnv.empty()) std::ofstream(workDir_ + "/.env") << opts.dotEnv;

  // A start that lost one of its ports to another process is made again on fresh ones. So is a
  // start that exited for another reason: on a loaded machine two instances starting at once on
  // one schema have been seen to exit during start-up. That is said on the test's output, with
  // what the server printed, so it is never silent; a start that fails each time fails the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (spawn(opts) || !exitStatus_) return;
    if (!lostAPort()) {
      std::string out = stdoutText() + stderrText();
      if (out.size() > 6000) out = out.substr(out.size() - 6000);
      std::fprintf(stderr, "test server exited during start-up (status %d, attempt %d of 3); its output:\n%s\n",
                   *exitStatus_, attempt + 1, out.c_str());
    }
    stop();
  }
}

bool ServerProcess::lostAPort() const {
  return lostSideListener_ ||
         (exitStatus_ && (stderrText() + stdoutText()).find("already in use") != std::string::npos);
}

bool ServerProcess::spawn(const ServerOptions& opts) {
  exitStatus_.reset();
  lostSideListener_ = false;
  publicPort_ = freePort();
  internalPort_ = freePort();
  apiPort_ = freePort();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The instance record takes its port from this setting, which must be ":" and the port.
  env["OstrevanListenAddr"] = ":" + std::to_string(publicPort_);
  env["OstrevanInternalListenAddr"] = "127.0.0.1:" + std::to_string(internalPort_);
  env["CPP_INTERNAL_API_ADDR"] = "127.0.0.1:" + std::to_string(apiPort_);
  env["OstrevanURL"] = "localhost";
  env["LOG_TO_CONSOLE_ONLY"] = "true";
  env["FB_LOG_DIR"] = workDir_ + "/logs";
  // Every test server shares Redis and calls from 127.0.0.1, so the global rate limiter's shared
  // bucket must not refuse them; the limiter's own tests set their limits and a Redis database of
  // their own.
  env["OstrevanGlobalRPM"] = "1000000";
  env["OstrevanGlobalBuffer"] = "1000000";
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = serverBinaryPath();
  std::string out = workDir_ + "/stdout.log";
  std::string err = workDir_ + "/stderr.log";
  std::vector<std::string> args = opts.args;
  // Everything the child needs is made before the fork: another thread of this process may hold
  // the allocator's lock at that moment, and a child that allocates would then wait on it for ever.
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  track(pid_);
  if (!opts.waitUntilReady) return true;
  // The internal listeners start on tasks of their own and may still be binding when the public
  // one answers; one whose port another process took is left out and the server goes on, so a
  // side listener still missing well after the public one answered is a lost port.
  std::vector<uint16_t> sideListeners;
  const std::pair<std::string, uint16_t> sides[] = {{"OstrevanInternalListenAddr", internalPort_},
                                                     {"CPP_INTERNAL_API_ADDR", apiPort_}};
  for (const auto& [key, port] : sides) {
    // Unless the test's own settings moved or removed the listener.
    if (auto it = env.find(key); it != env.end() && it->second == "127.0.0.1:" + std::to_string(port)) {
      sideListeners.push_back(port);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> publicSince;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.readyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      untrack(pid_);
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (!publicSince) {
      auto res = httpDo(publicPort_, HttpRequest{.method = "GET", .target = "/__ready"}, 1000);
      if (res && listensOn(pid_, publicPort_)) publicSince = std::chrono::steady_clock::now();
    }
    if (publicSince) {
      if (std::ranges::all_of(sideListeners, [&](uint16_t port) { return listensOn(pid_, port); })) {
        ready_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() - *publicSince > std::chrono::seconds(10)) {
        stop();
        lostSideListener_ = true;
        exitStatus_ = 1;
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Said on the test's output with the end of what the server printed, so that a start that hangs
  // shows where it stood.
  std::string said = stdoutText() + stderrText();
  if (said.size() > 6000) said = said.substr(said.size() - 6000);
  std::fprintf(stderr, "test server (pid %d, port %u) not ready after %d ms; the end of its output:\n%s\n", pid_,
               publicPort_, opts.readyTimeoutMs, said.c_str());
  return false;
}

ServerProcess::~ServerProcess() {
  stop();
  // A sanitizer report from the server fails the test that ran it, whatever the test asserted.
  std::string err = stderrText();
  for (const char* marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (err.find(marker) != std::string::npos) ADD_FAILURE() << "the server reported: " << err;
  }
  std::error_code ec;
  if (std::getenv("FB_KEEP_E2E_DIRS") == nullptr) std::filesystem::remove_all(workDir_, ec);
}

std::string ServerProcess::stdoutText() const { return readFile(workDir_ + "/stdout.log"); }
std::string ServerProcess::stderrText() const { return readFile(workDir_ + "/stderr.log"); }

std::optional<int> ServerProcess::waitExit(int timeoutMs) {
  if (pid_ < 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      untrack(pid_);
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void ServerProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(3000)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  untrack(pid_);
  pid_ = -1;
}

int64_t structuredLinesFor(std::string_view output, std::string_view msg, int64_t fbID) {
  int64_t n = 0;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.find(msg) == std::string_view::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.value("msg", "") == msg && j.contains("foodbank_id") && j["foodbank_id"] == fbID) ++n;
  }
  return n;
}

}  // namespace testsupport
