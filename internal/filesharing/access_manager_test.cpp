/*
 * Tests issuing, renewing, validating and rate limiting with real RSA key files and a link store
 * in memory. The fixture's own token service uses the manager's key files, so a test can open the
 * manager's tokens and sign odd ones that the manager must judge. Two clocks are in play: the
 * limiter follows now_, which tests move by hand, while token expiry and link times follow the
 * system clock. FakeLinks also calls the delete hooks, through which the manager drops its
 * buckets.
 */
#include "internal/filesharing/access_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/filesharing/password.h"
#include "pkg/auth/fingerprint.h"
#include "pkg/auth/key_files.h"
#include "pkg/auth/rs256.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filesharing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

// Seconds since 1970, the unit of a JWT's "exp" and "iat"; "updatedAt" is in milliseconds.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::int64_t Millis(model::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// JWT segments are URL-safe Base64 without padding, so the trailing "=" signs are cut off.
std::string B64(std::string_view data) {
  auto out = vask::encoding::Base64Encode(data, vask::encoding::Base64Alphabet::kURLSafe);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The share-link manager's guest checks, kept to what the tokens rely on:
// not-found, the password, the access limit (each counted access moves
// updated_at) and the caller's extra checks.
class FakeLinks : public LinkAccess {
 public:
  // Adding a token again replaces its link under a new id. The reference returned is to the stored
  // link and stays good until that link is erased, since std::map does not move its elements.
  model::FileSharing& Add(std::string token, std::string password = "", std::int64_t access_limit = 0) {
    model::FileSharing link;
    link.id = model::Uuid::NewRandom();
    link.token = token;
    link.type = std::string(model::kFileSharingTypePublic);
    link.password = password.empty() ? "" : Hash(password);
    link.access_limit = access_limit;
    // Lies an hour back, so a counted access, which sets the time to now, is a clear change.
    link.updated_at = std::chrono::system_clock::now() - 1h;
    return links_[token] = link;
  }
  // An owner's update of the link.
  void Touch(const std::string& token) { links_.at(token).updated_at += 1s; }
  void Delete(const std::string& token) {
    // Copied before the erase, because the hooks still need the link afterwards.
    const auto link = links_.at(token);
    links_.erase(token);
    delete_hooks_.Call(link);
  }
  void DeleteAll() {
    links_.clear();
    delete_all_hooks_.Call();
  }
  // Gives the stored link itself: a test can set its expiry or revocation without moving
  // updated_at, which Touch does.
  model::FileSharing& At(const std::string& token) { return links_.at(token); }
  std::string LinkIDByToken(const std::string& token) override {
    auto it = links_.find(token);
    return it == links_.end() ? "" : it->second.id.String();
  }
  // Counts accesses that passed each check; refused ones leave it alone.
  int accesses = 0;

  std::shared_ptr<model::FileSharing> VerifyAndAccess(const std::string& token, const Challenge& challenge,
                                                      const std::vector<AccessCheckFunc>& checks) override {
    return Check(token, &challenge, checks);
  }
  std::shared_ptr<model::FileSharing> Access(const std::string& token,
                                             const std::vector<AccessCheckFunc>& checks) override {
    return Check(token, nullptr, checks);
  }
  model::FileSharingWithResource GetFileSharingPublic(const std::string& token, const std::string&, bool) override {
    model::FileSharingWithResource out;
    // Hands out a copy, so later changes in the store do not reach a result already returned.
    out.file_sharing = std::make_shared<model::FileSharing>(Find(token));
    return out;
  }
  vask::observer::hooks::Handle AddDeleteHook(std::function<void(const model::FileSharing&)> hook) override {
    return delete_hooks_.Add(std::move(hook));
  }
  vask::observer::hooks::Handle AddDeleteAllHook(std::function<void()> hook) override {
    return delete_all_hooks_.Add(std::move(hook));
  }

 private:
  model::FileSharing& Find(const std::string& token) {
    auto it = links_.find(token);
    if (it == links_.end()) throw Error(Kind::kNotFound, std::string(kErrFileSharingNotFound), std::string(kErrFileSharingNotFound));
    return it->second;
  }
  // The order matters: limit, password and extra checks come before the count, so a refusal
  // neither uses up an access nor moves updated_at. A null challenge, as in a renewal, skips the
  // password.
  std::shared_ptr<model::FileSharing> Check(const std::string& token, const Challenge* challenge,
                                            const std::vector<AccessCheckFunc>& checks) {
    auto& link = Find(token);
    if (link.BeyondAccessLimit()) throw Error(Kind::kForbidden, "access limit reached", "access limit reached");
    if (challenge != nullptr && link.HasPassword()) Verify(challenge->password, link.password);
    for (const auto& check : checks) {
      if (!check(link)) throw Error(Kind::kForbidden, std::string(kErrAccessCheckFailed), std::string(kErrAccessCheckFailed));
    }
    ++accesses;
    // Only links with a limit change on access; on others earlier tokens stay valid after a new
    // issue. The step of at least 10 ms is well beyond the one millisecond that validation
    // tolerates.
    if (link.HasAccessLimit()) {
      ++link.accessed_times;
      // Two counts within a millisecond would look like no change at all.
      link.updated_at = std::max(std::chrono::system_clock::now(), link.updated_at + 10ms);
    }
    // Copied after counting, so the token is signed with the time that validation will find.
    return std::make_shared<model::FileSharing>(link);
  }

  std::map<std::string, model::FileSharing> links_;
  vask::observer::hooks::List<void(const model::FileSharing&)> delete_hooks_;
  vask::observer::hooks::List<void()> delete_all_hooks_;
};

class AccessManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running side by side out of each other's keys.
    dir_ = std::filesystem::temp_directory_path() / ("access-manager-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    // This pair serves only to sign a token with a foreign key. The manager makes pub.pem and
    // priv.pem itself when the first test builds it.
    ASSERT_TRUE(auth::GenerateKeyPairIfMissing(Path("other_pub.pem"), Path("other_priv.pem")));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Path(const char* name) { return (dir_ / name).string(); }

  void SetUp() override {
    // Sets the hashing parameters before any test adds a link with a password.
    ParseHashParams(json::parse(R"({"hashParameters":{"saltLength":16,"time":1,"memory":8192,"threads":1,"keyLength":32}})"));
    links_ = std::make_shared<FakeLinks>();
    links_->Add("link-a-token");
    links_->Add("link-b-token");
    // A bucket of 100 keeps the limiter out of the way of tests that are not about it.
    Build(R"({"rate": {"every": "1s", "bucket": 100}})");
  }

  // The manager over the suite's key files and the given section keys.
  void Build(const std::string& extra) {
    json section = {{"expiration", "1h"}, {"longExpiration", "720h"}, {"publicKey", Path("pub.pem")},
                    {"privateKey", Path("priv.pem")}};
    section.update(json::parse(extra));
    // The lambda reads now_ at each call, so moving it affects a manager already built.
    manager_ = AccessManager::New(vask::config::Section("fileSharing.accessToken", section), log_.Logger(), links_,
                                  {.now = [this] { return now_; }});
    // Comes after New, which creates the key files on the first run.
    jwt_ = auth::NewRS256AuthService("sundrel", Path("pub.pem"), Path("priv.pem"));
  }

  // Returns the error's code, or "" when nothing was thrown. Another type of exception passes
  // through and fails the test.
  static std::string CodeOf(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const Error& e) {
      return e.code();
    }
  }
  std::string ValidateCode(const std::string& link_token, const std::string& jwt) {
    return CodeOf([&] { manager_->Validate(link_token, jwt); });
  }
  std::string IssueCode(const std::string& link_token, const std::string& password = "") {
    return CodeOf([&] { manager_->Issue(link_token, "", password, false); });
  }

  static inline std::filesystem::path dir_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<FakeLinks> links_;
  std::unique_ptr<AccessManager> manager_;
  std::shared_ptr<auth::Service> jwt_;
  // Starts well past the clock's zero, where the limiter's last sweep begins, so the first request
  // already finds a sweep due.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
};

