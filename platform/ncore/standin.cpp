#include "platform/ncore/standin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <bit>
#include <thread>

#include <fmt/format.h>

#include "orvane/internal/service/http/client/client.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "vask/errors/error.h"

namespace sundrel::platform::ncore {

namespace ncpv4 = orvane::ncpv4;
namespace segment = orvane::vodor::segment;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

// 32 bytes of the system's random source as 64 hexadecimal digits: tokens
// that nobody can guess from the ones seen before.
std::string RandomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw vask::errors::Internal("ncore stand-in: no random bytes");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// This console as the cloud lists it for its users.
nlohmann::json SelfConsole(const nlohmann::json& info) {
  auto text = [&](const char* key, const char* fallback) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  return {{"DeviceID", text("deviceId", "device-1")},
          {"AuthToken", "console-auth-token"},
          {"ConsoleName", text("name", "Console")},
          {"ConsoleState", "connected"},
          {"Applications", nlohmann::json::array({{{"name", "drive"}, {"version", "3.2.0"}}})}};
}

}  // namespace

nlohmann::json DefaultInfo() {
  return nlohmann::json::parse(R"({
    "name": "Console", "mac": "02:00:00:00:00:01", "anonymous_device_id": "anon-1", "deviceId": "device-1",
    "isInternalUser": false, "hasInternet": true, "isSetup": true, "uptime": 120.5,
    "memory": {"free": 1024, "total": 4096, "available": 2048},
    "cpu": {"currentload": 3.5, "temperature": 41},
    "zstorage": {
      "disks": [{"healthy": "good", "model": "Disk", "poweronhrs": 10, "rpm": 7200, "sata": "6.0", "serial": "S1",
                 "size": 4000000000000, "slot": 1, "state": "normal", "temperature": 30, "type": "HDD",
                 "node": "sda", "reason": []}],
      "space": [{"device": "md3", "health": "health", "action": "none", "space_type": "raid1",
                 "total_bytes": 4000000000000, "used_bytes": 1000, "estimate": 0, "progress": 0,
                 "raid": {"expected": 1, "had_most": 1, "members": ["sda"]}, "reasons": []}]},
    "hardware": {"sysid": 42, "uuid": "hw-uuid", "name": "Console", "shortname": "CN", "firmwareVersion": "4.0.0",
                 "isTarnos": true, "debianCodename": "bookworm"},
    "network": {"interfaces": {"eth0": [{"address": "192.168.1.2", "netmask": "255.255.255.0", "family": "IPv4",
                                         "mac": "02:00:00:00:00:01", "internal": false, "cidr": "192.168.1.2/24",
                                         "scopeid": 0}]}},
    "clientNetwork": [{"name": "eth0", "type": "wired", "autoNego": true, "linkSpeed": 1000}],
    "firmware": {"token": "fw-token", "releaseChannel": "release"},
    "features": {"supportForm": true, "notifications": true,
                 "deviceList": {"partialUpdates": true, "autolinkDevices": false, "ncp4Events": true},
                 "mfa": true, "sharedTokens": true, "infoApis": {"firmwareUpdate": true},
                 "cloud": {"applicationEvents": true, "applicationEventsHttp": true}},
    "timezone": "UTC", "owner": {"id": "00000000-0000-4000-8000-000000000001"}, "sendDiagnostics": "anonymous",
    "sfpAggregation": false, "ssh": false})");
}

namespace {

int PrefixLength(const unsigned char* bytes, std::size_t n) {
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

}  // namespace

nlohmann::json SystemInterfaces() {
  nlohmann::json out = nlohmann::json::object();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, std::string> macs;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    std::string mac;
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
    macs[a->ifa_name] = mac;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char address[INET6_ADDRSTRLEN] = {};
    char netmask[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    std::uint32_t scope = 0;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
      if (a->ifa_netmask) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        ::inet_ntop(AF_INET, &mask->sin_addr, netmask, sizeof netmask);
        prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), sizeof mask->sin_addr);
      }
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
      scope = in6->sin6_scope_id;
      if (a->ifa_netmask) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        ::inet_ntop(AF_INET6, &mask->sin6_addr, netmask, sizeof netmask);
        prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), sizeof mask->sin6_addr);
      }
    }
    const std::string name = a->ifa_name;
    auto mac = macs.find(name);
    out[name].push_back({{"address", address},
                         {"netmask", netmask},
                         {"family", family == AF_INET ? "IPv4" : "IPv6"},
                         {"mac", mac == macs.end() || mac->second.empty() ? "00:00:00:00:00:00" : mac->second},
                         {"internal", (a->ifa_flags & IFF_LOOPBACK) != 0},
                         {"cidr", fmt::format("{}/{}", address, prefix)},
                         {"scopeid", scope}});
  }
  ::freeifaddrs(list);
  return out;
}

