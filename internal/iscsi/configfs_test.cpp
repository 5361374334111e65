// The configuration reader over a configuration tree in a temporary folder
// (the layout the kernel gives it), with the real find, setfattr, getfattr
// and truncate; the guarded runner with real processes; the program's own
// root script run for real where it needs no kernel.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/iscsi/checks.h"
#include "internal/iscsi/configfs.h"
#include "internal/iscsi/service_impl.h"
#include "pkg/osext/run.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vask::errors::Error;

// The directory names under fileio_* must have the UUID shape to count as LUNs, so both constants
// keep it. kLUN1 sorts before kLUN2, which lets the name order test tell directory order from LUN
// order.
constexpr char kLUN1[] = "0b5c6f3e-0000-4000-8000-000000000001";
constexpr char kLUN2[] = "0b5c6f3e-0000-4000-8000-000000000002";
constexpr char kIQN[] = "iqn.2024-01.com.example:t1";

// Gives each test its own configuration root under /tmp and the helpers that fill it. The tree is
// made of ordinary files and directories, so nothing here touches the running kernel target.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/iscsi-configfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "target/core");
    fs::create_directories(root_ / "target/iscsi");
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Takes a path relative to root_ and makes the parent directories first, because ofstream
  // creates a file but not the directories above it. Existing content is replaced.
  void Write(const fs::path& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  // Lays out one file backstore under fileio_<k>. The values end in a newline, as kernel
  // attributes do, so the tests also show that the reader trims them: udev_path must come back
  // without its line end.
  void Backstore(const std::string& k, const std::string& name, const std::string& info,
                 const std::string& provisioning = "2\n") {
    fs::path dir = fs::path("target/core") / ("fileio_" + k) / name;
    Write(dir / "udev_path", "/volume/p/" + name + "/lun\n");
    Write(dir / "attrib/provisioning_type", provisioning);
    Write(dir / "info", info);
  }
  std::shared_ptr<ConfigFSManager> Manager() {
    // The script path does not exist, so a test using this manager passes only if the call does
    // not depend on the root script.
    return NewConfigFSManager(log_.Logger(), ConfigFSOptions{.root = root_.string(), .script = "/nonexistent"});
  }
  fs::path root_;
  vask::logger::testing::LogCapture log_;
};

using ConfigFSReaderTest = TempTree;

// Builds one complete target, one bare target and several damaged entries in a single tree. The
// damaged ones must vanish or fall back to defaults without costing the good ones.
TEST_F(ConfigFSReaderTest, GetAllTargetsReadsTheWholeTreeAndSkipsDamagedParts) {
  // SectorSize and HwMaxSectors stand before the real Size field, so a reader matching the bare
  // text "Size:" would return 512. The size itself, 5000000000, does not fit in 32 bits.
  const std::string info = "Status: ACTIVATED  Max Queue Depth: 128  SectorSize: 512  HwMaxSectors: 16384\n"
                           "        TCM FileIO ID: 0  File: /x  Size: 5000000000  Mode: O_DSYNC\n";
  Backstore("0", kLUN1, info, "1\n");
  Backstore("1", kLUN2, "Status: ACTIVATED SectorSize: 512\n", "3\n");  // no size, unknown type
  fs::create_directories(root_ / "target/core/fileio_1/broken");        // no udev_path
  const fs::path tpg = fs::path("target/iscsi") / kIQN / "tpgt_1";
  Write(tpg / "enable", "1\n");
  fs::create_directories(root_ / tpg / "np/10.0.0.1:3260");
  fs::create_directories(root_ / tpg / "np/[fe80::1]:3261");
  // A portal directory without a port has nothing to parse as IP:PORT and must be left out, which
  // is why two portals are expected below and not three.
  fs::create_directories(root_ / tpg / "np/noport");
  fs::create_directories(root_ / tpg / "acls/iqn.2024-01.com.example:h1/lun_3");
  fs::create_directories(root_ / tpg / "lun/lun_0");
  // The name of the link carries no meaning; its target does. Target LUN 0 resolves to kLUN1
  // because the link points at the backstore directory of that name.
  fs::create_symlink(root_ / "target/core/fileio_0" / kLUN1, root_ / tpg / "lun/lun_0/a1b2c3");
  // The ACL side works the same way one level up: lun_3 is the number the initiator sees, and the
  // link to lun_0 gives the target LUN, so the mapping read back is {3, 0}.
  fs::create_symlink(root_ / tpg / "lun/lun_0", root_ / tpg / "acls/iqn.2024-01.com.example:h1/lun_3/d4e5f6");
  // A target with only its directory, and one whose enable file is unreadable.
  fs::create_directories(root_ / "target/iscsi/iqn.2024-01.com.example:bare");

  auto view = Manager()->GetAllTargets(vask::ctx::Background());
  ASSERT_EQ(view.luns.size(), 2u);
  EXPECT_EQ(view.luns[kLUN1].size, 5000000000);
  EXPECT_EQ(view.luns[kLUN1].provision_type, "thick");
  EXPECT_EQ(view.luns[kLUN1].backstore_file_path, std::string("/volume/p/") + kLUN1 + "/lun");
  // A backstore with no size and an unknown type stays in the view with 0 and an empty type,
  // whereas the one with no udev_path is dropped and logged.
  EXPECT_EQ(view.luns[kLUN2].size, 0);
  EXPECT_EQ(view.luns[kLUN2].provision_type, "");
  EXPECT_TRUE(log_.Contains("failed to get backstore file path from"));

  ASSERT_EQ(view.targets.size(), 2u);
  const auto& t = view.targets[kIQN];
  EXPECT_TRUE(t.enable);
  ASSERT_EQ(t.portals.size(), 2u);
  EXPECT_EQ(t.portals.at("10.0.0.1:3260").ip, "10.0.0.1");
  // The brackets belong to the directory name, and so to the map key, but are stripped from the ip
  // field.
  EXPECT_EQ(t.portals.at("[fe80::1]:3261").ip, "fe80::1");
  EXPECT_EQ(t.portals.at("[fe80::1]:3261").port, 3261);
  EXPECT_EQ(t.luns.at(0), kLUN1);
  ASSERT_EQ(t.acls.count("iqn.2024-01.com.example:h1"), 1u);
  EXPECT_THAT(t.acls.at("iqn.2024-01.com.example:h1").lun_mappings, ElementsAre(ConfigfsACLLUNMapping{3, 0}));
  const auto& bare = view.targets["iqn.2024-01.com.example:bare"];
  EXPECT_FALSE(bare.enable);
  EXPECT_TRUE(bare.portals.empty() && bare.acls.empty() && bare.luns.empty());
  EXPECT_TRUE(log_.Contains("failed to get target enable state from"));
}

