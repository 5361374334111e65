/*
 * Answers the account API from JSON records held in memory, which tests change while it runs.
 * Start runs a server that hands requests to Serve; Serve tries the sign-in exchange first, then
 * the access configuration, then the four account routes, and keeps a record of the calls to known
 * routes. Control edits the same records, so a change shows in the next answer. The records, calls
 * and sign-in states are guarded by mu_, which is not recursive: code that already holds it must
 * not call Reset, Control or the call getters.
 */
#include "platform/ncscloud/standin.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "orvane/internal/service/http/client/client.h"

namespace sundrel::platform::ncscloud {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

// A PUT on "/subscription" merges over these keys. A null there is stored as null and does not
// remove the key.
json DefaultSubscription() {
  return {{"subscriptionId", "sub-1"}, {"type", "standard"}, {"status", "subscribed"}, {"isActive", true},
          {"expiredAt", nullptr}, {"dataWillBeDeletedAt", nullptr}, {"dataDeletedAt", nullptr}};
}
// 1099511627776 bytes is 1 TiB, the same as totalQuotaBytes in the usage record. The two are
// stored apart, so changing one leaves the other as it was.
json DefaultSettings() { return {{"retentionPolicy", {{"keepVersions", 30}}}, {"quotaLimitBytes", 1099511627776}}; }
json DefaultUsage() {
  return {{"hostUsedBytes", 1024}, {"applicationUsedBytes", 512}, {"applicationLimitBytes", 1073741824},
          {"totalUsedBytes", 2048}, {"totalQuotaBytes", 1099511627776}};
}
// The source of the credentials answer, not the answer itself: expiresInSeconds is turned into a
// time, and the key prefix is added per device.
json DefaultStorage() {
  return {{"endpoint", "http://127.0.0.1:1"}, {"bucket", "ncs-consoles"}, {"accessKeyId", "test-key-id"},
          {"secretAccessKey", "test-secret-key"}, {"region", "us-east-1"}, {"expiresInSeconds", 3600},
          {"serverSideEncryption", {{"algorithm", "AES256"}}}, {"requiredMetadata", {{"console-class", "standard"}}}};
}

// Enabled and released; "url" names the stand-in itself once it listens.
json DefaultAccessConfig() { return {{"enabled", true}, {"released", true}, {"url", ""}}; }

// Empty pieces are dropped, so leading, trailing and doubled slashes do not matter:
// "/cloudauth/states" gives "cloudauth" and "states", and "/" gives nothing.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    const auto next = path.find('/', at);
    const auto part = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!part.empty()) out.push_back(part);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

}  // namespace

// Reset fills in the records here and Start does not, so answers set before Start are kept.
StandIn::StandIn(Options options) : options_(std::move(options)) {
  port_ = options_.port;
  Reset();
}

// The server's handler uses this object, so the server has to be gone before the mutex and the
// records are destroyed.
StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  if (http_) return;
  vask::http::server::ServerOptions so;
  so.address = options_.address;
  so.port = port_;
  so.logger = options_.logger;
  http_ = std::make_unique<vask::http::server::Server>(so, [this](ResponseWriter& w, Request& r) { Serve(w, r); });
  http_->Start();
  // Keeps the port the server really got, for URL and for the next Start after a Stop.
  port_ = http_->Port();
}

