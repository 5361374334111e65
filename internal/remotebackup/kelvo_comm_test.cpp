#include "internal/remotebackup/kelvo_comm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/remotebackup/errors.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers every message with a set text (or throws), recording the requests.
class FakeDM final : public clouddm::Client {
 public:
  std::string answer;
  bool fail = false;
  std::vector<clouddm::CloudDMRequest> sent;
  std::string Send(const vask::ctx::Context&, const clouddm::CloudDMRequest& r) override {
    sent.push_back(r);
    if (fail) throw vask::errors::Unavailable("cloud unreachable");
    return answer;
  }
};

struct Outcome {
  std::string error;  // empty: success
  std::string code;
  bool raw = false;
  KelvoSMBCredential cred;
};

Outcome Attempt(const std::function<KelvoSMBCredential()>& f) {
  Outcome o;
  try {
    o.cred = f();
  } catch (const SMBCredentialError& e) {
    o.error = e.what();
    o.code = e.code();
    o.raw = e.raw() != nullptr;
  } catch (const std::exception& e) {
    o.error = e.what();
    o.code = Is(e, kInternalError) ? "internal error" : "?";
  }
  return o;
}

KelvoCommDeps Requester(std::shared_ptr<FakeDM> dm, vask::logger::Logger log) {
  KelvoCommDeps d;
  d.log = std::move(log);
  d.dm = std::move(dm);
  d.min_drive_version = "3.2.0";
  return d;
}

