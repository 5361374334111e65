// Item information below a folder link whose target lies outside the drive:
// refused as the listing refuses it, never an internal error.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles_testing.h"

namespace sundrel::api::drivefiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

TEST_F(DriveFilesTest, ItemInfoBelowALinkOutOfTheDriveIsRefusedAsTheListingIs) {
  fs::create_directories(dir_ / "outside" / "sub");
  Write(dir_ / "outside" / "secret.txt", "not the drive's");
  fs::create_directory_symlink(dir_ / "outside", data_ / "out");
  fs::create_directories(data_ / "real");
  fs::create_directory_symlink("real", data_ / "alias");

  const json listing = Get(Item("out/sub", "/children"), 403);
  ASSERT_TRUE(listing.contains("err")) << listing.dump();
  for (const char* path : {"out/secret.txt", "out/sub", "alias/../out/sub"}) {
    for (const char* query : {"", "?expand=numFiles,numDirs,numTypes"}) {
      SCOPED_TRACE(std::string(path) + query);
      const json info = Get(Item(path, query), 403);
      EXPECT_EQ(info["err"]["msg"], listing["err"]["msg"]) << info.dump();
    }
  }
  // The link itself and a link that stays inside are read as before.
  EXPECT_EQ(Get(Item("out"))["isSymlink"], true);
  Write(data_ / "real" / "in.txt", "in");
  EXPECT_EQ(Get(Item("alias/in.txt"))["size"], 2);
  EXPECT_EQ(Read(dir_ / "outside" / "secret.txt"), "not the drive's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace sundrel::api::drivefiles