void StandIn::Stop() {
  if (!http_) return;
  // Stop also runs from the destructor, where an escaping exception would end the program.
  try {
    http_->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
  http_.reset();
}

// Takes no lock, so it can be called with mu_ held, as the sign-in and access configuration
// answers do.
std::string StandIn::URL() const { return fmt::format("http://{}:{}", options_.address, port_); }

// Clears the scripted answers, calls and sign-in states; the server and its port are left alone.
// States handed out earlier are unknown afterwards.
void StandIn::Reset() {
  std::lock_guard lock(mu_);
  statuses_.clear();
  subscription_ = DefaultSubscription();
  access_status_ = "active";
  settings_ = DefaultSettings();
  usage_ = DefaultUsage();
  usage_missing_ = false;
  unauthorized_once_.reset();
  storage_ = DefaultStorage();
  access_config_ = DefaultAccessConfig();
  calls_.clear();
  signin_states_.clear();
}

// Asks the callback each time, so a changed identity counts from the next call. With no callback,
// no device or an empty id nobody is admitted. It takes no lock, and callers run it before locking
// mu_.
bool StandIn::KnownDevice(Request& r) const {
  const auto device = options_.device ? options_.device() : std::nullopt;
  return device && !device->id.empty() && r.headers.Get("x-qx-device-id") == device->id &&
         r.headers.Get("x-qx-device-auth") == device->auth;
}

void StandIn::Serve(ResponseWriter& w, Request& r) {
  if (ServeSignIn(w, r)) return;
  const auto reply = [&w](int status, const json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body.dump());
  };
  static const std::map<std::string, std::string> kRoutes = {{"/v1/subscription", "subscription"},
                                                             {"/v1/credentials", "credentials"},
                                                             {"/v1/settings", "settings"},
                                                             {"/v1/usage", "usage"}};
  if (r.path == "/v1/access-config" && r.method == "GET") return ServeAccessConfig(w);
  const auto it = kRoutes.find(r.path);
  // Unknown paths and methods other than GET end here without being recorded as calls.
  if (it == kRoutes.end() || r.method != "GET") return reply(404, {{"code", "not_found"}});
  const std::string& route = it->second;
  Call call{route, r.headers.Get("x-qx-device-id"), 200};
  const bool known = KnownDevice(r);
  std::lock_guard lock(mu_);
  const auto answer = [&](int status, const json& body) {
    call.status = status;
    calls_.push_back(call);
    reply(status, body);
  };
  // Comes before the identity check, so a call from an unknown device uses it up too. A pending
  // 401 for "usage" waits while other routes answer normally. The sign-in and access configuration
  // routes never reach this point.
  if (unauthorized_once_ && (unauthorized_once_->empty() || *unauthorized_once_ == route)) {
    unauthorized_once_.reset();
    return answer(401, {{"code", "unauthorized"}, {"message", "device credentials expired"}});
  }
  if (!known) return answer(401, {{"code", "unauthorized"}, {"message", "unknown device"}});
  // An unknown device gets its 401 even when a status is set for the route. A stored 0 counts as
  // no status set.
  if (auto s = statuses_.find(route); s != statuses_.end() && s->second != 0) {
    return answer(s->second, {{"code", fmt::format("status_{}", s->second)}, {"message", "set by the test"}});
  }
  if (route == "subscription") return answer(200, subscription_);
  if (route == "settings") return answer(200, settings_);
  if (route == "usage") {
    if (usage_missing_) return answer(404, {{"code", "host_not_found"}, {"message", "no usage for this host"}});
    return answer(200, usage_);
  }
  // Credentials are the one route left here, so a suspended device can still read its
  // subscription, settings and usage.
  if (access_status_ == "suspended") {
    return answer(403, {{"code", "device_suspended"}, {"accessStatus", "suspended"}, {"message", "device suspended"}});
  }
  // Cut to whole seconds so that the time prints without a fraction: at 12:00:00.7 with 3600
  // seconds the answer says 13:00:00Z.
  const auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::seconds(storage_.value("expiresInSeconds", 3600));
  json creds = {{"endpoint", storage_.value("endpoint", "")},
                {"bucket", storage_.value("bucket", "")},
                {"prefix", "consoles/" + call.device_id + "/"},
                {"accessKeyId", storage_.value("accessKeyId", "")},
                {"secretAccessKey", storage_.value("secretAccessKey", "")},
                {"region", storage_.value("region", "us-east-1")},
                {"expiresAt", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expires)},
                {"serverSideEncryption", storage_.value("serverSideEncryption", json::object())},
                {"requiredMetadata", storage_.value("requiredMetadata", json::object())},
                {"accessLevel", "read-write"},
                {"accessStatus", access_status_}};
  return answer(200, creds);
}

// The access configuration is the cloud's public document: it asks for no
// device identity.
void StandIn::ServeAccessConfig(ResponseWriter& w) {
  std::lock_guard lock(mu_);
  Call call{"access-config", {}, 200};
  // Works on a copy, so the address filled in below is not stored and follows the port the server
  // has at the time of the call.
  json body = access_config_;
  if (body.value("url", "").empty()) body["url"] = URL();
  // A status set by a test replaces the document as well, and the call is recorded with that
  // status and an empty device id.
  if (auto s = statuses_.find(call.route); s != statuses_.end() && s->second != 0) {
    call.status = s->second;
    body = {{"code", fmt::format("status_{}", s->second)}, {"message", "set by the test"}};
  }
  calls_.push_back(call);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(call.status);
  w.Write(body.dump());
}

