/*
 * Obtains application credentials from the console core, turns them into per-provider client
 * configurations, and runs the authorisations that end in a token and an account name. A flow asks
 * the ConfigManager for its credentials when a request starts, so a refusal there stops it before
 * any provider is contacted. Dropbox keeps a verifier per user between the request and the
 * exchange, while a device flow hands its state to an object that is then polled. Both finish with
 * an account look-up made with the new token. Provider errors are translated into the package's
 * error values where a flow knows their meaning and otherwise keep their own code.
 */
#include "internal/oauth2/flows.h"

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/oauth2/errors.h"
#include "internal/oauth2/transport.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/errors/error.h"

namespace sundrel::oauth2 {

namespace errs = vask::errors;
using nlohmann::json;

namespace {

constexpr std::string_view kCredentialEvent = "cloud-backup-client-credential-request";
// Counted from RequestAuthorization, so it covers the sign-in at Dropbox and the copying of the
// code.
constexpr auto kDropboxVerifierLifetime = std::chrono::minutes(5);

bool IsDeadline(const std::exception& e) { return errs::KindOf(e) == errs::Kind::kTimeout; }

// One look-up with the bearer, under its own deadline; the answer's status
// and body.
HttpReply Lookup(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& method,
                 const std::string& url, const std::string& access_token) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.headers = {{"Authorization", "Bearer " + access_token}};
  if (method == "POST") call.headers.emplace_back("Content-Type", "");
  call.timeout = hosts.lookup_timeout;
  // A zero or negative lookup_timeout adds no deadline here, which leaves the caller's context as
  // it is.
  return Send(hosts.lookup_timeout.count() > 0 ? ctx.WithTimeout(hosts.lookup_timeout) : ctx, call);
}

// Keeps refused credentials (401, 403) apart from other answers by kind. A 302, for example,
// becomes kUnavailable with a text starting "code: 302, body: ".
[[noreturn]] void ThrowStatus(const HttpReply& r) {
  throw errs::Error(r.status == 401 || r.status == 403 ? errs::Kind::kUnauthorized : errs::Kind::kUnavailable,
                    fmt::format("code: {}, body: {}", r.status, ClipBody(r.body)));
}

json DecodeBody(const HttpReply& r) {
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // either, so one check covers both bad syntax and a wrong top-level type.
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("decode answer: not a JSON object");
  return j;
}

}  // namespace

// ---- application credentials

DriveCloudConfigManager::DriveCloudConfigManager(std::shared_ptr<const SystemInfo> system,
                                                 std::shared_ptr<orvane::cloudapi::Manager> api, Hosts hosts,
                                                 vask::logger::Logger logger, Options options)
    : system_(std::move(system)),
      api_(std::move(api)),
      hosts_(std::move(hosts)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

OAuth2AppConfig DriveCloudConfigManager::GetOAuth2AppConfig(const OAuth2Service& service) {
  // Both switches are tested before the cache, so credentials fetched earlier are not handed out
  // once remote access is turned off.
  if (!system_ || !system_->ApplicationEventsHttp()) throw ErrSystemDependencyFailed();
  if (!system_->RemoteAccessEnabled()) throw ErrRemoteAccessDisabled();
  {
    // The lock covers only the cache look-up. Holding it across the event and its back-off would
    // stall callers whose service is cached. Two callers that miss together therefore each send an
    // event, and the later answer replaces the earlier one.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(service); it != cache_.end()) {
      // The removal time itself counts as expired: an entry stored at 0:00 with ten minutes to
      // live is fetched anew at 10:00.
      if (Now() < it->second.second) return it->second.first;
      cache_.erase(it);
    }
  }
  if (!api_) throw ErrSystemDependencyFailed();

  orvane::cloudapi::EventResponse answer;
  // Backoff decides when to give up. With max_retries at 2, the first and second failures get a
  // wait and the third gets none, so the third attempt's error is the one the caller sees.
  vask::retry::Backoff backoff(options_.retry);
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    try {
      // Each attempt gets a fresh deadline, so a slow first attempt does not use up the time of
      // the next.
      auto ctx = vask::ctx::Background().WithTimeout(options_.attempt_timeout);
      answer = api_->SendAppEvent(ctx, std::string(kCredentialEvent), json{{"service", service}}, true);
      break;
    } catch (const std::exception& e) {
      logger_.Errorf("send app event err: {}", e.what());
      wait = backoff.Next();
      // The bare throw must stay inside the handler, where it passes on the caught exception with
      // its type intact.
      if (!wait) throw;
    }
    std::this_thread::sleep_for(*wait);
  }

  json j = json::parse(answer.body, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("error parsing JSON file: the answer is not a JSON object");
  OAuth2AppConfig cfg;
  // A missing or non-string field leaves the member empty instead of throwing; the check below
  // then judges both fields together.
  if (auto it = j.find("clientId"); it != j.end() && it->is_string()) cfg.client_id = it->get<std::string>();
  if (auto it = j.find("clientSecret"); it != j.end() && it->is_string()) {
    cfg.client_secret = it->get<std::string>();
  }
  // Only an answer with neither field is refused; an id without a secret is accepted and cached.
  if (cfg.client_id.empty() && cfg.client_secret.empty()) throw errs::Invalid("missing clientID and clientSecret");
  std::lock_guard lock(mu_);
  // Reached only by accepted answers, so a failed or empty one is asked for again on the next
  // call. The lifetime starts when the answer arrives, not when the event was sent.
  cache_[service] = {cfg, Now() + options_.cache_lifetime};
  return cfg;
}

