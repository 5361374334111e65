/*
 * Runs the cleaner on real files in a fresh temporary folder and checks which names remain and
 * what was logged. The tests cover the limit per base name, limits below 1, an empty or missing
 * folder setting, and symbolic links.
 */
#include "internal/storageclean/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::storageclean {
namespace {

namespace fs = std::filesystem;

class StorageCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "storageclean-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, std::size_t size = 3) { std::ofstream(dir_ / name) << std::string(size, 'x'); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(StorageCleanTest, KeepsTheNewestRotatedFilesOfEachLog) {
  Write("app.log");
  // Three app files share one group, compressed or not, so a limit of 2 removes this oldest one;
  // its size of 10 differs from the default 3, which lets the freed total identify it.
  Write("app-2024-05-01T10-00-00.123.log", 10);
  Write("app-2024-05-02T10-00-00.456.log.gz");
  Write("app-2024-05-03T10-00-00.789.log");
  Write("api-2024-05-01T10-00-00.1.log");
  Write("notes-2024-05-01T10-00-00.1.txt");
  fs::create_directory(dir_ / "app-2023-01-01T00-00-00.1.log");  // a folder is never touched
  Service s(log_.Logger(), dir_.string(), 2);
  s.StorageClean();
  EXPECT_EQ(Names(), (std::vector<std::string>{"api-2024-05-01T10-00-00.1.log", "app-2023-01-01T00-00-00.1.log",
                                               "app-2024-05-02T10-00-00.456.log.gz", "app-2024-05-03T10-00-00.789.log",
                                               "app.log", "notes-2024-05-01T10-00-00.1.txt"}));
  EXPECT_TRUE(log_.Contains("storage clean completed: removed 1 rotated log files, freed 10 bytes"));
  EXPECT_TRUE(log_.Contains("keeping all 1 rotated files for api"));
}

TEST_F(StorageCleanTest, ZeroOrNegativeKeepsOne) {
  for (int keep : {0, -3}) {
    // Writing again restores the file the previous round removed.
    Write("app-2024-05-01T10-00-00.1.log");
    Write("app-2024-05-02T10-00-00.1.log");
    Service(log_.Logger(), dir_.string(), keep).StorageClean();
    EXPECT_EQ(Names(), (std::vector<std::string>{"app-2024-05-02T10-00-00.1.log"})) << keep;
  }
}

TEST_F(StorageCleanTest, EmptyFolderSettingAndUnreadableFolder) {
  Service none(log_.Logger(), "", 2);
  none.StorageClean();
  EXPECT_TRUE(log_.Contains("log folder not configured, skipping log cleanup"));
  EXPECT_TRUE(log_.Contains("removed 0 rotated log files, freed 0 bytes"));
  // Opening this path fails, and StorageClean logs the error before passing the exception on.
  Service missing(log_.Logger(), (dir_ / "missing").string(), 2);
  EXPECT_THROW(missing.StorageClean(), std::exception);
  EXPECT_TRUE(log_.Contains("failed to clean rotated logs"));
}

// A link named like a rotated log is removed as a link; its target stays.
TEST_F(StorageCleanTest, LinksAreRemovedNotFollowed) {
  fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "p";
  fs::create_directory(dir_ / "logs");
  // Its older date makes the link the one beyond a limit of 1.
  fs::create_symlink(outside / "precious", dir_ / "logs" / "app-2024-05-01T10-00-00.1.log");
  std::ofstream(dir_ / "logs" / "app-2024-05-02T10-00-00.1.log") << "x";
  Service(log_.Logger(), (dir_ / "logs").string(), 1).StorageClean();
  // symlink_status looks at the link itself, so a link left dangling would still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "logs" / "app-2024-05-01T10-00-00.1.log")));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

}  // namespace
}  // namespace sundrel::storageclean
