/*
 * Checks FolderChanges against real files and kernel events in a fresh directory under /tmp. A
 * test opens a folder handle, gets a mark from Watch, changes something on disk, then asks
 * Unchanged or ChangesSince what happened after the mark. Holds are counted apart from mark
 * values: a successful Watch is paid back by one Unwatch, and Watched returning to zero shows that
 * the pairs balance. Two of the case tables run their changes in order on one shared folder, so
 * their rows depend on each other.
 */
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
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array, and dir_ is set only after the call has succeeded.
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
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Runs after TearDown, so the handles stay open to the end of the test body and even while the
  // tree is deleted.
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
  // The order matters, because later cases use what earlier ones left: "renamed" needs the file
  // "new", "removed" needs "renamed", and "moved in" brings back the "a" that "moved out" took
  // away.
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
    // Asked straight after the change, with no sleep or retry, so an answer that needed time to
    // catch up would fail here.
    EXPECT_FALSE(changes.Unchanged(*mark));
    // A mark taken after the change holds until the next one.
    auto later = changes.Watch(fd);
    ASSERT_TRUE(later);
    EXPECT_TRUE(changes.Unchanged(*later));
    // Both marks are of the same folder but stand for two holds, so two calls are needed before
    // Watched reads 0 and the next case starts with nothing watched.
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
  // The handle from OpenPath is still open, so the folder's inode outlives its name. The deletions
  // of "a" and "sub" come before the folder's own and already count as changes of its entries.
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
  // The subfolders are named relative to the folder's handle and hang on its watch: they take no
  // Unwatch of their own and end with the folder's last hold.
  ASSERT_TRUE(changes.WatchBelow(*mark, fd, "sub"));
  ASSERT_TRUE(changes.WatchBelow(*mark, fd, "sub2"));
  EXPECT_FALSE(changes.WatchBelow(*mark, fd, "a")) << "a file was watched as a folder";
  fs::create_symlink(dir_ / "other", dir_ / "f" / "to-other");
  auto linked = changes.Watch(fd);
  EXPECT_FALSE(changes.WatchBelow(*linked, fd, "to-other")) << "a link was followed";
  changes.Unwatch(*linked);
  // A hold belongs to the folder, not to one mark value. The count goes 1, then 2 and back to 1
  // for the linked mark, 2 and 1 here, and 2 again on the next line.
  mark = changes.Watch(fd);
  changes.Unwatch(*mark);  // the first mark's hold stays
  mark = changes.Watch(fd);
  // Three folders are watched, "f", "sub" and "sub2", however many holds "f" has.
  EXPECT_EQ(changes.Watched(), 3u);

  // A file written inside a subfolder moves neither its times nor its size.
  std::ofstream(dir_ / "f" / "sub" / "deep") << "x";
  auto after = changes.Watch(fd);
  // Only a change to the set of entries in "sub" counts for the parent's mark. Appending to "deep"
  // leaves that set alone, while the rename below alters it.
  std::ofstream(dir_ / "f" / "sub" / "deep", std::ios::app) << "more";
  EXPECT_TRUE(changes.Unchanged(*after));
  fs::rename(dir_ / "f" / "sub" / "deep", dir_ / "f" / "sub" / "renamed");
  EXPECT_FALSE(changes.Unchanged(*after));
  // Pays back the two holds taken through mark. The one taken for after is the third, and it alone
  // keeps the folder and its two subfolders watched.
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
  // Stays in force when the /proc file cannot be opened, because extraction from a failed stream
  // leaves the variable untouched.
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Alternate names so that the kernel cannot merge repeated events.
  for (int i = 0; i <= limit; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f" / (i % 2 ? "a" : "b")).c_str(), nullptr, 0), 0);
  }
  // Nothing was touched in "other", but a lost event could have belonged to any folder, so its
  // mark must fail as well.
  EXPECT_FALSE(changes.Unchanged(*quiet));
  EXPECT_FALSE(changes.Unchanged(*busy));
  auto after = changes.Watch(OpenPath(dir_ / "f" / "sub"));
  EXPECT_FALSE(after) << "the limit counts folders until they are released";
  // A voided mark still occupies its place. With a limit of 2, releasing "other" leaves one folder
  // counted and makes room for "sub".
  changes.Unwatch(*quiet);
  after = changes.Watch(OpenPath(dir_ / "f" / "sub"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(changes.Unchanged(*after));
  changes.Unwatch(*busy);
  changes.Unwatch(*after);
}

// ChangesSince reports subfolders by inode number, not by name, so the test needs the number to
// compare with.
std::uint64_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(FolderChangesTest, ChangesSinceNamesExactlyTheEntriesThatChangedAndEachOnlyOnce) {
  const fs::path f = dir_ / "f";
  std::ofstream(f / "b") << "b";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
    bool subfolder = false;
  };
  // The rows build on each other: "b" becomes "c", leaves for "other" and returns as "d", which
  // later rows then touch. A row that makes several kernel events for one file, such as create and
  // close, still expects the name once.
  const std::vector<Case> cases = {
      {"created", [&] { std::ofstream(f / "new") << "x"; }, {"new"}},
      {"unlinked", [&] { fs::remove(f / "new"); }, {"new"}},
      {"renamed within", [&] { fs::rename(f / "b", f / "c"); }, {"b", "c"}},
      {"moved out", [&] { fs::rename(f / "c", dir_ / "other" / "c"); }, {"c"}},
      {"moved in", [&] { fs::rename(dir_ / "other" / "c", f / "d"); }, {"d"}},
      {"written", [&] { std::ofstream(f / "a", std::ios::app) << "more"; }, {"a"}},
      {"truncated", [&] { ASSERT_EQ(::truncate((f / "a").c_str(), 1), 0); }, {"a"}},
      {"times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (f / "d").c_str(), nullptr, 0), 0); }, {"d"}},
      {"mode changed", [&] { ASSERT_EQ(::chmod((f / "a").c_str(), 0600), 0); }, {"a"}},
      {"owner set", [&] { ASSERT_EQ(::chown((f / "d").c_str(), ::getuid(), ::getgid()), 0); }, {"d"}},
      {"two at once", [&] {
         std::ofstream(f / "a", std::ios::app) << "x";
         ASSERT_EQ(::chmod((f / "d").c_str(), 0640), 0);
       }, {"a", "d"}},
      {"an entry made in a subfolder", [&] { std::ofstream(f / "sub" / "deep") << "x"; }, {}, true},
      {"the folder's own mode", [&] { ASSERT_EQ(::chmod(f.c_str(), 0750), 0); }, {}},
  };
  FolderChanges changes(4);
  const int fd = OpenPath(f);
  auto mark = changes.Watch(fd);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(changes.WatchBelow(*mark, fd, "sub"));
  const std::uint64_t sub_inode = InodeOf(f / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto since = changes.ChangesSince(*mark);
    ASSERT_TRUE(since);
    EXPECT_EQ(since->names, c.names);
    EXPECT_EQ(since->subfolders, c.subfolder ? std::vector<std::uint64_t>{sub_inode} : std::vector<std::uint64_t>{});
    // ChangesSince takes no new hold; the mark it returns carries on the one from Watch. That is
    // why two Unwatch calls at the end match the two Watch calls of this test.
    mark = since->mark;
    auto again = changes.ChangesSince(*mark);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->names.empty() && again->subfolders.empty()) << "a change was named twice";
    mark = again->mark;
  }
  // An older mark of the same folder still sees what came after it.
  auto older = changes.Watch(fd);
  std::ofstream(f / "e") << "x";
  auto newer = changes.ChangesSince(*mark);
  ASSERT_TRUE(newer);
  std::ofstream(f / "g") << "x";
  // Reading through newer has not used up "e" for the older mark: each mark has its own position,
  // so this one gets both names.
  auto from_older = changes.ChangesSince(*older);
  ASSERT_TRUE(from_older);
  EXPECT_EQ(from_older->names, (std::vector<std::string>{"e", "g"}));
  changes.Unwatch(from_older->mark);
  changes.Unwatch(newer->mark);
  EXPECT_EQ(changes.Watched(), 0u);
}

