#pragma once

// A stand-in for the family cloud storage account API on a loopback port:
// "GET /v1/subscription", "/v1/credentials", "/v1/settings" and "/v1/usage".
// Each call must carry "x-qx-device-id" and "x-qx-device-auth" equal to the
// console core's cloud status (read through `Options::device` on every call);
// otherwise it is answered 401. The credentials point at an S3 store (the S3
// front in tests) with the key prefix "consoles/<device id>/".
//
// Tests and platformd's control routes ("/ncscloud/...", see Control) set
// the answers: a status per route, the subscription, the access status, the
// keep-versions setting, usage missing (404), one 401 to come, the storage.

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
};

struct Call {
  std::string route;  // "subscription", "credentials", "settings", "usage"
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
  //   PUT  /storage {"endpoint", "bucket", "accessKeyId", "secretAccessKey",
  //                  "region", "expiresInSeconds", "serverSideEncryption",
  //                  "requiredMetadata"}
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
  std::vector<Call> calls_;
};

// The device identity of the console core stand-in's cloud status, read
// from "http://<host>/api/cloud/status" on every call.
std::function<std::optional<Device>()> DeviceFromConsoleCore(std::string host);

}  // namespace sundrel::platform::ncscloud
