/*
 * Issues and checks signed JSON Web Tokens with an RSA key pair read from files. The factory loads
 * both keys and hands them to a service whose members do not change afterwards. CreateToken builds
 * the claims, encodes them and signs the encoded text; CheckToken splits a token, verifies the
 * signature over that same text and then looks at the times. ParseToken shares the splitting step
 * but stops there, without any verification.
 */
#include "pkg/auth/rs256.h"

#include <openssl/evp.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/pem.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::auth {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The RSA PKCS #1 v1.5 methods a token may be checked with; nothing else.
const EVP_MD* RSADigest(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  // A null result makes CheckToken refuse the token before the key is used. The names are compared
  // exactly, so "none", "HS256" and "rs256" all end here.
  return nullptr;
}

// Tokens carry base64 without padding: the single byte "a" encodes to YQ== and is returned as YQ.
std::string Base64URL(std::string_view data) {
  std::string out = vask::encoding::Base64Encode(data, vask::encoding::Base64Alphabet::kURLSafe);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Unpadded URL-safe base64, as a token segment carries it.
std::optional<std::string> FromBase64URL(std::string_view segment) {
  // Four characters carry three bytes, so a remainder of one character holds only 6 bits and
  // cannot complete a byte.
  if (segment.find('=') != std::string_view::npos || segment.size() % 4 == 1) return std::nullopt;
  std::string padded(segment);
  // Restores the padding the decoder is given: 6 characters get 2 signs, 7 get 1, and 8 get none,
  // thanks to the outer remainder.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return vask::encoding::Base64Decode(padded, vask::encoding::Base64Alphabet::kURLSafe);
}

// Decodes a segment and accepts only a JSON object. Parsing runs with exceptions off, so bad
// syntax yields a discarded value; that is no object either, and the one check covers both cases.
std::optional<json> JSONObject(std::string_view segment) {
  auto bytes = FromBase64URL(segment);
  if (!bytes) return std::nullopt;
  json value = json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The JSON values are owned, but the two views point into the token text, so a Parsed must not
// outlive the string it was read from.
struct Parsed {
  json header;
  json claims;
  std::string_view signing_input;  // "<header>.<claims>"
  std::string_view signature;
};

// The token's parts, or the reason it is not a token.
std::variant<Parsed, std::string> ReadToken(std::string_view token) {
  const auto first = token.find('.');
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3: the header is "a", the claims
  // are the one character from offset 2, the signing input is "a.b" and the signature is "c".
  // Without a first dot the second search is skipped.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::string("token is malformed: token contains an invalid number of segments");
  }
  auto header = JSONObject(token.substr(0, first));
  if (!header) return std::string("token is malformed: could not decode header");
  auto claims = JSONObject(token.substr(first + 1, second - first - 1));
  if (!claims) return std::string("token is malformed: could not decode claims");
  return Parsed{std::move(*header), std::move(*claims), token.substr(0, second), token.substr(second + 1)};
}

// Keeps fractions of a second, so comparisons with claim times are finer than whole seconds.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The key pair service. Issuer and keys are fixed at construction, and the public methods are
// const.
class RS256AuthService final : public Service {
 public:
  RS256AuthService(std::string issuer, pem::Key public_key, pem::Key private_key)
      : issuer_(std::move(issuer)), public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}

  // The order matters: shape, algorithm, signature, then times. Claims are acted on only once the
  // signature over them has been verified. Returns the claims, or throws an error of kind
  // unauthorized for a refused token.
  json CheckToken(std::string_view token) const override {
    auto split = ReadToken(token);
    if (auto* reason = std::get_if<std::string>(&split)) throw Invalid(*reason);
    auto& parsed = std::get<Parsed>(split);

    const auto alg_it = parsed.header.find("alg");
    // A missing or non-string alg becomes an empty name, which no digest matches, so it is refused
    // as an unexpected method.
    const std::string alg = alg_it != parsed.header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
    const EVP_MD* digest = RSADigest(alg);
    if (digest == nullptr) throw Invalid(fmt::format("unexpected signing method: {}", alg));
    if (!Verify(digest, parsed.signing_input, parsed.signature)) throw Invalid("token signature is invalid");

    const double now = UnixSeconds(std::chrono::system_clock::now());
    if (auto it = parsed.claims.find("exp"); it != parsed.claims.end()) {
      if (!it->is_number()) throw Invalid("token has invalid claims: exp is invalid");
      // A token still passes at the exact second of exp: with exp 100 it is accepted at 100.0 and
      // refused at 100.5. Expiry has its own error text, so callers can tell an old token from an
      // invalid one.
      if (now > it->get<double>()) throw Error(Kind::kUnauthorized, std::string(kErrTokenExpired), std::string(kErrTokenExpired));
    }
    if (auto it = parsed.claims.find("nbf"); it != parsed.claims.end()) {
      if (!it->is_number()) throw Invalid("token has invalid claims: nbf is invalid");
      if (now < it->get<double>()) throw Invalid("token has invalid claims: token is not valid yet");
    }
    return std::move(parsed.claims);
  }

  // Signs a new token for a subject, which must not be empty. Claims may be null, meaning no extra
  // ones, or an object; other JSON is refused before anything is built.
  std::string CreateToken(std::string_view subject, std::chrono::nanoseconds ttl, const json& claims) const override {
    if (subject.empty()) throw Error(Kind::kInvalid, std::string(kErrMissingSubject), std::string(kErrMissingSubject));
    if (!claims.is_null() && !claims.is_object()) throw vask::errors::Invalid("token claims must be an object");
    const auto now = std::chrono::system_clock::now();
    // Rounds down to whole seconds. A token made at 100.7 gets nbf 100 and is therefore usable at
    // once; with a ttl of one minute its exp is 160.
    const auto secs = [](std::chrono::system_clock::time_point t) {
      return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Boost's generator must not be used by several threads at the same time, so each thread keeps
    // its own, which also saves setting one up for every token.
    thread_local boost::uuids::random_generator uuids;
    json body = {{"jti", boost::uuids::to_string(uuids())},
                 {"iat", secs(now)},
                 {"nbf", secs(now)},
                 {"exp", secs(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl))},
                 {"iss", issuer_},
                 {"sub", std::string(subject)}};
    if (claims.is_object()) {
      // The caller's claims are written last, so one with the same name as a standard claim
      // replaces it, and others are added.
      for (const auto& [key, value] : claims.items()) body[key] = value;
    }
    const json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The signature covers this encoded text, not the JSON behind it. The same string goes into
    // the token, so a checker can verify it without serializing anything again.
    std::string input = Base64URL(header.dump()) + "." + Base64URL(body.dump());
    return input + "." + Base64URL(Sign(input));
  }

  // Reads the claims without checking the signature or the times, so the result is only what the
  // token says about itself; CheckToken is the one that proves it. Returns nothing when the token
  // cannot be split and decoded or its header has no alg string.
  std::optional<json> ParseToken(std::string_view token) const override {
    auto split = ReadToken(token);
    auto* parsed = std::get_if<Parsed>(&split);
    if (parsed == nullptr) return std::nullopt;
    const auto alg = parsed->header.find("alg");
    if (alg == parsed->header.end() || !alg->is_string()) return std::nullopt;
    return std::move(parsed->claims);
  }

 private:
  // Puts the detailed cause into the first string and the bare code into the second, so every
  // refusal made here carries the same code whatever its cause.
  static Error Invalid(const std::string& cause) {
    return Error(Kind::kUnauthorized, fmt::format("{}: {}", kErrInvalidToken, cause), std::string(kErrInvalidToken));
  }

  // Returns false both for signature text that cannot be decoded and for a signature that does not
  // match. OpenSSL may also return values below zero for errors, so only an exact 1 counts as
  // success.
  bool Verify(const EVP_MD* digest, std::string_view input, std::string_view signature_text) const {
    auto signature = FromBase64URL(signature_text);
    if (!signature) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, public_key_.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                     signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size()) == 1;
    pem::LastError();  // a refused signature leaves its reason queued
    return ok;
  }

  // Signs with SHA-256, matching the RS256 that CreateToken puts in the header. The first call has
  // no output buffer and only reports the largest size needed; the second writes the signature and
  // sets the real length. For a 2048-bit key that is 256 bytes.
  std::string Sign(std::string_view input) const {
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, private_key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
      throw vask::errors::Internal("sign token: " + pem::LastError());
    }
    std::string out(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, data, input.size()) != 1) {
      throw vask::errors::Internal("sign token: " + pem::LastError());
    }
    out.resize(len);
    return out;
  }

  const std::string issuer_;
  const pem::Key public_key_;
  const pem::Key private_key_;
};

