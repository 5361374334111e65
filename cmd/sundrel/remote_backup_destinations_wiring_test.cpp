// The destination and account routes through the whole start-up wiring, over
// the internal server's socket against platformd with its rclone daemon and
// its B2 stand-in, and a real rsync daemon: connecting a drive of the
// console, a B2 account and an rsync server, browsing each, a bucket, the
// account list, the regions and the calendar. No secret reaches the logs.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/remotebackup/rsync_credential_store.h"
#include "internal/remotebackup/smb_manager.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

bool ToolsThere() { return osext::Run({"sh", "-c", "command -v rclone && command -v socat && command -v rsync"}).Succeeded(); }

// Finds an unused loopback port by letting the kernel choose one. The socket is closed before the
// return, so the port is not reserved and should be put to use at once.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port in the address is 0 from a{}, which asks bind for any free port; getsockname then
  // tells which one it was.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without the conversion.
  return ntohs(a.sin_port);
}

// Written to the daemon's secrets file, sent in the requests and then searched for in the logs, so
// it must be a text that nothing else would log.
constexpr const char* kRsyncPassword = "rsync-Secret-4410";

// Adds the rclone daemon, the remote backup configuration and an optional rsync daemon to the
// drives fixture. The rsync daemon is a child process owned by this object and is started only by
// the tests that call StartRsyncd.
class RemoteBackupDestinationsTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but GoogleTest still calls TearDown, which
    // must therefore cope with a fixture that was never set up.
    if (!ToolsThere()) GTEST_SKIP() << "rclone, socat or rsync not installed";
    // Platformd is one shared instance and the SMB fixture below gives it other arguments, so each
    // SetUp states its own, ahead of the base SetUp.
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringDrivesTest::SetUp();
  }
  void TearDown() override {
    // The check matters: kill with -1 would signal every process the user may signal. waitpid then
    // reaps the child, so that no zombie stays behind and the daemon is gone before the base
    // fixture is taken down.
    if (rsyncd_ > 0) {
      ::kill(rsyncd_, SIGTERM);
      ::waitpid(rsyncd_, nullptr, 0);
    }
    WiringDrivesTest::TearDown();
  }
  // Writes the key file besides building the JSON, so dir_ has to exist by the time this is
  // called.
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    // The key that seals the accounts' credentials.
    std::ofstream(dir_ / "token.key") << sundrel::model::CredentialCryptor::GenerateKeyText();
    // The temporary stream above is closed at the end of its statement, so the key is fully
    // written before the file is narrowed to its owner.
    fs::permissions(dir_ / "token.key", fs::perms::owner_read | fs::perms::owner_write);
    c["remoteBackup"] = {
        {"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
        {"scheduleOverview", {{"pastDays", 7}, {"futureDays", 7}, {"maxPastDays", 31}, {"maxFutureDays", 31}}},
        {"local", {{"rcloneOperationTimeout", "10s"}}},
        {"s3", {{"endpoints", {{"b2", "http://127.0.0.1:11081"}}}, {"connectionTimeout", "15s"},
                {"rcloneOperationTimeout", "15s"}}},
        {"rsync", {{"knownHostsPath", (dir_ / "known_hosts").string()}, {"connTimeoutSec", 5}}},
        {"allowLoopbackHostsForTests", true}};
    return c;
  }

  // A real rsync daemon on loopback with a shared and a personal module.
  int StartRsyncd() {
    const fs::path root = dir_ / "rsyncd";
    fs::create_directories(root / "team" / "2024");
    fs::create_directories(root / "ann" / "photos");
    fs::create_directories(root / "plain");
    // A file next to the folder "2024": the browse test expects the folder alone, which shows that
    // files are left out.
    std::ofstream(root / "team" / "a.txt") << "a";
    std::ofstream(root / "secrets") << "backup:" << kRsyncPassword << "\n";
    // By default an rsync daemon refuses a secrets file that other users can read, and every logon
    // would fail.
    fs::permissions(root / "secrets", fs::perms::owner_read | fs::perms::owner_write);
    const int port = FreePort();
    std::ofstream conf(root / "rsyncd.conf");
    // Global settings must come before the first module header, since whatever follows a header
    // belongs to that module.
    conf << "use chroot = no\nuid = root\ngid = root\n";
    // The comment of a module is what its drive type is read from: "norvi:shared" is listed as
    // shared, "norvi:personal:ann" as personal, and "plain" without a comment gets no type.
    for (const auto& [module, comment] : std::vector<std::pair<std::string, std::string>>{
             {"team", "norvi:shared"}, {"ann", "norvi:personal:ann"}, {"plain", ""}}) {
      conf << "[" << module << "]\n  path = " << (root / module).string() << "\n  read only = yes\n"
           << "  auth users = backup\n  secrets file = " << (root / "secrets").string() << "\n";
      if (!comment.empty()) conf << "  comment = " << comment << "\n";
    }
    // Flushes the configuration to disk; the daemon started next could otherwise read an empty or
    // partial file.
    conf.close();
    rsyncd_ = ::fork();
    // The child turns into rsync. With --no-detach the daemon stays in this very process, so
    // rsyncd_ is the pid to signal and to reap. If the exec fails, _exit leaves without running
    // the test program's own exit handlers in the copy.
    if (rsyncd_ == 0) {
      const std::string config = "--config=" + (root / "rsyncd.conf").string();
      const std::string port_arg = "--port=" + std::to_string(port);
      ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", port_arg.c_str(), config.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits until the daemon answers, as fork returns long before it listens. Listing the modules
    // needs no password. ASSERT cannot be used in a function that returns a value, so a timeout is
    // a non-fatal failure and callers have to check HasFailure afterwards.
    EXPECT_TRUE(Eventually(
        [&] { return osext::Run({"rsync", "rsync://127.0.0.1:" + std::to_string(port) + "/"}).Succeeded(); }, 10s));
    return port;
  }

  vask::http::server::testing::ClientResponse Post(const std::string& target, const sundrel::model::User& as,
                                                   const json& body) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", target, as, h, body.dump());
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value, for which
  // is_object() is false.
  static json Body(const vask::http::server::testing::ClientResponse& r) {
    return json::parse(r.body, nullptr, false);
  }
  // The metadata of an error answer, or an empty object if any level is missing. Indexing the
  // non-const j adds a null for a missing key instead of failing, so value("code", "") on the
  // result gives "" and the comparison fails with a readable message.
  static json Meta(const vask::http::server::testing::ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() && j["err"]["metadata"].is_object() ? j["err"]["metadata"]
                                                                                      : json::object();
  }
  // Whether any file of the log folder holds the text.
  bool LogsHold(const std::string& text) const { return Logs().find(text) != std::string::npos; }

  // -1 while no daemon was started.
  pid_t rsyncd_ = -1;
};

