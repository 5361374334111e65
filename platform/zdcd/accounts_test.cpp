/*
 * Runs a real daemon on a temporary folder and drives it through its client over a socket, then
 * checks the outcome in three places: the account files on disk, the daemon's state document and
 * its request log. The fixture gives each test fresh account files and a fresh daemon, so no test
 * depends on another. Refusals are compared as client status codes. Besides accounts, the tests
 * cover rsync users and configuration, Samba share files and the erasing of passwords from the
 * log.
 */
#include "platform/zdcd/accounts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "client/client.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as empty text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// A folder with account files like a fresh system's, and a daemon that
// changes them.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/zdcd-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "smb");
    // bob holds 1000 as both user and group id, so the first account a test adds gets 1001. The
    // staff group has members to show that other groups survive a removal.
    Spit(dir_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/sh\n");
    Spit(dir_ / "etc/group", "root:x:0:\nbob:x:1000:\nstaff:x:50:bob,dave\n");
    Spit(dir_ / "etc/shadow", "root:*:19000:0:99999:7:::\nbob:!:19000:0:99999:7:::\n");
    // Socket, root, account files and Samba folder all lie below the temporary folder, which keeps
    // the tests off the machine's own account files.
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = (dir_ / "root").string();
    opts_.account_dir = (dir_ / "etc").string();
    opts_.samba_config_dir = (dir_ / "smb").string();
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
  }
  // The order matters: the client goes before the daemon it talks to, and the daemon before the
  // folder holding its files.
  void TearDown() override {
    zdc_.reset();
    daemon_.reset();
    fs::remove_all(dir_);
  }

  std::string Passwd() { return Slurp(dir_ / "etc/passwd"); }
  std::string Shadow() { return Slurp(dir_ / "etc/shadow"); }
  std::string Group() { return Slurp(dir_ / "etc/group"); }

  // Turns a refusal into a value to compare, with kOk when the call returns normally. Other
  // exceptions pass through and fail the test.
  static client::Status StatusOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const client::StatusError& e) {
      return e.status();
    }
    return client::Status::kOk;
  }

  fs::path dir_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
};

TEST_F(AccountsTest, LocalUserLandsInTheFilesWithItsPasswordOnlyHashed) {
  zdc_->CreateLocalUser("alice", "s3cret-Pass", true);
  EXPECT_THAT(Passwd(), HasSubstr("alice:x:1001:1001::/nonexistent:/usr/sbin/nologin\n"));
  EXPECT_THAT(Group(), HasSubstr("alice:x:1001:\n"));
  AccountFiles files(opts_.account_dir);
  std::string hash = files.PasswordHash("alice");
  // Only the "$" that opens a crypt-style hash is checked, so the test does not depend on the hash
  // method.
  EXPECT_TRUE(hash.starts_with("$")) << hash;
  for (const std::string& text : {Passwd(), Shadow(), Group(), daemon_->State().dump()}) {
    EXPECT_THAT(text, Not(HasSubstr("s3cret-Pass")));
  }
  // The request log keeps what was asked, less the password.
  auto requests = daemon_->Requests();
  // The count must be exact, because the next lines read the first entry and expect it to be the
  // user creation.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_add().username(), "alice");
  EXPECT_EQ(requests[0].user_add().password(), "<erased>");
  EXPECT_THAT(requests[0].DebugString(), Not(HasSubstr("s3cret-Pass")));

}

// Follows one account through creation, password, renaming to a local user, rollback and deletion.
// The id stays 1001 throughout, which shows that the renames edit the entry instead of making a
// new one.
TEST_F(AccountsTest, ConsoleUserLifecycle) {
  zdc_->CreateQXUser("qx1");
  EXPECT_EQ(AccountFiles(opts_.account_dir).PasswordHash("qx1"), "!") << "no password: locked";
  EXPECT_EQ(StatusOf([&] { zdc_->CreateQXUser("qx1"); }), client::Status::kConflict);

  zdc_->UserPasswd("qx1", "n3w");
  EXPECT_NE(AccountFiles(opts_.account_dir).PasswordHash("qx1"), "!");

  zdc_->TransQXUserToLocalUser("qx1", "carol", "pw-carol", false);
  EXPECT_THAT(Passwd(), Not(HasSubstr("qx1:")));
  EXPECT_THAT(Passwd(), HasSubstr("carol:x:1001:1001:"));
  EXPECT_TRUE(daemon_->State()["accounts"]["carol"]["samba_access"].get<bool>());

  zdc_->RollbackQXUser("carol", "qx1");
  EXPECT_THAT(Passwd(), HasSubstr("qx1:x:1001:1001:"));
  // The rollback brings back the locked state as well as the name, although a password had been
  // set in between.
  EXPECT_EQ(AccountFiles(opts_.account_dir).PasswordHash("qx1"), "!");

  zdc_->UserDel("qx1");
  EXPECT_THAT(Passwd(), Not(HasSubstr("qx1:")));
  EXPECT_THAT(Group(), Not(HasSubstr("qx1:")));
  EXPECT_THAT(Shadow(), Not(HasSubstr("qx1:")));
  EXPECT_THAT(Group(), HasSubstr("staff:x:50:bob,dave\n")) << "other groups untouched";
  EXPECT_EQ(StatusOf([&] { zdc_->UserDel("qx1"); }), client::Status::kNotFound);
}

