#include "internal/api/m365backupapi/onboarding_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/onboarding/device_flows.h"
#include "internal/protect/m365backup/onboarding/onboarding.h"
#include "vask/strings/strings.h"
#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace onb = protect::m365backup::onboarding;
namespace model = protect::m365backup::model;

constexpr std::string_view kCodeMultipleApplications = "multipleApplicationsNotAllowed";

// The text member of a JSON object body, or none.
std::optional<std::string> TextMember(const std::string& body, const char* key) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

json ApplicationResponse(const model::M365Application& a) {
  json out = {{"applicationId", a.application_id}, {"tenantName", a.tenant_name}};
  if (!a.auth_error.empty()) out["authError"] = a.auth_error;
  return out;
}

json TenantResponse(const model::M365Application& a) {
  json out = {{"id", a.tenant_id}, {"name", a.tenant_name}};
  if (!a.auth_error.empty()) out["authError"] = a.auth_error;
  return out;
}

// A cloud error body as it goes into an error text: trimmed and capped.
std::string CloudErrorBody(std::string_view s) {
  std::string out(vask::strings::Trim(s));
  if (out.size() > kMaxCloudErrorBody) out.resize(kMaxCloudErrorBody);
  return out;
}

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CloudSignIn::CloudSignIn(std::string base_url, vask::logger::Logger logger)
    : base_url_(std::move(base_url)), logger_(std::move(logger)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string CloudSignIn::Post(const vask::ctx::Context& ctx, std::string_view path, const std::string& body,
                              const onb::DeviceAuth& device, std::string* trace_id) {
  namespace http = orvane::service::http::client;
  using vask::errors::Error;
  using vask::errors::Kind;
  if (base_url_.empty()) throw vask::errors::Unavailable("cloud authentication service not configured");
  http::HttpClient client = http::New(logger_, "sundrel-m365backup", "1");
  client.SetTimeout(std::chrono::seconds(10)).SetRetryCount(2).SetRetryWaitTime(std::chrono::milliseconds(500));
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"x-qx-device-id", device.device_id},
                 {"x-qx-device-auth", device.device_auth}};
  req.body = body;
  http::Response resp;
  try {
    resp = client.Do(ctx, std::move(req));
  } catch (const std::exception& e) {
    throw Error("execute http request", e);
  }
  if (resp.status_code < 200 || resp.status_code > 299) {
    throw Error(Kind::kUnavailable,
                fmt::format("unexpected status code {}: {}", resp.status_code, CloudErrorBody(resp.body)));
  }
  const json j = json::parse(resp.body, nullptr, false);
  if (!j.is_object()) throw Error(Kind::kUnavailable, "decode response: not a JSON object");
  if (trace_id != nullptr) *trace_id = Text(j, "traceId");
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return "{}";
  return data->dump();
}

SignInStart CloudSignIn::Initiate(const vask::ctx::Context& ctx, const std::string& redirect_uri,
                                  const onb::DeviceAuth& device) {
  const json data =
      json::parse(Post(ctx, kCloudLoginPath, json{{"redirectUri", redirect_uri}}.dump(), device, nullptr));
  SignInStart out;
  out.auth_url = Text(data, "authUrl");
  out.state = Text(data, "state");
  if (auto e = data.find("expiresAt"); e != data.end() && e->is_number_integer()) {
    out.expires_at = e->get<std::int64_t>();
  }
  if (out.auth_url.empty()) throw vask::errors::Unavailable("missing authUrl in response");
  if (out.state.empty()) throw vask::errors::Unavailable("missing state in response");
  return out;
}

std::string CloudSignIn::RetrieveAccessToken(const vask::ctx::Context& ctx, const std::string& state,
                                             const onb::DeviceAuth& device) {
  std::string trace;
  json data = json::parse(Post(ctx, kCloudTokenPath, json{{"state", state}}.dump(), device, &trace));
  std::string token = Text(data, "accessToken");
  data = nullptr;
  if (token.empty()) throw vask::errors::Unavailable("missing accessToken in response");
  logger_.Debugf("successfully retrieved access token from enterprise service (traceId: {})", trace);
  return token;
}

bool IsRedirectURI(std::string_view uri) {
  if (uri.size() > kMaxRedirectURI) return false;
  for (unsigned char ch : uri) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  std::string_view rest;
  if (uri.starts_with("https://")) {
    rest = uri.substr(8);
  } else if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.find('@');
  const std::string_view host = authority.substr(at == std::string_view::npos ? 0 : at + 1);
  return !host.empty() && host.front() != ':';
}

OnboardingAPI::OnboardingAPI(OnboardingDeps deps)
    : base_(std::move(deps.base)),
      onboarding_(std::move(deps.onboarding)),
      cloud_status_(std::move(deps.cloud_status)),
      cloud_(std::move(deps.cloud_auth_base_url), base_->logger),
      flows_(std::make_unique<onb::DeviceCodeFlows>(*onboarding_)) {}

OnboardingAPI::~OnboardingAPI() = default;

std::string OnboardingAPI::UserID(const GroupContext& c) const {
  auto user = base_->GetLoginUser(c);
  return user ? user->unique_id : std::string();
}