TEST(KelvoRequestTest, AnswersBecomeCredentialsOrErrors) {
  vask::logger::testing::LogCapture capture;
  auto dm = std::make_shared<FakeDM>();
  KelvoComm k(Requester(dm, capture.Logger()));
  const std::string shadow =
      R"({"networkInterfaces":[{"maxSpeed":"10 GbE","linkSpeed":"GbE","address":"127.0.0.3"}],"port":445,"user":"sh-1","password":"pw1"})";
  const std::string legacy =
      R"({"Networks":[{"MaxSpeed":"GbE","Address":"127.0.0.3"}],"User":"sundrel-backup","Password":"pw2","Port":445,)"
      R"("RemoteUserID":"00000000-0000-4000-8000-000000000009","RemoteUsername":"alice"})";
  struct Case {
    std::string answer;
    std::string error, code;
    bool raw;
    std::string user;  // on success
  };
  for (const Case& c : {
           Case{R"({"Error":{"Msg":"quota","Code":"E_QUOTA"}})", "quota", "E_INTERNAL", false, ""},
           Case{R"({"error":{"msg":"permission denied","code":"E_FORBIDDEN"}})", "permission denied", "E_FORBIDDEN", false, ""},
           Case{R"({"Error":{"Msg":"smb service disabled","Code":"E_SMB_DISABLED"}})", "smb service disabled", "E_SMB_DISABLED", false, ""},
           Case{R"({"SMBCredential":)" + legacy + R"(,"ShadowUserSMBCredential":)" + shadow + "}", "", "", false, "sh-1"},
           Case{R"({"SMBCredential":)" + legacy + "}", "", "", false, "sundrel-backup"},
           Case{"{}", "internal error", "internal error", false, ""},
           Case{R"({"Error":null})", "internal error", "internal error", false, ""},
           Case{"not json", "", "E_INTERNAL", true, ""},
           Case{R"({"SMBCredential":{"Port":"445"}})", "", "E_INTERNAL", true, ""},
       }) {
    dm->answer = c.answer;
    Outcome o = Attempt([&] { return k.GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-1"); });
    if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << c.answer;
    }
    EXPECT_EQ(o.code, c.code) << c.answer;
    EXPECT_EQ(o.raw, c.raw) << c.answer;
    if (c.code.empty()) {
      EXPECT_EQ(o.cred.user, c.user) << c.answer;
    }
  }
  ASSERT_FALSE(dm->sent.empty());
  EXPECT_EQ(dm->sent[0].device_id, "peer-1");
  EXPECT_EQ(dm->sent[0].user_sso_id, "sso-1");
  EXPECT_EQ(dm->sent[0].type, "remote-backup:smb-credential");
  EXPECT_EQ(*dm->sent[0].data, json::parse(R"({"ShadowUser":true})"));
  EXPECT_TRUE(capture.Contains("invalid smb credential response: empty payload"));
  EXPECT_TRUE(capture.Contains("failed to parse smb credential response: "));

  // The shadow credential keeps link speeds, the legacy one has none.
  dm->answer = R"({"ShadowUserSMBCredential":)" + shadow + "}";
  auto s = k.GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-1");
  EXPECT_TRUE(s.is_shadow_user);
  ASSERT_EQ(s.interfaces.size(), 1u);
  EXPECT_EQ(s.interfaces[0].link_speed, "GbE");
  EXPECT_EQ(s.interfaces[0].max_speed, "10 GbE");
  EXPECT_EQ(s.password, "pw1");
  dm->answer = R"({"SMBCredential":)" + legacy + "}";
  auto l = k.GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-1");
  EXPECT_FALSE(l.is_shadow_user);
  ASSERT_EQ(l.interfaces.size(), 1u);
  EXPECT_EQ(l.interfaces[0].link_speed, "");
  EXPECT_EQ(l.remote_username, "alice");
  EXPECT_EQ(l.remote_user_id.String(), "00000000-0000-4000-8000-000000000009");
  EXPECT_EQ(l.port, 445);

  dm->fail = true;
  Outcome sendfail = Attempt([&] { return k.GetSMBCredential(vask::ctx::Background(), "peer-1", "sso-1"); });
  EXPECT_EQ(sendfail.code, "E_INTERNAL");
  EXPECT_TRUE(sendfail.raw);
  EXPECT_EQ(sendfail.error, "cloud unreachable");
  EXPECT_TRUE(capture.Contains("failed to get smb credential: cloud unreachable"));
}

TEST(KelvoRequestTest, ShadowRequestReadsErrorUnderEitherKey) {
  auto dm = std::make_shared<FakeDM>();
  KelvoComm k(Requester(dm, {}));
  for (const char* key : {"error", "Error"}) {
    dm->answer = json{{key, {{"Msg", "user not found"}, {"Code", "E_FORBIDDEN"}}}}.dump();
    Outcome o = Attempt([&] { return k.GetShadowUserSMBCredential(vask::ctx::Background(), "peer-1", "sso-1"); });
    EXPECT_EQ(o.error, "user not found") << key;
    EXPECT_EQ(o.code, "E_FORBIDDEN") << key;
  }
  EXPECT_EQ(dm->sent.back().type, "remote-backup:shadow-user-smb-credential");
  EXPECT_EQ(dm->sent.back().data, nullptr);
  // Only the shadow member counts in this answer.
  dm->answer = R"({"SMBCredential":{"User":"sundrel-backup"}})";
  EXPECT_EQ(Attempt([&] { return k.GetShadowUserSMBCredential(vask::ctx::Background(), "p", "s"); }).code,
            "internal error");
}

TEST(KelvoListTest, KeepsOtherAdministeredConsolesWithACompatibleDrive) {
  vask::logger::testing::LogCapture capture;
  auto d = Requester(std::make_shared<FakeDM>(), capture.Logger());
  const std::map<std::string, std::vector<std::string>> admin{{"drive.management", {"view", "admin"}}};
  std::vector<PeerConsole> consoles = {
      {"self", "Me", "Model-A", "connected", {{"drive", "9.0.0"}}, admin},
      {"old", "Old", "Model-A", "connected", {{"drive", "3.1.9"}}, admin},
      {"bad", "Bad", "Model-A", "connected", {{"drive", "latest"}}, admin},
      {"two", "Two", "Model-B", "disconnected", {{"other", "9.9.9"}, {"drive", "x"}, {"drive", "3.2.0"}, {"drive", "1.0.0"}}, admin},
      {"viewer", "Viewer", "Model-A", "connected", {{"drive", "4.0.0"}}, {{"drive.management", {"view"}}}},
      {"none", "None", "Model-A", "connected", {{"photos", "4.0.0"}}, admin},
      {"ok", "Ok", "Model-C", "connected", {{"drive", "3.10.0"}}, admin},
  };
  std::string asked;
  d.self_device_id = [] { return std::string("self"); };
  d.console_list = [&](const vask::ctx::Context&, const std::string& sso) {
    asked = sso;
    return consoles;
  };
  KelvoComm k(d);
  EXPECT_EQ(k.GetKelvoList(vask::ctx::Background(), "sso-1"),
            (std::vector<RemoteBackupKELVO>{{"Two", "Model-B", "two", "disconnected"}, {"Ok", "Model-C", "ok", "connected"}}));
  EXPECT_EQ(asked, "sso-1");
  EXPECT_TRUE(capture.Contains("failed to parse app (drive) version: "));

  d.self_device_id = [] { return std::string(); };
  KelvoComm noself(d);
  EXPECT_THROW(noself.GetKelvoList(vask::ctx::Background(), "sso-1"), vask::errors::Error);
  d.min_drive_version = "3.2";
  EXPECT_ANY_THROW(KelvoComm{d});
}

// The key bytes 0, 1, ..., 31.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const model::Uuid kAlice = model::Uuid::MustParse("00000000-0000-4000-8000-0000000000a1");

class KelvoConsoleTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    std::string tmpl = (fs::temp_directory_path() / "kelvo-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    key_ = (dir_ / "key").string();
    std::ofstream(key_) << kKey << "\n";
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
    sealer_ = std::make_shared<sealedbox::SecretPassword>(key_, [this] { return mac_; });

    model::NosUser alice;
    alice.id = kAlice;
    alice.username = "alice";
    alice.sso_id = "sso-alice";
    alice.scopes = {"view:controller:drive", "manage:controller:drive"};
    model::NosUser bob = alice;
    bob.id = model::Uuid::MustParse("00000000-0000-4000-8000-0000000000b0");
    bob.username = "bob";
    bob.sso_id = "sso-bob";
    bob.scopes = {"view:controller:drive"};
    model::NosUser ghost = alice;
    ghost.id = model::Uuid::MustParse("00000000-0000-4000-8000-0000000000c0");
    ghost.sso_id = "sso-ghost";
    directory_ = {alice, bob, ghost};
    db().Exec("INSERT INTO users (id, username) VALUES ($1, 'alice'), ($2, 'bob')", {kAlice.String(), bob.id.String()});
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  KelvoCommDeps Deps() {
    KelvoCommDeps d;
    d.log = capture_.Logger();
    d.db = handle();
    d.smb_enabled = [this] {
      if (smb_state_ == "missing") throw vask::errors::NotFound("service not found");
      return smb_state_ == "on";
    };
    d.directory_users = [this] { return directory_; };
    d.drive_user = [this](const model::Uuid& id) {
      const auto row = db().QueryRow("SELECT id, username FROM users WHERE id = $1", {id.String()});
      if (!row) throw vask::errors::NotFound("record not found");
      model::User u;
      u.basic.id = id;
      u.username = row->Get<std::string>("username");
      return u;
    };
    d.interfaces = [this]() -> std::optional<std::vector<KelvoNetworkInterface>> {
      if (!hardware_) return std::nullopt;
      // Connected ones only, as the console's interface list gives them.
      return std::vector<KelvoNetworkInterface>{{"127.0.0.3", "GbE", "GbE"}, {"169.254.169.254", "10 GbE", "10 GbE"}};
    };
    d.shadow_cred = [](const model::User& u) { return std::pair<std::string, std::string>("sh-" + u.username, "shadow-pw"); };
    d.sealer = sealer_;
    d.set_account_password = [this](const std::string& account, const std::string& password) {
      std::lock_guard lock(mu_);
      if (fail_passwd_) throw vask::errors::Internal("daemon down");
      passwd_.emplace_back(account, password);
    };
    return d;
  }

  std::optional<std::string> Stored(std::string_view id) {
    auto row = db().QueryRow("SELECT message FROM drive_secrets WHERE id = $1", {std::string(id)});
    if (!row) return std::nullopt;
    if (row->IsNull("message")) return std::string();
    auto b = row->Get<vask::database::Bytes>("message");
    return std::string(b.begin(), b.end());
  }

  json Ask(clouddm::Manager& m, const std::string& type, const std::string& sso, const json& data) {
    json body{{"UserSsoID", sso}, {"Type", type}, {"Data", data}};
    clouddm::Reply r = m.OnCloudDM(vask::ctx::Background(), body.dump());
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_FALSE(r.error) << body;
    return json::parse(r.text);
  }

  vask::logger::testing::LogCapture capture_;
  fs::path dir_;
  std::string key_;
  std::string mac_ = "00:11:22:33:44:55";
  std::shared_ptr<sealedbox::SecretPassword> sealer_;
  std::vector<model::NosUser> directory_;
  std::string smb_state_ = "on";
  bool hardware_ = true;
  std::mutex mu_;
  bool fail_passwd_ = false;
  std::vector<std::pair<std::string, std::string>> passwd_;
};

TEST_F(KelvoConsoleTest, HandlersAnswerThroughTheDispatcher) {
  KelvoComm k(Deps());
  k.InitRazivOduvaUsers();
  ASSERT_EQ(passwd_.size(), 1u);
  const std::string legacy_pw = passwd_[0].second;
  auto m = clouddm::New(capture_.Logger());
  k.RegisterDM(*m);
  const std::string cred = "remote-backup:smb-credential";
  const std::string shadow = "remote-backup:shadow-user-smb-credential";
  auto Err = [](const std::string& msg, const std::string& code) { return json{{"Error", {{"Msg", msg}, {"Code", code}}}}; };

  // A request without data is a legacy one.
  EXPECT_EQ(Ask(*m, cred, "sso-alice", nullptr),
            json::parse(R"({"SMBCredential":{"Networks":[{"MaxSpeed":"GbE","Address":"127.0.0.3"},)"
                        R"({"MaxSpeed":"10 GbE","Address":"169.254.169.254"}],"User":"sundrel-backup","Password":")" +
                        legacy_pw + R"(","Port":445,"RemoteUserID":")" + kAlice.String() +
                        R"(","RemoteUsername":"alice"}})"));
  const json shadow_cred = json::parse(
      R"({"networkInterfaces":[{"maxSpeed":"GbE","linkSpeed":"GbE","address":"127.0.0.3"},)"
      R"({"maxSpeed":"10 GbE","linkSpeed":"10 GbE","address":"169.254.169.254"}],"port":445,"user":"sh-alice","password":"shadow-pw"})");
  EXPECT_EQ(Ask(*m, cred, "sso-alice", {{"shadowuser", true}}), (json{{"ShadowUserSMBCredential", shadow_cred}}));
  EXPECT_EQ(Ask(*m, cred, "sso-alice", {{"ShadowUser", false}})["SMBCredential"]["User"], "sundrel-backup");
  EXPECT_EQ(Ask(*m, shadow, "sso-alice", nullptr), (json{{"shadowUserSMBCredential", shadow_cred}}));
  EXPECT_EQ(Ask(*m, cred, "sso-alice", {{"ShadowUser", "yes"}})["Error"]["Code"], "E_INTERNAL");
  EXPECT_TRUE(capture_.Contains("failed to parse smb credential request data: "));

  struct Case {
    std::string sso, smb;
    bool hardware;
    json want;
  };
  for (const Case& c : {
           Case{"sso-nobody", "on", true, Err("user not found", "E_FORBIDDEN")},
           Case{"", "on", true, Err("user not found", "E_FORBIDDEN")},
           Case{"sso-ghost", "on", true, Err("user not found", "E_FORBIDDEN")},
           Case{"sso-bob", "on", true, Err("permission denied", "E_FORBIDDEN")},
           Case{"sso-alice", "off", true, Err("smb service disabled", "E_SMB_DISABLED")},
           Case{"sso-alice", "missing", true, Err("smb service not registered", "E_INTERNAL")},
           Case{"sso-alice", "on", false, Err("failed to get hareware info", "E_INTERNAL")},
       }) {
    smb_state_ = c.smb;
    hardware_ = c.hardware;
    for (const auto& type : {cred, shadow}) {
      EXPECT_EQ(Ask(*m, type, c.sso, {{"ShadowUser", true}}), c.want) << c.sso << " " << c.smb << " " << type;
    }
  }
  smb_state_ = "on";
  hardware_ = true;

  // The user name of a user id: no service or scope checks.
  smb_state_ = "off";
  EXPECT_EQ(Ask(*m, "remote-backup:username", "sso-bob", {{"userid", kAlice.String()}}), (json{{"Username", "alice"}}));
  EXPECT_EQ(Ask(*m, "remote-backup:username", "sso-bob", {{"UserID", "00000000-0000-4000-8000-00000000dead"}})["Error"],
            (json{{"Msg", "failed to get user: record not found"}, {"Code", "E_INTERNAL"}}));
  EXPECT_EQ(Ask(*m, "remote-backup:username", "sso-bob", {{"UserID", 5}})["Error"]["Code"], "E_INTERNAL");
  EXPECT_EQ(Ask(*m, "remote-backup:username", "sso-bob", nullptr)["Error"]["Code"], "E_INTERNAL");
  EXPECT_FALSE(capture_.Contains(legacy_pw));
  EXPECT_FALSE(capture_.Contains("shadow-pw"));
}

