/*
 * Runs the path form of the limited read against a real file, a missing one and a folder, and
 * checks the content or the kind of error.
 */
#include "vask/files/read.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::files {
namespace {

TEST(ReadFileLimitedTest, ReadsSmallFilesAndRefusesTheRest) {
  // The process id keeps test processes running side by side out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("read-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  // The temporary stream is closed at the end of the statement, so the bytes are written before
  // the first read.
  std::ofstream(path) << std::string(100, 'x');

  EXPECT_EQ(ReadFileLimited(path, 100), std::string(100, 'x'));
  try {
    // One below the size: 100 bytes pass a limit of 100 but not 99.
    ReadFileLimited(path, 99);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    EXPECT_EQ(std::string(e.what()), "read " + path + ": file too large");
  }
  try {
    ReadFileLimited((dir / "missing").string(), 10);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  // A folder opens but cannot be read.
  EXPECT_THROW(ReadFileLimited(dir.string(), 10), vask::errors::Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vask::files
