/*
 * Exercises the osext functions against the real system: real files in a scratch folder, real
 * accounts and real error numbers, with hand-made errors only for the classification tests. File
 * tests share a fixture that gives each test a fresh folder and removes it afterwards. Error tests
 * compare message text, because the wrapping prefixes show which step failed. The atomic-write
 * tests check three things together: the target's content, its mode or survival, and that no
 * temporary file is left over.
 */
#include "pkg/osext/osext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace sundrel::osext {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;

class OsextFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/osext-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file exists.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool HasTempFiles() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      // The prefix must stay equal to the one AtomicWriteFileAt uses; if they drift apart, the
      // checks for leftovers pass without testing anything.
      if (e.path().filename().string().rfind("tmpfile-", 0) == 0) return true;
    }
    return false;
  }

  fs::path dir_;
};

TEST(OsextErrorClassTest, MatchesTheSystemMessageIgnoringCase) {
  const std::runtime_error quota("write /data/a: Disk Quota Exceeded");
  const std::runtime_error space("write /data/a: no space left on device");
  const std::runtime_error other("write /data/a: input/output error");
  EXPECT_TRUE(IsQuotaExceededError(&quota));
  EXPECT_FALSE(IsQuotaExceededError(&other));
  // Null is tried through both overloads, the plain pointer here and an empty exception_ptr below,
  // as each has its own null check.
  EXPECT_FALSE(IsQuotaExceededError(static_cast<const std::exception*>(nullptr)));
  EXPECT_FALSE(IsQuotaExceededError(std::exception_ptr()));
  EXPECT_TRUE(IsQuotaExceededError(std::make_exception_ptr(quota)));
  EXPECT_TRUE(IsNoSpaceLeftOnDevice(&space));
  EXPECT_FALSE(IsNoSpaceLeftOnDevice(&quota));

  // The system's own messages, through the project error and std::system_error.
  const Error wrapped = vask::errors::Wrapf(PathError("write", "/x", EDQUOT), "save");
  EXPECT_TRUE(IsQuotaExceededError(&wrapped));
  const std::system_error sys(ENOSPC, std::generic_category(), "write");
  EXPECT_TRUE(IsNoSpaceLeftOnDevice(&sys));
}

TEST_F(OsextFileTest, FileNameTooLongFromARealCall) {
  // Common Linux file systems allow 255 bytes in a name, so stat refuses 300 with ENAMETOOLONG and
  // no file needs to exist.
  const std::string name(300, 'a');
  try {
    GetOwner(Path(name));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(IsFileNameTooLongError(&e)) << e.what();
    // The code was set by PathError inside Stat; finding it here shows that it is still reachable
    // after GetOwner wrapped the error.
    EXPECT_TRUE(e.Has("ENAMETOOLONG"));
  }
}

TEST(OsextErrorClassTest, CrossDeviceOnlyForLinkErrors) {
  const LinkError link("rename", "/a/x", "/b/x", EXDEV);
  EXPECT_STREQ(link.what(), "rename /a/x /b/x: Invalid cross-device link");
  EXPECT_TRUE(IsInvalidCrossDeviceLinkError(&link));
  // Two layers of wrapping make the predicate follow the cause chain for more than one step.
  const Error wrapped = vask::errors::Wrapf(vask::errors::Wrapf(link, "move file"), "move drive files");
  EXPECT_TRUE(IsInvalidCrossDeviceLinkError(&wrapped));
  EXPECT_TRUE(IsInvalidCrossDeviceLinkError(std::make_exception_ptr(wrapped)));

  const LinkError other("rename", "/a/x", "/b/x", ENOENT);
  EXPECT_FALSE(IsInvalidCrossDeviceLinkError(&other));
  // This error and the next carry the right text but are not link errors, so a predicate that only
  // searched the text would fail here.
  const std::runtime_error plain("rename /a/x /b/x: invalid cross-device link");
  EXPECT_FALSE(IsInvalidCrossDeviceLinkError(&plain));
  const Error path_error = PathError("open", "/a/x", EXDEV);
  EXPECT_FALSE(IsInvalidCrossDeviceLinkError(&path_error));
  EXPECT_FALSE(IsInvalidCrossDeviceLinkError(static_cast<const std::exception*>(nullptr)));

  // The same error code with two paths and then with one: only the number of paths decides the
  // result.
  const fs::filesystem_error two("cannot rename", "/a/x", "/b/x", std::make_error_code(std::errc::cross_device_link));
  EXPECT_TRUE(IsInvalidCrossDeviceLinkError(&two));
  const fs::filesystem_error one("cannot open", "/a/x", std::make_error_code(std::errc::cross_device_link));
  EXPECT_FALSE(IsInvalidCrossDeviceLinkError(&one));
}

