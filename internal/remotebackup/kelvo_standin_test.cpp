// The requesting side end to end: the framework's cloud API over the
// console core stand-in, whose configured peer answers the credential
// request and appears in the console list.
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/kelvo_comm.h"
#include "orvane/internal/cloudapi/manager.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"

namespace sundrel::remotebackup {
namespace {

using nlohmann::json;
namespace standin = sundrel::platform::ncore;

class Sender final : public clouddm::CloudAPI {
 public:
  explicit Sender(orvane::cloudapi::Manager& m) : m_(m) {}
  clouddm::DMResponse SendDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& sso_id,
                             const json& payload) override {
    return {m_.SendDM(ctx, device_id, sso_id, payload).result};
  }

 private:
  orvane::cloudapi::Manager& m_;
};

class KelvoStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options so;
    so.grpc = false;
    core_standin_ = std::make_unique<standin::StandIn>(so);
    core_standin_->Start();
    core_standin_->SetPeer(standin::DefaultPeer());
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", core_standin_->Host()}}}, {"manifest", {{"name", "sundrel"}}}});
    ncore_ = orvane::ncore::New(*core_, nullptr);
    cloud_ = std::make_unique<orvane::internal::cloudapi::Manager>(core_->capture.Logger(), *ncore_);
    sender_ = std::make_unique<Sender>(*cloud_);
    dispatcher_ = clouddm::New({});
    KelvoCommDeps d;
    d.dm = std::shared_ptr<clouddm::Client>(dispatcher_->NewClient(*sender_));
    d.self_device_id = [] { return std::string("device-1"); };
    d.console_list = [this](const vask::ctx::Context& ctx, const std::string& sso) {
      std::vector<PeerConsole> out;
      for (const auto& c : cloud_->GetConsoleList(ctx, sso)) {
        PeerConsole p{c.device_id, c.console_name, c.console_type, c.console_state, {}, c.user_permissions};
        for (const auto& a : c.applications) p.applications.push_back({a.name, a.version});
        out.push_back(std::move(p));
      }
      return out;
    };
    peers_ = std::make_shared<KelvoComm>(std::move(d));
  }

  std::unique_ptr<standin::StandIn> core_standin_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<orvane::internal::cloudapi::Manager> cloud_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<clouddm::Manager> dispatcher_;
  std::shared_ptr<KelvoComm> peers_;
};

TEST_F(KelvoStandInTest, PeerCredentialReachesTheProbeWithoutBlockedInterfaces) {
  for (const bool loopback : {true, false}) {
    SMBManagerDeps sd;
    sd.peers = peers_;
    sd.settings.allow_loopback_hosts = loopback;
    SMBManager smb(sd);
    std::mutex mu;
    std::vector<std::string> dialled;
    const auto probe = [&](const Ctx&, const model::SMBServerConfig& c) {
      std::lock_guard lock(mu);
      dialled.push_back(c.host);
    };
    if (loopback) {
      const auto got = smb.TryConnectKelvoSMB(vask::ctx::Background(), "peer-1", "sso-1", probe);
      EXPECT_EQ(got.host, "127.0.0.3");
      EXPECT_EQ(got.user, "peer-shadow");
      EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.3"}) << "link-local and link-less never dialled";
    } else {
      try {
        smb.TryConnectKelvoSMB(vask::ctx::Background(), "peer-1", "sso-1", probe);
        ADD_FAILURE() << "no candidate is left";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "internal error");
      }
      EXPECT_TRUE(dialled.empty());
    }
  }
  // The request went to the peer as the cloud carries it.
  bool seen = false;
  for (const auto& call : core_standin_->HttpCalls()) {
    if (call.path.rfind("/api/cloud/dm/", 0) != 0) continue;
    const json body = json::parse(call.body);
    EXPECT_EQ(body["deviceId"], "peer-1");
    EXPECT_EQ(body["userSsoId"], "sso-1");
    EXPECT_EQ(body["payload"], (json{{"Type", "remote-backup:smb-credential"}, {"Data", {{"ShadowUser", true}}}}));
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(KelvoStandInTest, OtherDevicesAndTheListComeFromTheStandIn) {
  // Another device answers the stand-in's plain "ok": not a credential.
  try {
    peers_->GetSMBCredential(vask::ctx::Background(), "peer-2", "sso-1");
    ADD_FAILURE() << "no credential";
  } catch (const SMBCredentialError& e) {
    EXPECT_EQ(e.code(), "E_INTERNAL");
  }
  EXPECT_EQ(peers_->GetKelvoList(vask::ctx::Background(), "sso-1"),
            (std::vector<RemoteBackupKELVO>{{"Peer Console", "Model-P", "peer-1", "connected"}}));
  auto refusing = standin::DefaultPeer();
  refusing.result = R"({"Error":{"Msg":"smb service disabled","Code":"E_SMB_DISABLED"}})";
  core_standin_->SetPeer(refusing);
  try {
    peers_->GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-1");
    ADD_FAILURE() << "refused";
  } catch (const SMBCredentialError& e) {
    EXPECT_EQ(e.code(), "E_SMB_DISABLED");
    EXPECT_STREQ(e.what(), "smb service disabled");
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
