/*
 * Pins down the rules of share links and the JSON of their views, using links built in memory with
 * no database. The cases cover expiry and access limits, time text, the authentication type shown
 * to visitors, the path and drive id shown to owners, and what a locked drive hides. Related
 * records are set by hand where loading would normally supply them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/file_sharing.h"
#include "internal/zdpath/service_path.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

using namespace std::chrono_literals;
nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

// A fresh link has no expiry, so it is not expired and its text is empty. The offsets of one
// second back and one hour ahead leave room for the time the test itself takes.
TEST(FileSharingTest, ExpiryAndAccessLimit) {
  FileSharing l;
  EXPECT_FALSE(l.Expired());
  EXPECT_EQ(Json(l.ToBrief())["expiresAt"], "");
  l.expires_at = std::chrono::system_clock::now() - 1s;
  EXPECT_TRUE(l.Expired());
  l.expires_at = std::chrono::system_clock::now() + 1h;
  EXPECT_FALSE(l.Expired());

  struct Case {
    // The limit counts allowed accesses: 3 of 3 used is beyond it, 2 of 3 is not. Zero and
    // negative limits mean none, so 100 accesses pass.
    std::int64_t limit, times;
    bool beyond;
  } cases[] = {{3, 3, true}, {3, 2, false}, {0, 100, false}, {-1, 5, false}};
  for (const auto& c : cases) {
    l.access_limit = c.limit;
    l.accessed_times = c.times;
    EXPECT_EQ(l.BeyondAccessLimit(), c.beyond) << c.limit << " " << c.times;
  }
}

TEST(FileSharingTest, TimeTextDropsTrailingZeros) {
  // Adding 120ms makes this a millisecond time point, so it is cast to the clock's own duration
  // before the call. The second check removes the fraction, and the dot has to go with it.
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s + 120ms;
  EXPECT_EQ(FileSharingTimeText(std::chrono::time_point_cast<Time::duration>(t)), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(FileSharingTimeText(std::chrono::time_point_cast<Time::duration>(t - 120ms)), "2024-03-05T07:08:09Z");
}

TEST(FileSharingTest, PublicAuthType) {
  struct Case {
    // The last two rows show that a password on a users-only link does not change the answer.
    std::string type, password, want;
  } cases[] = {{"public", "", "public"},
               {"public", "hash", "password"},
               {"users-only", "", "user-login"},
               {"users-only", "hash", "user-login"}};
  for (const auto& c : cases) {
    FileSharingPublic p;
    p.link.type = c.type;
    p.link.password = c.password;
    EXPECT_EQ(Json(p.ToBrief())["authType"], c.want);
  }
  FileSharingPublic bad;
  bad.link.type = "other";
  // Caught by hand because the test looks inside the error for its code, which a check on the type
  // alone would not cover.
  try {
    bad.ToBrief();
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrUnknownAuthType));
  }
}

TEST(FileSharingTest, PublicViewShowsLittle) {
  FileSharingPublic p;
  p.link.type = "public";
  // The id and path are filled in so that their absence from the view proves they are withheld and
  // not merely empty.
  p.link.id = Uuid::NewRandom();
  p.link.resource_path = "/secret/place";
  auto v = Json(p.ToBrief());
  EXPECT_EQ(v["createdBy"]["firstName"], "");
  for (const char* key : {"id", "path", "sharedWith", "hasPassword", "driveId"}) EXPECT_FALSE(v.contains(key)) << key;
}

TEST(FileSharingTest, OwnerViewPathsAndDriveId) {
  FileSharing l;
  l.type = "public";
  // There is no resource path yet, so the view can be built without a creator.
  EXPECT_EQ(Json(l.ToBrief())["driveId"], "");
  EXPECT_TRUE(Json(l.ToBrief())["createdBy"].is_null());
  l.storage_profile_id = Uuid::NewRandom();
  EXPECT_EQ(l.DriveID(), l.storage_profile_id.String());
  // Both ids are now set, and the shared drive's id must replace the profile's.
  l.shared_drive_id = Uuid::NewRandom();
  EXPECT_EQ(l.DriveID(), l.shared_drive_id.String());

  l.shared_drive = std::make_shared<SharedDrive>();
  l.shared_drive->name = "team";
  l.resource_path = "/docs/a.txt";
  EXPECT_EQ(Json(l.ToBrief())["path"], "/shared/team/docs/a.txt");

  FileSharing mine;
  mine.resource_path = "/photos";
  // With no shared drive the link counts as personal, and its path cannot be built without the
  // creator's user name.
  EXPECT_THROW(mine.ToBrief(), vask::errors::Error);  // creator not loaded
  mine.created_by_user = std::make_shared<User>();
  mine.created_by_user->username = "ann";
  mine.created_by_user->first_name = "Ann";
  auto v = Json(mine.ToBrief());
  EXPECT_EQ(v["path"], "/mydrive/photos");
  EXPECT_EQ(v["createdBy"]["firstName"], "Ann");
  EXPECT_EQ(v["createdBy"]["username"], "ann");
}


// The view names the item by its place in its drive, the same on every
// pool: no pool is looked up for it.
TEST(FileSharingTest, OwnerViewPathLooksUpNoPool) {
  FileSharing team;
  team.shared_drive = std::make_shared<SharedDrive>();
  team.shared_drive->name = "team";
  team.resource_path = "/docs/a.txt";
  FileSharing mine;
  mine.created_by_user = std::make_shared<User>();
  mine.created_by_user->username = "ann";
  mine.resource_path = "/photos";
  std::string team_path, my_path;
  EXPECT_NO_THROW(team_path = Json(team.ToBrief())["path"]);
  EXPECT_NO_THROW(my_path = Json(mine.ToBrief())["path"]);
  // A path that climbs out of the drive must make the whole view fail, not produce a path into
  // another drive.
  team.resource_path = "../other/a.txt";
  EXPECT_THROW(team.ToBrief(), vask::errors::Error) << "a path that leaves its drive";
  EXPECT_EQ(team_path, "/shared/team/docs/a.txt");
  EXPECT_EQ(my_path, "/mydrive/photos");
}

// The same resource is shown, then hidden, with only the lock flag changed between the two checks.
TEST(FileSharingTest, LockedDriveHidesResource) {
  FileSharingWithResource w;
  w.file_sharing = std::make_shared<FileSharing>();
  w.resource = std::make_shared<Resource>();
  EXPECT_FALSE(Json(w.ToBrief())["resource"].is_null());
  w.file_sharing->drive_locked = true;
  EXPECT_TRUE(Json(w.ToBrief())["resource"].is_null());
}

TEST(FileSharingTest, ArchiveStatus) {
  FileSharingArchiveStatus s;
  // Compares the raw text, which also fixes the key order: progress comes before ready although
  // the view lists them the other way round.
  EXPECT_EQ(vask::meta::Marshal(s.ToBrief()), R"({"progress":null,"ready":false})");
  // The eta goes in as nanoseconds and comes out as seconds, so 2'000'000'000 reads as 2.0.
  s.progress = FileSharingArchiveProgress{{2'000'000'000}, 1.5, 0.25};
  EXPECT_EQ(Json(s.ToBrief())["progress"]["eta"], 2.0);
}

}  // namespace
}  // namespace sundrel::model