std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& text) {
  // An empty text counts as {}. Malformed JSON does not throw here but gives a discarded value,
  // which the next check refuses along with arrays and plain values.
  json body = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (!body.is_object()) return {400, {{"error", "body is not a JSON object"}}};
  const auto parts = Split(path);
  if (!parts.empty() && parts[0] == "cloudauth") {
    // Locked here on behalf of SignInControl, which reads and changes the sign-in states without
    // locking.
    std::lock_guard lock(mu_);
    return SignInControl(method, parts, body);
  }
  if (parts.size() != 1) return {404, {{"error", "unknown control route"}}};
  const std::string& what = parts[0];
  // Handled before the lock below, because Reset locks mu_ itself and would otherwise deadlock.
  if (what == "reset" && method == "POST") {
    Reset();
    return {200, {{"ok", true}}};
  }
  std::lock_guard lock(mu_);
  if (what == "calls" && method == "GET") {
    json out = json::array();
    for (const auto& c : calls_) out.push_back({{"route", c.route}, {"deviceId", c.device_id}, {"status", c.status}});
    return {200, out};
  }
  if (method == "PUT" && what == "status") {
    statuses_[body.value("route", "")] = body.value("status", 0);
  } else if (method == "PUT" && what == "subscription") {
    // The merge is shallow: fields not named keep their values, but a nested object is replaced as
    // a whole. The same goes for usage, storage and access-config.
    subscription_.update(body);
  } else if (method == "PUT" && what == "access") {
    access_status_ = body.value("status", "active");
  } else if (method == "PUT" && what == "settings") {
    // The caller sends a flat field, while the answer has it inside "retentionPolicy", so the two
    // settings are copied one by one.
    if (body.contains("keepVersions")) settings_["retentionPolicy"]["keepVersions"] = body["keepVersions"];
    if (body.contains("quotaLimitBytes")) settings_["quotaLimitBytes"] = body["quotaLimitBytes"];
  } else if (method == "PUT" && what == "usage") {
    // A body without "missing" brings the usage back, so {"hostUsedBytes": 5} also ends an earlier
    // 404. The flag is erased before the merge to keep it out of the usage answer.
    usage_missing_ = body.value("missing", false);
    body.erase("missing");
    usage_.update(body);
  } else if (method == "POST" && what == "unauthorized-once") {
    // Holds one pending 401 at most: a second request before it is used replaces the first.
    unauthorized_once_ = body.value("route", "");
  } else if (method == "PUT" && what == "storage") {
    storage_.update(body);
  } else if (method == "PUT" && what == "access-config") {
    access_config_.update(body);
  } else {
    return {404, {{"error", "unknown control route"}}};
  }
  return {200, {{"ok", true}}};
}

// Goes through Control so that tests in the process and callers of the control route take the same
// path; the result is dropped.
void StandIn::SetStatus(const std::string& route, int status) {
  Control("PUT", "/status", json{{"route", route}, {"status", status}}.dump());
}
void StandIn::SetStorage(const json& storage) { Control("PUT", "/storage", storage.dump()); }
void StandIn::UnauthorizedOnce(const std::string& route) {
  Control("POST", "/unauthorized-once", json{{"route", route}}.dump());
}
std::vector<Call> StandIn::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
int StandIn::CallCount(const std::string& route) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.route == route ? 1 : 0;
  return n;
}

// The returned function owns the host and makes a new request on each call, waiting up to 5
// seconds. Any failure gives no device, which KnownDevice turns into a refusal.
std::function<std::optional<Device>()> DeviceFromConsoleCore(std::string host) {
  return [host = std::move(host)]() -> std::optional<Device> {
    try {
      auto client = orvane::service::http::client::New({}, "ncscloud-standin", "1");
      orvane::service::http::client::Request req;
      req.url = "http://" + host + "/api/cloud/status";
      req.timeout = std::chrono::seconds(5);
      const auto resp = client.Do({}, req);
      if (resp.status_code != 200) return std::nullopt;
      const json j = json::parse(resp.body, nullptr, false);
      if (!j.is_object()) return std::nullopt;
      // A field of the wrong type makes value() throw, and the handler below turns that into no
      // device as well.
      return Device{j.value("deviceId", ""), j.value("deviceAuth", "")};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

}  // namespace sundrel::platform::ncscloud
