#pragma once

// The guarded runner of the target tools: every command runs from an
// argument vector (never a shell) in a process group of its own, bounded by
// a time-out; when the time-out strikes, a check of the configuration file
// system decides whether the change took effect anyway.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/osext/run.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::iscsi {

using Context = vask::ctx::Context;

inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(60);

// Answers whether the wanted state is visible; throws when it cannot tell.
using Check = std::function<bool()>;

struct ExecOutcome {
  std::string output;  // standard output and error together, on every path
  std::optional<vask::errors::Error> error;
  bool ok() const { return !error; }
};

// Runs `argv` under `ctx` for at most `timeout`. On a time-out (also when
// the caller's own deadline passed first; a cancellation is a plain
// failure) the check, when there is one, runs once: done turns the failure
// into success. Failures read "exec failed: <cause>, cmd: <line>, output: <output>".
ExecOutcome ExecShellCommandWithVerify(const Context& ctx, const vask::logger::Logger& logger, const Check& check,
                                       const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = kCommandTimeout);

// A duration as hours, minutes and seconds with zero leading units left
// out and a decimal fraction of seconds: "1m0.01s", "1.5s", "0s".
std::string FormatElapsed(std::chrono::nanoseconds d);

// Run options bound to `ctx`: its stop, and the earlier of its deadline and
// `limit` from now (none: the runner's default); the kill at the deadline
// reaches the whole process group at once.
osext::RunOptions RunOptionsFor(const Context& ctx, std::optional<std::chrono::milliseconds> limit,
                                osext::StderrMode mode);

// The error of an ended context: kind canceled for a stop, timeout for a
// passed deadline.
vask::errors::Error ContextError(const Context& ctx);

}  // namespace sundrel::iscsi
