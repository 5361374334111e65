/*
 * Checks the detection code at three levels. The parser tests feed it plain strings.
 * ZfsDetectToolsTest puts shell scripts named like the real tools at the front of PATH and steers
 * them through environment variables, so the detector starts real processes with known answers.
 * ZfsDedupInfoTest does the same for zpool alone, but runs GetPoolDedupInfo against a ZfsService
 * built on the test database. PATH and the variables belong to the whole process, so each fixture
 * has to put them back and its tests cannot share a process in parallel.
 */
#include "internal/storage/zfs_detect.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_service.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;

TEST(ZfsDetectParseTest, VersionTable) {
  struct Case {
    std::string output;
    int major, minor, patch;
    std::string full;
    bool compatible;
    std::string log;
  };
  const Case cases[] = {
      {"zfs-2.1.5-1\nzfs-kmod-2.1.5-1\n", 2, 1, 5, "2.1.5", true, "is compatible with Dorvo hardware"},
      {"zfs-2.2.2-1\nzfs-kmod-2.2.2-1", 2, 2, 2, "2.2.2", true, "is compatible"},
      {"zfs-2.3.0-1\nzfs-kmod-2.3.0-1", 2, 3, 0, "2.3.0", true, "newer than tested versions"},
      {"zfs-2.0.7-1\n", 2, 0, 7, "2.0.7", false, "too old for Dorvo"},
      {"zfs-3.0.0-1\n", 3, 0, 0, "3.0.0", false, "major version 3 not supported"},
      {"version unknown\nzfs-git-abcdef\nzfs-kmod-x", 0, 0, 0, "zfs-git-abcdef", false, "major version 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    vask::logger::testing::LogCapture log;
    ZfsDetector detector(log.Logger());
    auto v = ParseZFSVersion(c.output, &log.Logger());
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.full_version, c.full);
    EXPECT_EQ(v.raw, std::string(vask::strings::Trim(c.output)));
    EXPECT_EQ(detector.IsVersionCompatible(v), c.compatible);
    EXPECT_TRUE(log.Contains(c.log)) << testing::PrintToString(log.Lines());
  }
}

// "zunicode" and "spl" are found only through their "Used by" column, and the result keeps the
// order of the lines. The header line and ext4 do not contain "zfs" and drop out.
TEST(ZfsDetectParseTest, KernelModulesIncludeModulesUsingZfs) {
  const std::string lsmod =
      "Module                  Size  Used by\n"
      "zfs                  3645440  6\n"
      "zunicode              335872  1 zfs\n"
      "spl                   118784  5 zfs,icp\n"
      "ext4                  999999  1\n";
  EXPECT_EQ(ParseKernelModules(lsmod), (std::vector<std::string>{"zfs", "zunicode", "spl"}));
  EXPECT_TRUE(ParseKernelModules("Module Size Used by\next4 1 0\n").empty());
}

// "enabled" and "active" both count, as the value is not looked at. The lone "feature@" passes the
// text match but has no second field, so it is dropped.
TEST(ZfsDetectParseTest, SupportedFeaturesAreTheFeatureProperties) {
  const std::string out =
      "NAME  PROPERTY                       VALUE   SOURCE\n"
      "tank  size                           1T      -\n"
      "tank  feature@async_destroy          enabled local\n"
      "tank  feature@block_cloning          active  local\n"
      "feature@\n";
  EXPECT_EQ(ParseSupportedFeatures(out), (std::vector<std::string>{"feature@async_destroy", "feature@block_cloning"}));
}

