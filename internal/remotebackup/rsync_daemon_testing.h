#pragma once

// Test help: an rsync daemon on 127.0.0.1 serving the modules of a given
// rsyncd.conf, for pulls from a real source server.
//
//   RsyncDaemonProcess d;
//   if (auto why = d.Start(dir / "rsyncd.conf"); !why.empty()) FAIL() << why;
//   ... RemoteConfig{"127.0.0.1", d.Port(), ...} ...

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/rsyncclient/client.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::remotebackup::testing {

class RsyncDaemonProcess {
 public:
  ~RsyncDaemonProcess() { Stop(); }

  // Empty when the daemon answers; otherwise why not.
  std::string Start(const std::filesystem::path& conf) {
    using namespace std::chrono_literals;
    port_ = rclone::testing::FreePort();
    const auto sp = osext::Spawn({"rsync", "--daemon", "--no-detach", "--address", "127.0.0.1", "--port",
                                  std::to_string(port_), "--config", conf.string()},
                                 osext::StderrMode::kDiscard);
    if (sp.start_error != 0) return "rsync daemon did not start";
    ::close(sp.out);
    pid_ = sp.pid;
    for (int i = 0; i < 100; ++i) {
      try {
        if (rsyncclient::DetectTransport({}, "127.0.0.1", port_) == "daemon") return "";
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return "rsync daemon did not come up";
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sundrel::remotebackup::testing
