/*
 * Exercises the file helpers with tables of cases, real files and an in-memory attribute store.
 * Tests that touch the disk derive from TempDir, which gives each test its own folder and removes
 * it afterwards; the attribute test replaces the xattr operations instead, and must put the old
 * ones back. A missing birth time depends on the file system, so the time test accepts either
 * outcome.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/fileops/file.h"
#include "internal/fileops/file_error.h"
#include "internal/xattr/xattr.h"

namespace sundrel::fileops {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileops-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes links without following them, so the targets of links made by the tests,
  // /etc among them, stay untouched.
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& rel) { std::ofstream(dir_ + "/" + rel) << "x"; }
  std::string dir_;
};

TEST(FileTypes, Categories) {
  // The cases cover an upper-case extension, a double one where the last counts, a dot in a folder
  // name, a name that is all extension, and unknown or absent extensions.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a/B.JPG", "image"}, {"archive.tar.gz", "compressed"}, {"dir.v2/README", ""},
               {".mp3", "audio"},    {"x.unknown", ""},                {"noext", ""}};
  for (const auto& c : cases) EXPECT_EQ(FileNameToFileType(c.name), c.type) << c.name;
  EXPECT_TRUE(SupportsThumbnailPreview(".PDF"));
  // The argument is an extension with its dot; a whole file name matches no table entry.
  EXPECT_FALSE(SupportsThumbnailPreview("photo.jpg"));
  EXPECT_FALSE(SupportsThumbnailPreview(".txt"));
  EXPECT_EQ(FileTypes().size(), 11u);
}

TEST_F(TempDir, VersionSuffix) {
  Touch("report.pdf");
  Touch("report (1).pdf");
  EXPECT_EQ(AddVersionSuffix(dir_ + "/report.pdf", false), dir_ + "/report (2).pdf");
  EXPECT_EQ(AddVersionSuffix(dir_ + "/free.pdf", false), dir_ + "/free.pdf");
  fs::create_directory(dir_ + "/photos.2020");
  EXPECT_EQ(AddVersionSuffix(dir_ + "/photos.2020", true), dir_ + "/photos.2020 (1)");
  // Both existing names match once lower-cased, so the number goes to 2 while the requested
  // spelling stays.
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(dir_ + "/Report.PDF", false), dir_ + "/Report (2).PDF");
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(dir_ + "/New.txt", false), dir_ + "/New.txt");
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(dir_ + "/missing/x", false), dir_ + "/missing/x");

  // Long multi-byte stems lose whole characters, never the number or extension.
  std::string stem;
  for (int i = 0; i < 84; ++i) stem += "\xC3\xA9";  // 168 bytes
  std::string name = stem + std::string(80, 'a') + ".txt";  // 252 bytes
  Touch(name);
  // Adding " (1)" to 252 bytes makes 256, so one trailing 'a' is dropped and 255 remain.
  std::string got = fs::path(AddVersionSuffix(dir_ + "/" + name, false)).filename();
  EXPECT_LT(got.size(), 256u);
  EXPECT_TRUE(got.ends_with(" (1).txt")) << got;
  std::string long_stem(300, 'b');
  EXPECT_FALSE(AddVersionSuffix(dir_ + "/" + long_stem + std::string(250, 'e'), false).empty());
}

TEST_F(TempDir, VersionSuffixCountsLinksAsTakenNames) {
  // A dangling link is no free name: a write to it would go through the link.
  fs::create_directories(dir_ + "/outside");
  fs::create_symlink(dir_ + "/outside/missing.txt", dir_ + "/dangling.txt");
  fs::create_symlink(dir_ + "/outside/gone", dir_ + "/folder");
  Touch("outside/present");
  fs::create_symlink(dir_ + "/outside/present", dir_ + "/live");
  struct Case {
    const char* name;
    bool is_dir;
    const char* want;
  };
  for (const Case& c : {Case{"dangling.txt", false, "dangling (1).txt"}, Case{"folder", true, "folder (1)"},
                        Case{"live", false, "live (1)"}}) {
    EXPECT_EQ(AddVersionSuffix(dir_ + "/" + c.name, c.is_dir), dir_ + "/" + c.want) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/outside/missing.txt"));
}

TEST_F(TempDir, FileTimes) {
  Touch("f");
  fs::create_symlink("f", dir_ + "/link");
  // Four runs: following or not, through the OS view and the base view; the link's target is
  // relative and stays beneath the base.
  for (bool nofollow : {false, true}) {
    for (auto view : {FileSystem::OS(), FileSystem::Base(dir_)}) {
      std::string path = view.base_dir ? "link" : dir_ + "/link";
      FileTimes t;
      try {
        t = nofollow ? GetFileTimeNoFollow(view, path) : GetFileTime(view, path);
      } catch (const FileTimeError& e) {
        // A file system without birth times still passes, as the error carries the access and
        // change times.
        t = e.times();
        EXPECT_NE(std::string(e.what()).find("not supported"), std::string::npos);
      }
      EXPECT_NE(t.change, Time{});
      EXPECT_NE(t.access, Time{});
    }
  }
  try {
    GetFileTime(FileSystem::OS(), dir_ + "/missing");
    FAIL();
  } catch (const vask::errors::Error& e) {
    // rfind at position 0 tests for a prefix: the wrapping error puts "statx", the path and a
    // colon before the cause.
    EXPECT_EQ(std::string(e.what()).rfind("statx " + dir_ + "/missing: ", 0), 0u) << e.what();
  }
  // A base view cannot be left.
  fs::create_symlink("/etc", dir_ + "/out");
  // One path leaves through an absolute link, the next through a parent step.
  EXPECT_THROW(GetFileTime(FileSystem::Base(dir_), "out/passwd"), vask::errors::Error);
  EXPECT_THROW(GetFileTime(FileSystem::Base(dir_), "../x"), vask::errors::Error);
}

TEST_F(TempDir, CopyTrashcanXattr) {
  std::map<std::string, std::string> store;
  // Replaces the attribute calls with a map keyed by path and name, so the test does not depend on
  // what the file system supports.
  auto previous = xattr::SetOperations(
      {[&](const std::string& p, const std::string& n) {
         auto it = store.find(p + "|" + n);
         if (it == store.end()) throw vask::errors::NotFound("no data");
         return it->second;
       },
       [&](const std::string& p, const std::string& n, const std::string& v) { store[p + "|" + n] = v; },
       [](const std::string&, const std::string&) {}});
  store["src|user.sundrel.delete.from"] = "/mydrive/a";
  store["src|user.sundrel.delete.by"] = "1000";
  CopyTrashcanXattr("src", "dst");
  EXPECT_EQ(store["dst|user.sundrel.delete.from"], "/mydrive/a");
  EXPECT_EQ(store["dst|user.sundrel.delete.by"], "1000");
  try {
    CopyTrashcanXattr("none", "dst2");
    FAIL();
  } catch (const vask::errors::Error& e) {
    // Only the reads are reported: the writes that follow them succeed with an empty value.
    EXPECT_EQ(std::string(e.what()),
              "get xattr user.sundrel.delete.from: no data; get xattr user.sundrel.delete.by: no data");
  }
  EXPECT_EQ(store["dst2|user.sundrel.delete.by"], "");
  // The lambdas refer to the local store, so they must not stay installed after the test returns.
  xattr::SetOperations(previous);
}

TEST(Helpers, EscapeScheduleBypassCompare) {
  EXPECT_EQ(EscapeUrlPathSegments("/x/a#b"), "x/a%23b");
  EXPECT_EQ(EscapeUrlPathSegments("/a b/c"), "a%20b/c");
  EXPECT_EQ(EscapeUrlPathSegments("a/../b/$&+:=@~"), "b/$&+:=@~");
  EXPECT_EQ(ReplaceScheduleWithDelay("not-a-uuid"), "@daily");
  // The two ids hit both ends of the range: remainder 0 gives 60 seconds, remainder 540 gives 600.
  EXPECT_EQ(ReplaceScheduleWithDelay("00000000-0000-0000-0000-000000000000"), "0 1 0 * * *");
  EXPECT_EQ(ReplaceScheduleWithDelay("00000000-0000-0000-0000-00000000021c"), "0 10 0 * * *");  // 540
  Command cmd{{"/bin/true"}, std::nullopt};
  SetBypassQuotaCheck(cmd);
  SetBypassQuotaCheck(cmd);
  // 24 is CAP_SYS_RESOURCE on Linux; it appears twice because each call appends.
  EXPECT_EQ(cmd.sys_proc_attr->ambient_caps, (std::vector<int>{24, 24}));
  auto a = model::Uuid::MustParse("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(CompareUUID(a, model::Uuid{}), 1);
}

TEST_F(TempDir, RemovedPersonalDriveVersion) {
  fs::create_directory(dir_ + "/.data");
  fs::create_directory(dir_ + "/.trashcan");
  EXPECT_EQ(RemovedPersonalDriveVersion(dir_), 2);
  Touch("plain");
  // One entry without a leading dot is enough to change the answer.
  EXPECT_EQ(RemovedPersonalDriveVersion(dir_), 1);
  EXPECT_THROW(RemovedPersonalDriveVersion(dir_ + "/missing"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::fileops
