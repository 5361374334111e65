/*
 * Runs the staged file against a real folder, made anew for each test. The inner braces matter:
 * the unpublished file is removed when the object leaves its scope, and the folder's names are
 * compared before and after that point.
 */
#include "internal/archive/jobs/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "vask/files/fd.h"

namespace sundrel::archive::jobs {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/staged-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_path_ = tmpl;
    dir_ = vask::files::UniqueFd(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override { fs::remove_all(dir_path_); }
  // The set sorts the names, as directory iteration has no fixed order; two files a and b give
  // "a;b;".
  std::string Names() {
    std::string out;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_path_)) names.insert(e.path().filename().string());
    for (const auto& n : names) out += n + ";";
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_path_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_path_;
  vask::files::UniqueFd dir_;
};

TEST_F(StagedFileTest, OnlyAPublishedFileHasItsName) {
  {
    StagedFile f(dir_.Get(), 0640);
    ASSERT_GE(f.Fd(), 0);
    ASSERT_EQ(vask::files::WriteAll(f.Fd(), "half"), 4u);
    EXPECT_EQ(Names(), ".archive.partial;");
  }
  // Given up (an error or a cancellation): nothing is left.
  EXPECT_EQ(Names(), "");
  {
    StagedFile f(dir_.Get(), 0640);
    ASSERT_EQ(vask::files::WriteAll(f.Fd(), "whole"), 5u);
    EXPECT_EQ(f.Sync(), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Publish("a.zip"), 0);
    EXPECT_EQ(f.SyncFolder(), 0);
  }
  EXPECT_EQ(Names(), "a.zip;");
  EXPECT_EQ(Read("a.zip"), "whole");
  struct stat st {};
  ASSERT_EQ(::stat((dir_path_ + "/a.zip").c_str(), &st), 0);
  // Only bits outside 0640 are tested, because the process umask may have cleared some of those
  // asked for.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
}

TEST_F(StagedFileTest, AFailedRenameLeavesNoPartialFile) {
  {
    StagedFile f(dir_.Get(), 0640);
    ASSERT_GE(f.Fd(), 0);
    EXPECT_EQ(f.Close(), 0);
    // The target folder does not exist, so the rename fails, the file stays unpublished and the
    // destructor removes it.
    EXPECT_EQ(f.Publish("missing/a.zip"), ENOENT);
  }
  EXPECT_EQ(Names(), "");
}

TEST_F(StagedFileTest, ALinkUnderTheTemporaryNameIsNotFollowed) {
  // The link's target does not exist. Had the open followed the link, O_CREAT would have made it,
  // so its absence afterwards is the proof.
  const std::string outside = dir_path_ + "-outside";
  ASSERT_EQ(::symlink(outside.c_str(), (dir_path_ + "/.archive.partial").c_str()), 0);
  {
    StagedFile f(dir_.Get(), 0640);
    EXPECT_LT(f.Fd(), 0);
    EXPECT_EQ(f.OpenError(), ELOOP);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  // The link is not the job's: it stays.
  EXPECT_EQ(Names(), ".archive.partial;");
}

}  // namespace
}  // namespace sundrel::archive::jobs
