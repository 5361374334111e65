/*
 * Compares checksums of small files with known values, then tries the inputs that must be refused:
 * a folder, a link and a missing file.
 */
#include "internal/upload/checksum/checksum.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::upload::checksum {
namespace {

namespace fs = std::filesystem;

TEST(CalculateCRC32Test, IsTheIEEESumOfTheContent) {
  const fs::path dir = fs::temp_directory_path() / ("crc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string content;
    std::string sum;
  };
  // The file is truncated for each case, so no bytes of a longer content remain. Empty content
  // shows that zero is still written with eight digits.
  for (const Case& c : {Case{"empty", "", "00000000"}, Case{"check string", "123456789", "cbf43926"},
                        Case{"leading zero", "a", "e8b7be43"}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(CalculateCRC32((dir / "f").string()), c.sum);
  }
  try {
    CalculateCRC32(dir.string());
    ADD_FAILURE() << "a folder has no checksum";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "not a file");
  }
  // The target is a regular file that was summed without trouble above, so the failure comes from
  // the link alone.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_THROW(CalculateCRC32((dir / "link").string()), vask::errors::Error);
  EXPECT_THROW(CalculateCRC32((dir / "missing").string()), vask::errors::Error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::upload::checksum
