#include "platform/alarm/standin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sundrel::platform::alarm {

using vask::http::server::Request;
using vask::http::server::ResponseWriter;

StandIn::StandIn(Options options) : options_(std::move(options)), port_(options_.port) {
  router_.Handle("/api/v1/alarms/manifest", [this](ResponseWriter& w, Request& r) { Serve(kManifest, 204, w, r); })
      .Methods({"POST"});
  router_.Handle("/api/v1/alarms", [this](ResponseWriter& w, Request& r) { Serve(kAlarms, 204, w, r); })
      .Methods({"PUT"});
  router_.Handle("/api/v1/alarms/events", [this](ResponseWriter& w, Request& r) { Serve(kEvents, 202, w, r); })
      .Methods({"POST"});
}

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  if (http_) return;
  vask::http::server::ServerOptions so;
  so.address = options_.address;
  so.port = port_;
  so.logger = options_.logger;
  http_ = std::make_unique<vask::http::server::Server>(so, router_.AsHandler());
  http_->Start();
  port_ = http_->Port();
}

void StandIn::Stop() {
  if (!http_) return;
  try {
    http_->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
  http_.reset();
}

std::uint16_t StandIn::Port() const { return port_; }
std::string StandIn::Address() const { return fmt::format("{}:{}", options_.address, port_); }

void StandIn::Reset() {
  std::lock_guard lock(mu_);
  replies_.clear();
  calls_.clear();
  manifests_.clear();
  alarms_.clear();
  events_.clear();
}

void StandIn::SetReply(const std::string& key, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[key] = std::move(reply);
}
std::vector<Call> StandIn::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::map<std::string, std::string> StandIn::Manifests() const {
  std::lock_guard lock(mu_);
  return manifests_;
}
std::map<std::string, std::string> StandIn::Alarms() const {
  std::lock_guard lock(mu_);
  return alarms_;
}
std::vector<std::string> StandIn::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void StandIn::Serve(const std::string& key, int success, ResponseWriter& w, Request& r) {
  Reply reply;
  std::string source = r.headers.Get("X-Source");
  {
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, r.path, source, r.headers.Get("Content-Type"), r.body});
    if (auto it = replies_.find(key); it != replies_.end()) reply = it->second;
  }
  if (reply.status == 0) {
    // Payloads other than the manifest must be JSON.
    if (key != kManifest && !nlohmann::json::accept(r.body)) {
      w.WriteHeader(400);
      w.Write("invalid JSON body");
      return;
    }
    std::lock_guard lock(mu_);
    if (key == kManifest) manifests_[source] = r.body;
    if (key == kAlarms) alarms_[source] = r.body;
    if (key == kEvents) events_.push_back(r.body);
    reply.status = success;
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

}  // namespace sundrel::platform::alarm
