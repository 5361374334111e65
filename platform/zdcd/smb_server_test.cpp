// The daemon stand-in's real SMB mode inside a sandbox, through the real
// client: Debian's smbd serves the installed share documents on the
// sandbox's loopback port 445, and smbclient meets the access they give.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/smb_server.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture starts a Daemon with a real smbd inside the sandbox, and the tests change accounts
// and shares through client::Client, then look at the outcome from outside. Install writes a share
// document and hands it to the daemon; Smb runs smbclient as one user and returns its exit code
// and output. Beyond that the tests read the served folders, the generated smb.conf and the passdb
// listing directly. SetUp must find copied account files before anything starts, because the tests
// create and delete accounts in /etc.
constexpr const char* kPool = "3e0f5a1c-8b2d-4c7e-9f10-2a3b4c5d6e7f";
constexpr const char* kTeam = "5d1c8e0a-33b4-4f6e-8f4e-0c2a9b7d1e42";
constexpr const char* kOther = "6e2d9f1b-44c5-4a7f-9a5f-1d3b0c8e2f53";

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SmbServerTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it has to be asked for
    // here before the sandbox's folders are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The daemon below works on the account files in /etc. If these were the machine's own, the
    // tests would change real accounts, so the fixture stops before the daemon exists.
    ASSERT_TRUE(AccountFilesAreCopies("/etc", layout().fs_dir + "/etc")) << "/etc holds the machine's account files";
    Options o;
    o.socket_path = layout().run_dir + "/zdcd-smb.sock";
    o.root = "/";
    for (const auto& fixed : sandbox::FixedPaths()) o.allowed.push_back(fixed.path);
    o.samba_config_dir = "/etc/samba/config.d";
    o.account_dir = "/etc";
    o.real_smb_dir = layout().state_dir + "/smb-test";
    // Has to be the path SmbServer::ConfPath builds, the folder plus /smb.conf, because smbclient,
    // pdbedit and pgrep are all pointed at it.
    conf_ = o.real_smb_dir + "/smb.conf";
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(o.socket_path);
    root_ = std::string("/volume/") + kPool + "/.srv/.sundrel";
    // A share named team is served from team/.data below its root, and smbd cannot open a share
    // whose folder is missing.
    fs::create_directories(root_ + "/team/.data");
    local_ = layout().state_dir + "/smb-local.txt";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // smbclient sends it.
    std::ofstream(local_) << "hello\n";
  }
  // Also runs after a skipped or failed SetUp and after the test that destroys the daemon itself,
  // so daemon_ may be null here. The client goes first, then the daemon is cleared and ended, and
  // the pool's folder is deleted last, when the daemon that serves it is gone.
  void TearDown() override {
    zdc_.reset();
    if (daemon_) daemon_->Reset();
    daemon_.reset();
    // With an error code remove_all does not throw when the folder is missing or cannot be
    // removed.
    std::error_code ec;
    fs::remove_all(std::string("/volume/") + kPool, ec);
  }

  // Installs a share document through the client, as the program does.
  void Install(const std::string& uuid, const std::string& name, json write, json read) {
    const json doc = {{"share_drive", {{"write_list", write}, {"read_list", read}, {"comment", ""}, {"quota", -1},
                                       {"name", name}, {"root_path", root_}, {"uuid", uuid}}},
                      {"timestamp", 1}};
    // Named by the share's uuid, so installing a share again overwrites its earlier payload.
    const std::string payload = "/srv/.sundrel/share-" + uuid + ".json";
    std::ofstream(payload, std::ios::trunc) << doc.dump(4);
    // Throws when the daemon refuses the document, which the test with bad names relies on.
    zdc_->SambaShareUpdate(uuid, payload);
  }

  // smbclient as the user on the share, with the credentials in a file of
  // the owner's only; its exit status and output.
  ToolResult Smb(const std::string& share, const std::string& user, const std::string& password,
                 const std::string& command) {
    const std::string auth = layout().state_dir + "/smb-auth-" + user;
    {
      // The block closes the stream, so the credentials are written out in full before smbclient
      // opens the file.
      std::ofstream out(auth, std::ios::trunc);
      out << "username = " << user << "\npassword = " << password << "\n";
    }
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The -A file keeps the password off the command line, and -s keeps smbclient from reading the
    // machine's own smb.conf. Each call is a new connection, so it meets the configuration and
    // passwords in force at that moment.
    return RunWithInput({"smbclient", "//127.0.0.1/" + share, "-s", conf_, "-A", auth, "-c", command}, "");
  }

  // Declared before the client, so that even without TearDown the client would be destroyed first.
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  std::string conf_;
  std::string root_;
  std::string local_;
};

