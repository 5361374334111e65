#include "platform/daemon/msgraph_service.h"

#include <nlohmann/json.hpp>

#include "platform/daemon/json_http.h"
#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"

namespace sundrel::platform::daemon {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

MsgraphService::MsgraphService(const ServiceEnv& env) : env_(env) {
  msgraph::Options options;
  options.identity_port = kMsgraphIdentityPort;
  options.graph_port = kMsgraphGraphPort;
  options.files_port = kMsgraphFilesPort;
  options.logger = env.logger;
  standin_ = std::make_unique<msgraph::StandIn>(options);
}

void MsgraphService::Start() {
  standin_->Start();
  started_ = true;
  env_.logger.Infof("identity on {}, graph on {}, files on {}", standin_->IdentityURL(), standin_->GraphURL(),
                    standin_->FilesURL());
}

void MsgraphService::Stop() {
  standin_->Stop();
  started_ = false;
}

void MsgraphService::Reset() { standin_->Reset(); }

json MsgraphService::Endpoints() const {
  if (!started_) return nullptr;
  return {{"identity", standin_->IdentityURL()}, {"graph", standin_->GraphURL()}, {"files", standin_->FilesURL()}};
}

// The program reads these from the endpoints document when a later start-up
// builds tenant clients; no configuration section points at them yet.
json MsgraphService::ConfigSections() const { return nullptr; }

void AddMsgraphRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  r.PathPrefix("/msgraph/").Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // The cast gives null both for an absent service and for one of another type; the shared
    // pointer keeps the service alive until the reply is written.
    auto service = std::dynamic_pointer_cast<MsgraphService>(daemon.Find("msgraph"));
    if (!service) throw vask::errors::Unavailable("service msgraph is not running");
    // Drops the prefix but keeps the following slash: "/msgraph/x" becomes "/x".
    std::string path = req.path.substr(std::string_view("/msgraph").size());
    auto [status, body] = service->standin().Control(req.method, path, req.body);
    ReplyJSON(w, status, body);
  }));
}

}  // namespace sundrel::platform::daemon
