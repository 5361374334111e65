/*
 * Obtains OAuth tokens from the login service and puts them into the Authorization header of
 * outgoing requests. For client credentials, Apply asks the shared cache for a token; on a miss
 * the cache calls the subclass, which supplies its form and goes through Login. The device flow
 * starts with StartDeviceCodeFlow, whose device code is handed to PollForToken, which repeats the
 * same Login until it yields a token or a final error. Token requests use a client of their own,
 * and failures surface as errors whose kind tells the caller what went wrong.
 */
#include "internal/protect/msgraph/auth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/graph_error.h"
#include "vask/encoding/base64.h"

namespace sundrel::protect::msgraph {

using vask::errors::Error;
using vask::errors::Kind;
using namespace std::chrono_literals;

namespace {

// JWT segments and the thumbprint carry no padding, so the trailing '=' signs are removed: 20
// bytes encode to 28 characters with one '=', leaving 27.
std::string Base64URL(std::string_view bytes) {
  std::string out = vask::encoding::Base64Encode(bytes, vask::encoding::Base64Alphabet::kURLSafe);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Restores the padding that Base64URL leaves off before decoding: a text of 27 characters gets one
// '=', one of 26 gets two. The caller must check the result for text that does not decode.
std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string s(text);
  while (s.size() % 4 != 0) s += '=';
  return vask::encoding::Base64Decode(s, vask::encoding::Base64Alphabet::kURLSafe);
}

std::int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::shared_ptr<Clock> ClockOf(const AuthSettings& s) { return s.clock ? s.clock : SystemClock(); }

// Sets no auth provider, since a client that needed a token to send a request could not be used to
// fetch the first one.
std::shared_ptr<Client> PrivateClient(const AuthSettings& s) {
  return NewClient({.base_url = s.login_base_url, .allow_plain_http = s.allow_plain_http, .clock = ClockOf(s)});
}

// The cache both client-credentials providers share.
class CachedTokenProvider : public AuthProvider {
 public:
  explicit CachedTokenProvider(const AuthSettings& settings)
      : settings_(settings), clock_(ClockOf(settings)), client_(PrivateClient(settings)) {}

  // Keeps the kind of the underlying error while wrapping it, so a caller can still tell a
  // cancelled call from a rejected login.
  void Apply(const vask::ctx::Context& ctx, Headers& headers) override {
    try {
      headers.Set("Authorization", "Bearer " + GetAccessToken(ctx));
    } catch (const std::exception& e) {
      throw Error(vask::errors::KindOf(e), "get access token failed", e);
    }
  }

 protected:
  // Called with the cache's lock held exclusively. An implementation must not call Apply on the
  // same provider, because the mutex is not recursive.
  virtual TokenAnswer RequestToken(const vask::ctx::Context& ctx) = 0;

  AuthSettings settings_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Client> client_;

 private:
  std::string GetAccessToken(const vask::ctx::Context& ctx) {
    {
      // Fast path: while the token is valid, any number of requests read it side by side.
      std::shared_lock lock(mu_);
      if (!access_token_.empty() && clock_->Now() < expires_at_) return access_token_;
    }
    std::unique_lock lock(mu_);
    // A shared lock cannot be upgraded, so another thread may have fetched a token between the two
    // locks. Checking again lets all waiting threads use that one answer instead of each sending a
    // request.
    if (!access_token_.empty() && clock_->Now() < expires_at_) return access_token_;
    // If this throws, the cached token and its expiry stay as they were and the next call tries
    // again.
    TokenAnswer answer = RequestToken(ctx);
    access_token_ = answer.access_token;
    // Retires the token 300 s early so that it does not run out while a request is under way: with
    // a lifetime of 3600 s it is reused for 3300 s. A lifetime of 300 s or less, including the 0
    // of an answer without one, gives a time already reached, so the next call fetches anew.
    expires_at_ = clock_->Now() + std::chrono::seconds(answer.expires_in) - 300s;
    return access_token_;
  }