// ---- client configurations

ClientConfig DropboxConfig(ConfigManager& cfg) {
  // No device_auth_url is set below, since Dropbox is authorised through the code flow only.
  auto app = cfg.GetOAuth2AppConfig(std::string(kDropbox));
  const Hosts& h = cfg.ProviderHosts();
  ClientConfig c;
  c.client_id = app.client_id;
  c.client_secret = app.client_secret;
  c.auth_url = h.dropbox_web + "/oauth2/authorize";
  c.token_url = h.dropbox_api + "/oauth2/token";
  c.auth_style = AuthStyle::kInParams;
  c.scopes = {"account_info.read", "files.metadata.read", "files.content.read", "files.content.write"};
  return c;
}

// Serves the device flow, which starts at device_auth_url and polls token_url.
ClientConfig GoogleDriveConfig(ConfigManager& cfg) {
  auto app = cfg.GetOAuth2AppConfig(std::string(kGoogleDrive));
  const Hosts& h = cfg.ProviderHosts();
  ClientConfig c;
  c.client_id = app.client_id;
  c.client_secret = app.client_secret;
  c.auth_url = h.google_accounts + "/o/oauth2/auth";
  c.device_auth_url = h.google_oauth2 + "/device/code";
  c.token_url = h.google_oauth2 + "/token";
  c.auth_style = AuthStyle::kInParams;
  c.scopes = {"email", h.google_drive_file_scope};
  return c;
}

ClientConfig OneDriveConfig(ConfigManager& cfg) {
  auto app = cfg.GetOAuth2AppConfig(std::string(kOneDrive));
  const Hosts& h = cfg.ProviderHosts();
  ClientConfig c;
  c.client_id = app.client_id;
  c.client_secret = app.client_secret;
  c.auth_url = h.microsoft_login + "/common/oauth2/v2.0/authorize";
  c.device_auth_url = h.microsoft_login + "/common/oauth2/v2.0/devicecode";
  c.token_url = h.microsoft_login + "/common/oauth2/v2.0/token";
  // The token endpoint may refuse HTTP Basic, so the client authentication method is left to
  // detection rather than fixed as for the other two providers.
  c.auth_style = AuthStyle::kAutoDetect;
  // offline_access is the scope that makes Microsoft issue a refresh token.
  c.scopes = {"Files.ReadWrite", "offline_access", "User.Read"};
  return c;
}

// ---- Dropbox

DropboxCodeAuth::DropboxCodeAuth(std::shared_ptr<ConfigManager> cfg, std::function<Clock::time_point()> now)
    : cfg_(std::move(cfg)), now_(std::move(now)) {}

ClientConfig DropboxCodeAuth::Config() { return DropboxConfig(*cfg_); }

