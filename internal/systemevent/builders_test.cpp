/*
 * Checks the event builders by calling them on a fixed set of records and comparing the type name
 * and the complete parameter map of each result. Most tests write rows of Case, with the builder
 * call inside the row, and hand them to ExpectCases, which unwraps the parameters through ParamsOf
 * before comparing. The records live in the fixture, and gtest constructs a new fixture for each
 * test, so a change made in one test can't reach another. Event timestamps are not part of that
 * comparison and have a test of their own.
 */
#include "internal/systemevent/builders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "internal/model/drivepath/path.h"
#include "internal/systemevent/texts.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::systemevent {
namespace {

using model::SysEventDataParam;
using model::SysEventDataTextID;
using Params = std::map<std::string, SysEventDataParam>;

// Each id repeats a single digit, so a failure message shows at once which record an id came from.
// The values must stay distinct: with two equal ids, a builder that mixed up admin and user could
// still pass.
constexpr std::string_view kAdminID = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kUserID = "22222222-2222-2222-2222-222222222222";
constexpr std::string_view kDriveID = "33333333-3333-3333-3333-333333333333";
constexpr std::string_view kTaskID = "44444444-4444-4444-4444-444444444444";
constexpr std::string_view kLinkID = "55555555-5555-5555-5555-555555555555";
constexpr std::string_view kGroupID = "66666666-6666-6666-6666-666666666666";
constexpr std::string_view kOtherID = "77777777-7777-7777-7777-777777777777";

// Builds an expected parameter in the field order id, text, type, entries. The defaults stand for
// an untyped parameter without a joined list, and since rows compare whole parameters, leaving out
// an argument asserts that the field is empty.
SysEventDataParam P(std::string_view id, std::string_view text, std::string_view type = "",
                    std::vector<SysEventDataTextID> items = {}) {
  return {std::string(id), std::string(text), std::string(type), std::move(items)};
}
// Expects a parameter that is text and nothing else. An id or a type set by the builder makes the
// comparison fail, so use P wherever the event should point at a record.
SysEventDataParam T(std::string_view text) { return P("", text); }
// One entry of a joined list, in the order id, text, type. Separators are entries too and have an
// empty id.
SysEventDataTextID E(std::string_view id, std::string_view text, std::string_view type = "") {
  return {std::string(id), std::string(text), std::string(type)};
}
// Separators typed "plain", used by the lists of drives, tasks and host names and by three disks.
// They sit between the items, so n items give 2n-1 entries: three drives give Alpha, this comma,
// Bravo, the ", and " entry, Charlie, which makes five.
const SysEventDataTextID kComma = E("", ", ", "plain");
const SysEventDataTextID kCommaAnd = E("", ", and ", "plain");
// Used where exactly two disks are joined. It differs from the ", and " entry in both its text and
// its empty type, so the two can't be swapped in an expected list.
const SysEventDataTextID kAnd = E("", " and ");

// Makes a user with just the fields the builders' texts depend on here. The id has to be a
// well-formed UUID string, while the last name may be empty, as in the host admin row.
model::NosUser NosUser(std::string_view id, std::string first, std::string last) {
  model::NosUser u;
  u.id = model::Uuid::MustParse(id);
  u.first_name = std::move(first);
  u.last_name = std::move(last);
  return u;
}

// Builds the instant from calendar days since the epoch, so the result is UTC whatever zone the
// machine uses. Utc(2024, 3, 5, 13, 7) is 13:07 UTC on 5 March 2024.
model::Time Utc(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  return model::Time{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi}};
}

// The records the builders read, filled once.
struct Records {
  model::NosUser admin = NosUser(kAdminID, "Ann", "Admin");
  model::NosUser user = NosUser(kUserID, "Bob", "User");
  model::SharedDrive drive;
  // Shares its id with the drive above and differs in name: "archive" starts with a vowel and
  // makes the snapshot article "an", where "Team" gives "a".
  model::SharedDrive drive_with_vowel;
  model::RemoteBackupTask task;
  std::vector<model::Snapshot> snapshots;
  // Has the creation time of the first listed snapshot but no name, so its label has to come from
  // the time.
  model::Snapshot unnamed;
  // The three cover each way a drive gets its type: a path under /shared gives "sharedDrive", one
  // under /mydrive gives "personalDrive", and no path gives an empty type.
  model::EncryptionDrive alpha, bravo, charlie;
  // pool_zero is given an id but no number, so it stands for the pool whose text is "Storage Pool"
  // without a number.
  storage::Pool pool, pool_zero;
  // The second value becomes the id of the disk in an event. For the expansion disk the id stays
  // "exp-1-3" while the text is "HDD 3", so id and text must be checked separately.
  storage::DiskName hdd1{"HDD", "1", "main", 0}, hdd2{"HDD", "2", "main", 0}, hdd3{"HDD", "exp-1-3", "expansion", 1};

