// Source folders of a task resolved on a real PostgreSQL: shared drives,
// the creator's own drive, personal drives by storage profile id.

#include "internal/remotebackup/source_paths.h"

#include <gtest/gtest.h>

#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/zdpath/service_path.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

// A user source whose cached list is always empty, so a Resolve that went through the cache would
// find no user and the personal drive checks would fail. Direct reads hand out the users set by
// the test and are counted.
class Directory final : public nlpgo::UserSource {
 public:
  nlpgo::UserList GetAllUsersWithCache() override { return std::make_shared<const std::vector<model::NosUser>>(); }
  std::vector<model::NosUser> GetUsers(const std::string&) override {
    ++direct_reads;
    return users;
  }
  std::vector<model::NosUser> users;
  int direct_reads = 0;
};

using SourcePathsTest = testing::BackupDrives;

// One call mixes folders that resolve with two that do not, which shows that a failed folder keeps
// its slot and leaves its neighbours alone.
TEST_F(SourcePathsTest, FoldersAndTheirNamesAtTheDestination) {
  Directory dir;
  model::NosUser ann;
  // The shared id is what ties this directory entry to the owner's database row.
  ann.id = owner_.basic.id;
  ann.username = "ann";
  ann.first_name = "Ann";
  dir.users = {ann};
  vask::logger::testing::LogCapture log;
  DirectorySources sources(log.Logger(), db(), service_paths_, &dir, "/volume1/.srv/.sundrel");
  model::User creator = owner_;  // no first name: the user name names the drive
  const auto r = sources.Resolve({"/shared/team/2024/Q1", "/mydrive/photos", "/personal/" + mine_.basic.id.String(),
                                  "/personal/" + model::Uuid::NewRandom().String(), "/elsewhere"},
                                 creator);
  // Two personal folders were passed, yet the directory is read once for the whole call.
  EXPECT_EQ(dir.direct_reads, 1);
  ASSERT_EQ(r.sources.size(), 5u);
  ASSERT_TRUE(r.sources[0]);
  // The resource path starts below the drive, so "/shared/team/2024/Q1" loses its "/shared/team"
  // part.
  EXPECT_EQ(r.sources[0]->resource_path, "2024/Q1");
  EXPECT_TRUE(r.sources[0]->full_path.ends_with("/team/.data/2024/Q1")) << r.sources[0]->full_path;
  EXPECT_EQ(r.drive_names[0], "team");
  ASSERT_TRUE(r.sources[1]);
  EXPECT_EQ(r.drive_names[1], "ann's Drive");
  ASSERT_TRUE(r.sources[2]) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(r.drive_names[2], "Ann's Drive");  // the directory's first name
  EXPECT_FALSE(r.sources[3]);                  // no user holds that profile
  EXPECT_TRUE(r.drive_names[3].empty());
  // This path is not a personal one, so it reaches NewPathHelper, and the empty slot comes from
  // the exception caught there.
  EXPECT_FALSE(r.sources[4]);

  // A user the directory does not know leaves the personal drive out.
  dir.users.clear();
  // The same resolver sees the emptied list because it holds a pointer to dir and reads it anew on
  // each call.
  EXPECT_FALSE(sources.Resolve({"/personal/" + mine_.basic.id.String()}, creator).sources[0]);
}

// Resolves all three kinds of folder against service paths rooted in the fixture's own directory,
// although the root_dir argument names another place.
TEST_F(SourcePathsTest, FoldersLieUnderTheServicePathsHandedIn) {
  Directory dir;
  model::NosUser ann;
  ann.id = owner_.basic.id;
  ann.username = owner_.username;
  dir.users = {ann};
  // Another layout than the legacy folder.
  zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(dir_.string()),
      [] { return std::string("p1"); }));
  vask::logger::testing::LogCapture log;
  DirectorySources sources(log.Logger(), db(), paths, &dir, "/volume1/.srv/.sundrel");
  const auto r = sources.Resolve({"/shared/team/2024", "/mydrive/photos", "/personal/" + mine_.basic.id.String()},
                                 owner_);
  ASSERT_EQ(r.sources.size(), 3u);
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    ASSERT_TRUE(r.sources[i]) << i << ": " << ::testing::PrintToString(log.Lines());
    // The added slash keeps a sibling folder whose name merely begins like dir_ from passing.
    EXPECT_TRUE(r.sources[i]->full_path.starts_with(dir_.string() + "/")) << r.sources[i]->full_path;
  }
  EXPECT_EQ(r.sources[0]->full_path, dir_.string() + "/team/.data/2024");
}

// Covers both sides of the choice: the user name stands in until a first name is set.
TEST(PersonalDriveName, FirstNameOrUserName) {
  model::User u;
  u.username = "jdoe";
  EXPECT_EQ(PersonalDriveName(u), "jdoe's Drive");
  u.first_name = "Jane";
  EXPECT_EQ(PersonalDriveName(u), "Jane's Drive");
}

}  // namespace
}  // namespace sundrel::remotebackup
