/*
 * Checks the notification manager against a migrated test database, a recording push server and
 * stubbed quota and group lookups. SetUp seeds four users, a personal drive for ann, one shared
 * drive and a single administrator, and the expected recipients follow from those rows plus the
 * replaceable expand_ function. A test either reads Events() of a notification for names,
 * recipients and bodies, or connects a user to the server and compares what arrived there. The
 * lambdas given to the manager read the fixture's fields at call time, so a test can change owner_
 * or expand_ halfway through.
 */
#include "internal/notification/manager.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/group/grouptypes/service.h"
#include "internal/notification/families_testing.h"
#include "internal/model/basic.h"
#include "internal/notification/sharing.h"
#include "internal/notification/storage.h"
#include "internal/shareddriveevent/event.h"
#include "internal/zdc/drivequota/drivequota.h"
#include "internal/zdpath/service_path.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/notification/notification.h"
#include "internal/storage/events.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::notification {
namespace {

using nlohmann::json;
namespace st = sundrel::storage;

using testing::kAdmin;
using testing::kAnn;
using testing::kBo;
using testing::kCy;
using testing::kDocs;
using testing::kEditorRole;
using FakeServer = testing::RecordingServer;

// Quota stub with a fixed limit of 9 and a settable usage. With throttle set it throws the
// canceled error that carries kErrRequestThrottled, which lets a test drive the path of a
// superseded request.
class FixedQuota : public zdc::drivequota::Service {
 public:
  zdc::drivequota::QuotaInfo RealtimeQuota(const std::string& path) override {
    paths.push_back(path);
    if (throttle) throw vask::errors::Error(vask::errors::Kind::kCanceled, "superseded",
                                            std::string(zdc::drivequota::kErrRequestThrottled));
    return {.avail = 1, .limit = 9, .usage = usage};
  }
  std::int64_t usage = 0;
  bool throttle = false;
  std::vector<std::string> paths;
};

class NotificationTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here; otherwise the migration would run without a usable database.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The process id keeps test processes that run side by side out of each other's directory.
    srv_ = std::filesystem::temp_directory_path() / ("notif-srv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(srv_ / ".trashcan" / "homes" / "gone");
    // Must come before the manager is used, since drives resolve their paths through paths_. The
    // pool id answered here is the same "pool-1" that the rows below carry.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string("pool-1"); }));
    // One id ties two rows together: the policy named ann and, further down, ann's
    // applied_policy_id. The other users get random ids that match no policy, so ann is the only
    // one of the four with a personal drive.
    const std::string profile = model::Uuid::NewRandom().String();
    db().Exec("INSERT INTO policies (id, name, quota, type, storage_pool_id) VALUES ($1, 'ann', 5, 'personal', 'pool-1')",
              {profile});
    // A removed personal drive in the users' trash can.
    db().Exec("INSERT INTO policies (id, name, quota, type, storage_pool_id) VALUES ($1, 'gone', 1, 'personal', 'pool-1')",
              {model::Uuid::NewRandom().String()});
    for (const auto& [id, name] : {std::pair{kAdmin, "admin"}, std::pair{kAnn, "ann"}, std::pair{kBo, "bo"},
                                   std::pair{kCy, "cy"}}) {
      // The name is a plain char pointer here, so it is wrapped in std::string to compare the text
      // and not the address.
      db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)",
                {id, name, std::string(name) == "ann" ? profile : model::Uuid::NewRandom().String()});
    }
    // Admin is the sole member of the manager group, which is why administrator-only events are
    // expected to go to exactly {kAdmin}.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kAdmin});
    db().Exec("INSERT INTO shared_drives (id, name, quota, storage_pool_id) VALUES ($1, 'docs', 5, 'pool-1')", {kDocs});
    // Bo is deliberately not a member: where he shows up as a recipient of the shared drive, he
    // came from expand_. Cy is not one either and serves as the former member.
    for (const char* member : {kAnn, kAdmin}) {
      db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
                {kDocs, member, kEditorRole});
    }
    // The hub has to exist first because NewManager takes its raw pointer.
    hub_ = std::make_unique<orvane::notification::Manager>(server_);
    manager_ = NewManager();
  }
  // Also runs after a skipped SetUp, when srv_ is still empty, hence the check. The error_code
  // overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    if (!srv_.empty()) std::filesystem::remove_all(srv_, ec);
    DatabaseTest::TearDown();
  }
  // Builds a manager on the fixture's own parts. The expand and console_owner lambdas capture this
  // and look up expand_ and owner_ on each call, so replacing those fields takes effect without
  // building a new manager.
  std::unique_ptr<Manager> NewManager() {
    return std::make_unique<Manager>(ManagerDeps{
        .logger = log_.Logger(),
        .hub = hub_.get(),
        .db = handle(),
        .service_paths = &paths_,
        .quota = &quota_,
        .expand = [this](const std::string&, const std::vector<std::string>& ids) { return expand_(ids); },
        .file_system_type = [] { return std::string("Btrfs"); },
        .console_owner = [this] { return owner_; },
    });
  }
  // Reduces events to their names in order, so that an empty list can be compared in the same way
  // as a filled one.
  static std::vector<std::string> Names(const event::Events& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  vask::logger::testing::LogCapture log_;
  FakeServer server_;
  zdpath::ServicePaths paths_;  // outlives the managers
  FixedQuota quota_;
  // Default group expansion: the given ids with bo appended, so {ann} becomes {ann, bo}.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> expand_ =
      [](const std::vector<std::string>& ids) {
        auto out = ids;
        out.push_back(kBo);
        return out;
      };
  // Left at its default until a test sets it; in that state ConsoleOwnerIDList throws.
  model::Uuid owner_;
  // Declared before manager_ and therefore destroyed after it, as the manager holds a raw pointer
  // to the hub.
  std::unique_ptr<orvane::notification::Manager> hub_;
  std::shared_ptr<Manager> manager_;
  std::filesystem::path srv_;
};