  Records() {
    drive.basic.id = model::Uuid::MustParse(kDriveID);
    drive.name = "Team";
    // The copy has to come after the id and name of the first drive are set, since it takes the id
    // from there and then replaces the name.
    drive_with_vowel = drive;
    drive_with_vowel.name = "archive";
    task.basic.id = model::Uuid::MustParse(kTaskID);
    task.name = "Nightly";
    task.remote.type = "rsync";
    task.remote.ip = "10.0.0.9";
    // The two snapshots differ in both time and name, so a builder that read the second instead of
    // the first would give "daily" or a time one day later and fail.
    model::Snapshot first, second;
    first.basic.created_at = Utc(2024, 3, 5, 13, 7);
    first.name = "weekly";
    second.basic.created_at = Utc(2024, 3, 6, 13, 7);
    second.name = "daily";
    snapshots = {first, second};
    unnamed.basic.created_at = Utc(2024, 3, 5, 13, 7);
    constexpr const char* kRoot = "/volume1/.srv/.sundrel";
    const zdpath::ServicePaths paths;
    // The path, not the display name, decides the type expected for a drive. The id of this one
    // equals the id of the "Team" drive, which does no harm because no row uses both.
    alpha = {model::Uuid::MustParse(kDriveID), model::drivepath::NewPathHelper(paths, kRoot, "", "/shared/Alpha"), "Alpha",
             {}};
    bravo = {model::Uuid::MustParse(kOtherID), model::drivepath::NewPathHelper(paths, kRoot, "bob", "/mydrive/x"), "Bravo",
             {}};
    // The missing path is the point of this record: the builder must cope with it and leave the
    // type empty. Giving it a path would remove that coverage.
    charlie = {model::Uuid::MustParse(kUserID), std::nullopt, "Charlie", {}};
    pool.number = 2;
    pool.id = "pool-2";
    pool_zero.id = "pool-0";
  }
};

// Unwraps the optional parameters so that expected maps can hold plain values. An unset parameter
// should be absent from the event, so a key that is present without a value is reported as a
// failure; it is then skipped, and the other keys can still be compared.
Params ParamsOf(const model::SysEvent& event) {
  Params out;
  for (const auto& [key, param] : event.data.params) {
    EXPECT_TRUE(param.has_value()) << key;
    if (param) out.emplace(key, *param);
  }
  return out;
}

// One row of a table. The builder runs while the row is being made, so the result is already fixed
// when the comparison starts. An empty want map asserts that the event has no parameters at all.
struct Case {
  std::string name;
  model::SysEvent got;
  std::string want_type;
  Params want;
};

// Compares every row even after a failure, because it uses EXPECT and not ASSERT. The trace puts
// the row's name into each failure message, which is how a failing row is found in a long table.
void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.type, c.want_type);
    const Params got = ParamsOf(c.got);
    // This comparison is the strict one: it fails on a missing key, a differing value and also on
    // a key the row doesn't list. The loop below it walks the expected keys to say what went
    // wrong, so an unexpected extra key shows up here alone.
    EXPECT_EQ(got, c.want);
    for (const auto& [key, param] : c.want) {
      if (!got.contains(key)) {
        ADD_FAILURE() << "missing key " << key;
      } else if (!(got.at(key) == param)) {
        // Prints the number of entries rather than the entries, so when id, text and type all look
        // right, the difference lies in the joined list.
        ADD_FAILURE() << key << ": got {" << got.at(key).id << ", " << got.at(key).text << ", " << got.at(key).type
                      << "} with " << got.at(key).sub_text_ids.size() << " entries";
      }
    }
  }
}

class BuildersTest : public ::testing::Test {
 protected:
  // Rows pass these records to the builders; the constants below are the matching expected
  // parameters. Renaming a record in Records means changing the text here as well.
  Records r;
  // The text is first name, one space and last name. Rows use this constant wherever the admin is
  // named, except for the host admin, whose text replaces the name and whose id is left empty.
  const SysEventDataParam admin_ref = P(kAdminID, "Ann Admin");
  const SysEventDataParam user_ref = P(kUserID, "Bob User");
  const SysEventDataParam drive_ref = P(kDriveID, "Team");
  const SysEventDataParam task_ref = P(kTaskID, "Nightly");
  const SysEventDataParam learn_more = T("Learn More");
};

