// A share link's token as the console core sees it end: the program deletes
// the link and revokes its token, and platformd's console core stand-in
// lists the revocation on its control API.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/share_link_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class ShareLinkRevocationWiringTest : public testing::WiringDrivesTest {
 protected:
  model::FileSharing Link(const std::string& name) {
    return testing::NewPublicLink(*s_, owner_, Personal("olga", "/" + name), name);
  }
  std::vector<std::string> Revoked() {
    return control().Call("GET", "/ncore/revocations").at("revoked").get<std::vector<std::string>>();
  }
};

TEST_F(ShareLinkRevocationWiringTest, ADeletedLinksTokenIsListedAsRevokedAndAKeptOneIsNot) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const model::FileSharing gone = Link("gone.txt");
  const model::FileSharing kept = Link("kept.txt");
  ASSERT_NE(gone.token, kept.token);
  EXPECT_TRUE(Revoked().empty());

  s_->file_sharing->DeleteFileSharing(owner_, {}, gone.id);
  ASSERT_TRUE(Eventually([&] { return !Revoked().empty(); }, 30s)) << Logs();
  EXPECT_EQ(Revoked(), std::vector<std::string>{gone.token});
}

}  // namespace
}  // namespace sundrel::cmd
