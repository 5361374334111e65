#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <map>

#include "internal/filebrowser/client.h"
#include "internal/filebrowser/test_drive.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using testing::DriveTest;
using vask::errors::Error;

class MkdirTest : public DriveTest {
 protected:
  static uid_t Owner(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  int Status(const std::function<void()>& f) {
    try {
      f();
      return 200;
    } catch (const std::exception& e) {
      return client_.ErrToStatusCode(&e);
    }
  }
  Client client_{paths_, vask::logger::Logger()};
};

TEST_F(MkdirTest, CreatesEveryMissingLevelForTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  fs::create_directory(data_ / "existing");
  EXPECT_TRUE(client_.MkdirAll("nobody", D("existing/a/b/c")));
  for (const char* p : {"existing/a", "existing/a/b", "existing/a/b/c"}) {
    EXPECT_EQ(Owner(data_ / p), 65534u) << p;
    EXPECT_TRUE(fs::is_directory(data_ / p));
  }
  EXPECT_EQ(Owner(data_ / "existing"), 0u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ::stat((data_ / "existing/a/b/c").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0770 & ~mask);
  // Again: nothing to do, nobody's owner changes.
  ::chown((data_ / "existing/a").c_str(), 0, 0);
  EXPECT_FALSE(client_.MkdirAll("nobody", D("existing/a/b/c")));
  EXPECT_EQ(Owner(data_ / "existing/a"), 0u);
}

TEST_F(MkdirTest, Refusals) {
  Write(data_ / "file", "f");
  fs::create_directory_symlink(outside_, data_ / "out");
  fs::create_directory_symlink("inner", data_ / "in-link");
  fs::create_directory(data_ / "inner");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {D("file"), 404},                       // not a directory: no such folder
      {D("file/sub"), 404},
      {D("out/new"), 403},                    // through a link out of the drive
      {D("../../e/.data/new"), 403},
      {srv_.string() + "/d/new", 403},        // outside the data root
      {D("in-link/new"), 200},                // links inside keep working
      {D("in-link"), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Status([&] { client_.MkdirAll("", c.path); }), c.status) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(other_ / "new"));
  EXPECT_FALSE(fs::exists(srv_ / "d" / "new"));
  EXPECT_TRUE(fs::is_directory(data_ / "inner" / "new"));
  try {
    client_.MkdirAll("", D("file"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + D("file") + ": Not a directory");
  }
}

TEST_F(MkdirTest, ConcurrentCreationOfTheSameFolder) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        client_.MkdirAll("", D("same/deep/folder"));
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(data_ / "same/deep/folder"));
}

TEST_F(MkdirTest, UnknownOwnerFailsButTheFolderStays) {
  EXPECT_THROW(client_.MkdirAll("no-such-user-here", D("made")), std::exception);
  EXPECT_TRUE(fs::is_directory(data_ / "made"));
}

TEST_F(MkdirTest, WithRenameTakesTheFirstFreeName) {
  fs::create_directories(data_ / "x" / "New folder");
  fs::create_directories(data_ / "x" / "New folder (1)");
  EXPECT_EQ(client_.MkdirAllWithRename("", D("x/New folder")), D("x/New folder (2)"));
  EXPECT_TRUE(fs::is_directory(data_ / "x" / "New folder (2)"));
  EXPECT_EQ(client_.MkdirAllWithRename("", D("x/fresh/deep")), D("x/fresh/deep"));
  EXPECT_TRUE(fs::is_directory(data_ / "x" / "fresh" / "deep"));
}

TEST_F(MkdirTest, VersionSuffixes) {
  for (const char* f : {"report.pdf", "archive.tar.gz", ".bashrc", "report (1).pdf"}) Write(data_ / f, "x");
  fs::create_directory(data_ / "v1.2");
  fs::create_symlink("nowhere", data_ / "dangling");
  const std::string long_stem(251, 'l');
  Write(data_ / (long_stem + ".txt"), "x");
  struct Case {
    std::string name;
    bool is_dir;
    std::string want;
  } cases[] = {
      {"report.pdf", false, "report (2).pdf"},
      {"archive.tar.gz", false, "archive.tar (1).gz"},
      {"v1.2", true, "v1.2 (1)"},
      {".bashrc", false, " (1).bashrc"},
      {"free.txt", false, "free.txt"},
      {"dangling", false, "dangling (1)"},  // a dangling link takes its name too
      {long_stem + ".txt", false, std::string(247, 'l') + " (1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_.AddVersionSuffix(D(c.name), c.is_dir), D(c.want)) << c.name;
  // A folder out of the drive is not probed: the path comes back unchanged.
  fs::create_directory_symlink(outside_, data_ / "out");
  Write(outside_ / "taken", "t");
  EXPECT_EQ(client_.AddVersionSuffix(D("out/taken"), false), D("out/taken"));
}

}  // namespace
}  // namespace sundrel::filebrowser