TEST_F(KelvoConsoleTest, LegacyAccountPasswordIsCreatedMigratedOrKept) {
  // The migration seeds the sealed row empty.
  ASSERT_EQ(Stored(kLegacySecretID), std::string());
  KelvoComm k(Deps());
  k.InitRazivOduvaUsers();
  ASSERT_EQ(passwd_.size(), 1u);
  EXPECT_EQ(passwd_[0].first, "sundrel-backup");
  const std::string first = passwd_[0].second;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(sealer_->Decrypt(*Stored(kLegacySecretID)), first);
  EXPECT_EQ(k.GetLegacyPassword(), first);
  EXPECT_TRUE(capture_.Contains("no remote backup raziv oduva password, creating"));

  // Kept at the next start.
  k.InitRazivOduvaUsers();
  EXPECT_EQ(passwd_.back().second, first);

  // An older plain-text password of 32 base64 characters is migrated, its row removed.
  const std::string plain = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
  struct Case {
    std::string plain;
    bool kept;
    const char* log;
  };
  for (const Case& c : {Case{plain, true, "legacy raziv oduva password found, migrating"},
                        Case{plain.substr(1), false, "invalid legacy raziv oduva password, length not match, re-creating"},
                        Case{"!!!!" + plain.substr(4), false, "invalid legacy raziv oduva password, invalid sequence, re-creating"}}) {
    db().Exec("UPDATE drive_secrets SET message = NULL WHERE id = $1", {std::string(kLegacySecretID)});
    db().Exec("INSERT INTO drive_secrets (id, message) VALUES ($1, $2)",
              {std::string(kLegacyPlainSecretID), vask::database::Bytes(c.plain.begin(), c.plain.end())});
    capture_.Clear();
    k.InitRazivOduvaUsers();
    EXPECT_TRUE(capture_.Contains(c.log)) << c.plain;
    EXPECT_EQ(Stored(kLegacyPlainSecretID), std::nullopt) << c.plain;
    const std::string now = passwd_.back().second;
    EXPECT_EQ(now == c.plain, c.kept) << c.plain;
    EXPECT_EQ(now.size(), 32u);
    EXPECT_EQ(sealer_->Decrypt(*Stored(kLegacySecretID)), now);
  }

  // Sealed under another console's MAC: replaced by a new password.
  const std::string before = passwd_.back().second;
  mac_ = "66:77:88:99:aa:bb";
  capture_.Clear();
  k.InitRazivOduvaUsers();
  EXPECT_TRUE(capture_.Contains("failed to decrypt remote backup raziv oduva password, re-creating"));
  EXPECT_NE(passwd_.back().second, before);

  // The account cannot take the password: nothing changes.
  const auto sealed = Stored(kLegacySecretID);
  db().Exec("UPDATE drive_secrets SET message = NULL WHERE id = $1", {std::string(kLegacySecretID)});
  fail_passwd_ = true;
  const std::size_t calls = passwd_.size();
  k.InitRazivOduvaUsers();
  EXPECT_TRUE(capture_.Contains("failed to set remote backup raziv oduva account password: daemon down"));
  EXPECT_EQ(Stored(kLegacySecretID), std::string());
  fail_passwd_ = false;

  // No row at all: the start stops, the account is left alone.
  db().Exec("DELETE FROM drive_secrets WHERE id = $1", {std::string(kLegacySecretID)});
  k.InitRazivOduvaUsers();
  EXPECT_TRUE(capture_.Contains("failed to get raziv oduva secret: record not found"));
  EXPECT_EQ(passwd_.size(), calls);
  EXPECT_EQ(Stored(kLegacySecretID), std::nullopt);
  EXPECT_FALSE(capture_.Contains(before));
  (void)sealed;
}