// Ann has two connections and must get the same events on both. Cy has none, so the event that
// names cy can only be seen through its to_all flag.
TEST_F(NotificationTest, ThePushReachesEveryConnectionOfTheRecipientsOnlyAndToAllReachesEveryone) {
  const auto ann1 = server_.Connect(kAnn);
  const auto ann2 = server_.Connect(kAnn);
  const auto bo = server_.Connect(kBo);
  // A goes to ann, B has no recipients, C has only the empty id, and D sets to_all, which
  // outweighs its list of just cy. Ann should end up with A and D, bo with D alone.
  manager_->NotifyClients({{"A", false, {kAnn}, R"({"k":1})"},
                           {"B", false, {}, ""},
                           {"C", false, {""}, ""},  // an empty id names nobody
                           {"D", true, {kCy}, ""}});
  for (const auto& key : {ann1, ann2}) {
    auto got = server_.Received(key);
    ASSERT_EQ(got.size(), 2u) << key;
    EXPECT_EQ(got[0].first, "A");
    EXPECT_EQ(got[0].second, json({{"k", 1}}));
    // D in second place shows that neither B nor C got through and that the order of the events is
    // kept.
    EXPECT_EQ(got[1].first, "D");
    // An empty body text reaches the client as an empty JSON object.
    EXPECT_EQ(got[1].second, json::object());
  }
  auto other = server_.Received(bo);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].first, "D");
}

// The empty id is treated like any other value: its repeat is dropped but one copy stays in the
// list. Five entries shrink to three, bo, ann and the empty id.
TEST_F(NotificationTest, AddEventDropsRepeatedRecipientsKeepingTheFirstOrder) {
  BaseNotification n(log_.Logger());
  n.AddEvent("X", false, {kBo, kAnn, kBo, "", ""}, "");
  ASSERT_EQ(n.Events().size(), 1u);
  EXPECT_EQ(n.Events()[0].to, (std::vector<std::string>{kBo, kAnn, ""}));
}

