/*
 * Exercises the capability calls on the running test process and reads the results back from
 * /proc, thread by thread. ParkedThreads supplies extra threads that stay alive while their sets
 * are inspected, and CapSet extracts one set as a bit mask. Changes outlast a test within the same
 * process, so tests set up or record the state they compare with. Those that depend on what the
 * process is permitted skip themselves when it does not fit, and the child tests report through
 * the exit code of a forked process.
 */
#include "pkg/capability/capability.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::capability {
namespace {

// One capability set of one thread, from /proc.
std::uint64_t CapSet(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // Matching the colon as well keeps the field name whole. The rest is a tab, which stoull
    // skips, and hex digits. A missing field fails the test instead of passing for an empty set.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status_path;
  return 0;
}

std::string TaskStatus(pid_t tid) { return "/proc/self/task/" + std::to_string(tid) + "/status"; }
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Capability 24 is bit 24 of the mask, 0x1000000.
constexpr std::uint64_t kBit = std::uint64_t{1} << kCapSysResource;

bool Permitted() { return CapSet("/proc/self/status", "CapPrm") & kBit; }

// Threads that park until told to finish, so that per-thread state can be
// inspected while they live.
class ParkedThreads {
 public:
  explicit ParkedThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        // The id is stored under the lock, which the wait then releases so that the next thread
        // can report.
        tids_.push_back(Tid());
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
      });
    }
    std::unique_lock lock(mu_);
    // Returns once each thread has reported, so Tids() is complete and a broadcast sent afterwards
    // finds them all alive.
    cv_.wait(lock, [&] { return tids_.size() == threads_.size(); });
  }
  ~ParkedThreads() {
    {
      // Setting the flag under the lock means a thread cannot miss it between testing it and going
      // to sleep. The joins must come after the notification or they would wait forever.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::vector<pid_t> Tids() {
    std::lock_guard lock(mu_);
    return tids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

TEST(CapabilitySetTest, OtherNamesAreRefusedAndChangeNothing) {
  const std::uint64_t eff = CapSet("/proc/self/status", "CapEff");
  const std::uint64_t amb = CapSet("/proc/self/status", "CapAmb");
  // Another capability, the right name in the wrong case, and no name.
  for (const char* name : {"CAP_SYS_ADMIN", "cap_sys_resource", ""}) {
    try {
      SetCapability(name, {WithEffective(false), WithAmbient(false)});
      ADD_FAILURE() << name;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "cap not supported");
      EXPECT_TRUE(e.Has(vask::errors::codes::kCapNotSupported));
    }
  }
  EXPECT_EQ(CapSet("/proc/self/status", "CapEff"), eff);
  EXPECT_EQ(CapSet("/proc/self/status", "CapAmb"), amb);
}

// Needs no skip: lowering is allowed whether or not the process holds the capability.
TEST(CapabilitySetTest, StartUpLoweringReachesEveryThreadAndKeepsPermitted) {
  const std::uint64_t prm = CapSet("/proc/self/status", "CapPrm");
  ParkedThreads threads(3);
  SetCapability("CAP_SYS_RESOURCE", {WithAmbient(false), WithEffective(false)});
  std::vector<pid_t> tids = threads.Tids();
  // The calling thread is not among the parked ones, so it is added to be checked too.
  tids.push_back(Tid());
  for (pid_t tid : tids) {
    EXPECT_EQ(CapSet(TaskStatus(tid), "CapEff") & kBit, 0u) << tid;
    EXPECT_EQ(CapSet(TaskStatus(tid), "CapAmb") & kBit, 0u) << tid;
    // Permitted must stay as it was, or the capability could not be raised again later.
    EXPECT_EQ(CapSet(TaskStatus(tid), "CapPrm"), prm) << tid;
  }
}

TEST(CapabilitySetTest, RaisesAndLowersTheEffectiveFlag) {
  if (!Permitted()) GTEST_SKIP() << "CAP_SYS_RESOURCE is not in this process's permitted set";
  ParkedThreads threads(2);
  SetCapability("CAP_SYS_RESOURCE", {WithEffective(false)});
  for (pid_t tid : threads.Tids()) EXPECT_EQ(CapSet(TaskStatus(tid), "CapEff") & kBit, 0u);
  SetCapability("CAP_SYS_RESOURCE", {WithEffective(true)});
  for (pid_t tid : threads.Tids()) EXPECT_NE(CapSet(TaskStatus(tid), "CapEff") & kBit, 0u);
}

TEST(CapabilitySetTest, FailedAmbientRaiseRestoresTheEffectiveSet) {
  if (!Permitted()) GTEST_SKIP() << "CAP_SYS_RESOURCE is not in this process's permitted set";
  // With the capability already inheritable the ambient raise could succeed, and there would be no
  // failure to recover from.
  if (CapSet("/proc/self/status", "CapInh") & kBit) GTEST_SKIP() << "needs CAP_SYS_RESOURCE outside the inheritable set";
  // Starts from a cleared flag: the call below first raises it, then fails on the ambient step, so
  // a clear flag afterwards proves the restore.
  SetCapability("CAP_SYS_RESOURCE", {WithEffective(false)});
  // Raising the ambient flag needs the capability in the inheritable set too.
  EXPECT_THROW(SetCapability("CAP_SYS_RESOURCE", {WithEffective(true), WithAmbient(true)}), vask::errors::Error);
  EXPECT_EQ(CapSet("/proc/self/status", "CapEff") & kBit, 0u);
}

TEST(CapabilityAllThreadsTest, ReachesEveryThread) {
  // Started before the rename, because a new thread inherits its creator's name and would pass
  // without being reached.
  ParkedThreads threads(4);
  static const char kName[] = "capbcast";
  // PR_SET_NAME affects only the thread that calls it and needs no privilege, so the name shows
  // which threads ran the call.
  ASSERT_EQ(AllThreadsSyscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kName), 0, 0, 0), 0);
  std::vector<pid_t> tids = threads.Tids();
  tids.push_back(Tid());
  for (pid_t tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    EXPECT_EQ(comm, kName) << tid;
  }
}

