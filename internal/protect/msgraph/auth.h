#pragma once

// Authentication of Graph requests: application secret and certificate
// providers (client-credentials grant, tokens cached under a reader-writer
// lock until 300 s before they expire), a bearer provider for a token
// obtained elsewhere, the device-authorisation flow, and a reader of a
// token's claims.
//
//   msgraph::AuthSettings s{.login_base_url = login, .graph_base_url = graph};
//   auto p = msgraph::NewClientSecretAuthProvider(s, tenant, app_id, secret);
//   client->SetAuthProvider(p);
//
// Secrets, assertions, tokens and token-request bodies are never logged and
// never appear in error texts.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/msgraph/transport.h"

namespace sundrel::protect::msgraph {

struct AuthSettings {
  std::string login_base_url = std::string(kDefaultLoginBaseURL);
  // Its scheme and authority make the Graph resource of the default scope.
  std::string graph_base_url = std::string(kDefaultGraphBaseURL);
  bool allow_plain_http = false;
  std::shared_ptr<Clock> clock;  // null: the system clock
};

// "{graph scheme://authority}/.default offline_access".
std::string DefaultScope(const AuthSettings& settings);
// "{login base}/{tenant or organizations}/oauth2/v2.0/token".
std::string TokenEndpoint(const AuthSettings& settings, std::string_view tenant_id);

std::shared_ptr<AuthProvider> NewClientSecretAuthProvider(const AuthSettings& settings, std::string tenant_id,
                                                          std::string client_id, std::string client_secret);
// `private_key_pem`: the RSA key (PKCS #1 or PKCS #8 PEM); `certificate_der`
// the certificate whose SHA-1 thumbprint goes into the assertion's `x5t`.
// Throws vask::errors::Error (kind invalid) for a key that does not parse.
std::shared_ptr<AuthProvider> NewClientCertificateAuthProvider(const AuthSettings& settings, std::string tenant_id,
                                                               std::string client_id,
                                                               std::string_view private_key_pem,
                                                               std::string_view certificate_der);
std::shared_ptr<AuthProvider> NewBearerTokenAuthProvider(std::string access_token);

// base64url without padding of SHA-1(der): 27 characters.
std::string Thumbprint(std::string_view certificate_der);

struct TokenAnswer {
  std::string access_token;
  std::int64_t expires_in = 0;
};
// The token request: POST of the form to the tenant's token endpoint
// ("organizations" when empty) through `client` (no auth, no retries).
TokenAnswer Login(const Client& client, const AuthSettings& settings, const vask::ctx::Context& ctx,
                  std::string_view tenant_id, const std::map<std::string, std::string>& form);

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  std::string message;
};

// Starts the device-authorisation flow on the "organizations" authority;
// no scopes ask for the default scope.
DeviceCodeResponse StartDeviceCodeFlow(const AuthSettings& settings, const vask::ctx::Context& ctx,
                                       std::string_view client_id, const std::vector<std::string>& scopes);
// Polls every `interval` seconds (5 when zero or less; 5 more after
// "slow_down") until a token, another error, the context's end or 15 minutes.
std::string PollForToken(const AuthSettings& settings, const vask::ctx::Context& ctx, std::string_view client_id,
                         std::string_view device_code, std::int64_t interval);

struct TokenClaims {
  std::string tid;
  std::string name;
};
// Decodes the claims without verifying signature or times; a claim that is
// not text reads as empty.
TokenClaims ExtractTokenClaims(std::string_view access_token);

}  // namespace sundrel::protect::msgraph