// Runs f and passes its result through. A standard exception is rethrown as an Error that puts the
// name of the failed step in front, as in "failed to read public key file: " followed by the
// cause.
template <typename F>
auto Step(const char* what, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error(what, e);
  }
}

}  // namespace

// Checks the issuer, then the public file, then the private one, and the first problem found is
// the one reported.
std::shared_ptr<Service> NewRS256AuthService(std::string issuer, const std::string& public_key_path,
                                             const std::string& private_key_path) {
  if (issuer.empty()) throw Error(Kind::kInvalid, std::string(kErrMissingIssuer), std::string(kErrMissingIssuer));
  std::string text = Step("failed to read public key file",
                          [&] { return vask::files::ReadFileLimited(public_key_path, kMaxKeyFileBytes); });
  pem::Key public_key = Step("failed to parse public key", [&] { return pem::ParsePublicKey(text); });
  text = Step("failed to read private key file",
              [&] { return vask::files::ReadFileLimited(private_key_path, kMaxKeyFileBytes); });
  // Declared outside the try block so that the key outlives it, while both ways out of the block
  // can still reach the text.
  pem::Key private_key;
  try {
    private_key = Step("failed to parse private key", [&] { return pem::ParsePrivateKey(text); });
  } catch (...) {
    // From here on text holds the private key, so it is overwritten when parsing fails as well as
    // when it succeeds. The parsed key does not depend on it.
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
  return std::make_shared<RS256AuthService>(std::move(issuer), std::move(public_key), std::move(private_key));
}

}  // namespace sundrel::auth
