// sundrel: the storage application of the console.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/sundrel/console_state.h"
#include "cmd/sundrel/defaults.h"
#include "cmd/sundrel/waiters.h"
#include "cmd/sundrel/wiring.h"
#include "internal/network/manager.h"
#include "internal/zdmemory/memory.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "pkg/capability/capability.h"
#include "vask/errors/error.h"

namespace {

// SIGINT and SIGTERM are taken by sigwait in the main thread; they are
// blocked before any thread starts so that no other thread receives them.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int WaitForTermination(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything creates a file, so that no file or folder the service
  // makes is open to others or writable by its group.
  ::umask(027);
  CLI::App cli{"sundrel: the storage application of the console"};
  std::string config_path = "./configs/config.json";
  cli.add_option("-c,--config", config_path, "path of the JSON configuration file")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  sigset_t signals = BlockTerminationSignals();
  // A write to a peer that has gone (a client that closed a download, a
  // tool that ended early) fails that write alone instead of ending the
  // program. Before any thread starts; child processes get the default
  // back when they are started.
  ::signal(SIGPIPE, SIG_IGN);

  std::string capability_error;
  try {
    sundrel::capability::SetCapability(
        "CAP_SYS_RESOURCE", {sundrel::capability::WithAmbient(false), sundrel::capability::WithEffective(false)});
  } catch (const std::exception& e) {
    capability_error = e.what();
  }

  // Exits with a message when the file cannot be read; what it leaves out
  // runs on the program's defaults.
  std::unique_ptr<orvane::core::Core> core = sundrel::cmd::NewCore(config_path);
  auto log = core->Logger("app");
  if (!capability_error.empty()) log.Warnf("set capability CAP_SYS_RESOURCE err: {}", capability_error);
  sundrel::zdmemory::SetMemoryLimit(core->Logger("memory"));

  std::unique_ptr<orvane::application::Application> app;
  try {
    // Adoption offers a device this host's IPv4 addresses, those on the
    // device's own network first.
    app = std::make_unique<orvane::application::Application>(
        std::move(core), orvane::ncore::Options{}, [](const std::string& device_ip) {
          auto hosts = sundrel::network::GetHosts();
          return sundrel::network::GetHostIPs(hosts.size(), hosts, device_ip);
        });
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, orvane::core::kErrMissingSection)) {
      log.Errorf("core: {}", e.what());
      std::fprintf(stderr, "core: %s\n", e.what());
      return 1;
    }
    log.Errorf("Initialize database failed: {}", e.what());
    std::fprintf(stderr, "Initialize database failed: %s\n", e.what());
    return 1;
  }

  sundrel::cmd::Sundrel s;
  try {
    sundrel::cmd::InitApplication(*app, s);
  } catch (const std::exception& e) {
    log.Errorf("init application err: {}", e.what());
    std::fprintf(stderr, "init application err: %s\n", e.what());
    s.teardowns.Run(log);
    app->Disconnect();
    return 1;
  }

  sundrel::cmd::NCoreConsoleState console(app->NCore());
  sundrel::cmd::SetupWaiters waiters(console, s.pre_setup, s.post_setup, s.after_setup, app->Logger("app"));
  waiters.Start();

  try {
    app->Start();
  } catch (const std::exception& e) {
    log.Errorf("start application err: {}", e.what());
    std::fprintf(stderr, "start application err: %s\n", e.what());
    waiters.Stop();
    app->Shutdown();
    s.teardowns.Run(log);
    app->Disconnect();
    return 1;
  }
  log.Infof("sundrel started: internal http {} public http {}", app->InternalAddr(), app->PublicAddr());

  int sig = WaitForTermination(signals);
  log.Infof("received signal {}, shutting down", sig);
  waiters.Stop();
  app->Shutdown();
  s.teardowns.Run(log);
  app->Disconnect();
  log.Info("sundrel stopped");
  return 0;
}