nlohmann::json StartInfo() {
  nlohmann::json info = DefaultInfo();
  auto& interfaces = info["network"]["interfaces"];
  auto& clients = info["clientNetwork"];
  const nlohmann::json system = SystemInterfaces();
  for (const auto& [name, entries] : system.items()) {
    // The record's own port keeps its address: what tests and the model's
    // port layout rely on.
    if (interfaces.contains(name)) continue;
    interfaces[name] = entries;
    const bool loopback = !entries.empty() && entries.front().value("internal", false);
    clients.push_back({{"name", name}, {"type", loopback ? "loopback" : "wired"}, {"autoNego", !loopback},
                       {"linkSpeed", 0}});
  }
  return info;
}

StandIn::StandIn(Options options)
    : options_(std::move(options)),
      logger_(options_.logger),
      info_(StartInfo()),
      application_url_(options_.application_url) {
  port_ = options_.port;
  router_.Handle("/ipc", [this](ResponseWriter& w, Request& r) {
    std::shared_ptr<vask::websocket::server::Server> ws;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
    }
    if (!ws) {
      w.WriteHeader(503);
      return;
    }
    std::string key = r.remote_addr;
    ws->Register(key, w.UpgradeWebsocket());
    changed_.notify_all();
  });
  router_.Handle("/api/cloud/dm/{app}", [this](ResponseWriter& w, Request& r) {
    HttpReply fallback{200, R"({"result":"ok"})"};
    {
      std::lock_guard lock(mu_);
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (peer_ && body.is_object() && body.value("deviceId", nlohmann::json()) == peer_->device_id) {
        fallback.body = nlohmann::json{{"result", peer_->result}}.dump();
      }
    }
    ServeHttp(kCloudDM, w, r, std::move(fallback));
  }).Methods({"POST"});
  // A prefix, so that an SSO id with an escaped "/" still reaches it.
  router_.PathPrefix("/api/cloud/console/list/").Methods({"GET"}).Handler([this](ResponseWriter& w, Request& r) {
    HttpReply fallback{200, "[]"};
    {
      std::lock_guard lock(mu_);
      // The user's consoles: this one (under the device id its information
      // names, with its login token) and the peer.
      auto consoles = nlohmann::json::array({SelfConsole(info_)});
      if (peer_) consoles.push_back(peer_->console);
      fallback.body = consoles.dump();
    }
    ServeHttp(kConsoleList, w, r, std::move(fallback));
  });
  router_.Handle("/api/cloud/status", [this](ResponseWriter& w, Request& r) {
    ServeHttp(kCloudStatus, w, r,
              {200, R"({"ssoId":"sso-1","deviceId":"device-1","deviceAuth":"auth","enabled":true,"connected":true,)"
                    R"("deviceDomain":"d.example","direct_connect_domain":"dc.example","env":"prod"})"});
  }).Methods({"GET"});
  router_.Handle("/api/applications", [this](ResponseWriter& w, Request& r) {
    ServeHttp(kApplications, w, r,
              {200, R"([{"name":"sundrel","version":"1.0.0","status":"ok","state":"running","type":"app",)"
                    R"("isRunning":true,"isConfigured":true}])"});
  }).Methods({"GET"});
  router_.Handle("/api/cloud/applicationEvent/{app}/{event}", [this](ResponseWriter& w, Request& r) {
    if (r.vars["event"] == kClientCredentialEvent) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const std::string service = body.is_object() ? body.value("service", "") : "";
      std::optional<HttpReply> reply;
      {
        std::lock_guard lock(mu_);
        if (auto it = client_credentials_.find(service); it != client_credentials_.end()) reply = it->second;
      }
      if (reply) return ServeHttp(std::string(kClientCredentialEvent) + ":" + service, w, r, *reply);
    }
    ServeHttp(kAppEvent, w, r, {204, ""});
  }).Methods({"POST"});
  router_.Handle("/mb/pub", [this](ResponseWriter& w, Request& r) { ServeHttp(kMessageBox, w, r, {200, ""}); })
      .Methods({"POST"});
  router_.Handle("/traces", [this](ResponseWriter& w, Request& r) { ServeHttp(kTraces, w, r, {202, ""}); })
      .Methods({"PUT"});
  router_.Handle("/v1/crash", [this](ResponseWriter& w, Request& r) { ServeHttp(kCrashReport, w, r, {200, ""}); })
      .Methods({"POST"});
}

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  StartIpc();
  if (options_.grpc && !grpc_) {
    std::string address = grpc_address_.empty() ? options_.grpc_address : grpc_address_;
    grpc_ = std::make_unique<contracts::Server>(grpc_state_, address, contracts::kConsoleCore);
    grpc_->Start();
    grpc_address_ = grpc_->Address();
  }
}

