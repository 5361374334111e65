#pragma once

// The configuration daemon stand-in rooted at a test volume, with its socket
// in a folder of its own, and a client of it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/client.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::encryption::system::testing {

class TestDaemon {
 public:
  // gocryptfs: encrypted folders are real gocryptfs mounts; zfs_datasets:
  // drives are the datasets of a ZFS console.
  explicit TestDaemon(const std::string& root, bool real_binds = false, bool gocryptfs = false,
                      bool zfs_datasets = false) {
    char tmpl[] = "/tmp/encryption-zdc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    sock_dir_ = tmpl;
    platform::zdcd::Options opts;
    opts.socket_path = sock_dir_ + "/zdc.sock";
    opts.root = root;
    opts.ecryptfs_binds = real_binds;
    opts.gocryptfs = gocryptfs;
    opts.zfs_datasets = zfs_datasets;
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    client_ = std::make_shared<client::Client>(opts.socket_path);
  }
  ~TestDaemon() {
    client_.reset();
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(sock_dir_, ec);
  }
  platform::zdcd::Daemon& Daemon() { return *daemon_; }
  const std::shared_ptr<client::Client>& Client() const { return client_; }

 private:
  std::string sock_dir_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> client_;
};

}  // namespace sundrel::encryption::system::testing
