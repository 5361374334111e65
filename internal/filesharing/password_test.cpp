/*
 * Checks the password text and its two kinds of refusal, then the limit on attempts. The hash
 * parameters are process-wide, so each PasswordTest first sets them again, whatever the test
 * before it left. The window test gives the guard a clock that moves only when t is changed, so it
 * never has to wait.
 */
#include "internal/filesharing/password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/filesharing/attempt_guard.h"
#include "vask/errors/error.h"

namespace sundrel::filesharing {
namespace {

using namespace std::chrono_literals;

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParseHashParams(nlohmann::json::parse(
        R"({"hashParameters":{"saltLength":16,"time":1,"memory":8192,"threads":2,"keyLength":32}})"));
  }
  // An empty string stands for a match, so a match and both refusals can be compared as text.
  static std::string CodeOf(std::string_view password, std::string_view hash) {
    try {
      Verify(password, hash);
      return "";
    } catch (const vask::errors::Error& e) {
      return e.code();
    }
  }
};

TEST_F(PasswordTest, HashTextIsSaltColonKeyAndEachHashDiffers) {
  const auto a = Hash("s3cret"), b = Hash("s3cret");
  // 16 salt bytes give 32 digits and 32 key bytes give 64, so the colon is at index 32.
  EXPECT_EQ(a.size(), 32u + 1 + 64);
  EXPECT_EQ(a[32], ':');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef:"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(CodeOf("s3cret", a), "");
  EXPECT_EQ(CodeOf("s3cret", b), "");
}

TEST_F(PasswordTest, WrongPasswordsAndMalformedTextsAreToldApart) {
  const auto h = Hash("s3cret");
  try {
    Verify("other", h);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "password challenge failed");
    EXPECT_TRUE(e.Has(kErrChallengeFailed));
  }
  const std::string salt = h.substr(0, 32), key = h.substr(33);
  // In turn: no colon, a second colon, a key one digit short, a salt one byte short, a key one
  // byte too long, and a salt of the right length that is not hex.
  for (const std::string& bad : {salt + key, h + ":", salt + ":" + key.substr(1), salt.substr(2) + ":" + key,
                                 salt + ":" + key + "00", "zz" + salt.substr(2) + ":" + key}) {
    EXPECT_EQ(CodeOf("s3cret", bad), kErrBadHashFormat) << bad;
  }
  // Other parameters: the stored text no longer matches their lengths.
  ParseHashParams(nlohmann::json::parse(R"({"hashParameters":{"saltLength":8,"time":1,"memory":8192,"threads":1,"keyLength":32}})"));
  // An 8-byte salt needs 16 digits, and the stored text has 32.
  EXPECT_EQ(CodeOf("s3cret", h), kErrBadHashFormat);
}

TEST_F(PasswordTest, MissingOrZeroParametersKeepTheBuiltInOnes) {
  struct Case {
    const char* name;
    const char* section;
    std::vector<std::string> kept;
  };
  // The expected names stand in the order in which ParseHashParams reads the keys, since the lists
  // are compared element by element.
  for (const Case& c : {Case{"no section", "{}", {"saltLength", "time", "memory", "threads", "keyLength"}},
                        Case{"zero key length", R"({"hashParameters":{"saltLength":8,"time":1,"memory":8192,"threads":1,"keyLength":0}})",
                             {"keyLength"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseHashParams(nlohmann::json::parse(c.section)), c.kept);
    EXPECT_NE(CurrentHashParams().key_length, 0u);
    const auto h = Hash("s3cret");
    EXPECT_EQ(CodeOf("s3cret", h), "");
    EXPECT_EQ(CodeOf("wrong", h), kErrChallengeFailed);
  }
}

TEST(AttemptGuardTest, CountsPerLinkAndAddressWithinTheWindow) {
  auto t = std::chrono::steady_clock::time_point() + 1h;
  AttemptGuard guard(5, 10min, [&] { return t; });
  // With a maximum of 5 the fourth attempt still passes and the fifth is refused.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(guard.Allow("link", "10.0.0.1")) << i;
    t += 10s;
  }
  EXPECT_FALSE(guard.Allow("link", "10.0.0.1"));
  EXPECT_TRUE(guard.Allow("link", "10.0.0.2"));
  EXPECT_TRUE(guard.Allow("other", "10.0.0.1"));
  t += 11min;
  EXPECT_TRUE(guard.Allow("link", "10.0.0.1"));

  // A success resets only that address.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(guard.Allow("link", "10.0.0.2"));
  // The address ending in .2 has used its four attempts, the one ending in .1 a single one since
  // the window passed. Clearing the latter gives it four again and leaves the former at its limit.
  guard.CleanUpByRequestIP("link", "10.0.0.1");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(guard.Allow("link", "10.0.0.1"));
  EXPECT_FALSE(guard.Allow("link", "10.0.0.2"));

  guard.CleanUpByToken("link");
  EXPECT_TRUE(guard.Allow("link", "10.0.0.2"));
  // Idle longer than the window: forgotten.
  for (int i = 0; i < 3; ++i) guard.Allow("idle", "a");
  // The three attempts above and the four below would together exceed the limit, so the four pass
  // only if the old ones no longer count.
  t += 11min;
  guard.CleanUp();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(guard.Allow("idle", "a"));
  guard.CleanUpAll();
  EXPECT_EQ(guard.MaxAttempts(), 5);
}

TEST(AttemptGuardTest, FewerThanTwoAttemptsAreTakenAsTwo) {
  for (int max : {1, 0, -4}) {
    AttemptGuard guard(max, 10min);
    // The attempt that reaches the maximum is refused, so a maximum of 1 would refuse even the
    // first; 2 lets one through.
    EXPECT_EQ(guard.MaxAttempts(), 2);
    EXPECT_TRUE(guard.Allow("link", "a")) << max;
    EXPECT_FALSE(guard.Allow("link", "a")) << max;
  }
}

}  // namespace
}  // namespace sundrel::filesharing