TEST_F(ConfigFSReaderTest, LUNNamesAreTheUUIDDirectoriesInNameOrder) {
  Backstore("1", kLUN1, "Size: 1");
  Backstore("0", kLUN2, "Size: 1");
  fs::create_directories(root_ / "target/core/fileio_0/not-a-uuid");
  // The fileio directory decides the order first: kLUN2 lies in fileio_0 and so precedes kLUN1 in
  // fileio_1, although its own name sorts later.
  EXPECT_THAT(Manager()->GetAllLUNNames(vask::ctx::Background()), ElementsAre(kLUN2, kLUN1));
}

TEST_F(ConfigFSReaderTest, StaticSessions) {
  auto m = Manager();
  EXPECT_TRUE(m->GetStaticSessions(vask::ctx::Background(), kIQN).empty());  // no file
  // The length of 4 is needed because the string would otherwise end at its first NUL. The empty
  // line and the line of NULs and a space must be dropped, spaces around an entry trimmed, and the
  // repeated iqn.a:1 kept.
  Write(fs::path("target/iscsi") / kIQN / "tpgt_1/static_sessions",
        std::string("iqn.a:1\n\n  iqn.b:2  \n") + std::string("\0\0 \0", 4) + "\niqn.a:1\n");
  EXPECT_THAT(m->GetStaticSessions(vask::ctx::Background(), kIQN), ElementsAre("iqn.a:1", "iqn.b:2", "iqn.a:1"));
}

// Each Verify function returns a callable that looks at the tree when invoked, hence the second
// pair of parentheses. An empty attribute map matches even though the attrib directory does not
// exist.
TEST_F(ConfigFSReaderTest, ChecksOfTheTree) {
  const fs::path tpg = root_ / "target/iscsi" / kIQN / "tpgt_1";
  Write(fs::path("target/iscsi") / kIQN / "tpgt_1/enable", "1\n");
  EXPECT_TRUE(VerifyFileContent((tpg / "enable").string(), "1")());
  EXPECT_FALSE(VerifyFileContent((tpg / "missing").string(), "1")());
  EXPECT_FALSE(VerifySymlinkTo((tpg / "lun/lun_9").string(), kLUN1)());  // missing directory: false, no error
  EXPECT_TRUE(VerifyPathAbsent((tpg / "acls/x").string())());
  EXPECT_TRUE(VerifyAttribsMatch((tpg / "attrib").string(), {})());
  Backstore("0", kLUN1, "SectorSize: 512 Size: 7");
  EXPECT_TRUE(VerifyLUNSize(root_.string(), kLUN1, 7)());
  // 512 is the SectorSize in the same line, so this fails if the check matches the tail of that
  // word instead of the Size field.
  EXPECT_FALSE(VerifyLUNSize(root_.string(), kLUN1, 512)());
}

