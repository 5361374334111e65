// The AD manager's passes against a real slapd and dnsmasq (sandbox), the
// configuration daemon stand-in on a real socket and a real PostgreSQL; the
// directory, the event center and the notifications are recorded.
#include "internal/userservice/ad/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/basic.h"
#include "internal/model/store.h"
#include "internal/userservice/ad/test_servers.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/settings_directoryIntegration.pb.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::ad {
namespace {

namespace fs = std::filesystem;
namespace t = testing;
namespace zpb = ::sundrel::zdc;
using nlohmann::json;
using namespace std::chrono_literals;

// The daemon stand-in's client, whose Samba AD test follows what the
// stand-in recorded: joined after an enable, left after a disable.
class FollowingZdc : public client::Client {
 public:
  FollowingZdc(std::string socket, platform::zdcd::Daemon* daemon) : Client(std::move(socket)), daemon_(daemon) {}
  std::optional<client::SambaADTestResult> SambaADTest() override {
    (void)Client::SambaADTest();  // the request still reaches the stand-in
    if (!winbind) return client::SambaADTestResult{};
    const auto state = daemon_->State();
    const bool joined = state.contains("ad") && state["ad"].value("enabled", false);
    using S = client::SambaADConfigStatus;
    client::SambaADTestResult r;
    r.winbind_installed = S::kEnabled;
    const S s = joined ? S::kEnabled : S::kDisabled;
    r.winbind_active = r.hosts_config = r.krb5_config = r.samba_config = s;
    r.test_join = joined;
    if (joined && broken) r.samba_config = S::kError;
    if (joined) {
      r.domain = state["ad"].value("domain", "");
      r.workgroup = state["ad"].value("workgroup", "");
    }
    return r;
  }
  bool winbind = true;
  // A joined server whose Samba configuration reads as broken.
  std::atomic<bool> broken = false;

 private:
  platform::zdcd::Daemon* daemon_;
};

struct Mail : email::Sender {
  void SendEmail(const std::string& topic, const json& payload) override {
    std::lock_guard lock(mu);
    sent.push_back({topic, payload});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;
};

class ADManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    const bool ci = std::getenv("CI") != nullptr;
    if (!platform::testing::State().active) {
      if (ci) FAIL() << "sandbox unavailable in CI: " << platform::testing::State().unavailable_reason;
      GTEST_SKIP() << "needs the test sandbox";
    }
    if (const auto why = t::Unavailable(); !why.empty()) {
      if (ci) FAIL() << why;
      GTEST_SKIP() << why;
    }
    DatabaseTest::SetUp();
    db_up_ = true;
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/admgr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    alice_ = User("alice");
    bob_ = User("bob");
    slapd_ = std::make_unique<t::Slapd>((dir_ / "slapd").string(), "bind-secret",
                                        std::vector<t::TestUser>{{"Alice A", "alice.a"}, {"Bob B", "bob\nroot = x"}});
    dns_ = std::make_unique<t::Dnsmasq>((dir_ / "dns").string(), t::kDCHost, slapd_->port());

    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = (dir_ / "root").string();
    fs::create_directories(opts.root);
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<FollowingZdc>(opts.socket_path, daemon_.get());

    cfg_ = {.bind_dn = t::kBindDN, .host = "127.0.0.1", .port = slapd_->port(), .ssl = false,
            .root_dn = t::kRootDN, .bind_password = "bind-secret", .status = "ACTIVATED"};
    directory_users_[alice_.basic.id].email = "alice@corp.example.com";
    directory_users_[bob_.basic.id].user_email = "bob@corp.example.com";
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    zdc_.reset();
    daemon_.reset();
    dns_.reset();
    slapd_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (db_up_) DatabaseTest::TearDown();
  }

  model::User User(const std::string& name) {
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(db(), u);
    return u;
  }

