/*
 * Checks where a snapshot's creation time comes from: the metadata file if it holds a valid time,
 * else the birth time of the snapshot's folder, else zero. Each case builds its own snapshot under
 * a random id in a temporary pool, so cases do not affect one another. The expected birth time is
 * read from the same folder, which keeps the tests valid on file systems that record none.
 */
#include "internal/snapshot/core/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/fileops/file.h"
#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/path/testing_pool.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

class CreatedAtTest : public ::testing::Test {
 protected:
  path::SnapshotPath Snapshot(const std::string& id) {
    return path::NewSnapshotPath(pool_.Paths(), model::drivepath::NewPathHelperFromMyDriveSnapshot(pool_.Paths(), "alice", id, "/"));
  }
  // The folder's birth time, or zero where the file system keeps none.
  static model::Time Birth(const std::string& dir) {
    try {
      return fileops::GetFileTime(fileops::FileSystem::OS(), dir).birth;
    } catch (const std::exception&) {
      return {};
    }
  }

  path::testing::TempPool pool_;
};

TEST_F(CreatedAtTest, MetadataFileElseFolderBirthElseZero) {
  // The offset and the half second have to survive: this is 05:08:09.5 in UTC.
  const auto stamp = vask::timeutil::ParseRFC3339("2024-05-06T07:08:09.5+02:00");
  fs::path outside = pool_.Root() / "outside.json";
  // Valid metadata with a date unlike the stamp, so a followed link would show up as a time in
  // 2001.
  std::ofstream(outside) << R"({"createdAt":"2001-01-01T00:00:00Z"})";
  // Cases are filled by position: name, meta, folder, link, from_meta. Fields left out keep their
  // defaults, so a short case expects the folder's time.
  struct Case {
    const char* name;
    std::optional<std::string> meta;  // content of meta.json; none: no file
    bool folder = true;
    bool link = false;  // meta.json a symbolic link to a valid file outside
    bool from_meta = false;
  } cases[] = {
      {"valid metadata", R"({"createdAt":"2024-05-06T07:08:09.5+02:00"})", true, false, true},
      {"metadata without folder", R"({"createdAt":"2024-05-06T07:08:09.5+02:00"})", false, false, true},
      {"not JSON", "{not json", true},
      {"wrong type", R"({"createdAt":17})", true},
      {"not a time", R"({"createdAt":"yesterday"})", true},
      {"no file", std::nullopt, true},
      {"no file, no folder", std::nullopt, false},
      {"link to a file elsewhere", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Uuid::NewRandom().String();
    auto sp = Snapshot(id);
    // Creating the subfolder makes the drive folder as well, whose birth time is the fallback.
    if (c.folder) fs::create_directories(sp.SnapshotDriveFullPath() + "/.data");
    fs::path meta = *sp.SnapshotMetadataFileFullPath();
    // The metadata folder is made for a link too, since the link itself needs a place to stand.
    if (c.meta || c.link) fs::create_directories(meta.parent_path());
    if (c.meta) std::ofstream(meta) << *c.meta;
    if (c.link) fs::create_symlink(outside, meta);
    auto got = GetSnapshotCreatedAt(sp, "Btrfs");
    if (c.from_meta) {
      EXPECT_EQ(got, stamp);
    } else {
      // Covers damaged, missing and linked metadata alike; with no folder either, the zero time is
      // left.
      EXPECT_EQ(got, c.folder ? Birth(sp.SnapshotDriveFullPath()) : model::Time{});
    }
  }
}

TEST_F(CreatedAtTest, WithoutMetadataNameTheFolderDecides) {
  std::string id = Uuid::NewRandom().String();
  auto sp = Snapshot(id);
  fs::create_directories(sp.SnapshotDriveFullPath());
  // Taken before the metadata folder name changes below, as the path is derived from that name.
  fs::path meta = *sp.SnapshotMetadataFileFullPath();
  fs::create_directories(meta.parent_path());
  std::ofstream(meta) << R"({"createdAt":"2024-05-06T07:08:09Z"})";
  path::SetMetadataDir("");
  // The file written above is still on disk and valid, so this shows that the name alone decides
  // whether it is read.
  EXPECT_FALSE(ReadSnapshotMetadata(sp));
  EXPECT_EQ(GetSnapshotCreatedAt(sp, "ZFS"), Birth(sp.SnapshotDriveFullPath()));
}

}  // namespace
}  // namespace sundrel::snapshot::core
