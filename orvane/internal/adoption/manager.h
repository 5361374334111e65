#pragma once

// Device adoption: the HTTPS adoption request to a device (port 8080), the
// "adopt" and "addCerts" requests over the device's websocket, and autolink
// and the stop-probe call to the local network application (loopback port
// 8080). Made only when "adoption"."enable" is set.
//
//   adoption::Manager m(core.Logger("adoption"), core.Config(), settings, external_ws, offered);
//   auto r = m.AdoptionRequest("10.0.0.9", "admin", pw, token, "/devices");
//   m.SendRequest(*r);
//
// The device's TLS certificate is not verified: a device not yet adopted has
// none the console could know. Every failure is thrown as vask::errors::Error
// with the texts the callers rely on; nothing is retried.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/adoption/tokens.h"
#include "orvane/internal/service/http/client/client.h"
#include "orvane/pkg/adoption/adoption.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "vask/logger/logger.h"

namespace orvane::internal::adoption {

// The console's IPv4 addresses for a device, best first (those whose network
// holds the device first). Throws when the host networks cannot be read.
using AddressesFunc = std::function<std::vector<std::string>(const std::string& device_ip)>;

struct Endpoints {
  int device_port = 8080;
  std::string network_app = "http://127.0.0.1:8080";
};

// A device this manager has sent adoption messages to, by MAC. "adopting":
// the adoption info reached its websocket; "adopted": the broker
// certificates did too; "failed": the last message could not be sent.
struct Device {
  std::string mac;
  std::string ip;
  std::string state;
  bool connected = false;       // its websocket is open now
  std::int64_t updated_at = 0;  // milliseconds since 1970-01-01 UTC
};
inline constexpr std::string_view kDeviceAdopting = "adopting";
inline constexpr std::string_view kDeviceAdopted = "adopted";
inline constexpr std::string_view kDeviceFailed = "failed";

std::string AesEncrypt(const std::string& plain, const std::string& key);
std::string AesDecrypt(const std::string& token, const std::string& key);

class Manager : public orvane::adoption::Manager {
 public:
  // `config` is the whole application configuration.
  Manager(vask::logger::Logger logger, const nlohmann::json& config, const orvane::adoption::Settings& settings,
          orvane::notification::WebsocketServer& ws_server, AddressesFunc addresses, Tokens::Clock clock = {},
          Endpoints endpoints = {});
  ~Manager() override;

  std::unique_ptr<orvane::adoption::Requester> AdoptionRequest(const std::string& device_ip,
                                                               const std::string& username,
                                                               const std::string& password, const std::string& token,
                                                               const std::string& path) override;
  std::unique_ptr<orvane::adoption::Requester> AutolinkRequest(const std::string& device_ip, std::string_view payload,
                                                               const std::string& path) override;
  std::unique_ptr<orvane::adoption::Requester> AutolinkStandaloneRequest(std::string_view payload) override;
  void SendRequest(orvane::adoption::Requester& request) override;
  void SendAdoptionInfo(const std::string& mac, const std::string& device_ip, const std::string& ssh_user,
                        const std::string& ssh_password) override;
  void SendCertificate(const std::string& mac) override;
  void VerifyClient(const orvane::adoption::ClientRequest& request) const override;
  std::string ValidateAutolinkToken(const std::string& key, const std::string& token_id) const override;
  void StopWifiProbe(std::string_view body) override;

  // The devices adopted so far (this run), by MAC.
  std::vector<Device> Devices() const;
  // Called with the number of "adopted" devices after every change of a
  // device's state. Set before the first adoption.
  void SetOnAdoptedCount(std::function<void(std::int64_t)> on_count) { on_count_ = std::move(on_count); }

  // For the requests.
  const service::http::client::HttpClient& Client() const { return client_; }
  const vask::logger::Logger& Logger() const { return logger_; }
  const Endpoints& GetEndpoints() const { return endpoints_; }

 private:
  std::vector<std::string> Offered(const std::string& device_ip) const;
  std::string MqttValue(const char* key) const;
  std::unique_ptr<orvane::adoption::Requester> Autolink(const std::string& element_info, std::string_view payload);
  // Records the device's state (the IP kept when `ip` is empty).
  void Mark(const std::string& mac, const std::string& ip, std::string_view state);

  vask::logger::Logger logger_;
  service::http::client::HttpClient client_;
  std::string app_name_;
  double max_interfaces_ = 0;
  std::unique_ptr<nlohmann::json> mqtt_config_;
  orvane::notification::WebsocketServer& ws_server_;
  Tokens autolink_tokens_;
  int http_port_ = 0;
  const orvane::adoption::Settings& app_settings_;
  AddressesFunc addresses_;
  Endpoints endpoints_;
  mutable std::mutex devices_mu_;
  std::map<std::string, Device> devices_;
  std::function<void(std::int64_t)> on_count_;
};

}  // namespace orvane::internal::adoption