TEST_F(SmbServerTest, TheWriteListPutsTheReadListOnlyListsAndAChangeTakesEffectAfterTheReload) {
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  zdc_->CreateLocalUser("vic", "Vic-pass-2024", false);
  Install(kTeam, "team", {"ed"}, {"vic"});

  auto put = Smb("team", "ed", "Ed-pass-2024", "put " + local_ + " from-ed.txt");
  EXPECT_EQ(put.exit_code, 0) << put.output;
  // Read from the folder on disk, past smbd, to show that the upload landed in the share's data
  // folder.
  EXPECT_EQ(ReadAll(root_ + "/team/.data/from-ed.txt"), "hello\n");

  auto ls = Smb("team", "vic", "Vic-pass-2024", "ls");
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_NE(ls.output.find("from-ed.txt"), std::string::npos) << ls.output;
  auto refused = Smb("team", "vic", "Vic-pass-2024", "put " + local_ + " from-vic.txt");
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  // Vic has just listed the share with the same password, so the refusal concerns writing and not
  // the login.
  EXPECT_NE(refused.output.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(root_ + "/team/.data/from-vic.txt"));

  auto wrong = Smb("team", "ed", "not-the-password", "ls");
  EXPECT_NE(wrong.exit_code, 0) << "a wrong password is refused, never mapped to a guest";

  // Vic moves to the write list and ed to the read list.
  Install(kTeam, "team", {"vic"}, {"ed"});
  EXPECT_EQ(Smb("team", "vic", "Vic-pass-2024", "put " + local_ + " from-vic.txt").exit_code, 0);
  // Ed is still a valid user through the read list; only the right to write is gone.
  EXPECT_NE(Smb("team", "ed", "Ed-pass-2024", "put " + local_ + " again.txt").exit_code, 0);

  // A changed password is the passdb's at once; a deleted share is gone.
  zdc_->UserPasswd("ed", "Ed-new-2024");
  EXPECT_NE(Smb("team", "ed", "Ed-pass-2024", "ls").exit_code, 0);
  EXPECT_EQ(Smb("team", "ed", "Ed-new-2024", "ls").exit_code, 0);
  zdc_->SambaShareDelete(kTeam);
  auto gone = Smb("team", "ed", "Ed-new-2024", "ls");
  EXPECT_NE(gone.exit_code, 0);
  // This status says that no such share exists, unlike the access denied of a share that is there
  // but closed to the user.
  EXPECT_NE(gone.output.find("NT_STATUS_BAD_NETWORK_NAME"), std::string::npos) << gone.output;
}

TEST_F(SmbServerTest, AShareWithEmptyListsCannotBeOpened) {
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  Install(kTeam, "team", nullptr, json::array());
  // The share is still written to the file, switched off, instead of being left out.
  EXPECT_NE(ReadAll(conf_).find("available = no"), std::string::npos);
  auto r = Smb("team", "ed", "Ed-pass-2024", "ls");
  EXPECT_NE(r.exit_code, 0) << r.output;
}

