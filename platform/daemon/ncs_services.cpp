#include "platform/daemon/ncs_services.h"

#include <nlohmann/json.hpp>

#include "platform/daemon/hosted.h"
#include "platform/daemon/json_http.h"
#include "platform/daemon/msgraph_service.h"
#include "platform/ncore/standin.h"
#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"

namespace sundrel::platform::daemon {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

NcsCloudService::NcsCloudService(const ServiceEnv& env, Daemon& daemon) : env_(env) {
  ncscloud::Options options;
  options.port = kNcsCloudPort;
  options.logger = env.logger;
  // The console core stand-in is found on each call: it may start later.
  options.device = [&daemon]() -> std::optional<ncscloud::Device> {
    // A missing console core is reported as "no device" rather than as an error, unlike the token
    // callback, which throws when its service is missing.
    auto core = std::dynamic_pointer_cast<NcoreService>(daemon.Find("ncore"));
    if (!core) return std::nullopt;
    // DeviceFromConsoleCore returns a callable; the trailing parentheses run it at once, so the
    // device is looked up afresh on each call.
    return ncscloud::DeviceFromConsoleCore(core->standin().Host())();
  };
  // The sign-in exchange hands out delegated tokens of the Graph stand-in.
  options.issue_graph_token = [&daemon](const std::string& tenant, const std::string& name) {
    auto graph = std::dynamic_pointer_cast<MsgraphService>(daemon.Find("msgraph"));
    if (!graph) throw vask::errors::Unavailable("service msgraph is not running");
    return graph->standin().IssueToken(tenant, "", name);
  };
  standin_ = std::make_unique<ncscloud::StandIn>(options);
}

void NcsCloudService::Start() {
  standin_->Start();
  started_ = true;
  env_.logger.Infof("family cloud account API on {}", standin_->URL());
}

void NcsCloudService::Stop() {
  standin_->Stop();
  started_ = false;
}

void NcsCloudService::Reset() { standin_->Reset(); }

json NcsCloudService::Endpoints() const {
  if (!started_) return nullptr;
  return {{"url", standin_->URL()}};
}

B2Service::B2Service(const ServiceEnv& env) : env_(env) {
  b2::Options options;
  options.port = kB2Port;
  options.logger = env.logger;
  standin_ = std::make_unique<b2::StandIn>(options);
}

void B2Service::Start() {
  standin_->Start();
  started_ = true;
  env_.logger.Infof("B2 API on {}", standin_->URL());
}

void B2Service::Stop() {
  standin_->Stop();
  started_ = false;
}

void B2Service::Reset() { standin_->Reset(); }

json B2Service::Endpoints() const {
  if (!started_) return nullptr;
  return {{"url", standin_->URL()}, {"keyId", b2::kKeyId}};
}

void AddNcsRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  r.PathPrefix("/b2/").Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto service = std::dynamic_pointer_cast<B2Service>(daemon.Find("b2"));
    if (!service) throw vask::errors::Unavailable("service b2 is not running");
    // The slash after the prefix stays: "/b2/faults" reaches Control as "/faults".
    std::string path = req.path.substr(std::string_view("/b2").size());
    auto [status, body] = service->standin().Control(req.method, path, req.body);
    ReplyJSON(w, status, body);
  }));
  r.PathPrefix("/ncscloud/").Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto service = std::dynamic_pointer_cast<NcsCloudService>(daemon.Find("ncscloud"));
    if (!service) throw vask::errors::Unavailable("service ncscloud is not running");
    std::string path = req.path.substr(std::string_view("/ncscloud").size());
    auto [status, body] = service->standin().Control(req.method, path, req.body);
    ReplyJSON(w, status, body);
  }));
  // This route matches one exact path shape and PUT alone; the service name comes from the path,
  // as "dropbox" does in "/ncore/client-credential/dropbox".
  r.Path("/ncore/client-credential/{service}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto core = std::dynamic_pointer_cast<NcoreService>(daemon.Find("ncore"));
    if (!core) throw vask::errors::Unavailable("service ncore is not running");
    json j = BodyObject(req);
    OnlyKeys(j, {"status", "body"});
    ncore::HttpReply reply;
    if (j.contains("status")) {
      if (!j["status"].is_number_integer()) throw vask::errors::Invalid("\"status\" is an integer");
      reply.status = j["status"].get<int>();
    }
    // A JSON string is used as the raw body text, so a reply that is not JSON can be given too;
    // any other value is serialized, so {"clientId": "db"} is sent as that object's text.
    if (j.contains("body")) reply.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    core->standin().SetClientCredential(req.vars.at("service"), std::move(reply));
    w.WriteHeader(204);
  }));
}

}  // namespace sundrel::platform::daemon
