/*
 * Changes capabilities for the whole process although Linux keeps them per thread. SetCapability
 * edits a libcap state; ApplyToAllThreads sets it on the caller and hands the raw sets to
 * AllThreadsSyscall, which repeats one system call on the other threads by signalling the entries
 * of /proc/self/task. The call travels through g_broadcast: its fields are filled before `active`
 * is set, OnBroadcast runs it in the signalled thread, and the sender waits for `pending` to
 * return to zero. RaiseAmbientInChild uses none of that shared state, since a forked child has a
 * single thread.
 */
#include "pkg/capability/capability.h"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/capability.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::capability {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// State of the one broadcast in flight; the signal handler reads it.
struct Broadcast {
  std::atomic<bool> active{false};
  long nr = 0;
  long a[5] = {};
  // Signals sent and not yet answered.
  std::atomic<int> pending{0};
  std::atomic<int> first_errno{0};
};
Broadcast g_broadcast;
// Held for a whole broadcast, the wait included, since there is only one set of arguments.
std::mutex g_broadcast_mu;
std::once_flag g_handler_once;

// A function because SIGRTMIN is a run-time value in glibc. Nothing else in the process may use
// this signal.
int BroadcastSignal() { return SIGRTMIN + 4; }

void OnBroadcast(int) {
  // The interrupted code may be about to read errno, so it is put back at the end.
  const int saved = errno;
  if (g_broadcast.active.load()) {
    long r = syscall(g_broadcast.nr, g_broadcast.a[0], g_broadcast.a[1], g_broadcast.a[2], g_broadcast.a[3],
                     g_broadcast.a[4]);
    if (r != 0) {
      int expected = 0;
      // Swaps only while the value is still 0, so the first failure is the one kept.
      g_broadcast.first_errno.compare_exchange_strong(expected, errno);
    }
    // Comes last, so that an error is recorded before the sender can see the count reach zero.
    g_broadcast.pending.fetch_sub(1);
  }
  errno = saved;
}

// The handler stays installed: a late signal must never meet the default
// action, which ends the process.
void InstallHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnBroadcast;
  sigemptyset(&sa.sa_mask);
  // Restartable blocking calls resume after the signal instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(BroadcastSignal(), &sa, nullptr);
}

struct CapFree {
  cap_t c;
  ~CapFree() {
    if (c != nullptr) cap_free(c);
  }
};

// Applies a capability state to every thread: libcap sets it on this
// thread, and the resulting raw sets are copied to the others.
int ApplyToAllThreads(cap_t state) {
  if (cap_set_proc(state) != 0) return errno;
  // Static storage stays readable for a handler still inside its system call after the sender has
  // timed out and returned.
  static __user_cap_header_struct header;
  static __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  std::memset(&header, 0, sizeof header);
  std::memset(data, 0, sizeof data);
  header.version = _LINUX_CAPABILITY_VERSION_3;
  // Zero means the calling thread, so one header serves whichever thread runs capset.
  header.pid = 0;
  if (syscall(SYS_capget, &header, data) != 0) return errno;
  return AllThreadsSyscall(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data), 0, 0, 0);
}

