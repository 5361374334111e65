#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"

namespace orvane::ncore {

using vask::errors::Error;
using vask::errors::Kind;

void NCore::AlarmRequest(const vask::ctx::Context& ctx, std::string_view method, std::string_view path,
                         std::string body, bool accept_202) {
  service::http::client::Request req;
  req.method = std::string(method);
  req.url = fmt::format("http://{}/{}", settings_.alarm_manager_address, path);
  if (req.url.find_first_of(" \r\n") != std::string::npos) {
    throw Error(Kind::kInvalid, "create request failed: invalid address " + req.url);
  }
  req.headers = {{"X-Source", settings_.app_name}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  service::http::client::Response resp;
  try {
    resp = http_.Do(ctx, std::move(req));
  } catch (const std::exception& e) {
    throw Error("request failed", e);
  }
  if (resp.status_code == 204 || (accept_202 && resp.status_code == 202)) return;
  throw Error(Kind::kUnavailable, fmt::format("unexpected status code({}): {}", resp.status_code, resp.body));
}

namespace {
std::string EncodePayload(const nlohmann::json& payload) {
  try {
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("encode payload failed: {}", e.what()));
  }
}
}  // namespace

void NCore::UpdateAlarmManagerManifest(const vask::ctx::Context& ctx, const std::string& manifest) {
  AlarmRequest(ctx, "POST", "api/v1/alarms/manifest", manifest, false);
}

void NCore::ResetAlarmManagerAlarms(const vask::ctx::Context& ctx, const nlohmann::json& payload) {
  AlarmRequest(ctx, "PUT", "api/v1/alarms", EncodePayload(payload), false);
}

void NCore::SendAlarmManagerEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload) {
  AlarmRequest(ctx, "POST", "api/v1/alarms/events", EncodePayload(payload), true);
}

}  // namespace orvane::ncore
