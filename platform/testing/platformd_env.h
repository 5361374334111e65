#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/client.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::testing {

// The platformd of this test process's sandbox: started on first use, kept
// for the whole process, stopped at exit. Its output goes to
// state/platformd.log in the sandbox.
class Platformd {
 public:
  static Platformd& Instance();

  // Starts the daemon unless it runs, and waits until it answers its health
  // check. Throws vask::errors::Error when it does not come up (with the end
  // of its log).
  void EnsureRunning();
  // Stops the daemon (SIGTERM, then SIGKILL after a grace time). Returns its
  // exit status (128 + signal when killed), or -1 when none was running.
  int Stop();
  void Restart();
  // Arguments added to the daemon's command line ("--btrfs") from its next
  // start on; a running daemon started with other ones is stopped, so that
  // the next EnsureRunning starts it with these.
  void SetExtraArgs(std::vector<std::string> args);

  pid_t pid() const { return pid_; }
  const control::Client& client() const { return *client_; }
  std::string LogPath() const;

 private:
  Platformd() = default;
  void Start();

  pid_t pid_ = -1;
  std::vector<std::string> extra_args_;
  std::optional<control::Client> client_;
};

// Base fixture of tests that use platformd: a sandbox (see SandboxTest), the
// daemon running, and a reset before every test.
class PlatformdTest : public SandboxTest {
 protected:
  void SetUp() override;
  const control::Client& control() const { return Platformd::Instance().client(); }
  // Stops the daemon and starts it again on the same sandbox.
  void RestartDaemon() { Platformd::Instance().Restart(); }
  // `base` (a sundrel configuration) with the sections that point at the
  // hosted services (zdc, ncore, storage, fileservice) merged in.
  nlohmann::json ConfigWithEndpoints(nlohmann::json base) const;
};

}  // namespace sundrel::platform::testing