// Covers how the optional limit drives both the type name and the quota. Admin events show the
// quota for some types only, for instance not for deletion or deactivation, while user events show
// it for every type once a limit is given.
TEST_F(BuildersTest, UserAndAdminTypesSwitchWithTheLimit) {
  const std::string same = "the same size as the console";
  // No limit and a limit of 0 are different inputs. "userAdded" with no limit keeps its name and
  // has no quota; with 0 it becomes "userAddedWithPersonalDrive" and the quota reads "the same
  // size as the console".
  const auto no_limit = std::nullopt;
  // Quotas count in thousands: 2 gives "2 GB", 1000 gives "1 TB" and 1500 gives "1.50 TB". The
  // huge row, 9.3 trillion GB, is about 9.3e21 bytes, more than 64 bits hold, yet must read
  // "9300000000 TB". The row that passes a name already ending in "WithPersonalDrive" checks that
  // the suffix isn't added twice, and the host admin row that the nil id wins over the name
  // "Root".
  ExpectCases({
      {"admin added with limit", GenAdminSysEvent("adminAdded", 10, r.admin), "adminAddedWithPersonalDrive",
       {{"admin", admin_ref}, {"quota", T("10 GB")}}},
      {"admin added without limit", GenAdminSysEvent("adminAdded", no_limit, r.admin), "adminAdded",
       {{"admin", admin_ref}}},
      {"admin deleted with limit", GenAdminSysEvent("adminDeleted", 10, r.admin), "adminDeletedWithPersonalDrive",
       {{"admin", admin_ref}}},
      {"admin deleted without limit", GenAdminSysEvent("adminDeleted", no_limit, r.admin), "adminDeleted",
       {{"admin", admin_ref}}},
      {"admin activated", GenAdminSysEvent("adminActivatedWithPersonalDrive", 0, r.admin),
       "adminActivatedWithPersonalDrive", {{"admin", admin_ref}, {"quota", T(same)}}},
      {"admin deactivated", GenAdminSysEvent("adminDeactivatedWithPersonalDrive", 5, r.admin),
       "adminDeactivatedWithPersonalDrive", {{"admin", admin_ref}}},
      {"admin other type", GenAdminSysEvent("noSuchType", 5, r.admin), "noSuchType", {{"admin", admin_ref}}},
      {"user added limit 0", GenUserSysEvent("userAdded", 0, r.admin, r.user), "userAddedWithPersonalDrive",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T(same)}}},
      {"user added negative limit", GenUserSysEvent("userAdded", -1, r.admin, r.user), "userAddedWithPersonalDrive",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T(same)}}},
      {"user added no limit", GenUserSysEvent("userAdded", no_limit, r.admin, r.user), "userAdded",
       {{"admin", admin_ref}, {"user", user_ref}}},
      {"user deleted", GenUserSysEvent("userDeleted", 1500, r.admin, r.user), "userDeletedWithPersonalDrive",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("1.50 TB")}}},
      {"user activated", GenUserSysEvent("userActivated", 1000, r.admin, r.user), "userActivatedWithPersonalDrive",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("1 TB")}}},
      {"user deactivated", GenUserSysEvent("userDeactivated", 2, r.admin, r.user),
       "userDeactivatedWithPersonalDrive", {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("2 GB")}}},
      {"reset password keeps its name", GenUserSysEvent("resetPassword", 3, r.admin, r.user), "resetPassword",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("3 GB")}}},
      {"unknown user type", GenUserSysEvent("userAddedWithPersonalDrive", 3, r.admin, r.user),
       "userAddedWithPersonalDrive", {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("3 GB")}}},
      {"host admin", GenUserSysEvent("userAdded", no_limit, NosUser(model::kNilUuid.String(), "Root", ""), r.user),
       "userAdded", {{"admin", T("Host Admin")}, {"user", user_ref}}},
      // A limit whose bytes exceed 64 bits still reads as terabytes.
      {"huge limit", GenUserSysEvent("userAdded", 9'300'000'000'000, r.admin, r.user), "userAddedWithPersonalDrive",
       {{"admin", admin_ref}, {"user", user_ref}, {"quota", T("9300000000 TB")}}},
  });
}

TEST_F(BuildersTest, PersonalAndSharedDriveParameters) {
  model::PersonalDrive personal;
  personal.storage_profile.name = "Bob's profile";
  personal.user.basic.id = model::Uuid::MustParse(kUserID);
  // No user id is set here. The row expects an empty id in the parameter, not the nil UUID written
  // out.
  model::PersonalDrive orphan;
  orphan.storage_profile.name = "Removed";
  // Role "editor" must show as "Editor" with the article "an", while "viewer" gives "Viewer" with
  // "a". The article belongs to the "added" event; the row for the deleted permission expects
  // none.
  model::UserSharedDrive editor{model::Uuid::MustParse(kDriveID), "Team", "editor", {}};
  model::UserSharedDrive viewer{model::Uuid::MustParse(kDriveID), "Team", "viewer", {}};
  // With an empty role there is no first letter to upper-case. The role and article parameters
  // must still be present, with empty texts.
  model::UserSharedDrive no_role{model::Uuid::MustParse(kDriveID), "Team", "", {}};
  model::Group group;
  group.basic.id = model::Uuid::MustParse(kGroupID);
  group.name = "Ops";
  // Watch which parameters carry the drive's id: "after" does when a shared drive is added, and
  // "before" and "after" do on a rename, but on a limit change both are plain text. The
  // transferred drive shows the name of its storage profile, not the name of its user.
  ExpectCases({
      {"my drive", GenMyDriveSysEvent("myDriveActivated", 5, r.admin, r.user), "myDriveActivated",
       {{"admin", admin_ref}, {"user", user_ref}, {"after", T("5 GB")}}},
      {"my drive limit", GenMyDriveLimitChangedSysEvent(0, 2000, r.admin, r.user), "myDriveLimitChanged",
       {{"admin", admin_ref}, {"user", user_ref}, {"before", T("the same size as the console")}, {"after", T("2 TB")}}},
      {"transferred", GenPersonalDriveTransferredSysEvent(r.admin, personal), "personalDriveTransferred",
       {{"admin", admin_ref}, {"user", P(kUserID, "Bob's profile")}}},
      {"transferred without owner", GenPersonalDriveTransferredSysEvent(r.admin, orphan), "personalDriveTransferred",
       {{"admin", admin_ref}, {"user", T("Removed")}}},
      {"shared drive", GenSharedDriveSysEvent("sharedDriveAdded", 0, r.admin, r.drive), "sharedDriveAdded",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"after", P(kDriveID, "the same size as the console")}}},
      {"renamed", GenSharedDriveRenamedSysEvent("Old", "Team", r.admin, r.drive), "sharedDriveRenamed",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"before", P(kDriveID, "Old")}, {"after", P(kDriveID, "Team")}}},
      {"shared limit", GenSharedDriveLimitChangedSysEvent(1, 3, r.admin, r.drive), "sharedDriveLimitChanged",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"before", T("1 GB")}, {"after", T("3 GB")}}},
      {"editor added", GenSharedDrivePermSysEvent(editor, "sharedDrivePermissionAdded", r.admin, r.user),
       "sharedDrivePermissionAdded",
       {{"admin", admin_ref}, {"user", user_ref}, {"sharedDrive", drive_ref}, {"role", T("Editor")},
        {"article", T("an")}}},
      {"viewer added", GenSharedDrivePermSysEvent(viewer, "sharedDrivePermissionAdded", r.admin, r.user),
       "sharedDrivePermissionAdded",
       {{"admin", admin_ref}, {"user", user_ref}, {"sharedDrive", drive_ref}, {"role", T("Viewer")},
        {"article", T("a")}}},
      {"empty role added", GenSharedDrivePermSysEvent(no_role, "sharedDrivePermissionAdded", r.admin, r.user),
       "sharedDrivePermissionAdded",
       {{"admin", admin_ref}, {"user", user_ref}, {"sharedDrive", drive_ref}, {"role", T("")}, {"article", T("")}}},
      {"editor deleted", GenSharedDrivePermSysEvent(editor, "sharedDrivePermissionDeleted", r.admin, r.user),
       "sharedDrivePermissionDeleted",
       {{"admin", admin_ref}, {"user", user_ref}, {"sharedDrive", drive_ref}, {"role", T("Editor")}}},
      {"group permission",
       GenSharedDriveUserGroupPermissionSysEvent("sharedDriveUserGroupPermissionAdded", "Viewer", r.admin, r.drive,
                                                 group),
       "sharedDriveUserGroupPermissionAdded",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"userGroup", P(kGroupID, "Ops")}, {"role", T("Viewer")}}},
  });
}

