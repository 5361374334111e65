// The target command layer and the configuration reader against the
// stand-in target tools, which keep a fake configuration tree at "/config"
// and the saved configuration at "/etc/target" inside the sandbox.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/iscsi/checks.h"
#include "internal/iscsi/configfs.h"
#include "internal/iscsi/targetcli.h"
#include "pkg/osext/run.h"
#include "platform/testing/platformd_env.h"
#include "platform/testing/sandbox_env.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vask::errors::Error;

// The target and the initiator share a prefix and differ in the last part, so a mix-up of the two
// arguments shows in the paths and commands compared below.
constexpr char kIQN[] = "iqn.2024-01.com.example:t1";
constexpr char kIni[] = "iqn.2024-01.com.example:h1";
// Has the form of a UUID because the first test passes it both as the backstore's name and as its
// WWN.
constexpr char kName[] = "0b5c6f3e-0000-4000-8000-000000000001";
// The group's directory as the checks see it, with tpgt_1. The expected commands use the tool's
// spelling, tpg1, instead.
const std::string kTPG = std::string("/config/target/iscsi/") + kIQN + "/tpgt_1";

// The base is a template parameter so that the same tree and managers serve both the plain sandbox
// and the one with the daemon. Names inherited from it depend on that parameter and need "this->"
// or a using declaration.
template <typename Base>
class TargetTreeTest : public Base {
 protected:
  using Base::store;
  void SetUp() override {
    Base::SetUp();
    // A skip or fatal failure inside Base::SetUp returns from that function alone, so it has to be
    // asked for here. Otherwise Fresh would go on to delete directory contents without the sandbox
    // being set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    Fresh();
  }
  // Empties the two directories but keeps them, as the iteration throws when one is missing. Both
  // must go: a saved configuration left in /etc/target could be restored into a later test.
  void Fresh() {
    for (const char* dir : {"/config", "/etc/target"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    fs::create_directories("/volume/pool/.lun");
    file_ = "/volume/pool/.lun/lun";
    // A sparse file of 5,000,000,000 bytes takes hardly any room. The size differs from the
    // 6,000,000,000 set later, so the resize can be told from the starting state.
    ASSERT_TRUE(osext::Run({"truncate", "-s", "5000000000", file_}).Succeeded());
    // One second keeps the tests with a hanging tool short; the default limit would apply if the
    // argument were left out.
    cli_ = NewTargetCLIManager(log_.Logger(), "/config", std::chrono::seconds(1));
    configfs_ = NewConfigFSManager(log_.Logger(), ConfigFSOptions{.timeout = std::chrono::seconds(5)});
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the clean-up.
    std::error_code ec;
    fs::remove_all("/volume/pool", ec);
  }
  // The argument vector of every root command since the last call.
  std::vector<std::vector<std::string>> RootCommands() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : store().Commands()) {
      if (c.via_sudo) out.push_back(c.argv);
    }
    // Clears the commands that did not go through sudo as well. Each comparison thus covers just
    // the steps since the previous call, and a second call in a row returns an empty list.
    store().ClearCommands();
    return out;
  }
  using Argv = std::vector<std::string>;
  const Context ctx_ = vask::ctx::Background();
  vask::logger::testing::LogCapture log_;
  std::string file_;
  std::shared_ptr<TargetCLIManager> cli_;
  std::shared_ptr<ConfigFSManager> configfs_;
};
using TargetCLITest = TargetTreeTest<platform::testing::SandboxTest>;
// With the stand-in daemon, whose control API sets the session lines.
using TargetCLIControlTest = TargetTreeTest<platform::testing::PlatformdTest>;