TEST_F(RemoteBackupDestinationsTest, ADriveOfTheConsoleIsConnectedAndBrowsedByItsManagerOnly) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  // The key is "type" here and "Type" in the other tests; the route takes both.
  auto connect = Post("/api/v1/systems/remote-backup/connect", manager_, {{"type", "local"}});
  ASSERT_EQ(connect.status, 200) << connect.body << Logs();
  // The default turns a missing id into "", so the next check fails with a message instead of an
  // exception.
  const std::string id = Body(connect)["data"].value("remoteId", "");
  ASSERT_TRUE(id.starts_with("tmp-")) << id;

  // The root lists the drives the manager may back up into.
  auto root = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", manager_);
  ASSERT_EQ(root.status, 200) << root.body << Logs();
  std::string team;
  // A named copy, because Body returns a temporary: looping over Body(root)["data"] directly would
  // leave the loop with a reference into a destroyed object before C++23.
  const json root_list = Body(root)["data"];
  for (const auto& d : root_list) {
    // Browsing goes by the listed path and not by the name, so the path is taken from the answer.
    if (d.value("name", "") == "team") team = d.value("path", "");
  }
  ASSERT_FALSE(team.empty()) << root.body;
  // Made directly on the drive's disk, so the listing below has to come from the real folder.
  fs::create_directories(Shared("team", "/backups/daily"));
  auto folders = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/" + team + "/backups", manager_);
  ASSERT_EQ(folders.status, 200) << folders.body;
  // Stops the test before [0] is used on an empty list, and also fails if anything besides "daily"
  // is listed.
  ASSERT_EQ(Body(folders)["data"].size(), 1u) << folders.body;
  EXPECT_EQ(Body(folders)["data"][0]["name"], "daily");
  // A link inside the drive that leads out of it is no folder to list.
  fs::create_symlink("/etc", Shared("team", "/backups/escape"));
  auto escape =
      Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/" + team + "/backups/escape", manager_);
  // Which refusal it is stays open; only a successful listing is ruled out.
  EXPECT_NE(escape.status, 200) << escape.body;

  // Another manager's connection is not this one's to list; a user who is
  // no manager reaches none of it.
  const auto other = AddAccount("max", false, true);
  // The other user is a manager as well, so this 403 comes from who owns the connection and not
  // from the role. The connect by editor_ below tests the role.
  auto foreign = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", other);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(Meta(foreign).value("code", ""), "E_INSUFFICIENT_ACCESS");
  EXPECT_EQ(Post("/api/v1/systems/remote-backup/connect", editor_, {{"type", "local"}}).status, 403);
  // An id that has none of the known forms is a bad request, not a missing destination.
  EXPECT_EQ(Send("GET", "/api/v1/systems/remote-backup/destinations/task-nope/", manager_).status, 400);
  auto bucket = Post("/api/v1/systems/remote-backup/destinations/" + id + "/buckets", manager_, {{"name", "b"}});
  EXPECT_EQ(bucket.status, 400) << "no bucket on a drive: " << bucket.body;

  // The regions for anyone signed in; the calendar for managers.
  auto regions = Send("GET", "/api/v1/systems/remote-backup/region-list", editor_);
  ASSERT_EQ(regions.status, 200) << regions.body;
  EXPECT_EQ(Body(regions)["data"]["wasabi"][0]["id"], "ap-northeast-1");
  auto calendar = Send("GET", "/api/v1/systems/remote-backup/schedule-overview?pastDays=1&futureDays=2", manager_);
  ASSERT_EQ(calendar.status, 200) << calendar.body << Logs();
  // No task was created, so only the shape is checked and not the number of runs.
  EXPECT_TRUE(Body(calendar)["data"]["scheduledRuns"].is_array());
  // A negative number of days is refused, not clamped to 0.
  EXPECT_EQ(Send("GET", "/api/v1/systems/remote-backup/schedule-overview?pastDays=-1", manager_).status, 400);
  EXPECT_EQ(Send("GET", "/api/v1/systems/remote-backup/schedule-overview", editor_).status, 403);

  // Without the cloud storage configured its account is left out.
  auto accounts = Send("GET", "/api/v1/remote-backup/accounts?remoteTypes=ncs", manager_);
  ASSERT_EQ(accounts.status, 200) << accounts.body;
  EXPECT_EQ(Body(accounts)["total"], 0);
}