  std::shared_mutex mu_;
  std::string access_token_;
  std::chrono::system_clock::time_point expires_at_{};
};

class SecretProvider : public CachedTokenProvider {
 public:
  SecretProvider(const AuthSettings& settings, std::string tenant, std::string client_id, std::string secret)
      : CachedTokenProvider(settings), tenant_(std::move(tenant)) {
    // The form is the same for every request, so it is built once; the certificate provider has to
    // build its form each time.
    form_ = {{"grant_type", "client_credentials"},
             {"scope", DefaultScope(settings)},
             {"client_id", std::move(client_id)},
             {"client_secret", std::move(secret)}};
  }

 protected:
  TokenAnswer RequestToken(const vask::ctx::Context& ctx) override {
    return Login(*client_, settings_, ctx, tenant_, form_);
  }

 private:
  std::string tenant_;
  std::map<std::string, std::string> form_;
};

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class CertificateProvider : public CachedTokenProvider {
 public:
  CertificateProvider(const AuthSettings& settings, std::string tenant, std::string client_id,
                      std::string_view key_pem, std::string_view der)
      : CachedTokenProvider(settings), tenant_(std::move(tenant)), client_id_(std::move(client_id)),
        x5t_(Thumbprint(der)) {
    // The BIO only reads the caller's buffer and does not copy it, so it is used up and freed
    // within the constructor. The parsed key is independent of that buffer.
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    key_.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // Rejecting other key types here makes a wrong key fail at construction instead of at the
    // first request, since the assertion is signed as RS256.
    if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) {
      throw Error(Kind::kInvalid, "parse private key: not an RSA private key in PEM form");
    }
  }

 protected:
  // Each token request gets a fresh assertion, because an assertion has its own id and a lifetime
  // of ten minutes.
  TokenAnswer RequestToken(const vask::ctx::Context& ctx) override {
    std::string assertion;
    try {
      assertion = BuildAssertion();
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, "build client assertion", e);
    }
    return Login(*client_, settings_, ctx, tenant_,
                 {{"grant_type", "client_credentials"},
                  {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                  {"scope", DefaultScope(settings_)},
                  {"client_id", client_id_},
                  {"client_assertion", assertion}});
  }

 private:
  std::string BuildAssertion() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw Error(Kind::kInternal, "generate jti: random source failed");
    std::string jti;
    // Two digits per byte with a leading zero, so 16 random bytes always give 32 characters; the
    // byte 10 becomes "0a".
    for (unsigned char c : raw) jti += fmt::format("{:02x}", c);
    std::int64_t now = Unix(clock_->Now());
    nlohmann::json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5t", x5t_}};
    // The audience comes from the same TokenEndpoint call that Login uses for its address, so the
    // two must keep using the same settings and tenant. Issuer and subject are both the client id.
    nlohmann::json claims = {{"aud", TokenEndpoint(settings_, tenant_)},
                             {"exp", now + 600},
                             {"iss", client_id_},
                             {"jti", jti},
                             {"nbf", now},
                             {"sub", client_id_}};
    // The signature covers exactly these characters, so the same string is returned below and the
    // JSON must not be serialised a second time.
    std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    // The first EVP_DigestSign call, with no output buffer, only reports the largest signature
    // size; the second one signs and sets the real length. A 2048-bit key gives 256 bytes, or 342
    // characters once encoded. Each step runs only if the one before it succeeded, and the context
    // is freed before an error is thrown.
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    std::string sig(len, '\0');
    ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) throw Error(Kind::kInternal, "sign assertion failed");
    sig.resize(len);
    return input + "." + Base64URL(sig);
  }

  std::string tenant_;
  std::string client_id_;
  std::string x5t_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

class BearerProvider : public AuthProvider {
 public:
  explicit BearerProvider(std::string token) : token_(std::move(token)) {}
  void Apply(const vask::ctx::Context&, Headers& headers) override {
    // An empty token is accepted at construction and refused here, at the first request. The token
    // is fixed for the provider's life, so an expired one calls for a new provider.
    if (token_.empty()) throw Error(Kind::kUnauthorized, "access token is empty");
    headers.Set("Authorization", "Bearer " + token_);
  }

 private:
  const std::string token_;
};