TEST_F(ConfigFSReaderTest, MetadataIsWrittenAsTheExactJSONAndReadBack) {
  fs::path file = root_ / "lun";
  std::ofstream(file) << "";
  LUNMetadata m{kLUN1, "lun1", kLUN1, "pool", 5, "thick", "standard", "16K", "default", "1", "1"};
  auto mgr = Manager();
  mgr->SetLUNMetadata(vask::ctx::Background(), file.string(), m);
  // Read back with the tool itself, so the stored bytes are compared with ToJSON independently of
  // the manager's own reader. The file system under /tmp must support user extended attributes.
  auto r = osext::Run({"getfattr", "-n", kLUNMetadataAttribute, "--only-values", file.string()});
  ASSERT_TRUE(r.Succeeded()) << r.err;
  EXPECT_EQ(r.out, m.ToJSON());
  EXPECT_EQ(mgr->GetLUNMetadata(vask::ctx::Background(), file.string()), m);

  const std::string missing = (root_ / "gone").string();
  try {
    mgr->SetLUNMetadata(vask::ctx::Background(), missing, m);
    FAIL() << "a missing file must fail the write";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to set file attribute"));
  }
  try {
    mgr->GetLUNMetadata(vask::ctx::Background(), missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to get file attribute"));
    EXPECT_THAT(e.what(), HasSubstr("No such file"));
  }
}

// The size is checked before any command starts. With a script path that does not exist, a started
// command would fail and log "exec failed", which the last line rules out.
TEST_F(ConfigFSReaderTest, UpdateLUNSizeOfZeroRunsNothing) {
  try {
    Manager()->UpdateLUNSize(vask::ctx::Background(), kLUN1, 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "size should be greater than 0");
  }
  EXPECT_FALSE(log_.Contains("exec failed"));
}

TEST_F(ConfigFSReaderTest, TruncateSetsTheDecimalLength) {
  fs::path file = root_ / "lun";
  std::ofstream(file) << "";
  // Sizes are decimal gigabytes: 5 becomes 5 * 1000000000 bytes, not 5 * 2^30.
  TruncateFile(vask::ctx::Background(), file.string(), 5);
  EXPECT_EQ(fs::file_size(file), 5'000'000'000u);
  try {
    // truncate creates a missing file, so the parent directory has to be missing for it to fail.
    TruncateFile(vask::ctx::Background(), (root_ / "no/such/lun").string(), 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("exec failed: exit status 1, cmd: truncate -s 1000000000 "));
  }
}

// The guarded runner with real processes.
class GuardedRunnerTest : public TempTree {};

TEST_F(GuardedRunnerTest, TimeOutIsVerifiedAndKillsTheWholeGroup) {
  const fs::path pid_file = root_ / "grandchild.pid";
  // bash puts sleep in the background, records its pid and waits. Killing only bash would leave
  // that sleep running, so the recorded pid shows whether the whole process group was killed.
  const std::vector<std::string> argv = {"bash", "-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"};
  auto start = std::chrono::steady_clock::now();
  // The command overruns its 1 s limit, and the verifier then reports the wanted state, which
  // turns the time-out into success.
  auto done = ExecShellCommandWithVerify(vask::ctx::Background(), log_.Logger(), [] { return true; }, argv,
                                         std::chrono::seconds(1));
  EXPECT_TRUE(done.ok());
  // Well under the 60 s of the sleep, so the runner cannot have waited for the grandchild to
  // finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(log_.Contains("shell command timed out but configfs shows wire success; treating as success"));
  std::string pid_text;
  std::ifstream(pid_file) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  // Gone, or a zombie waiting for a reaper: either way no longer running.
  auto running = [&] {
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string pid, comm, state;
    // The first three fields of /proc/<pid>/stat are pid, name and state. Splitting on spaces
    // works because "(sleep)" contains none. A missing file fails the read and counts as not
    // running.
    if (!(stat >> pid >> comm >> state)) return false;
    return state != "Z" && state != "X";
  };
  bool gone = false;
  // A killed process may take a moment to disappear, so this polls up to 50 times 20 ms, about one
  // second.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !running();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the kill";

  auto absent = ExecShellCommandWithVerify(vask::ctx::Background(), log_.Logger(), [] { return false; },
                                           {"sleep", "30"}, std::chrono::seconds(1));
  ASSERT_FALSE(absent.ok());
  EXPECT_THAT(absent.error->what(), HasSubstr("exec failed: signal: killed, cmd: sleep 30, output: "));
  // An exception in the verifier must not escape the runner: it is logged and the time-out stays a
  // failure.
  auto broken = ExecShellCommandWithVerify(
      vask::ctx::Background(), log_.Logger(), [] () -> bool { throw Error(vask::errors::Kind::kInternal, "bad"); },
      {"sleep", "30"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(broken.ok());
  EXPECT_TRUE(log_.Contains("verifier errored; treating as failure"));
}

TEST_F(GuardedRunnerTest, QuickFailureIsNeverVerified) {
  int checks = 0;
  // The verifier would return true if called, so a call would both raise the count and hide the
  // exit status 3. It is consulted after a time-out, not after an ordinary failure.
  auto out = ExecShellCommandWithVerify(vask::ctx::Background(), log_.Logger(), [&] { return ++checks > 0; },
                                        {"sh", "-c", "echo nope; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(out.output, "nope\n");
  EXPECT_STREQ(out.error->what(), "exec failed: exit status 3, cmd: sh -c echo nope; exit 3, output: nope\n");
}

// The program's own root script, where it needs no kernel.
class ConfigFSScriptTest : public TempTree {
 protected:
  // Runs the script with its root and saved configuration pointed into the temporary tree.
  // Standard error is merged into the output, so a failed assertion prints the script's own
  // message.
  osext::RunResult Script(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "CONFIGFS_ROOT=" + root_.string(),
                                     "SAVECONFIG=" + (root_ / "saveconfig.json").string(), "bash",
                                     SUNDREL_CONFIGFS_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return osext::Run(argv, {.stderr_mode = osext::StderrMode::kMerge});
  }
};

TEST_F(ConfigFSScriptTest, MigrationRewritesEveryPortalGroupOfTheSavedConfiguration) {
  // In these initializer lists a list of string-keyed pairs becomes an object, and one more pair
  // of braces around it makes an array with that single object.
  nlohmann::json doc = {
      {"storage_objects", nlohmann::json::array()},
      {"targets",
       {{{"fabric", "iscsi"},
         {"wwn", kIQN},
         {"tpgs", {{{"tag", 1}, {"attributes", {{"default_cmdsn_depth", 64}}}, {"parameters", {{"InitialR2T", "Yes"}}}}}}}}}};
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // script reads it.
  std::ofstream(root_ / "saveconfig.json") << doc.dump();
  ::chmod((root_ / "saveconfig.json").c_str(), 0600);
  auto r = Script({"migrate-host-group-performance-params"});
  ASSERT_TRUE(r.Succeeded()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("1 target portal groups"));
  auto after = nlohmann::json::parse(std::ifstream(root_ / "saveconfig.json"));
  const auto& tpg = after["targets"][0]["tpgs"][0];
  EXPECT_EQ(tpg["attributes"]["default_cmdsn_depth"], 128);
  EXPECT_EQ(tpg["parameters"]["InitialR2T"], "No");
  // This key was absent from the input, so the migration must add parameters as well as change
  // them.
  EXPECT_EQ(tpg["parameters"]["MaxRecvDataSegmentLength"], "262144");
  // The file was set to 0600 beforehand; a rewrite through a new file has to carry that mode over.
  EXPECT_EQ(fs::status(root_ / "saveconfig.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The two entries are the target directory and saveconfig.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // no temporary left
}

TEST_F(ConfigFSScriptTest, ProvisioningTypeAndNameChecks) {
  // Starts from "0", which stands for neither type, so the "1" found afterwards must have been
  // written by the script.
  Backstore("0", kLUN1, "Size: 1", "0\n");
  ASSERT_TRUE(Script({"set-provisioning-type", kLUN1, "thick"}).Succeeded());
  EXPECT_TRUE(VerifyLUNAttribsMatch(root_.string(), kLUN1, {{"provisioning_type", "1"}})());
  // Each of these must end in a non-zero status: a name with path steps, an unknown type, an IQN
  // with slashes and a size that is not a plain number.
  EXPECT_FALSE(Script({"set-provisioning-type", "../../x", "thin"}).Succeeded());
  EXPECT_FALSE(Script({"set-provisioning-type", kLUN1, "sparse"}).Succeeded());
  EXPECT_FALSE(Script({"get-session-info", "iqn.a:b/../..", "iqn.c:d"}).Succeeded());
  EXPECT_FALSE(Script({"update-lun-size", kLUN1, "12; rm -rf /"}).Succeeded());
}

}  // namespace
}  // namespace sundrel::iscsi
