#include "internal/fswatcher/folder_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sundrel::fswatcher {
namespace {

namespace fs = std::filesystem;

class FolderChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder-changes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "f" / "sub");
    fs::create_directories(dir_ / "other");
    std::ofstream(dir_ / "f" / "a") << "abc";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int OpenPath(const fs::path& p) {
    int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  ~FolderChangesTest() override {
    for (int fd : fds_) ::close(fd);
  }

  fs::path dir_;
  std::vector<int> fds_;
};

TEST_F(FolderChangesTest, EveryChangeToAnEntryIsSeenAsSoonAsTheCallThatMadeItReturns) {
  const fs::path f = dir_ / "f";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"write and close", [&] { std::ofstream(f / "a", std::ios::app) << "more"; }},
      {"times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (f / "a").c_str(), nullptr, 0), 0); }},
      {"mode changed", [&] { ASSERT_EQ(::chmod((f / "a").c_str(), 0600), 0); }},
      {"truncated", [&] { ASSERT_EQ(::truncate((f / "a").c_str(), 1), 0); }},
      {"created", [&] { std::ofstream(f / "new") << "x"; }},
      {"renamed", [&] { fs::rename(f / "new", f / "renamed"); }},
      {"removed", [&] { fs::remove(f / "renamed"); }},
      {"moved out", [&] { fs::rename(f / "a", dir_ / "other" / "a"); }},
      {"moved in", [&] { fs::rename(dir_ / "other" / "a", f / "a"); }},
      {"subfolder's mode", [&] { ASSERT_EQ(::chmod((f / "sub").c_str(), 0700), 0); }},
  };
  FolderChanges changes(4);
  const int fd = OpenPath(f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mark = changes.Watch(fd);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(changes.Unchanged(*mark));
    c.change();
    EXPECT_FALSE(changes.Unchanged(*mark));
    // A mark taken after the change holds until the next one.
    auto later = changes.Watch(fd);
    ASSERT_TRUE(later);
    EXPECT_TRUE(changes.Unchanged(*later));
    changes.Unwatch(*mark);
    changes.Unwatch(*later);
    EXPECT_EQ(changes.Watched(), 0u);
  }
}

TEST_F(FolderChangesTest, ChangesElsewhereLeaveAMarkAndTheFolderGoneEndsIt) {
  FolderChanges changes(4);
  auto mark = changes.Watch(OpenPath(dir_ / "f"));
  ASSERT_TRUE(mark);
  // Inside a subfolder and in another folder: not this folder's entries.
  std::ofstream(dir_ / "f" / "sub" / "deep") << "x";
  std::ofstream(dir_ / "other" / "b") << "x";
  EXPECT_TRUE(changes.Unchanged(*mark));
  fs::remove_all(dir_ / "f");
  EXPECT_FALSE(changes.Unchanged(*mark));
  changes.Unwatch(*mark);
}

TEST_F(FolderChangesTest, ASubfoldersEntriesCountAsChangesOfTheFolderAndGoWithIt) {
  fs::create_directories(dir_ / "f" / "sub2");
  FolderChanges changes(8);
  const int fd = OpenPath(dir_ / "f");
  auto mark = changes.Watch(fd);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(changes.WatchBelow(*mark, fd, "sub"));
  ASSERT_TRUE(changes.WatchBelow(*mark, fd, "sub2"));
  EXPECT_FALSE(changes.WatchBelow(*mark, fd, "a")) << "a file was watched as a folder";
  fs::create_symlink(dir_ / "other", dir_ / "f" / "to-other");
  auto linked = changes.Watch(fd);
  EXPECT_FALSE(changes.WatchBelow(*linked, fd, "to-other")) << "a link was followed";
  changes.Unwatch(*linked);
  mark = changes.Watch(fd);
  changes.Unwatch(*mark);  // the first mark's hold stays
  mark = changes.Watch(fd);
  EXPECT_EQ(changes.Watched(), 3u);

  // A file written inside a subfolder moves neither its times nor its size.
  std::ofstream(dir_ / "f" / "sub" / "deep") << "x";
  auto after = changes.Watch(fd);
  std::ofstream(dir_ / "f" / "sub" / "deep", std::ios::app) << "more";
  EXPECT_TRUE(changes.Unchanged(*after));
  fs::rename(dir_ / "f" / "sub" / "deep", dir_ / "f" / "sub" / "renamed");
  EXPECT_FALSE(changes.Unchanged(*after));
  for (int holds = 0; holds < 2; ++holds) changes.Unwatch(*mark);
  EXPECT_EQ(changes.Watched(), 3u);
  changes.Unwatch(*after);
  EXPECT_EQ(changes.Watched(), 0u) << "the subfolders' watches outlived the folder's";
}

TEST_F(FolderChangesTest, AQueueOverflowVoidsEveryMarkAndTheFolderLimitHolds) {
  FolderChanges changes(2);
  auto quiet = changes.Watch(OpenPath(dir_ / "other"));
  auto busy = changes.Watch(OpenPath(dir_ / "f"));
  ASSERT_TRUE(quiet && busy);
  EXPECT_FALSE(changes.Watch(OpenPath(dir_ / "f" / "sub"))) << "a third folder was watched";

  std::ofstream(dir_ / "f" / "b") << "x";
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Alternate names so that the kernel cannot merge repeated events.
  for (int i = 0; i <= limit; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f" / (i % 2 ? "a" : "b")).c_str(), nullptr, 0), 0);
  }
  EXPECT_FALSE(changes.Unchanged(*quiet));
  EXPECT_FALSE(changes.Unchanged(*busy));
  auto after = changes.Watch(OpenPath(dir_ / "f" / "sub"));
  EXPECT_FALSE(after) << "the limit counts folders until they are released";
  changes.Unwatch(*quiet);
  after = changes.Watch(OpenPath(dir_ / "f" / "sub"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(changes.Unchanged(*after));
  changes.Unwatch(*busy);
  changes.Unwatch(*after);
}

}  // namespace
}  // namespace sundrel::fswatcher
