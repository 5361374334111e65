#pragma once

// The cloud storage providers' front ("providers"), hosted by platformd
// inside its sandbox only: one HTTPS listener on 127.0.0.1:443 for the
// providers' fixed host names, which the sandbox routes to its loopback and
// whose certificate its test authority issued (sandbox::ProviderTlsFiles).
// Each request goes by its Host to a stand-in: the Dropbox and Google Drive
// file APIs (held here, their files below state/providers/), the OAuth2
// providers' token, account and revoke endpoints (the "oauthprov" service,
// with the path prefix of that host), and Graph and its identity origin
// (the "msgraph" service). Control routes: "/providers/requests" (the
// front's log: time, host, method, path, status, an 8-hex fingerprint of
// the bearer token, never the token), "/providers/delays" (answers held
// back a while, one after another: {"host", "path" (a part of it), "delayMs", "times"}, so that a run
// outlasts a short-lived token), "/providers/reset", and
// "/providers/dropbox/..." and "/providers/gdrive/..." (the file stand-ins'
// own control routes).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "platform/msgraph/listener.h"

namespace sundrel::platform::dropbox {
class StandIn;
}
namespace sundrel::platform::gdrive {
class StandIn;
}

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kProvidersPort = 443;

class ProvidersService : public Service {
 public:
  ProvidersService(const ServiceEnv& env, Daemon& daemon);
  ~ProvidersService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;

  // The answer of one request that arrived for `host` (no port).
  msgraph::HttpAnswer Dispatch(const std::string& host, const msgraph::HttpRequest& req);
  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path, const std::string& body);

 private:
  struct Logged {
    std::string time, host, method, path, token;
    int status = 0;
  };
  struct Delay {
    std::string host, path;
    int delay_ms = 0, times = 1;
  };
  // How long to hold the answer to this request back (and counts it).
  int DelayFor(const std::string& host, const std::string& path);

  ServiceEnv env_;
  Daemon& daemon_;
  std::string ca_file_;
  std::unique_ptr<dropbox::StandIn> dropbox_;
  std::unique_ptr<gdrive::StandIn> gdrive_;
  std::unique_ptr<msgraph::Listener> listener_;
  mutable std::mutex mu_;
  std::vector<Logged> log_;
  std::vector<Delay> delays_;
  std::mutex delay_mu_;  // held answers go one at a time
};

void AddProvidersRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
