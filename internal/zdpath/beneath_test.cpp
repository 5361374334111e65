/*
 * Builds a throwaway folder tree under /tmp and checks that opening, resolving and removing paths
 * below a root stays below it. The fixture's boolean parameter selects the lookup method, so the
 * TEST_P tests run twice on the same tree, while the file name test needs no tree and runs once.
 * Refusals are expected as thrown Error values, and where the reason matters the tests look at the
 * code inside. The choice of lookup method is state outside the fixture, set before a test body
 * and put back after it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/zdpath/beneath.h"
#include "vask/errors/codes.h"

namespace sundrel::zdpath {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;
namespace codes = vask::errors::codes;

// A drive root with links that stay inside and links that leave it, run once
// through openat2 and once through the per-element walk.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/zdpath-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/a/file") << "inside";
    std::ofstream(base_ + "/outside/secret") << "secret";
    fs::create_symlink("a/file", root_ + "/inside");
    // Relative targets count from the folder that holds the link: "b/../file" in a leads to
    // a/file, and "../../outside/secret" in a climbs past the root to base_/outside/secret.
    fs::create_symlink("b/../file", root_ + "/a/rel");
    fs::create_symlink("/etc", root_ + "/abs");
    fs::create_symlink("../outside", root_ + "/up");
    fs::create_symlink("../../outside/secret", root_ + "/a/up2");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_symlink("/nonexistent", root_ + "/dangling");
    testing::ForceWalkFallback(GetParam());
  }
  void TearDown() override {
    // Put back so that tests running later in the same process do not inherit the forced walk.
    testing::ForceWalkFallback(false);
    fs::remove_all(base_);
  }
  // A refused path throws in OpenBeneath, before the read. A failing read gives -1, which becomes
  // an empty string and so fails the callers' comparison with "inside".
  std::string ReadBeneath(const std::string& rel) {
    UniqueFd fd = OpenBeneath(root_, rel, O_RDONLY);
    char buf[64];
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string base_, root_;
};

TEST_P(Beneath, FollowsLinksThatStayInside) {
  EXPECT_EQ(ReadBeneath("/a/file"), "inside");
  EXPECT_EQ(ReadBeneath("inside"), "inside");
  EXPECT_EQ(ReadBeneath("/a/rel"), "inside");
  EXPECT_EQ(ReadBeneath("/a/b/../file"), "inside");
  // The last element need not exist: a name still to be created resolves to where it would lie.
  EXPECT_EQ(ResolveBeneath(root_, "/a/new-file"), root_ + "/a/new-file");
  EXPECT_EQ(ResolveBeneath(root_, "/"), root_);
  UniqueFd created = OpenBeneath(root_, "/a/b/created", O_WRONLY | O_CREAT | O_EXCL, 0640);
  EXPECT_TRUE(fs::exists(root_ + "/a/b/created"));
}

TEST_P(Beneath, RefusesHostilePaths) {
  // A link with an absolute target counts as leaving the root even if the target is missing, hence
  // the escape code for "dangling". The length 22 keeps the zero byte in the last path: 7
  // characters, the zero, then 14 more.
  struct Case {
    std::string rel;
    std::string_view code;
  } cases[] = {
      {"..", codes::kPathEscapesRoot},
      {"../outside/secret", codes::kPathEscapesRoot},
      {"/a/../../outside/secret", codes::kPathEscapesRoot},
      {"abs/passwd", codes::kPathEscapesRoot},
      {"abs", codes::kPathEscapesRoot},
      {"up/secret", codes::kPathEscapesRoot},
      {"/a/up2", codes::kPathEscapesRoot},
      {"dangling", codes::kPathEscapesRoot},
      {std::string("/a/file\0/../../outside", 22), codes::kInvalidPathInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    try {
      ReadBeneath(c.rel);
      ADD_FAILURE() << "opened " << c.rel;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(c.code)) << e.what();
    }
    try {
      ResolveBeneath(root_, c.rel);
      ADD_FAILURE() << "resolved " << c.rel;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(c.code)) << e.what();
    }
  }
  // A link to itself never leaves the root, so any Error will do here.
  EXPECT_THROW(ReadBeneath("loop"), Error);
  // Nothing was created outside through a link.
  EXPECT_THROW(OpenBeneath(root_, "up/created", O_WRONLY | O_CREAT, 0640), Error);
  EXPECT_FALSE(fs::exists(base_ + "/outside/created"));
}

TEST_P(Beneath, DriveFileStaysInItsRoot) {
  auto drive = std::make_shared<DrivePath>(std::make_shared<const ServicePath>(base_), DriveType::kShared, "root");
  fs::create_directories(root_ + "/.data/d");
  std::ofstream(root_ + "/.data/d/f") << "data";
  fs::create_symlink("../../a/file", root_ + "/.data/d/out");  // leaves .data
  auto f = drive->GetDataPath("d/f");
  EXPECT_EQ(ResolveInDrive(f), root_ + "/.data/d/f");
  UniqueFd fd = OpenInDrive(f, O_RDONLY);
  EXPECT_GE(fd.Get(), 0);
  // The link's target root_/a/file is inside the drive folder but outside .data, which shows that
  // the boundary is the file root and not the drive.
  try {
    OpenInDrive(drive->GetDataPath("d/out"), O_RDONLY);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(codes::kPathEscapesRoot));
  }
}

TEST_P(Beneath, NoLinksRefusesEveryLinkOnTheWay) {
  fs::create_symlink("a", root_ + "/to_a");
  UniqueFd plain = OpenBeneathNoLinks(root_, "/a/b", O_PATH | O_DIRECTORY);
  EXPECT_TRUE(plain.Valid());
  EXPECT_TRUE(OpenBeneathNoLinks(root_, "/", O_PATH | O_DIRECTORY).Valid());
  // Inside or out, as the last element or on the way: never followed.
  for (const char* rel : {"to_a/b", "to_a", "inside", "a/rel", "up/secret", "abs", "a/up2", "loop", "dangling/x"}) {
    try {
      OpenBeneathNoLinks(root_, rel, O_PATH);
      ADD_FAILURE() << rel << " was opened";
    } catch (const Error& e) {
      // Either code will do: the link may be refused for being a link or for where it leads.
      EXPECT_TRUE(e.Has("ELOOP") || e.Has(codes::kPathEscapesRoot)) << rel << ": " << e.what();
    }
  }
  EXPECT_THROW(OpenBeneathNoLinks(root_, "../outside", O_PATH), Error);
  // The link itself, as an entry.
  UniqueFd link = OpenBeneathNoLinks(root_, "a/up2", O_PATH | O_NOFOLLOW);
  struct stat st {};
  ASSERT_EQ(::fstat(link.Get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // O_NOFOLLOW concerns the last element only, so a link in the middle must still be refused.
  EXPECT_THROW(OpenBeneathNoLinks(root_, "to_a/b", O_PATH | O_NOFOLLOW), Error);
}

// The removal walks through folder handles: a link below the removed folder
// goes, what it leads to stays.
TEST_P(Beneath, RemoveTreeAtRemovesLinksNotTheirTargets) {
  fs::create_symlink(base_ + "/outside", root_ + "/a/b/out");
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(RemoveTreeAt(root.Get(), "up", root_ + "/up"));
  EXPECT_TRUE(RemoveTreeAt(root.Get(), "a", root_ + "/a"));
  // The folder is gone by now, which is reported as false and not as an error.
  EXPECT_FALSE(RemoveTreeAt(root.Get(), "a", root_ + "/a"));
  // symlink_status looks at the entry itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/a")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/up")));
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret"));
}

TEST(FileName, RefusesNonElements) {
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "/etc", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ValidateFileName(bad), Error);
  }
  EXPECT_NO_THROW(ValidateFileName("report (1).pdf"));
  EXPECT_NO_THROW(ValidateFileName("..hidden"));
}

// Renames elsewhere on the system race lookups through "..": they must never
// make a path inside the root fail.
TEST_P(Beneath, LookupsThroughDotDotSurviveConcurrentRenames) {
  fs::create_directories(base_ + "/churn");
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const std::string a = base_ + "/churn/a", b = base_ + "/churn/b";
    std::ofstream(a) << "x";
    while (!stop.load()) {
      std::rename(a.c_str(), b.c_str());
      std::rename(b.c_str(), a.c_str());
    }
  });
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    // Errors are counted, not let out: leaving the test with the thread still joinable would end
    // the process through std::terminate.
    try {
      if (ReadBeneath("/a/b/../file") != "inside") ++failures;
    } catch (const Error& e) {
      ++failures;
    }
  }
  stop.store(true);
  renamer.join();
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace sundrel::zdpath
