#include "orvane/internal/cloudapi/manager.h"

#include <nlohmann/json.hpp>

#include "orvane/pkg/util/json_decode.h"

namespace orvane::internal::cloudapi {

std::optional<std::pair<std::string, int>> DecodeNCoreHTTPAPIError(const std::exception& e,
                                                                   const vask::logger::Logger& logger) {
  const auto* api = dynamic_cast<const orvane::ncore::NCoreHTTPAPIError*>(&e);
  if (api == nullptr) return std::nullopt;
  NCoreHTTPAPIErrorResponse body;
  try {
    nlohmann::json parsed = nlohmann::json::parse(api->Body());
    if (!parsed.is_object()) throw vask::errors::Invalid("json: cannot unmarshal non-object");
    util::JSONDecode(parsed, body);
  } catch (const std::exception& d) {
    logger.Warnf("unrecognized ncore error response, decode error: {}, body: {}", d.what(), api->Body());
    return std::make_pair(api->Body(), api->StatusCode());
  }
  return std::make_pair(body.ErrorMessage(), api->StatusCode());
}

Manager::Manager(vask::logger::Logger logger, orvane::ncore::CoreClient& ncore)
    : logger_(std::move(logger)), ncore_(ncore) {}

namespace {
// Runs `fn`; a console core error answer becomes a CloudError, any other
// failure is logged and passed on.
template <class Fn>
auto Translate(const vask::logger::Logger& logger, std::string_view http_line, std::string_view other_line, Fn&& fn)
    -> decltype(fn()) {
  try {
    return fn();
  } catch (const orvane::ncore::NCoreHTTPAPIError& e) {
    auto decoded = DecodeNCoreHTTPAPIError(e, logger);
    logger.Errorf("{}, response code = {}, err: {}", http_line, decoded->second, decoded->first);
    throw CloudError(decoded->second, decoded->first);
  } catch (const std::exception& e) {
    logger.Errorf("{}: {}", other_line, e.what());
    throw;
  }
}

template <class T>
T Decode(const vask::logger::Logger& logger, const std::string& body, std::string_view line) {
  T out{};
  try {
    util::JSONDecode(nlohmann::json::parse(body), out);
  } catch (const std::exception& e) {
    logger.Errorf("{}: {}", line, e.what());
    throw vask::errors::Error(vask::errors::Kind::kInvalid, e.what());
  }
  return out;
}
}  // namespace

Response Manager::SendDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                         const nlohmann::json& payload) {
  return Translate(logger_, "failed to send cloud DM", "failed to send cloud DM",
                   [&] { return Response{ncore_.SendCloudDM(ctx, device_id, user_sso_id, payload)}; });
}

std::vector<ConsoleInfo> Manager::GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) {
  std::string body = Translate(logger_, "failed to get console list", "failed to get console list",
                               [&] { return ncore_.GetConsoleList(ctx, sso_id); });
  auto list = Decode<std::vector<ConsoleInfo>>(logger_, body, "failed to decode console list response");
  for (auto& console : list) {
    if (console.console_state != "connected") console.console_state = "disconnected";
    for (auto& app : console.applications) {
      if (app.status != "ok") app.status = "offline";
    }
  }
  logger_.Debugf("get console list by user sso id {} successfully", sso_id);
  return list;
}

CloudStatus Manager::GetCloudStatus(const vask::ctx::Context& ctx) {
  std::string body = Translate(logger_, "failed to get cloud status", "failed to get cloud status",
                               [&] { return ncore_.GetCloudStatus(ctx); });
  auto status = Decode<CloudStatus>(logger_, body, "failed to decode cloud status response");
  logger_.Debug("got cloud status successfully");
  return status;
}

std::vector<ConsoleApplication> Manager::GetConsoleApplications(const vask::ctx::Context& ctx) {
  std::string body = Translate(logger_, "failed to get console applications", "failed to get console applications",
                               [&] { return ncore_.GetApplications(ctx); });
  auto apps = Decode<std::vector<ConsoleApplication>>(logger_, body, "failed to decode console applications response");
  logger_.Debug("got console applications successfully");
  return apps;
}

EventResponse Manager::SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                    const nlohmann::json& payload, bool use_http) {
  std::string http_line = fmt::format("failed to send app event {}", event_name);
  auto body = Translate(logger_, http_line, http_line,
                        [&] { return ncore_.SendAppEvent(ctx, event_name, payload, use_http); });
  if (!body) return {};
  return {*body, true};
}

void Manager::RegisterDM(std::shared_ptr<DMListener> listener) {
  std::lock_guard lock(mu_);
  dm_listener_ = std::move(listener);
}

std::tuple<int, std::string, std::optional<vask::errors::Error>> Manager::RequestDM(const vask::ctx::Context& ctx,
                                                                                   const std::string& body) {
  std::shared_ptr<DMListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = dm_listener_;
  }
  if (!listener) {
    return {404, "", vask::errors::Error(vask::errors::Kind::kNotFound, "no DM listener registered")};
  }
  try {
    auto [status, answer] = listener->OnCloudDM(ctx, body);
    return {status, answer, std::nullopt};
  } catch (const std::exception& e) {
    return {500, "", vask::errors::Error(vask::errors::Kind::kInternal, e.what())};
  }
}

}  // namespace orvane::internal::cloudapi
