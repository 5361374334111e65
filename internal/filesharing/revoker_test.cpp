#include "internal/filesharing/revoker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pkg/auth/fingerprint.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filesharing {
namespace {

class RecordingTokens final : public SharedTokens {
 public:
  std::string Create(const orvane::sharedtoken::Config&) override { return "t"; }
  void Revoke(const std::string& token) override {
    std::lock_guard lock(mu);
    if (token.starts_with("bad")) throw vask::errors::Unavailable("console busy");
    revoked.insert(token);
  }
  std::mutex mu;
  std::set<std::string> revoked;
};

TEST(SharedTokenRevokerTest, HandleRevokesEveryTokenAndNamesFailuresByFingerprint) {
  vask::logger::testing::LogCapture log;
  auto tokens = std::make_shared<RecordingTokens>();
  SharedTokenRevoker revoker(tokens, nullptr, log.Logger());
  std::vector<std::string> list;
  for (int i = 0; i < 37; ++i) list.push_back("ok-" + std::to_string(i));
  list.push_back("bad-secret-token");
  revoker.Handle(list);
  EXPECT_EQ(tokens->revoked.size(), 37u);
  EXPECT_TRUE(log.Contains("revoke shared token '" + auth::TokenFingerprint("bad-secret-token") + "' failed"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("bad-secret-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace sundrel::filesharing
