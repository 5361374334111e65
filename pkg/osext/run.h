#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sundrel::osext {

// Where a program's standard error goes.
enum class StderrMode {
  kSeparate,  // collected apart, in RunResult::err
  kMerge,     // into the same pipe as standard output, in RunResult::out
  kDiscard,   // to /dev/null
};

struct RunOptions {
  StderrMode stderr_mode = StderrMode::kSeparate;
  // Most bytes of output collected (out and err together); 0 for no limit.
  std::size_t max_output = 0;
  // Past max_output: false kills the program and marks the run too long;
  // true keeps the first max_output bytes and lets it run to its end.
  bool truncate = false;
};

struct RunResult {
  // errno of a failed start (pipe or spawn, for example ENOENT when the
  // program is not on PATH); nothing ran and the other fields are unset.
  int start_error = 0;
  std::string out;
  std::string err;
  bool too_long = false;  // killed for passing max_output
  int exit_code = -1;     // the exit status when the program exited
  int signal = 0;         // the signal that ended it, otherwise 0
  int wait_error = 0;     // errno when its end could not be waited for

  bool Started() const { return start_error == 0; }
  bool Succeeded() const { return Started() && !too_long && wait_error == 0 && signal == 0 && exit_code == 0; }
  // Why the run failed, or empty on success: "exec <program>: <reason>",
  // "output longer than N bytes", "wait: <reason>", "signal: <name>" or
  // "exit status N".
  std::string Failure(const std::vector<std::string>& argv, std::size_t max_output) const;
};

// Runs an argument vector to its end: the program is looked up on PATH and
// started directly, never through a shell; standard input is /dev/null.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace sundrel::osext
