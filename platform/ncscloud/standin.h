#pragma once

// A stand-in for the family cloud storage account API on a loopback port:
// "GET /v1/subscription", "/v1/credentials", "/v1/settings" and "/v1/usage",
// and the cloud storage access configuration document, "GET
// /v1/access-config" ({"enabled", "released", "url"}, open to any caller).
// Each call must carry "x-qx-device-id" and "x-qx-device-auth" equal to the
// console core's cloud status (read through `Options::device` on every call);
// otherwise it is answered 401. The credentials point at an S3 store (the S3
// front in tests) with the key prefix "consoles/<device id>/".
//
// Tests and platformd's control routes ("/ncscloud/...", see Control) set
// the answers: a status per route, the subscription, the access status, the
// keep-versions setting, usage missing (404), one 401 to come, the storage.
//
// Beside it the cloud's sign-in exchange of the Microsoft 365 onboarding
// (signin.cpp): POST "/api/tramels/drive/v2/oauth2/microsoft-entra/login"
// {"redirectUri"} hands out a sign-in address with a random state that
// expires in 10 minutes; ".../token" {"state"} answers a delegated Graph
// token once the control route "/cloudauth/complete" has completed the
// state, once. Both check the device headers as the account API does
// (401 in text otherwise); other refusals are 400 in text.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::ncscloud {

struct Device {
  std::string id;
  std::string auth;
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  vask::logger::Logger logger;
  // The identity a call must carry; null admits none.
  std::function<std::optional<Device>()> device;
  // A delegated Graph token of the tenant for the signed-in name (the
  // Graph stand-in's); null: the token route answers 500.
  std::function<std::string(const std::string& tenant, const std::string& name)> issue_graph_token;
};

struct Call {
  // "subscription", "credentials", "settings", "usage", "access-config",
  // "entra-login", "entra-token"
  std::string route;
  std::string device_id;
  int status = 0;
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  void Reset();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Control routes (paths relative to "/ncscloud"), bodies JSON:
  //   GET  /calls                         every call: route, device id, status
  //   POST /reset
  //   PUT  /status {"route", "status"}    answers the route with the status
  //                                       (0 goes back to normal)
  //   PUT  /subscription {fields}         merged into the subscription
  //   PUT  /access {"status"}             "suspended": credentials answer 403
  //   PUT  /settings {"keepVersions", "quotaLimitBytes"}
  //   PUT  /usage {"missing": bool, fields...}
  //   POST /unauthorized-once {"route"?}  the next call (of the route) gets 401
  //   PUT  /access-config {"enabled", "released", "url"}
  //                                       merged into the access configuration
  //                                       (its route for /status: "access-config")
  //   PUT  /storage {"endpoint", "bucket", "accessKeyId", "secretAccessKey",
  //                  "region", "expiresInSeconds", "serverSideEncryption",
  //                  "requiredMetadata"}
  //   POST /cloudauth/complete {"state", "tenant", "name"}
  //                                       the sign-in of that state ended as
  //                                       `name` of `tenant` (404: unknown)
  //   GET  /cloudauth/states              the states: {"stateHash", "completed",
  //                                       "used", "expiresAt"} (no state text)
  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path,
                                         const std::string& body);

  // Conveniences over Control.
  void SetStatus(const std::string& route, int status);
  void SetStorage(const nlohmann::json& storage);
  void UnauthorizedOnce(const std::string& route = "");
  std::vector<Call> Calls() const;
  int CallCount(const std::string& route) const;

 private:
  void Serve(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  // The sign-in exchange (signin.cpp): false when the path is not its own.
  bool ServeSignIn(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  std::pair<int, nlohmann::json> SignInControl(const std::string& method, const std::vector<std::string>& parts,
                                               const nlohmann::json& body);
  bool KnownDevice(vask::http::server::Request& r) const;
  void ServeAccessConfig(vask::http::server::ResponseWriter& w);

  struct SignInState {
    std::string tenant, name;
    bool completed = false, used = false;
    std::int64_t expires_at_ms = 0;
  };

  Options options_;
  std::unique_ptr<vask::http::server::Server> http_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, int> statuses_;
  nlohmann::json subscription_;
  std::string access_status_;
  nlohmann::json settings_;
  nlohmann::json usage_;
  bool usage_missing_ = false;
  std::optional<std::string> unauthorized_once_;
  nlohmann::json storage_;
  nlohmann::json access_config_;
  std::vector<Call> calls_;
  std::map<std::string, SignInState> signin_states_;  // by state
};

// The device identity of the console core stand-in's cloud status, read
// from "http://<host>/api/cloud/status" on every call.
std::function<std::optional<Device>()> DeviceFromConsoleCore(std::string host);

}  // namespace sundrel::platform::ncscloud