TEST_F(AccessManagerTest, AnIssuedTokenNamesTheLinkAndItsLastChangeAndValidates) {
  const auto& link = links_->At("link-a-token");
  const auto jwt = manager_->Issue("link-a-token", "", "", false);
  const json claims = jwt_->CheckToken(jwt);
  EXPECT_EQ(claims.at("sub"), "FileSharing");
  EXPECT_EQ(claims.at("iss"), "sundrel");
  EXPECT_EQ(claims.at("token"), "link-a-token");
  // Holds because this link has no access limit, so issuing left updated_at alone.
  EXPECT_EQ(claims.at("updatedAt"), Millis(link.updated_at));
  EXPECT_EQ(claims.at("exp").get<std::int64_t>() - claims.at("iat").get<std::int64_t>(), 3600);
  EXPECT_EQ(ValidateCode("link-a-token", jwt), "");

  // Remembering takes the long lifetime, 720 h or 2592000 s, against 3600 s above.
  const json remembered = jwt_->CheckToken(manager_->Issue("link-a-token", "", "", true));
  EXPECT_EQ(remembered.at("exp").get<std::int64_t>() - remembered.at("iat").get<std::int64_t>(), 720 * 3600);
}

TEST_F(AccessManagerTest, ValidateRefusesEveryTokenNotIssuedForThisLinkAsItIsNow) {
  const auto good = manager_->Issue("link-a-token", "", "", false);
  const auto of_b = manager_->Issue("link-b-token", "", "", false);
  const auto updated = Millis(links_->At("link-a-token").updated_at);
  const json claims = {{"token", "link-a-token"}, {"updatedAt", updated}};
  auto other_key = auth::NewRS256AuthService("sundrel", Path("other_pub.pem"), Path("other_priv.pem"));
  std::string tampered = good;
  // Flips the lowest bit of the payload's fifth character, so the signature no longer fits the
  // content.
  tampered[tampered.find('.') + 5] ^= 1;
  // Right claims, but the header declares no signature, and the case below leaves that segment
  // empty.
  const std::string unsigned_input = B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(claims.dump());
  // Claims to be signed with a shared secret, for which the text of the public key is used. A
  // checker that took the algorithm from the header would accept it.
  const std::string hmac_input = B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(claims.dump());
  std::string public_pem;
  {
    std::ifstream in(Path("pub.pem"));
    public_pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), public_pem.data(), static_cast<int>(public_pem.size()),
       reinterpret_cast<const unsigned char*>(hmac_input.data()), hmac_input.size(), mac, &mac_len);

  // Apart from the first five and the last, the cases are correctly signed and differ only in
  // their claims, so the refusal must come from the manager's own checks.
  struct Case {
    const char* name;
    std::string jwt;
  } cases[] = {
      {"another key", other_key->CreateToken("FileSharing", 1h, claims)},
      {"expired", jwt_->CreateToken("FileSharing", 1h, {{"token", "link-a-token"}, {"updatedAt", updated}, {"exp", Now() - 1}})},
      {"tampered", tampered},
      {"alg none", unsigned_input + "."},
      {"HS256 keyed with the public key", hmac_input + "." + B64(std::string(reinterpret_cast<char*>(mac), mac_len))},
      {"another link's token", of_b},
      {"no updatedAt", jwt_->CreateToken("FileSharing", 1h, {{"token", "link-a-token"}})},
      {"updatedAt not a number", jwt_->CreateToken("FileSharing", 1h, {{"token", "link-a-token"}, {"updatedAt", "x"}})},
      {"updatedAt 2 ms off", jwt_->CreateToken("FileSharing", 1h, {{"token", "link-a-token"}, {"updatedAt", updated - 2}})},
      {"no token claim", jwt_->CreateToken("FileSharing", 1h, {{"updatedAt", updated}})},
      {"not a token", "abc"},
  };
  // One code for every case: the caller cannot tell which check failed.
  for (const auto& c : cases) EXPECT_EQ(ValidateCode("link-a-token", c.jwt), kErrInvalidAccessToken) << c.name;
  // The stored time has a part below the millisecond that the claim lacks, so one more millisecond
  // is still at most 1 ms away; the 2 ms case above is not.
  EXPECT_EQ(ValidateCode("link-a-token", jwt_->CreateToken("FileSharing", 1h, {{"token", "link-a-token"}, {"updatedAt", updated + 1}})), "");

  // The caller sees one code, but the log tells the missing claim from the one of the wrong type.
  EXPECT_TRUE(log_.Contains("invalid claims: missing updatedAt"));
  EXPECT_TRUE(log_.Contains("invalid claims: invalid updatedAt"));
  // The mismatch names the two links by id; no token reaches the log.
  EXPECT_TRUE(log_.Contains(fmt::format("mismatched file-sharing link token: expected: link {}, received: link {}",
                                        links_->At("link-b-token").id.String(),
                                        links_->At("link-a-token").id.String())));
  // Searches everything logged so far for both link tokens and for the last segment of the good
  // token, its signature.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("link-a-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("link-b-token"), std::string::npos) << line;
    EXPECT_EQ(line.find(good.substr(good.rfind('.') + 1)), std::string::npos) << line;
  }

  // Any change of the link ends the tokens issued before it.
  links_->Touch("link-a-token");
  // Touch moves the time by a second, far beyond the tolerance, though signature and expiry are
  // still good.
  EXPECT_EQ(ValidateCode("link-a-token", good), kErrInvalidAccessToken);
  EXPECT_TRUE(log_.Contains("mismatched update timestamp"));
}