void StandIn::Stop() {
  StopIpc();
  if (grpc_) {
    grpc_->Stop();
    grpc_.reset();
  }
}

void StandIn::StartIpc() {
  if (http_) return;
  auto ws = std::make_shared<vask::websocket::server::Server>(logger_);
  ws->SetMessageHandleFunc(
      [this](const std::string& key, int, std::string_view data) { OnMessage(key, data); });
  vask::http::server::ServerOptions so;
  so.address = options_.address;
  so.port = port_;
  so.logger = logger_;
  auto http = std::make_unique<vask::http::server::Server>(so, router_.AsHandler());
  http->Start();
  port_ = http->Port();
  std::lock_guard lock(mu_);
  ws_ = std::move(ws);
  http_ = std::move(http);
}

void StandIn::StopIpc() {
  std::unique_ptr<vask::http::server::Server> http;
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    http = std::move(http_);
    ws = std::move(ws_);
  }
  if (http) {
    try {
      http->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
    } catch (const std::exception&) {
    }
  }
  // Destroying the server closes every websocket it serves.
  ws.reset();
  http.reset();
  changed_.notify_all();
}

std::uint16_t StandIn::Port() const { return port_; }
std::string StandIn::Host() const { return fmt::format("{}:{}", options_.address, port_); }
std::string StandIn::GrpcAddress() const { return grpc_address_; }

void StandIn::Reset() {
  {
    std::lock_guard lock(mu_);
    info_ = StartInfo();
    users_.clear();
    handlers_.clear();
    requests_.clear();
    devices_.clear();
    shared_tokens_.clear();
    revoked_tokens_.clear();
    http_replies_.clear();
    peer_.reset();
    http_calls_.clear();
    client_credentials_.clear();
    application_url_ = options_.application_url;
    application_calls_.clear();
  }
  grpc_state_.Reset();
  changed_.notify_all();
}

void StandIn::SetInfo(nlohmann::json info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}
nlohmann::json StandIn::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}
void StandIn::SetUser(const std::string& id, nlohmann::json user) {
  std::lock_guard lock(mu_);
  users_[id] = std::move(user);
}
void StandIn::SetHandler(const std::string& action, IpcHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[action] = std::move(handler);
}
void StandIn::ClearHandler(const std::string& action) {
  std::lock_guard lock(mu_);
  handlers_.erase(action);
}
std::vector<IpcRequest> StandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::vector<IpcRequest> StandIn::Requests(const std::string& action) const {
  std::lock_guard lock(mu_);
  std::vector<IpcRequest> out;
  for (const auto& r : requests_) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}
bool StandIn::WaitRequests(const std::string& action, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.action == action ? 1 : 0;
    return n >= count;
  });
}
std::vector<SharedTokenRecord> StandIn::SharedTokens() const {
  std::lock_guard lock(mu_);
  return shared_tokens_;
}
std::vector<std::string> StandIn::RevokedTokens() const {
  std::lock_guard lock(mu_);
  return revoked_tokens_;
}
bool StandIn::WaitRevoked(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return revoked_tokens_.size() >= count; });
}
std::map<std::string, nlohmann::json> StandIn::Devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

std::size_t StandIn::Clients() const {
  std::lock_guard lock(mu_);
  return ws_ ? ws_->Clients().size() : 0;
}

bool StandIn::WaitClients(std::size_t count, std::chrono::milliseconds timeout) const {
  // The server's client map has no notification of its own: poll it.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Clients() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Clients() >= count;
}

