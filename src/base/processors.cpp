#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace {

int affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::vector<std::string> words(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string w;
  std::istringstream in(line);
  while (std::getline(in, w, sep)) out.push_back(w);
  return out;
}

// Whether a comma-separated list holds the word.
bool hasWord(const std::string& list, std::string_view word) {
  return std::ranges::count(words(list, ','), std::string(word)) > 0;
}

std::optional<int64_t> positive(const std::string& text) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || v <= 0) return std::nullopt;
  return v;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// CPUs' worth of time from a quota and its period, rounded up.
std::optional<int> cpusOf(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period) return std::nullopt;
  return static_cast<int>(std::max<int64_t>(1, (*quota + *period - 1) / *period));
}

// One group directory's limit: cpu.max ("max 100000" or "<quota> <period>") in the unified
// hierarchy, cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us in the cpu controller's.
std::optional<int> groupLimit(const std::string& dir, bool unified) {
  if (unified) {
    auto f = words(firstLine(dir + "/cpu.max"), ' ');
    if (f.size() < 2) return std::nullopt;
    return cpusOf(positive(f[0]), positive(f[1]));
  }
  return cpusOf(positive(firstLine(dir + "/cpu.cfs_quota_us")), positive(firstLine(dir + "/cpu.cfs_period_us")));
}

// The group directory of this process in a hierarchy mounted at mountPoint whose mount shows the
// group mountRoot: the process's group path seen from that mount.
std::string groupDir(const std::string& mountPoint, const std::string& mountRoot, const std::string& group) {
  std::string rel = group;
  if (mountRoot != "/" && rel.starts_with(mountRoot)) rel = rel.substr(mountRoot.size());
  if (!rel.starts_with('/')) rel = "/" + rel;
  return mountPoint + (rel == "/" ? "" : rel);
}

}  // namespace

std::optional<int> CPUQuotaLimit(const std::string& root) {
  const std::string base = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
  // The process's group per hierarchy: "0::<path>" for the unified one, "<n>:<controllers>:<path>".
  std::string unifiedGroup, cpuGroup;
  bool haveUnified = false, haveCPU = false;
  {
    std::ifstream in(base + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      const auto a = line.find(':');
      const auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        unifiedGroup = path;
        haveUnified = true;
      } else if (hasWord(controllers, "cpu")) {
        cpuGroup = path;
        haveCPU = true;
      }
    }
  }
  std::optional<int> lowest;
  auto consider = [&](std::optional<int> v) {
    if (v && (!lowest || *v < *lowest)) lowest = v;
  };
  // Mount lines: "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <super options>".
  std::ifstream in(base + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto head = words(line.substr(0, dash), ' ');
    auto tail = words(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool unified = tail[0] == "cgroup2";
    const bool cpuController = tail[0] == "cgroup" && hasWord(tail[2], "cpu");
    if (!(unified && haveUnified) && !(cpuController && haveCPU)) continue;
    const std::string mountPoint = base + head[4];
    std::string dir = groupDir(mountPoint, head[3], unified ? unifiedGroup : cpuGroup);
    // A quota anywhere up the path limits the process.
    for (;;) {
      consider(groupLimit(dir, unified));
      if (dir.size() <= mountPoint.size()) break;
      dir = dir.substr(0, dir.rfind('/'));
    }
  }
  return lowest;
}

int ProcessorsAvailable() {
  const int cpus = affinity();
  // Only tests move the root; a quota of the machine's groups is read from "/".
  const char* root = std::getenv("FB_CGROUP_ROOT");
  auto quota = CPUQuotaLimit(root != nullptr && *root != '\0' ? root : "/");
  return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace base