TEST_F(KelvoConsoleTest, TheLegacyAccountTakesItsPasswordFromTheConfigurationDaemon) {
  platform::zdcd::Options opts;
  opts.socket_path = (dir_ / "zdc.sock").string();
  opts.root = (dir_ / "root").string();
  fs::create_directories(opts.root);
  platform::zdcd::Daemon zdc(opts);
  zdc.Start();
  client::Client c(opts.socket_path);
  c.CreateLocalUser("sundrel-backup", "initial-pw", false);
  const auto hash = [&] { return zdc.State()["accounts"]["sundrel-backup"].value("password_hash", std::string()); };
  const std::string before = hash();
  KelvoCommDeps d = Deps();
  d.set_account_password = [&c](const std::string& account, const std::string& password) { c.UserPasswd(account, password); };
  KelvoComm k(d);
  k.InitRazivOduvaUsers();
  const std::string after = hash();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before) << "the generated password replaced the initial one";
  // Kept across starts: the same password is set again.
  k.InitRazivOduvaUsers();
  EXPECT_FALSE(capture_.Contains("failed to set remote backup raziv oduva account password"));
  EXPECT_FALSE(zdc.State().dump().find(k.GetLegacyPassword()) != std::string::npos) << "the daemon keeps only a hash";
  zdc.Stop();
}

}  // namespace
}  // namespace sundrel::remotebackup