int StandIn::PushRaw(const std::string& bytes) {
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (!ws) return 0;
  int sent = 0;
  for (const auto& key : ws->Clients()) {
    try {
      ws->Send(key, bytes);
      ++sent;
    } catch (const std::exception& e) {
      logger_.Warnf("push to {} failed: {}", key, e.what());
    }
  }
  return sent;
}

int StandIn::PushEvent(const std::string& name, const nlohmann::json& body) {
  auto event = ncpv4::message::event::New(name);
  event.SetPayload(segment::Content::FromJSON(body));
  return PushRaw(event.Build());
}

void StandIn::OnMessage(const std::string& key, std::string_view data) {
  auto message = ncpv4::CreateMessage(data);
  if (!message || message->Header() == nullptr || message->Header()->GetType() != ncpv4::kTypeRequest) {
    logger_.Warn("ncore stand-in: not a request, dropped");
    return;
  }
  IpcRequest request;
  request.id = message->Header()->ID();
  nlohmann::json action = message->Header()->Extra("action");
  request.action = action.is_string() ? action.get<std::string>() : "";
  const auto& body = message->Body();
  if (body.IsText()) {
    request.payload = body.Text();
  } else if (!body.IsBytes()) {
    request.payload = body.JSON();
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  IpcReply reply = Answer(request);
  if (reply.drop) return;
  auto response = ncpv4::message::response::New(request.id, reply.error_code, reply.error);
  if (reply.result.is_string()) {
    response.SetResult(segment::Content(reply.result.get<std::string>()));
  } else if (!reply.result.is_null()) {
    response.SetResult(segment::Content::FromJSON(reply.result));
  }
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (!ws) return;
  try {
    ws->Send(key, response.Build());
  } catch (const std::exception& e) {
    logger_.Warnf("ncore stand-in: reply to {} failed: {}", key, e.what());
  }
}

IpcReply StandIn::Answer(const IpcRequest& request) {
  IpcHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(request.action); it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(request);

  std::lock_guard lock(mu_);
  const std::string& a = request.action;
  if (a == "info") return {0, "", info_};
  if (a == "getUserById") {
    std::string id = request.payload.is_string() ? request.payload.get<std::string>() : "";
    if (auto it = users_.find(id); it != users_.end()) return {0, "", it->second};
    return {404, "user not found", nullptr};
  }
  if (a.starts_with("send") && a.ends_with("Email") && a.size() >= 9) return {0, "", nullptr};
  if (a == "createSharedToken") {
    SharedTokenRecord record;
    record.token = RandomToken();
    if (request.payload.is_object()) {
      const auto ttl = request.payload.value("ttl", nlohmann::json());
      if (ttl.is_number_integer()) record.ttl = ttl.get<std::int64_t>();
      const auto max = request.payload.value("maxConnections", nlohmann::json());
      if (max.is_number_integer()) record.max_connections = max.get<int>();
    }
    record.created_at = std::chrono::system_clock::now();
    shared_tokens_.push_back(record);
    return {0, "", record.token};
  }
  if (a == "revokeSharedToken") {
    if (!request.payload.is_object() || !request.payload.value("token", nlohmann::json()).is_string()) {
      return {400, "token is required", nullptr};
    }
    const std::string token = request.payload["token"].get<std::string>();
    revoked_tokens_.push_back(token);
    for (auto& t : shared_tokens_) {
      if (t.token == token) t.revoked = true;
    }
    changed_.notify_all();
    return {0, "", nullptr};
  }
  if (a == "updateApplicationDeviceList" || a == "removeApplicationDevice") {
    if (!request.payload.is_object() || !request.payload.value("application", nlohmann::json()).is_string()) {
      return {400, "application is required", nullptr};
    }
    std::string app = request.payload["application"].get<std::string>();
    if (a == "updateApplicationDeviceList") {
      devices_[app] = request.payload.value("devices", nlohmann::json::array());
    } else {
      std::string mac = request.payload.value("deviceMac", "");
      auto& list = devices_[app];
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& d : list) {
        if (d.value("mac", "") != mac) kept.push_back(d);
      }
      list = kept;
    }
    return {0, "", nullptr};
  }
  return {1, "unknown action " + a, nullptr};
}

void StandIn::SetHttpReply(const std::string& key, HttpReply reply) {
  std::lock_guard lock(mu_);
  http_replies_[key] = std::move(reply);
}

