/*
 * Checks the sums and the errors of Size on real files in a fresh temporary folder.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/filesize/size.h"
#include "internal/filesize/size_error.h"

namespace sundrel::filesize {
namespace {

namespace fs = std::filesystem;

class SizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/filesize-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // Size runs.
  void Write(const std::string& rel, std::size_t n) { std::ofstream(dir_ + "/" + rel) << std::string(n, 'x'); }
  std::string dir_;
};

TEST_F(SizeTest, SumsFilesAndLinksWithoutFollowing) {
  EXPECT_EQ(Size(dir_), 0);
  fs::create_directories(dir_ + "/a/b");
  Write("f1", 10);
  Write("a/f2", 20);
  Write("a/b/f3", 30);
  EXPECT_EQ(Size(dir_ + "/f1"), 10);
  // A link counts with the length of its target text, never the target.
  fs::create_symlink("/usr", dir_ + "/a/link");
  // 10 + 20 + 30 for the files and 4 for the characters of "/usr".
  EXPECT_EQ(Size(dir_), 60 + 4);
}

TEST_F(SizeTest, ErrorsCarryThePartialTotal) {
  try {
    Size(dir_ + "/missing");
    FAIL();
  } catch (const SizeError& e) {
    EXPECT_EQ(e.partial(), 0);
    EXPECT_TRUE(e.Has("ENOENT"));
  }
}

TEST_F(SizeTest, UnreadableFolderStopsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable folders";
  fs::create_directories(dir_ + "/locked");
  // Written before the folder is locked, as it could not be created afterwards.
  Write("locked/f", 5);
  fs::permissions(dir_ + "/locked", fs::perms::none);
  EXPECT_THROW(Size(dir_), SizeError);
  // Restored so that TearDown can delete the contents.
  fs::permissions(dir_ + "/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace sundrel::filesize
