// The SMB destination manager: the remotes it keeps in a real rclone
// daemon and reads back, the personal-drive mapping of peer consoles, the
// peer probe over the credential's interfaces, the blocked hosts and the
// pre-sync hook.

#include "internal/remotebackup/smb_manager.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/rclone/configs.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

using namespace std::chrono_literals;

const auto& Fails = testing::FailureOf;

model::SMBServerConfig Peer(std::string user, bool shadow, std::string remote_username = "") {
  model::SMBServerConfig c;
  c.user = std::move(user);
  c.norvi_device_id = "dev-1";
  c.is_shadow_user = shadow;
  c.remote_username = std::move(remote_username);
  return c;
}

SMBManagerDeps Legacy() {
  SMBManagerDeps d;
  d.personal_data_rel = [](const std::string& username) -> std::string {
    if (username != "alice") throw vask::errors::NotFound("no personal drive");
    return ".data";
  };
  return d;
}

TEST(SMBPaths, PersonalDriveMappingAndReversal) {
  SMBManager m(Legacy());
  struct Case {
    std::string path;
    model::SMBServerConfig cfg;
    bool personal;
    std::string want;
  };
  model::SMBServerConfig plain;  // an ordinary SMB server
  for (const auto& c : std::vector<Case>{
           {"Personal-Drive/a/b", Peer("s-bob", true), true, "s-bob/a/b"},
           {"Personal-Drive", Peer("s-bob", true), true, "s-bob"},
           {"Personal-Drives/a", Peer("s-bob", true), false, "Personal-Drives/a"},
           {"personal-drive/a", Peer("s-bob", true), false, "personal-drive/a"},
           {"Personal-Drive/a", plain, false, "Personal-Drive/a"},
           {"Personal-Drive/Docs", Peer("legacy", false, "alice"), true, "sundrel-backup-only/alice/.data/Docs"},
           {"Personal-Drive", Peer("legacy", false, "alice"), true, "sundrel-backup-only/alice/.data"},
       }) {
    const auto [personal, mapped] = m.OverwriteDstPath(c.path, c.cfg);
    EXPECT_EQ(personal, c.personal) << c.path;
    EXPECT_EQ(mapped, c.want) << c.path;
  }
  for (const auto& [path, cfg] : std::vector<std::pair<std::string, model::SMBServerConfig>>{
           {"Personal-Drive/Docs", Peer("legacy", false, "carol")},
           {"Personal-Drive/Docs", Peer("legacy", false, "")},
           {"Personal-Drive/../../etc", Peer("s-bob", true)}}) {
    EXPECT_EQ(Fails([&] { m.OverwriteDstPath(path, cfg); }), "personal drive unavailable") << path;
  }
  EXPECT_EQ(m.ReverseDstPath("sundrel-backup-only/alice/.data/Docs/2024", Peer("legacy", false, "alice")),
            "Personal-Drive/Docs/2024");
  EXPECT_EQ(m.ReverseDstPath("s-bob", Peer("s-bob", true)), "Personal-Drive");
  EXPECT_EQ(Fails([&] { m.ReverseDstPath("/abs/x", Peer("s-bob", true)); }),
            "personal drive unavailable");
}

TEST(SMBPaths, InterfaceSpeeds) {
  struct Case {
    std::string link, max;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"MbE", "", 10},
                                         {"FE", "", 100},
                                         {"GbE", "", 1000},
                                         {"2.5 GbE", "", 2500},
                                         {"5 GbE", "", 5000},
                                         {"10 GbE", "", 10000},
                                         {"25 GbE", "", 25000},
                                         {"100 GbE", "", 100000},
                                         {"", "GbE", 1000},
                                         {"Wi-Fi", "", 0},
                                         {"", "", 0}}) {
    EXPECT_EQ(InterfaceSpeed({"10.0.0.1", c.link, c.max}), c.want) << c.link << "/" << c.max;
  }
}

class FixedPeer final : public KelvoCommManager {
 public:
  KelvoSMBCredential cred;
  bool fail = false;
  std::atomic<int> calls{0};
  KelvoSMBCredential GetSMBCredential(const Ctx&, const std::string&, const std::string&) override {
    ++calls;
    if (fail) throw vask::errors::Unavailable("peer silent");
    return cred;
  }
};

KelvoSMBCredential Credential(std::vector<KelvoNetworkInterface> ifs) {
  KelvoSMBCredential c;
  c.user = "s-ann";
  c.password = "Peer-pw-1";
  c.port = 445;
  c.remote_user_id = model::Uuid::NewRandom();
  c.is_shadow_user = true;
  c.interfaces = std::move(ifs);
  return c;
}

