#pragma once

// The OAuth2 provider stand-in ("oauthprov", platform/oauthprov) hosted by
// platformd on loopback port 11073, one path prefix per provider host
// ("/dropbox-web", "/dropbox-api", "/google-oauth2", "/google-api"). Its
// control routes are "/oauthprov/..." (see platform/oauthprov/standin.h,
// StandIn::Control).

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "platform/oauthprov/standin.h"

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kOAuthProvPort = 11073;

class OAuthProvService : public Service {
 public:
  explicit OAuthProvService(const ServiceEnv& env);
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  // remoteBackup.oauth2.hosts pointing at the stand-in's prefixes.
  nlohmann::json ConfigSections() const override;

  oauthprov::StandIn& standin() { return *standin_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<oauthprov::StandIn> standin_;
  bool started_ = false;
};

void AddOAuthProvRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