// The type decides which of admin, time, count, action and article a snapshot event carries. The
// scheduled types name no admin, and an unknown or empty type still gives the user or shared
// drive.
TEST_F(BuildersTest, SnapshotParametersByType) {
  const auto& first = r.snapshots.front();
  // Taken from the formatting function instead of spelled out, so the rows fix which snapshot's
  // time is shown and leave the format itself open.
  const std::string first_time = GetSnapshotTimestampText(first.basic.created_at);
  // Expected when the snapshot list is empty: the time is then the zero time, which prints as the
  // first day of year 1. The builder must not read the first element of an empty list.
  const SysEventDataParam zero_time = T("0001-01-01 00:00:00 +0000 UTC");
  // The length of the snapshot list as text. The types that delete several snapshots show this
  // count in place of a time.
  const SysEventDataParam two = T("2");
  const SysEventDataParam view = T("View Snapshots");
  const SysEventDataParam article_a = T("a");
  const auto& s = r.snapshots;
  // The first snapshot is named "weekly". Deleted, restored and failed restoration events of a
  // shared drive show that name, while taken events show the time even though a name exists.
  // Personal drive events show the time in both cases. The article follows the drive's name, not
  // the snapshot's.
  ExpectCases({
      {"personal deleted", GenPersonalDriveSnapshotSysEvent("personalDriveSnapshotDeleted", s, r.admin, r.user),
       "personalDriveSnapshotDeleted", {{"admin", admin_ref}, {"user", user_ref}, {"timestamp", T(first_time)}}},
      {"personal deleted, no snapshot",
       GenPersonalDriveSnapshotSysEvent("personalDriveSnapshotDeleted", {}, r.admin, r.user),
       "personalDriveSnapshotDeleted", {{"admin", admin_ref}, {"user", user_ref}, {"timestamp", zero_time}}},
      {"personal many deleted", GenPersonalDriveSnapshotSysEvent("personalDriveSnapshotsDeleted", s, r.admin, r.user),
       "personalDriveSnapshotsDeleted", {{"admin", admin_ref}, {"user", user_ref}, {"number", two}}},
      {"personal scheduled", GenPersonalDriveSnapshotSysEvent("scheduledPersonalDriveSnapshotTaken", s, r.admin, r.user),
       "scheduledPersonalDriveSnapshotTaken", {{"user", user_ref}, {"timestamp", T(first_time)}}},
      {"personal locked",
       GenPersonalDriveSnapshotSysEvent("scheduledPersonalDriveSnapshotFailedAllLocked", s, r.admin, r.user),
       "scheduledPersonalDriveSnapshotFailedAllLocked",
       {{"user", user_ref}, {"personalDrive", T("Bob User's personal drive")}}},
      {"personal full",
       GenPersonalDriveSnapshotSysEvent("scheduledPersonalDriveSnapshotFailedStorageFull", s, r.admin, r.user),
       "scheduledPersonalDriveSnapshotFailedStorageFull",
       {{"user", user_ref}, {"personalDrive", T("Bob User's personal drive")}}},
      {"personal other", GenPersonalDriveSnapshotSysEvent("noSuchType", s, r.admin, r.user), "noSuchType",
       {{"user", user_ref}}},
      {"shared taken", GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotTaken", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotTaken",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"timestamp", T(first_time)}, {"article", article_a}}},
      {"shared deleted named", GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotDeleted",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"timestamp", T("weekly")}, {"action", view},
        {"article", article_a}}},
      {"shared deleted unnamed, vowel drive",
       GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", {r.unnamed}, r.admin, r.drive_with_vowel, "Btrfs"),
       "sharedDriveSnapshotDeleted",
       {{"admin", admin_ref}, {"sharedDrive", P(kDriveID, "archive")},
        {"timestamp", T(GetSnapshotTimestampText(r.unnamed.basic.created_at))}, {"action", view},
        {"article", T("an")}}},
      {"shared restored", GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotRestored", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotRestored",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"timestamp", T("weekly")}, {"article", article_a}}},
      {"shared many deleted", GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotsDeleted", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotsDeleted",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"number", two}, {"action", view}}},
      {"shared scheduled", GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotTaken", s, r.admin, r.drive, "Btrfs"),
       "scheduledSharedDriveSnapshotTaken", {{"sharedDrive", drive_ref}, {"timestamp", T(first_time)}}},
      {"shared generation failed",
       GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotGenerationFailed", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotGenerationFailed",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"article", article_a}}},
      {"shared restoration failed",
       GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotRestorationFailed", s, r.admin, r.drive, "Btrfs"),
       "sharedDriveSnapshotRestorationFailed",
       {{"admin", admin_ref}, {"sharedDrive", drive_ref}, {"timestamp", T("weekly")}, {"article", article_a}}},
      {"shared locked",
       GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotFailedAllLocked", s, r.admin, r.drive, "Btrfs"),
       "scheduledSharedDriveSnapshotFailedAllLocked", {{"sharedDrive", drive_ref}}},
      {"shared full",
       GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotFailedStorageFull", s, r.admin, r.drive, "Btrfs"),
       "scheduledSharedDriveSnapshotFailedStorageFull", {{"sharedDrive", drive_ref}}},
      {"shared other", GenSharedDriveSnapshotSysEvent("", s, r.admin, r.drive, "Btrfs"), "", {{"sharedDrive", drive_ref}}},
  });
}

