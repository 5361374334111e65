// Active Directory for SMB through the start-up wiring in this process: the
// whole program against platformd's directory (an AD configuration, its
// import record and its users), its configuration daemon (whose Samba AD
// test follows the membership it recorded), its console core and message
// box, over a real PostgreSQL, with a real slapd and dnsmasq in the test
// sandbox. The watcher passes every 5 s and the system event service writes
// in cycles of 3 s: every check waits with a generous deadline.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/ad_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/model/basic.h"
#include "internal/model/store.h"
#include "internal/nid/manager.h"
#include "internal/service/manager.h"
#include "internal/sysevent/definitions.h"
#include "internal/system/manager.h"
#include "internal/userservice/ad/manager.h"
#include "internal/userservice/ad/test_servers.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace adt = sundrel::userservice::ad::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

constexpr const char* kBindPassword = "bind-secret-7d41";
constexpr auto kWait = 60s;

// One system event: its name and its data in their JSON form.
struct Event {
  std::string name;
  json data;
};

class ADWiringTest : public testing::WiringPlatformdTest {
 protected:
  void SetUp() override {
    WiringPlatformdTest::SetUp();
    if (!Ready() || IsSkipped() || HasFatalFailure()) return;
    if (const auto why = adt::Unavailable(); !why.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    slapd_ = std::make_unique<adt::Slapd>((dir_ / "slapd").string(), kBindPassword,
                                          std::vector<adt::TestUser>{{"Alice A", "alice.a"}, {"Bob B", "bob\nroot = x"}});
    dns_ = std::make_unique<adt::Dnsmasq>((dir_ / "dns").string(), adt::kDCHost, slapd_->port());
    json ad = {{"test_follows_join", true}};
    control().Call("PUT", "/zdcd/ad", &ad);
  }
  void TearDown() override {
    if (s_ && s_->ad) s_->ad->Integration().Stop();
    dns_.reset();
    slapd_.reset();
    WiringPlatformdTest::TearDown();
  }
  nlohmann::json ExtraConfig() const override {
    // The console stand-in's model (system id 42), which the administrators'
    // e-mails name.
    return {{"alarm", {{"deviceTypes", {{{"sysid", 42}, {"code", "kelvo-pro"}}}}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }

  // The owner olga (an administrator with an SSO id) and the users alice and
  // bob with their e-mail addresses, in the database and the directory.
  void AddUsers() {
    owner_ = AddUser("olga", true);
    alice_ = AddUser("alice", false);
    bob_ = AddUser("bob", false);
    sundrel::model::GroupsUsers admin{sundrel::model::ManagerGroupID, owner_.basic.id};
    sundrel::model::CreateGroupsUsers(*app_->RawDB(), admin);
    Entry(owner_, {{"username", "olga"}, {"roles", json::array({{{"system_key", "owner"}, {"level", 1}}})},
                   {"sso_uuid", "sso-olga"}});
    Entry(alice_, {{"username", "alice"}, {"email", "alice@corp.example.com"}});
    Entry(bob_, {{"username", "bob"}, {"email", "bob@corp.example.com"}});
  }
  void Entry(const sundrel::model::User& u, json entry) {
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
  }

  // The directory's AD configuration with the given status ("" removes
  // it), one finished import and the two users matched to their entries.
  void Directory(const std::string& status) {
    json config = nullptr;
    if (!status.empty()) {
      config = {{"type", "AD"}, {"bind_dn", adt::kBindDN}, {"host", "127.0.0.1"}, {"port", slapd_->port()},
                {"ssl", false}, {"root_dn", adt::kRootDN}, {"bind_password", kBindPassword}, {"status", status}};
    }
    json users = json::array(
        {{{"attribute", {{"dn", adt::Slapd::UserDN("Alice A")}}}, {"email", "alice@corp.example.com"},
          {"match_user_id", alice_.basic.id.String()}},
         {{"attribute", {{"dn", adt::Slapd::UserDN("Bob B")}}}, {"email", "bob@corp.example.com"},
          {"match_user_id", bob_.basic.id.String()}}});
    control().ModelPut("/directory/ad", {{"registered", true},
                                         {"config", config},
                                         {"import_records", json::array({{{"created_at", 1700000000}, {"status", 3}}})},
                                         {"users", users}});
  }

  // The wiring up to a console that is set up: its servers, its pre-setup
  // steps (SMB on by default), then, after `before_start`, the steps once
  // set up (the AD manager's start among them) and after set-up.
  void Start(const std::function<void()>& before_start = {}) {
    InitApplication(*app_, *s_);
    StartServers();
    s_->pre_setup.Run(app_->Logger("app"));
    if (before_start) before_start();
    s_->after_setup.Run(app_->Logger("app"));
    s_->post_setup.Run(app_->Logger("app"));
  }

  void SetService(const std::string& name, bool on) {
    sundrel::model::NosUser user;
    user.username = "olga";
    if (on) {
      s_->system_services->SharedServices()->ActivateService(user, name);
    } else {
      s_->system_services->SharedServices()->DeactivateService(user, name);
    }
  }

  json AD() {
    const json state = control().Call("GET", "/zdcd/state");
    return state.contains("ad") ? state["ad"] : json::object();
  }
  bool Joined() { return AD().value("enabled", false); }

  std::vector<Event> Events() {
    std::vector<Event> out;
    for (const auto& r : app_->RawDB()->Query("SELECT event_name, data FROM system_events ORDER BY id")) {
      Event e{r.Get<std::string>("event_name"), nullptr};
      if (e.name.rfind("DirectoryIntegration", 0) != 0) continue;
      const auto* def = sundrel::sysevent::GetEventDefinition(e.name);
      const auto bytes = r.Get<std::optional<vask::database::Bytes>>("data");
      if (def != nullptr && def->data_prototype != nullptr && bytes) {
        std::unique_ptr<google::protobuf::Message> m(def->data_prototype->New());
        if (m->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
          std::string text;
          (void)google::protobuf::util::MessageToJsonString(*m, &text);
          e.data = json::parse(text);
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }

  // The e-mails sent through the console core ("send<topic>Email") with
  // this template.
  std::vector<json> Mails(const std::string& name) {
    std::vector<json> out;
    const json all = control().Call("GET", "/ncore/requests");
    for (const auto& r : all["requests"]) {
      const std::string action = r.value("action", "");
      if (!action.starts_with("send") || !action.ends_with("Email")) continue;
      if (r.dump().find(name) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The messages the program posted to the message box under this name.
  std::size_t Published(std::string_view name) {
    std::size_t n = 0;
    for (const auto& call : control().NcoreHttpCalls()) {
      if (call.value("path", "") != "/mb/pub") continue;
      n += json::parse(call.value("body", "{}")).value("name", "") == name ? 1 : 0;
    }
    return n;
  }

  std::string LogonName(const sundrel::model::User& u) {
    auto row = app_->RawDB()->QueryRow("SELECT COALESCE(ad_logon_name, '') FROM users WHERE id = $1",
                                       {u.basic.id.String()});
    return row ? row->Get<std::string>(0) : "";
  }

  std::unique_ptr<adt::Slapd> slapd_;
  std::unique_ptr<adt::Dnsmasq> dns_;
  sundrel::model::User owner_, alice_, bob_;
};

// An active configuration and the service on: joined through the daemon,
// the import's logon names stored and mapped, the users mailed, the events
// stored; the service off leaves the domain; on again joins again; the
// configuration deactivated and then removed leaves with their events; SMB
// off takes the service with it.
TEST_F(ADWiringTest, JoinsImportsAndLeavesWithTheServiceAndTheConfiguration) {
  if (!Ready()) return;
  AddUsers();
  Directory("ACTIVATED");
  const std::size_t credentials_before = Published(sundrel::nid::kEventUserCredentialUpdated);
  Start([&] {
    SetService("smb", true);
    SetService("ad-integration", true);
  });
  ASSERT_TRUE(s_->ad);

  // The join: the domain from the root DN, the workgroup from the
  // configuration partition, the console's address toward the SRV target
  // and the bind account's name.
  ASSERT_TRUE(Eventually([&] { return Joined(); }, kWait)) << Logs();
  const json ad = AD();
  EXPECT_EQ(ad.value("domain", ""), adt::kDomain);
  EXPECT_EQ(ad.value("workgroup", ""), adt::kWorkgroup);
  EXPECT_EQ(ad.value("self_ip", ""), "127.0.0.1");
  EXPECT_EQ(ad.value("username", ""), "svc-join");
  EXPECT_TRUE(Eventually([&] { return s_->ad->Integration().Status() == "enabled"; }, kWait)) << Logs();

  // The import: alice's logon name stored, the map rewritten with the
  // domain's Administrator first and without bob's unsafe name, the users
  // told that AD is available.
  ASSERT_TRUE(Eventually([&] { return LogonName(alice_) == "alice.a"; }, kWait)) << Logs();
  const json map = json::parse(R"([{"unix_name":"!root","client_name":"CORP\\Administrator"},
                                   {"unix_name":"alice","client_name":"CORP\\alice.a"}])");
  ASSERT_TRUE(Eventually([&] { return AD()["username_map"] == map; }, kWait)) << AD().dump() << Logs();
  auto mailed = [&](const std::string& address) {
    for (const auto& m : Mails("drive-app-ad-available")) {
      if (m.dump().find(address) != std::string::npos) return m.dump().find("alice.a") != std::string::npos || address != "alice@corp.example.com";
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return mailed("alice@corp.example.com"); }, kWait))
      << json(Mails("drive-app-ad-available")).dump() << Logs();

  // The set-up event with the server, and the identity product told.
  ASSERT_TRUE(Eventually([&] { return !Events().empty(); }, kWait)) << Logs();
  EXPECT_EQ(Events()[0].name, "DirectoryIntegrationSetUpV1");
  EXPECT_EQ(Events()[0].data, json({{"adServer", "127.0.0.1"}}));
  EXPECT_GT(Published(sundrel::nid::kEventUserCredentialUpdated), credentials_before);

  // The service off: the domain left for good.
  SetService("ad-integration", false);
  ASSERT_TRUE(Eventually([&] { return !Joined(); }, kWait)) << Logs();
  ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }, kWait)) << Logs();
  EXPECT_EQ(Events()[1].name, "DirectoryIntegrationRemovedV1");

  // On again: joined again, with its event.
  SetService("ad-integration", true);
  ASSERT_TRUE(Eventually([&] { return Joined(); }, kWait)) << Logs();
  ASSERT_TRUE(Eventually([&] { return Events().size() == 3; }, kWait)) << Logs();
  EXPECT_EQ(Events()[2].name, "DirectoryIntegrationSetUpV1");

  // The configuration deactivated: left for the time being; removed: the
  // removal reported without a second leave.
  Directory("DEACTIVATED");
  ASSERT_TRUE(Eventually([&] { return !Joined(); }, kWait)) << Logs();
  ASSERT_TRUE(Eventually([&] { return Events().size() == 4; }, kWait)) << Logs();
  EXPECT_EQ(Events()[3].name, "DirectoryIntegrationDeactivatedV1");
  EXPECT_EQ(Events()[3].data, json({{"adServer", "127.0.0.1"}}));
  // A pass that finds the configuration still deactivated keeps it for the
  // removal's event.
  const int passes = s_->ad->Integration().WatcherPasses();
  ASSERT_TRUE(Eventually([&] { return s_->ad->Integration().WatcherPasses() >= passes + 2; }, kWait)) << Logs();
  Directory("");
  ASSERT_TRUE(Eventually([&] { return Events().size() == 5; }, kWait)) << Logs();
  EXPECT_EQ(Events()[4].name, "DirectoryIntegrationRemovedV1");

  // SMB off switches the integration off first.
  SetService("ad-integration", true);
  SetService("smb", false);
  EXPECT_FALSE(s_->system_services->SharedServices()->GetServiceSettings("ad-integration").enable);

  EXPECT_EQ(Logs().find(kBindPassword), std::string::npos) << "the bind password reached a log";
  std::size_t disables = 0;
  const json requests = control().Call("GET", "/zdcd/requests");
  for (const auto& r : requests["requests"]) {
    disables += r.value("op", "") == "OP_SAMBA_AD_DISABLE" ? 1 : 0;
    EXPECT_EQ(r.dump().find(kBindPassword), std::string::npos) << "the daemon's request log holds the password";
  }
  EXPECT_EQ(disables, 2u) << "one leave for the service, one for the deactivation";
}

// An active configuration with the service off: the administrators are
// told once (client notification and e-mail), also after a restart of the
// manager, and nothing is joined.
TEST_F(ADWiringTest, ServiceOffAsksTheAdministratorsOnceAlsoAfterARestart) {
  if (!Ready()) return;
  AddUsers();
  Directory("ACTIVATED");
  // The administrators' e-mails need the console's remote access.
  json cloud = {{"status", 200}, {"body", {{"enabled", true}}}};
  control().Call("PUT", "/ncore/http/cloudStatus", &cloud);
  std::unique_ptr<vask::websocket::conn::Conn> client;
  Start([&] {
    client = testing::DialClientEvents(app_->InternalAddr(), owner_);
    // Read through the system manager now rather than at its next reading.
    ASSERT_TRUE(Eventually([&] {
      s_->system_manager->Poll();
      return s_->system_manager->IsRemoteAccessEnabled();
    }, kWait, 20ms)) << Logs();
  });
  ASSERT_TRUE(client);
  auto setup_notices = [](const std::vector<testing::ClientEvent>& got) {
    int n = 0;
    for (const auto& [name, body] : got) n += name == "AD_SMB_SETUP" ? 1 : 0;
    return n;
  };
  auto got = testing::ReadClientEvents(*client, kWait, [&](const auto& g) { return setup_notices(g) > 0; });
  EXPECT_EQ(setup_notices(got), 1) << Logs();
  ASSERT_TRUE(Eventually([&] {
    auto row = app_->RawDB()->QueryRow("SELECT count(*) FROM ongoing_alerts WHERE key = $1",
                                       {std::string(sundrel::userservice::ad::kADSMBSetupNotifiedKey)});
    return row && row->Get<std::int64_t>(0) == 1;
  }, kWait)) << Logs();
  ASSERT_TRUE(Eventually([&] { return Mails("drive-app-ad-smb-setup").size() == 1; }, kWait))
      << Logs();
  EXPECT_NE(Mails("drive-app-ad-smb-setup")[0].dump().find("sso-olga"), std::string::npos);

  // The manager stopped and started again: the flag row holds, nothing more
  // is said over two passes.
  s_->ad->Integration().Stop();
  const int passes = s_->ad->Integration().WatcherPasses();
  s_->ad->Integration().Start();
  ASSERT_TRUE(Eventually([&] { return s_->ad->Integration().WatcherPasses() >= passes + 2; }, kWait)) << Logs();
  got = testing::ReadClientEvents(*client, 1s, {});
  EXPECT_EQ(setup_notices(got), 0);
  EXPECT_EQ(Mails("drive-app-ad-smb-setup").size(), 1u);
  EXPECT_FALSE(Joined());
  const json requests = control().Call("GET", "/zdcd/requests");
  for (const auto& r : requests["requests"]) {
    EXPECT_NE(r.value("op", ""), "OP_SAMBA_AD_ENABLE");
  }
}

// The phase lists keep the family's steps after it goes: the manager goes
// with the family (nothing else holds it, not even a step or a user hook),
// and its start and its teardown then do nothing.
TEST_F(ADWiringTest, StepsLeftInThePhasesDoNothingOnceTheFamilyIsGone) {
  if (!Ready()) return;
  std::weak_ptr<const sundrel::userservice::ad::Manager> lifetime;
  Start([&] {
    ASSERT_TRUE(s_->ad);
    lifetime = s_->ad->IntegrationLifetime();
    s_->ad.reset();
    EXPECT_TRUE(lifetime.expired());
  });
  EXPECT_TRUE(lifetime.expired());
  RunTeardown();
  const std::string logs = Logs();
  EXPECT_EQ(logs.find("start ad integration err"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("stopping ad integration... err"), std::string::npos) << logs;
  EXPECT_NE(logs.find("stopping ad integration..."), std::string::npos) << logs;
}

}  // namespace
}  // namespace sundrel::cmd