// The start-up arrangement: the program itself runs without the capability
// in its effective set, and a chosen child command gets it back.
TEST(CapabilityChildTest, ChildCommandHoldsTheCapabilityAfterStartUpLowering) {
  if (!Permitted()) GTEST_SKIP() << "CAP_SYS_RESOURCE is not in this process's permitted set";
  if (access("/usr/sbin/capsh", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/capsh is not installed";
  SetCapability("CAP_SYS_RESOURCE", {WithAmbient(false), WithEffective(false)});
  ASSERT_EQ(CapSet("/proc/self/status", "CapEff") & kBit, 0u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int caps[] = {kCapSysResource};
    // Works with the effective flag lowered, since raising the ambient flag asks for the permitted
    // and inheritable sets.
    if (RaiseAmbientInChild(caps, 1) != 0) _exit(2);
    // capsh exits with 0 only when the capability is in its ambient set; 2 and 3 mark a failed
    // raise and a failed exec.
    execl("/usr/sbin/capsh", "capsh", "--has-a=cap_sys_resource", static_cast<char*>(nullptr));
    // _exit ends the child without running the exit handlers or flushing the buffers copied from
    // the parent.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CapabilityChildTest, RefusesACapabilityOutsideThePermittedSet) {
  // The opposite condition to the tests above: with the capability permitted, the raise would not
  // be refused.
  if (Permitted()) GTEST_SKIP() << "needs a process without CAP_SYS_RESOURCE in its permitted set";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int caps[] = {kCapSysResource};
    // Turns the expected EPERM into exit code 0, and success or another error into 1.
    _exit(RaiseAmbientInChild(caps, 1) == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sundrel::capability