void StandIn::SetPeer(Peer peer) {
  std::lock_guard lock(mu_);
  peer_ = std::move(peer);
}

void StandIn::SetClientCredential(const std::string& service, HttpReply reply) {
  std::lock_guard lock(mu_);
  client_credentials_[service] = std::move(reply);
}

void StandIn::ClearPeer() {
  std::lock_guard lock(mu_);
  peer_.reset();
}

Peer DefaultPeer() {
  Peer p;
  p.device_id = "peer-1";
  p.result = PeerSMBCredential();
  p.console = {{"DeviceID", "peer-1"},
               {"ConsoleName", "Peer Console"},
               {"ConsoleType", "Model-P"},
               {"ConsoleState", "connected"},
               {"Applications", nlohmann::json::array({{{"name", "drive"}, {"version", "3.2.0"}}})},
               {"UserPermissions", {{"drive.management", {"admin"}}}}};
  return p;
}

std::string PeerSMBCredential() {
  const nlohmann::json nics = nlohmann::json::array({
      {{"maxSpeed", "GbE"}, {"linkSpeed", "GbE"}, {"address", "127.0.0.3"}},
      {{"maxSpeed", "10 GbE"}, {"linkSpeed", "10 GbE"}, {"address", "169.254.169.254"}},
      {{"maxSpeed", ""}, {"linkSpeed", ""}, {"address", "192.0.2.7"}},
  });
  return nlohmann::json{{"ShadowUserSMBCredential",
                         {{"networkInterfaces", nics}, {"port", 445}, {"user", "peer-shadow"}, {"password", "peer-secret"}}}}
      .dump();
}

std::vector<HttpCall> StandIn::HttpCalls() const {
  std::lock_guard lock(mu_);
  return http_calls_;
}

void StandIn::ServeHttp(const std::string& key, ResponseWriter& w, Request& r, HttpReply fallback) {
  HttpCall call{r.method, r.raw_path, r.raw_query, {}, r.body};
  for (const auto& [name, values] : r.headers.All()) {
    if (!values.empty()) call.headers[name] = values.front();
  }
  HttpReply reply = std::move(fallback);
  {
    std::lock_guard lock(mu_);
    http_calls_.push_back(std::move(call));
    if (auto it = http_replies_.find(key); it != http_replies_.end()) reply = it->second;
  }
  if (reply.delay.count() > 0) {
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until && !r.context.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!reply.body.empty()) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

void StandIn::SetApplicationURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(mu_);
  application_url_ = std::move(url);
}

std::string StandIn::ApplicationURL() const {
  std::lock_guard lock(mu_);
  return application_url_;
}

HttpReply StandIn::CallApplication(const std::string& method, const std::string& path, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  ApplicationCall call{method, path, body, 0, "", ""};
  orvane::service::http::client::HttpClient client(logger_, "ncore-standin", "1");
  client.SetConnectTimeout(std::chrono::seconds(5));
  orvane::service::http::client::Request request{.method = method, .url = ApplicationURL() + path, .timeout = timeout};
  if (!body.empty()) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
  }
  try {
    auto resp = client.Do({}, std::move(request));
    call.status = resp.status_code;
    call.answer = resp.body;
  } catch (const std::exception& e) {
    call.error = e.what();
    std::lock_guard lock(mu_);
    application_calls_.push_back(std::move(call));
    throw;
  }
  HttpReply reply{call.status, call.answer, {}};
  std::lock_guard lock(mu_);
  application_calls_.push_back(std::move(call));
  return reply;
}

HttpReply StandIn::BackupApplication(const std::string& dir, bool with_full_data) {
  return CallApplication("POST", "/backup/export", nlohmann::json{{"dir", dir}, {"withFullData", with_full_data}}.dump(),
                         options_.application_timeout);
}

HttpReply StandIn::RestoreApplication(const std::string& dir) {
  return CallApplication("POST", "/backup/import", nlohmann::json{{"dir", dir}}.dump(), options_.application_timeout);
}

HttpReply StandIn::ApplicationStatus() { return CallApplication("GET", "/status", "", std::chrono::seconds(10)); }

std::vector<ApplicationCall> StandIn::ApplicationCalls() const {
  std::lock_guard lock(mu_);
  return application_calls_;
}

}  // namespace sundrel::platform::ncore