std::string SchemeAndAuthority(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  // The search starts behind "://", as otherwise the slashes of the scheme itself would end the
  // match. With no path, query or fragment the result is the whole text.
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

std::string DefaultScope(const AuthSettings& settings) {
  return SchemeAndAuthority(settings.graph_base_url) + "/.default offline_access";
}

std::string TokenEndpoint(const AuthSettings& settings, std::string_view tenant_id) {
  return fmt::format("{}/{}/oauth2/v2.0/token", settings.login_base_url,
                     tenant_id.empty() ? std::string_view("organizations") : tenant_id);
}

std::string Thumbprint(std::string_view der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::shared_ptr<AuthProvider> NewClientSecretAuthProvider(const AuthSettings& settings, std::string tenant_id,
                                                          std::string client_id, std::string client_secret) {
  return std::make_shared<SecretProvider>(settings, std::move(tenant_id), std::move(client_id),
                                          std::move(client_secret));
}

std::shared_ptr<AuthProvider> NewClientCertificateAuthProvider(const AuthSettings& settings, std::string tenant_id,
                                                               std::string client_id,
                                                               std::string_view private_key_pem,
                                                               std::string_view certificate_der) {
  return std::make_shared<CertificateProvider>(settings, std::move(tenant_id), std::move(client_id), private_key_pem,
                                               certificate_der);
}

std::shared_ptr<AuthProvider> NewBearerTokenAuthProvider(std::string access_token) {
  return std::make_shared<BearerProvider>(std::move(access_token));
}

// Shared by the cached providers and the device flow. Transport failures keep their kind, while a
// rejected login becomes the error from ParseLoginErrorResponse, whose text PollForToken searches.
TokenAnswer Login(const Client& client, const AuthSettings& settings, const vask::ctx::Context& ctx,
                  std::string_view tenant_id, const std::map<std::string, std::string>& form) {
  Request req = client.R("POST", {TokenEndpoint(settings, tenant_id)});
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded").SetBody(Body::Text(EncodeForm(form)));
  Response resp;
  try {
    resp = req.Execute(ctx);
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "token request failed", e);
  }
  if (!resp.IsSuccess()) throw ParseLoginErrorResponse(resp.status, resp.body);
  // With exceptions turned off, a parse failure yields a discarded value, and the error thrown for
  // it does not quote the body, which could contain a token.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    throw Error(Kind::kInternal, "token request failed: unmarshal response body failed: not a JSON object");
  }
  TokenAnswer answer;
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) answer.access_token = it->get<std::string>();
  // A lifetime that is missing or not an integer stays 0, which makes the token usable once but
  // not cached.
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) answer.expires_in = it->get<std::int64_t>();
  if (answer.access_token.empty()) throw Error(Kind::kInternal, "token request failed: answer has no access_token");
  return answer;
}

DeviceCodeResponse StartDeviceCodeFlow(const AuthSettings& settings, const vask::ctx::Context& ctx,
                                       std::string_view client_id, const std::vector<std::string>& scopes) {
  std::string scope;
  // Joins the scopes with single spaces, so "a" and "b" give "a b". A list of nothing but empty
  // strings ends up empty and gets the default scope like an empty list.
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  if (scope.empty()) scope = DefaultScope(settings);
  auto client = PrivateClient(settings);
  Request req = client->R("POST", {settings.login_base_url, "organizations/oauth2/v2.0/devicecode"});
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded")
      .SetBody(Body::Text(EncodeForm({{"client_id", std::string(client_id)}, {"scope", scope}})));
  Response resp;
  try {
    // Limits this single request to 30 s on top of whatever limit the caller's context has.
    resp = req.Execute(ctx.WithTimeout(30s));
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "device code request", e);
  }
  if (resp.status != 200) {
    throw Error(Kind::kUnavailable,
                fmt::format("device code request failed with status {}: {}", resp.status, resp.body));
  }
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    throw Error(Kind::kInternal, "unmarshal device code response: not a JSON object");
  }
  DeviceCodeResponse out;
  try {
    // A missing key gives the default, but a value of the wrong type makes the JSON library throw,
    // which becomes an internal error. Login differs here: it treats a wrong type as missing.
    out.device_code = j.value("device_code", "");
    out.user_code = j.value("user_code", "");
    out.verification_uri = j.value("verification_uri", "");
    out.expires_in = j.value("expires_in", std::int64_t{0});
    out.interval = j.value("interval", std::int64_t{0});
    out.message = j.value("message", "");
  } catch (const std::exception& e) {
    throw Error(Kind::kInternal, "unmarshal device code response", e);
  }
  return out;
}

