#pragma once

// The framework's client of the console core: requests over its websocket
// "/ipc" matched to their responses by id, events routed to the event
// manager, the polled system information and the console status stream
// feeding observer subjects, and the console core's HTTP endpoints (with
// those of the console's alarm manager).

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/ncore/message/handler.h"
#include "orvane/internal/ncore/system/system.h"
#include "orvane/internal/service/http/client/client.h"
#include "orvane/pkg/messagebox/messagebox.h"
#include "orvane/pkg/ncore/device.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/sharedtoken/sharedtoken.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/requestmanager/requestmanager.h"
#include "vask/websocket/client/client.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.pb.h"
#pragma GCC diagnostic pop

namespace grpc {
class Channel;
}  // namespace grpc

namespace orvane::ncore {

// Code (and text) of ErrWebsocketNotConnected.
inline constexpr std::string_view kErrWebsocketNotConnected = "websocket is not connected";
vask::errors::Error ErrWebsocketNotConnected();

// Code carried by every NCoreHTTPAPIError.
inline constexpr std::string_view kErrNCoreHTTPAPI = "ncore http api error";

// A console core HTTP operation that got an answer with an unexpected status
// or an unreadable body; Body keeps the answer for the caller to decode.
class NCoreHTTPAPIError : public vask::errors::Error {
 public:
  NCoreHTTPAPIError(std::string message, int status_code, std::string body, std::exception_ptr raw_error = nullptr);

  const std::string& Message() const { return message_; }
  int StatusCode() const { return status_code_; }
  const std::string& Body() const { return body_; }
  // The underlying failure (for example the decoding error), or null.
  const std::exception_ptr& RawError() const { return raw_error_; }

 private:
  std::string message_;
  int status_code_;
  std::string body_;
  std::exception_ptr raw_error_;
};

// Defaults are the console's: a request waits 10 s (e-mail 30 s), the system
// information is asked for every 3 s, the alarm manager listens on
// 127.0.0.1:11010. Tests shorten the intervals.
struct Options {
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds email_timeout{30000};
  std::chrono::milliseconds info_interval{3000};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_wait{15000};
  std::chrono::milliseconds message_box_timeout{5000};
  // "host:port" of the alarm manager; the section key "alarmManagerAddress"
  // overrides it.
  std::string alarm_manager_address = "127.0.0.1:11010";
};

struct RequestOption {
  // 0: the default time-out.
  std::chrono::milliseconds callback_timeout{0};
};
using RequestOptionFn = std::function<void(RequestOption&)>;
RequestOptionFn WithCallbackTimeoutOption(std::chrono::milliseconds timeout);

// The single outcome of a request: the response values, or the failure. The
// first outcome put wins; later ones are dropped without blocking.
class RequestResult {
 public:
  bool Put(std::vector<std::any> values);
  bool Put(vask::errors::Error error);
  // Waits for the outcome; throws the failure. With a context that ends
  // first, throws its error.
  std::vector<std::any> Wait(const vask::ctx::Context& ctx = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::vector<std::any> values_;
  std::optional<vask::errors::Error> error_;
};

// The console status as its subject holds it: one reply of the stream,
// compared by content.
struct ConsoleStatus {
  norvi::core::console::v1::ConsoleStatusResponse response;
  bool operator==(const ConsoleStatus& other) const;
};

// Durations of the configuration: Go-style text ("5s", "1m30s", "250ms")
// or a number of nanoseconds. Empty or absent reads as zero; other values
// throw vask::errors::Error (kind invalid).
std::chrono::nanoseconds ParseDuration(const nlohmann::json& value);

class NCore {
 public:
  NCore(core::Core& core, std::shared_ptr<orvane::event::Manager> event_manager, Options options = {});
  ~NCore();
  NCore(const NCore&) = delete;
  NCore& operator=(const NCore&) = delete;

  // Starts the websocket loop, the system information loop, the console
  // status loop and the clean-up thread; returns at once.
  void Connect();
  // Stops the loops and closes both connections; returns when the threads
  // have ended. Does nothing when Connect never ran. Not restartable.
  void Disconnect();
  nlohmann::json Config(std::string_view section) const;

  // Sends one request; the outcome arrives in the result.
  std::shared_ptr<RequestResult> SendNCP4Request(const ncpv4::message::request::Request& request,
                                                 const std::vector<RequestOptionFn>& options = {});

  // The system information, or nothing when the console core did not answer
  // (a reply that does not decode gives the last good record).
  std::optional<system::Info> Info(const vask::ctx::Context& ctx = {});
  orvane::auth::User GetUserById(const std::string& id);
  void SendEmail(std::string_view template_name, const nlohmann::json& payload);
  std::string CreateSharedToken(const sharedtoken::Config& payload);
  void RevokeSharedToken(const std::string& token);
  void UpdateDevices(const std::string& application, const std::vector<Device>& devices);
  void RemoveDevice(const std::string& application, const std::string& mac);

  // HTTP operations of the alarm manager.
  void UpdateAlarmManagerManifest(const vask::ctx::Context& ctx, const std::string& manifest);
  void ResetAlarmManagerAlarms(const vask::ctx::Context& ctx, const nlohmann::json& payload);
  void SendAlarmManagerEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload);
  // HTTP operations of the console core.
  std::string SendCloudDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                          const nlohmann::json& payload);
  std::string GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id);
  std::string GetCloudStatus(const vask::ctx::Context& ctx);
  std::string GetApplications(const vask::ctx::Context& ctx);
  // The answer's body, or nothing for a 204.
  std::optional<std::string> SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                          const nlohmann::json& payload, bool use_http);
  void SendMessageBoxEvent(const messagebox::MessageBoxEvent& event);

  // A copy of the latest system information; the flag is always true.
  std::pair<system::Info, bool> SysInfoSnapshot() const;

  vask::observer::subject::Subject& SystemPublic() { return *system_public_; }
  vask::observer::subject::Subject& Hardware() { return *hardware_; }
  vask::observer::subject::Subject& Storage() { return *storage_; }
  vask::observer::subject::Subject& Network() { return *network_; }
  vask::observer::subject::Subject& ClientNetwork() { return *client_network_; }
  vask::observer::subject::Subject& Firmware() { return *firmware_; }
  vask::observer::subject::Subject& ConsoleStatus() { return *console_status_; }

  const std::string& Host() const { return host_; }
  const std::string& AppName() const { return app_name_; }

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

  core::Core& core_;
  vask::logger::Logger logger_;
  Options options_;
  std::string host_;
  std::chrono::nanoseconds retry_interval_{0};
  std::string app_name_;
  std::string alarm_manager_address_;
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

}  // namespace orvane::ncore
