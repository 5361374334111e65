#pragma once

// What the program sees of the console's cloud: direct messages, the user's
// consoles, the cloud connection status, applications and their events.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "vask/ctx/context.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace orvane::cloudapi {

struct Response {
  std::string result;
};

struct EventResponse {
  std::string body;
  bool has_body = false;
  bool HasBody() const { return has_body; }
};

// An error answer of the console core: "<status>: <message>", with code
// codes::kCloudError.
class CloudError : public vask::errors::Error {
 public:
  CloudError(int status_code, std::string message)
      : Error(status_code == 404 ? vask::errors::Kind::kNotFound : vask::errors::Kind::kUnavailable,
              fmt::format("{}: {}", status_code, message), std::string(vask::errors::codes::kCloudError)),
        status_code_(status_code),
        message_(std::move(message)) {}
  int StatusCode() const { return status_code_; }
  const std::string& Message() const { return message_; }

 private:
  int status_code_;
  std::string message_;
};

struct CloudStatus {
  std::string sso_id;
  std::string device_id;
  std::string device_auth;
  bool enabled = false;
  bool connected = false;
  std::string device_domain;
  std::string direct_connect_domain;
  std::string env;

  static constexpr auto Fields() {
    using vask::meta::F;
    using C = CloudStatus;
    return vask::meta::Record("CloudStatus", F("SsoId", "ssoId", &C::sso_id), F("DeviceID", "deviceId", &C::device_id),
                              F("DeviceAuth", "deviceAuth", &C::device_auth), F("Enabled", "enabled", &C::enabled),
                              F("Connected", "connected", &C::connected),
                              F("DeviceDomain", "deviceDomain", &C::device_domain),
                              F("DirectConnectDomain", "direct_connect_domain", &C::direct_connect_domain),
                              F("Env", "env", &C::env));
  }
};

struct Application {
  std::string name;
  std::string version;
  std::string status;
  std::string state;

  static constexpr auto Fields() {
    using vask::meta::F;
    using A = Application;
    return vask::meta::Record("Application", F("Name", "name", &A::name), F("Version", "version", &A::version),
                              F("Status", "status", &A::status), F("State", "state", &A::state));
  }
};

struct ConsoleApplication {
  Application application;
  std::string type;
  bool is_running = false;
  bool is_configured = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using C = ConsoleApplication;
    return vask::meta::Record("ConsoleApplication", vask::meta::Embed(&C::application), F("Type", "type", &C::type),
                              F("IsRunning", "isRunning", &C::is_running),
                              F("IsConfigured", "isConfigured", &C::is_configured));
  }
};

// Keys are the field names, matched without regard to case.
struct ConsoleInfo {
  std::string device_id;
  std::string auth_token;
  std::string ncore_version;
  std::string firmware_version;
  std::string console_type;
  std::string console_name;
  std::string console_state;
  std::string ip;
  std::string direct_connect_domain;
  std::vector<Application> applications;
  std::map<std::string, std::vector<std::string>> user_permissions;

  static constexpr auto Fields() {
    using vask::meta::F;
    using C = ConsoleInfo;
    return vask::meta::Record(
        "ConsoleInfo", F("DeviceID", "DeviceID", &C::device_id), F("AuthToken", "AuthToken", &C::auth_token),
        F("NcoreVersion", "NcoreVersion", &C::ncore_version),
        F("FirmwareVersion", "FirmwareVersion", &C::firmware_version),
        F("ConsoleType", "ConsoleType", &C::console_type), F("ConsoleName", "ConsoleName", &C::console_name),
        F("ConsoleState", "ConsoleState", &C::console_state), F("IP", "IP", &C::ip),
        F("DirectConnectDomain", "DirectConnectDomain", &C::direct_connect_domain),
        F("Applications", "Applications", &C::applications),
        F("UserPermissions", "UserPermissions", &C::user_permissions));
  }
};

// Receives the cloud direct messages addressed to this application.
class DMListener {
 public:
  virtual ~DMListener() = default;
  // (status code, answer text); throws to fail the message.
  virtual std::tuple<int, std::string> OnCloudDM(const vask::ctx::Context& ctx, const std::string& body) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual CloudStatus GetCloudStatus(const vask::ctx::Context& ctx) = 0;
  virtual std::vector<ConsoleApplication> GetConsoleApplications(const vask::ctx::Context& ctx) = 0;
  virtual std::vector<ConsoleInfo> GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) = 0;
  virtual void RegisterDM(std::shared_ptr<DMListener> listener) = 0;
  virtual EventResponse SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                     const nlohmann::json& payload, bool use_http) = 0;
  virtual Response SendDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                          const nlohmann::json& payload) = 0;
};

// The console core's error body; keys matched without regard to case.
struct NCoreHTTPAPIErrorResponse {
  std::string message;
  std::vector<std::string> errors;
  std::string error;

  static constexpr auto Fields() {
    using vask::meta::F;
    using E = NCoreHTTPAPIErrorResponse;
    return vask::meta::Record("ncoreHTTPAPIErrorResponse", F("Message", "message", &E::message),
                              F("Errors", "errors", &E::errors), F("Error", "error", &E::error));
  }
  // The first of errors, else error, else message.
  std::string ErrorMessage() const {
    if (!errors.empty()) return errors.front();
    if (!error.empty()) return error;
    return message;
  }
};

}  // namespace orvane::cloudapi