  void Build() {
    ManagerDeps d;
    d.get_ad_config = [this](const vask::ctx::Context&, const std::string& owner) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(owner, owner_.String());
      if (config_error_) throw *config_error_;
      return cfg_;
    };
    d.get_last_import_record = [this](const vask::ctx::Context&, const std::string&) {
      std::lock_guard lock(mu_);
      return import_;
    };
    d.get_ad_users = [this](const vask::ctx::Context&, const std::string&, int page, int) {
      nlpgo::ADUsersPage p;
      if (page == 1) {
        p.users = {{t::Slapd::UserDN("Alice A"), "", alice_.basic.id.String()},
                   {t::Slapd::UserDN("Bob B"), "", bob_.basic.id.String()}};
      }
      p.pagination = {.num = 50, .page = page, .total = 2};
      return p;
    };
    d.directory_users = [this] { return directory_users_; };
    d.is_setup = [] { return false; };
    d.owner = [this] { return owner_; };
    d.db = handle();
    d.zdc = zdc_.get();
    d.report_event = [this](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      std::lock_guard lock(mu_);
      events_.push_back(e.type + " " + m->GetTypeName() + " " + m->ShortDebugString());
    };
    d.notify_admins = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      notifications_.push_back(type);
    };
    d.mailer = mail_;
    d.admin_mail = [this](const std::vector<std::string>& ids, const std::string& tmpl) {
      std::lock_guard lock(mu_);
      admin_mails_.push_back(tmpl + " " + std::to_string(ids.size()));
    };
    d.service_enabled = [this] {
      std::lock_guard lock(mu_);
      return service_on_;
    };
    d.update_user_credentials = [this](std::string_view reason, const std::vector<model::Uuid>& ids) {
      std::lock_guard lock(mu_);
      credentials_.push_back(std::string(reason) + " " + std::to_string(ids.size()));
    };
    d.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    d.pass_interval = 24h;  // the test runs the passes
    d.username_map_interval = 10ms;
    d.lookups.timeout = 3s;
    d.lookups.ca_file = slapd_->ca_file();
    manager_ = std::make_shared<Manager>(log_.Logger(), std::move(d));
  }
  // Started, with the watcher's first test and pass done (or the watcher
  // ended without one).
  void Start() {
    if (!manager_) Build();
    const int before = manager_->WatcherPasses();
    manager_->Start();
    for (int i = 0; i < 1000 && manager_->WatcherPasses() == before && !log_.Contains("Samba AD status: unsupported");
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void Pass() { manager_->UpdateADConfig(vask::ctx::Background()); }
  int Requests(zpb::Op op) const {
    int n = 0;
    for (const auto& r : daemon_->Requests()) n += r.op() == op ? 1 : 0;
    return n;
  }
  json AD() const {
    const auto s = daemon_->State();
    return s.contains("ad") ? s["ad"] : json::object();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  vask::logger::testing::LogCapture log_;
  bool db_up_ = false;
  fs::path dir_;
  std::unique_ptr<t::Slapd> slapd_;
  std::unique_ptr<t::Dnsmasq> dns_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<FollowingZdc> zdc_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Mail> mail_ = std::make_shared<Mail>();
  model::User alice_, bob_;
  model::Uuid owner_ = model::Uuid::NewRandom();

  std::mutex mu_;
  nlpgo::ADConfig cfg_;
  std::optional<vask::errors::Error> config_error_;
  nlpgo::ADImportRecord import_;
  std::map<model::Uuid, model::NosUser> directory_users_;
  bool service_on_ = true;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::string> events_, notifications_, admin_mails_, credentials_;
};

TEST_F(ADManagerTest, JoinsImportsAndLeaves) {
  import_ = {.created_at = 1700000000, .status = kImportStatusDone};
  Start();
  const json ad = AD();
  EXPECT_EQ(ad.value("domain", ""), "corp.example.com");
  EXPECT_EQ(ad.value("workgroup", ""), "CORP");
  EXPECT_EQ(ad.value("self_ip", ""), "127.0.0.1");
  EXPECT_EQ(ad.value("username", ""), "svc-join");
  EXPECT_EQ(manager_->Status(), "enabled");
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "adForSMBEnabled sundrel.sysevent.DirectoryIntegrationSetUpV1 data { adServer: \"127.0.0.1\" }"}));
  EXPECT_EQ(credentials_, (std::vector<std::string>{"ad enabled 0"}));

  // The import: logon names stored, the map rewritten without the unsafe
  // name, the users mailed.
  EXPECT_EQ(db().QueryRow("SELECT ad_logon_name FROM users WHERE id = $1", {alice_.basic.id.String()})->Get<std::string>(0),
            "alice.a");
  EXPECT_EQ(AD()["username_map"], json::parse(R"([{"unix_name":"!root","client_name":"CORP\\Administrator"},
                                                  {"unix_name":"alice","client_name":"CORP\\alice.a"}])"));
  ASSERT_EQ(mail_->sent.size(), 2u);
  EXPECT_EQ(log_.Count("username map: left out 1 users"), 1);
  EXPECT_FALSE(log_.Contains("bind-secret"));

  // The next pass records the import and changes nothing.
  Pass();
  EXPECT_EQ(mail_->sent.size(), 2u);
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 1);

  // Deactivated: the temporary leave with the bind account.
  {
    std::lock_guard lock(mu_);
    cfg_.status = "DEACTIVATED";
  }
  Pass();
  EXPECT_FALSE(AD().value("enabled", true));
  EXPECT_EQ(manager_->Status(), "disabled");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1], "adForSMBDisabled sundrel.sysevent.DirectoryIntegrationDeactivatedV1 data { adServer: \"127.0.0.1\" }");

  // Back on: joined again, the event again, the map rewritten.
  {
    std::lock_guard lock(mu_);
    cfg_.status = "ACTIVATED";
  }
  Pass();
  EXPECT_EQ(manager_->Status(), "enabled");
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_TRUE(Events()[2].starts_with("adForSMBEnabled "));

  // Gone from the directory: left for good.
  {
    std::lock_guard lock(mu_);
    config_error_ = vask::errors::Invalid("not AD", std::string(nlpgo::kErrNotADConfig));
  }
  Pass();
  EXPECT_EQ(manager_->Status(), "disabled");
  ASSERT_EQ(Events().size(), 4u);
  EXPECT_EQ(Events()[3], "adForSMBRemoved sundrel.sysevent.DirectoryIntegrationRemovedV1 data { adServer: \"127.0.0.1\" }");
}

