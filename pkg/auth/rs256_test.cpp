/*
 * Runs the RS256 token service on real key files in a temporary directory and checks both what it
 * accepts and the code and text of what it refuses. Two key pairs are generated once for the
 * suite; before each test the service is built from the first pair, and the private keys of both
 * are parsed so that tokens can be forged without the service. Forged tokens are put together from
 * Input, RSASign and B64, which let the header's method, the claims, the key and the digest be
 * mismatched on purpose.
 */
#include "pkg/auth/rs256.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/key_files.h"
#include "pkg/auth/pem.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Token segments are base64url without padding, so trailing '=' characters are dropped.
std::string B64(std::string_view data) {
  auto out = vask::encoding::Base64Encode(data, vask::encoding::Base64Alphabet::kURLSafe);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Whole seconds since the epoch, the unit of the "iat", "nbf" and "exp" claims.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signs with OpenSSL's default RSA padding, PKCS #1 v1.5, whatever method the token header names.
std::string RSASign(EVP_PKEY* key, const EVP_MD* md, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  // Without a buffer this call only reports the largest signature size; the second one signs and
  // sets len to the bytes really written, to which the string is then cut.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string HMACSign(std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest size, 32 bytes for SHA-256, so only that part of the larger buffer
  // is returned.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// PKCS #1 ("RSA PUBLIC KEY" / "RSA PRIVATE KEY") text of a key.
std::string TypeSpecificPEM(EVP_PKEY* key, int selection) {
  unsigned char* data = nullptr;
  std::size_t len = 0;
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
  // The encoder allocates the buffer and leaves it to the caller, so the text is copied before
  // OPENSSL_free.
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// service reads it.
void Write(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class RS256Test : public ::testing::Test {
 protected:
  // Key generation is the slow part: one pair of pairs for the suite.
  static void SetUpTestSuite() {
    // The process id keeps test programs that run side by side apart; leftovers under a reused id
    // are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("rs256-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(GenerateKeyPairIfMissing(Path("pub.pem"), Path("priv.pem")));
    ASSERT_TRUE(GenerateKeyPairIfMissing(Path("other_pub.pem"), Path("other_priv.pem")));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // The signing keys come from the same files as the service's, so a token forged with key_
  // carries a signature that the service can verify.
  void SetUp() override {
    svc_ = NewRS256AuthService("sundrel", Path("pub.pem"), Path("priv.pem"));
    key_ = pem::ParsePrivateKey(vask::files::ReadFileLimited(Path("priv.pem"), 1 << 20));
    other_key_ = pem::ParsePrivateKey(vask::files::ReadFileLimited(Path("other_priv.pem"), 1 << 20));
  }

  static std::string Path(const char* name) { return (dir_ / name).string(); }

  // "<header>.<claims>" of a token with the given algorithm.
  static std::string Input(std::string_view alg, const json& claims) {
    return B64(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + B64(claims.dump());
  }
  // Signs exactly the text that ends up before the last dot. `alg` only labels the token while
  // `md` does the hashing, so the two must agree for a valid token.
  std::string Forge(std::string_view alg, const json& claims, EVP_PKEY* key, const EVP_MD* md) const {
    const auto input = Input(alg, claims);
    return input + "." + B64(RSASign(key, md, input));
  }

  // The code and text of CheckToken's refusal, or "" for an accepted token.
  std::pair<std::string, std::string> Refusal(const std::string& token) const {
    // An accepted token gives an empty text, which matches no row of the refusal table, so a wrong
    // acceptance fails there too. Exceptions of other types pass through and fail the test.
    try {
      svc_->CheckToken(token);
      return {"", ""};
    } catch (const vask::errors::Error& e) {
      return {e.code(), e.what()};
    }
  }

  // Static because the suite's set-up fills it before any fixture object exists.
  static inline std::filesystem::path dir_;
  std::shared_ptr<Service> svc_;
  pem::Key key_, other_key_;
};

TEST_F(RS256Test, CreatedTokenHasTheStandardClaimsOverlaidByTheCallers) {
  const auto token = svc_->CreateToken("FileSharing", 1h, {{"token", "abc"}, {"iss", "someone"}});
  const json claims = svc_->CheckToken(token);
  EXPECT_EQ(claims.at("sub"), "FileSharing");
  // The caller's "iss" replaces the service's own "sundrel".
  EXPECT_EQ(claims.at("iss"), "someone");
  EXPECT_EQ(claims.at("token"), "abc");
  EXPECT_EQ(claims.at("iat"), claims.at("nbf"));
  EXPECT_EQ(claims.at("exp").get<std::int64_t>(), claims.at("iat").get<std::int64_t>() + 3600);
  // Two seconds of slack cover the time between signing and this reading of the clock.
  EXPECT_LE(std::abs(claims.at("iat").get<std::int64_t>() - Now()), 2);
  const auto jti = claims.at("jti").get<std::string>();
  // UUID text is 8-4-4-4-12 hex digits with hyphens, 36 characters; index 14 (8 + 1 + 4 + 1) holds
  // the version digit, 4 for a random one.
  ASSERT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4');
  EXPECT_NE(svc_->CheckToken(svc_->CreateToken("FileSharing", 1h, nullptr)).at("jti"), jti);

  std::string header = token.substr(0, token.find('.'));
  // Pads to a multiple of four: a length of 38 gets 2 characters. The outer % 4 turns the 4 of an
  // already complete length, such as the 36 of this header, into 0.
  header.append((4 - header.size() % 4) % 4, '=');
  const auto parsed_header = json::parse(*vask::encoding::Base64Decode(header, vask::encoding::Base64Alphabet::kURLSafe));
  EXPECT_EQ(parsed_header, (json{{"alg", "RS256"}, {"typ", "JWT"}}));
}

TEST_F(RS256Test, CheckRefusesEveryTokenItDidNotSignOrThatIsOutOfTime) {
  // Good for ten more minutes, so the rows built on it can fail only for their method or
  // signature.
  const json ok = {{"sub", "FileSharing"}, {"exp", Now() + 600}};
  const auto good = svc_->CreateToken("FileSharing", 10min, nullptr);
  std::string tampered = good;
  {
    // Another claims segment under the original signature.
    const auto a = tampered.find('.'), b = tampered.rfind('.');
    // Replaces what lies between the first and the last dot; the header and signature stay, so the
    // signature no longer fits the text.
    tampered.replace(a + 1, b - a - 1, B64(json{{"sub", "FileSharing"}, {"admin", true}}.dump()));
  }
  // The text of the public key file serves as the HMAC secret in the HS256 row.
  const std::string public_pem = vask::files::ReadFileLimited(Path("pub.pem"), 1 << 20);
  // The PS256 row carries a PKCS #1 v1.5 signature, yet the expected text names the method: "alg"
  // is judged before the signature. RS512 is an accepted method, so its row, signed over a SHA-256
  // digest, gets as far as the signature. The expiry row lies one second in the past, which leaves
  // no room for leeway, and is the only one with the expired code.
  struct Case {
    const char* name;
    std::string token;
    std::string_view code;
    std::string text;
  } cases[] = {
      {"another key", Forge("RS256", ok, other_key_.get(), EVP_sha256()), kErrInvalidToken,
       "invalid token: token signature is invalid"},
      {"tampered claims", tampered, kErrInvalidToken, "invalid token: token signature is invalid"},
      {"alg none", Input("none", ok) + ".", kErrInvalidToken, "invalid token: unexpected signing method: none"},
      {"HS256 keyed with the public key", Input("HS256", ok) + "." + B64(HMACSign(public_pem, Input("HS256", ok))),
       kErrInvalidToken, "invalid token: unexpected signing method: HS256"},
      {"PS256", Input("PS256", ok) + "." + B64(RSASign(key_.get(), EVP_sha256(), Input("PS256", ok))),
       kErrInvalidToken, "invalid token: unexpected signing method: PS256"},
      {"alg mislabelled", Input("RS512", ok) + "." + B64(RSASign(key_.get(), EVP_sha256(), Input("RS512", ok))),
       kErrInvalidToken, "invalid token: token signature is invalid"},
      {"expired a second ago", Forge("RS256", {{"exp", Now() - 1}}, key_.get(), EVP_sha256()), kErrTokenExpired,
       "token expired"},
      {"not yet valid", Forge("RS256", {{"nbf", Now() + 60}, {"exp", Now() + 600}}, key_.get(), EVP_sha256()),
       kErrInvalidToken, "invalid token: token has invalid claims: token is not valid yet"},
      {"exp not a number", Forge("RS256", {{"exp", "tomorrow"}}, key_.get(), EVP_sha256()), kErrInvalidToken,
       "invalid token: token has invalid claims: exp is invalid"},
      {"two segments", good.substr(0, good.rfind('.')), kErrInvalidToken,
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x", kErrInvalidToken,
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"header not base64", "%%%." + good.substr(good.find('.') + 1), kErrInvalidToken,
       "invalid token: token is malformed: could not decode header"},
      {"claims not an object", Forge("RS256", json::array({1, 2}), key_.get(), EVP_sha256()), kErrInvalidToken,
       "invalid token: token is malformed: could not decode claims"},
      {"empty", "", kErrInvalidToken, "invalid token: token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    const auto [code, text] = Refusal(c.token);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_F(RS256Test, OtherRSAMethodsOfTheSameKeyAreAccepted) {
  const json claims = {{"sub", "FileUpload"}, {"rsrc", "/a"}, {"exp", Now() + 60}};
  // Label and digest change together here, so each signature is valid for the method it names.
  for (auto [alg, md] : {std::pair{"RS256", EVP_sha256()}, {"RS384", EVP_sha384()}, {"RS512", EVP_sha512()}}) {
    // The whole object is compared, so the service may neither add nor drop a claim.
    EXPECT_EQ(svc_->CheckToken(Forge(alg, claims, key_.get(), md)), claims) << alg;
  }
  // No time claims at all: nothing to check but the signature.
  EXPECT_EQ(svc_->CheckToken(Forge("RS256", {{"a", 1}}, key_.get(), EVP_sha256())), (json{{"a", 1}}));
}

TEST_F(RS256Test, CreateNeedsASubjectAndTheServiceAnIssuer) {
  try {
    svc_->CreateToken("", 1h, nullptr);
    // FAIL returns from the test, so the issuer half runs only when the empty subject was refused.
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrMissingSubject);
  }
  try {
    // Both key files are valid, which leaves the empty issuer as the one thing to refuse.
    NewRS256AuthService("", Path("pub.pem"), Path("priv.pem"));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrMissingIssuer);
  }
}

TEST_F(RS256Test, ParseReadsClaimsWithoutCheckingAndRefusesNonTokens) {
  const json claims = {{"sub", "x"}, {"exp", Now() - 100}};
  // Signed by the other key and expired 100 seconds ago, yet the claims come back: neither is
  // looked at.
  EXPECT_EQ(svc_->ParseToken(Forge("RS256", claims, other_key_.get(), EVP_sha256())), claims);
  EXPECT_EQ(svc_->ParseToken("a.b"), std::nullopt);
  EXPECT_EQ(svc_->ParseToken("e30.e30.x"), std::nullopt);  // {} header: no "alg"
  EXPECT_EQ(svc_->ParseToken(B64(R"({"alg":"RS256"})") + ".bm90IGpzb24.x"), std::nullopt);
}

TEST_F(RS256Test, KeyFilesAreReadInOrderAndMustHoldUnencryptedRSAKeys) {
  const std::string pub = Path("pub.pem"), priv = Path("priv.pem");
  // Framed as PEM and readable as a file, so the refusal must come from the parsing step.
  Write(dir_ / "garbage.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  {
    // Elliptic-curve keys are well-formed but of the wrong kind: they show that the key type is
    // tested, not just the encoding.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    Write(dir_ / "ec_pub.pem", pem::PublicKeyText(ec));
    Write(dir_ / "ec_priv.pem", pem::PrivateKeyText(ec));
    EVP_PKEY_free(ec);
    // The private key sealed under a passphrase.
    BIO* bio = BIO_new(BIO_s_mem());
    // The 2 is the passphrase length; with the passphrase passed in, no callback is needed.
    PEM_write_bio_PrivateKey(bio, key_.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>("pw"), 2,
                             nullptr, nullptr);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the file must be written before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    Write(dir_ / "sealed.pem", std::string_view(data, static_cast<std::size_t>(len)));
    BIO_free(bio);
  }
  // Each row has one bad file beside a good one, so the prefix tells which step refused it. The
  // row with `pub` twice offers a public key where a private one is needed.
  struct Case {
    std::string pub, priv, prefix;
  } cases[] = {
      {Path("missing.pem"), priv, "failed to read public key file: "},
      {Path("garbage.pem"), priv, "failed to parse public key: "},
      {Path("ec_pub.pem"), priv, "failed to parse public key: "},
      {pub, Path("missing.pem"), "failed to read private key file: "},
      {pub, pub, "failed to parse private key: "},
      {pub, Path("ec_priv.pem"), "failed to parse private key: "},
      {pub, Path("sealed.pem"), "failed to parse private key: "},
  };
  for (const auto& c : cases) {
    try {
      NewRS256AuthService("sundrel", c.pub, c.priv);
      ADD_FAILURE() << c.prefix;
    } catch (const vask::errors::Error& e) {
      // rfind from position 0 matches only at the start of the text. What follows the prefix
      // depends on the cause and is not compared.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}

TEST_F(RS256Test, PKCS1KeyFilesWork) {
  Write(dir_ / "pkcs1_pub.pem", TypeSpecificPEM(key_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY));
  // A PKCS #1 private key holds the public numbers too, hence the whole pair is selected.
  Write(dir_ / "pkcs1_priv.pem", TypeSpecificPEM(key_.get(), OSSL_KEYMGMT_SELECT_KEYPAIR));
  // Makes sure the encoder really wrote PKCS #1: a SubjectPublicKeyInfo file says "PUBLIC KEY"
  // without "RSA".
  ASSERT_NE(vask::files::ReadFileLimited(Path("pkcs1_pub.pem"), 1 << 20).find("RSA PUBLIC KEY"), std::string::npos);
  auto pkcs1 = NewRS256AuthService("sundrel", Path("pkcs1_pub.pem"), Path("pkcs1_priv.pem"));
  // Crossing the services tests both files: this line pairs the PKCS #1 private key with the usual
  // public key, the next one the usual private key with the PKCS #1 public key.
  EXPECT_EQ(svc_->CheckToken(pkcs1->CreateToken("s", 1min, {{"a", 1}})).at("a"), 1);
  EXPECT_EQ(pkcs1->CheckToken(svc_->CreateToken("s", 1min, {{"a", 2}})).at("a"), 2);
}

}  // namespace
}  // namespace sundrel::auth
