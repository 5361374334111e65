/*
 * Tests the checks made before a drive is encrypted: the length of file names, the space left in
 * the drive and its pool, and the error codes that failures turn into. The fixture builds a pool
 * on a test volume and starts a test daemon on the same folder. The space test then sets its
 * conditions through the daemon's quotas, while the name test works on plain folders and files.
 */
#include "internal/encryption/drive/preflight.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/encryption/system/phase.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_daemon.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::drive {
namespace {

namespace fs = std::filesystem;
const model::Uuid kTeam = model::Uuid::MustParse("33333333-3333-4333-8333-333333333333");

// Here n counts copies, not bytes: 100 copies of a three-byte character make a string of 300 bytes
// but 100 code points.
std::string Names(std::size_t n, std::string_view ch = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ch;
  return out;
}

TEST(FileNameLengthTest, CountsCodePoints) {
  struct Case {
    std::string name;
    bool too_long;
  };
  // The limit lies between 143 and 144 code points. The 300-byte name passes, so bytes are not
  // what is counted, and "dir/" plus 143 passes although the whole path has 147 characters. A
  // stray byte that is not valid UTF-8 counts as one, which takes 143 to 144.
  for (const Case& c : {Case{Names(143), false}, Case{Names(144), true}, Case{Names(100, "\xe6\x96\x87"), false},
                        Case{Names(144, "\xe6\x96\x87"), true}, Case{"dir/" + Names(143), false},
                        Case{Names(143) + "\xff", true}}) {
    EXPECT_EQ(IsFileNameLengthTooLong(c.name), c.too_long) << c.name.size();
  }
}

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(srv_ + "/" + std::string(kErrorListDir)); }
  // An empty result means that nothing was thrown, so comparing with "" asserts that the check
  // passed.
  std::string CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return ToEncryptionError(e).first;
    }
    return "";
  }
  std::string ReadList(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The order of these members matters: srv_ and zd_ are built from vol_, and zdc_ from zd_.
  system::testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
  vask::logger::testing::LogCapture log_;
  system::testing::TestDaemon zd_{vol_.Dir().string()};
  std::shared_ptr<client::Client> zdc_ = zd_.Client();
};

TEST_F(PreflightTest, SpaceRuleAgainstTheDaemonsQuotas) {
  std::string d = srv_ + "/Team";
  zdc_->DriveCreate(d, "root", "root");
  system::testing::TestVolume::Write(d + "/.data/f", 10000);
  // Sets the pool's limit relative to its present usage, so that avail is what remains. With a
  // usage of 10000 and 14000 asked for, the limit becomes 24000.
  auto pool_avail = [&](std::int64_t avail) {
    auto q = zdc_->DriveQuotaGroupGet(srv_, client::QuotaGroup::kGlobal, false);
    zdc_->DriveQuotaSet(srv_, std::to_string(q->usage + avail));
  };
  pool_avail(1'000'000);
  // No limit: the quota test does not apply.
  EXPECT_EQ(CodeOf([&] { CheckDriveAndPoolLeftSpace(*zdc_, d, srv_); }), "");
  // The pool still has 1'000'000 free, so this refusal can only come from the drive's own quota.
  zdc_->DriveQuotaSet(d, "10000");  // usage equals the limit
  EXPECT_EQ(CodeOf([&] { CheckDriveAndPoolLeftSpace(*zdc_, d, srv_); }), kCodeInsufficientSpace);
  zdc_->DriveQuotaSet(d, "1000000");
  // The drive now has ample quota, which leaves the pool to decide. For a drive holding a
  // 10000-byte file, 14000 free is refused and 15000 is enough.
  pool_avail(14000);
  EXPECT_EQ(CodeOf([&] { CheckDriveAndPoolLeftSpace(*zdc_, d, srv_); }), kCodeInsufficientConsoleCapacity);
  pool_avail(15000);
  EXPECT_EQ(CodeOf([&] { CheckDriveAndPoolLeftSpace(*zdc_, d, srv_); }), "");
  EXPECT_EQ(CodeOf([&] { CheckDriveAndPoolLeftSpace(*zdc_, srv_ + "/Missing", srv_); }), kCodeInternal);
}