TEST_F(ADManagerTest, DirectoryAnswering502) {
  zdc_->broken = true;
  Start();
  ASSERT_EQ(manager_->Status(), "error");
  {
    std::lock_guard lock(mu_);
    config_error_ = vask::errors::Unavailable("HTTP 502 Bad Gateway, body: bad gateway");
  }
  Pass();
  EXPECT_EQ(manager_->Status(), "disabled") << "a broken membership is left when the directory is gone";
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_DISABLE), 1);
  EXPECT_EQ(log_.Count("norvi-directory service unavailable, disabling AD"), 1);

  log_.Clear();
  Pass();
  EXPECT_FALSE(log_.Contains("failed to get AD config")) << "silent while left";
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_DISABLE), 1);

  // A healthy membership stays while the directory does not answer.
  zdc_->broken = false;
  {
    std::lock_guard lock(mu_);
    config_error_.reset();
  }
  Pass();
  ASSERT_EQ(manager_->Status(), "enabled");
  {
    std::lock_guard lock(mu_);
    config_error_ = vask::errors::Unavailable("HTTP 502 Bad Gateway, body: bad gateway");
  }
  Pass();
  EXPECT_EQ(manager_->Status(), "enabled");
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_DISABLE), 1);
  EXPECT_EQ(log_.Count("failed to get AD config from nlpgo: HTTP 502"), 1);
}

TEST_F(ADManagerTest, ThreeFailedJoinsReportOnceThenEvery300Seconds) {
  daemon_->SetADEnableAnswer(zpb::STATUS_BAD_REQUEST, {});
  Start();  // the watcher's first pass is the first attempt
  Advance(5s);
  Pass();
  Advance(5s);
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 3);
  EXPECT_EQ(Events(), (std::vector<std::string>{"adForSMBEnableError sundrel.sysevent.DirectoryIntegrationAuthenticationFailedV1 "
                                                "data { adServer: \"127.0.0.1\" }"}));
  EXPECT_EQ(Notifications(), (std::vector<std::string>{"AD_AUTHENTICATION_FAILED"}));
  EXPECT_EQ(log_.Count("fatal fail count of enable-AD has reached the threshold (3) - slowing down retry"), 1);

  Advance(5s);
  Pass();
  Advance(290s);
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 3) << "held back by the retry gate";
  Advance(10s);
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 4);
  for (int i = 5; i <= 22; ++i) {
    Advance(301s);
    Pass();
  }
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 20) << "none after the twentieth failure";
  EXPECT_EQ(log_.Count("reached the threshold (20) - stopping retry"), 1);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_FALSE(log_.Contains("bind-secret"));
}

