#pragma once

// What the tests of the LVM/Btrfs sub-tasks and operations ask of the tool
// stand-ins: a fixed answer for a verb, and the commands run through sudo.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/client.h"

namespace sundrel::storage::testing {

using Argv = std::vector<std::string>;

// The stand-in answers `verb` ("zstackctl deploy") with the exit status and
// standard output, after `delay`.
inline void Answer(const platform::control::Client& control, const std::string& verb, std::optional<int> exit_code,
                   std::string out = "", std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  platform::control::ToolBehaviour b;
  b.exit_code = exit_code;
  b.stdout_text = std::move(out);
  b.delay = delay;
  control.SetToolBehaviour(verb, b);
}

// The argument vectors of the runs through sudo, in order.
inline std::vector<Argv> SudoRuns(const platform::control::Client& control) {
  std::vector<Argv> out;
  for (const auto& c : control.Commands()) {
    if (c.via_sudo) out.push_back(c.argv);
  }
  return out;
}

}  // namespace sundrel::storage::testing