TEST_F(PreflightTest, TooLongNamesAreListedAndACleanDriveLeavesNoList) {
  std::string d = system::testing::TestVolume::Drive(srv_ + "/Team");
  std::string list = GetDriveEncryptionErrListPath(srv_, kTeam);
  EXPECT_EQ(list, srv_ + "/.encryption_error_list/" + kTeam.String() + ".log");
  system::testing::TestVolume::Write(d + "/.data/ok/" + Names(143), 1);
  CheckFileNamesInDrive(log_.Logger(), "Team", d, false, list);
  EXPECT_FALSE(fs::exists(list));

  // Three names are over the limit: this directory, the file inside it and the file in the trash.
  std::string long_dir = Names(150, "d");
  system::testing::TestVolume::Write(d + "/.data/" + long_dir + "/" + Names(144, "f"), 1);
  system::testing::TestVolume::Write(d + "/.trashcan/" + Names(144, "t"), 1);
  // Following this link would take the walk through the whole root file system.
  fs::create_directory_symlink("/", d + "/.data/escape");  // not followed
  try {
    CheckFileNamesInDrive(log_.Logger(), "Team", d, false, list);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "3 of file names too long");
    auto [code, meta] = ToEncryptionError(e);
    EXPECT_EQ(code, kCodeFileNameTooLong);
    EXPECT_EQ(meta.Get("errFileCnt"), "3");
  }
  // The list gives a directory before its content and the data before the trash. The on-disk
  // folders .data and .trashcan appear as "Team/" and "Trash/Team/".
  EXPECT_EQ(ReadList(list), "Team/" + long_dir + "\nTeam/" + long_dir + "/" + Names(144, "f") + "\nTrash/Team/" +
                                Names(144, "t") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The list is never written through a link put in its place.
  fs::remove(list);
  std::string outside = vol_.Dir().string() + "/outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, list);
  EXPECT_THROW(CheckFileNamesInDrive(log_.Logger(), "Team", d, false, list), vask::errors::Error);
  EXPECT_EQ(ReadList(outside), "keep");
  EXPECT_TRUE(log_.Contains("failed to create encryption error list file"));

  EXPECT_EQ(CodeOf([&] { CheckFileNamesInDrive(log_.Logger(), "Team", d, true, list); }), kCodeInternal);
  EXPECT_THROW(CheckFileNamesInDrive(log_.Logger(), "Gone", srv_ + "/Gone", false, list), vask::errors::Error);
}

TEST(EncryptionErrorTest, Codes) {
  // Both copy errors carry the same cause, so it is the text printed by cp that decides between
  // the capacity code and the internal one.
  system::CopyError full("/a", "/b", "cp: error writing '/b/x': No space left on device", vask::errors::Internal("exit 1"));
  EXPECT_EQ(ToEncryptionError(full).first, kCodeInsufficientConsoleCapacity);
  EXPECT_TRUE(IsInsufficientConsoleCapacityError(full));
  system::CopyError other("/a", "/b", "cp: permission denied", vask::errors::Internal("exit 1"));
  EXPECT_EQ(ToEncryptionError(other).first, kCodeInternal);
  // The code and the count must survive wrapping, since the outer error says only "encrypt drive".
  vask::errors::Error wrapped("encrypt drive", FileNameTooLongError(7));
  auto [code, meta] = ToEncryptionError(wrapped);
  EXPECT_EQ(code, kCodeFileNameTooLong);
  EXPECT_EQ(meta.Get("errFileCnt"), "7");
  EXPECT_EQ(ToEncryptionError(std::runtime_error("x")).first, kCodeInternal);
}

}  // namespace
}  // namespace sundrel::encryption::drive