// Walks one target through its whole life in a single test, because later steps need what earlier
// ones made: the ACL mapping needs the ACL and the mapped LUN, and the restore needs the saved
// file.
TEST_F(TargetCLITest, EveryOperationLeavesTheTreeItsCheckReadsWithItsExactCommand) {
  const std::string tpg = std::string("/iscsi/") + kIQN + "/tpg1";
  cli_->CreateTarget(ctx_, kIQN);
  EXPECT_TRUE(fs::is_directory(std::string("/config/target/iscsi/") + kIQN));
  // One portal on the default port and one beside it: the first command must end at the address,
  // the second must add 3261.
  cli_->CreatePortal(ctx_, kIQN, "10.0.0.1", 3260);
  cli_->CreatePortal(ctx_, kIQN, "10.0.0.2", 3261);
  EXPECT_TRUE(fs::is_directory(kTPG + "/np/10.0.0.1:3260"));
  EXPECT_TRUE(fs::is_directory(kTPG + "/np/10.0.0.2:3261"));
  cli_->CreateACL(ctx_, kIQN, kIni);
  EXPECT_TRUE(fs::is_directory(kTPG + "/acls/" + kIni));
  cli_->CreateLUN(ctx_, kName, file_, kName);
  EXPECT_TRUE(VerifyLUNPresent("/config", kName)());
  cli_->MapLUN(ctx_, kIQN, 0, kName);
  EXPECT_TRUE(VerifySymlinkTo(kTPG + "/lun/lun_0", kName)());
  cli_->MapLUNToACL(ctx_, kIQN, kIni, 0, kName);
  EXPECT_TRUE(VerifySymlinkTo(kTPG + "/acls/" + kIni + "/lun_0", "lun_0")());
  cli_->SetLUNAttributes(ctx_, kName, {{"emulate_tpu", "1"}, {"emulate_tpws", "1"}});
  EXPECT_TRUE(VerifyLUNAttribsMatch("/config", kName, {{"emulate_tpu", "1"}, {"emulate_tpws", "1"}})());
  cli_->SetTargetAttributes(ctx_, kIQN, {{"default_cmdsn_depth", "128"}});
  cli_->SetTargetParameters(ctx_, kIQN, {{"InitialR2T", "No"}, {"MaxOutstandingR2T", "32"}});
  // An empty map must run nothing, so the expected list below holds a single "parameter" command.
  cli_->SetTargetParameters(ctx_, kIQN, {});
  EXPECT_TRUE(VerifyAttribsMatch(kTPG + "/param", {{"InitialR2T", "No"}, {"MaxOutstandingR2T", "32"}})());
  cli_->EnableTarget(ctx_, kIQN);
  EXPECT_TRUE(VerifyFileContent(kTPG + "/enable", "1")());
  EXPECT_THAT(RootCommands(),
              ElementsAreArray(std::vector<Argv>{
                  {"targetcli", "/iscsi", "create", kIQN},
                  {"targetcli", tpg + "/portals", "create", "10.0.0.1"},
                  {"targetcli", tpg + "/portals", "create", "10.0.0.2", "3261"},
                  {"targetcli", tpg + "/acls", "create", kIni},
                  {"targetcli", "/backstores/fileio", "create", kName, file_, std::string("wwn=") + kName},
                  {"targetcli", tpg + "/luns", "create", std::string("/backstores/fileio/") + kName, "0"},
                  {"targetcli", tpg + "/acls/" + kIni, "create", "0", std::string("/backstores/fileio/") + kName},
                  {"targetcli", std::string("/backstores/fileio/") + kName, "set", "attribute", "emulate_tpu=1",
                   "emulate_tpws=1"},
                  {"targetcli", tpg, "set", "attribute", "default_cmdsn_depth=128"},
                  {"targetcli", tpg, "set", "parameter", "InitialR2T=No", "MaxOutstandingR2T=32"},
                  {"targetcli", tpg, "enable"},
              }));

  // The reader sees what the tools made.
  configfs_->SetProvisioningType(ctx_, kName, "thin");
  // The size is given in units of 10^9 bytes, not 2^30: 6 reaches the script as 6000000000.
  configfs_->UpdateLUNSize(ctx_, kName, 6);
  auto view = configfs_->GetAllTargets(ctx_);
  // Fatal on purpose: indexing the map below would silently insert an empty entry for a missing
  // name and blur the failure.
  ASSERT_EQ(view.luns.count(kName), 1u);
  EXPECT_EQ(view.luns[kName].size, 6'000'000'000);
  EXPECT_EQ(view.luns[kName].provision_type, "thin");
  EXPECT_EQ(view.luns[kName].backstore_file_path, file_);
  const auto& t = view.targets[kIQN];
  EXPECT_TRUE(t.enable);
  EXPECT_EQ(t.portals.size(), 2u);
  EXPECT_EQ(t.luns.at(0), kName);
  EXPECT_THAT(t.acls.at(kIni).lun_mappings, ElementsAre(ConfigfsACLLUNMapping{0, 0}));
  EXPECT_THAT(configfs_->GetAllLUNNames(ctx_), ElementsAre(kName));
  EXPECT_THAT(RootCommands(),
              ElementsAreArray(std::vector<Argv>{
                  {kConfigFSScript, "set-provisioning-type", kName, "thin"},
                  {kConfigFSScript, "update-lun-size", kName, "6000000000"},
              }));

  // Saved, lost and restored.
  cli_->SaveConfig(ctx_);
  // Must hold before the tree is removed, since the file is then the one source left for the
  // restore.
  ASSERT_TRUE(fs::exists("/etc/target/saveconfig.json"));
  // Stands for the loss of the running configuration. The saved copy lies outside this tree and
  // survives; the link, the "enable" file and the attribute checked afterwards can come from
  // nowhere else.
  fs::remove_all("/config/target");
  cli_->Restore(ctx_);
  EXPECT_TRUE(VerifySymlinkTo(kTPG + "/acls/" + kIni + "/lun_0", "lun_0")());
  EXPECT_TRUE(VerifyFileContent(kTPG + "/enable", "1")());
  EXPECT_TRUE(VerifyAttribsMatch(kTPG + "/attrib", {{"default_cmdsn_depth", "128"}})());
  EXPECT_THAT(RootCommands(), ElementsAre(Argv{"targetcli", "saveconfig"}, Argv{"targetctl", "restore"}));

  // Undone again; the second unmapping meets the tools' "already" answers.
  cli_->DisableTarget(ctx_, kIQN);
  EXPECT_TRUE(VerifyFileContent(kTPG + "/enable", "0")());
  cli_->UnmapLUNFromACL(ctx_, kIQN, kIni, 0);
  // The command is sent again and not skipped, as the two equal entries in the list below show:
  // success comes from the tool's answer, not from a look at the tree beforehand.
  cli_->UnmapLUNFromACL(ctx_, kIQN, kIni, 0);
  EXPECT_TRUE(log_.Contains(std::string("LUN does not map to ACL: target=") + kIQN));
  cli_->UnmapLUN(ctx_, kIQN, 0);
  cli_->UnmapLUN(ctx_, kIQN, 0);
  EXPECT_TRUE(log_.Contains(std::string("LUN 0 already unmapped from target ") + kIQN));
  EXPECT_FALSE(fs::exists(kTPG + "/lun/lun_0"));
  cli_->DeleteACL(ctx_, kIQN, kIni);
  // Port 3260 is spelled out in the expected delete command, though the create command above left
  // it out.
  cli_->DeletePortal(ctx_, kIQN, "10.0.0.1", 3260);
  cli_->DeleteLUN(ctx_, kName);
  cli_->DeleteTarget(ctx_, kIQN);
  EXPECT_TRUE(VerifyLUNAbsent("/config", kName)());
  EXPECT_FALSE(fs::exists(std::string("/config/target/iscsi/") + kIQN));
  EXPECT_THAT(RootCommands(), ElementsAreArray(std::vector<Argv>{
                                  {"targetcli", tpg, "disable"},
                                  {"targetcli", tpg + "/acls/" + kIni, "delete", "0"},
                                  {"targetcli", tpg + "/acls/" + kIni, "delete", "0"},
                                  {"targetcli", tpg + "/luns", "delete", "0"},
                                  {"targetcli", tpg + "/luns", "delete", "0"},
                                  {"targetcli", tpg + "/acls", "delete", kIni},
                                  {"targetcli", tpg + "/portals", "delete", "10.0.0.1", "3260"},
                                  {"targetcli", "/backstores/fileio", "delete", kName},
                                  {"targetcli", "/iscsi", "delete", kIQN},
                              }));
  // Neither setting was passed in by this test, so its name in a log line would mean that a layer
  // below had added it.
  for (const auto& line : log_.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("demo_mode")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("generate_node_acls")));
  }
}

