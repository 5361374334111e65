#pragma once

// The family cloud's stand-ins hosted by platformd: the account API
// ("ncscloud", platform/ncscloud) on 127.0.0.1:11080, which checks each
// call's device identity against the console core stand-in's cloud status.
// Control routes: "/ncscloud/..." (StandIn::Control of platform/ncscloud),
// and "PUT /ncore/client-credential/{service}" ({"status", "body"}): the
// console core's answer to "cloud-backup-client-credential-request" for
// that service. The B2 stand-in ("b2", platform/b2) on 127.0.0.1:11081,
// control routes "/b2/..." (StandIn::Control of platform/b2).

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "platform/b2/standin.h"
#include "platform/ncscloud/standin.h"

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kNcsCloudPort = 11080;
inline constexpr std::uint16_t kB2Port = 11081;

class NcsCloudService : public Service {
 public:
  NcsCloudService(const ServiceEnv& env, Daemon& daemon);
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;

  ncscloud::StandIn& standin() { return *standin_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<ncscloud::StandIn> standin_;
  bool started_ = false;
};

class B2Service : public Service {
 public:
  explicit B2Service(const ServiceEnv& env);
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;

  b2::StandIn& standin() { return *standin_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<b2::StandIn> standin_;
  bool started_ = false;
};

void AddNcsRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
