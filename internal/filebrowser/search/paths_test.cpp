/*
 * Checks how search locations and API URL paths become lists of folders, and which lookup failures
 * are thrown and which just cost a drive its place in the list. The first fixture gives Paths an
 * in-memory drive list whose lookups fail on demand and fixed service folders below /srv1, so that
 * the expected folders are plain constants. Table tests set the failures for a row, build a user
 * with the wanted profile and compare either the folders, order included, or the error text. The
 * second fixture runs Paths on the real drive registry over a migrated database, where role rows
 * decide which drives a user has.
 */
#include "internal/filebrowser/search/paths.h"

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "internal/model/drivepath/path.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filebrowser::search {
namespace {

using Strings = std::vector<std::string>;
using Type = SearchLocationType;

// The registry as the locations see it, with failures on demand.
struct FakeDrives : DriveQuerier {
  // The order of this list carries through to the results: "team" stands before "art" here, so the
  // expected lists name them in that order.
  std::vector<drives::Drive> drives;
  // Stays in force until it is assigned again, so a test that wants working lookups after a
  // failure has to set it back to empty.
  std::set<std::string> fail;  // "isolated", "by-ids", "user"

  bool IsSharedDriveNFSIsolated(const std::string& name) override {
    if (fail.count("isolated")) throw vask::errors::Internal("isolation lookup down");
    // The personal drive is skipped by type, so a shared drive is never judged by the flag of
    // another kind of drive with the same name.
    for (const auto& d : drives) {
      if (d.IsSharedDrive() && d.name == name) return d.nfs_isolated;
    }
    // An unknown name counts as not isolated. The row with the name "../x" therefore passes this
    // lookup, and its "invalid" error has to come from elsewhere.
    return false;
  }
  std::vector<drives::Drive> ListDrivesByIDs(const std::vector<std::string>& ids) override {
    if (fail.count("by-ids")) throw vask::errors::Internal("drive lookup down");
    std::vector<drives::Drive> out;
    for (const auto& d : drives) {
      // Unknown ids are dropped without an error, which is how the id "nope" ends in an empty
      // folder list. The result follows the order of the drive list, not that of the ids.
      if (std::find(ids.begin(), ids.end(), d.id) != ids.end()) out.push_back(d);
    }
    return out;
  }
  // Ignores the user and hands out the whole list, personal and isolated drives included. Sorting
  // them by type and leaving out the isolated one is thus left to Paths, which is what the tests
  // want to see.
  std::vector<drives::Drive> ListUserDrives(const std::string&) override {
    if (fail.count("user")) throw vask::errors::Internal("user drives down");
    return drives;
  }
};

// The volume matters for USB drives: the expected folder is "/usbvolume/" followed by it, so
// "VOL-1" gives /usbvolume/VOL-1.
drives::Drive MakeDrive(std::string id, std::string_view type, std::string name, std::string volume,
                        bool isolated = false) {
  drives::Drive d;
  d.id = std::move(id);
  d.type = std::string(type);
  d.name = std::move(name);
  d.volume_uuid = std::move(volume);
  d.nfs_isolated = isolated;
  return d;
}

// The three states lead to different results: an enabled profile gives the personal folders too, a
// disabled one leaves these out but keeps shared and USB drives, and no profile makes the requests
// that depend on one fail.
enum class Profile { kEnabled, kDisabled, kNone };

model::User MakeUser(Profile p) {
  model::User u;
  // A random id is enough, since FakeDrives does not look at the user id.
  u.basic.id = model::Uuid::NewRandom();
  // Has to agree with the "ann" in kMine and kMyTrash, as the personal folders are named after the
  // user.
  u.username = "ann";
  // For kNone the policy pointer stays null, which is the "no applied policy" case. A disabled
  // profile is a policy that exists with enable set to false.
  if (p != Profile::kNone) {
    u.applied_policy = std::make_shared<model::Policy>();
    u.applied_policy->enable = p == Profile::kEnabled;
    u.applied_policy->quota = 5;
  }
  return u;
}

class SearchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // paths_ is already built at this point but holds a reference to service_paths_, so it sees
    // the helper put in here.
    service_paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths("/srv1"),
        [] { return std::string("p1"); }));
    // "art" comes after the isolated, personal and USB drives on purpose of the check: a result of
    // team and art shows that the filter goes on past the drives it leaves out and keeps the order
    // of the rest.
    fake_->drives = {MakeDrive("team-id", drives::kDriveTypeShared, "team", "p1"),
                     MakeDrive("iso-id", drives::kDriveTypeShared, "iso", "p1", true),
                     MakeDrive("ann-id", drives::kDriveTypePersonal, "ann", "p1"),
                     MakeDrive("usb-id", drives::kDriveTypeUSB, "stick", "VOL-1"),
                     MakeDrive("art-id", drives::kDriveTypeShared, "art", "p1")};
  }

  zdpath::ServicePaths service_paths_;
  // Shared with paths_, so a test can change the drives or the failures between two calls without
  // building Paths again.
  std::shared_ptr<FakeDrives> fake_ = std::make_shared<FakeDrives>();
  vask::logger::testing::LogCapture log_;
  // Must stay the last member: members are initialised in the order of declaration, and this one
  // takes the three above it.
  Paths paths_{service_paths_, log_.Logger(), fake_};
};