TEST_F(SmbServerTest, ABadShareNameIsRefusedAndLeavesTheConfigurationAsItWas) {
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  Install(kTeam, "team", {"ed"}, nullptr);
  // The whole text is kept, so the comparisons below notice any change and not just a new section.
  const std::string before = ReadAll(conf_);
  for (const std::string name : {"ot]her", "other\n[global]", "other\r"}) {
    EXPECT_THROW(Install(kOther, name, {"ed"}, nullptr), vask::errors::Error) << name;
    EXPECT_EQ(ReadAll(conf_), before) << name;
    // The refused document must not stay installed either: one bad document refuses the whole
    // rendering, so rendered together with the others it would block their changes too.
    EXPECT_FALSE(fs::exists(std::string("/etc/samba/config.d/") + kOther + ".json")) << name;
  }
  EXPECT_EQ(Smb("team", "ed", "Ed-pass-2024", "ls").exit_code, 0) << "the server still serves the others";
}

TEST_F(SmbServerTest, ARemovedAccountLosesItsPassdbEntry) {
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  Install(kTeam, "team", {"ed"}, nullptr);
  // Shows that the entry worked before; without this its absence afterwards would prove nothing.
  ASSERT_EQ(Smb("team", "ed", "Ed-pass-2024", "ls").exit_code, 0);
  zdc_->UserDel("ed");
  // pdbedit prints one "name:uid:full name" line for each entry, hence the search for the name
  // with its colon.
  const auto list = RunWithInput({"pdbedit", "-s", conf_, "-L"}, "");
  EXPECT_EQ(list.output.find("ed:"), std::string::npos) << list.output;
}

// The RPC helpers smbd starts for an IPC$ connection leave its process
// group; the server's stop ends them too.
TEST_F(SmbServerTest, AStopLeavesNoProcessOfTheServerBehind) {
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  const auto of_config = [&] {
    // -f matches the full command line and not just the process name; the -- is needed because the
    // pattern itself begins with dashes. pgrep leaves itself out, so no match means empty output.
    const auto r = RunWithInput({"pgrep", "-f", "--", "--configfile=" + conf_}, "");
    return r.output;
  };
  // Listing the shares is an RPC call, which makes smbd start its helpers.
  const std::string auth = layout().state_dir + "/smb-auth-list";
  // Smb opens a named share, while this call lists the shares with -L, so it needs a credentials
  // file of its own.
  std::ofstream(auth, std::ios::trunc) << "username = ed\npassword = Ed-pass-2024\n";
  fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const auto list = RunWithInput({"smbclient", "-L", "//127.0.0.1", "-s", conf_, "-A", auth}, "");
  ASSERT_EQ(list.exit_code, 0) << list.output;
  // Without a process to find beforehand, the empty result at the end would mean nothing.
  ASSERT_NE(of_config(), "") << "no process of the server's configuration runs";
  zdc_.reset();
  // No Reset comes before this: destroying the daemon is itself the stop under test.
  daemon_.reset();
  std::string left;
  // A killed process can stay visible for a moment, so the check repeats for up to 100 times 50
  // ms, about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    left = of_config();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, "") << "processes of the server's configuration are left";
}