// Each case must fail with its own status and leave no trace: the three files are joined into one
// text beforehand and compared byte for byte after all the calls. The line break and colon cases
// matter most, since those characters separate lines and fields in the files.
TEST_F(AccountsTest, RefusedAccountChanges) {
  struct Case {
    std::string name;
    std::function<void()> call;
    client::Status want;
  };
  const std::vector<Case> cases = {
      {"line break in a name", [&] { zdc_->CreateQXUser("eve\nroot::0:0::/:/bin/sh"); }, client::Status::kBadRequest},
      {"colon in a name", [&] { zdc_->CreateQXUser("eve:0"); }, client::Status::kBadRequest},
      {"option-like name", [&] { zdc_->CreateQXUser("-o"); }, client::Status::kBadRequest},
      {"system account deleted", [&] { zdc_->UserDel("root"); }, client::Status::kForbidden},
      {"system account password", [&] { zdc_->UserPasswd("root", "x"); }, client::Status::kForbidden},
      {"rename onto an existing user", [&] { zdc_->TransQXUserToLocalUser("bob", "root", "x", false); },
       client::Status::kConflict},
      {"unknown user", [&] { zdc_->UserPasswd("nobody-here", "x"); }, client::Status::kNotFound},
  };
  std::string before = Passwd() + Group() + Shadow();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(StatusOf(tc.call), tc.want);
  }
  EXPECT_EQ(Passwd() + Group() + Shadow(), before);
}

// bob was in the files before the daemon started, so the reset must leave him; qx2 came through
// the daemon and has to go. Creating qx2 again fails if any of its passwd or group lines remain.
TEST_F(AccountsTest, ResetRemovesOnlyTheAccountsTheDaemonMade) {
  zdc_->CreateQXUser("qx2");
  daemon_->Reset();
  EXPECT_THAT(Passwd(), Not(HasSubstr("qx2:")));
  EXPECT_THAT(Passwd(), HasSubstr("bob:x:1000:"));
  zdc_->CreateQXUser("qx2");  // free again
}

TEST_F(AccountsTest, SecretsOfEveryKindAreErasedFromTheLog) {
  zdc_->RsyncUserAdd("rs1", "rsync-pw");
  zdc_->RsyncUserPasswd("rs1", "rsync-pw2");
  (void)zdc_->SambaADEnable("corp.example", "CORP", "127.0.0.1", "admin", "ad-pw");
  zdc_->SambaADDisable("admin", "ad-pw2");
  // Whether the unlock succeeds does not matter here, only what the log holds afterwards.
  try {
    zdc_->DriveEncryptionUnlock("drive-pw", "/nowhere");
  } catch (const client::StatusError&) {
  }
  std::string log;
  for (const auto& r : daemon_->Requests()) log += r.DebugString();
  // The search is for substrings, so "rsync-pw" also covers "rsync-pw2" and "ad-pw" covers
  // "ad-pw2".
  for (const char* secret : {"rsync-pw", "ad-pw", "drive-pw"}) EXPECT_THAT(log, Not(HasSubstr(secret)));
  // The names must still be there; otherwise an empty log would pass the checks above.
  EXPECT_THAT(log, HasSubstr("rs1"));
  EXPECT_THAT(log, HasSubstr("admin"));
  EXPECT_THAT(daemon_->State().dump(), Not(HasSubstr("rsync-pw")));
}

TEST_F(AccountsTest, RsyncAccountsAndConfigurationAreStored) {
  zdc_->RsyncUserAdd("rs1", "pw");
  EXPECT_EQ(StatusOf([&] { zdc_->RsyncUserAdd("rs1", "pw"); }), client::Status::kConflict);
  zdc_->RsyncConfigReplaceAll("[backup]\npath = /volume/p1\n");
  auto state = daemon_->State()["rsync"];
  EXPECT_TRUE(state["users"]["rs1"]["password_hash"].get<std::string>().starts_with("$"));
  EXPECT_EQ(state["config"], "[backup]\npath = /volume/p1\n");
  // An empty text removes the configuration, so the key disappears from the state instead of
  // holding an empty string.
  zdc_->RsyncConfigReplaceAll("");
  zdc_->RsyncUserDel("rs1");
  // The variable is a copy taken earlier, so it has to be fetched again to show the deletions.
  state = daemon_->State()["rsync"];
  EXPECT_FALSE(state.contains("config"));
  EXPECT_FALSE(state["users"].contains("rs1"));
  EXPECT_EQ(StatusOf([&] { zdc_->RsyncUserDel("rs1"); }), client::Status::kNotFound);
}

TEST_F(AccountsTest, ShareFilesAreWrittenDeletedAndRegenerated) {
  // The same id stands inside the document below and names the share file, "<uuid>.json", in the
  // Samba folder.
  const std::string uuid = "0b7e2a52-6a8e-4c59-9d0c-6d3cf6a1e001";
  const std::string doc = R"({"share_drive":{"name":"team","uuid":"0b7e2a52-6a8e-4c59-9d0c-6d3cf6a1e001"},"timestamp":1})";
  Spit(dir_ / "doc.json", doc);
  zdc_->SambaShareUpdate(uuid, (dir_ / "doc.json").string());
  fs::path file = dir_ / "smb" / (uuid + ".json");
  EXPECT_EQ(Slurp(file), doc);

  // Removing the file behind the daemon's back shows that regeneration really writes it; the
  // second run, after the share is deleted, must write nothing.
  fs::remove(file);
  client::pb::Request regen;
  regen.set_op(client::pb::OP_SAMBA_SHAREREGEN);
  zdc_->Send(regen);
  EXPECT_EQ(Slurp(file), doc) << "regeneration writes the share file again";

  zdc_->SambaShareDelete(uuid);
  EXPECT_FALSE(fs::exists(file));
  zdc_->Send(regen);
  EXPECT_FALSE(fs::exists(file)) << "a deleted share stays deleted";
}

}  // namespace
}  // namespace sundrel::platform::zdcd