// Runs the simple factories through one table of name, audience and body. Each must yield exactly
// one event.
TEST_F(NotificationTest, TheManagersOwnNotifications) {
  struct Case {
    NotificationPtr n;
    std::string name;
    bool to_all;
    std::vector<std::string> to;
    // Null stands for a notification without a body, whose Body() must still parse as an empty
    // object.
    json body;
  };
  std::vector<Case> cases;
  // A non-empty error code selects the failed event, and the body then holds the code but neither
  // of the two paths.
  cases.push_back({manager_->NewUploadNotification(kAnn, "u1", "", "E_X", "/a", "/b"), "UPLOAD_FAILED", false, {kAnn},
                   {{"id", "u1"}, {"errorCode", "E_X"}}});
  // Without an error code the upload counts as completed. The empty last argument adds no key to
  // the body.
  cases.push_back({manager_->NewUploadNotification(kAnn, "u1", "t", "", "/a", ""), "UPLOAD_COMPLETED", false, {kAnn},
                   {{"id", "u1"}, {"taskID", "t"}, {"originalPath", "/a"}}});
  cases.push_back({manager_->NewSMBEnabledNotification(), "SMB_CONNECTIVITY_ENABLED", true, {}, json()});
  cases.push_back({manager_->NewTimeMachineEnabledNotification(), "TIME_MACHINE_ENABLED", true, {}, json()});
  // Unlike the SMB and Time Machine events, this one goes to the administrators and not to
  // everybody.
  cases.push_back({manager_->NewNFSEnabledNotification(), "NFS_CONNECTIVITY_ENABLED", false, {kAdmin}, json()});
  cases.push_back({manager_->NewSystemPerfFileOperationStatusNotif(true), "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY",
                   false, {kAdmin}, json()});
  cases.push_back({manager_->NewSystemPerfFileOperationStatusNotif(false), "SYSTEM_PERF_FILE_OPERATION_STATUS_OK",
                   false, {kAdmin}, json()});
  cases.push_back({manager_->NewRemoteAccessOffNotif(), "REMOTE_ACCESS_OFF", false, {kAdmin}, json()});
  cases.push_back({manager_->NewADIntegrationNotification("AD_DOMAIN_NOT_FOUND"), "AD_DOMAIN_NOT_FOUND", false,
                   {kAdmin}, json()});
  for (auto& c : cases) {
    auto events = c.n->Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].to_all, c.to_all) << c.name;
    EXPECT_EQ(events[0].to, c.to) << c.name;
    EXPECT_EQ(json::parse(events[0].Body()), c.body.is_null() ? json::object() : c.body) << c.name;
  }

  EXPECT_THROW(manager_->ConsoleOwnerIDList(), vask::errors::Error);
  // The same manager now answers with cy, because its console_owner lambda reads owner_ afresh.
  owner_ = model::Uuid::MustParse(kCy);
  EXPECT_EQ(manager_->ConsoleOwnerIDList(), (std::vector<std::string>{kCy}));
}

