#pragma once

// A stand-in for the OAuth2 providers of the cloud backup destinations other
// than Microsoft's (see platform/msgraph for those): one loopback listener
// with a path prefix per provider host. Plain HTTP only.
//
//   "/dropbox-web"     GET  /oauth2/authorize          answers {"code": C}, records the PKCE challenge
//   "/dropbox-api"     POST /oauth2/token              code + code_verifier (S256) or refresh_token;
//                                                      else 400 "invalid_grant"
//                      POST /2/users/get_current_account
//                      POST /2/auth/token/revoke
//   "/google-oauth2"   POST /device/code               answers `verification_url` (not `_uri`)
//                      POST /token                     device-code and refresh grants
//   "/google-api"      GET  /oauth2/v2/userinfo
//
// Client ids and secrets are checked as form parameters against the
// registered applications. Device codes stay "authorization_pending" until
// a test (or the control API) sets their outcome: "approve" (with an
// e-mail), "slow_down" (answered once), "access_denied", "expired_token",
// "invalid_scope" or "admin_policy_enforced".
//
// Every request is recorded: method, path, query, the Authorization scheme
// and the names of its form fields, never a value of them. Fault rules
// answer a path with a redirect to another host, with silence, with an
// oversized answer or with a long error body.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/msgraph/listener.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::oauthprov {

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  vask::logger::Logger logger;
};

struct LoggedRequest {
  std::string method, path, query;  // path with its provider prefix
  std::string host;                 // the provider host a front forwarded it from, or ""
  int status = 0;
  std::string auth_scheme;          // "Bearer", "Basic" or ""
  std::vector<std::string> form_keys;
};

struct FaultRule {
  std::string path;               // exact path with prefix, e.g. "/google-api/oauth2/v2/userinfo"
  // "redirect" (302 to `location`), "silent", "big" (a 2 MiB answer) or
  // "error" (500 with a 4 KiB body).
  std::string kind = "redirect";
  std::string location;
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  // Forgets applications, codes, tokens, rules and the log.
  void Reset();

  std::uint16_t Port() const;
  // "http://127.0.0.1:P" followed by the prefix, e.g. URL("/dropbox-api").
  std::string URL(const std::string& prefix) const;

  // provider: "dropbox" or "google".
  void AddApplication(const std::string& provider, const std::string& client_id, const std::string& client_secret);
  // The e-mail a Dropbox sign-in reports for codes made from now on.
  void SetDropboxAccount(const std::string& email);
  // The challenge recorded for the code last handed out ("" when none).
  std::string LastChallenge() const;
  // Sets the outcome of a device code by its user code; false when unknown.
  bool SetDeviceOutcome(const std::string& user_code, const std::string& outcome, const std::string& email = "");
  // User codes handed out, oldest first.
  std::vector<std::string> UserCodes() const;
  // Lifetime of issued access tokens in seconds.
  void SetTokenLifetime(int seconds);
  // Whether an access token is still accepted (false once revoked).
  bool TokenActive(const std::string& access_token) const;
  // The account (e-mail) of an access token of `provider` ("dropbox" or
  // "google"); "" when unknown, revoked or expired.
  std::string AccountOf(const std::string& provider, const std::string& access_token) const;

  // Answers one request as the listener does; `req.path` carries the
  // provider prefix. `host` names the provider host a front received it
  // on (kept in the log).
  msgraph::HttpAnswer Handle(const msgraph::HttpRequest& req, const std::string& host = "");
  int Revocations() const;
  void AddFault(const FaultRule& rule);
  std::vector<LoggedRequest> Requests() const;
  int CountRequests(const std::string& path) const;

  // The control API (platformd routes "/oauthprov/..."): POST /apps,
  // POST /dropbox/account, POST /devicecodes/{user code}/{outcome},
  // GET /devicecodes, POST /faults, GET /requests, POST /reset,
  // PUT /tokenlifetime {"seconds"} (access tokens issued from now on).
  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path, const std::string& body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sundrel::platform::oauthprov