// Pins the wording by which the mapping operations tell a repeated request from a real failure.
TEST_F(TargetCLITest, AlreadyMappedCountsAsSuccessAndOtherFailuresDoNot) {
  cli_->CreateTarget(ctx_, kIQN);
  cli_->CreateACL(ctx_, kIQN, kIni);
  cli_->CreateLUN(ctx_, kName, file_, "");
  cli_->MapLUN(ctx_, kIQN, 1, kName);
  // The backstore already has number 1; asking for 2 gets the tool's refusal, which is logged and
  // not thrown.
  cli_->MapLUN(ctx_, kIQN, 2, kName);  // the tool: "lun for storage object ... already exists"
  EXPECT_TRUE(log_.Contains(std::string("LUN 2 already mapped to backstore ") + kName));
  cli_->MapLUNToACL(ctx_, kIQN, kIni, 1, kName);
  cli_->MapLUNToACL(ctx_, kIQN, kIni, 1, kName);  // "This MappedLUN already exists in configFS"
  EXPECT_TRUE(log_.Contains("LUN already mapped to ACL: target="));
  try {
    // This refusal speaks of a missing storage object and does not match the accepted wording, so
    // the command's error must come through with its exit status and output.
    cli_->MapLUN(ctx_, kIQN, 3, "0b5c6f3e-0000-4000-8000-00000000dead");
    FAIL() << "a missing backstore must fail";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("exec failed: exit status 1, cmd: sudo targetcli "));
    EXPECT_THAT(e.what(), HasSubstr("output: No storage object named"));
  }
  // No "wwn=" word without a WWN.
  auto cmds = RootCommands();
  // Index 2 is the third root command, after the creation of the target and of the ACL.
  EXPECT_EQ(cmds[2], (Argv{"targetcli", "/backstores/fileio", "create", kName, file_}));
}

