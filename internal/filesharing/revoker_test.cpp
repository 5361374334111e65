/*
 * Checks the revoker against a fake console that counts attempts and fails on demand. One test
 * calls Handle directly without a stream and inspects the thrown error; the fixture tests go
 * through Revoke and a real stream in a temporary folder, so that redelivery is covered as well.
 * Since the stream works in the background, those tests first wait for a final state and only then
 * compare the counts.
 */
#include "internal/filesharing/revoker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "pkg/auth/fingerprint.h"
#include "platform/testing/eventually.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filesharing {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

// Tokens beginning with "bad" always fail; a token named in `fail_first`
// fails that many times before it is withdrawn.
class RecordingTokens final : public SharedTokens {
 public:
  std::string Create(const orvane::sharedtoken::Config&) override { return "t"; }
  // Runs on several worker threads at once, hence the lock. The attempt is counted before a
  // failure is decided, so Calls includes the failed ones.
  void Revoke(const std::string& token) override {
    std::lock_guard lock(mu);
    ++calls[token];
    if (token.starts_with("bad")) throw vask::errors::Unavailable("console busy");
    // Uses up one planned failure per call: with fail_first 1 the first call throws and the second
    // withdraws the token.
    if (auto it = fail_first.find(token); it != fail_first.end() && it->second > 0) {
      --it->second;
      throw vask::errors::Unavailable("console busy");
    }
    revoked.insert(token);
  }
  std::set<std::string> Revoked() {
    std::lock_guard lock(mu);
    return revoked;
  }
  int Calls(const std::string& token) {
    std::lock_guard lock(mu);
    // A token that was not tried yet gives 0, as the map inserts a zero entry for it.
    return calls[token];
  }
  std::mutex mu;
  std::map<std::string, int> fail_first;
  std::map<std::string, int> calls;
  std::set<std::string> revoked;
};

// Tokens("ok-", 2) gives the links link-ok-0 and link-ok-1 with the tokens ok-0 and ok-1.
std::vector<LinkToken> Tokens(const std::string& prefix, int n) {
  std::vector<LinkToken> out;
  for (int i = 0; i < n; ++i) out.push_back({"link-" + prefix + std::to_string(i), prefix + std::to_string(i)});
  return out;
}

TEST(SharedTokenRevokerTest, HandleRevokesEveryTokenAndFailsNamingTheLinksLeftStanding) {
  vask::logger::testing::LogCapture log;
  auto tokens = std::make_shared<RecordingTokens>();
  SharedTokenRevoker revoker(tokens, nullptr, log.Logger());
  // 37 good tokens and one bad one make the 38 in the expected message; the good ones must be
  // withdrawn despite the failure.
  auto list = Tokens("ok-", 37);
  list.push_back({"link-of-bad", "bad-secret-token"});
  try {
    revoker.Handle(list);
    // Handle returning normally lands here; without this line a missing exception would go
    // unnoticed.
    ADD_FAILURE() << "a token left standing must fail the message";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
    const std::string what = e.what();
    EXPECT_NE(what.find("revoke 1 of 38 shared token(s) failed: link link-of-bad (token '" +
                        auth::TokenFingerprint("bad-secret-token") + "')"),
              std::string::npos)
        << what;
    EXPECT_EQ(what.find("bad-secret-token"), std::string::npos) << what;
  }
  EXPECT_EQ(tokens->Revoked().size(), 37u);
  EXPECT_TRUE(log.Contains("revoke shared token '" + auth::TokenFingerprint("bad-secret-token") +
                           "' of link link-of-bad failed"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("bad-secret-token"), std::string::npos) << line;
}

class RevokerStreamTest : public ::testing::Test {
 protected:
  RevokerStreamTest() {
    // Process id and test name keep the folders of tests running at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("revoker-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    stream_ = zdstream::Stream::Open((dir_ / "stream").string(), log_.Logger());
  }
  ~RevokerStreamTest() override {
    // The stream is closed before the folder it was opened in is deleted.
    stream_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The leading 3 is the number of deliveries that the last test expects; the short times keep the
  // retries well inside the 10 s waits.
  static constexpr zdstream::Redelivery kQuick{3, std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
  vask::logger::testing::LogCapture log_;
  std::filesystem::path dir_;
  std::shared_ptr<zdstream::Stream> stream_;
  std::shared_ptr<RecordingTokens> tokens_ = std::make_shared<RecordingTokens>();
};

// A console hiccup on the first delivery must not leave a deleted link's
// token usable: the message comes again and the token is withdrawn, while
// the tokens the first delivery withdrew are not asked for twice.
TEST_F(RevokerStreamTest, AFailedRevocationIsDeliveredAgainUntilTheTokenIsWithdrawn) {
  // Set before the revoker exists, so no worker can be reading the map yet.
  tokens_->fail_first["flaky"] = 1;
  SharedTokenRevoker revoker(tokens_, stream_.get(), log_.Logger(), kQuick);
  auto list = Tokens("ok-", 5);
  list.push_back({"link-flaky", "flaky"});
  revoker.Revoke(vask::ctx::Background(), list);
  // Six are the five good tokens and the flaky one, which gets in only on the second delivery.
  // Once this holds, the counts below are final.
  ASSERT_TRUE(Eventually([&] { return tokens_->Revoked().size() == 6; }, 10s));
  EXPECT_EQ(tokens_->Calls("flaky"), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tokens_->Calls("ok-" + std::to_string(i)), 1);
  EXPECT_FALSE(log_.Contains("message dropped"));
}

// A token the console keeps refusing is given up after the last delivery,
// with an error that names the link.
TEST_F(RevokerStreamTest, AfterTheLastDeliveryTheFailureIsLoggedWithTheLinkId) {
  SharedTokenRevoker revoker(tokens_, stream_.get(), log_.Logger(), kQuick);
  revoker.Revoke(vask::ctx::Background(), {{"link-ok", "ok"}, {"link-7f3a", "bad-forever"}});
  // The drop notice comes after the last delivery, so the attempts can be counted exactly from
  // here on.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("message dropped after 3 deliveries"); }, 10s));
  EXPECT_EQ(tokens_->Calls("bad-forever"), 3);
  // One call over three deliveries: the token withdrawn in the first round is skipped in the other
  // two.
  EXPECT_EQ(tokens_->Calls("ok"), 1);
  bool named = false;
  for (const auto& line : log_.Lines()) {
    // All three parts must stand in the same line, so that the logged error itself names the link.
    if (line.starts_with("error:") && line.find("Handle incoming message failed") != std::string::npos &&
        line.find("link link-7f3a") != std::string::npos) {
      named = true;
    }
    EXPECT_EQ(line.find("bad-forever"), std::string::npos) << line;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace sundrel::filesharing
