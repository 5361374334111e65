#include "orvane/internal/ncore/ncore.h"

#include <grpcpp/channel.h>
#include <google/protobuf/util/message_differencer.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/console_status.h"
#include "orvane/internal/ncore/message/handler.h"
#include "orvane/internal/ncore/message/trace.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "vask/errors/codes.h"
#include "vask/grpc/client/client.h"
#include "vask/requestmanager/requestmanager.h"
#include "vask/websocket/client/client.h"

namespace orvane::ncore {

using vask::errors::Error;
using vask::errors::Kind;

Error ErrWebsocketNotConnected() {
  return Error(Kind::kUnavailable, std::string(kErrWebsocketNotConnected), std::string(kErrWebsocketNotConnected));
}

NCoreHTTPAPIError::NCoreHTTPAPIError(std::string message, int status_code, std::string body,
                                     std::exception_ptr raw_error)
    : Error(Kind::kUnavailable, message, std::string(vask::errors::codes::kNCoreHTTPAPI)),
      message_(std::move(message)),
      status_code_(status_code),
      body_(std::move(body)),
      raw_error_(std::move(raw_error)) {}

RequestOptionFn WithCallbackTimeoutOption(std::chrono::milliseconds timeout) {
  return [timeout](RequestOption& o) { o.callback_timeout = timeout; };
}

bool RequestResult::Put(ncpv4::message::response::Response response) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  done_ = true;
  response_ = std::move(response);
  cv_.notify_all();
  return true;
}

bool RequestResult::Put(Error error) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  done_ = true;
  error_ = std::move(error);
  cv_.notify_all();
  return true;
}

ncpv4::message::response::Response RequestResult::Wait(const vask::ctx::Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.StopToken();
  auto ready = [&] { return done_; };
  bool got;
  if (auto deadline = ctx.Deadline()) {
    got = cv_.wait_until(lock, token, *deadline, ready);
  } else {
    got = cv_.wait(lock, token, ready);
  }
  if (!got) {
    if (token.stop_requested()) throw Error(Kind::kCanceled, "context canceled");
    throw Error(Kind::kTimeout, "context deadline exceeded");
  }
  if (error_) throw *error_;
  return *response_;
}

bool ConsoleStatus::operator==(const ConsoleStatus& other) const {
  return google::protobuf::util::MessageDifferencer::Equals(response, other.response);
}

Settings ReadSettings(const core::Core& core, const Options& options, const vask::logger::Logger& logger) {
  nlohmann::json section = core.Config("ncore");
  if (!section.is_object()) section = nlohmann::json::object();
  Settings out;
  out.host = section.value("host", std::string());
  out.grpc_address = section.value("grpcAddress", std::string());
  try {
    out.retry_interval =
        ParseDuration(section.contains("retryInterval") ? section["retryInterval"] : nlohmann::json());
  } catch (const std::exception& e) {
    logger.Errorf("invalid ncore retryInterval: {}", e.what());
  }
  out.alarm_manager_address = section.value("alarmManagerAddress", options.alarm_manager_address);
  nlohmann::json manifest = core.Config("manifest");
  if (manifest.is_object()) {
    out.app_name = manifest.value("name", std::string());
    out.app_version = manifest.value("version", std::string());
  }
  return out;
}

std::unique_ptr<NCore> New(core::Core& core, std::shared_ptr<orvane::event::Manager> event_manager, Options options) {
  auto logger = core.Logger("ncore");
  Settings settings = ReadSettings(core, options, logger);
  return std::make_unique<NCore>(std::move(logger), std::move(settings), std::move(event_manager), std::move(options));
}