// Dropping the table makes the administrator lookup fail. The failure must end in a log line and
// an empty event list, not in an exception that reaches the caller.
TEST_F(NotificationTest, AFailedAdministratorReadGivesNoEvent) {
  db().Exec("DROP TABLE groups_users CASCADE");
  EXPECT_TRUE(manager_->NewRemoteAccessOffNotif()->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get drive admin IDs: "));
  EXPECT_TRUE(manager_->NewStoragePoolExpandedNotification(1, "p")->Events().empty());
}

// Maps paths to a drive type and its recipients. A personal drive tells its owner, a shared one
// its members plus the expansion, and the users' trash can the administrators. A leading slash
// makes no difference, while snapshot paths and unknown names give the dummy type that tells
// nobody.
TEST_F(NotificationTest, DriveAudiences) {
  struct Case {
    std::string path;
    std::string type;
    std::vector<std::string> to;
  };
  const std::vector<Case> cases = {
      {"homes/ann/.data/docs/a.txt", drive::kTypeMyDrive, {kAnn}},
      {"/homes/ann/.trashcan/a.txt", drive::kTypeMyDrive, {kAnn}},
      {"docs/.data/b.txt", drive::kTypeShared, {kAdmin, kAnn, kBo}},
      {"docs/.trashcan/b.txt", drive::kTypeShared, {kAdmin, kAnn, kBo}},
      {".snapshot/homes/ann/s1/a.txt", drive::kTypeDummy, {}},
      {".trashcan/homes/gone", drive::kTypeUsersTrashcan, {kAdmin}},
      {"homes/nobody/.data/a.txt", drive::kTypeDummy, {}},
      {"missing/.data/a.txt", drive::kTypeDummy, {}},
  };
  for (const auto& c : cases) {
    auto d = drive::New(manager_->DriveDeps(), c.path);
    EXPECT_EQ(d->Type(), c.type) << c.path;
    EXPECT_EQ(d->UserIDs(), c.to) << c.path;
  }
  // With the group expansion answering nothing, the drive's own
  // administrators and members still hear of it.
  expand_ = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
  // Bo drops out since only the expansion named him; admin and ann come from the member rows.
  EXPECT_EQ(drive::New(manager_->DriveDeps(), "docs/.data/b.txt")->UserIDs(),
            (std::vector<std::string>{kAdmin, kAnn}));
}

// Covers the quota bodies of both drive kinds and the personal-drive events that carry them.
TEST_F(NotificationTest, StorageBodiesOfPersonalAndSharedDrives) {
  quota_.usage = 0;
  auto mine = drive::NewPersonalDrive(manager_->DriveDeps(), "ann");
  auto body = json::parse(*mine->Storage());
  EXPECT_FALSE(body.contains("usage"));  // zero is left out
  EXPECT_FALSE(body.contains("uncompressedUsage"));
  // The 5 is the quota of ann's policy row, while the 5 in the shared body below comes from the
  // shared_drives row.
  EXPECT_EQ(body["appliedStorageProfile"]["quota"], 5);
  quota_.usage = 42;
  auto shared = drive::New(manager_->DriveDeps(), "docs/.data/b.txt");
  EXPECT_EQ(json::parse(*shared->Storage()), json({{"id", kDocs}, {"name", "docs"}, {"quota", 5}, {"usage", 42}}));
  quota_.throttle = true;
  // The same drive object gave a body a moment ago, so usage is asked for on each Storage() call.
  // A throttled request gives no body, and the next check makes sure it is not logged as a quota
  // error.
  EXPECT_FALSE(shared->Storage());
  EXPECT_FALSE(log_.Contains("[drive] get quota err"));

  // The personal-drive update goes to the owner with the body; an unknown
  // user gets nothing.
  quota_.throttle = false;
  const auto ann = server_.Connect(kAnn);
  manager_->SendPersonalDriveUpdatedEvent("ann");
  // Sends nothing, which is why three calls lead to only two received events.
  manager_->SendPersonalDriveUpdatedEvent("nobody");
  // Takes the user's id where the update call takes the user name. The drive id is passed on as
  // given; no drive "x" has to exist.
  manager_->SendPersonalDriveDeletedEvent(kAnn, "x");
  auto got = server_.Received(ann);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "MY_DRIVE_UPDATED");
  EXPECT_EQ(got[0].second["usage"], 42);
  EXPECT_EQ(got[1].first, "MY_DRIVE_DELETED");
  EXPECT_EQ(got[1].second, json({{"id", "x"}}));
}

