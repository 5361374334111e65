// A share link's token as the console core sees it end: the program deletes
// the link and revokes its token, and platformd's console core stand-in
// lists the revocation on its control API. The share-link family takes its
// hooks back when it goes, though the links' manager stays with the routes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/share_link_testing.h"
#include "cmd/sundrel/sharing_family.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class ShareLinkRevocationWiringTest : public testing::WiringDrivesTest {
 protected:
  model::FileSharing Link(const std::string& name) {
    return testing::NewPublicLink(s_->sharing->Links(), owner_, Personal("olga", "/" + name), name);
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

  s_->sharing->Links().DeleteFileSharing(owner_, {}, gone.id);
  ASSERT_TRUE(Eventually([&] { return !Revoked().empty(); }, 30s)) << Logs();
  EXPECT_EQ(Revoked(), std::vector<std::string>{gone.token});
}

// A deleted link's failed password attempts are forgotten while the family
// lives; once it is gone the links kept by the routes call nothing of it,
// and nothing holds its expiry watcher.
TEST_F(ShareLinkRevocationWiringTest, TheFamilyTakesItsHooksBackWhenItGoes) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->sharing);
  const std::shared_ptr<sundrel::filesharing::Manager> links = s_->sharing->SharedLinks();
  const std::shared_ptr<sundrel::filesharing::AttemptGuard> guard = s_->sharing->SharedAttemptGuard();
  ASSERT_TRUE(links && guard);
  // All but the last allowed failure of the link's token.
  auto fail_almost_all = [&](const std::string& token) {
    for (int i = 1; i < guard->MaxAttempts(); ++i) ASSERT_TRUE(guard->Allow(token, "192.0.2.7"));
  };

  const model::FileSharing forgotten = Link("forgotten.txt");
  fail_almost_all(forgotten.token);
  links->DeleteFileSharing(owner_, {}, forgotten.id);
  EXPECT_TRUE(guard->Allow(forgotten.token, "192.0.2.7")) << "the deletion forgot the link's failures";

  const model::FileSharing kept = Link("kept.txt");
  fail_almost_all(kept.token);
  const auto watcher = s_->sharing->ExpireWatcherLifetime();
  s_->sharing.reset();
  EXPECT_TRUE(watcher.expired()) << "the pools' hook or the teardown still holds the expiry watcher";
  links->DeleteFileSharing(owner_, {}, kept.id);
  EXPECT_FALSE(guard->Allow(kept.token, "192.0.2.7")) << "a hook of the gone family still ran";
}

}  // namespace
}  // namespace sundrel::cmd