NCore::NCore(vask::logger::Logger logger, Settings settings, std::shared_ptr<orvane::event::Manager> event_manager,
             Options options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      settings_(std::move(settings)),
      http_(logger_, settings_.app_name, settings_.app_version) {
  request_manager_ = std::make_shared<vask::requestmanager::ConcurrentRequestManager>(128);
  try {
    gclient_ = vask::grpc::client::New(settings_.grpc_address, vask::grpc::client::kInsecure);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create grpc client: {}", e.what());
  }

  handler_ = std::make_shared<message::Handler>(logger_, request_manager_, std::move(event_manager));
  vask::websocket::client::ClientOpts ws_options;
  ws_options.reconnect_delay = options_.reconnect_delay;
  ws_options.ping_interval = options_.ping_interval;
  ws_options.pong_wait = options_.pong_wait;
  ws_ = std::make_unique<vask::websocket::client::Client>(fmt::format("ws://{}/ipc", settings_.host), handler_, logger_,
                                                          ws_options);

  using vask::observer::subject::New;
  system_public_ = New(orvane::system::System{});
  hardware_ = New(orvane::hardware::Hardware{});
  storage_ = New(orvane::storage::Storage{});
  network_ = New(orvane::network::Network{});
  client_network_ = New(std::vector<orvane::network::ClientNetwork>{});
  firmware_ = New(orvane::firmware::Firmware{});
  console_status_ = New(ncore::ConsoleStatus{});
}

NCore::~NCore() {
  Disconnect();
  std::lock_guard lock(lifecycle_mu_);
  if (ws_thread_.joinable()) {
    ws_->Disconnect();
    ws_thread_.join();
  }
}

void NCore::Connect() {
  std::lock_guard lock(lifecycle_mu_);
  if (connected_) return;
  connected_ = true;
  ws_thread_ = std::thread([this] { ws_->Connect(); });
  auto token = stop_.get_token();
  loops_.emplace_back([this, token] { ObserveSystemInfo(token); });
  loops_.emplace_back([this, token] { ObserveConsoleStatus(token); });
  loops_.emplace_back([this, token] { CleanupConnectionOnDone(token); });
}

void NCore::Disconnect() {
  std::lock_guard lock(lifecycle_mu_);
  if (!connected_) return;
  stop_.request_stop();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  if (ws_thread_.joinable()) ws_thread_.join();
}

void NCore::CleanupConnectionOnDone(std::stop_token stop) {
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  }
  ws_->Disconnect();
  // Dropping the last reference closes the channel once the status loop,
  // which holds its own, has let go of it.
  std::lock_guard lock(grpc_mu_);
  gclient_.reset();
}

std::shared_ptr<RequestResult> NCore::SendNCP4Request(const ncpv4::message::request::Request& request,
                                                      const std::vector<RequestOptionFn>& options) {
  auto result = std::make_shared<RequestResult>();
  RequestOption opt;
  for (const auto& o : options) o(opt);
  const std::string id = request.ID();
  logger_.Debugf("Send NCPv4 Request ID: {}, Action: {}", id, request.Action());
  std::string bytes = request.Build();
  if (logger_.Enabled(vask::logger::Level::kTrace)) logger_.Tracef("ws outgoing message: {}", message::TraceText(bytes));

  vask::requestmanager::Callback callback;
  callback.timeout = opt.callback_timeout.count() > 0 ? opt.callback_timeout : options_.request_timeout;
  vask::logger::Logger logger = logger_;
  callback.resolve = [logger, id, result](std::vector<std::any> values) {
    logger.Debugf("Resolve: {}", id);
    auto* response = values.empty() ? nullptr : std::any_cast<ncpv4::message::response::Response>(&values.front());
    if (response == nullptr) {
      result->Put(Error(Kind::kInternal, fmt::format("NCPv4 Request {} resolved without a response", id)));
      return;
    }
    result->Put(std::move(*response));
  };
  callback.reject = [logger, id, result](const Error& error) {
    logger.Errorf("Reject: {}, err: {}", id, error.what());
    result->Put(error);
  };
  request_manager_->Register(id, std::move(callback));
  try {
    ws_->Send(bytes);
  } catch (const std::exception& e) {
    request_manager_->UnRegister(id);
    if (vask::errors::HasCode(e, vask::websocket::client::kErrNoConnection)) {
      result->Put(ErrWebsocketNotConnected());
    } else {
      logger_.Errorf("Send NCPv4 Request failed: {}", e.what());
      const auto* err = dynamic_cast<const Error*>(&e);
      result->Put(err != nullptr ? *err : Error(Kind::kUnavailable, e.what()));
    }
  }
  return result;
}

ncpv4::message::response::Response NCore::Call(ncpv4::message::request::Request request,
                                               std::chrono::milliseconds timeout) {
  std::vector<RequestOptionFn> opts;
  if (timeout.count() > 0) opts.push_back(WithCallbackTimeoutOption(timeout));
  return SendNCP4Request(request, opts)->Wait();
}

}  // namespace orvane::ncore
