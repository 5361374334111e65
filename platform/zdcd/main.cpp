// zdcd: the stand-in configuration daemon served on a UNIX socket until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/zdcd/daemon.h"

// Parses the options, then keeps the daemon up for as long as sigwait blocks. Status 1 means that
// making, starting or stopping the daemon threw; a signal that ends in an orderly stop gives 0.
int main(int argc, char** argv) {
  sundrel::platform::zdcd::Options opts;
  CLI::App app{"stand-in configuration daemon"};
  app.add_option("--socket", opts.socket_path, "UNIX socket to serve")->required();
  app.add_option("--root", opts.root, "folder below which every request path must lie")->required();
  app.add_option("--state-dir", opts.state_dir, "folder keeping the recorded state across restarts");
  app.add_option("--samba-config-dir", opts.samba_config_dir, "folder standing for the SMB share configuration folder");
  app.add_option("--exports-file", opts.exports_file, "exports file to write and apply with exportfs (inside a sandbox)");
  app.add_option("--account-dir", opts.account_dir, "folder of the account files (passwd, group, shadow) to change");
  app.add_option("--compression-ratio", opts.compression_ratio, "logical bytes per stored byte");
  app.add_flag("--btrfs", opts.btrfs, "make drives btrfs subvolumes with qgroup quotas");
  app.add_flag("--zfs-rollback", opts.zfs_rollback, "refuse a restore while the drive has newer snapshots");
  app.add_flag("--zfs-datasets", opts.zfs_datasets, "drives are the datasets of a ZFS console");
  // The macro returns from main on a bad option and on --help, so neither case creates a daemon.
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the daemon exists, because threads inherit the mask of the thread that starts
  // them. A SIGTERM arriving during Start then stays pending for sigwait instead of killing the
  // process before Stop can run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    sundrel::platform::zdcd::Daemon daemon(opts);
    daemon.Start();
    int sig = 0;
    sigwait(&set, &sig);
    daemon.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zdcd: %s\n", e.what());
    return 1;
  }
  return 0;
}
