#pragma once

// What managers hold of the console core: its requests over the websocket,
// the polled system information and the console status as observer
// subjects, and its HTTP endpoints (with those of the console's alarm
// manager). The wire formats and the channels stay with the implementation
// (orvane/internal/ncore/ncore.h), which orvane::ncore::New builds from the
// configuration.
//
//   orvane::ncore::CoreClient& ncore = app.NCore();
//   orvane::auth::User user = ncore.GetUserById(id);
//   ncore.Hardware().Register(subscriber);  // values: orvane::hardware::Hardware
//
// JSON payloads cross by reference only; their full type is the caller's
// include.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/auth/user.h"
#include "orvane/internal/ncore/errors.h"
#include "orvane/internal/ncore/system/system.h"
#include "orvane/pkg/messagebox/messagebox.h"
#include "orvane/pkg/ncore/device.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/sharedtoken/sharedtoken.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"

namespace orvane::ncore {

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

struct RequestOption {
  // 0: the default time-out.
  std::chrono::milliseconds callback_timeout{0};
};
using RequestOptionFn = std::function<void(RequestOption&)>;
RequestOptionFn WithCallbackTimeoutOption(std::chrono::milliseconds timeout);

// The single outcome of a request: the console core's response, or the
// failure. The first outcome put wins; later ones are dropped without
// blocking.
class RequestResult {
 public:
  bool Put(ncpv4::message::response::Response response);
  bool Put(vask::errors::Error error);
  // Waits for the outcome; throws the failure. With a context that ends
  // first, throws its error (kind canceled or timeout).
  ncpv4::message::response::Response Wait(const vask::ctx::Context& ctx = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::optional<ncpv4::message::response::Response> response_;
  std::optional<vask::errors::Error> error_;
};

// The console core client. A request fails with ErrWebsocketNotConnected
// while the websocket is down, with the console core's error text when it
// answers with one, and with "Request timeout" when no answer comes in time.
// The HTTP operations throw NCoreHTTPAPIError for an answer of an unexpected
// status (or body), and a wrapped error when no answer came.
class CoreClient {
 public:
  virtual ~CoreClient() = default;

  // Starts the websocket loop, the system information loop, the console
  // status loop and the clean-up; returns at once.
  virtual void Connect() = 0;
  // Stops the loops and closes both connections; returns when they have
  // ended. Does nothing when Connect never ran. Not restartable.
  virtual void Disconnect() = 0;

  // Sends one request; the outcome arrives in the result.
  virtual std::shared_ptr<RequestResult> SendNCP4Request(const ncpv4::message::request::Request& request,
                                                         const std::vector<RequestOptionFn>& options = {}) = 0;

  // The system information, or nothing when the console core did not answer
  // (a reply that does not decode gives the last good record).
  virtual std::optional<system::Info> Info(const vask::ctx::Context& ctx = {}) = 0;
  // A copy of the latest system information; empty before the first answer.
  virtual system::Info SysInfoSnapshot() const = 0;

  virtual orvane::auth::User GetUserById(const std::string& id) = 0;
  virtual void SendEmail(std::string_view template_name, const nlohmann::json& payload) = 0;
  virtual std::string CreateSharedToken(const sharedtoken::Config& payload) = 0;
  virtual void RevokeSharedToken(const std::string& token) = 0;
  virtual void UpdateDevices(const std::string& application, const std::vector<Device>& devices) = 0;
  virtual void RemoveDevice(const std::string& application, const std::string& mac) = 0;

  // HTTP operations of the alarm manager.
  virtual void UpdateAlarmManagerManifest(const vask::ctx::Context& ctx, const std::string& manifest) = 0;
  virtual void ResetAlarmManagerAlarms(const vask::ctx::Context& ctx, const nlohmann::json& payload) = 0;
  virtual void SendAlarmManagerEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload) = 0;

  // HTTP operations of the console core; the answer's body as received.
  virtual std::string SendCloudDM(const vask::ctx::Context& ctx, const std::string& device_id,
                                  const std::string& user_sso_id, const nlohmann::json& payload) = 0;
  virtual std::string GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) = 0;
  virtual std::string GetCloudStatus(const vask::ctx::Context& ctx) = 0;
  virtual std::string GetApplications(const vask::ctx::Context& ctx) = 0;
  // The answer's body, or nothing for a 204.
  virtual std::optional<std::string> SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                                  const nlohmann::json& payload, bool use_http) = 0;
  virtual void SendMessageBoxEvent(const messagebox::MessageBoxEvent& event) = 0;

  // Subjects told about changes only. The values they publish:
  // orvane::system::System, orvane::hardware::Hardware,
  // orvane::storage::Storage, orvane::network::Network,
  // std::vector<orvane::network::ClientNetwork>, orvane::firmware::Firmware,
  // and orvane::ncore::ConsoleStatus (orvane/internal/ncore/console_status.h).
  virtual vask::observer::subject::Subject& SystemPublic() = 0;
  virtual vask::observer::subject::Subject& Hardware() = 0;
  virtual vask::observer::subject::Subject& Storage() = 0;
  virtual vask::observer::subject::Subject& Network() = 0;
  virtual vask::observer::subject::Subject& ClientNetwork() = 0;
  virtual vask::observer::subject::Subject& Firmware() = 0;
  virtual vask::observer::subject::Subject& ConsoleStatus() = 0;

  // The console core's "host:port", and the application's name as the
  // console knows it.
  virtual const std::string& Host() const = 0;
  virtual const std::string& AppName() const = 0;
};

}  // namespace orvane::ncore
