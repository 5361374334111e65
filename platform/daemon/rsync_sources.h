#pragma once

// Remote rsync servers for the remote backup's pulls, on 127.0.0.2 (the
// sandbox network's own loopback): sshd on port 22 with password login for
// the sandbox account "rsyncsrv" (whose rsyncd.conf serves the "ssh"
// transport), and an rsync daemon on port 873 with the modules "media"
// (password login), "locked" (a folder its user cannot enter) and "empty".
// The account's password is made at start and kept in an owner-only file.

#include <sys/types.h>

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

class RsyncSourcesService : public Service {
 public:
  explicit RsyncSourcesService(const ServiceEnv& env);
  ~RsyncSourcesService() override;
  void Start() override;
  void Stop() override;
  nlohmann::json Endpoints() const override;

 private:
  ServiceEnv env_;
  std::string dir_;     // state: password, secrets, configurations, host key
  std::string served_;  // the account's home and the served folders
  pid_t sshd_ = -1;
  pid_t rsyncd_ = -1;
};

}  // namespace sundrel::platform::daemon