// The rows keep three quotas apart: "auto" gives -1, a literal 0 stays 0, and an absent line
// leaves the default 0. With a metadata group both 1073741824 and "nonsense" give -1 without an
// error. The "junk" row shows that short lines and unknown names are skipped and that a space
// separates as well as a tab.
TEST(ZfsDetectParseTest, DedupInfoTable) {
  struct Case {
    std::string output;
    bool metadata;
    std::uint64_t size;
    std::int64_t quota;
    std::string error;
  };
  const Case cases[] = {
      {"dedup_table_size\t4096\ndedup_table_quota\tauto\n", false, 4096, -1, ""},
      {"dedup_table_size\t0\ndedup_table_quota\tAUTO\n", false, 0, -1, ""},
      {"dedup_table_size\t10\ndedup_table_quota\t0\n", false, 10, 0, ""},
      {"dedup_table_size\t10\ndedup_table_quota\t1073741824\n", false, 10, 1073741824, ""},
      {"dedup_table_size\t10\ndedup_table_quota\t1073741824\n", true, 10, -1, ""},
      {"dedup_table_size\t10\ndedup_table_quota\tnonsense\n", true, 10, -1, ""},
      {"junk\ndedup_table_size 7\nother 1\n", false, 7, 0, ""},
      {"dedup_table_size\tbig\n", false, 0, 0, "failed to parse dedup table size: invalid syntax, value: big"},
      {"dedup_table_size\t-4\n", false, 0, 0, "failed to parse dedup table size"},
      {"dedup_table_quota\tmany\n", false, 0, 0, "failed to parse dedup table quota: invalid syntax, value: many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    if (!c.error.empty()) {
      // A call that returns normally must fail the row, hence the ADD_FAILURE after it. Rows match
      // by substring, so "-4" can name just the start of the message.
      try {
        ParseDedupInfo(c.output, c.metadata);
        ADD_FAILURE() << "no error";
      } catch (const vask::errors::Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    auto info = ParseDedupInfo(c.output, c.metadata);
    EXPECT_EQ(info.dedup_table_size, c.size);
    EXPECT_EQ(info.dedup_table_quota, c.quota);
    EXPECT_DOUBLE_EQ(info.dedup_table_threshold_ratio, 0.9);
  }
}

// The input covers the line rules together: comment, blank line, padding around key and value, a
// line without '=', a value that itself holds '=', and a repeated key where ZX-9 replaces ZX-8.
TEST(ZfsDetectParseTest, SystemInfoLines) {
  const auto values = ParseSystemInfo(
      "# firmware system information\n"
      "\n"
      "  systemid =  1a  \n"
      "shortname=ZX-8\n"
      "no equals sign here\n"
      "model = a=b\n"
      "shortname = ZX-9\n");
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"systemid", "1a"}, {"shortname", "ZX-9"}, {"model", "a=b"}}));
  vask::logger::testing::LogCapture log;
  EXPECT_EQ(ParseSystemID("1a", log.Logger()), 26);
  EXPECT_EQ(ParseSystemID("FF", log.Logger()), 255);
  // The sign applies to the hexadecimal value: 10 is 16, so the result is -16.
  EXPECT_EQ(ParseSystemID("-10", log.Logger()), -16);
  // A "0x" prefix is not accepted and gives 0, just like text with no hexadecimal digits.
  EXPECT_EQ(ParseSystemID("0x1a", log.Logger()), 0);
  EXPECT_EQ(ParseSystemID("zz", log.Logger()), 0);
  EXPECT_TRUE(log.Contains("failed to parse systemid zz"));
}

TEST(ZfsDetectParseTest, SelectionSettingsFromTheStorageSection) {
  auto s = BackendSelectionSettingsFrom(nlohmann::json::parse(R"({"forceZFS": true, "zfsHardwareSystemId": "26"})"));
  EXPECT_TRUE(s.force_zfs);
  EXPECT_EQ(s.zfs_hardware_system_id, 26);
  s = BackendSelectionSettingsFrom(nlohmann::json::parse(R"({"zfsHardwareSystemId": 0})"));
  EXPECT_FALSE(s.force_zfs);
  EXPECT_FALSE(s.zfs_hardware_system_id);
  // "1a" would be 26 in the system-information file, but this setting is decimal. The result must
  // be empty, not the 1 that the parser reads before it stops at the 'a'.
  s = BackendSelectionSettingsFrom(nlohmann::json::parse(R"({"zfsHardwareSystemId": "1a"})"));
  EXPECT_FALSE(s.zfs_hardware_system_id);
  EXPECT_FALSE(BackendSelectionSettingsFrom(nlohmann::json::object()).zfs_hardware_system_id);
}

