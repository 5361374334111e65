// The system statistics routes through the wiring, against platformd in its
// real SMB mode (Debian's smbd on the sandbox's loopback port 445) over a
// real PostgreSQL: the online-users watcher and the connection counter see a
// websocket client of the internal server and an open smbclient session, and
// the snapshot overviews answer from the running snapshot manager.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

// Holds real client sessions open against the running program and polls its statistics routes
// until they show up, then ends them and polls until they are gone. SmbSession owns one smbclient
// process, and the fixture supplies its command line and reads the routes as a manager. Changes
// reach the counters with a delay, so state changes are awaited with Eventually. The second test
// stores a snapshot schedule and reads it back through the overview routes, with day limits taken
// from ExtraConfig.
extern char** environ;

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

// smbclient connected to a share, waiting for commands on a pipe: its SMB
// session stays open until the pipe closes.
class SmbSession {
 public:
  // If the pipe or the spawn fails, pid_ stays or becomes -1 and Running() is false; nothing is
  // thrown.
  SmbSession(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end. With a copy of its own,
    // smbclient would never see the end of its input and End() would wait forever. The dup2 onto
    // descriptor 0 gives the child a read end without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the strings in argv, which live until the spawn call has returned; the
    // null entry ends the list as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // Nothing is ever written here; holding the write end open is what keeps smbclient waiting at
    // its prompt.
    input_ = fds[1];
  }
  ~SmbSession() { End(); }
  // True once the process was spawned and until End(); it does not tell whether the login
  // succeeded or the process has since exited.
  bool Running() const { return pid_ > 0; }
  // Closes the pipe; smbclient logs off and ends.
  void End() {
    // The close must come before the wait, because smbclient exits only on the end of its input.
    // Both fields are reset to -1, so the destructor may call this again after an explicit End().
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class SystemStatsWiringTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp so that the option is in place before the fixture uses
    // platformd.
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--real-smb"});
    WiringDrivesTest::SetUp();
    if (!Ready()) return;
    const json zdcd = control().Endpoints().at("services").at("zdcd");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an empty
    // conf_.
    ASSERT_TRUE(zdcd.contains("smbConf")) << "platformd runs without its real SMB mode";
    conf_ = zdcd.at("smbConf").get<std::string>();
  }

