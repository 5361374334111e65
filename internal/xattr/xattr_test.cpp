#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/xattr/xattr.h"
#include "vask/errors/error.h"

namespace sundrel::xattr {
namespace {

namespace fs = std::filesystem;

// A temporary folder on a file system that takes user attributes: the
// system's temp folder, else the build folder, else the test is skipped.
class Xattr : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string base : {std::string("/tmp"), fs::current_path().string(), std::string("/var/tmp")}) {
      std::string tmpl = base + "/xattr-test-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) continue;
      std::string probe = tmpl + "/probe";
      std::ofstream(probe) << "x";
      if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0) {
        dir_ = tmpl;
        file_ = dir_ + "/file";
        std::ofstream(file_) << "content";
        return;
      }
      fs::remove_all(tmpl);
    }
    GTEST_SKIP() << "no file system here accepts user extended attributes";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_, file_;
};

TEST_F(Xattr, SetGetRemoveRoundTrip) {
  const std::string values[] = {"/mydrive/a b", "", "0x41", std::string("bin\0ary", 7), "-v"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    Set(file_, kDeleteFrom, v);
    EXPECT_EQ(Get(file_, kDeleteFrom), v);
  }
  Set(file_, kDeleteBy, "1000");
  EXPECT_EQ(Get(file_, kDeleteBy), "1000");
  Remove(file_, kDeleteBy);
  try {
    Get(file_, kDeleteBy);
    FAIL() << "attribute still there";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("get xattr size err: ", 0), 0u) << e.what();
    EXPECT_TRUE(e.Has("ENODATA")) << e.what();
  }
}

TEST_F(Xattr, RemoveOfMissingAttributeFails) {
  try {
    Remove(file_, "user.never");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has("ENODATA")) << e.what();
  }
}

TEST_F(Xattr, SetFallsBackToTheToolAndReportsItsFailure) {
  if (::access(kSetfattrTool, X_OK) != 0) GTEST_SKIP() << kSetfattrTool << " is not installed";
  // Both the system call and the tool fail on a missing file; the tool's
  // failure is what comes back.
  try {
    Set(dir_ + "/missing", kDeleteBy, "1");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "exit status 1");
  }
  // A path that looks like an option is still taken as a path.
  std::string dash = dir_ + "/-n";
  std::ofstream(dash) << "x";
  Set(dash, kDeleteFrom, "v");
  EXPECT_EQ(Get(dash, kDeleteFrom), "v");
}

// The tool is run by the runner: what it prints is collected, never written
// over the service's own standard error (its log).
TEST_F(Xattr, TheToolsOutputStaysOutOfTheServicesStandardError) {
  if (::access(kSetfattrTool, X_OK) != 0) GTEST_SKIP() << kSetfattrTool << " is not installed";
  const std::string captured = dir_ + "/stderr";
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(sink, 0);
  ::dup2(sink, 2);
  ::close(sink);
  std::string failure;
  try {
    Set(dir_ + "/missing", kDeleteBy, "1");
  } catch (const vask::errors::Error& e) {
    failure = e.what();
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(failure, "exit status 1");
  std::ifstream in(captured);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST_F(Xattr, OperationsAreReplaceable) {
  std::string seen;
  Operations previous = SetOperations({[](const std::string&, const std::string&) { return std::string("fake"); },
                                       [&](const std::string& p, const std::string& n, const std::string& v) {
                                         seen = p + "|" + n + "|" + v;
                                       },
                                       [](const std::string&, const std::string&) {}});
  EXPECT_EQ(Get("/nowhere", "user.x"), "fake");
  Set("/nowhere", "user.x", "v");
  EXPECT_EQ(seen, "/nowhere|user.x|v");
  SetOperations(previous);
  EXPECT_THROW(Get("/nowhere", "user.x"), vask::errors::Error);
}

// The handle forms act on the entry opened, never on what its name leads to
// later; links, pipes and devices are not opened at all.
TEST_F(Xattr, HandleFormsActOnTheEntryOpened) {
  vask::files::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  vask::files::UniqueFd fd = OpenEntry(dir.Get(), "file", file_);
  ASSERT_TRUE(fd.Valid());
  EXPECT_EQ(GetAt(fd.Get(), kDeleteBy, file_), std::nullopt);
  SetAt(fd.Get(), kDeleteBy, std::string("10\0 01", 5), file_);
  EXPECT_EQ(GetAt(fd.Get(), kDeleteBy, file_), std::string("10\0 01", 5));
  EXPECT_EQ(Get(file_, kDeleteBy), std::string("10\0 01", 5));

  // The name now leads elsewhere: the handle still holds the file opened.
  const std::string other = dir_ + "/other";
  std::ofstream(other) << "other";
  fs::rename(file_, dir_ + "/moved");
  fs::create_symlink(other, file_);
  SetAt(fd.Get(), kDeleteFrom, "/mydrive/x", file_);
  RemoveAt(fd.Get(), kDeleteBy, file_);
  RemoveAt(fd.Get(), kDeleteBy, file_);  // not set: no failure
  EXPECT_EQ(Get(dir_ + "/moved", kDeleteFrom), "/mydrive/x");
  EXPECT_EQ(GetAt(fd.Get(), kDeleteBy, file_), std::nullopt);
  EXPECT_EQ(::getxattr(other.c_str(), kDeleteFrom, nullptr, 0), -1);

  // Not opened: the link, a pipe; a folder is.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/folder");
  EXPECT_FALSE(OpenEntry(dir.Get(), "file", file_).Valid());
  EXPECT_FALSE(OpenEntry(dir.Get(), "pipe", dir_ + "/pipe").Valid());
  EXPECT_TRUE(OpenEntry(dir.Get(), "folder", dir_ + "/folder").Valid());
  try {
    OpenEntry(dir.Get(), "missing", dir_ + "/missing");
    FAIL() << "a missing entry opened";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has("ENOENT")) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::xattr