// Stand-in OpenZFS tools on PATH, answering as ZFS_STUB_* say.
class ZfsDetectToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of parallel processes and of successive tests
    // apart.
    dir_ = fs::temp_directory_path() / ("zfs-detect-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    WriteScripts();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // Safe to call again within a test: it rewrites each script and so brings back one that was
  // removed.
  void WriteScripts() {
    fs::create_directories(dir_);
    // Answers only "version" and prints the tool line and the kernel module line, by default for
    // 2.2.2. ZFS_STUB_SLEEP delays the answer, to run into a deadline.
    Script("zfs",
           "#!/bin/sh\n"
           "[ \"$1\" = version ] || exit 2\n"
           "[ -n \"$ZFS_STUB_SLEEP\" ] && sleep \"$ZFS_STUB_SLEEP\"\n"
           "printf 'zfs-%s-1\\nzfs-kmod-%s-1\\n' \"${ZFS_STUB_VERSION:-2.2.2}\" \"${ZFS_STUB_VERSION:-2.2.2}\"\n");
    // Its own version is fixed, because the verdict is taken from the output of "zfs version" and
    // not from this one. "get all" prints two feature lines and a size line that has to be
    // filtered out.
    Script("zpool",
           "#!/bin/sh\n"
           "case \"$1\" in\n"
           "version) echo zfs-2.2.2-1 ;;\n"
           "get) if [ \"$2\" = all ]; then printf 'tank feature@async_destroy enabled local\\n"
           "tank feature@large_dnode active local\\ntank size 1T -\\n'; else\n"
           "  echo \"$@\" > \"" + (dir_ / "get-args").string() + "\"; printf \"$ZFS_STUB_DEDUP\"; exit "
           "${ZFS_STUB_DEDUP_EXIT:-0}; fi ;;\n"
           "*) exit 2 ;;\n"
           "esac\n");
    Script("lsmod", "#!/bin/sh\nprintf 'Module Size Used by\\nzfs 1 0\\nspl 1 1 zfs\\n'\n");
  }
  // Unsets the variables too, since a version or delay left behind would change the answers in the
  // next test.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : {"ZFS_STUB_VERSION", "ZFS_STUB_SLEEP", "ZFS_STUB_DEDUP", "ZFS_STUB_DEDUP_EXIT"}) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk,
    // and no longer open for writing, before anything tries to run it.
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // The path names a file that does not exist, so a passing test also shows that forcing ZFS works
  // without the system information.
  BackendSelectionSettings Forced() const {
    BackendSelectionSettings s;
    s.force_zfs = true;
    s.system_info_path = (dir_ / "absent").string();
    return s;
  }

  fs::path dir_;
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(ZfsDetectToolsTest, SystemInfoFromTheTools) {
  ZfsDetector detector(log_.Logger());
  ASSERT_TRUE(detector.IsZFSAvailable());
  auto info = detector.GetSystemInfo();
  EXPECT_TRUE(info.zfs_available);
  EXPECT_TRUE(info.zpool_available);
  ASSERT_TRUE(info.version);
  EXPECT_EQ(info.version->full_version, "2.2.2");
  EXPECT_TRUE(info.version->compatible);
  EXPECT_EQ(info.kernel_modules, (std::vector<std::string>{"zfs", "spl"}));
  EXPECT_EQ(info.supported_features, (std::vector<std::string>{"feature@async_destroy", "feature@large_dnode"}));
  EXPECT_TRUE(IsSupportZFS(log_.Logger(), Forced(), detector));
  // This line is written by ValidateZFSRequirements, so the check has to come after the
  // IsSupportZFS call above.
  EXPECT_TRUE(log_.Contains("  Supported features: 2"));
}

TEST_F(ZfsDetectToolsTest, AMissingToolOrAnUnsupportedVersionStopsAForcedConsole) {
  struct Case {
    std::string_view missing;
    std::string_view version;
    std::string reason;
  };
  // An empty `missing` leaves all tools in place and an empty `version` keeps the default 2.2.2,
  // so each row breaks exactly one thing.
  const Case cases[] = {
      {"zpool", "", "ZFS is not available on this system - ensure ZFS is installed and kernel modules are loaded"},
      {"zfs", "", "ZFS is not available on this system"},
      {"", "3.0.0", "ZFS version 3.0.0 is not compatible with expected version (requires 2.1.x or 2.2.x)"},
      {"", "2.0.7", "ZFS version 2.0.7 is not compatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.missing) + std::string(c.version));
    // Brings back the tool that the previous row removed; without it the version rows would fail
    // for a missing tool instead.
    WriteScripts();
    ::unsetenv("ZFS_STUB_VERSION");
    if (!c.missing.empty()) fs::remove(dir_ / c.missing);
    if (!c.version.empty()) ::setenv("ZFS_STUB_VERSION", std::string(c.version).c_str(), 1);
    // Only the stand-ins and the system's own folders, so no real tool answers.
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    ZfsDetector detector(log_.Logger());
    try {
      IsSupportZFS(log_.Logger(), Forced(), detector);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      // rfind with position 0 tests for a prefix, so a row may give just the beginning of the
      // reason.
      EXPECT_EQ(std::string(e.what()).rfind("validate ZFS requirements failed: " + c.reason, 0), 0u) << e.what();
    }
  }
}

TEST_F(ZfsDetectToolsTest, AToolPastItsDeadlineCountsAsMissing) {
  ::setenv("ZFS_STUB_SLEEP", "5", 1);
  // The two "which" lookups pass, then "zfs version" sleeps for 5 seconds against a limit of 300
  // ms. Staying under 4 seconds shows that the detector gave up on the script and did not wait for
  // it to finish.
  ZfsDetector detector(log_.Logger(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(detector.IsZFSAvailable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(log_.Contains("zfs version command failed: zfs timed out"));
}

TEST_F(ZfsDetectToolsTest, ExpectedZFSFromForceOrTheSystemId) {
  std::ofstream(dir_ / "system.info") << "# info\n systemid = 1A \nshortname = ZX-8\n";
  BackendSelectionSettings s;
  s.system_info_path = (dir_ / "system.info").string();
  // The file is read and its id logged, but without a configured id nothing can match.
  EXPECT_FALSE(IsExpectedZFS(log_.Logger(), s));  // no ZFS id configured
  EXPECT_TRUE(log_.Contains("detected ZX-8 hardware (SysID: 26), expected ZFS=false"));
  // The file's 1A is hexadecimal for this decimal 26; the 25 below differs by one and must not
  // match.
  s.zfs_hardware_system_id = 26;
  EXPECT_TRUE(IsExpectedZFS(log_.Logger(), s));
  s.zfs_hardware_system_id = 25;
  EXPECT_FALSE(IsExpectedZFS(log_.Logger(), s));

  // Forced: the file is not read at all.
  log_.Clear();
  s.force_zfs = true;
  s.system_info_path = (dir_ / "absent").string();
  EXPECT_TRUE(IsExpectedZFS(log_.Logger(), s));
  EXPECT_FALSE(log_.Contains("failed to read system info file"));
  // The hardware line is logged only after the file has been read, so its absence shows that the
  // forced path returned earlier.
  EXPECT_FALSE(log_.Contains("detected"));

  // Unreadable file or a system id that is not hexadecimal: Btrfs.
  s.force_zfs = false;
  // A configured 0 is the risky value, because an unreadable id also reads as 0. The two zeros
  // must not count as a match.
  s.zfs_hardware_system_id = 0;
  EXPECT_FALSE(IsExpectedZFS(log_.Logger(), s));
  EXPECT_TRUE(log_.Contains("failed to read system info file"));
  // Here the file opens but "zz" parses to 0, so the comparison itself is reached with 0 on both
  // sides.
  std::ofstream(dir_ / "bad.info") << "systemid=zz\n";
  s.system_info_path = (dir_ / "bad.info").string();
  EXPECT_FALSE(IsExpectedZFS(log_.Logger(), s));
  // Not expected: the tools are not asked, so nothing can stop start-up.
  fs::remove(dir_ / "zfs");
  // With "zfs" removed, validation would throw if it ran; a plain false shows that it was never
  // reached.
  EXPECT_FALSE(IsSupportZFS(log_.Logger(), s, ZfsDetector(log_.Logger())));
}

class ZfsDedupInfoTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // When the base set-up has skipped or failed, the rest must not run, as the service needs the
    // database handle.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("zfs-dedup-info-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto path = dir_ / "zpool";
    // Records its arguments, then uses ZPOOL_STUB_OUT as a printf format, so a "\t" written as two
    // characters in the variable comes out as a real tab. The exit code is 0 unless
    // ZPOOL_STUB_EXIT is set.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"" << (dir_ / "args").string()
                        << "\"\nprintf \"$ZPOOL_STUB_OUT\"\nexit ${ZPOOL_STUB_EXIT:-0}\n";
    fs::permissions(path, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    svc_ = std::make_unique<ZfsService>(log_.Logger(), handle(), NewEventBus(), ZfsSettings{},
                                        [](const std::string&) { return false; });
  }
  void TearDown() override {
    // TearDown also runs after a set-up that stopped early. old_path_ is then still empty, and
    // writing it back would wipe PATH.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZPOOL_STUB_OUT");
    ::unsetenv("ZPOOL_STUB_EXIT");
    // The service was built on the base fixture's database handle, so it goes before the base
    // class tears down.
    svc_.reset();
    fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  // Puts the pool straight into the cache, where GetPoolDedupInfo looks it up. The id doubles as
  // the name because the id is what reaches the zpool command line.
  void AddPool(const std::string& id, bool metadata) {
    ZfsPoolFields f;
    f.id = id;
    f.name = id;
    if (metadata) f.metadata_groups["M"] = ZfsGroup{.number = 1, .id = "M", .alloc_space = 300, .capacity = 1000};
    svc_->PoolCache().AddTmpPool(NewZfsPool(std::move(f)));
  }

  fs::path dir_;
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<ZfsService> svc_;
};

TEST_F(ZfsDedupInfoTest, ReadsThePoolsTableAndItsMetadataGroup) {
  AddPool("tank", false);
  AddPool("meta", true);
  ::setenv("ZPOOL_STUB_OUT", "dedup_table_size\\t8192\\ndedup_table_quota\\tauto\\n", 1);
  auto info = GetPoolDedupInfo(*svc_, vask::ctx::Background(), "tank");
  EXPECT_EQ(info.dedup_table_size, 8192u);
  EXPECT_EQ(info.dedup_table_quota, -1);
  // Without a metadata group the group fields stay unset instead of reading 0.
  EXPECT_FALSE(info.metadata_group_size);
  std::ifstream args(dir_ / "args");
  std::string line;
  std::getline(args, line);
  // Pins the exact command: the parser relies on the property and value columns being the only
  // two, in that order.
  EXPECT_EQ(line, "get -Hp -o property,value dedup_table_size,dedup_table_quota tank");

  ::setenv("ZPOOL_STUB_OUT", "dedup_table_size\\t1\\ndedup_table_quota\\t500\\n", 1);
  info = GetPoolDedupInfo(*svc_, vask::ctx::Background(), "meta");
  EXPECT_EQ(info.dedup_table_quota, -1);
  EXPECT_EQ(info.metadata_group_allocated, 300u);
  EXPECT_EQ(info.metadata_group_size, 1000u);
  EXPECT_EQ(info.metadata_group_threshold_ratio, 0.85);
}

// Goes through the failures in the order in which the function meets them: empty id, unknown pool,
// failing command, unreadable output.
TEST_F(ZfsDedupInfoTest, Refusals) {
  AddPool("tank", false);
  EXPECT_THROW(GetPoolDedupInfo(*svc_, vask::ctx::Background(), ""), vask::errors::Error);
  try {
    GetPoolDedupInfo(*svc_, vask::ctx::Background(), "ghost");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(Is(e, ErrPoolNotFound()));
  }
  ::setenv("ZPOOL_STUB_OUT", "cannot open tank\\n", 1);
  ::setenv("ZPOOL_STUB_EXIT", "1", 1);
  try {
    GetPoolDedupInfo(*svc_, vask::ctx::Background(), "tank");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    // The command's output is quoted untrimmed, so the message ends with its line break.
    EXPECT_EQ(std::string(e.what()), "failed to get dedup info: exit status 1, output: cannot open tank\n");
  }
  ::unsetenv("ZPOOL_STUB_EXIT");
  ::setenv("ZPOOL_STUB_OUT", "dedup_table_size\\tlots\\n", 1);
  // The exit code is back to 0 here, so the error comes from the parser refusing "lots" and not
  // from the command.
  EXPECT_THROW(GetPoolDedupInfo(*svc_, vask::ctx::Background(), "tank"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::storage