std::optional<onb::DeviceAuth> OnboardingAPI::DeviceAuthOrAnswer(GroupContext& c) {
  try {
    return onb::GetDeviceAuth(c.Context(), cloud_status_);
  } catch (const std::exception& e) {
    base_->AbortWithInternalError(c, 500, "failed to get device authentication", &e);
    return std::nullopt;
  }
}

void OnboardingAPI::InitiateEntraOAuth2(GroupContext& c) {
  std::optional<std::string> redirect = TextMember(c.Req().body, "redirectUri");
  if (!redirect || !IsRedirectURI(*redirect)) return base_->AbortWithError(c, 400, "invalid request body", nullptr);
  base_->logger.Infof("initiating entra oauth2 flow with redirect uri: {}", *redirect);
  std::optional<onb::DeviceAuth> device = DeviceAuthOrAnswer(c);
  if (!device) return;
  SignInStart start;
  try {
    start = cloud_.Initiate(c.Context(), *redirect, *device);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 502, "failed to initiate oauth2 flow", &e);
  }
  states_.Record(start.state, UserID(c), start.expires_at);
  base_->logger.Infof("successfully initiated entra oauth2 flow, state: {}, expires: {}", onb::StateDigest(start.state),
                      start.expires_at);
  base_->RespondJSON(c, 200, {{"authUrl", start.auth_url}, {"state", start.state}, {"expiresAt", start.expires_at}});
}

void OnboardingAPI::CreateApplication(GroupContext& c) {
  std::optional<std::string> state = TextMember(c.Req().body, "state");
  if (!state) return base_->AbortWithError(c, 400, "invalid request body", nullptr);
  base_->logger.Infof("creating M365 application with oauth state");
  // Only a state this console handed to this user, unexpired and unused,
  // goes to the cloud.
  if (!states_.Take(*state, UserID(c))) {
    base_->logger.Warnf("refused oauth state {}", onb::StateDigest(*state));
    return base_->AbortWithError(c, 400, "invalid state", nullptr);
  }
  std::optional<onb::DeviceAuth> device = DeviceAuthOrAnswer(c);
  if (!device) return;
  std::string token;
  try {
    token = cloud_.RetrieveAccessToken(c.Context(), *state, *device);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 502, "failed to retrieve oauth token", &e);
  }
  model::M365Application app;
  try {
    app = onboarding_->CreateApplicationWithOAuth(c.Context(), token);
  } catch (const std::exception& e) {
    std::fill(token.begin(), token.end(), '\0');
    if (vask::errors::HasCode(e, model::kErrMultipleApplications)) {
      return base_->AbortWithErrorCode(c, 409, kCodeMultipleApplications, "multiple applications not allowed", &e);
    }
    return base_->AbortWithInternalError(c, 500, "create m365 application failed", &e);
  }
  std::fill(token.begin(), token.end(), '\0');
  base_->logger.Infof("successfully created M365 application: {}", app.application_id);
  base_->RespondJSON(c, 200, ApplicationResponse(app));
}

void OnboardingAPI::CreateApplicationWithDeviceCode(GroupContext& c) {
  std::optional<std::string> client_id = TextMember(c.Req().body, "clientId");
  if (!client_id) return base_->AbortWithError(c, 400, "clientId is required", nullptr);
  onb::StartedFlow started;
  try {
    started = flows_->Start(UserID(c), *client_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, onb::kErrTooManyDeviceCodeFlows)) {
      return base_->AbortWithError(c, 429, "too many device code flows", &e);
    }
    return base_->AbortWithInternalError(c, 500, "create application with device code failed", &e);
  }
  base_->logger.Infof("device code flow initiated: visit {} (flow {})", started.code.verification_uri,
                      started.flow_id);
  base_->RespondJSON(c, 202,
                 {{"flowId", started.flow_id},
                  {"verificationUri", started.code.verification_uri},
                  {"userCode", started.code.user_code},
                  {"expiresIn", started.code.expires_in}});
}

void OnboardingAPI::GetDeviceCodeFlow(GroupContext& c) {
  std::optional<onb::FlowStatus> s = flows_->Get(UserID(c), c.Param("flowId"));
  if (!s) return base_->AbortWithError(c, 404, "device code flow not found", nullptr);
  json out = {{"status", s->status},
              {"application", s->application ? ApplicationResponse(*s->application) : json(nullptr)},
              {"error", s->error.empty() ? json(nullptr) : json(s->error)}};
  base_->RespondJSON(c, 200, out);
}

void OnboardingAPI::GetApplications(GroupContext& c) {
  AnswerList(c, "applications", "list m365 applications failed", ApplicationResponse);
}

void OnboardingAPI::GetTenants(GroupContext& c) { AnswerList(c, "tenants", "list tenants failed", TenantResponse); }

void OnboardingAPI::AnswerList(GroupContext& c, const char* key, std::string_view failure,
                               nlohmann::json (*item)(const protect::m365backup::model::M365Application&)) {
  std::vector<model::M365Application> apps;
  try {
    apps = onboarding_->ListApplications();
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, failure, &e);
  }
  json list = json::array();
  for (const auto& a : apps) list.push_back(item(a));
  base_->RespondJSON(c, 200, {{key, list}});
}

}  // namespace sundrel::api::m365backupapi
