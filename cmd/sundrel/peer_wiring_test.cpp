// The peer consoles' exchange as the start-up builds it: direct messages
// reach its handlers through the cloud API's listener, and its requests go
// out through the cloud API to the sandbox console core's peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/kelvo_comm.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/cloudapi/manager.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

// Wires only the network, remote backup, HTTP API and cloud direct-message steps on the platformd
// fixture, then exercises the peer exchange in both directions. An incoming message is handed to
// the cloud manager's RequestDM and its reply is checked. Outgoing requests go through
// PeerConsoles() while control() puts a peer into the sandbox and later removes it.
class PeerWiringTest : public testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override { return {{"remoteBackup", {{"allowLoopbackHostsForTests", true}}}}; }
};

TEST_F(PeerWiringTest, MessagesReachTheHandlersAndRequestsReachThePeer) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireNetwork(*app_, s_->network);
  s_->remote_backup = WireRemoteBackupAsStartUp();
  ASSERT_TRUE(s_->remote_backup);
  s_->http_api = std::make_unique<HTTPAPIFamily>();
  s_->http_api->BuildCloudAPI(*app_, s_->late_cloud_api);
  auto cloud = std::dynamic_pointer_cast<orvane::internal::cloudapi::Manager>(s_->http_api->SharedCloudAPI());
  ASSERT_NE(cloud, nullptr);
  // Comes last because it takes the HTTP API and remote backup families built above.
  WireCloudDM(*app_, s_->http_api.get(), s_->remote_backup.get());

  const json ask{{"UserSsoID", "sso-x"},
                 {"Type", "remote-backup:username"},
                 {"Data", {{"UserID", "00000000-0000-4000-8000-00000000dead"}}}};
  auto [status, text, error] = cloud->RequestDM(vask::ctx::Background(), ask.dump());
  // A handler's failure travels inside the reply: the exchange itself still gives 200 and no
  // error, and the unknown user shows only in Error.Msg.
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(error);
  EXPECT_EQ(json::parse(text)["Error"]["Msg"], "failed to get user: record not found");

  json peer = json::object();
  control().Call("PUT", "/ncore/peer", &peer);
  const auto cred = s_->remote_backup->PeerConsoles().GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-x");
  EXPECT_EQ(cred.user, "peer-shadow");
  EXPECT_TRUE(cred.is_shadow_user);
  EXPECT_EQ(cred.interfaces.size(), 3u);
  const auto list = s_->remote_backup->PeerConsoles().GetKelvoList(vask::ctx::Background(), "sso-x");
  // Fatal, since list[0] is read next.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "peer-1");
  // With the peer gone the same call must return an empty list, so an answer remembered from the
  // first call would fail here.
  control().Call("DELETE", "/ncore/peer", nullptr);
  EXPECT_TRUE(s_->remote_backup->PeerConsoles().GetKelvoList(vask::ctx::Background(), "sso-x").empty());
}

}  // namespace
}  // namespace sundrel::cmd
