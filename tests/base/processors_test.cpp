// The processors the process may run on follow its CPU affinity, as taskset or a container's CPU
// set gives it, not the machine's count, and a lower CPU quota of its control groups.
#include "base/processors.h"

#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Holds base::ProcessorsAvailable against the calling thread's affinity mask, and
// base::CPUQuotaLimit against control group files that CgroupTree lays out in a temporary
// directory. The quota table hands the tree's root straight to CPUQuotaLimit. The last test passes
// it through the environment instead, so that both limits meet in ProcessorsAvailable and the
// lower one has to win. The mask and the environment outlive a test, so a test that changes one
// puts it back before it ends.
TEST(Processors, FollowTheCPUAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(base::ProcessorsAvailable(), CPU_COUNT(&all));

  // The lowest allowed CPU is searched for because CPU 0 may lie outside the set: with CPUs 2 and
  // 3 allowed, the loop stops at 2. It ends because a running thread has at least one CPU in its
  // mask.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // On a machine with several CPUs this also shows that the count follows the mask at each call
  // and is not kept from the call above.
  EXPECT_EQ(base::ProcessorsAvailable(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A file system root of the test's own with a /proc/self and the control group files asked for.
class CgroupTree {
 public:
  CgroupTree() {
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/fb-cgroup-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~CgroupTree() {
    // With an error code remove_all reports a failed removal there; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& path, const std::string& text) const {
    // The path is joined as text because it starts with a slash: the path operator / would drop
    // the root and point at the machine's real /proc or /sys.
    fs::create_directories(fs::path(root_ + path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the code under test opens it.
    std::ofstream(root_ + path) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The fourth field is the part of the hierarchy that is mounted and the fifth the place where it
// shows. With "/" mounted at /sys/fs/cgroup, the group /app is read from /sys/fs/cgroup/app.
constexpr const char* kUnifiedMount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kCPUMount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

TEST(Processors, CPUQuotaOfTheControlGroups) {
  struct File {
    std::string path, text;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    // The quota over the period in whole CPUs, rounded up: 250000 / 100000 is 2.5 and gives 3. No
    // value means no limit.
    std::optional<int> want;
  };
  const Case cases[] = {
      {"unified: two CPUs", {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMount},
                             {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 2},
      {"unified: a part of a CPU rounds up", {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMount},
                                              {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"unified: less than one CPU is one", {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMount},
                                             {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}}, 1},
      {"unified: no quota", {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMount},
                             {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"unified: a parent's lower quota wins", {{"/proc/self/cgroup", "0::/pod/app\n"},
                                                {"/proc/self/mountinfo", kUnifiedMount},
                                                {"/sys/fs/cgroup/pod/cpu.max", "300000 100000\n"},
                                                {"/sys/fs/cgroup/pod/app/cpu.max", "800000 100000\n"}}, 3},
      {"unified: the container sees its own group as the root",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kUnifiedMount},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
      {"v1: quota over period", {{"/proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n"},
                                 {"/proc/self/mountinfo", kCPUMount},
                                 {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
                                 {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1: the mount shows the container's own group",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1: -1 is no quota", {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n"}, {"/proc/self/mountinfo", kCPUMount},
                              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"both hierarchies: the lower", {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n0::/\n"},
                                       {"/proc/self/mountinfo", std::string(kCPUMount) + kUnifiedMount},
                                       {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "500000\n"},
                                       {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
                                       {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"no control group files at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new tree, so no file of an earlier row can answer for a missing one; the
    // last row reads a root that is empty.
    CgroupTree tree;
    for (const auto& f : c.files) tree.write(f.path, f.text);
    EXPECT_EQ(base::CPUQuotaLimit(tree.root()), c.want);
  }
}

TEST(Processors, FollowAQuotaLowerThanTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int cpus = CPU_COUNT(&all);
  // The expected count is the lower of quota and mask. On eight CPUs the second row writes
  // "1200000 100000", twelve CPUs' worth, and still expects 8.
  struct Case {
    int quotaCPUs;
    int want;
  } cases[] = {{1, 1}, {cpus + 4, cpus}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quotaCPUs);
    CgroupTree tree;
    tree.write("/proc/self/cgroup", "0::/\n");
    tree.write("/proc/self/mountinfo", kUnifiedMount);
    tree.write("/sys/fs/cgroup/cpu.max", std::to_string(c.quotaCPUs * 100000) + " 100000\n");
    ::setenv("FB_CGROUP_ROOT", tree.root().c_str(), 1);
    // A failed EXPECT goes on to the next line, so the variable is removed either way.
    EXPECT_EQ(base::ProcessorsAvailable(), c.want);
    ::unsetenv("FB_CGROUP_ROOT");
  }
}

}  // namespace
