#pragma once

// The onboarding handlers of the Microsoft 365 backup: the interactive
// sign-in through the console cloud (initiate, then create the application
// with the returned state), the device-code sign-in (answered as soon as
// the code is issued; its outcome read by flow id), and the lists of
// onboarded applications and tenants. A state is accepted only from the
// console user it was handed to, once, before it expires.
//
//   auto api = std::make_shared<OnboardingAPI>(OnboardingDeps{...});
//   m365.POST("/oauth2/initiate", {manager, [api](GroupContext& c) { api->InitiateEntraOAuth2(c); }});

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/protect/m365backup/onboarding/signin.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::protect::m365backup::model {
struct M365Application;
}
namespace sundrel::protect::m365backup::onboarding {
class Onboarding;
class DeviceCodeFlows;
}  // namespace sundrel::protect::m365backup::onboarding

namespace sundrel::api::m365backupapi {

inline constexpr std::size_t kMaxRedirectURI = 2048;
inline constexpr std::string_view kCloudLoginPath = "/api/tramels/drive/v2/oauth2/microsoft-entra/login";
inline constexpr std::string_view kCloudTokenPath = "/api/tramels/drive/v2/oauth2/microsoft-entra/token";
inline constexpr std::size_t kMaxCloudErrorBody = 512;

struct SignInStart {
  std::string auth_url;
  std::string state;
  std::int64_t expires_at = 0;  // as the cloud gave it
};

// The console cloud's authentication service: the sign-in address with its
// state, and the exchange of a completed state for the administrator's
// token, the console known there by its device id and token. Each call is
// one POST with a fresh client: 10 s per attempt, two retries when no
// answer came (the first after 500 ms), redirects not followed. The token,
// the state and the device token are never logged nor part of an error
// text; an answer body in an error is cut at 512 bytes.
class CloudSignIn {
 public:
  CloudSignIn(std::string base_url, vask::logger::Logger logger);

  SignInStart Initiate(const vask::ctx::Context& ctx, const std::string& redirect_uri,
                       const protect::m365backup::onboarding::DeviceAuth& device);
  std::string RetrieveAccessToken(const vask::ctx::Context& ctx, const std::string& state,
                                  const protect::m365backup::onboarding::DeviceAuth& device);

 private:
  // The answer's "data" object as JSON text.
  std::string Post(const vask::ctx::Context& ctx, std::string_view path, const std::string& body,
                   const protect::m365backup::onboarding::DeviceAuth& device, std::string* trace_id);

  std::string base_url_;
  vask::logger::Logger logger_;
};

struct OnboardingDeps {
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<protect::m365backup::onboarding::Onboarding> onboarding;
  protect::m365backup::onboarding::CloudStatusFunc cloud_status;
  std::string cloud_auth_base_url;
};

class OnboardingAPI {
 public:
  explicit OnboardingAPI(OnboardingDeps deps);
  ~OnboardingAPI();

  void CreateApplication(vask::http::router::GroupContext& c);
  void CreateApplicationWithDeviceCode(vask::http::router::GroupContext& c);
  void GetDeviceCodeFlow(vask::http::router::GroupContext& c);
  void GetApplications(vask::http::router::GroupContext& c);
  void InitiateEntraOAuth2(vask::http::router::GroupContext& c);
  void GetTenants(vask::http::router::GroupContext& c);

 private:
  std::string UserID(const vask::http::router::GroupContext& c) const;
  // Every stored application as `item` makes it, under `key`.
  void AnswerList(vask::http::router::GroupContext& c, const char* key, std::string_view failure,
                  nlohmann::json (*item)(const protect::m365backup::model::M365Application&));
  // The device credentials, or none after answering 500.
  std::optional<protect::m365backup::onboarding::DeviceAuth> DeviceAuthOrAnswer(vask::http::router::GroupContext& c);

  std::shared_ptr<const frame::ApiBase> base_;
  std::shared_ptr<protect::m365backup::onboarding::Onboarding> onboarding_;
  protect::m365backup::onboarding::CloudStatusFunc cloud_status_;
  CloudSignIn cloud_;
  protect::m365backup::onboarding::ConsentStates states_;
  std::unique_ptr<protect::m365backup::onboarding::DeviceCodeFlows> flows_;
};

// Absolute http or https with a host, at most 2048 bytes, no blanks or
// control characters.
bool IsRedirectURI(std::string_view uri);

}  // namespace sundrel::api::m365backupapi
