#pragma once

// The rclone daemon of the sandbox: the real `rclone rcd` on a loopback
// port, reached only through an owner-only UNIX socket that a socat relay
// serves (the daemon cannot listen on a UNIX socket itself). Its
// configuration file is owner-only in an owner-only folder.

#include <sys/types.h>

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

class RcloneService : public Service {
 public:
  explicit RcloneService(const ServiceEnv& env);
  ~RcloneService() override;
  void Start() override;
  void Stop() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;

 private:
  ServiceEnv env_;
  std::string socket_;
  std::string config_;
  pid_t rcd_ = -1;
  pid_t relay_ = -1;
};

}  // namespace sundrel::platform::daemon