CodeInfo DropboxCodeAuth::RequestAuthorization(const vask::ctx::Context&, const model::Uuid& user_id) {
  ClientConfig c;
  try {
    c = Config();
  } catch (const std::exception& e) {
    // Wrapping keeps the cause, so a code such as kRemoteAccessDisabled can still be found along
    // the chain.
    throw errs::Error("get config", e);
  }
  std::string verifier = GenerateVerifier();
  {
    std::lock_guard lock(mu_);
    auto now = Now();
    // Sweeps out the expired verifiers of all users, because a sign-in that is never finished has
    // no Exchange to remove its entry.
    for (auto it = verifiers_.begin(); it != verifiers_.end();) {
      it = now >= it->second.second ? verifiers_.erase(it) : std::next(it);
    }
    // A user has one verifier at a time. Asking again overwrites it, and a code obtained from the
    // earlier URL then fails at the exchange.
    verifiers_[user_id] = {verifier, now + kDropboxVerifierLifetime};
  }
  std::string scope;
  for (const auto& s : c.scopes) scope += (scope.empty() ? "" : " ") + s;
  // Only the S256 hash of the verifier goes into the URL; the verifier itself stays here until
  // Exchange sends it. The offline access type asks Dropbox for a refresh token.
  return {AuthCodeURL(c, {{"response_type", "code"},
                          {"scope", scope},
                          {"code_challenge", S256Challenge(verifier)},
                          {"code_challenge_method", "S256"},
                          {"token_access_type", "offline"}})};
}

AuthResult DropboxCodeAuth::Exchange(const vask::ctx::Context& ctx, const model::Uuid& user_id,
                                     const std::string& code) {
  ClientConfig c;
  try {
    c = Config();
  } catch (const std::exception& e) {
    throw errs::Error("get config", e);
  }
  std::string verifier;
  {
    std::lock_guard lock(mu_);
    auto it = verifiers_.find(user_id);
    // Expiry is tested again because the sweep runs only when somebody requests an authorisation.
    // Resetting the iterator lets an expired entry and an absent one share the same error.
    if (it != verifiers_.end() && Now() >= it->second.second) {
      verifiers_.erase(it);
      it = verifiers_.end();
    }
    if (it == verifiers_.end()) throw errs::Error("invalid verifier", ErrInvalidAuthCode());
    // Copied out so that the lock is free during the network calls; the entry may be replaced
    // meanwhile.
    verifier = it->second.first;
  }
  Token token;
  try {
    token = ExchangeCode(ctx, c, code, verifier);
  } catch (const RetrieveError& e) {
    if (e.error_code() == "invalid_grant") throw errs::Error("exchange", ErrInvalidAuthCode());
    throw errs::Error("exchange", e);
  } catch (const std::exception& e) {
    if (IsDeadline(e)) throw errs::Error("exchange", ErrAuthTimeout());
    throw errs::Error("exchange", e);
  }
  std::string email;
  try {
    email = GetDropboxUserEmail(ctx, cfg_->ProviderHosts(), token.access_token);
  } catch (const std::exception& e) {
    // Leaving here, or from the exchange above, keeps the verifier in place until it expires or is
    // replaced.
    throw errs::Error("email", e);
  }
  {
    std::lock_guard lock(mu_);
    // Only the verifier this exchange used; a newer request keeps its own.
    if (auto it = verifiers_.find(user_id); it != verifiers_.end() && it->second.first == verifier) {
      verifiers_.erase(it);
    }
  }
  return {{email}, token};
}

// ---- device flows

namespace {

// One pending device authorisation. It keeps the client configuration it was requested with, so
// polling uses the same client id even if the manager's cached credentials change in between.
class DevCodeInfo final : public DeviceCodeInfo {
 public:
  DevCodeInfo(bool google, std::shared_ptr<ConfigManager> cfg, ClientConfig client, DeviceAuthResponse resp,
              Sleeper sleep)
      : google_(google),
        cfg_(std::move(cfg)),
        client_(std::move(client)),
        resp_(std::move(resp)),
        sleep_(std::move(sleep)),
        id_(model::Uuid::NewRandom()) {}

  DeviceVerificationInfo GetVerificationInfo() const override {
    // The id is a random one made here, not the provider's device code, which is not exposed.
    return {id_.String(), resp_.verification_uri, resp_.user_code};
  }