// Checks which storage changes become events at all and what their bodies hold. Whatever event
// appears must go to the administrator alone.
TEST_F(NotificationTest, StorageEventsAndTheirChoices) {
  st::DiskHotSpareUpdatedEvent spare{.slot_id = "3", .type = "HDD", .status = "successful", .action = "assigned"};
  // These four pin down the cache rule. A change from empty to "removing" and a change to the
  // empty status are silent, while empty to "normal" and "normal" to "removing" are announced.
  st::CacheStatusChangedEvent cache_to_removing{.pool_id = "p", .old_status = "", .status = "removing"};
  st::CacheStatusChangedEvent cache_to_empty{.pool_id = "p", .old_status = "normal", .status = ""};
  st::CacheStatusChangedEvent cache_from_empty{.pool_id = "p", .old_status = "", .status = "normal"};
  st::CacheStatusChangedEvent cache_normal_removing{.pool_id = "p", .old_status = "normal", .status = "removing"};
  st::DiskReplacedEvent replaced{.status = "successful"};
  st::PoolStatusChangedEvent status{.pool_number = 1, .pool_id = "p", .old_status = "normal", .status = "atRisk"};
  struct Case {
    std::string label;
    NotificationPtr n;
    std::vector<std::string> names;
    json body;  // null: not checked
  };
  std::vector<Case> cases;
  // The caller picks the event name. The action field of the event does not appear in the body.
  cases.push_back({"hot spare", manager_->NewStorageDiskHotSpareNotification("STORAGE_DISK_HOT_SPARE_ASSIGNED", spare),
                   {"STORAGE_DISK_HOT_SPARE_ASSIGNED"}, {{"slotId", "3"}, {"type", "HDD"}, {"status", "successful"}}});
  cases.push_back({"cache empty to removing", manager_->NewStorageCacheStatusUpdateNotification(cache_to_removing), {},
                   nullptr});
  cases.push_back({"cache to empty", manager_->NewStorageCacheStatusUpdateNotification(cache_to_empty), {}, nullptr});
  cases.push_back({"cache from empty", manager_->NewStorageCacheStatusUpdateNotification(cache_from_empty),
                   {"STORAGE_CACHE_STATUS_UPDATED"}, {{"poolId", "p"}, {"poolNumber", 0}, {"status", "normal"}}});
  cases.push_back({"cache to removing", manager_->NewStorageCacheStatusUpdateNotification(cache_normal_removing),
                   {"STORAGE_CACHE_STATUS_UPDATED"}, nullptr});
  // A value of the wrong type inside std::any gives no event instead of a bad_any_cast.
  cases.push_back({"cache of another type", manager_->NewStorageCacheNotification(std::any(status)), {}, nullptr});
  // With no replaced disks, "replaces" must be an empty array rather than null or absent.
  cases.push_back({"disk replaced", manager_->NewStorageDiskReplacedNotification("x", replaced),
                   {"STORAGE_DISK_REPLACED"}, {{"status", "successful"}, {"replaces", json::array()}}});
  cases.push_back({"pool status", manager_->NewStoragePoolStatusUpdateNotification(status),
                   {"STORAGE_POOL_STATUS_UPDATED"}, {{"poolId", "p"}, {"poolNumber", 1}, {"status", "atRisk"}}});
  cases.push_back({"init state 0", manager_->NewStoragePoolInitStatusUpdateNotification("p", 0),
                   {"STORAGE_POOL_INIT_STATUS_UPDATED"}, {{"storagePoolId", "p"}, {"status", "unknown"}}});
  cases.push_back({"io of another type", manager_->NewStorageDiskIOStatUpdatedNotification(std::any(1)), {}, nullptr});
  for (auto& c : cases) {
    auto events = c.n->Events();
    EXPECT_EQ(Names(events), c.names) << c.label;
    // The name check above does not stop the test, so the list may be empty here and must be
    // tested before taking its first element.
    if (!events.empty()) EXPECT_EQ(events[0].to, (std::vector<std::string>{kAdmin})) << c.label;
    if (!c.body.is_null() && !events.empty()) EXPECT_EQ(json::parse(events[0].Body()), c.body) << c.label;
  }
  EXPECT_TRUE(log_.Contains("NewStorageDiskIOStatUpdatedNotification: unexpected event type"));

  // The provision-state hook pushes the pool's state to the administrators.
  const auto admin = server_.Connect(kAdmin);
  OnProvisionStateUpdated(*manager_)({}, {"p", storage::multipool::kProvisionInProgress});
  OnProvisionStateUpdated(*manager_)({}, {"p", storage::multipool::kProvisioned});
  auto got = server_.Received(admin);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, json({{"storagePoolId", "p"}, {"status", "inProgress"}}));
  EXPECT_EQ(got[1].second, json({{"storagePoolId", "p"}, {"status", "successful"}}));
}

// Feeds one subscriber a series of readings and checks after each whether it was pushed. The
// subscriber remembers the last rates, so all steps must go through the same instance in this
// order.
TEST_F(NotificationTest, DiskRatesArePushedOnlyWhenTheyChange) {
  const auto admin = server_.Connect(kAdmin);
  auto subscriber = NewDiskIOStatSubscriber(*manager_);
  // With timed set to false the timestamp keeps its default, which marks a reading that must be
  // ignored.
  auto stat = [](std::string slot, bool cache, double r, double w, bool timed = true) {
    st::DiskStatUpdatedEvent e;
    e.slot_id = std::move(slot);
    e.is_cache_slots = cache;
    e.io_stat.read_kbps = r;
    e.io_stat.write_kbps = w;
    if (timed) e.io_stat.timestamp = std::chrono::system_clock::now();
    return std::any(e);
  };
  struct Step {
    std::any value;
    bool pushed;
  };
  // Step 3 returns to the rates of step 0 and is still pushed, as only the latest reading counts.
  // Step 4 is pushed because cache slot 1 is tracked apart from plain slot 1. Step 6 stays silent,
  // which proves that the untimed 9/9 of step 5 was not remembered. Four pushes result.
  std::vector<Step> steps = {
      {stat("1", false, 1, 2), true},  {stat("1", false, 1, 2), false}, {stat("1", false, 1, 3), true},
      {stat("1", false, 1, 2), true},  {stat("1", true, 1, 2), true},   {stat("1", false, 9, 9, false), false},
      {stat("1", false, 1, 2), false}, {std::any(3), false},
  };
  std::size_t expected = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    subscriber(steps[i].value);
    if (steps[i].pushed) ++expected;
    // Received returns everything since the connection was made, so the running total is compared.
    EXPECT_EQ(server_.Received(admin).size(), expected) << "step " << i;
  }
  auto last = server_.Received(admin).back();
  EXPECT_EQ(last.first, "STORAGE_DISK_IOSTAT_UPDATED");
  // The last push came from step 4, the cache slot.
  EXPECT_EQ(last.second["isCacheSlots"], true);
}

