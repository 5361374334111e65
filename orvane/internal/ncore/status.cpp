#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/console_status.h"
#include "orvane/internal/ncore/message/trace.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/util/json_decode.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#pragma GCC diagnostic pop

namespace orvane::ncore {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Waits for the duration or the stop; true when stopped.
bool SleepOrStop(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

// A duration in its short text form: "5s", "250ms", "1m30s", "0s".
std::string ShortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return fmt::format("{}{}ns", sign, ns);
  if (ns < 1000000) return fmt::format("{}{}µs", sign, static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{}{}ms", sign, static_cast<double>(ns) / 1e6);
  auto h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  auto m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string secs = fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, secs);
  return sign + secs;
}

}  // namespace

std::optional<system::Info> NCore::Info(const vask::ctx::Context& ctx) {
  auto req = ncpv4::message::request::New("info");
  req.SetPayload(vodor::segment::Content::FromJSON(nlohmann::json::object()));
  auto result = SendNCP4Request(req);
  std::optional<ncpv4::message::response::Response> resp;
  try {
    resp = result->Wait(ctx);
  } catch (const Error& e) {
    if (ctx.Done()) {
      logger_.Errorf("Info() terminated: {}", e.what());
    } else {
      logger_.Errorf("Info() error: {}", e.what());
    }
    return std::nullopt;
  }
  const auto& body = resp->Result();
  nlohmann::json json;
  if (body.kind() == vodor::segment::Content::Kind::kJSON || body.kind() == vodor::segment::Content::Kind::kEncodedJSON ||
      body.IsNull()) {
    json = body.JSON();
  }
  logger_.Tracef("Info() result: {}", message::ContentText(body));
  system::Info info;
  try {
    if (!json.is_object()) throw Error(Kind::kInvalid, "system info is not an object");
    util::JSONDecode(json, info);
  } catch (const std::exception& e) {
    logger_.Errorf("decode system info error: {}", e.what());
    return SysInfoSnapshot();
  }
  std::unique_lock lock(mu_);
  system_ = info;
  return info;
}

system::Info NCore::SysInfoSnapshot() const {
  std::shared_lock lock(mu_);
  return system_;
}

void NCore::ObserveSystemInfo(std::stop_token stop) {
  auto ctx = vask::ctx::Background().WithStopToken(stop);
  for (;;) {
    logger_.Debug("Fetching the system info from ncore...");
    if (auto info = Info(ctx)) {
      try {
        system_public_->Update(info->ToPublic());
        hardware_->Update(info->hardware);
        storage_->Update(info->zstorage);
        network_->Update(info->network);
        client_network_->Update(info->client_network);
        firmware_->Update(info->firmware);
      } catch (const std::exception& e) {
        logger_.Errorf("notify system info subscribers: {}", e.what());
      }
    }
    if (SleepOrStop(stop, options_.info_interval)) {
      logger_.Debug("stop observing system info from ncore");
      return;
    }
  }
}

void NCore::ObserveConsoleStatus(std::stop_token stop) {
  for (;;) {
    try {
      ReceiveConsoleStatus(stop);
    } catch (const std::exception& e) {
      logger_.Errorf("observe console status error: {}", e.what());
    }
    logger_.Debugf("retry observe console status after {}", ShortDuration(settings_.retry_interval));
    if (SleepOrStop(stop, settings_.retry_interval)) {
      logger_.Debug("stop observing console status from ncore: context canceled");
      return;
    }
  }
}

void NCore::ReceiveConsoleStatus(std::stop_token stop) {
  std::shared_ptr<::grpc::Channel> channel;
  {
    std::lock_guard lock(grpc_mu_);
    channel = gclient_;
  }
  if (!channel) throw Error(Kind::kUnavailable, "ConsoleStatus: no grpc connection");
  if (stop.stop_requested()) return;
  auto stub = norvi::core::console::v1::ConsoleAPI::NewStub(channel);
  ::grpc::ClientContext context;
  std::stop_callback cancel(stop, [&context] { context.TryCancel(); });
  norvi::core::console::v1::ConsoleStatusRequest request;
  auto reader = stub->ConsoleStatus(&context, request);
  if (!reader) throw Error(Kind::kUnavailable, "ConsoleStatus: cannot open the stream");
  ncore::ConsoleStatus status;
  while (reader->Read(&status.response)) {
    try {
      console_status_->Update(status);
    } catch (const std::exception& e) {
      logger_.Errorf("notify console status subscribers: {}", e.what());
    }
  }
  ::grpc::Status end = reader->Finish();
  if (end.ok() || end.error_code() == ::grpc::StatusCode::CANCELLED) return;
  throw Error(Kind::kUnavailable, fmt::format("ConsoleStatus recv: rpc error: code = {} desc = {}",
                                              static_cast<int>(end.error_code()), end.error_message()));
}

}  // namespace orvane::ncore
