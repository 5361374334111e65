/*
 * Exercises the permission walk, the single-folder widening, the file-system sync and the duration
 * text, mostly against real files in a fresh temporary directory. The fixture builds a tree with
 * chosen owners and modes, runs the walk, then compares lstat modes and error text. The suite
 * adapts to its own privileges: root can hand entries to other ids, while an ordinary user plays
 * the NFS user and the checks that need a foreign owner are skipped. Changes in the middle of a
 * walk are staged through the after-entry hook, which is shared state and is cleared after each
 * fixture test.
 */
#include "internal/workarounds/workarounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::workarounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Differs from both ids that stand for the NFS user in a root run (4241 and 4243), so an entry
// given to it must never be widened.
constexpr std::uint32_t kOtherUID = 4242;
// The NFS user's id when the test runs as root (no account has it).
constexpr std::uint32_t kNFSUIDAsRoot = 4241;

// A temporary tree whose entries are given owners and modes explicitly. Runs
// as root (chown to the NFS user) or as an ordinary user, who then plays the
// NFS user.
class WalkTest : public ::testing::Test {
 protected:
  // Puts the tree root and a sibling folder "outside" under one temporary directory; the link
  // tests aim at the sibling, which a walk of root_ must not reach. Without root the NFS id is the
  // process's own, because such a user cannot give files away.
  void SetUp() override {
    char tmpl[] = "/tmp/workarounds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "outside");
    is_root_ = ::geteuid() == 0;
    nfs_ = is_root_ ? kNFSUIDAsRoot : ::geteuid();
  }
  void TearDown() override {
    // The hooks capture locals or the fixture, so one left installed would run in a later walk
    // with dangling references.
    testing::SetAfterEntryHook({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Missing parents are created as well, but with default modes and the running user as owner; a
  // test that depends on a parent's state sets it with Dir or Own.
  void File(const fs::path& p, mode_t mode, std::uint32_t uid) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    Own(p, mode, uid);
  }
  void Dir(const fs::path& p, mode_t mode, std::uint32_t uid) {
    fs::create_directories(p);
    Own(p, mode, uid);
  }
  // The owner is set before the mode because Linux clears the set-user-id bit of an executable
  // file when its owner changes; in the other order 04755 would arrive as 0755. The explicit chmod
  // also makes the mode independent of the umask.
  void Own(const fs::path& p, mode_t mode, std::uint32_t uid) {
    if (is_root_) {
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  // Keeps the set-id and sticky bits besides the nine access bits, so a folder left at 02775 does
  // not pass for 0775. lstat reports on a link itself, not on its target.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Gives "" when the walk returned normally and the exception's message otherwise, so that
  // comparing with "" prints the walk's own errors when a test fails.
  std::string Run(const fs::path& root, std::chrono::nanoseconds timeout = 30min) const {
    try {
      CheckNFSPermissionAndChmodAll(root.string(), timeout, nfs_);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path dir_, root_;
  bool is_root_ = false;
  std::uint32_t nfs_ = 0;
};

TEST_F(WalkTest, RootChecks) {
  struct Case {
    std::string root;
    std::string want;
    vask::errors::Kind kind;
  };
  fs::create_directory_symlink(root_, dir_ / "link");
  // Reachable as link/a too, so a walk that went through the link would turn 0604 into 0664 and
  // trip the last check.
  File(root_ / "a", 0604, nfs_);
  for (const Case& c : {
           Case{"", R"(root must be an absolute path, got "")", vask::errors::Kind::kInvalid},
           Case{"data/x", R"(root must be an absolute path, got "data/x")", vask::errors::Kind::kInvalid},
           Case{(dir_ / "missing").string(), "stat root failed: lstat " + (dir_ / "missing").string(),
                vask::errors::Kind::kNotFound},
           Case{(dir_ / "link").string(), "root must not be a symlink: " + (dir_ / "link").string(),
                vask::errors::Kind::kInvalid},
           // A link in the middle of the path is refused as well as one at its end.
           Case{(dir_ / "link" / "a").string(), "root must not pass through a symlink: " + (dir_ / "link" / "a").string(),
                vask::errors::Kind::kInvalid},
       }) {
    try {
      CheckNFSPermissionAndChmodAll(c.root, 1min, nfs_);
      ADD_FAILURE() << c.root << " was accepted";
    } catch (const vask::errors::Error& e) {
      // Compares only the beginning, which leaves open whatever a message says after the path.
      EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want);
      EXPECT_EQ(e.kind(), c.kind) << c.root;
    }
  }
  EXPECT_EQ(Mode(root_ / "a"), 0604u) << "nothing may change through a refused root";
}

// The expected mode is the old one OR 0770 for a directory or 0660 for a file, without set-id bits
// after a change: 0604 becomes 0664, 0400 becomes 0660 and 04755 becomes 0775.
TEST_F(WalkTest, WidensOnlyEntriesOfTheNFSUser) {
  Dir(root_, 0755, nfs_);
  File(root_ / "f604", 0604, nfs_);
  File(root_ / "f660", 0660, nfs_);
  File(root_ / "f4755", 04755, nfs_);
  File(root_ / "f777", 0777, nfs_);
  Dir(root_ / "d2755", 02755, nfs_);
  File(root_ / "d2755" / "deep", 0400, nfs_);
  // Without root this folder belongs to the NFS user and is widened as well, so its own mode is
  // checked only in a root run; the file inside is checked in both.
  Dir(root_ / "dother", 0700, is_root_ ? kOtherUID : nfs_);
  File(root_ / "dother" / "inner", 0600, nfs_);
  if (is_root_) File(root_ / "fother", 0600, kOtherUID);

  EXPECT_EQ(Run(root_), "");
  EXPECT_EQ(Mode(root_), 0775u);
  EXPECT_EQ(Mode(root_ / "f604"), 0664u);
  EXPECT_EQ(Mode(root_ / "f660"), 0660u);
  EXPECT_EQ(Mode(root_ / "f4755"), 0775u) << "set-user-id is dropped by the change";
  EXPECT_EQ(Mode(root_ / "f777"), 0777u);
  EXPECT_EQ(Mode(root_ / "d2755"), 0775u) << "set-group-id is dropped by the change";
  EXPECT_EQ(Mode(root_ / "d2755" / "deep"), 0660u);
  EXPECT_EQ(Mode(root_ / "dother" / "inner"), 0660u) << "a directory is walked whoever owns it";
  if (is_root_) {
    EXPECT_EQ(Mode(root_ / "dother"), 0700u);
    EXPECT_EQ(Mode(root_ / "fother"), 0600u);
  }
}

TEST_F(WalkTest, LinksAreNeitherChangedNorFollowed) {
  Dir(dir_ / "outside" / "tree", 0700, nfs_);
  File(dir_ / "outside" / "tree" / "secret", 0600, nfs_);
  File(dir_ / "outside" / "file", 0600, nfs_);
  Dir(root_, 0770, nfs_);
  fs::create_directory_symlink(dir_ / "outside" / "tree", root_ / "dirlink");
  fs::create_symlink(dir_ / "outside" / "file", root_ / "filelink");
  // Gives the links themselves to the NFS user, so that they must be left alone for being links
  // and not for having another owner.
  if (is_root_) {
    ASSERT_EQ(::lchown((root_ / "dirlink").c_str(), nfs_, nfs_), 0);
    ASSERT_EQ(::lchown((root_ / "filelink").c_str(), nfs_, nfs_), 0);
  }

  EXPECT_EQ(Run(root_), "");
  EXPECT_EQ(Mode(dir_ / "outside" / "tree"), 0700u);
  EXPECT_EQ(Mode(dir_ / "outside" / "tree" / "secret"), 0600u);
  EXPECT_EQ(Mode(dir_ / "outside" / "file"), 0600u);
}

TEST_F(WalkTest, DirectorySwappedForALinkMidWalkIsNotFollowed) {
  Dir(root_, 0770, nfs_);
  Dir(root_ / "sub", 0700, nfs_);
  File(root_ / "sub" / "mine", 0600, nfs_);
  File(dir_ / "outside" / "victim", 0600, nfs_);
  // Once "sub" has been checked, move it away and put a link to the outside
  // folder under its name: the walk must go on in the folder it checked.
  testing::SetAfterEntryHook([&](const std::string& path) {
    // Acts after "sub" was handled and before it is opened for reading, the gap in which a fresh
    // lookup by name would land in the outside folder.
    if (path != (root_ / "sub").string()) return;
    fs::rename(root_ / "sub", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "outside", root_ / "sub");
  });

  EXPECT_EQ(Run(root_), "");
  // The two modes belong together: the victim at 0600 shows the link was not followed, and "mine"
  // at 0660 shows the walk did not simply give up on the moved folder.
  EXPECT_EQ(Mode(dir_ / "outside" / "victim"), 0600u);
  EXPECT_EQ(Mode(dir_ / "moved" / "mine"), 0660u);
}

TEST_F(WalkTest, KeepsAHundredErrorsAndCountsTheRest) {
  Dir(root_, 0770, nfs_);
  // Makes 151 files: one survives and 150 fail, which gives 100 kept errors and 50 counted ones.
  // The number stays well below kReadDirBatch, so the names are read before the first file is
  // handled.
  for (int i = 0; i <= 150; ++i) File(root_ / fmt::format("f{:03}", i), 0660, nfs_);
  // The batch has been read; removing the others once the first file was
  // handled makes each of them fail.
  std::string first;
  testing::SetAfterEntryHook([&](const std::string& path) {
    // The root's own call is passed over, as its entries have not been read by then. Directory
    // order is unspecified, so the survivor is whichever file comes first and has to be
    // remembered.
    if (path == root_.string() || !first.empty()) return;
    first = path;
    for (int i = 0; i <= 150; ++i) {
      fs::path p = root_ / fmt::format("f{:03}", i);
      if (p.string() != first) fs::remove(p);
    }
  });
  std::string got = Run(root_);
  std::vector<std::string> lines;
  // Splits at newlines and keeps the last piece, which has none after it; `at` then becomes size +
  // 1 and ends the loop.
  for (std::size_t at = 0; at <= got.size();) {
    std::size_t nl = got.find('\n', at);
    if (nl == std::string::npos) nl = got.size();
    lines.push_back(got.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    // Cuts the path out from between the parentheses, since the order of the failures is not known
    // beforehand.
    std::string name = lines[i].substr(lines[i].find('(') + 1, lines[i].find(')') - lines[i].find('(') - 1);
    EXPECT_NE(name, first);
    EXPECT_EQ(lines[i],
              "handle path (" + name + ") failed: stat file failed: lstat " + name + ": No such file or directory");
  }
  EXPECT_EQ(lines[100], "and 50 more errors omitted");
}

TEST_F(WalkTest, TimeLimitStopsTheWalk) {
  Dir(root_, 0770, nfs_);
  File(root_ / "a" / "first", 0600, nfs_);
  File(root_ / "b" / "second", 0600, nfs_);
  // Fixes the folders at 0700 so that any widening would show as 0770.
  Own(root_ / "a", 0700, nfs_);
  Own(root_ / "b", 0700, nfs_);
  testing::SetAfterEntryHook([&](const std::string& path) {
    // Sleeping 60 ms after the root was handled lets the 50 ms limit pass before a child is
    // reached, whichever child comes first.
    if (path == root_.string()) std::this_thread::sleep_for(60ms);
  });
  try {
    CheckNFSPermissionAndChmodAll(root_.string(), 50ms, nfs_);
    FAIL() << "no time-out";
  } catch (const vask::errors::Error& e) {
    // The time-out line stands alone because no entry failed before the limit.
    EXPECT_STREQ(e.what(), "chmod walk timed out after 50ms: context deadline exceeded");
    EXPECT_TRUE(e.Has(kErrChmodWalkTimedOut));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
  EXPECT_EQ(Mode(root_), 0770u);
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(root_ / "a" / "first"), 0600u);
  EXPECT_EQ(Mode(root_ / "b" / "second"), 0600u);
}

TEST_F(WalkTest, UsesTheGivenNFSUserID) {
  // As root the files of another id must stay as they are.
  const std::uint32_t configured = is_root_ ? 4243 : ::geteuid();
  // Run passes nfs_ on. In a root run 4243 differs from the id SetUp chose, so a walk that relied
  // on a fixed id would leave these files unchanged.
  nfs_ = configured;
  Dir(root_, 0700, configured);
  File(root_ / "nfs", 0600, configured);
  if (is_root_) File(root_ / "other", 0600, kOtherUID);

  EXPECT_EQ(Run(root_), "");
  EXPECT_EQ(Mode(root_), 0770u);
  EXPECT_EQ(Mode(root_ / "nfs"), 0660u);
  if (is_root_) EXPECT_EQ(Mode(root_ / "other"), 0600u);
}

TEST_F(WalkTest, WalkFromAHandleStaysWithTheFolderItPins) {
  Dir(root_, 0700, nfs_);
  File(root_ / "mine", 0600, nfs_);
  File(dir_ / "outside" / "victim", 0600, nfs_);
  Own(dir_ / "outside", 0700, nfs_);
  // O_PATH with O_NOFOLLOW pins the folder and not its name, so the handle still refers to it
  // after the rename.
  int fd = ::open(root_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // After the caller found the start, its name is given to a link outward.
  fs::rename(root_, dir_ / "moved");
  fs::create_directory_symlink(dir_ / "outside", root_);
  EXPECT_NO_THROW(CheckNFSPermissionAndChmodAllAt(fd, root_.string(), 30min, nfs_));
  ::close(fd);
  EXPECT_EQ(Mode(dir_ / "outside"), 0700u);
  EXPECT_EQ(Mode(dir_ / "outside" / "victim"), 0600u);
  EXPECT_EQ(Mode(dir_ / "moved"), 0770u);
  EXPECT_EQ(Mode(dir_ / "moved" / "mine"), 0660u);

  // A handle of the link itself is refused like a root that is one.
  fd = ::open(root_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    // The name is a link by now, and this combination of flags opens the link itself without an
    // error, so the refusal has to come from the walk.
    CheckNFSPermissionAndChmodAllAt(fd, root_.string(), 30min, nfs_);
    ADD_FAILURE() << "a link was walked";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "root must not be a symlink: " + root_.string());
  }
  ::close(fd);
  EXPECT_EQ(Mode(dir_ / "outside" / "victim"), 0600u);
}

TEST_F(WalkTest, FileRootIsHandledAlone) {
  File(root_ / "single", 0604, nfs_);
  // The start may be a regular file: it gets the file bits, 0604 | 0660 = 0664, and there is no
  // directory to read.
  EXPECT_EQ(Run(root_ / "single"), "");
  EXPECT_EQ(Mode(root_ / "single"), 0664u);
}

// One folder: 0770 added for the NFS user's folder, the other bits (set-
// group-id too) kept; another owner's folder and a folder already open to
// its group stay as they are; a handle that cannot be changed names the step.
TEST_F(WalkTest, OneFolderOfTheNFSUserGetsItsGroupBits) {
  struct Case {
    std::string name;
    mode_t mode;
    bool other_owner;
    mode_t want;
  };
  // 02705 | 0770 is 02775: set-group-id survives here, whereas the walk drops it. 0775 already
  // holds all of 0770 and stays as it is.
  for (const Case& c : {Case{"narrow", 0700, false, 0770}, Case{"setgid", 02705, false, 02775},
                        Case{"open", 0775, false, 0775}, Case{"other", 0700, true, 0700}}) {
    // Only root can create a folder that belongs to someone else.
    if (c.other_owner && !is_root_) continue;
    const fs::path d = root_ / c.name;
    Dir(d, c.mode, c.other_owner ? kOtherUID : nfs_);
    vask::files::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0) << c.name;
    EXPECT_FALSE(WidenNFSUserFolder(fd.Get(), nfs_)) << c.name;
    EXPECT_EQ(Mode(d), c.want) << c.name;
  }
  // -1 is never a valid descriptor, so the first step already fails with EBADF and no chmod is
  // tried.
  const auto failed = WidenNFSUserFolder(-1, nfs_);
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->step, "stat");
  EXPECT_EQ(failed->error, EBADF);
}

TEST(SyncfsTest, SyncsAnExistingPathAndReportsAMissingOne) {
  EXPECT_NO_THROW(Syncfs("/tmp"));
  try {
    Syncfs("/nonexistent-workarounds-path");
    FAIL();
  } catch (const vask::errors::Error& e) {
    // The failure comes from opening the path, before any sync, and the message names that step,
    // the path and the system's error text.
    EXPECT_STREQ(e.what(), "open for syncfs failed: open /nonexistent-workarounds-path: No such file or directory");
  }
}

TEST(DurationTextTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Zero minutes between hours and seconds are printed (2h0m3s), fractions carry no trailing zeros
  // (1.5s), values below a second switch to a smaller unit, and a negative value has one leading
  // minus sign.
  for (const Case& c : {Case{0ns, "0s"}, Case{30min, "30m0s"}, Case{1500ms, "1.5s"}, Case{50ms, "50ms"},
                        Case{2h + 3s, "2h0m3s"}, Case{1500us, "1.5ms"}, Case{7ns, "7ns"}, Case{-90s, "-1m30s"}}) {
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

}  // namespace
}  // namespace sundrel::workarounds