// Cy plays a former member: no row links him to the drive, so he can be reached only when a caller
// passes him in.
TEST_F(NotificationTest, SharedDriveAndGroupRoleNotifications) {
  model::Member former;
  former.user.basic.id = model::Uuid::MustParse(kCy);
  model::Member admin_member;
  admin_member.user.basic.id = model::Uuid::MustParse(kAdmin);
  const auto docs = model::Uuid::MustParse(kDocs);
  model::DriveTypeColumn shared;

  auto updated = manager_->NewSharedDriveNotification("pool-1", docs, shared, "docs", {former})->Events();
  ASSERT_EQ(Names(updated), (std::vector<std::string>{"SHARED_UPDATED"}));
  // Admin and ann come from the member rows, bo from the expansion and cy from the list of former
  // members.
  EXPECT_EQ(updated[0].to, (std::vector<std::string>{kAdmin, kAnn, kBo, kCy}));
  EXPECT_EQ(json::parse(updated[0].body)["name"], "docs");
  EXPECT_TRUE(manager_->NewSharedDriveNotification("pool-1", model::Uuid::NewRandom(), shared, "missing", {})
                  ->Events()
                  .empty());
  EXPECT_TRUE(log_.Contains("failed to create shared drive notification: poolID: pool-1, sharedName: missing"));

  // The recipients are just the members passed in. Ann and bo are left out although the drive's
  // rows still exist at this point.
  auto deleted = manager_->NewSharedDriveDeletedNotification(docs, "docs", {admin_member, former})->Events();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].to, (std::vector<std::string>{kAdmin, kCy}));
  EXPECT_EQ(json::parse(deleted[0].body), json({{"id", kDocs}, {"name", "docs"}}));

  EXPECT_TRUE(manager_->NewDriveGroupRolesNotification("pool-1", model::Uuid::NewRandom(), "missing", shared, {}, {})
                  ->Events()
                  .empty());
  // The id list in the last argument adds cy to the current audience, and an empty list of group
  // roles is sent as an empty array.
  auto roles = manager_->NewDriveGroupRolesNotification("pool-1", docs, "docs", shared, {}, {kCy})->Events();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].to, (std::vector<std::string>{kAdmin, kAnn, kBo, kCy}));
  EXPECT_EQ(json::parse(roles[0].body)["groupRoles"], json::array());

  // Through the change subject: a removed member hears of the update, and
  // of none once the subscription is taken back.
  auto changes = std::make_shared<shareddriveevent::ChangeSubject>();
  auto subscription = OnSharedDriveChanged(manager_, changes);
  const auto cy = server_.Connect(kCy);
  shareddriveevent::Event e;
  e.action = shareddriveevent::Action::kUpdate;
  e.shared_drive.basic.id = docs;
  e.shared_drive.name = "docs";
  e.shared_drive.settings.storage_pool_id = "pool-1";
  // Listing cy among the updated members is what brings the event to him.
  e.extras = shareddriveevent::UpdateExtras{.update_members = shareddriveevent::UpdateMembers{{former}}};
  changes->Publish(e);
  auto got = server_.Received(cy);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "SHARED_UPDATED");
  // Dropping the handle ends the subscription, so the second publish leaves the count at one.
  subscription.reset();
  changes->Publish(e);
  EXPECT_EQ(server_.Received(cy).size(), 1u);
}

}  // namespace
}  // namespace sundrel::notification