TEST_F(AccessManagerTest, AGoneExpiredOrRevokedLinkAnswersNotFound) {
  const auto jwt = manager_->Issue("link-a-token", "", "", false);
  // Written straight into the stored link, so updated_at stays. That is why the same token is
  // valid again once the expiry lies ahead.
  links_->At("link-a-token").expires_at = std::chrono::system_clock::now() - 30s;
  EXPECT_EQ(ValidateCode("link-a-token", jwt), kErrFileSharingNotFound);
  links_->At("link-a-token").expires_at = std::chrono::system_clock::now() + 1h;
  EXPECT_EQ(ValidateCode("link-a-token", jwt), "");
  links_->At("link-a-token").revoked_at = std::chrono::system_clock::now();
  EXPECT_EQ(ValidateCode("link-a-token", jwt), kErrFileSharingNotFound);
  // Now the store itself throws not found, and Validate passes it on; the two cases before came
  // from Validate's own test of the link.
  links_->Delete("link-a-token");
  EXPECT_EQ(ValidateCode("link-a-token", jwt), kErrFileSharingNotFound);
}

TEST_F(AccessManagerTest, IssueReturnsTheManagersRefusalsUnchanged) {
  links_->Add("protected", "s3cret");
  // The password check's error comes out of Issue as it is, not as a token error.
  EXPECT_EQ(IssueCode("protected", "wrong"), kErrChallengeFailed);
  EXPECT_EQ(IssueCode("protected", "s3cret"), "");
  EXPECT_EQ(IssueCode("no-such-link"), kErrFileSharingNotFound);
}