TEST_F(RemoteBackupDestinationsTest, AB2AccountIsCheckedStoredAndBrowsed) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  const json keys = {{"Type", "b2"}, {"accessKey", "b2-key-id"}, {"secretKey", "b2-app-key"}};
  auto connect = Post("/api/v1/systems/remote-backup/connect", manager_, keys);
  ASSERT_EQ(connect.status, 200) << connect.body << Logs();
  const std::string id = Body(connect)["data"].value("remoteId", "");
  ASSERT_TRUE(id.starts_with("tmp-")) << id;

  auto bucket = Post("/api/v1/systems/remote-backup/destinations/" + id + "/buckets", manager_,
                     {{"name", "console-backups"}});
  EXPECT_EQ(bucket.status, 200) << bucket.body << Logs();
  // A created bucket is answered with a bare JSON null, not with an object that has "data".
  EXPECT_EQ(bucket.body, "null");
  // A bucket that does not exist is no folder; the root lists the
  // account's buckets.
  auto missing = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/no-such-bucket", manager_);
  // The empty bucket opened below answers 200, so this shows that a missing bucket and an empty
  // one are told apart.
  EXPECT_EQ(missing.status, 404) << missing.body;
  auto listed = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", manager_);
  ASSERT_EQ(listed.status, 200) << listed.body << Logs();
  const json buckets = Body(listed)["data"];
  ASSERT_TRUE(buckets.is_array());
  // The bucket made above is there, and opens as an (empty) folder.
  bool made = false;
  // Searched by name, as neither the order nor the number of the account's buckets is fixed here.
  for (const auto& d : buckets) made = made || d.value("name", "") == "console-backups";
  EXPECT_TRUE(made) << listed.body;
  auto opened = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/console-backups", manager_);
  EXPECT_EQ(opened.status, 200) << opened.body << Logs();

  // The keys became one account of the manager; reconnecting through it
  // checks B2 again.
  auto accounts = Send("GET", "/api/v1/remote-backup/accounts?remoteTypes=b2&mine=true", manager_);
  ASSERT_EQ(accounts.status, 200) << accounts.body;
  // ASSERT, because the account is taken from [0] right after. No request saved it explicitly: the
  // successful connect did.
  ASSERT_EQ(Body(accounts)["total"], 1) << accounts.body;
  const json account = Body(accounts)["data"][0];
  // The key id is shown as the account's name, while the secret key must not be anywhere in the
  // answer, so the whole body is searched.
  EXPECT_EQ(account["account"], "b2-key-id");
  EXPECT_EQ(accounts.body.find("b2-app-key"), std::string::npos);
  // Sends no keys: the program has to open the credential it stored and use that.
  auto again = Post("/api/v1/systems/remote-backup/connect", manager_,
                    {{"Type", "b2"}, {"accountId", account["id"]}});
  EXPECT_EQ(again.status, 200) << again.body;
  // The stored account is of type b2, and the requested type must agree with it.
  auto mismatched = Post("/api/v1/systems/remote-backup/connect", manager_,
                         {{"Type", "s3"}, {"accountId", account["id"]}});
  EXPECT_EQ(mismatched.status, 400) << mismatched.body;
  const auto other = AddAccount("max", false, true);
  // A manager too, but not the owner: knowing an account's id is not enough to connect through it.
  auto foreign = Post("/api/v1/systems/remote-backup/connect", other, {{"Type", "b2"}, {"accountId", account["id"]}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;

  // Keys B2 refuses answer 500 and store nothing.
  auto refused = Post("/api/v1/systems/remote-backup/connect", manager_,
                      {{"Type", "b2"}, {"accessKey", "b2-key-id"}, {"secretKey", "wrong-Secret-1"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  auto after = Send("GET", "/api/v1/remote-backup/accounts?remoteTypes=b2", manager_);
  // Still the one account from the first connect, so the refused keys did not add a second.
  EXPECT_EQ(Body(after)["total"], 1);

  // The account goes once no task uses it.
  EXPECT_EQ(Send("DELETE", "/api/v1/remote-backup/accounts/" + account["id"].get<std::string>(), manager_).status, 200);
  EXPECT_EQ(Body(Send("GET", "/api/v1/remote-backup/accounts?remoteTypes=b2", manager_))["total"], 0);
  // Checked last, after both the accepted and the refused secret have passed through the connect
  // route.
  EXPECT_FALSE(LogsHold("b2-app-key"));
  EXPECT_FALSE(LogsHold("wrong-Secret-1"));
}

TEST_F(RemoteBackupDestinationsTest, AnRsyncDaemonIsConnectedAndItsModulesBrowsed) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  const int port = StartRsyncd();
  // HasFailure and not HasFatalFailure, since StartRsyncd reports a daemon that never answered
  // with EXPECT.
  if (HasFailure()) return;
  // The transport is named, so the program talks to the daemon's port directly; the ssh test below
  // leaves it out and lets the program find one.
  const json body = {{"Type", "rsync"}, {"Host", "127.0.0.1"}, {"Port", port}, {"User", "backup"},
                     {"Password", kRsyncPassword}, {"transport", "daemon"}};
  auto connect = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  ASSERT_EQ(connect.status, 200) << connect.body << Logs();
  const std::string id = Body(connect)["data"].value("remoteId", "");
  // Rsync connections have their own prefix, unlike the "tmp-" of the drive, B2 and SMB
  // connections.
  ASSERT_TRUE(id.starts_with("rsync-tmp-")) << id;

  auto modules = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", manager_);
  ASSERT_EQ(modules.status, 200) << modules.body << Logs();
  std::map<std::string, std::string> types;
  const json modules_list = Body(modules)["data"];
  // "-" marks an absent driveType, which keeps it apart from one that is present but empty.
  for (const auto& m : modules_list) types[m.value("name", "")] = m.value("driveType", "-");
  // Compares the whole map, so an unexpected extra module fails the test as well. The map sorts by
  // name, which makes the daemon's order irrelevant.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"ann", "personal"}, {"plain", "-"}, {"team", "shared"}}))
      << modules.body;
  auto team = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/team", manager_);
  ASSERT_EQ(team.status, 200) << team.body << Logs();
  // Paths start with the module name, so "team/2024" can be put back into the route as it is;
  // a.txt is not listed.
  EXPECT_EQ(Body(team)["data"], json::parse(R"([{"path":"team/2024","name":"2024"}])"));

  json wrong = body;
  // The only change from the body that connected, so the 403 can come from nothing but the
  // password.
  wrong["Password"] = "wrong-Secret-2";
  auto denied = Post("/api/v1/systems/remote-backup/connect", manager_, wrong);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(Meta(denied).value("code", ""), "E_AUTH_FAILED");
  json blocked = body;
  // A host that begins with a dash would be read as an option on a command line such as that of
  // ssh, so it is turned down as a bad request.
  blocked["Host"] = "-oProxyCommand=sh";
  EXPECT_EQ(Post("/api/v1/systems/remote-backup/connect", manager_, blocked).status, 400);
  EXPECT_FALSE(LogsHold(kRsyncPassword));
  EXPECT_FALSE(LogsHold("wrong-Secret-2"));
}

TEST_F(RemoteBackupDestinationsTest, ConnectRefusesAnAccountThatNoLongerDecryptsAndAFullCredentialStore) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  // An account whose sealed credential no longer opens (a new key, a
  // damaged row) must be signed in again.
  auto stored = Post("/api/v1/systems/remote-backup/connect", manager_,
                     {{"Type", "b2"}, {"accessKey", "b2-key-id"}, {"secretKey", "b2-app-key"}});
  ASSERT_EQ(stored.status, 200) << stored.body << Logs();
  auto accounts = Send("GET", "/api/v1/remote-backup/accounts?remoteTypes=b2&mine=true", manager_);
  ASSERT_EQ(Body(accounts)["total"], 1) << accounts.body;
  const std::string account = Body(accounts)["data"][0].value("id", "");
  // Replaces the credential in the row itself with text that was not sealed with the configured
  // key; no route could produce this state.
  app_->RawDB()->Exec("UPDATE remote_backup_accounts SET credential = 'bm61HXVoBMeeNU==' WHERE id = $1", {account});
  auto reauth = Post("/api/v1/systems/remote-backup/connect", manager_, {{"Type", "b2"}, {"accountId", account}});
  EXPECT_EQ(reauth.status, 403) << reauth.body;
  // A code of its own, different from the E_AUTH_FAILED of a wrong password: here the stored
  // credential is unusable, whatever the server would say to it.
  EXPECT_EQ(Meta(reauth).value("code", ""), "E_NEED_REAUTH") << reauth.body;

  // With 128 live rsync credentials one more tested connection has no
  // place to go; once one goes, it has.
  const int port = StartRsyncd();
  if (HasFailure()) return;
  std::string held;
  // Fills the store directly, as that many real connections would be slow; empty configurations
  // are enough to take up the places. The loop ends exactly at the limit, and held keeps the id of
  // the last entry for the delete below.
  while (s_->remote_backup->RsyncCredentials().Size() < sundrel::remotebackup::kRsyncCredentialMaxEntries) {
    held = s_->remote_backup->RsyncCredentials().Put(sundrel::rsyncclient::RemoteConfig{});
  }
  const json body = {{"Type", "rsync"}, {"Host", "127.0.0.1"}, {"Port", port}, {"User", "backup"},
                     {"Password", kRsyncPassword}, {"transport", "daemon"}};
  auto full = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  // The same body is accepted once there is room, so the failure comes from the store and not from
  // the logon.
  EXPECT_EQ(full.status, 500) << full.body;
  // The store neither grew past its limit nor dropped an entry to make room.
  EXPECT_EQ(s_->remote_backup->RsyncCredentials().Size(), sundrel::remotebackup::kRsyncCredentialMaxEntries);
  // Takes the store from 128 to 127 entries, which leaves room for exactly the one connect that
  // follows.
  s_->remote_backup->RsyncCredentials().Delete(held);
  auto room = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  EXPECT_EQ(room.status, 200) << room.body << Logs();
  EXPECT_FALSE(LogsHold(kRsyncPassword));
  EXPECT_FALSE(LogsHold("b2-app-key"));
}

TEST_F(RemoteBackupDestinationsTest, AnRsyncServerOverSshFallsBackToAPlainShellUnlessTheLogonIsRefused) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  namespace rt = sundrel::rsyncclient::testing;
  rt::SshServerProcess sshd;
  // Start returns the reason it could not run, or an empty text on success. An environment without
  // a usable ssh server skips the test instead of failing it.
  if (auto why = sshd.Start(dir_ / "sshd"); !why.empty()) GTEST_SKIP() << why;
  StartWithTeam();
  if (HasFatalFailure()) return;
  // Names neither port nor transport, so the transport kept with the credential shows which way
  // the program settled on.
  const json body = {{"Type", "rsync"}, {"Host", rt::kSshHost}, {"User", rt::kSshUser}, {"Password", rt::kSshPassword}};
  auto ssh = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  ASSERT_EQ(ssh.status, 200) << ssh.body << Logs();
  const std::string id = Body(ssh)["data"].value("remoteId", "");
  // Guards the dereference on the next line, which would be undefined for an id the store does not
  // hold.
  ASSERT_TRUE(s_->remote_backup->RsyncCredentials().Get(id));
  EXPECT_EQ(s_->remote_backup->RsyncCredentials().Get(id)->transport, "ssh");
  auto modules = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", manager_);
  ASSERT_EQ(modules.status, 200) << modules.body << Logs();
  // Over "ssh" the root is the list of rsync modules, not of the server's folders.
  EXPECT_EQ(Body(modules)["data"], json::parse(R"([{"path":"media","name":"media"}])"));

  // Without an rsync daemon configuration for the account the "ssh" test
  // fails; the plain remote shell answers and is kept.
  fs::remove(dir_ / "sshd" / "home" / "rsyncd.conf");
  // The same body as before; only the server changed, so a different transport can only come from
  // the fallback.
  auto plain = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  ASSERT_EQ(plain.status, 200) << plain.body << Logs();
  const std::string plain_id = Body(plain)["data"].value("remoteId", "");
  ASSERT_TRUE(s_->remote_backup->RsyncCredentials().Get(plain_id));
  EXPECT_EQ(s_->remote_backup->RsyncCredentials().Get(plain_id)->transport, "sshPath");
  auto root = Send("GET", "/api/v1/systems/remote-backup/destinations/" + plain_id + "/", manager_);
  ASSERT_EQ(root.status, 200) << root.body << Logs();
  bool etc = false;
  const json root_list = Body(root)["data"];
  // With a plain shell the root is that of the server's file system, where "etc" can be expected.
  // Its path is listed without a leading slash.
  for (const auto& d : root_list) etc = etc || d.value("path", "") == "etc";
  EXPECT_TRUE(etc) << root.body;

  json wrong = body;
  wrong["Password"] = "wrong-Secret-4";
  auto denied = Post("/api/v1/systems/remote-backup/connect", manager_, wrong);
  // A refused logon has to end the attempt: if it fell back like a missing daemon configuration
  // does, this would not be reported as a wrong password.
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(Meta(denied).value("code", ""), "E_AUTH_FAILED");
  EXPECT_FALSE(LogsHold(rt::kSshPassword));
  EXPECT_FALSE(LogsHold("wrong-Secret-4"));
  sshd.Stop();
}

// The same against platformd's real smbd on the sandbox's loopback port 445.
class RemoteBackupSMBDestinationTest : public RemoteBackupDestinationsTest {
 protected:
  // Repeats the parent's steps instead of calling its SetUp, which would set the arguments back to
  // "--rclone" alone. The configuration and TearDown are inherited.
  void SetUp() override {
    if (!ToolsThere()) GTEST_SKIP() << "rclone, socat or rsync not installed";
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone", "--real-smb"});
    WiringDrivesTest::SetUp();
  }
};

TEST_F(RemoteBackupSMBDestinationTest, AnSMBServerIsConnectedOnTheDefaultPortAndBrowsed) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string password = "smb-Secret-8812";
  AddUser("sam", false, false);
  // AddUser is given no password; this call sets the one that the SMB logon below uses.
  s_->zdc->CreateLocalUser("sam", password, false);
  const json body = {{"Type", "smb"}, {"Host", "127.0.0.1"}, {"Port", 0}, {"User", "sam"}, {"Password", password}};
  auto connect = Post("/api/v1/systems/remote-backup/connect", manager_, body);
  ASSERT_EQ(connect.status, 200) << connect.body << Logs();
  const std::string id = Body(connect)["data"].value("remoteId", "");
  ASSERT_TRUE(id.starts_with("tmp-")) << id;
  // Port 0 in the request means the default: the kept configuration holds 445, the port smbd
  // listens on.
  EXPECT_EQ(s_->remote_backup->SMB().GetConfig({}, id).port, 445);
  auto root = Send("GET", "/api/v1/systems/remote-backup/destinations/" + id + "/", manager_);
  EXPECT_EQ(root.status, 200) << root.body << Logs();
  auto bucket = Post("/api/v1/systems/remote-backup/destinations/" + id + "/buckets", manager_, {{"name", "b"}});
  EXPECT_EQ(bucket.status, 400) << "no bucket on an SMB server: " << bucket.body;

  json wrong = body;
  // The user exists and only the password is wrong, so the 403 stands for a refused logon and not
  // for an unreachable server.
  wrong["Password"] = "wrong-Secret-3";
  auto refused = Post("/api/v1/systems/remote-backup/connect", manager_, wrong);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_FALSE(LogsHold(password));
  EXPECT_FALSE(LogsHold("wrong-Secret-3"));
}

}  // namespace
}  // namespace sundrel::cmd