// The same hang gives three results, depending on the check: success when the tree holds the
// wanted state, failure when it does not, and failure when there is no check at all.
TEST_F(TargetCLITest, HangingToolIsJudgedByTheTreeAfterTheTimeOut) {
  cli_->CreateTarget(ctx_, kIQN);
  platform::control::ToolBehaviour hang;
  hang.hang = true;
  store().SetToolBehaviour("targetcli", hang);
  auto start = std::chrono::steady_clock::now();
  cli_->CreateTarget(ctx_, kIQN);  // the target is there
  // The limit given to the manager is one second; the looser bound leaves room for ending the
  // process on a slow machine, yet still catches a call that waits for the tool.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  EXPECT_TRUE(log_.Contains("shell command timed out but configfs shows wire success; treating as success"));
  try {
    cli_->CreateACL(ctx_, kIQN, kIni);
    FAIL() << "the ACL is not there";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("exec failed: signal: killed, cmd: sudo targetcli /iscsi/"));
  }
  EXPECT_TRUE(log_.Contains("shell command timed out and configfs shows no wire success"));
  // No check: a saved configuration that times out is a failure.
  EXPECT_THROW(cli_->SaveConfig(ctx_), Error);
  EXPECT_TRUE(log_.Contains("shell command timed out; possible db/configfs drift: cmd=sudo targetcli saveconfig"));
}

TEST_F(TargetCLITest, ArgumentsThatWouldBeSplitAgainRunNothing) {
  // Makes a real target first, so that the refusals below are due to the arguments alone; its own
  // command is then cleared to let the list be compared with empty.
  cli_->CreateTarget(ctx_, kIQN);
  store().ClearCommands();
  // Split at the blank, this becomes the initiator iqn.2024-01.a.b:x and a second word, wwn=y.
  const std::string evil = "iqn.2024-01.a.b:x wwn=y";
  EXPECT_THROW(cli_->CreateACL(ctx_, kIQN, evil), Error);
  EXPECT_THROW(cli_->CreateACL(ctx_, kIQN, "iqn.2024-01.a.b:x\ty"), Error);
  EXPECT_THROW(cli_->CreateLUN(ctx_, kName, "/volume/a b/lun", ""), Error);
  EXPECT_THROW(cli_->MapLUN(ctx_, kIQN, 0, "x=y"), Error);
  EXPECT_TRUE(store().Commands().empty());
  // Given to the tool directly, the words set a parameter of their own.
  auto r = platform::testing::RunProgram(
      {"sudo", "targetcli", std::string("/iscsi/") + kIQN + "/tpg1/acls", "create", evil});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Shows that the check is needed: the tool exits with 0, having made an ACL under the shortened
  // name with the extra value set on it.
  EXPECT_TRUE(VerifyFileContent(kTPG + "/acls/iqn.2024-01.a.b:x/stand_in_wwn", "y")());
}

TEST_F(TargetCLIControlTest, SessionLinesAndTheMigrationThroughTheRootScript) {
  // The blank lines around the session line are deliberate: GetSessionInfo must return the line
  // without them.
  control().SetISCSISessionLines(kIQN, kIni, "\nRemote=10.0.0.9:50000,Local=10.0.0.1\n\n");
  EXPECT_THROW(control().SetISCSIStaticSessions(kIQN, {kIni}), Error);  // no such target yet
  cli_->CreateTarget(ctx_, kIQN);
  // The initiator is listed twice to show that the reader keeps duplicates and does not fold them
  // into one.
  control().SetISCSIStaticSessions(kIQN, {kIni, kIni});
  EXPECT_THAT(configfs_->GetStaticSessions(ctx_, kIQN), ElementsAre(kIni, kIni));
  EXPECT_EQ(configfs_->GetSessionInfo(ctx_, kIQN, kIni), "Remote=10.0.0.9:50000,Local=10.0.0.1");
  try {
    // An initiator without session lines is an error naming both sides, not an empty string.
    configfs_->GetSessionInfo(ctx_, kIQN, "iqn.2024-01.com.example:other");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("empty session info for target: ") + kIQN + ", initiator: iqn.2024-01.com.example:other");
  }
  // The migration is checked in the saved file and not in the running tree, so that file has to be
  // written first.
  cli_->SaveConfig(ctx_);
  configfs_->MigrateHostGroupPerformanceParams(ctx_);
  EXPECT_TRUE(log_.Contains("host group performance parameters migrated: migrated performance parameters of 1"));
  auto doc = nlohmann::json::parse(std::ifstream("/etc/target/saveconfig.json"));
  // The value is compared as a string, since the saved file keeps parameters as text; a JSON
  // number 262144 would not be equal.
  EXPECT_EQ(doc["targets"][0]["tpgs"][0]["parameters"]["FirstBurstLength"], "262144");
}

}  // namespace
}  // namespace sundrel::iscsi