// The personal drives' section: a user whose drive is switched on reaches
// the own drive, and only it; one switched off is refused.
TEST_F(SmbServerTest, ThePersonalDriveSectionLetsSwitchedOnUsersIntoTheirOwnDrives) {
  zdc_->CreateLocalUser("ann", "Ann-pass-2024", false);
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  for (const char* u : {"ann", "ed"}) {
    try {
      // Each drive is made at homes/<user> below the root, where the section's path with %U leads.
      zdc_->DriveCreate(root_ + "/homes/" + u, "root", "root");
    } catch (const client::StatusError& e) {
      // FAIL leaves the test at once and shows the daemon's own explanation.
      FAIL() << e.detail();
    }
    fs::create_directories(root_ + "/homes/" + u + "/.data");
    // Each drive gets a file named after its user, so a listing tells whose drive was opened.
    std::ofstream(root_ + "/homes/" + u + "/.data/" + u + "-file.txt") << u;
  }
  EXPECT_NE(Smb(kPersonalDriveShare, "ann", "Ann-pass-2024", "ls").exit_code, 0) << "nobody is switched on";

  try {
    zdc_->SambaDriveOn("ann");
  } catch (const client::StatusError& e) {
    FAIL() << e.detail();
  }
  auto ls = Smb(kPersonalDriveShare, "ann", "Ann-pass-2024", "ls");
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_NE(ls.output.find("ann-file.txt"), std::string::npos) << ls.output;
  // Ed's drive exists and holds a file, so its absence here shows that ann was led to her own
  // folder.
  EXPECT_EQ(ls.output.find("ed-file.txt"), std::string::npos) << ls.output;
  auto put = Smb(kPersonalDriveShare, "ann", "Ann-pass-2024", "put " + local_ + " new.txt");
  EXPECT_EQ(put.exit_code, 0) << put.output;
  EXPECT_EQ(ReadAll(root_ + "/homes/ann/.data/new.txt"), "hello\n");
  // Ed has an account, a password and a drive; only the switch is missing.
  auto refused = Smb(kPersonalDriveShare, "ed", "Ed-pass-2024", "ls");
  EXPECT_NE(refused.exit_code, 0) << refused.output;

  // The users switched on go from ann alone to both and then to ed alone, so ann is taken out
  // while the section stays in use.
  zdc_->SambaDriveOn("ed");
  zdc_->SambaDriveOff("ann");
  auto eds = Smb(kPersonalDriveShare, "ed", "Ed-pass-2024", "ls");
  EXPECT_EQ(eds.exit_code, 0) << eds.output;
  EXPECT_NE(eds.output.find("ed-file.txt"), std::string::npos) << eds.output;
  EXPECT_NE(Smb(kPersonalDriveShare, "ann", "Ann-pass-2024", "ls").exit_code, 0) << "switched off";

  // A name the section cannot take changes nothing.
  const std::string before = ReadAll(conf_);
  // A leading @ would make Samba read the name as a group and let all its members in.
  EXPECT_THROW(zdc_->SambaDriveOn("@staff"), vask::errors::Error);
  EXPECT_EQ(ReadAll(conf_), before);
  EXPECT_EQ(Smb(kPersonalDriveShare, "ed", "Ed-pass-2024", "ls").exit_code, 0);
}

// The console makes a system account local and back: only the local
// account has an SMB password, and a reset leaves no entry and no share.
TEST_F(SmbServerTest, LocalAccountsHaveAPassdbEntryUntilRolledBackAndAResetClearsTheServer) {
  zdc_->CreateQXUser("qxsys-amy");
  // Both names are on the write list from the start, so the share never has to change and each
  // refusal below comes from the account's missing passdb entry.
  Install(kTeam, "team", {"amy", "qxsys-amy"}, nullptr);
  EXPECT_NE(Smb("team", "qxsys-amy", "", "ls").exit_code, 0) << "a system account has no SMB password";
  zdc_->TransQXUserToLocalUser("qxsys-amy", "amy", "Amy-pass-2024", false);
  EXPECT_EQ(Smb("team", "amy", "Amy-pass-2024", "ls").exit_code, 0);
  zdc_->RollbackQXUser("amy", "qxsys-amy");
  EXPECT_NE(Smb("team", "amy", "Amy-pass-2024", "ls").exit_code, 0);
  const auto entries = RunWithInput({"pdbedit", "-s", conf_, "-L"}, "");
  // The search text also matches "qxsys-amy:", so this shows that neither name has an entry after
  // the rollback.
  EXPECT_EQ(entries.output.find("amy:"), std::string::npos) << entries.output;

  // Gives the reset an entry to remove, since amy's is already gone. The share team is still
  // installed as well.
  zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
  // TearDown calls Reset once more, so it also has to work when nothing is left to clear.
  daemon_->Reset();
  EXPECT_EQ(ReadAll(conf_).find("[team]"), std::string::npos);
  const auto list = RunWithInput({"pdbedit", "-s", conf_, "-L"}, "");
  EXPECT_EQ(list.output.find("ed:"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace sundrel::platform::zdcd
