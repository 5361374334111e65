/*
 * Plays the Dropbox and Google OAuth2 servers in memory: it hands out codes and tokens, checks
 * them when they come back and logs the traffic. A request, from the listener or from
 * StandIn::Handle, goes through State::Handle into Answer, which logs it, applies fault rules and
 * then picks a route by path and method. The setters and control routes change the same State. One
 * mutex guards that shared data, and State's methods other than Handle expect it to be held
 * already. An application must be registered before a code or token can be obtained.
 */
#include "platform/oauthprov/standin.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/msgraph/listener.h"
#include "vask/encoding/base64.h"
#include "vask/http/requests/requests.h"

namespace sundrel::platform::oauthprov {

using msgraph::HttpAnswer;
using msgraph::HttpRequest;
using nlohmann::json;

namespace {

// Gives two hex digits for each random byte, so RandomText(12) is 24 characters long and needs no
// escaping in a URL or form body.
std::string RandomText(int bytes) {
  std::string b(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), bytes);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The PKCE transform: SHA-256, then URL-safe base64 without padding. The 32-byte digest encodes to
// 44 characters ending in one '=', and 43 remain. DropboxToken compares the result as text with
// the client's challenge, so both the alphabet and the stripped padding matter.
std::string S256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  std::string b64 = vask::encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(d), sizeof d),
                                                 vask::encoding::Base64Alphabet::kURLSafe);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Query strings and form bodies share their encoding.
std::map<std::string, std::string> Form(std::string_view s) {
  // Text that doesn't parse gives an empty map, so handlers treat it like a request whose fields
  // are all missing.
  return vask::http::requests::ParseQueryFirst(s).value_or(std::map<std::string, std::string>{});
}

HttpAnswer JSON(int status, const json& body) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = body.dump();
  return a;
}

HttpAnswer OAuthError(const std::string& code, const std::string& description, int status = 400) {
  return JSON(status, {{"error", code}, {"error_description", description}});
}

}  // namespace

struct StandIn::State {
  Options options;
  // Guards the fields below. It isn't recursive, so code running under Handle must not call the
  // public StandIn methods that lock it.
  mutable std::mutex mu;
  std::unique_ptr<msgraph::Listener> listener;

  struct Grant {
    std::string provider, email;
    std::chrono::steady_clock::time_point expires;
    bool revoked = false;
  };
  // slow_down is kept apart from outcome so that a single "poll less often" answer doesn't lose an
  // approval or refusal already set.
  struct DeviceCode {
    std::string device_code, user_code, client_id, outcome = "pending", email;
    bool slow_down = false;
  };
  std::map<std::string, std::map<std::string, std::string>> apps;  // provider -> id -> secret
  std::string dropbox_email = "owner@example.com";
  std::map<std::string, std::pair<std::string, std::string>> codes;  // code -> (challenge, email)
  std::string last_challenge;
  std::map<std::string, Grant> access;                             // access token -> grant
  std::map<std::string, std::pair<std::string, std::string>> refresh;  // refresh token -> (provider, email)
  std::vector<DeviceCode> devices;
  std::vector<FaultRule> faults;
  std::vector<LoggedRequest> log;
  int lifetime = 3600;
  int revocations = 0;

  // Leaves options and listener alone, so the port survives a reset. The default e-mail and
  // lifetime repeat the initialisers above and must change together with them.
  void Clear() {
    apps.clear();
    dropbox_email = "owner@example.com";
    codes.clear();
    last_challenge.clear();
    access.clear();
    refresh.clear();
    devices.clear();
    faults.clear();
    log.clear();
    lifetime = 3600;
    revocations = 0;
  }

  // form isn't const because operator[] adds a missing field as "", which is then compared like a
  // sent value. An unregistered provider fails before any lookup of the client.
  bool ClientOK(const std::string& provider, std::map<std::string, std::string>& form) {
    auto p = apps.find(provider);
    if (p == apps.end()) return false;
    auto a = p->second.find(form["client_id"]);
    return a != p->second.end() && a->second == form["client_secret"];
  }

