#include "platform/daemon/oauthprov_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/daemon/msgraph_service.h"

#include "platform/daemon/json_http.h"
#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"

namespace sundrel::platform::daemon {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

OAuthProvService::OAuthProvService(const ServiceEnv& env) : env_(env) {
  oauthprov::Options options;
  options.port = kOAuthProvPort;
  options.logger = env.logger;
  standin_ = std::make_unique<oauthprov::StandIn>(options);
}

void OAuthProvService::Start() {
  standin_->Start();
  started_ = true;
  env_.logger.Infof("OAuth2 providers on {}", standin_->URL(""));
}

void OAuthProvService::Stop() {
  standin_->Stop();
  started_ = false;
}

void OAuthProvService::Reset() { standin_->Reset(); }

json OAuthProvService::Endpoints() const {
  if (!started_) return nullptr;
  return {{"base", standin_->URL("")}};
}

json OAuthProvService::ConfigSections() const {
  if (!started_) return nullptr;
  return {{"remoteBackup",
           {{"oauth2",
             {{"hosts",
               {{"dropboxWeb", standin_->URL("/dropbox-web")},
                {"dropboxApi", standin_->URL("/dropbox-api")},
                {"googleOAuth2", standin_->URL("/google-oauth2")},
                {"googleApi", standin_->URL("/google-api")},
                // Microsoft's hosts are the Graph stand-in's.
                {"microsoftLogin", fmt::format("http://127.0.0.1:{}", kMsgraphIdentityPort)},
                {"microsoftGraph", fmt::format("http://127.0.0.1:{}", kMsgraphGraphPort)}}}}}}}};
}

void AddOAuthProvRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  r.PathPrefix("/oauthprov/").Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto service = std::dynamic_pointer_cast<OAuthProvService>(daemon.Find("oauthprov"));
    if (!service) throw vask::errors::Unavailable("service oauthprov is not running");
    // Control sees the path without the service name: "/oauthprov/x" arrives as "/x".
    std::string path = req.path.substr(std::string_view("/oauthprov").size());
    auto [status, body] = service->standin().Control(req.method, path, req.body);
    ReplyJSON(w, status, body);
  }));
}

}  // namespace sundrel::platform::daemon
