#pragma once

// The Graph and identity stand-in ("msgraph", platform/msgraph) hosted by
// platformd on three loopback ports: identity 11070, Graph 11071 ("/v1.0")
// and files 11072. Its control routes are "/msgraph/..." (see
// platform/msgraph/standin.h, StandIn::Control).

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "platform/msgraph/standin.h"

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kMsgraphIdentityPort = 11070;
inline constexpr std::uint16_t kMsgraphGraphPort = 11071;
inline constexpr std::uint16_t kMsgraphFilesPort = 11072;

class MsgraphService : public Service {
 public:
  explicit MsgraphService(const ServiceEnv& env);
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;

  msgraph::StandIn& standin() { return *standin_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<msgraph::StandIn> standin_;
  bool started_ = false;
};

void AddMsgraphRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