// Personal and shared drives have their data in .data and their trash in .trashcan beside it. The
// USB drive has a single folder, and no trash folder is expected for it.
constexpr const char* kMine = "/srv1/homes/ann/.data";
constexpr const char* kMyTrash = "/srv1/homes/ann/.trashcan";
constexpr const char* kTeam = "/srv1/team/.data";
constexpr const char* kTeamTrash = "/srv1/team/.trashcan";
constexpr const char* kArt = "/srv1/art/.data";
constexpr const char* kArtTrash = "/srv1/art/.trashcan";
constexpr const char* kUSB = "/usbvolume/VOL-1";

// The same failure can weigh differently by location. With "by-ids" failing, kAnywhere still gives
// its six personal and shared folders, while kUSBDrives throws because nothing else is left to
// search. A path cannot leave its drive: "../../../etc" in the personal drive gives
// /srv1/homes/ann/.data/etc.
TEST_F(SearchPathsTest, GetByLocation) {
  struct Case {
    std::string name;
    SearchLocation loc;
    Profile profile;
    std::set<std::string> fail;
    // Compared in order, and unused when an error is expected. An empty list with an empty error
    // text means that the call has to succeed and find nothing to search, as for an isolated
    // drive.
    Strings folders;
    std::string error;  // what the thrown error says
  } cases[] = {
      {"anywhere", {Type::kAnywhere}, Profile::kEnabled, {},
       {kMine, kMyTrash, kTeam, kArt, kTeamTrash, kArtTrash, kUSB}, ""},
      {"anywhere, disabled profile", {Type::kAnywhere}, Profile::kDisabled, {},
       {kTeam, kArt, kTeamTrash, kArtTrash, kUSB}, ""},
      {"anywhere, no profile", {Type::kAnywhere}, Profile::kNone, {}, {}, "no applied policy"},
      {"anywhere, drives down", {Type::kAnywhere}, Profile::kEnabled, {"user"}, {}, "user drives down"},
      {"anywhere, usb lookup down", {Type::kAnywhere}, Profile::kEnabled, {"by-ids"},
       {kMine, kMyTrash, kTeam, kArt, kTeamTrash, kArtTrash}, ""},
      {"mydrive", {Type::kMyDrive, "", "", "/docs"}, Profile::kEnabled, {}, {std::string(kMine) + "/docs"}, ""},
      {"mydrive cannot climb", {Type::kMyDrive, "", "", "../../../etc"}, Profile::kEnabled, {},
       {std::string(kMine) + "/etc"}, ""},
      {"mydrive trash", {Type::kMyDrive, "", "", "/docs", true}, Profile::kEnabled, {}, {kMyTrash}, ""},
      {"mydrive, disabled profile", {Type::kMyDrive, "", "", "/docs"}, Profile::kDisabled, {}, {}, ""},
      {"mydrive, no profile", {Type::kMyDrive}, Profile::kNone, {}, {}, "no applied policy"},
      {"shared", {Type::kShared, "team", "", "/x"}, Profile::kNone, {}, {std::string(kTeam) + "/x"}, ""},
      {"shared trash", {Type::kShared, "team", "", "/x", true}, Profile::kNone, {},
       {std::string(kTeamTrash) + "/x"}, ""},
      {"shared, isolated drive", {Type::kShared, "iso", "", "/x"}, Profile::kEnabled, {}, {}, ""},
      {"shared, no name", {Type::kShared, "", "", "/x"}, Profile::kEnabled, {}, {},
       "missing drive name for shared drive search"},
      {"shared, lookup down", {Type::kShared, "team"}, Profile::kEnabled, {"isolated"}, {}, "isolation lookup down"},
      {"shared, bad name", {Type::kShared, "../x"}, Profile::kEnabled, {}, {}, "invalid"},
      {"usb", {Type::kUSBDrives, "", "usb-id", "/p"}, Profile::kNone, {}, {std::string(kUSB) + "/p"}, ""},
      {"usb, unknown id", {Type::kUSBDrives, "", "nope", "/p"}, Profile::kEnabled, {}, {}, ""},
      {"usb, no id", {Type::kUSBDrives, "", "", "/p"}, Profile::kEnabled, {}, {},
       "missing drive ID for USB drive search"},
      {"usb, lookup down", {Type::kUSBDrives, "", "usb-id"}, Profile::kEnabled, {"by-ids"}, {}, "drive lookup down"},
      {"all-shared", {Type::kAllShared}, Profile::kNone, {}, {kTeam, kArt}, ""},
      {"all-shared trash", {Type::kAllShared, "", "", "", true}, Profile::kNone, {}, {kTeamTrash, kArtTrash}, ""},
      {"all-shared, drives down", {Type::kAllShared}, Profile::kEnabled, {"user"}, {}, "user drives down"},
      {"all-usb", {Type::kAllUSB}, Profile::kNone, {}, {kUSB}, ""},
      {"all-trash", {Type::kAllTrash}, Profile::kEnabled, {}, {kMyTrash, kTeamTrash, kArtTrash}, ""},
      {"all-trash, disabled profile", {Type::kAllTrash}, Profile::kDisabled, {}, {kTeamTrash, kArtTrash}, ""},
      {"all-trash, no profile", {Type::kAllTrash}, Profile::kNone, {}, {}, "no applied policy"},
      {"type 9", {static_cast<Type>(9)}, Profile::kEnabled, {}, {}, "unsupported location type: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the failures of the row before; the fake is the same for the whole table.
    fake_->fail = c.fail;
    const model::User user = MakeUser(c.profile);
    if (c.error.empty()) {
      EXPECT_EQ(paths_.GetByLocation(c.loc, user), c.folders);
      continue;
    }
    // Written out instead of EXPECT_THROW because the text is checked too. The failure after the
    // call catches a call that returns normally.
    try {
      paths_.GetByLocation(c.loc, user);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      // Looks for a part of the message, so that a row can name just the telling word, such as
      // "invalid".
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(SearchPathsTest, LogsWhatItLeavesOut) {
  // Listing the user's drives is the first step for kAllUSB; without it there is nothing to go on,
  // so this failure is logged and also thrown.
  fake_->fail = {"user"};
  EXPECT_THROW(paths_.GetByLocation({Type::kAllUSB}, MakeUser(Profile::kEnabled)), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("get user drives failed: user drives down"));
  // One step later the same request is more lenient: the failed lookup by id is logged, and the
  // result is an empty list instead of an error.
  fake_->fail = {"by-ids"};
  EXPECT_EQ(paths_.GetByLocation({Type::kAllUSB}, MakeUser(Profile::kEnabled)), Strings{});
  EXPECT_TRUE(log_.Contains("list drives by IDs failed: drive lookup down"));
  fake_->fail = {};
  // The slash makes the folder lookup fail for this drive alone. The other shared drives have to
  // stay in the result, and the log has to name the one left out.
  fake_->drives.push_back(MakeDrive("bad-id", drives::kDriveTypeShared, "a/b", "p1"));
  EXPECT_EQ(paths_.GetByLocation({Type::kAllShared}, MakeUser(Profile::kEnabled)), (Strings{kTeam, kArt}));
  EXPECT_TRUE(log_.Contains("get shared drive path by name(a/b) failed: "));
}

// The enum has int as its fixed underlying type, so casting 7 or -1 to it is well defined and
// gives a value without a name, which must read "unknown".
TEST_F(SearchPathsTest, LocationTypeTexts) {
  const std::pair<int, std::string> cases[] = {{0, "anywhere"},   {1, "mydrive"}, {2, "shared"},
                                               {3, "usb-drives"}, {4, "all-shared"}, {5, "all-usb"},
                                               {6, "all-trash"},  {7, "unknown"},    {-1, "unknown"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(SearchLocationTypeString(static_cast<Type>(v)), text);
}

// The first four rows name one drive and pass no user, while the lists need a user with a profile.
// This is stricter than GetByLocation: a user without a profile gets the folders for kAllShared
// there, but "/shared" here throws "no applied policy".
TEST_F(SearchPathsTest, GetOfAURLPath) {
  struct Case {
    std::string url;
    std::optional<Profile> user;  // none: no user given
    Strings folders;
    std::string error;
  } cases[] = {
      {"/mydrive/docs", std::nullopt, {std::string(kMine) + "/docs"}, ""},
      {"/shared/team/x", std::nullopt, {std::string(kTeam) + "/x"}, ""},
      {"/trash/mydrive/y", std::nullopt, {std::string(kMyTrash) + "/y"}, ""},
      {"/trash/shared/team/y", std::nullopt, {std::string(kTeamTrash) + "/y"}, ""},
      {"/", std::nullopt, {}, "empty user"},
      {"/", Profile::kNone, {}, "no applied policy"},
      {"/shared", Profile::kNone, {}, "no applied policy"},
      {"/", Profile::kEnabled, {kMine, kMyTrash, kTeam, kArt, kTeamTrash, kArtTrash, kUSB}, ""},
      {"/", Profile::kDisabled, {kTeam, kArt, kTeamTrash, kArtTrash, kUSB}, ""},
      {"/shared", Profile::kDisabled, {kTeam, kArt}, ""},
      {"/usb", Profile::kDisabled, {kUSB}, ""},
      {"/trash", Profile::kEnabled, {kMyTrash, kTeamTrash, kArtTrash}, ""},
      {"/trash", Profile::kDisabled, {kTeamTrash, kArtTrash}, ""},
      {"/trash/shared", Profile::kEnabled, {kTeamTrash, kArtTrash}, ""},
      {"/trash/users", Profile::kEnabled, {}, ""},
      {"/snapshot/mydrive", Profile::kEnabled, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The helper gets the user name by itself, which is why "/mydrive/docs" resolves to ann's
    // folder even in the row without a user.
    model::drivepath::PathHelper h = model::drivepath::NewPathHelper(service_paths_, "/volume1/.srv/.sundrel", "ann", c.url);
    std::optional<model::User> user;
    if (c.user) user = MakeUser(*c.user);
    if (c.error.empty()) {
      // No user in the row becomes a null pointer; otherwise the pointer refers to the optional's
      // own value, which lives until the end of this pass.
      EXPECT_EQ(paths_.Get(h, user ? &*user : nullptr), c.folders);
      continue;
    }
    try {
      paths_.Get(h, user ? &*user : nullptr);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      // Compares the whole message here, unlike the GetByLocation table.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The drive registry on a real database: assignments, isolation and USB
// drives as the locations meet them.
class SearchPathsRegistryTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp just returns from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    service_paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths("/srv1"),
        [] { return std::string("p1"); }));
  }

  // Stores the drive first, since the role row refers to its id. The role row is what assigns the
  // drive to the member.
  model::SharedDrive AddDrive(const std::string& name, bool isolated, const model::User& member) {
    model::SharedDrive d;
    d.name = name;
    d.settings = {1, "p1"};
    d.nfs_isolated = isolated;
    model::CreateSharedDrive(db(), d);
    model::SharedDrivesUsersRoles r{d.basic.id, member.basic.id, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), r);
    return d;
  }

  zdpath::ServicePaths service_paths_;
};

// Ann is assigned "team" and the isolated "iso", bob has "bobs". Her shared list must come down to
// "team": isolation removes one drive, the missing assignment the other.
TEST_F(SearchPathsRegistryTest, LeavesOutIsolatedAndUnassignedDrives) {
  model::User ann;
  ann.username = "ann";
  model::CreateUser(db(), ann);
  model::User bob;
  bob.username = "bob";
  model::CreateUser(db(), bob);
  AddDrive("team", false, ann);
  AddDrive("iso", true, ann);
  AddDrive("bobs", false, bob);
  model::SharedDrive usb;
  // The id is derived from the volume UUID, so the USB drive's row is stored under the id that
  // belongs to "VOL-1".
  usb.basic.id = drives::USBVolumeUUIDToDriveID("VOL-1");
  usb.type.value = "usb";
  usb.name = "stick";
  usb.usb = model::DriveUSBInfo{"S", "VOL-1", "exfat", 1, "rw"};
  model::CreateSharedDrive(db(), usb);
  // Assigns the stick to ann; the kAnywhere check below expects its folder among hers.
  model::SharedDrivesUsersRoles ur{usb.basic.id, ann.basic.id, model::RoleViewerID};
  model::CreateSharedDrivesUsersRoles(db(), ur);

  vask::logger::testing::LogCapture log;
  Paths paths(service_paths_, log.Logger(), NewRegistryDriveQuerier(std::make_shared<drives::Drives>(handle())));
  ann.applied_policy = std::make_shared<model::Policy>();
  // A disabled profile keeps the personal folders out, so kAnywhere comes down to the data and
  // trash of "team" and the USB folder.
  ann.applied_policy->enable = false;
  EXPECT_EQ(paths.GetByLocation({Type::kAllShared}, ann), (Strings{kTeam}));
  EXPECT_EQ(paths.GetByLocation({Type::kShared, "iso", "", "/"}, ann), Strings{});
  EXPECT_EQ(paths.GetByLocation({Type::kShared, "team", "", "/a"}, ann), (Strings{std::string(kTeam) + "/a"}));
  EXPECT_EQ(paths.GetByLocation({Type::kAnywhere}, ann), (Strings{kTeam, kTeamTrash, kUSB}));
  EXPECT_EQ(paths.GetByLocation({Type::kUSBDrives, "", usb.basic.id.String(), "/p"}, ann),
            (Strings{std::string(kUSB) + "/p"}));
  // Text that is no drive id at all must be treated as an unknown id, giving an empty list and no
  // error. The check after it shows that the stored drives are still there.
  EXPECT_EQ(paths.GetByLocation({Type::kUSBDrives, "", "'; DROP TABLE shared_drives; --", "/p"}, ann), Strings{});
  EXPECT_EQ(paths.GetByLocation({Type::kAllShared}, ann), (Strings{kTeam}));
}

}  // namespace
}  // namespace sundrel::filebrowser::search