std::string PollForToken(const AuthSettings& settings, const vask::ctx::Context& ctx, std::string_view client_id,
                         std::string_view device_code, std::int64_t interval) {
  auto clock = ClockOf(settings);
  // `base` keeps the requested interval and `every` the one in force, which "slow_down" can
  // lengthen.
  std::chrono::seconds base(interval > 0 ? interval : 5);
  std::chrono::seconds every = base;
  constexpr std::chrono::seconds kLimit = 900s;
  auto start = clock->Now();
  auto next = start + every;
  for (;;) {
    auto give_up = start + kLimit;
    // No poll is made at or after the limit. With 5 s intervals the last is due at 895 s; the one
    // for 900 s is replaced by a wait for the remaining time and a timeout.
    if (next >= give_up) {
      if (!clock->Sleep(ctx, give_up - clock->Now())) throw Error(Kind::kCanceled, "context canceled");
      throw Error(Kind::kTimeout, "device code authentication timed out after 15m0s");
    }
    if (!clock->Sleep(ctx, next - clock->Now())) {
      // A failed sleep means that the context ended; the stop token separates cancellation from a
      // passed deadline.
      if (ctx.StopToken().stop_requested()) throw Error(Kind::kCanceled, "context canceled");
      throw Error(Kind::kTimeout, "context deadline exceeded");
    }
    // Counted from the planned time, not from the end of the request: if the poll due at 10 s
    // takes 2 s, the one at 15 s follows 3 s later.
    next += every;
    try {
      auto client = PrivateClient(settings);
      // The empty tenant selects "organizations", the authority on which StartDeviceCodeFlow
      // obtained the code.
      return Login(*client, settings, ctx, "",
                   {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                    {"client_id", std::string(client_id)},
                    {"device_code", std::string(device_code)}})
          .access_token;
    } catch (const std::exception& e) {
      // The pending and slow-down answers are recognised by their OAuth codes in the error text,
      // so Login's errors must keep those codes in their message.
      std::string_view text = e.what();
      if (text.find("authorization_pending") != std::string_view::npos) continue;
      if (text.find("slow_down") != std::string_view::npos) {
        // Added to `base`, so an interval of 5 s becomes 10 s and stays there if the answer
        // repeats. The next poll is planned from now, replacing the time set before the request.
        every = base + 5s;
        next = clock->Now() + every;
        continue;
      }
      throw;
    }
  }
}

TokenClaims ExtractTokenClaims(std::string_view token) {
  auto first = token.find('.');
  // When there is no first dot, the second search is skipped, because npos + 1 would wrap to 0 and
  // search from the start.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    throw Error(Kind::kInvalid, "parse JWT token: token is malformed");
  }
  // Exactly two dots are required. For "a.b.c" they stand at 1 and 3, so the payload is the one
  // character from position 2.
  auto payload = Base64URLDecode(token.substr(first + 1, second - first - 1));
  // The header is decoded only to confirm that it is a JSON object; the claims come from the
  // payload, and the third segment is not examined.
  auto header = Base64URLDecode(token.substr(0, first));
  if (!payload || !header) throw Error(Kind::kInvalid, "parse JWT token: illegal base64 data");
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  auto h = nlohmann::json::parse(*header, nullptr, false);
  if (j.is_discarded() || !j.is_object() || h.is_discarded() || !h.is_object()) {
    throw Error(Kind::kInvalid, "parse JWT token: token is malformed");
  }
  TokenClaims claims;
  if (auto it = j.find("tid"); it != j.end() && it->is_string()) claims.tid = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) claims.name = it->get<std::string>();
  return claims;
}

}  // namespace sundrel::protect::msgraph