TEST(SMBPeerProbe, FirstAnswerWinsAndBlockedInterfacesAreNeverDialled) {
  auto peer = std::make_shared<FixedPeer>();
  peer->cred = Credential({{"10.0.0.1", "GbE", ""},
                           {"10.0.0.10", "10 GbE", ""},
                           {"169.254.169.254", "10 GbE", ""},
                           {"10.0.0.99", "Wi-Fi", ""},
                           {"10.0.0.98", "", ""}});
  SMBManagerDeps d;
  d.peers = peer;
  SMBManager m(d);
  std::mutex mu;
  std::vector<std::string> dialled;
  const auto probe = [&](const Ctx& ctx, const model::SMBServerConfig& c) {
    {
      std::lock_guard lk(mu);
      dialled.push_back(c.host);
    }
    if (c.host == "10.0.0.10") {  // the faster one answers late
      for (int i = 0; i < 100 && !ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
      throw vask::errors::Unavailable("stopped");
    }
  };
  const model::SMBServerConfig got = m.TryConnectKelvoSMB({}, "dev-1", "sso-1", probe);
  EXPECT_EQ(got.host, "10.0.0.1");
  EXPECT_EQ(got.user, "s-ann");
  EXPECT_EQ(got.pass, "Peer-pw-1");
  EXPECT_FALSE(got.pass_obscured);
  EXPECT_EQ(got.norvi_device_id, "dev-1");
  EXPECT_TRUE(got.is_shadow_user);
  EXPECT_EQ(got.remote_user_id, peer->cred.remote_user_id);
  std::sort(dialled.begin(), dialled.end());
  EXPECT_EQ(dialled, (std::vector<std::string>{"10.0.0.1", "10.0.0.10"}));

  // Loopback only with the test setting; without it nothing is left.
  peer->cred = Credential({{"127.0.0.3", "GbE", ""}, {"169.254.169.254", "10 GbE", ""}});
  dialled.clear();
  EXPECT_EQ(Fails([&] { m.TryConnectKelvoSMB({}, "dev-1", "sso-1", probe); }), "internal error");
  EXPECT_TRUE(dialled.empty());
  d.settings.allow_loopback_hosts = true;
  SMBManager loop(d);
  EXPECT_EQ(loop.TryConnectKelvoSMB({}, "dev-1", "sso-1", probe).host, "127.0.0.3");
  EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.3"});

  // Every probe failing gives the last failure; no SSO id asks nothing.
  peer->cred = Credential({{"10.0.0.1", "GbE", ""}});
  const std::string failed = Fails([&] {
    m.TryConnectKelvoSMB({}, "dev-1", "sso-1",
                         [](const Ctx&, const model::SMBServerConfig&) { throw vask::errors::Unavailable("refused"); });
  });
  EXPECT_EQ(failed, "connect: refused");
  const int before = peer->calls;
  EXPECT_EQ(Fails([&] { m.TryConnectKelvoSMB({}, "dev-1", "", probe); }), "empty sso id");
  EXPECT_EQ(peer->calls, before);
  peer->fail = true;
  EXPECT_EQ(Fails([&] { m.TryConnectKelvoSMB({}, "dev-1", "sso-1", probe); }), "get smb credential: peer silent");
}

// ---- against a real rclone daemon ----------------------------------------

class SMBRemotes : public rclone::testing::RcloneDaemon {
 protected:
  void SetUp() override {
    RcloneDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rc_ = std::shared_ptr<rclone::RcloneClient>(std::shared_ptr<void>(), client_.get());
  }
  SMBManager Manager(std::shared_ptr<KelvoCommManager> peers = nullptr, bool loopback = true) {
    SMBManagerDeps d = Legacy();
    d.log = log_.Logger();
    d.rclone = rc_;
    d.peers = std::move(peers);
    d.settings = {2s, 2s, 4, 2, loopback};
    return SMBManager(d);
  }
  model::SMBServerConfig Plain(const std::string& name) {
    model::SMBServerConfig c;
    c.name = name;
    c.host = "127.0.0.3";
    c.user = "ann";
    c.pass = "Smb-pw-77";
    c.port = 4455;
    return c;
  }

  std::shared_ptr<rclone::RcloneClient> rc_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(SMBRemotes, StoredObscuredAndReadBack) {
  SMBManager m = Manager();
  m.CreateConfig(ctx_, Plain("tmp-a"));
  const auto raw = client_->GetConfig(ctx_, "tmp-a");
  EXPECT_NE(raw.at("pass").get<std::string>(), "Smb-pw-77");
  EXPECT_EQ(raw.count("__sundrel_shadow_user"), 0u);
  model::SMBServerConfig back = m.GetConfig(ctx_, "tmp-a");
  EXPECT_TRUE(back.pass_obscured);
  EXPECT_EQ(back.port, 4455);
  EXPECT_EQ(back.host, "127.0.0.3");
  EXPECT_EQ(back.pass, raw.at("pass").get<std::string>());
  // Copying the read-back remote keeps the obscured text as it is.
  back.name = "task-a";
  m.CreateConfig(ctx_, back);
  EXPECT_EQ(client_->GetConfig(ctx_, "task-a").at("pass"), raw.at("pass"));

  m.UpdateConfig(ctx_, back);
  EXPECT_EQ(client_->GetConfig(ctx_, "task-a").at("__sundrel_shadow_user"), "false");

  // Odd stored values read back as the defaults.
  client_->CreateConfig(ctx_, "odd",
                        {{"type", "smb"}, {"host", "h"}, {"user", "u"}, {"pass", ""}, {"port", "abc"},
                         {"__sundrel_shadow_user", "yes"}, {"__sundrel_remote-user-id", "x"}},
                        {rclone::WithCreateConfigNoObscure()});
  const auto odd = m.GetConfig(ctx_, "odd");
  EXPECT_EQ(odd.port, 445);
  EXPECT_FALSE(odd.is_shadow_user);
  EXPECT_TRUE(odd.remote_user_id.IsNil());
  m.DeleteConfig(ctx_, "odd");
  EXPECT_NE(Fails([&] { m.GetConfig(ctx_, "odd"); }), "");
}

TEST_F(SMBRemotes, PasswordlessRemotesAndThePreSyncHook) {
  SMBManager m = Manager();
  model::RemoteBackupTask t;
  t.basic.id = model::Uuid::NewRandom();
  t.remote.type = "smb";
  t.remote.ip = "127.0.0.3";
  t.remote.username = "ann";
  t.remote.port = 0;
  m.RecreatePasswordlessConfig(ctx_, t);
  const std::string name = TaskRemoteName(t.basic.id);
  EXPECT_EQ(m.GetConfig(ctx_, name).port, 445);
  EXPECT_FALSE(m.RemoteHasPassword(ctx_, t));
  EXPECT_TRUE(log_.Contains("(type=smb)"));

  SyncParameters p;
  p.task = t;
  p.remote_name = name;
  p.destination = "backup/Office_Daily";
  try {
    m.PreSync(ctx_, p);
    ADD_FAILURE() << "a password-less run started";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kReauthRequired)) << e.what();
    EXPECT_NE(std::string(e.what()).find("remote has no password (needs re-auth)"), std::string::npos);
  }
  auto c = Plain(name);
  m.UpdateConfig(ctx_, c);
  EXPECT_TRUE(m.RemoteHasPassword(ctx_, t));
  m.PreSync(ctx_, p);
  EXPECT_EQ(p.transfers, 4);
  EXPECT_EQ(p.multi_thread_streams, 2);
  EXPECT_EQ(p.destination, "backup/Office_Daily");

  // Without the test setting the loopback host is refused before a run.
  SMBManager strict = Manager(nullptr, false);
  EXPECT_NE(Fails([&] { strict.PreSync(ctx_, p); }).find("invalid host"), std::string::npos);
  // And before any listing, with nothing sent.
  for (const char* host : {"127.0.0.3", "169.254.169.254"}) {
    c.host = host;
    EXPECT_NE(Fails([&] { strict.ListDirWithOverwriteRemote(ctx_, c, ""); }).find("invalid host"), std::string::npos)
        << host;
  }
  c.host = "169.254.169.254";
  EXPECT_NE(Fails([&] { m.ListDirWithOverwriteRemote(ctx_, c, ""); }).find("invalid host"), std::string::npos);
  EXPECT_FALSE(log_.Contains("Smb-pw-77"));
}

TEST_F(SMBRemotes, APeerRunFallsBackToTheStoredRemote) {
  auto peer = std::make_shared<FixedPeer>();
  peer->fail = true;
  SMBManager m = Manager(peer);
  model::RemoteBackupTask t;
  t.basic.id = model::Uuid::NewRandom();
  t.remote.type = "kelvo";
  t.remote.norvi_device_id = "dev-1";
  t.created_by.sso_id = "sso-1";
  auto stored = Plain(TaskRemoteName(t.basic.id));
  stored.norvi_device_id = "dev-1";
  stored.user = "s-ann";
  stored.is_shadow_user = true;
  m.CreateConfig(ctx_, stored);
  SyncParameters p;
  p.task = t;
  p.remote_name = stored.name;
  p.destination = "Personal-Drive/Backups/Office_Daily";
  m.PreSync(ctx_, p);
  EXPECT_EQ(p.destination, "s-ann/Backups/Office_Daily");
  EXPECT_EQ(peer->calls, 1);
  EXPECT_TRUE(log_.Contains("failed to connect to Kelvo dev-1 by smb"));
}

}  // namespace
}  // namespace sundrel::remotebackup