TEST_F(AccessManagerTest, RenewalKeepsTheOldExpiryAndNeedsAnUnchangedLink) {
  // Two minutes differ from the manager's one hour, so a renewal that set a fresh lifetime would
  // be noticed.
  const auto old_exp = Now() + 120;
  const auto& link = links_->At("link-a-token");
  const auto old = jwt_->CreateToken("FileSharing", 1h,
                                     {{"token", "link-a-token"}, {"updatedAt", Millis(link.updated_at)}, {"exp", old_exp}});
  const auto renewed = manager_->IssueByAccessToken("link-a-token", old);
  EXPECT_EQ(jwt_->CheckToken(renewed).at("exp"), old_exp);
  EXPECT_EQ(ValidateCode("link-a-token", renewed), "");

  // Issued for link B, or before the link's last change: refused, not counted.
  const auto accesses = links_->accesses;
  // Stopped by the claims check, before the store is asked.
  EXPECT_EQ(CodeOf([&] { manager_->IssueByAccessToken("link-b-token", renewed); }), kErrInvalidAccessToken);
  links_->Touch("link-a-token");
  // Reaches the store, but the time comparison refuses it before the count.
  EXPECT_EQ(CodeOf([&] { manager_->IssueByAccessToken("link-a-token", renewed); }), kErrInvalidAccessToken);
  EXPECT_EQ(links_->accesses, accesses);
  EXPECT_TRUE(log_.Contains("file-sharing has been updated after the access token issued"));
}

// With a limit of 3, the issue, the renewal and the second issue use up the three accesses, and a
// fourth request is refused. Each count moves updated_at by at least 10 ms, which makes the token
// before it outdated.
TEST_F(AccessManagerTest, OnALimitedLinkEveryIssueAndRenewalEndsTheTokensBeforeIt) {
  links_->Add("limited", "", 3);
  const auto first = manager_->Issue("limited", "", "", false);
  const auto second = manager_->IssueByAccessToken("limited", first);
  EXPECT_EQ(ValidateCode("limited", first), kErrInvalidAccessToken);
  // The renewed token is valid because it was signed after its own access had been counted.
  EXPECT_EQ(ValidateCode("limited", second), "");
  EXPECT_EQ(jwt_->CheckToken(second).at("exp"), jwt_->CheckToken(first).at("exp"));
  manager_->Issue("limited", "", "", false);
  EXPECT_EQ(ValidateCode("limited", second), kErrInvalidAccessToken);
  EXPECT_EQ(IssueCode("limited"), "access limit reached");
  EXPECT_EQ(links_->At("limited").accessed_times, 3);
}