TEST_F(BuildersTest, UnnamedSnapshotOnZFSIsLabelledByMinute) {
  const auto event = GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", {r.unnamed}, r.admin, r.drive, "ZFS");
  // A missing key makes at() throw, which gtest reports as a failure of this test.
  const std::string text = event.data.params.at("timestamp")->text;
  // "2024-03-05_14-07" in the console's zone: date, underscore, hours-minutes.
  ASSERT_EQ(text.size(), 16u) << text;
  // Indexing is in bounds because the size check above ends the test on any other length. The 10
  // characters of the date fill positions 0 to 9, so the underscore is at 10, the hours at 11 and
  // 12, and the dash at 13.
  EXPECT_EQ(text[10], '_');
  EXPECT_EQ(text[13], '-');
  // The snapshot was made at 13:07 UTC on 5 March, and a zone ahead of UTC by 11 hours or more
  // shows it as 6 March. The check therefore stops before the last digit of the day and leaves the
  // hour unchecked.
  EXPECT_TRUE(text.starts_with("2024-03-0")) << text;
}

// ExpectCases doesn't look at timestamps, so the stamping is checked here. Both directions matter:
// taken events carry the creation time of the first snapshot, and the others must keep the zero
// time even when they are given snapshots.
TEST_F(BuildersTest, OnlyTakenEventsAreStampedWithTheSnapshotTime) {
  const auto created = r.snapshots.front().basic.created_at;
  // Hides the Case of the enclosing namespace inside this test, since a time is compared here and
  // not parameters.
  struct Case {
    model::SysEvent event;
    model::Time want;
  };
  const Case cases[] = {
      {GenPersonalDriveSnapshotSysEvent("scheduledPersonalDriveSnapshotTaken", r.snapshots, r.admin, r.user), created},
      {GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotTaken", r.snapshots, r.admin, r.drive, ""), created},
      {GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotTaken", r.snapshots, r.admin, r.drive, ""), created},
      {GenPersonalDriveSnapshotSysEvent("personalDriveSnapshotDeleted", r.snapshots, r.admin, r.user), model::Time{}},
      {GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", r.snapshots, r.admin, r.drive, ""), model::Time{}},
      {GenUserSysEvent("userAdded", 1, r.admin, r.user), model::Time{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.timestamp, c.want) << c.event.type;
}

TEST_F(BuildersTest, RemoteBackupParameters) {
  model::RemoteBackupTask smb = r.task;
  smb.remote.type = "smb";
  // Differs from "rsync" in case only. The type is compared exactly, so this one falls through to
  // "CIFS/SMB", as any type other than "rsync" is expected to.
  model::RemoteBackupTask rsync_upper = r.task;
  rsync_upper.remote.type = "Rsync";
  // Kept in a variable because the loops below add more rows before everything is compared at
  // once.
  std::vector<Case> cases = {
      {"created", GenRemoteBackupTaskSysEvent("remoteBackupTaskCreated", r.admin, r.task), "remoteBackupTaskCreated",
       {{"admin", admin_ref}, {"task", task_ref}}},
      {"partially successful", GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(r.task),
       "remoteBackupTaskRunPartiallySuccessful", {{"task", task_ref}, {"action", learn_more}}},
      {"drives locked", GenRemoteBackupTaskRunDrivesLockedSysEvent("remoteBackupTaskRunDrivesLocked", r.task),
       "remoteBackupTaskRunDrivesLocked",
       {{"task", task_ref}, {"action", T("Verify permission")}, {"second_action", learn_more}}},
      {"source inaccessible", GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(r.task),
       "remoteBackupTaskRunRsyncSrcServerInaccessible",
       {{"task", task_ref}, {"action", learn_more}, {"source_server", T("10.0.0.9")}}},
      {"credentials rsync", GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(r.task),
       "remoteBackupTaskRunInvalidServerCredentials",
       {{"task", task_ref}, {"action", learn_more}, {"server_type", T("Rsync")}}},
      {"credentials smb", GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(smb),
       "remoteBackupTaskRunInvalidServerCredentials",
       {{"task", task_ref}, {"action", learn_more}, {"server_type", T("CIFS/SMB")}}},
      {"credentials type compared exactly", GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(rsync_upper),
       "remoteBackupTaskRunInvalidServerCredentials",
       {{"task", task_ref}, {"action", learn_more}, {"server_type", T("CIFS/SMB")}}},
      {"rename failed", GenRemoteBackupTaskDstDirRenameFailedSysEvent(r.task), "remoteBackupTaskDstDirRenameFailed",
       {{"task", task_ref}, {"action", learn_more}}},
      {"conflict", GenRemoteBackupTaskDstDirConflictDetectedSysEvent(r.task), "remoteBackupTaskDstDirConflictDetected",
       {{"task", task_ref}, {"action", learn_more}}},
      {"rename skipped", GenRemoteBackupTaskDstDirRenameSkippedSysEvent(r.task), "remoteBackupTaskDstDirRenameSkipped",
       {{"task", task_ref}, {"action", learn_more}}},
  };
  // Types that must carry "Learn More", passed through with their names unchanged. Drives locked
  // gets it as "action" here, whereas its own builder puts "Verify permission" there and moves
  // "Learn More" to "second_action". The successful rename is listed too, and its name has no
  // "Task" after "remoteBackup"; keep that spelling.
  for (const char* type :
       {"remoteBackupTaskRunFailed", "remoteBackupTaskRunAuthFailed", "remoteBackupTaskRunConnFailed",
        "remoteBackupTaskRunDstNotFound", "remoteBackupTaskRunSrcNotFound", "remoteBackupTaskRunMultiErrors",
        "remoteBackupTaskRunDrivesLocked", "remoteBackupDstDirRenameSucceeded", "remoteBackupTaskRunDstStorageFull",
        "remoteBackupTaskDstDirRenameFailed", "remoteBackupTaskRunB2LimitExceeded",
        "remoteBackupTaskDstDirRenameSkipped", "remoteBackupTaskRunRateLimitExceeded",
        "remoteBackupTaskDstDirConflictDetected", "remoteBackupTaskRunRemoteAccessDisabled",
        "remoteBackupTaskRunInvalidCloudCredentials"}) {
    cases.push_back({type, GenRemoteBackupTaskRunSysEvent(type, r.task), type, {{"task", task_ref}, {"action", learn_more}}});
  }
  // Types that must have no action. A lower-case "failed", a trailing space and an empty string
  // show that names are matched exactly. "remoteBackupTaskRunPartiallySuccessful" is here because
  // this general builder adds no action to it, while its dedicated builder does.
  for (const char* type : {"remoteBackupTaskRunSucceeded", "remoteBackupTaskRunPartiallySuccessful",
                           "remoteBackupTaskRunfailed", "", "remoteBackupTaskRunFailed "}) {
    cases.push_back({std::string("no action: ") + type, GenRemoteBackupTaskRunSysEvent(type, r.task), type,
                     {{"task", task_ref}}});
  }
  ExpectCases(cases);
}

// The number of items picks the key: one drive goes under "drive", any other count under "drives",
// and tasks follow the same pattern. The type name isn't derived from the count, so the caller has
// to pass the matching one.
TEST_F(BuildersTest, EncryptionParametersAndJoinedLists) {
  // Entries of a joined list repeat the id, text and type that the drive would have as a single
  // parameter. The surrounding parameter has neither id nor type.
  const SysEventDataTextID a = E(kDriveID, "Alpha", "sharedDrive");
  const SysEventDataTextID b = E(kOtherID, "Bravo", "personalDrive");
  const SysEventDataTextID c = E(kUserID, "Charlie");
  const SysEventDataTextID t1 = E("t1", "Mail", "m365Task");
  const SysEventDataTextID t2 = E("t2", "Files", "m365Task");
  // An empty list still gives the plural key, with empty text and no entries. Two drives read
  // "Alpha, and Bravo", with the comma. The size is shown as passed in. The action text is "verify
  // permission" in lower case here, unlike the capitalised one of the remote backup event, and
  // both have to stay as they are.
  ExpectCases({
      {"one drive", GenDriveEncryptionSysEvent("driveEncrypted", {r.alpha}, r.admin), "driveEncrypted",
       {{"admin", admin_ref}, {"drive", P(kDriveID, "Alpha", "sharedDrive")}}},
      {"one drive without path", GenDriveEncryptionSysEvent("driveDecrypted", {r.charlie}, r.admin), "driveDecrypted",
       {{"admin", admin_ref}, {"drive", P(kUserID, "Charlie")}}},
      {"no drive", GenDriveEncryptionSysEvent("drivesEncrypted", {}, r.admin), "drivesEncrypted",
       {{"admin", admin_ref}, {"drives", T("")}}},
      {"two drives", GenDriveEncryptionSysEvent("drivesEncrypted", {r.alpha, r.bravo}, r.admin), "drivesEncrypted",
       {{"admin", admin_ref}, {"drives", P("", "Alpha, and Bravo", "", {a, kCommaAnd, b})}}},
      {"three drives", GenDriveEncryptionSysEvent("drivesDecrypted", {r.alpha, r.bravo, r.charlie}, r.admin),
       "drivesDecrypted",
       {{"admin", admin_ref}, {"drives", P("", "Alpha, Bravo, and Charlie", "", {a, kComma, b, kCommaAnd, c})}}},
      {"file names", GenDriveEncryptionFileNameErrorSysEvent("driveEncryptionFailedFileNameTooLong", 12, r.admin,
                                                             r.bravo),
       "driveEncryptionFailedFileNameTooLong",
       {{"admin", admin_ref}, {"drive", P(kOtherID, "Bravo", "personalDrive")}, {"number", T("12")}}},
      {"space", GenDriveEncryptionNotEnoughSpaceErrorSysEvent("driveEncryptionFailedNotEnoughStorageSpace", "3 GB",
                                                              r.admin, r.alpha),
       "driveEncryptionFailedNotEnoughStorageSpace",
       {{"admin", admin_ref}, {"drive", P(kDriveID, "Alpha", "sharedDrive")}, {"size", T("3 GB")}}},
      {"one task", GenM365TaskEncryptionSysEvent("m365TaskEncrypted", {{"t1", "Mail"}}, r.admin), "m365TaskEncrypted",
       {{"admin", admin_ref}, {"task", P("t1", "Mail", "m365Task")}}},
      {"two tasks", GenM365TaskEncryptionSysEvent("m365TaskEncryptedMultiple", {{"t1", "Mail"}, {"t2", "Files"}},
                                                  r.admin),
       "m365TaskEncryptedMultiple", {{"admin", admin_ref}, {"tasks", P("", "Mail, and Files", "", {t1, kCommaAnd, t2})}}},
      {"no task", GenM365TaskEncryptionSysEvent("m365TaskDecryptedMultiple", {}, r.admin), "m365TaskDecryptedMultiple",
       {{"admin", admin_ref}, {"tasks", T("")}}},
      {"task other error", GenM365TaskEncryptionOtherErrorSysEvent("m365TaskEncryptionFailedOtherReason", "t9", "Chat",
                                                                   r.admin),
       "m365TaskEncryptionFailedOtherReason", {{"admin", admin_ref}, {"task", P("t9", "Chat", "m365Task")}}},
      {"pool admin", GenEncryptionAdminSysEvent("encryptionKeyUpdated", r.admin, r.pool), "encryptionKeyUpdated",
       {{"admin", admin_ref}, {"storagePool", P("pool-2", "Storage Pool 2")}}},
      {"pool admin number 0", GenEncryptionAdminSysEvent("allDrivesDecrypted", r.admin, r.pool_zero),
       "allDrivesDecrypted", {{"admin", admin_ref}, {"storagePool", P("pool-0", "Storage Pool")}}},
      {"verify permission", GenEncryptionVerifyPermissionActionSysEvent("allEncryptedDrivesLocked", r.pool),
       "allEncryptedDrivesLocked",
       {{"storagePool", P("pool-2", "Storage Pool 2")}, {"action", T("verify permission")}}},
  });
}

TEST_F(BuildersTest, NFSAndStorageParameters) {
  // A host name has no separate id, so the name serves as both id and text.
  const SysEventDataTextID h1 = E("h1", "h1", "nfsClient");
  const SysEventDataTextID h2 = E("h2", "h2", "nfsClient");
  const SysEventDataTextID h3 = E("h3", "h3", "nfsClient");
  const SysEventDataTextID d1 = E("1", "HDD 1");
  const SysEventDataTextID d2 = E("2", "HDD 2");
  const SysEventDataTextID d3 = E("exp-1-3", "HDD 3");
  const SysEventDataParam storage_action = T("Control Plane / Storage");
  // The mode parameter uses the hyphenated word as id and text, while the builder's input is
  // "readOnly". Passing "read-only" as input isn't recognised and leaves the parameter out, which
  // one row checks.
  const SysEventDataParam read_only = P("read-only", "read-only");
  // Two disks join as "HDD 1 and HDD 2" with the untyped separator, three with the plain commas.
  // Pool number 0 reads "Storage Pool 0" here, not "Storage Pool" as in encryption events. The ZFS
  // cache names all pools in the text but takes the id of the first, and shows "read-only" without
  // being given a mode; with no pools the parameter stays, empty.
  ExpectCases({
      {"no host", GenNFSResolveHostnameFailedSysEvent({}), "", {}},
      {"one host", GenNFSResolveHostnameFailedSysEvent({"h1"}), "nfsResolveHostnameFailed",
       {{"hostname", P("h1", "h1", "nfsClient")}}},
      {"two hosts", GenNFSResolveHostnameFailedSysEvent({"h1", "h2"}), "nfsResolveHostnamesFailed",
       {{"hostnames", P("", "h1, and h2", "", {h1, kCommaAnd, h2})}}},
      {"three hosts", GenNFSResolveHostnameFailedSysEvent({"h1", "h2", "h3"}), "nfsResolveHostnamesFailed",
       {{"hostnames", P("", "h1, h2, and h3", "", {h1, kComma, h2, kCommaAnd, h3})}}},
      {"pool no disk", GenPoolActionSysEvent("storagePoolCreated", "p", 1, {}), "", {}},
      {"pool one disk", GenPoolActionSysEvent("storagePoolCreated", "p", 1, {r.hdd1}), "storagePoolCreated",
       {{"pool", P("p", "Storage Pool 1")}, {"disks", P("", "HDD 1", "", {d1})}, {"action", storage_action}}},
      {"pool two disks", GenPoolActionSysEvent("storagePoolExpanded", "p", 1, {r.hdd1, r.hdd2}), "storagePoolExpanded",
       {{"pool", P("p", "Storage Pool 1")}, {"disks", P("", "HDD 1 and HDD 2", "", {d1, kAnd, d2})},
        {"action", storage_action}}},
      {"pool three disks", GenPoolActionSysEvent("storagePoolRepaired", "p", 0, {r.hdd1, r.hdd2, r.hdd3}),
       "storagePoolRepaired",
       {{"pool", P("p", "Storage Pool 0")},
        {"disks", P("", "HDD 1, HDD 2, and HDD 3", "", {d1, kComma, d2, kCommaAnd, d3})},
        {"action", storage_action}}},
      {"cache read only", GenCacheActionSysEvent("storageCacheModeUpdated", "p", 3, "readOnly", true),
       "storageCacheModeUpdated", {{"pool", P("p", "Storage Pool 3")}, {"mode", read_only}, {"action", storage_action}}},
      {"cache read write", GenCacheActionSysEvent("storageCacheModeUpdated", "p", 3, "readWrite", false),
       "storageCacheModeUpdated", {{"pool", P("p", "Storage Pool 3")}, {"mode", P("read-write", "read-write")}}},
      {"cache other mode", GenCacheActionSysEvent("storageCacheNotFound", "p", 3, "read-only", true),
       "storageCacheNotFound", {{"pool", P("p", "Storage Pool 3")}, {"action", storage_action}}},
      {"zfs cache", GenCacheActionSysEventForZFS("storageCacheRemoved", {"a", "b"}, {1, 2}, true), "storageCacheRemoved",
       {{"pool", P("a", "Storage Pool 1 and Storage Pool 2")}, {"mode", read_only}, {"action", storage_action}}},
      {"zfs cache no pool", GenCacheActionSysEventForZFS("storageCacheNotFound", {}, {}, false), "storageCacheNotFound",
       {{"pool", T("")}, {"mode", read_only}}},
      {"spare no disk", GenGlobalHotSpareSectorFormatNotSupportedSysEvent(r.hdd3, "4KN", {}), "", {}},
      {"spare", GenGlobalHotSpareSectorFormatNotSupportedSysEvent(r.hdd3, "4KN", {r.hdd1, r.hdd2}),
       "storageGlobalSpareSectorNotSupported",
       {{"disk", P("exp-1-3", "HDD 3")}, {"sectorFormat", T("4KN")},
        {"disks", P("", "HDD 1 and HDD 2", "", {d1, kAnd, d2})}}},
  });
}

TEST_F(BuildersTest, ShareLinkAttempts) {
  // Makes a link whose drive and creator may each be null, so that every combination can be
  // tested. The link shares ownership of its sharing record, which therefore outlives the lambda's
  // local pointer.
  auto link_on = [&](std::shared_ptr<model::SharedDrive> drive, std::shared_ptr<model::User> creator,
                     std::string resource_path) {
    auto sharing = std::make_shared<model::FileSharing>();
    sharing->id = model::Uuid::MustParse(kLinkID);
    sharing->shared_drive = std::move(drive);
    sharing->created_by_user = std::move(creator);
    sharing->resource_path = std::move(resource_path);
    model::FileSharingWithResource link;
    link.file_sharing = sharing;
    return link;
  };
  auto team = std::make_shared<model::SharedDrive>(r.drive);
  auto bob = std::make_shared<model::User>();
  bob->first_name = "Bob";
  bob->last_name = "User";
  // Has both a drive and a creator, and the drive wins: the path "/docs/a.txt" gives the folder
  // "Team/docs" and the file "a.txt".
  const auto on_team = link_on(team, bob, "/docs/a.txt");
  // A file directly under the root must give "Team" with no trailing slash. The missing creator
  // doesn't matter as long as there is a shared drive.
  const auto at_root = link_on(team, nullptr, "/a.txt");
  // Without a shared drive the folder starts with the creator's name, giving "Bob User's
  // Drive/photos/2024".
  const auto personal = link_on(nullptr, bob, "/photos/2024/b.jpg");
  const auto orphan = link_on(nullptr, nullptr, "/a.txt");
  // A link object without a sharing record. It has to give an empty event just as a null pointer
  // does, so the builder must check both before reading further.
  const model::FileSharingWithResource no_record;
  const SysEventDataParam address = T("10.1.2.3");
  // The id is that of the share link, although the text is the file's name.
  const SysEventDataParam file = P(kLinkID, "a.txt");
  // A limit adds the "limit" parameter on success as well, but changes the type only on failure: 5
  // with a failed attempt gives the "removed" type, no limit gives "sharedLinkAccessFailed". The
  // links are passed by address and the events are built before the rows are compared.
  ExpectCases({
      {"accessed", GenSharedLinkAuthAttemptSysEvent(&on_team, "10.1.2.3", true, std::nullopt), "sharedLinkAccessed",
       {{"resourceDir", T("Team/docs")}, {"resourceFile", file}, {"address", address}}},
      {"accessed with limit", GenSharedLinkAuthAttemptSysEvent(&on_team, "10.1.2.3", true, 5), "sharedLinkAccessed",
       {{"resourceDir", T("Team/docs")}, {"resourceFile", file}, {"address", address}, {"limit", T("5")}}},
      {"failed", GenSharedLinkAuthAttemptSysEvent(&at_root, "10.1.2.3", false, std::nullopt), "sharedLinkAccessFailed",
       {{"resourceDir", T("Team")}, {"resourceFile", file}, {"address", address}}},
      {"removed", GenSharedLinkAuthAttemptSysEvent(&on_team, "10.1.2.3", false, 5),
       "sharedLinkRemovedDueToTooManyFailedAttempts",
       {{"resourceDir", T("Team/docs")}, {"resourceFile", file}, {"address", address}, {"limit", T("5")}}},
      {"personal drive", GenSharedLinkAuthAttemptSysEvent(&personal, "::1", true, std::nullopt), "sharedLinkAccessed",
       {{"resourceDir", T("Bob User's Drive/photos/2024")}, {"resourceFile", P(kLinkID, "b.jpg")},
        {"address", T("::1")}}},
      {"neither drive nor creator", GenSharedLinkAuthAttemptSysEvent(&orphan, "10.1.2.3", true, std::nullopt), "", {}},
      {"no record", GenSharedLinkAuthAttemptSysEvent(nullptr, "10.1.2.3", false, 5), "", {}},
      {"record without link", GenSharedLinkAuthAttemptSysEvent(&no_record, "10.1.2.3", false, 5), "", {}},
  });
}

}  // namespace
}  // namespace sundrel::systemevent
