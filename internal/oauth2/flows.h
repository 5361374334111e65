#pragma once

// The OAuth2 authorisations of the cloud backup destinations: Dropbox by the
// authorization-code grant with PKCE (the user copies the code back; no
// redirect and no `state`: the verifier, kept per console user for five
// minutes, binds a code to the user who asked for it), Google Drive and
// OneDrive by the device authorization grant. The application credentials
// are asked of the console core ("cloud-backup-client-credential-request")
// and cached for ten minutes.
//
//   auto cfg = std::make_shared<oauth2::DriveCloudConfigManager>(system, cloud, hosts, log);
//   oauth2::DropboxCodeAuth dropbox(cfg);
//   auto info = dropbox.RequestAuthorization(ctx, user_id);   // info.auth_url for the user
//   auto result = dropbox.Exchange(ctx, user_id, typed_code); // result.user.account, result.token
//
// Provider hosts are settings (Hosts); every look-up carries a deadline of
// its own (30 s unless set), and the bearer goes only to the configured host.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/uuid/uuid.h"
#include "internal/oauth2/token.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace orvane::cloudapi {
class Manager;
}

namespace sundrel::oauth2 {

// "dropbox", "googleDrive", "oneDrive".
using OAuth2Service = std::string;
inline constexpr std::string_view kDropbox = "dropbox";
inline constexpr std::string_view kGoogleDrive = "googleDrive";
inline constexpr std::string_view kOneDrive = "oneDrive";

// Base URLs (scheme, host, optional path prefix) of the provider endpoints,
// and the Google Drive per-file scope.
struct Hosts {
  std::string dropbox_web = "https://www.dropbox.com";
  std::string dropbox_api = "https://api.dropboxapi.com";
  std::string google_accounts = "https://accounts.google.com";
  std::string google_oauth2 = "https://oauth2.googleapis.com";
  std::string google_api = "https://www.googleapis.com";
  std::string microsoft_login = "https://login.microsoftonline.com";
  std::string microsoft_graph = "https://graph.microsoft.com";
  std::string google_drive_file_scope = "https://www.googleapis.com/auth/drive.file";
  // Deadline of each account look-up and revocation.
  std::chrono::milliseconds lookup_timeout{30000};
};

struct OAuth2AppConfig {
  std::string client_id;
  std::string client_secret;
};

// What the console core tells of itself that the flows depend on.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The `applicationEventsHttp` feature of its cloud features; false until
  // the console core has delivered its system information.
  virtual bool ApplicationEventsHttp() const = 0;
  virtual bool RemoteAccessEnabled() const = 0;
};

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual OAuth2AppConfig GetOAuth2AppConfig(const OAuth2Service& service) = 0;
  virtual const Hosts& ProviderHosts() const = 0;
};

class DriveCloudConfigManager final : public ConfigManager {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds cache_lifetime{std::chrono::minutes(10)};
    std::chrono::milliseconds attempt_timeout{std::chrono::seconds(60)};
    // Two retries of the credential event, about 500 ms and then 750 ms
    // apart, each varied by half either way.
    vask::retry::Policy retry{.max_interval = std::chrono::milliseconds::max(), .max_retries = 2};
    std::function<Clock::time_point()> now;  // null: the steady clock
  };

  DriveCloudConfigManager(std::shared_ptr<const SystemInfo> system, std::shared_ptr<orvane::cloudapi::Manager> api,
                          Hosts hosts, vask::logger::Logger logger, Options options);
  DriveCloudConfigManager(std::shared_ptr<const SystemInfo> system, std::shared_ptr<orvane::cloudapi::Manager> api,
                          Hosts hosts, vask::logger::Logger logger)
      : DriveCloudConfigManager(std::move(system), std::move(api), std::move(hosts), std::move(logger), Options()) {}

  // "system dependency failed", "remote access disabled" (checked before the
  // cache), the event's error after the last attempt, "error parsing JSON
  // file: ...", "missing clientID and clientSecret".
  OAuth2AppConfig GetOAuth2AppConfig(const OAuth2Service& service) override;
  const Hosts& ProviderHosts() const override { return hosts_; }

 private:
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  std::shared_ptr<const SystemInfo> system_;
  std::shared_ptr<orvane::cloudapi::Manager> api_;
  Hosts hosts_;
  vask::logger::Logger logger_;
  Options options_;
  std::mutex mu_;
  std::map<OAuth2Service, std::pair<OAuth2AppConfig, Clock::time_point>> cache_;  // with its removal time
};

struct User {
  std::string account;
};

struct AuthResult {
  User user;
  Token token;
};

struct CodeInfo {
  std::string auth_url;
};

struct DeviceVerificationInfo {
  std::string device_auth_id;
  std::string verification_uri;
  std::string user_code;
};

class DropboxCodeAuth {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropboxCodeAuth(std::shared_ptr<ConfigManager> cfg, std::function<Clock::time_point()> now = {});

  ClientConfig Config();
  // "get config: ..." around the configuration's failure.
  CodeInfo RequestAuthorization(const vask::ctx::Context& ctx, const model::Uuid& user_id);
  // "invalid verifier: invalid auth code" without a live verifier for the
  // user, "exchange: ..." ("invalid auth code" for a refused code, "auth
  // timeout" for a passed deadline), "email: ...".
  AuthResult Exchange(const vask::ctx::Context& ctx, const model::Uuid& user_id, const std::string& code);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::shared_ptr<ConfigManager> cfg_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<model::Uuid, std::pair<std::string, Clock::time_point>> verifiers_;  // with their expiry
};

class DeviceCodeInfo {
 public:
  virtual ~DeviceCodeInfo() = default;
  virtual DeviceVerificationInfo GetVerificationInfo() const = 0;
  virtual AuthResult PollForAuthResult(const vask::ctx::Context& ctx) = 0;
};

class DeviceAuthorization {
 public:
  virtual ~DeviceAuthorization() = default;
  virtual ClientConfig Config() = 0;
  virtual std::unique_ptr<DeviceCodeInfo> RequestAuthorization(const vask::ctx::Context& ctx) = 0;
};

// `sleep` waits between polls (tests pass one that does not wait).
std::unique_ptr<DeviceAuthorization> NewGoogleDriveDeviceAuth(std::shared_ptr<ConfigManager> cfg,
                                                              Sleeper sleep = SleepFor);
std::unique_ptr<DeviceAuthorization> NewOneDriveDeviceAuth(std::shared_ptr<ConfigManager> cfg,
                                                           Sleeper sleep = SleepFor);

// The client configurations, as the flows build them.
ClientConfig DropboxConfig(ConfigManager& cfg);
ClientConfig GoogleDriveConfig(ConfigManager& cfg);
ClientConfig OneDriveConfig(ConfigManager& cfg);

// Account look-ups with the bearer: "code: %d, body: %s" for another status.
std::string GetDropboxUserEmail(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token);
std::string GetGoogleUserEmail(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token);
// "missing user pricipal name" for an answer without one.
std::string GetOneDriveUserPrincipalName(const vask::ctx::Context& ctx, const Hosts& hosts,
                                         const std::string& access_token);
void RevokeDropboxToken(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token);

}  // namespace sundrel::oauth2