// The entries come from the folder's start whatever the handle's position,
// the handle stays usable, and a handle that is no folder names the path.
TEST_F(OsextFileTest, ReadDirEntriesFromTheStartThroughADuplicate) {
  Write("a.txt", "a");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("a.txt", dir_ / "link");
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A sorted map makes the comparison independent of the order in which the file system lists
  // entries.
  std::map<std::string, unsigned char> first;
  for (const auto& e : ReadDirEntries(fd, "readdir", dir_.string())) first[e.name] = e.type;
  EXPECT_EQ(first, (std::map<std::string, unsigned char>{{"a.txt", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}}));
  // The first reading left the shared position at the end, so without the rewind this one would
  // find 0 entries instead of 3.
  EXPECT_EQ(ReadDirEntries(fd, "readdir", dir_.string()).size(), 3u) << "read again from the start";
  struct stat st {};
  EXPECT_EQ(::fstatat(fd, "a.txt", &st, 0), 0) << "the caller's handle stays open";
  ::close(fd);

  // A plain file can be duplicated but not opened as a folder stream, so this reaches the
  // fdopendir failure, which must report ENOTDIR under the caller's own operation name.
  const int file = ::open(Path("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  try {
    ReadDirEntries(file, "readdirent", Path("a.txt"));
    ADD_FAILURE() << "a file read as a folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("readdirent " + Path("a.txt") + ": ", 0), 0u) << e.what();
    EXPECT_TRUE(e.Has("ENOTDIR")) << e.what();
  }
  ::close(file);
}

TEST_F(OsextFileTest, OwnerOfARealFile) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  Write("f", "x");
  ASSERT_EQ(chown(Path("f").c_str(), 0, 0), 0);
  EXPECT_EQ(GetOwner(Path("f")), "root");
  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(GetUIDByFileInfo(&st), 0u);
  EXPECT_EQ(GetGIDByFileInfo(&st), 0u);
  EXPECT_EQ(GetUIDStrByFileInfo(&st), "0");
  EXPECT_EQ(GetOwnerByFileInfo(&st), "root");

  // Symbolic links are followed.
  fs::create_symlink(Path("f"), Path("link"));
  EXPECT_EQ(GetOwner(Path("link")), "root");
}