TEST_F(ADManagerTest, PermissionAndDomainFailuresAreAnnouncedOncePerRun) {
  zpb::SambaADEnableResult no_perm;
  no_perm.set_error_code(zpb::SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN);
  no_perm.set_message("access denied");
  daemon_->SetADEnableAnswer(zpb::STATUS_OK, no_perm);
  Start();
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 2);
  EXPECT_EQ(Notifications(), (std::vector<std::string>{"INVALID_AD_ACCOUNT_PERMISSIONS"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"adForSMBEnableErrorNoPerm sundrel.sysevent.DirectoryIntegrationPermissionFailedV1 "
                                                "data { adServer: \"127.0.0.1\" }"}));
  EXPECT_EQ(log_.Count("code SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN, message: access denied"), 2);
}

TEST_F(ADManagerTest, DomainWithoutSRVRecord) {
  cfg_.root_dn = "DC=missing,DC=example,DC=com";
  Start();
  Pass();
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 0);
  EXPECT_EQ(Notifications(), (std::vector<std::string>{"AD_DOMAIN_NOT_FOUND"}));
  ASSERT_EQ(Events().size(), 1u) << "the third failure's event, without the authentication notice";
  EXPECT_TRUE(Events()[0].starts_with("adForSMBEnableError "));
}

TEST_F(ADManagerTest, TLSServerNamingAnotherHostIsNotJoined) {
  cfg_.ssl = true;
  cfg_.port = slapd_->tls_port();  // its certificate names only the DC
  Start();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 0);
  EXPECT_TRUE(log_.Contains("ldap conn dial: ")) << ::testing::PrintToString(log_.Lines());

  {
    std::lock_guard lock(mu_);
    cfg_.host = t::kDCHost;
  }
  Pass();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 1);
  EXPECT_EQ(AD().value("workgroup", ""), "CORP");
}

TEST_F(ADManagerTest, ServiceOffAsksOnceForSetUpAlsoAfterARestart) {
  service_on_ = false;
  model::GroupsUsers admin{model::ManagerGroupID, alice_.basic.id};
  model::CreateGroupsUsers(db(), admin);
  directory_users_[alice_.basic.id].sso_id = "sso-alice";
  Start();
  Pass();
  EXPECT_EQ(Notifications(), (std::vector<std::string>{"AD_SMB_SETUP"}));
  EXPECT_EQ(admin_mails_, (std::vector<std::string>{"drive-app-ad-smb-setup 1"}));
  manager_->Stop();
  Start();
  Pass();
  EXPECT_EQ(Notifications().size(), 1u) << "the flag row survives the restart";
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 0);

  // A deactivated configuration clears the flag: the next time asks again.
  {
    std::lock_guard lock(mu_);
    cfg_.status = "DEACTIVATED";
  }
  Pass();
  {
    std::lock_guard lock(mu_);
    cfg_.status = "ACTIVATED";
  }
  Pass();
  EXPECT_EQ(Notifications().size(), 2u);
}

TEST_F(ADManagerTest, WithoutBindPasswordTheStatusIsUnsupported) {
  cfg_.bind_password = "";
  Start();
  EXPECT_EQ(manager_->Status(), "unsupported");
  EXPECT_EQ(log_.Count("enable AD: nlp-go doesn't support getting AD credentials"), 1);
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 0);
}

TEST_F(ADManagerTest, WithoutWinbindNothingIsWatched) {
  zdc_->winbind = false;
  Start();
  EXPECT_EQ(manager_->Status(), "unsupported");
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_TEST), 1);
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_ENABLE), 0);
}

TEST_F(ADManagerTest, PreSetupLeavesAJoinedDomain) {
  Start();
  ASSERT_EQ(manager_->Status(), "enabled");
  manager_->Stop();
  manager_->PreSetup();
  EXPECT_FALSE(AD().value("enabled", true));
  EXPECT_EQ(log_.Count("disabled winbind service on pre-setup"), 1);
  manager_->PreSetup();
  EXPECT_EQ(Requests(zpb::OP_SAMBA_AD_DISABLE), 1) << "a left domain is left alone";
}

}  // namespace
}  // namespace sundrel::userservice::ad
