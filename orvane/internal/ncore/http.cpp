#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"
#include "vask/logger/redact/redact.h"
#include "vask/jsonx/jsonx.h"

namespace orvane::ncore {

using vask::errors::Error;
using vask::errors::Kind;
namespace hc = service::http::client;

namespace {

std::string Dump(const nlohmann::json& v, std::string_view what) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

// Segments are escaped, so that an id or name cannot step into another path.
std::string NCore::CoreURL(std::string_view path, const std::vector<std::string>& segments) const {
  std::string url = fmt::format("http://{}{}", settings_.host, path);
  for (const auto& s : segments) {
    if (!url.ends_with('/')) url += '/';
    url += hc::PathEscape(s);
  }
  return url;
}

std::string NCore::SendCloudDM(const vask::ctx::Context& ctx, const std::string& device_id,
                               const std::string& user_sso_id, const nlohmann::json& payload) {
  nlohmann::ordered_json body;
  body["deviceId"] = device_id;
  body["userSsoId"] = user_sso_id;
  body["payload"] = payload;
  std::string text;
  try {
    text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("encode cloud DM payload err: {}", e.what()));
  }
  // A direct message can carry a peer's credentials.
  logger_.Debugf("Sending cloud DM request with payload: {}", vask::logger::redact::Run(text));
  hc::Response resp;
  try {
    resp = http_.Do(ctx, {"POST", CoreURL("/api/cloud/dm", {settings_.app_name}),
                          {{"Content-Type", "application/json"}}, text});
  } catch (const std::exception& e) {
    throw Error("failed to send cloud DM request, send req failed", e);
  }
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(resp.body);
    if (!object.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal non-object into a map");
  } catch (const std::exception& e) {
    logger_.Errorf("failed to parse cloud DM response, response code {}: {}", resp.status_code, e.what());
    throw NCoreHTTPAPIError(fmt::format("failed to parse cloud DM response: {}", e.what()), resp.status_code,
                            resp.body, std::current_exception());
  }
  if (resp.status_code == 200) {
    const nlohmann::json* result = vask::jsonx::FindFold(object, "result");
    if (result != nullptr && !result->is_string() && !result->is_null()) {
      std::string why = "json: cannot unmarshal " + std::string(result->type_name()) + " into field result of type string";
      logger_.Errorf("failed to decode cloud DM response, response code {}: {}", resp.status_code, why);
      throw NCoreHTTPAPIError(fmt::format("failed to decode cloud DM response: {}", why), resp.status_code, resp.body,
                              std::make_exception_ptr(Error(Kind::kInvalid, why)));
    }
    logger_.Debug("Send cloud DM request successfully");
    return result != nullptr && result->is_string() ? result->get<std::string>() : std::string();
  }
  logger_.Warnf("cloud DM request failed, response code {}", resp.status_code);
  throw NCoreHTTPAPIError("cloud DM request failed", resp.status_code, resp.body);
}

namespace {
struct GetTexts {
  std::string_view send_failed, ok_line, bad_status_line, message;
};
}  // namespace

static std::string GetBody(const hc::HttpClient& http, const vask::logger::Logger& logger,
                           const vask::ctx::Context& ctx, std::string url, const GetTexts& t) {
  hc::Response resp;
  try {
    resp = http.Do(ctx, {"GET", std::move(url)});
  } catch (const std::exception& e) {
    throw Error(std::string(t.send_failed), e);
  }
  if (resp.status_code == 200) {
    logger.Debug(std::string(t.ok_line));
    return resp.body;
  }
  logger.Warnf("{} {}", t.bad_status_line, resp.status_code);
  throw NCoreHTTPAPIError(std::string(t.message), resp.status_code, resp.body);
}

std::string NCore::GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) {
  return GetBody(http_, logger_, ctx, CoreURL("/api/cloud/console/list", {sso_id}),
                 {"failed to send console list request, send req failed", "Send console list request successfully",
                  "console list request failed, response code", "console list request failed"});
}

std::string NCore::GetCloudStatus(const vask::ctx::Context& ctx) {
  return GetBody(http_, logger_, ctx, CoreURL("/api/cloud/status"),
                 {"failed to get cloud status, send req failed", "Get cloud status successfully",
                  "get cloud status failed, response code", "get cloud status failed"});
}

std::string NCore::GetApplications(const vask::ctx::Context& ctx) {
  return GetBody(http_, logger_, ctx, CoreURL("/api/applications"),
                 {"failed to get applications, send req failed", "Get applications successfully",
                  "get applications failed, response code", "get applications failed"});
}

std::optional<std::string> NCore::SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                               const nlohmann::json& payload, bool use_http) {
  std::string url = CoreURL("/api/cloud/applicationEvent/", {settings_.app_name, event_name});
  if (use_http) url += "?useHttp=";
  std::string body = Dump(payload, "encode app event payload");
  hc::Response resp;
  try {
    resp = http_.Do(ctx, {"POST", url, {{"Content-Type", "application/json"}}, body});
  } catch (const std::exception& e) {
    throw Error("failed to send app event request, send req failed", e);
  }
  if (resp.status_code == 200 || resp.status_code == 204) {
    logger_.Debug("Send app event request successfully");
    if (resp.status_code == 204) return std::nullopt;
    return resp.body;
  }
  logger_.Warnf("app event request failed, response code {}", resp.status_code);
  throw NCoreHTTPAPIError("app event request failed", resp.status_code, resp.body);
}

void NCore::SendMessageBoxEvent(const messagebox::MessageBoxEvent& event) {
  std::string body;
  try {
    body = Dump(event.Payload(), "json");
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("encode message box event err: {}", e.what()));
  }
  logger_.Debugf("Sending message box event with payload: {}", vask::logger::redact::Run(body));
  hc::Response resp;
  try {
    resp = http_.Do({}, {"POST", CoreURL("/mb/pub"), {{"Content-Type", "application/json"}}, body,
                         options_.message_box_timeout});
  } catch (const std::exception& e) {
    throw Error("failed to send message box event, send req failed", e);
  }
  if (resp.status_code == 200) {
    logger_.Debugf("Send message box event successfully: {}", event.Name());
    return;
  }
  throw Error(Kind::kUnavailable, fmt::format("failed to send message box event, response code = {}, err: {}",
                                              resp.status_code, resp.body));
}

}  // namespace orvane::ncore