TEST_F(OsextFileTest, OwnerErrors) {
  try {
    GetOwner(Path("missing"));
    FAIL();
  } catch (const Error& e) {
    // Both parts of the message matter: "get owner, stat" names the step that failed, and the rest
    // is PathError's text unchanged.
    EXPECT_EQ(std::string(e.what()), "get owner, stat: stat " + Path("missing") + ": No such file or directory");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  Write("f", "x");
  // Relies on no account having the id 54321. stat then succeeds and the failure comes from the
  // lookup step, hence the other prefix below.
  ASSERT_EQ(chown(Path("f").c_str(), 54321, 54321), 0);
  try {
    GetOwner(Path("f"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "get owner, lookup: user: unknown userid 54321");
  }
}

TEST(OsextFileInfoTest, NoStatusRecord) {
  // The unary plus turns each lambda into a plain function pointer; two lambdas have different
  // types and could not share one initializer list.
  for (auto fn : {+[](const FileInfo* i) { return GetGIDByFileInfo(i); },
                  +[](const FileInfo* i) { return GetUIDByFileInfo(i); }}) {
    try {
      fn(nullptr);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "FileInfo: not a UNIX file system");
    }
  }
}

TEST_F(OsextFileTest, ChangeTimeAndInode) {
  Write("f", "x");
  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  const Time ctime = GetChangeTime(Path("f"));
  // Compared in nanoseconds, so dropping the fractional part of the timestamp would be noticed.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(ctime.time_since_epoch()).count(),
            static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(GetChangeTimeFromFileInfo(&st), ctime);
  EXPECT_EQ(GetChangeTimeFromFileInfo(nullptr), Time{});
  EXPECT_EQ(GetFileInodeNumber(Path("f")), static_cast<std::uint64_t>(st.st_ino));
  EXPECT_THROW(GetChangeTime(Path("missing")), Error);
  try {
    GetFileInodeNumber(Path("missing"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "stat file failed: stat " + Path("missing") + ": No such file or directory");
  }
}

TEST(OsextUserTest, LooksUpSystemAccounts) {
  EXPECT_EQ(GetUserID("root"), "0");
  EXPECT_EQ(GetUserIDInt("root"), 0);
  try {
    GetUserIDInt("no-such-user-osext");
    FAIL();
  } catch (const Error& e) {
    // There is no prefix here: GetUserIDInt lets the error of GetUserID pass through as it is.
    EXPECT_STREQ(e.what(), "user: unknown user no-such-user-osext");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  EXPECT_THROW(GetUserID("no-such-user-osext"), Error);
}

TEST_F(OsextFileTest, AtomicWriteCreatesWithExactPermissions) {
  // Under this mask a mode given to open would lose bits, 0644 becoming 0600. The expected 0644
  // therefore proves that the mode is set by fchmod, which ignores the mask. The old mask is
  // restored before the checks because it belongs to the whole process.
  const mode_t old_mask = umask(077);
  AtomicWriteFile(Path("new"), "hello", 0644);
  umask(old_mask);
  EXPECT_EQ(Read("new"), "hello");
  EXPECT_EQ(fs::status(Path("new")).permissions(), static_cast<fs::perms>(0644));
  EXPECT_FALSE(HasTempFiles());
}

TEST_F(OsextFileTest, AtomicWriteReplacesAndReadersSeeOldOrNew) {
  // The lengths differ widely, so a truncated or half-written file would equal neither string and
  // be counted as bad.
  const std::string a(100000, 'a');
  const std::string b(3, 'b');
  AtomicWriteFile(Path("f"), a, 0600);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = Read("f");
      if (got != a && got != b) ++bad;
    }
  });
  // Even rounds write b and odd ones a; the last round is 199, so the file must end up holding a.
  for (int i = 0; i < 200; ++i) AtomicWriteFile(Path("f"), i % 2 ? a : b, 0600);
  done = true;
  // The reader must be finished before bad is judged and before the fixture deletes the folder it
  // reads from.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Read("f"), a);
  EXPECT_FALSE(HasTempFiles());
}

TEST_F(OsextFileTest, AtomicWriteIntoAMissingFolderCreatesNothing) {
  try {
    AtomicWriteFile(Path("nope/f"), "x", 0600);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create temp file: open " + Path("nope"), 0), 0u) << e.what();
  }
  // Opening the folder is the first step, so the failure comes before any temporary file could be
  // made.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(OsextFileTest, FailedRenameKeepsTheTarget) {
  // A file cannot be renamed over a folder, so everything up to the rename succeeds and only that
  // last step fails, with a complete temporary file waiting to be removed.
  fs::create_directory(Path("target"));
  Write("target/inside", "keep");
  try {
    AtomicWriteFile(Path("target"), "x", 0600);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("rename: rename " + Path("tmpfile-"), 0), 0u) << e.what();
  }
  EXPECT_EQ(Read("target/inside"), "keep");
  EXPECT_FALSE(HasTempFiles());
}

TEST_F(OsextFileTest, FailedWriteKeepsTheOriginal) {
  Write("f", "original");
  // A file-size limit makes the write fail; done in a child so that the
  // limit does not touch this process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child; once it is ignored, write returns an
    // error that AtomicWriteFile can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 16 bytes the first write takes 16 of the 4096 and the next one fails, so the
    // partial-write path is covered too.
    struct rlimit lim {16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      AtomicWriteFile(Path("f"), std::string(4096, 'n'), 0600);
      _exit(2);
    } catch (const Error& e) {
      // The exit status carries the verdict: 0 for the expected write error, 3 for another error,
      // 2 above for no error. _exit ends the child at once, so it never reaches the fixture's
      // TearDown and cannot delete the folder the parent still checks.
      _exit(std::string(e.what()).rfind("write: write ", 0) == 0 ? 0 : 3);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, in which case the exit status below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read("f"), "original");
  EXPECT_FALSE(HasTempFiles());
}

}  // namespace
}  // namespace sundrel::osext
