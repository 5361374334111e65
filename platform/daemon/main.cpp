// platformd: the stand-in of the console's services inside a sandbox. Each
// service listens on its own socket; the control API on run/control.sock
// lets tests and developers read and steer them. The model lives in
// state/model.json, so a restarted daemon resumes where it stopped.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/daemon/control_service.h"
#include "platform/daemon/daemon.h"
#include "platform/daemon/hosted.h"
#include "platform/daemon/storage_v2.h"
#include "vask/logger/logger.h"

namespace {

using namespace sundrel::platform::daemon;

vask::logger::Level ParseLevel(const std::string& name) {
  if (name == "debug") return vask::logger::Level::kDebug;
  if (name == "warn") return vask::logger::Level::kWarn;
  if (name == "error") return vask::logger::Level::kError;
  return vask::logger::Level::kInfo;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"platformd: the console's services, played inside a sandbox"};
  std::string root;
  std::string level = "info";
  app.add_option("--root", root, "the sandbox folder (default: $SUNDREL_SANDBOX)");
  app.add_option("--log-level", level, "debug, info, warn or error")->check(CLI::IsMember({"debug", "info", "warn", "error"}));
  HostedOptions hosted;
  app.add_flag("--btrfs", hosted.btrfs,
               "drives are btrfs subvolumes whose quotas the kernel enforces; pools must be btrfs "
               "(model /storage/lvm/settings {\"fs\": \"btrfs\"})");
  app.add_flag("--rclone", hosted.rclone, "run the real rclone daemon behind an owner-only socket (run/rclone.sock)");
  app.add_flag("--rsync-sources", hosted.rsync_sources,
               "run sshd and an rsync daemon on 127.0.0.2 as remote rsync servers (account rsyncsrv)");
  app.add_flag("--real-smb", hosted.real_smb,
               "run Debian's smbd on loopback port 445 with the installed share documents as shares "
               "(state in state/smb)");
  app.add_flag("--zfs-datasets", hosted.zfs_datasets,
               "drives are the datasets of a ZFS console: a mounted dataset's folder belongs to its owner, "
               "read-only and encrypted datasets are mounts");
  CLI11_PARSE(app, argc, argv);
  if (root.empty()) {
    const char* env = std::getenv("SUNDREL_SANDBOX");
    if (env == nullptr || *env == '\0') {
      std::cerr << "platformd: no sandbox folder: give --root or set SUNDREL_SANDBOX\n";
      return 2;
    }
    root = env;
  }

  // Signals are taken by sigwait below, so every thread started later must
  // have them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  vask::logger::Logger logger(ParseLevel(level), std::make_shared<vask::logger::FdWriter>(2),
                              std::make_shared<vask::logger::LogFormatter>());
  try {
    Daemon daemon(Paths::Under(std::filesystem::absolute(root).lexically_normal().string()), logger);
    // Every console service is one registration here. The control API comes
    // last: once it answers, every other service listens.
    RegisterHosted(daemon, hosted);
    RegisterStorageState(daemon);
    daemon.Register("control", [&daemon](const ServiceEnv& env) { return std::make_unique<ControlService>(env, daemon); });
    daemon.Start();
    logger.Infof("platformd ready in {}", daemon.paths().root);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    logger.Infof("platformd stopping on signal {}", sig);
    daemon.Stop();
  } catch (const std::exception& e) {
    logger.Errorf("platformd err: {}", e.what());
    return 1;
  }
  return 0;
}