Error SysError(std::string_view what, int err) {
  return Error(err == EPERM ? Kind::kForbidden : Kind::kInternal, fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

Option WithAmbient(bool enable) {
  return [enable](CapabilityConfig& c) { c.ambient = enable; };
}

Option WithEffective(bool enable) {
  return [enable](CapabilityConfig& c) { c.effective = enable; };
}

int AllThreadsSyscall(long nr, long a1, long a2, long a3, long a4, long a5) noexcept {
  std::lock_guard lock(g_broadcast_mu);
  std::call_once(g_handler_once, InstallHandler);
  // A call refused here returns before any other thread is touched. Only a result of 0 counts as
  // success.
  if (syscall(nr, a1, a2, a3, a4, a5) != 0) return errno;

  g_broadcast.nr = nr;
  g_broadcast.a[0] = a1;
  g_broadcast.a[1] = a2;
  g_broadcast.a[2] = a3;
  g_broadcast.a[3] = a4;
  g_broadcast.a[4] = a5;
  g_broadcast.first_errno = 0;
  g_broadcast.pending = 0;
  g_broadcast.active = true;

  const pid_t pid = getpid();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    g_broadcast.active = false;
    return errno;
  }
  while (dirent* ent = readdir(dir)) {
    // Skips "." and "..".
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    const pid_t tid = static_cast<pid_t>(std::atol(ent->d_name));
    if (tid == self) continue;
    // Counted before sending, because the thread may answer before tgkill returns; a failed send
    // is taken back.
    g_broadcast.pending.fetch_add(1);
    if (syscall(SYS_tgkill, pid, tid, BroadcastSignal()) != 0) g_broadcast.pending.fetch_sub(1);  // already gone
  }
  closedir(dir);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_broadcast.pending.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const bool answered = g_broadcast.pending.load() <= 0;
  g_broadcast.active = false;
  if (!answered) return ETIMEDOUT;
  return g_broadcast.first_errno.load();
}

void SetCapability(std::string_view name, const std::vector<Option>& options) {
  CapabilityConfig config;
  for (const auto& o : options) {
    // Later options override earlier ones; an empty function is passed over, as calling it would
    // throw.
    if (o) o(config);
  }

  CapFree current{cap_get_proc()};
  if (current.c == nullptr) {
    std::fprintf(stderr, "get process capabilities: %s\n", std::strerror(errno));
    std::abort();
  }
  // cap_set_flag edits `current` in place, so the state to return to needs its own copy.
  CapFree saved{cap_dup(current.c)};
  if (saved.c == nullptr) throw SysError("copy process capabilities", errno);

  if (name != "CAP_SYS_RESOURCE") {
    throw Error(Kind::kUnsupported, "cap not supported", std::string(vask::errors::codes::kCapNotSupported));
  }

  if (config.effective) {
    cap_value_t v = CAP_SYS_RESOURCE;
    if (cap_set_flag(current.c, CAP_EFFECTIVE, 1, &v, *config.effective ? CAP_SET : CAP_CLEAR) != 0) {
      throw SysError("set effective flag", errno);
    }
  }
  // Runs even without an effective option, and then gives the other threads the caller's unchanged
  // sets.
  if (int err = ApplyToAllThreads(current.c); err != 0) {
    // The caller is changed first, so an error from a later thread leaves a mixture to undo.
    if (err != ETIMEDOUT) ApplyToAllThreads(saved.c);
    throw SysError("set process capabilities", err);
  }

  if (config.ambient) {
    const long op = *config.ambient ? PR_CAP_AMBIENT_RAISE : PR_CAP_AMBIENT_LOWER;
    if (int err = AllThreadsSyscall(SYS_prctl, PR_CAP_AMBIENT, op, CAP_SYS_RESOURCE, 0, 0); err != 0) {
      ApplyToAllThreads(saved.c);
      throw SysError(*config.ambient ? "raise ambient capability" : "lower ambient capability", err);
    }
  }
}

int RaiseAmbientInChild(const int* caps, std::size_t count) noexcept {
  __user_cap_header_struct header{};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  if (syscall(SYS_capget, &header, data) != 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    const int c = caps[i];
    if (c < 0 || c >= 64) return EINVAL;
    // Each word holds 32 capabilities: 24 is bit 24 of word 0, and 40 would be bit 8 of word 1.
    data[c / 32].inheritable |= 1u << (c % 32);
  }
  // The kernel raises an ambient capability only when it is both permitted and inheritable, so the
  // inheritable set is written first.
  if (syscall(SYS_capset, &header, data) != 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, caps[i], 0, 0) != 0) return errno;
  }
  return 0;
}

}  // namespace sundrel::capability
