#pragma once

// The console core client: requests over its websocket "/ipc" matched to
// their responses by id, events routed to the event manager, the polled
// system information and the console status stream feeding observer
// subjects, and the console core's HTTP endpoints (with those of the
// console's alarm manager). Managers hold it as a CoreClient; New builds it
// from the configuration.
//
//   std::unique_ptr<orvane::ncore::NCore> ncore = orvane::ncore::New(core, events);
//   ncore->Connect();

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/core/core.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/internal/ncore/options.h"
#include "orvane/internal/service/http/client/client.h"
#include "vask/logger/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vask::requestmanager {
class ConcurrentRequestManager;
}  // namespace vask::requestmanager

namespace vask::websocket::client {
class Client;
}  // namespace vask::websocket::client

namespace orvane::ncore {

namespace message {
class Handler;
}  // namespace message

// What the configuration says of the console core: section "ncore" keys
// "host" (websocket "ws://<host>/ipc", HTTP "http://<host>"), "grpcAddress"
// (plain-text gRPC of the console status), "retryInterval" (between console
// status streams) and "alarmManagerAddress"; section "manifest" keys "name"
// and "version".
struct Settings {
  std::string host;
  std::string grpc_address;
  std::chrono::nanoseconds retry_interval{0};
  std::string app_name;
  std::string app_version;
  std::string alarm_manager_address;
};

// Reads the settings. A "retryInterval" that does not parse is logged and
// reads as zero; without "alarmManagerAddress" the options' address holds.
Settings ReadSettings(const core::Core& core, const Options& options, const vask::logger::Logger& logger);

// Durations of the configuration: Go-style text ("5s", "1m30s", "250ms")
// or a number of nanoseconds. Empty or absent reads as zero; other values
// throw vask::errors::Error (kind invalid).
std::chrono::nanoseconds ParseDuration(const nlohmann::json& value);

class NCore final : public CoreClient {
 public:
  // Builds the channels, not connected yet. A gRPC address that cannot be
  // used is logged; the console status stream then fails and is retried.
  NCore(vask::logger::Logger logger, Settings settings, std::shared_ptr<orvane::event::Manager> event_manager,
        Options options = {});
  ~NCore() override;
  NCore(const NCore&) = delete;
  NCore& operator=(const NCore&) = delete;

  void Connect() override;
  void Disconnect() override;

  std::shared_ptr<RequestResult> SendNCP4Request(const ncpv4::message::request::Request& request,
                                                 const std::vector<RequestOptionFn>& options = {}) override;

  std::optional<system::Info> Info(const vask::ctx::Context& ctx = {}) override;
  system::Info SysInfoSnapshot() const override;
  orvane::auth::User GetUserById(const std::string& id) override;
  void SendEmail(std::string_view template_name, const nlohmann::json& payload) override;
  std::string CreateSharedToken(const sharedtoken::Config& payload) override;
  void RevokeSharedToken(const std::string& token) override;
  void UpdateDevices(const std::string& application, const std::vector<Device>& devices) override;
  void RemoveDevice(const std::string& application, const std::string& mac) override;

  void UpdateAlarmManagerManifest(const vask::ctx::Context& ctx, const std::string& manifest) override;
  void ResetAlarmManagerAlarms(const vask::ctx::Context& ctx, const nlohmann::json& payload) override;
  void SendAlarmManagerEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload) override;
  std::string SendCloudDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                          const nlohmann::json& payload) override;
  std::string GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) override;
  std::string GetCloudStatus(const vask::ctx::Context& ctx) override;
  std::string GetApplications(const vask::ctx::Context& ctx) override;
  std::optional<std::string> SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                          const nlohmann::json& payload, bool use_http) override;
  void SendMessageBoxEvent(const messagebox::MessageBoxEvent& event) override;

  vask::observer::subject::Subject& SystemPublic() override { return *system_public_; }
  vask::observer::subject::Subject& Hardware() override { return *hardware_; }
  vask::observer::subject::Subject& Storage() override { return *storage_; }
  vask::observer::subject::Subject& Network() override { return *network_; }
  vask::observer::subject::Subject& ClientNetwork() override { return *client_network_; }
  vask::observer::subject::Subject& Firmware() override { return *firmware_; }
  vask::observer::subject::Subject& ConsoleStatus() override { return *console_status_; }

  const std::string& Host() const override { return settings_.host; }
  const std::string& AppName() const override { return settings_.app_name; }

 private:
  void ObserveSystemInfo(std::stop_token stop);
  void ObserveConsoleStatus(std::stop_token stop);
  void ReceiveConsoleStatus(std::stop_token stop);
  void CleanupConnectionOnDone(std::stop_token stop);
  ncpv4::message::response::Response Call(ncpv4::message::request::Request request,
                                          std::chrono::milliseconds timeout = {});
  std::string CoreURL(std::string_view path, const std::vector<std::string>& segments = {}) const;
  void AlarmRequest(const vask::ctx::Context& ctx, std::string_view method, std::string_view path,
                    std::string body, bool accept_202);

  vask::logger::Logger logger_;
  Options options_;
  Settings settings_;
  std::shared_ptr<vask::requestmanager::ConcurrentRequestManager> request_manager_;
  std::shared_ptr<message::Handler> handler_;
  std::unique_ptr<vask::websocket::client::Client> ws_;
  service::http::client::HttpClient http_;

  mutable std::mutex grpc_mu_;
  std::shared_ptr<::grpc::Channel> gclient_;

  std::shared_ptr<vask::observer::subject::Subject> system_public_, hardware_, storage_, network_, client_network_,
      firmware_, console_status_;

  mutable std::shared_mutex mu_;
  system::Info system_;

  std::mutex lifecycle_mu_;
  bool connected_ = false;
  std::stop_source stop_;
  std::thread ws_thread_;
  std::vector<std::jthread> loops_;
};

// The client of the console core the configuration names (ReadSettings),
// logging on topic "ncore"; events go to `event_manager` (may be null).
std::unique_ptr<NCore> New(core::Core& core, std::shared_ptr<orvane::event::Manager> event_manager,
                           Options options = {});

}  // namespace orvane::ncore