TEST_F(AccessManagerTest, TheBucketLimitsIssuesPerLinkAndRefills) {
  Build(R"({"rate": {"every": "1m", "bucket": 3}})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IssueCode("link-a-token"), "") << i;
  EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests);
  // "x" is no token at all, yet the answer is the rate limit: the bucket is asked before the token
  // is looked at.
  EXPECT_EQ(CodeOf([&] { manager_->IssueByAccessToken("link-a-token", "x"); }), kErrTooManyRequests);
  // Buckets are separate, so the empty one of link A does not hold back link B.
  EXPECT_EQ(IssueCode("link-b-token"), "");
  // 59 s give 59/60 of a token, too little for a request. The refused attempt keeps that fraction,
  // so one more second completes the token, and the request after it finds the bucket empty again.
  now_ += 59s;
  EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests);
  now_ += 1s;
  EXPECT_EQ(IssueCode("link-a-token"), "");
  EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests);
}

TEST_F(AccessManagerTest, NonPositiveIntervalTakesOneSecondAndAnEmptyBucketRefusesAll) {
  // The values are JSON source text: two duration strings and a bare number.
  for (const char* every : {R"("0s")", R"("-5s")", "0"}) {
    // Doubled braces are literal ones to fmt; the single pair takes the value.
    Build(fmt::format(R"({{"rate": {{"every": {}, "bucket": 3}}}})", every));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(IssueCode("link-a-token"), "") << every;
    EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests) << every;
    // One second gives back exactly one token, which shows the interval that was put in place.
    now_ += 1s;
    EXPECT_EQ(IssueCode("link-a-token"), "") << every;
  }
  EXPECT_TRUE(log_.Contains("rate.every is not positive, taking 1s"));

  Build(R"({"rate": {"every": "1s", "bucket": 0}})");
  EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests);
  // Waiting does not help when the capacity is 0.
  now_ += 1h;
  EXPECT_EQ(IssueCode("link-a-token"), kErrTooManyRequests);
  // Such a limiter refuses before it touches its map, so no bucket is left.
  EXPECT_EQ(manager_->Limiter().Size(), 0u);
}

TEST_F(AccessManagerTest, TheLimiterKeepsBucketsOnlyForLinksInUse) {
  Build(R"({"rate": {"every": "1s", "bucket": 2}})");
  // A fixed seed gives the same made-up tokens on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    // Each attempt first creates a bucket, and the not-found error removes it again; without that
    // removal the map would grow with every guess.
    EXPECT_EQ(IssueCode(fmt::format("{:016x}", rng())), kErrFileSharingNotFound);
  }
  EXPECT_EQ(manager_->Limiter().Size(), 0u);

  // A single deletion drops the link's bucket, a deletion of all every bucket.
  manager_->Issue("link-a-token", "", "", false);
  manager_->Issue("link-b-token", "", "", false);
  EXPECT_EQ(manager_->Limiter().Size(), 2u);
  links_->Delete("link-b-token");
  EXPECT_EQ(manager_->Limiter().Size(), 1u);
  // Goes through the second hook, which empties the map at once and is not called per link.
  links_->DeleteAll();
  EXPECT_EQ(manager_->Limiter().Size(), 0u);

  // A bucket idle long enough to be full again is dropped.
  links_->Add("link-a-token");
  links_->Add("link-b-token");
  manager_->Issue("link-a-token", "", "", false);
  // One of two tokens was spent, and a second would refill it. Two minutes also exceed the sweep
  // interval of one minute, so the next request sweeps.
  now_ += 2min;
  manager_->Issue("link-b-token", "", "", false);
  // The one bucket left is link B's: the sweep removed link A's before B's was added.
  EXPECT_EQ(manager_->Limiter().Size(), 1u);
}

TEST(AccessManagerKeysTest, FirstStartMakesThePrivateKeyAndUnusableKeysStopTheManager) {
  const auto dir = std::filesystem::temp_directory_path() / ("access-keys-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto links = std::make_shared<FakeLinks>();
  vask::logger::testing::LogCapture log;
  // The "keys" directory does not exist yet, so the first start has to create it along with the
  // files.
  const json section = {{"publicKey", (dir / "keys" / "pub.pem").string()},
                        {"privateKey", (dir / "keys" / "priv.pem").string()},
                        {"rate", {{"every", "1s"}, {"bucket", 1}}}};
  // The manager is destroyed at once; what counts is the key files it leaves behind.
  ASSERT_NE(AccessManager::New(vask::config::Section("fileSharing.accessToken", section), log.Logger(), links), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys" / "priv.pem").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Only the private key goes. With the public one still there, no new pair is made and start-up
  // fails, so keys already handed out are not silently replaced.
  std::filesystem::remove(dir / "keys" / "priv.pem");
  EXPECT_THROW(AccessManager::New(vask::config::Section("fileSharing.accessToken", section), log.Logger(), links),
               Error);
  EXPECT_TRUE(log.Contains("failed to create jwt auth service: failed to read private key file: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::filesharing
