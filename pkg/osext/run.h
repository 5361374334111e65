#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace sundrel::osext {

// Where a program's standard error goes.
enum class StderrMode {
  kSeparate,  // collected apart, in RunResult::err
  kMerge,     // into the same pipe as standard output, in RunResult::out
  kDiscard,   // to /dev/null
};

// The limits of a run whose caller sets none.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kDefaultKillGrace = std::chrono::seconds(5);
inline constexpr std::size_t kDefaultMaxOutput = 16u << 20;

struct RunOptions {
  StderrMode stderr_mode = StderrMode::kSeparate;
  // Most bytes of output collected (out and err together); 0 for
  // kDefaultMaxOutput. Output is always bounded.
  std::size_t max_output = 0;
  // Past max_output: false kills the program and marks the run too long;
  // true keeps the first max_output bytes and lets it run to its end (or to
  // its deadline).
  bool truncate = false;
  // The time the program has to end, zero or less for kDefaultRunTimeout.
  // Past it the program's process group gets SIGTERM, and SIGKILL when it
  // is still there kill_grace later (zero or less for kDefaultKillGrace).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds kill_grace{0};
  // Capabilities (numbers, such as 24 for CAP_SYS_RESOURCE) the program
  // holds in its ambient set, so that it keeps them across exec; the
  // service must hold them in its permitted set.
  std::vector<int> ambient_caps;
  // Resource limits of the child, set before it starts the program (0: the
  // service's own): its address space in bytes and its processor time in
  // seconds (past it the kernel ends it with SIGXCPU, then SIGKILL).
  std::uint64_t memory_limit = 0;
  unsigned cpu_seconds = 0;
  // Once a stop is requested the run ends as at its deadline (SIGTERM to
  // the process group, SIGKILL kill_grace later) and is marked cancelled.
  std::stop_token stop;
};

// The resource limits a child gets before exec.
struct ChildLimits {
  std::uint64_t memory_limit = 0;  // bytes of address space, 0 for none
  unsigned cpu_seconds = 0;        // processor seconds, 0 for none
  bool Any() const { return memory_limit != 0 || cpu_seconds != 0; }
};

struct RunResult {
  // errno of a failed start (pipe or spawn, for example ENOENT when the
  // program is not on PATH); nothing ran and the other fields are unset.
  int start_error = 0;
  std::string out;
  std::string err;
  bool too_long = false;   // killed for passing max_output
  bool timed_out = false;  // stopped for passing its deadline
  bool cancelled = false;  // stopped because a stop was requested
  int exit_code = -1;      // the exit status when the program exited
  int signal = 0;          // the signal that ended it, otherwise 0
  int wait_error = 0;      // errno when its end could not be waited for
  // A process of the tool, found beneath it when it was killed, outlived
  // SIGKILL: one it may not signal (run by sudo as another user, say).
  bool still_running = false;
  std::size_t max_output = 0;        // the output bound that applied
  std::chrono::milliseconds timeout{0};  // the deadline that applied

  bool Started() const { return start_error == 0; }
  bool Succeeded() const {
    return Started() && !too_long && !timed_out && !cancelled && !still_running && wait_error == 0 && signal == 0 &&
           exit_code == 0;
  }
  // Why the run failed, or empty on success: "exec <program>: <reason>",
  // "<tool> still running after SIGKILL" (followed by the reason it was
  // killed in brackets), "<tool> timed out after <duration>", "output of <tool> longer than N
  // bytes", "<tool> cancelled", "wait: <reason>", "signal: <name>" or "exit status N". The tool
  // is the program, or for "sudo" the program it runs. A max_output of 0
  // stands for the bound that applied.
  std::string Failure(const std::vector<std::string>& argv, std::size_t max_output = 0) const;
};

// A child started from an argument vector: looked up on PATH, never through
// a shell, in a process group of its own, with no signal blocked and the
// common signals at their defaults, standard input from /dev/null. The
// caller owns the read ends and reaps the child.
struct Spawned {
  int start_error = 0;  // errno of a failed start; then nothing runs
  pid_t pid = -1;
  int out = -1;  // standard output, and standard error with kMerge
  int err = -1;  // standard error with kSeparate, otherwise -1
};
Spawned Spawn(const std::vector<std::string>& argv, StderrMode stderr_mode, const std::vector<int>& ambient_caps = {},
              const ChildLimits& limits = {});

// What a child started with SpawnExtras gets beyond Spawn's set-up.
struct SpawnExtras {
  // Becomes the child's descriptor 3 (for a secret handed over a pipe);
  // -1 for none. The caller keeps and closes its own copy.
  int fd3 = -1;
  // The child's whole environment ("NAME=value" entries); with
  // inherit_env the service's own.
  std::vector<std::string> env;
  bool inherit_env = true;
};
// Spawn (kSeparate or kMerge or kDiscard alike) with the extras.
Spawned Spawn(const std::vector<std::string>& argv, StderrMode stderr_mode, const SpawnExtras& extras);

// The step of a start by ForkSpawn that failed: in the service (kPipe,
// kFork, the copy of kDescriptor3) or in the child before exec.
enum class SpawnStep {
  kNone,
  kPipe,
  kFork,
  kDescriptor3,
  kProcessGroup,
  kOpenNull,
  kRedirect,
  kLimits,
  kCapabilities,
  kBeforeExec,  // the caller's own step, numbered in ForkSpawned::before_exec_step
  kExec,
};
// "pipe", "fork", "offer descriptor 3", "set process group", "open
// /dev/null", "redirect output", "set resource limits", "raise
// capabilities", "before exec", "exec".
const char* SpawnStepName(SpawnStep step);

// A start by fork with the child set up as Spawn's, plus what the caller's
// own code does in the child last before exec.
struct ForkOptions {
  StderrMode stderr_mode = StderrMode::kSeparate;
  std::vector<int> ambient_caps;
  ChildLimits limits;
  SpawnExtras extras;
  // The program as execve takes it, already looked up. Empty: argv[0],
  // looked up by the child on the service's PATH (execvpe), also with a
  // whole environment of extras.
  std::string program;
  // Runs in the child after the limits and capabilities, right before
  // exec: async-signal-safe calls only, nothing allocated (the objects it
  // uses are made before the call). Returns 0, or the errno of a failed
  // step whose number of the caller's it puts in `step`; the start then
  // fails with that errno.
  std::function<int(int& step)> before_exec;
};
struct ForkSpawned : Spawned {
  SpawnStep failed_step = SpawnStep::kNone;  // with start_error
  int before_exec_step = 0;                  // with kBeforeExec
};
// The child reaches exec or reports the step that failed and its errno
// (ENOENT for a program not found, for example); a child that ends before
// exec without a report counts as started.
ForkSpawned ForkSpawn(const std::vector<std::string>& argv, const ForkOptions& options);

// A child fed by the caller: its standard input is `in` (a pipe's read
// end, say; the caller keeps and closes its own copy), its standard output
// /dev/null and its standard error the service's own; it stays in the
// service's process group with the service's signal state. The caller
// reaps it; out and err are -1.
Spawned SpawnWithInput(const std::vector<std::string>& argv, int in);

// Runs an argument vector to its end or its deadline: the program is looked
// up on PATH and started directly, never through a shell, in a process
// group of its own, with no signal blocked; standard input is /dev/null.
// The run ends when the program exits, after a short drain of its output,
// even when a process it started still holds that output open. A program
// that is stopped (deadline, output bound) takes with it every process
// beneath it, also those that moved to a session or group of their own.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace sundrel::osext