  // Records a new access token and builds the token answer. The expiry is fixed here: with a
  // lifetime of 3600 the client reads expires_in 3600 and the grant ends 3600 seconds from now,
  // whatever SetTokenLifetime sets later. Refresh tokens are stored without an expiry.
  json Issue(const std::string& provider, const std::string& email, bool with_refresh) {
    std::string token = provider + "-at-" + RandomText(12);
    access[token] = {provider, email, std::chrono::steady_clock::now() + std::chrono::seconds(lifetime), false};
    json out = {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", lifetime}};
    if (with_refresh) {
      std::string r = provider + "-rt-" + RandomText(12);
      refresh[r] = {provider, email};
      out["refresh_token"] = r;
    }
    return out;
  }

  // Finds the live grant behind the Authorization header; null if the scheme differs or the token
  // is unknown, revoked, expired or from the other provider. The pointer refers into access, so
  // use it only while mu is held.
  const Grant* Bearer(const HttpRequest& req, const std::string& provider) {
    std::string auth = req.Header("authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto it = access.find(auth.substr(7));
    if (it == access.end() || it->second.revoked || it->second.provider != provider ||
        std::chrono::steady_clock::now() >= it->second.expires) {
      return nullptr;
    }
    return &it->second;
  }

  // Holds the lock for the whole answer, so requests are handled one at a time and two parallel
  // ones can't both exchange the same code.
  HttpAnswer Handle(const HttpRequest& req, const std::string& host) {
    std::lock_guard lock(mu);
    // Index of the entry Answer is about to append. The status is known only once Answer returns,
    // and an index stays valid when the vector reallocates.
    const std::size_t at = log.size();
    HttpAnswer a = Answer(req, host);
    if (at < log.size()) log[at].status = a.status;
    return a;
  }

  HttpAnswer Answer(const HttpRequest& req, const std::string& host) {
    auto form = Form(req.body);
    LoggedRequest entry{req.method, req.path, req.raw_query, host, 0, "", {}};
    std::string auth = req.Header("authorization");
    if (auth.starts_with("Bearer ")) entry.auth_scheme = "Bearer";
    if (auth.starts_with("Basic ")) entry.auth_scheme = "Basic";
    // This must run before the handlers: lookups such as form["client_id"] add absent keys to the
    // map, which would then be logged as if sent.
    for (const auto& [k, v] : form) entry.form_keys.push_back(k);
    log.push_back(entry);

    // The first rule with this exact path wins, for any method and before credentials are checked.
    // Rules aren't used up; they apply until Reset. A kind not tested for below ends as a
    // redirect.
    for (const auto& f : faults) {
      if (f.path != req.path) continue;
      if (f.kind == "silent") {
        HttpAnswer a;
        a.fault = HttpAnswer::Fault::kStall;
        a.body = "{}";
        return a;
      }
      if (f.kind == "big") return JSON(200, {{"email", std::string(std::size_t{2} << 20, 'x')}});
      if (f.kind == "error") return JSON(500, {{"error", std::string(4096, 'e')}});
      HttpAnswer a;
      a.status = 302;
      a.headers.emplace_back("Location", f.location);
      return a;
    }

    const std::string& p = req.path;
    if (p == "/dropbox-web/oauth2/authorize" && req.method == "GET") return DropboxAuthorize(req);
    if (p == "/dropbox-api/oauth2/token" && req.method == "POST") return DropboxToken(form);
    if (p == "/dropbox-api/2/users/get_current_account" && req.method == "POST") {
      const Grant* g = Bearer(req, "dropbox");
      if (!g) return OAuthError("invalid_access_token", "the token is not valid", 401);
      // The whole account as the provider words it: rclone's backend reads
      // the root namespace from root_info.
      const std::string name = g->email.substr(0, g->email.find('@'));
      const std::string ns = std::to_string(std::hash<std::string>{}(g->email) % 1000000000);
      return JSON(200, {{"account_id", "dbid:" + g->email},
                        {"name",
                         {{"given_name", name},
                          {"surname", ""},
                          {"familiar_name", name},
                          {"display_name", name},
                          {"abbreviated_name", name.substr(0, 1)}}},
                        {"email", g->email},
                        {"email_verified", true},
                        {"disabled", false},
                        {"locale", "en"},
                        {"referral_link", ""},
                        {"is_paired", false},
                        {"account_type", {{".tag", "basic"}}},
                        {"root_info", {{".tag", "user"}, {"root_namespace_id", ns}, {"home_namespace_id", ns}}},
                        {"country", "US"}});
    }
    if (p == "/dropbox-api/2/auth/token/revoke" && req.method == "POST") {
      if (!Bearer(req, "dropbox")) return OAuthError("invalid_access_token", "the token is not valid", 401);
      // Bearer has just found this token, so the lookup can't insert an entry. The grant stays in
      // the map marked revoked, and revoking it again gets 401 and isn't counted.
      access[auth.substr(7)].revoked = true;
      ++revocations;
      return JSON(200, nullptr);
    }
    if (p == "/google-oauth2/device/code" && req.method == "POST") {
      auto app = apps["google"].find(form["client_id"]);
      if (app == apps["google"].end()) return OAuthError("invalid_client", "unknown client", 401);
      DeviceCode dc{RandomText(16), RandomText(4), form["client_id"], "pending", "", false};
      devices.push_back(dc);
      return JSON(200, {{"device_code", dc.device_code},
                        {"user_code", dc.user_code},
                        {"verification_url", "https://google.invalid/device"},
                        {"expires_in", 1800},
                        {"interval", 5}});
    }
    if (p == "/google-oauth2/token" && req.method == "POST") return GoogleToken(form);
    if (p == "/google-api/oauth2/v2/userinfo" && req.method == "GET") {
      const Grant* g = Bearer(req, "google");
      if (!g) return OAuthError("invalid_token", "the token is not valid", 401);
      return JSON(200, {{"id", "1"}, {"email", g->email}, {"verified_email", true}});
    }
    return OAuthError("not_found", "no such route in the stand-in", 404);
  }

  HttpAnswer DropboxAuthorize(const HttpRequest& req) {
    auto q = Form(req.raw_query);
    if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["code_challenge"].empty()) {
      return OAuthError("invalid_request", "a code with an S256 challenge is required");
    }
    if (!apps["dropbox"].contains(q["client_id"])) return OAuthError("invalid_client", "unknown client");
    std::string code = "dbx-code-" + RandomText(8);
    codes[code] = {q["code_challenge"], dropbox_email};
    last_challenge = q["code_challenge"];
    return JSON(200, {{"code", code}});
  }

  HttpAnswer DropboxToken(std::map<std::string, std::string>& form) {
    if (!ClientOK("dropbox", form)) return OAuthError("invalid_client", "invalid client credentials", 401);
    if (form["grant_type"] == "authorization_code") {
      auto it = codes.find(form["code"]);
      if (it == codes.end()) return OAuthError("invalid_grant", "code doesn't exist or has expired");
      if (S256(form["code_verifier"]) != it->second.first) return OAuthError("invalid_grant", "invalid code verifier");
      // Copied first because erase invalidates the iterator. Erasing makes the code single-use,
      // while a wrong verifier above leaves it in place for another try.
      std::string email = it->second.second;
      codes.erase(it);
      return JSON(200, Issue("dropbox", email, true));
    }
    if (form["grant_type"] == "refresh_token") return Refresh("dropbox", form);
    return OAuthError("unsupported_grant_type", "grant type not supported");
  }

  // Serves both token endpoints after their client check. The stored provider must match, so a
  // Dropbox refresh token is refused at Google's endpoint. The entry stays and the answer carries
  // no new refresh token, so the client goes on using the same one.
  HttpAnswer Refresh(const std::string& provider, std::map<std::string, std::string>& form) {
    auto it = refresh.find(form["refresh_token"]);
    if (it == refresh.end() || it->second.first != provider) return OAuthError("invalid_grant", "refresh token unknown");
    return JSON(200, Issue(provider, it->second.second, false));
  }

  HttpAnswer GoogleToken(std::map<std::string, std::string>& form) {
    if (!ClientOK("google", form)) return OAuthError("invalid_client", "invalid client credentials", 401);
    if (form["grant_type"] == "refresh_token") return Refresh("google", form);
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:device_code") {
      return OAuthError("unsupported_grant_type", "grant type not supported");
    }
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->device_code != form["device_code"]) continue;
      // Tested before outcome and cleared at once: after "approve" and then "slow_down", the next
      // poll gets slow_down and the one after it gets tokens.
      if (it->slow_down) {
        it->slow_down = false;
        return OAuthError("slow_down", "poll less often", 428);
      }
      if (it->outcome == "pending") return OAuthError("authorization_pending", "waiting for the user", 428);
      if (it->outcome == "approve") {
        std::string email = it->email;
        devices.erase(it);
        return JSON(200, Issue("google", email, true));
      }
      // Any other outcome is itself the error code: "access_denied" gives 403, "expired_token"
      // gives 400. The entry isn't erased, so later polls get the same answer.
      return OAuthError(it->outcome, "refused", it->outcome == "access_denied" ? 403 : 400);
    }
    return OAuthError("invalid_grant", "unknown device code");
  }
};