TEST_F(FolderChangesTest, ChangesSinceGivesNoneWhenTheLogCannotTellWhatChanged) {
  const fs::path f = dir_ / "f";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the folder renamed away", [&] { fs::rename(f, dir_ / "away"); }},
      {"the folder removed", [&] { fs::remove_all(f); }},
      {"more names than the log keeps", [&] {
         // The loop makes kMaxNames + 1 different names, one more than the limit.
         for (std::size_t i = 0; i <= FolderChanges::kMaxNames; ++i) std::ofstream(f / ("n" + std::to_string(i))) << "x";
       }},
      {"the queue overflowed", [&] {
         int limit = 16384;
         std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
         std::ofstream(f / "b") << "x";
         for (int i = 0; i <= limit; ++i) {
           ASSERT_EQ(::utimensat(AT_FDCWD, (f / (i % 2 ? "a" : "b")).c_str(), nullptr, 0), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the rename case leaves "away" behind. Clearing it and building "f" anew gives each case
    // the same start, with its own FolderChanges.
    fs::remove_all(dir_ / "away");
    fs::create_directories(f);
    std::ofstream(f / "a") << "abc";
    FolderChanges changes(4);
    // No handle is held across the change: one would keep a removed
    // folder's inode, and its end, from the kernel.
    int fd = ::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto mark = changes.Watch(fd);
    ::close(fd);
    ASSERT_TRUE(mark);
    c.change();
    EXPECT_FALSE(changes.ChangesSince(*mark));
    // A mark taken after the change follows the folder again, unless it is
    // gone.
    if (fs::exists(f)) {
      fd = ::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      auto later = changes.Watch(fd);
      ::close(fd);
      ASSERT_TRUE(later);
      std::ofstream(f / "after") << "x";
      auto since = changes.ChangesSince(*later);
      ASSERT_TRUE(since);
      EXPECT_EQ(since->names, std::vector<std::string>{"after"});
      changes.Unwatch(since->mark);
    }
    // The first hold is still owed although its mark no longer answers, even when the folder
    // itself is gone.
    changes.Unwatch(*mark);
    EXPECT_EQ(changes.Watched(), 0u);
    fs::remove_all(f);
  }
}

}  // namespace
}  // namespace sundrel::fswatcher
