/*
 * Runs a command under the earlier of its own limit and the caller's deadline, and sorts the
 * result into success, plain failure or time-out. RunOptionsFor turns the context into runner
 * options; ExecShellCommandWithVerify runs the command and consults the check only after a
 * time-out. FormatElapsed supplies the durations for its log lines.
 */
#include "internal/iscsi/exec_helper.h"

#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The kill at the time-out goes to the whole group at once: the tool that
// sudo started must die with it.
constexpr std::chrono::milliseconds kKillGrace{10};

std::string CommandLine(const std::vector<std::string>& argv) { return vask::strings::Join(argv, " "); }

}  // namespace

// A stop wins when the deadline has passed as well. Without a stop the answer is a time-out, and
// the deadline is not looked at, so call this only for a context that has ended.
Error ContextError(const Context& ctx) {
  if (ctx.StopToken().stop_requested()) return Error(Kind::kCanceled, "context canceled");
  return Error(Kind::kTimeout, "context deadline exceeded");
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() <= 0) return "0s";
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  auto ns = d.count();
  // Nine digits keep the leading zeros of the fraction: 60.01 s leaves 10,000,000 ns after the
  // minute, which gives "0.010000000", then "0.01" and in the end "1m0.01s". The trim stops at the
  // point, so "10.000000000" becomes "10", not "1".
  std::string secs = fmt::format("{}.{:09d}", ns / 1'000'000'000, ns % 1'000'000'000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  std::string out;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  return out + secs + "s";
}

osext::RunOptions RunOptionsFor(const Context& ctx, std::optional<std::chrono::milliseconds> limit,
                                osext::StderrMode mode) {
  osext::RunOptions o;
  o.stderr_mode = mode;
  std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (limit) {
    auto own = Context::Clock::now() + *limit;
    if (!deadline || own < *deadline) deadline = own;
  }
  if (deadline) {
    // The cast drops part milliseconds, and a deadline already passed leaves a negative rest. Both
    // are raised to 1 ms, so the runner gets a positive time-out.
    o.timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()));
  }
  o.kill_grace = kKillGrace;
  o.stop = ctx.StopToken();
  return o;
}

ExecOutcome ExecShellCommandWithVerify(const Context& ctx, const vask::logger::Logger& logger, const Check& check,
                                       const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const auto start = Context::Clock::now();
  const std::string cmd = CommandLine(argv);
  osext::RunResult r = osext::Run(argv, RunOptionsFor(ctx, timeout, osext::StderrMode::kMerge));

  ExecOutcome outcome;
  outcome.output = r.out;
  if (r.Succeeded()) return outcome;

  auto fail = [&](const std::string& cause) {
    outcome.error = Error(Kind::kInternal, fmt::format("exec failed: {}, cmd: {}, output: {}", cause, cmd, r.out));
    return outcome;
  };
  const std::string elapsed = FormatElapsed(Context::Clock::now() - start);
  // A failed exit or a cancellation ends here, without the check being asked.
  if (!r.timed_out) return fail(r.Failure(argv));
  const std::string cause = "signal: killed";
  if (!check) {
    logger.Warnf("shell command timed out; possible db/configfs drift: cmd={}, elapsed={}", cmd, elapsed);
    return fail(cause);
  }
  try {
    if (check()) {
      logger.Warnf("shell command timed out but configfs shows wire success; treating as success: cmd={}, elapsed={}",
                   cmd, elapsed);
      // The error is still unset, so ok() holds; the output keeps what the runner collected.
      return outcome;
    }
    logger.Warnf("shell command timed out and configfs shows no wire success: cmd={}, elapsed={}", cmd, elapsed);
  } catch (const std::exception& e) {
    logger.Errorf("shell command timed out and verifier errored; treating as failure: cmd={}, verifier_err={}, elapsed={}",
                  cmd, e.what(), elapsed);
  }
  return fail(cause);
}

}  // namespace sundrel::iscsi