StandIn::StandIn(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  auto st = state_;
  st->listener = std::make_unique<msgraph::Listener>(st->options.address, st->options.port,
                                                     [st](const HttpRequest& r) { return st->Handle(r, ""); });
  st->listener->Start();
}

// Without a Start there is no listener and nothing happens, so the destructor can call this in
// either case.
void StandIn::Stop() {
  if (state_->listener) state_->listener->Stop();
}

void StandIn::Reset() {
  std::lock_guard lock(state_->mu);
  state_->Clear();
}

std::uint16_t StandIn::Port() const { return state_->listener ? state_->listener->Port() : 0; }

std::string StandIn::URL(const std::string& prefix) const {
  return fmt::format("http://{}:{}{}", state_->options.address, Port(), prefix);
}

void StandIn::AddApplication(const std::string& provider, const std::string& client_id,
                             const std::string& client_secret) {
  std::lock_guard lock(state_->mu);
  state_->apps[provider][client_id] = client_secret;
}

void StandIn::SetDropboxAccount(const std::string& email) {
  std::lock_guard lock(state_->mu);
  state_->dropbox_email = email;
}

std::string StandIn::LastChallenge() const {
  std::lock_guard lock(state_->mu);
  return state_->last_challenge;
}

// "slow_down" sets the flag and leaves outcome and e-mail unchanged. Other text is stored
// unchecked, so a misspelt outcome reaches the polling client as an error code.
bool StandIn::SetDeviceOutcome(const std::string& user_code, const std::string& outcome, const std::string& email) {
  std::lock_guard lock(state_->mu);
  for (auto& dc : state_->devices) {
    if (dc.user_code != user_code) continue;
    if (outcome == "slow_down") {
      dc.slow_down = true;
    } else {
      dc.outcome = outcome;
      dc.email = email;
    }
    return true;
  }
  return false;
}

