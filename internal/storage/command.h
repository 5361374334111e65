#pragma once

// The one way the storage service starts an external tool. A command is an
// argument vector bound to a context; it runs in a process group of its own,
// so a signal to the service's group (an interrupt typed at a terminal)
// never reaches it. When the context ends while it runs, the child alone
// gets SIGINT, once: no further signal follows and no grace period kills it,
// so the wait lasts until the child exits, and then reports a failure.
//
//   auto r = BuildCommand(ctx, "sudo", {"zstackctl", "scrub-stat", "--volume", vol}).Output();
//   if (!r.Ok()) throw vask::errors::Wrapf(*r.error, "scrub stat: {}", r.output);
//
// Nothing else is set: the child inherits the environment and working
// directory; its standard input is /dev/null. The program is looked up on
// PATH and started directly, never through a shell.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::storage {

// Most bytes of output a command collects; the rest is read and dropped so
// the tool never blocks on a full pipe.
inline constexpr std::size_t kMaxCommandOutput = 16u << 20;

struct CommandResult {
  // Standard output (Output), or standard output and error as they came
  // (CombinedOutput).
  std::string output;
  // Standard error, apart (Output only).
  std::string stderr_text;
  // None on success. A start failure is "exec <program>: <reason>" (kind
  // unavailable); an exit "exit status N", a signal "signal: <name>", each
  // followed by the context's end when it had ended ("...: context
  // canceled" / "...: context deadline exceeded").
  std::optional<vask::errors::Error> error;
  int exit_code = -1;  // the exit status when the child exited
  int signal = 0;      // the signal that ended it
  bool started = false;

  bool Ok() const { return !error; }
};

class Command {
 public:
  Command(vask::ctx::Context ctx, std::string program, std::vector<std::string> args);

  // Runs to the end; standard error apart.
  CommandResult Output() const;
  // Runs to the end; standard output and error through one pipe.
  CommandResult CombinedOutput() const;
  // Runs to the end, handing each line of standard output (without its
  // line break) to `on_line`; standard error is collected apart. A line
  // longer than `max_line` bytes ends the handing out, but the rest of the
  // output is still read (and dropped) to the end, so the tool is never
  // stalled on a full pipe. `output` of the result stays empty.
  CommandResult Lines(const std::function<void(std::string_view)>& on_line, std::size_t max_line = 64u << 10) const;

  // The whole argument vector, program first.
  std::vector<std::string> Argv() const;
  const vask::ctx::Context& Context() const { return ctx_; }

 private:
  enum class Mode { kSeparate, kCombined, kLines };
  CommandResult Run(Mode mode, const std::function<void(std::string_view)>* on_line, std::size_t max_line) const;

  vask::ctx::Context ctx_;
  std::string program_;
  std::vector<std::string> args_;
};

// Prepares, without starting, `program` with `args` bound to `ctx`. Never
// fails; a program that cannot be started fails when the command is run.
Command BuildCommand(const vask::ctx::Context& ctx, std::string program, std::vector<std::string> args);

}  // namespace sundrel::storage