  // The -A file carries the name and password, so the password is not among the process arguments.
  // The file is named after the user, and a second call for the same user overwrites it. IPC$ is
  // enough for a session, with no shared folder needed.
  std::vector<std::string> SmbClient(const std::string& user, const std::string& password,
                                     std::vector<std::string> extra = {}) {
    const fs::path auth = dir_ / ("auth-" + user);
    std::ofstream(auth, std::ios::trunc) << "username = " << user << "\npassword = " << password << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::vector<std::string> argv = {"smbclient", "//127.0.0.1/IPC$", "-s", conf_, "-A", auth.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // The v1 routes wrap their answer in "data"; a body that does not parse or lacks it gives a null
  // value.
  json Data(const vask::http::server::testing::ClientResponse& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("data") ? j["data"] : json();
  }
  // A refused or failed request counts as not online, so a polling caller simply tries again.
  bool Online(const sundrel::model::User& who) {
    const auto r = Send("GET", "/api/v1/systems/online-users", manager_);
    if (r.status != 200) return false;
    const json users = Data(r).value("users", json::array());
    return std::find(users.begin(), users.end(), who.basic.id.String()) != users.end();
  }
  // This is a v2 route, whose body is used directly without the "data" wrapper.
  json Connections() {
    const auto r = Send("GET", "/api/v2/systems/active-connections", manager_);
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  }

  // Adds to the base configuration rather than replacing it. The limits of 31 and the threshold of
  // 10 are what the second test's requests are chosen around.
  json ExtraConfig() const override {
    json extra = WiringDrivesTest::ExtraConfig();
    extra["snapshot"] = {{"scheduleOverview",
                          {{"pastDays", 7}, {"futureDays", 7}, {"maxPastDays", 31}, {"maxFutureDays", 31},
                           {"busyDayThreshold", 10}}}};
    return extra;
  }

  std::string conf_;
};

TEST_F(SystemStatsWiringTest, WebClientsAndSmbSessionsAreOnlineAndCounted) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  // The registered name shows that the wiring also arranged for the online users manager to be
  // stopped.
  const auto names = s_->teardowns.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "stopping online users manager..."), names.end());

  // Ordinary users see neither view.
  EXPECT_EQ(Send("GET", "/api/v1/systems/online-users", editor_).status, 403);

  // Two websocket clients of one user from one address are one web
  // connection.
  auto first = testing::DialClientEvents(app_->InternalAddr(), editor_);
  auto second = testing::DialClientEvents(app_->InternalAddr(), editor_);
  ASSERT_TRUE(Eventually([&] { return Online(editor_); }, 15s)) << Logs();
  // The default of -1 keeps a missing count from passing; two separate connections would give 2
  // and time out.
  ASSERT_TRUE(Eventually([&] { return Connections().value("web", -1) == 1; }, 15s)) << Connections().dump();

  auto sam = AddUser("sam", false);
  // The program's user and the SMB account are made separately under the same name, and the
  // session is expected to make that user online.
  s_->zdc->CreateLocalUser("sam", "Sam-pass-2024", false);
  // Having the account alone must not count as online, so the later change can only come from the
  // session.
  EXPECT_FALSE(Online(sam));
  SmbSession session(SmbClient("sam", "Sam-pass-2024"));
  ASSERT_TRUE(session.Running());
  ASSERT_TRUE(Eventually([&] { return Online(sam); }, 20s)) << Logs();
  // The counter reuses its count for 5 seconds.
  ASSERT_TRUE(Eventually([&] { return Connections().value("fileServices", 0) >= 1; }, 20s)) << Connections().dump();

  session.End();
  first.reset();
  second.reset();
  EXPECT_TRUE(Eventually([&] { return !Online(sam) && !Online(editor_); }, 20s)) << Logs();
  // Here the default is -1, not 0, so an answer without the field is not taken for no sessions.
  EXPECT_TRUE(Eventually([&] { return Connections().value("fileServices", -1) == 0; }, 20s)) << Connections().dump();
}

TEST_F(SystemStatsWiringTest, SnapshotOverviewsAnswerFromTheSnapshotManager) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  // Hourly runs from 00:00 to 23:00 with both ends included make 24 a day, on every weekday.
  auto r = Send("PUT", "/api/v1/snapshot-settings/personal/" + owner_.basic.id.String(), manager_, h,
                R"({"schedule":{"interval":60,"weekdays":"*","firstRunTime":"00:00","lastRunTime":"23:00","enable":true},)"
                R"("maxSnapshots":5})");
  ASSERT_EQ(r.status, 200) << r.body;

  r = Send("GET", "/api/v1/systems/snapshot", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  bool listed = false;
  // Kept in a named variable because the loop refers into it; a temporary would be gone before the
  // first pass.
  const json overview = Data(r);
  for (const auto& p : overview["personal"]) {
    // The object check comes first, since value() throws on an entry whose user is null.
    listed = listed || (p["user"].is_object() && p["user"].value("username", "") == "olga" &&
                        p["schedule"].value("enable", false) && p.value("maxCount", 0) == 5);
  }
  EXPECT_TRUE(listed) << r.body;
  EXPECT_EQ(Send("GET", "/api/v1/systems/snapshot", editor_).status, 403);

  r = Send("GET", "/api/v1/systems/snapshot/mydrive", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).value("maxCount", -1), 5) << r.body;

  // Two future days are within the limit of 31, and 24 runs a day exceed the threshold of 10, so
  // at least one busy day must be listed.
  r = Send("GET", "/api/v1/systems/snapshot/schedule-overview/busy-days?futureDays=2", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Data(r).empty()) << "24 runs a day pass the threshold of 10: " << r.body;
  // Beyond the manager's limit of 31 days.
  r = Send("GET", "/api/v1/systems/snapshot/schedule-overview/busy-days?futureDays=32", manager_);
  EXPECT_EQ(r.status, 400) << r.body;
  // The past has its own limit, also 31, so 32 is the first value refused.
  r = Send("GET", "/api/v1/systems/snapshot/schedule-overview?pastDays=32", manager_);
  EXPECT_EQ(r.status, 400) << r.body;
}

}  // namespace
}  // namespace sundrel::cmd