// Exchanging a device code for tokens erases its entry, so its user code is no longer listed;
// pending and refused ones still are.
std::vector<std::string> StandIn::UserCodes() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& dc : state_->devices) out.push_back(dc.user_code);
  return out;
}

void StandIn::SetTokenLifetime(int seconds) {
  std::lock_guard lock(state_->mu);
  state_->lifetime = seconds;
}

// Applies the same conditions as State::Bearer, but to a bare token instead of a header, so the
// two have to stay in step.
std::string StandIn::AccountOf(const std::string& provider, const std::string& access_token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->access.find(access_token);
  if (it == state_->access.end() || it->second.revoked || it->second.provider != provider ||
      std::chrono::steady_clock::now() >= it->second.expires) {
    return "";
  }
  return it->second.email;
}

HttpAnswer StandIn::Handle(const HttpRequest& req, const std::string& host) { return state_->Handle(req, host); }

// Looks at revocation alone: a token past its expiry still gives true here, while AccountOf gives
// "" for it.
bool StandIn::TokenActive(const std::string& access_token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->access.find(access_token);
  return it != state_->access.end() && !it->second.revoked;
}

int StandIn::Revocations() const {
  std::lock_guard lock(state_->mu);
  return state_->revocations;
}

void StandIn::AddFault(const FaultRule& rule) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(rule);
}

std::vector<LoggedRequest> StandIn::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

int StandIn::CountRequests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& r : state_->log) n += r.path == path ? 1 : 0;
  return n;
}

// Takes no lock itself, because the methods it calls lock mu and a second lock on the same thread
// would deadlock.
std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& body) {
  // Parsing without exceptions turns bad JSON into a discarded value, answered with 400. An empty
  // body counts as {}, so GET routes and /reset need none.
  json in = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (in.is_discarded()) return {400, {{"error", "body is not JSON"}}};
  if (method == "POST" && path == "/apps") {
    AddApplication(in.value("provider", ""), in.value("clientId", ""), in.value("clientSecret", ""));
    return {200, json::object()};
  }
  if (method == "POST" && path == "/dropbox/account") {
    SetDropboxAccount(in.value("email", ""));
    return {200, json::object()};
  }
  if (method == "GET" && path == "/devicecodes") return {200, UserCodes()};
  const std::string dc = "/devicecodes/";
  if (method == "POST" && path.starts_with(dc)) {
    // For "/devicecodes/ab12cd34/approve", rest is "ab12cd34/approve", which splits into the user
    // code ab12cd34 and the outcome approve.
    auto rest = path.substr(dc.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {404, {{"error", "no outcome"}}};
    if (!SetDeviceOutcome(rest.substr(0, slash), rest.substr(slash + 1), in.value("email", ""))) {
      return {404, {{"error", "unknown user code"}}};
    }
    return {200, json::object()};
  }
  if (method == "POST" && path == "/faults") {
    AddFault({in.value("path", ""), in.value("kind", "redirect"), in.value("location", "")});
    return {200, json::object()};
  }
  if (method == "GET" && path == "/requests") {
    json out = json::array();
    for (const auto& r : Requests()) {
      out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"auth", r.auth_scheme},
                     {"form", r.form_keys}, {"host", r.host}, {"status", r.status}});
    }
    return {200, out};
  }
  if (method == "PUT" && path == "/tokenlifetime") {
    // A missing field reads as 0 and is refused like a negative one, so this route can't lead to
    // tokens that are expired when issued.
    const auto seconds = in.value("seconds", 0);
    if (seconds <= 0) return {400, {{"error", "seconds must be a positive number"}}};
    SetTokenLifetime(seconds);
    return {200, json::object()};
  }
  if (method == "POST" && path == "/reset") {
    Reset();
    return {200, json::object()};
  }
  return {404, {{"error", "unknown control route"}}};
}

}  // namespace sundrel::platform::oauthprov