  AuthResult PollForAuthResult(const vask::ctx::Context& ctx) override {
    Token token;
    try {
      token = PollDeviceToken(ctx, client_, resp_, sleep_);
    } catch (const RetrieveError& e) {
      const std::string& code = e.error_code();
      // Both providers use this code for a device code that ran out, so it is mapped before the
      // split.
      if (code == "expired_token") throw ErrAuthTimeout();
      if (google_) {
        if (code == "access_denied" || code == "invalid_scope") throw ErrAccessDenied();
        if (code == "admin_policy_enforced") throw ErrAdminPolicyEnforced();
      } else if (code == "authorization_declined") {
        throw ErrAccessDenied();
      }
      // Rethrows the RetrieveError itself, so RetrieveErrorCode still finds codes that have no
      // mapping, such as access_denied from OneDrive.
      throw;
    } catch (const std::exception& e) {
      if (IsDeadline(e)) throw ErrAuthTimeout();
      throw;
    }
    const Hosts& hosts = cfg_->ProviderHosts();
    // Outside the try block, so a look-up that times out keeps its own error and is not reported
    // as an authorisation timeout.
    std::string account = google_ ? GetGoogleUserEmail(ctx, hosts, token.access_token)
                                  : GetOneDriveUserPrincipalName(ctx, hosts, token.access_token);
    return {{account}, token};
  }

 private:
  bool google_;
  std::shared_ptr<ConfigManager> cfg_;
  ClientConfig client_;
  DeviceAuthResponse resp_;
  Sleeper sleep_;
  model::Uuid id_;
};

// Serves both device providers; the flag picks the client configuration here and, passed on, the
// error mapping and account look-up.
class DeviceFlow final : public DeviceAuthorization {
 public:
  DeviceFlow(bool google, std::shared_ptr<ConfigManager> cfg, Sleeper sleep)
      : google_(google), cfg_(std::move(cfg)), sleep_(std::move(sleep)) {}

  ClientConfig Config() override { return google_ ? GoogleDriveConfig(*cfg_) : OneDriveConfig(*cfg_); }

  std::unique_ptr<DeviceCodeInfo> RequestAuthorization(const vask::ctx::Context& ctx) override {
    ClientConfig c = Config();
    DeviceAuthResponse resp = oauth2::DeviceAuth(ctx, c);
    return std::make_unique<DevCodeInfo>(google_, cfg_, std::move(c), std::move(resp), sleep_);
  }

 private:
  bool google_;
  std::shared_ptr<ConfigManager> cfg_;
  Sleeper sleep_;
};

}  // namespace

std::unique_ptr<DeviceAuthorization> NewGoogleDriveDeviceAuth(std::shared_ptr<ConfigManager> cfg, Sleeper sleep) {
  return std::make_unique<DeviceFlow>(true, std::move(cfg), std::move(sleep));
}

std::unique_ptr<DeviceAuthorization> NewOneDriveDeviceAuth(std::shared_ptr<ConfigManager> cfg, Sleeper sleep) {
  return std::make_unique<DeviceFlow>(false, std::move(cfg), std::move(sleep));
}

// ---- look-ups and revocation

std::string GetDropboxUserEmail(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token) {
  HttpReply r = Lookup(ctx, hosts, "POST", hosts.dropbox_api + "/2/users/get_current_account", access_token);
  if (r.status != 200) ThrowStatus(r);
  json j = DecodeBody(r);
  auto it = j.find("email");
  // A missing address is not an error: the account comes back empty and the authorisation still
  // succeeds. Google's look-up below does the same.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string GetGoogleUserEmail(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token) {
  HttpReply r = Lookup(ctx, hosts, "GET", hosts.google_api + "/oauth2/v2/userinfo", access_token);
  if (r.status != 200) ThrowStatus(r);
  json j = DecodeBody(r);
  auto it = j.find("email");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string GetOneDriveUserPrincipalName(const vask::ctx::Context& ctx, const Hosts& hosts,
                                         const std::string& access_token) {
  HttpReply r = Lookup(ctx, hosts, "GET", hosts.microsoft_graph + "/v1.0/me", access_token);
  if (r.status != 200) ThrowStatus(r);
  json j = DecodeBody(r);
  auto it = j.find("userPrincipalName");
  std::string upn = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  // Stricter than the two e-mail look-ups: without a principal name the whole OneDrive
  // authorisation fails, although a token was already issued.
  if (upn.empty()) throw errs::Invalid("missing user pricipal name");
  return upn;
}

void RevokeDropboxToken(const vask::ctx::Context& ctx, const Hosts& hosts, const std::string& access_token) {
  HttpReply r = Lookup(ctx, hosts, "POST", hosts.dropbox_api + "/2/auth/token/revoke", access_token);
  // Success is judged by the status alone; the body is read only into the error text.
  if (r.status != 200) ThrowStatus(r);
}

}  // namespace sundrel::oauth2
