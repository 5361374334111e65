/*
 * Runs StorageAPIHandler against a live test server: tests send requests with Do and check the
 * status, the JSON body and what the fakes recorded. The drive services are fakes and other
 * dependencies are lambdas over fixture members, next to a real archive manager and file client,
 * so a test steers the handler by changing pools_, drives_, locked_ or statuses_ between requests.
 * StorageRoutesTest builds handler, routes and server; PersonalDrivesTest adds four drives,
 * UnusedDrivesTest files for the removed one, DeactivatedDriveTest files for a disabled one, and
 * SharedDrivesTest three shared drives. Each derived SetUp calls its parent's first, because it
 * fills objects the parent prepared. The handler's TransferringDrives links the transfer, batch
 * and download tests, and the last test checks that class without a server.
 */
#include "internal/api/storagev1/storagev1.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/shared/routes_testing.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/recording_notifier.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/archive/manager.h"
#include "internal/archive/test_util.h"
#include "internal/filebrowser/archive_store.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/userservice/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/model.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/errors/error.h"

namespace sundrel::api::storagev1 {
namespace {

using json = nlohmann::json;
using storage::multipool::StoragePool;

// The user service's personal drives as the tests set them up: every call
// is recorded, failures are chosen per profile.
class FakeDrives final : public PersonalDriveManager {
 public:
  // Order matters: tests address entries by index and expect list answers in this order.
  std::vector<model::PersonalDrive> drives;
  std::set<model::Uuid> failing;  // batch and create failures
  std::string create_error;       // the code CreatePersonalDrive throws
  std::vector<userservice::PersonalDriveListConfig> listings;
  std::vector<model::Policy> created, quotas, props;
  // Runs inside OperatePersonalDrives before the result is built, so a test can see what the
  // handler holds while a batch is under way.
  std::function<void()> during_batch;

  // Applies the caller's options to a fresh config, keeps that config in listings for later
  // checks, then filters drives by it. An empty id list means no id filter. Ids that match nothing
  // are simply absent from the result, so asking for unknown ids alone gives an empty list and no
  // error. The id list and without_no_quota are the two settings that change the result here; the
  // others can just be checked in listings.
  std::vector<model::PersonalDrive> GetPersonalDrives(
      const std::vector<userservice::GetPersonalDriveOption>& options) override {
    userservice::PersonalDriveListConfig cfg;
    for (const auto& o : options) o(cfg);
    listings.push_back(cfg);
    std::vector<model::PersonalDrive> out;
    for (const auto& d : drives) {
      if (!cfg.with_storage_profile_ids.empty() &&
          std::find(cfg.with_storage_profile_ids.begin(), cfg.with_storage_profile_ids.end(),
                    d.storage_profile.basic.id) == cfg.with_storage_profile_ids.end()) {
        continue;
      }
      // A quota of 0 marks a profile without a drive. Of the quotas 5, 5, 3 and 0 that
      // PersonalDrivesTest sets up, this drops the last and leaves three entries.
      if (cfg.without_no_quota && d.storage_profile.quota == 0) continue;
      out.push_back(d);
    }
    return out;
  }
  // Compares the string form of the id and throws NotFound when nothing matches, unlike
  // FakeSharedDrives::GetSharedDrive, which answers with an empty drive.
  model::PersonalDrive GetPersonalDrive(const std::string& id) override {
    for (const auto& d : drives) {
      if (d.storage_profile.basic.id.String() == id) return d;
    }
    throw vask::errors::NotFound("no personal drive");
  }
  void CreatePersonalDrive(const model::Policy& profile, const std::optional<client::Prop>& prop) override {
    // The kind stays kConflict whatever the code is, so a handler can tell these failures apart by
    // the code alone. Throwing comes before recording, so a refused creation leaves created and
    // created_prop as they were.
    if (!create_error.empty()) throw vask::errors::Error(vask::errors::Kind::kConflict, create_error, create_error);
    created.push_back(profile);
    created_prop = prop;
  }
  void UpdatePersonalDriveQuota(const model::Policy& profile) override { quotas.push_back(profile); }
  // Keeps the profile but not the properties, so tests can count these calls and see whose drive
  // they concern, not which values were sent.
  void UpdatePersonalDriveProp(const model::Policy& profile, const client::Prop&) override {
    props.push_back(profile);
  }
  // Splits the list into done and failed by profile id and sets error only when something failed,
  // which models a batch that partly succeeds. With failing = {daemon} and drives {root, daemon},
  // done holds root, failed holds daemon's id and error is set. The operation word is ignored.
  userservice::BatchResult OperatePersonalDrives(std::string_view,
                                                 const std::vector<model::PersonalDrive>& list) override {
    if (during_batch) during_batch();
    userservice::BatchResult r;
    for (const auto& d : list) {
      if (failing.contains(d.storage_profile.basic.id)) {
        r.failed.push_back(d.storage_profile.basic.id);
      } else {
        r.done.push_back(d);
      }
    }
    if (!r.failed.empty()) r.error = vask::errors::Error(vask::errors::Kind::kConflict, "user is deactivated");
    return r;
  }
  // Properties passed with the latest successful creation; empty when the handler passed none.
  std::optional<client::Prop> created_prop;
};

// Shared drives kept by name, with the same split into succeeded and failed as the personal batch.
// GetSharedDrives hands out the whole list, so filtering by name is left to the caller.
class FakeSharedDrives final : public SharedDriveOps {
 public:
  std::vector<model::SharedDrive> drives;
  std::set<std::string> failing;

  std::vector<model::SharedDrive> GetSharedDrives() override { return drives; }
  model::SharedDrive GetSharedDrive(const std::string& name) override {
    for (const auto& d : drives) {
      if (d.name == name) return d;
    }
    // An unknown name gives a default drive with an empty name instead of an exception, so a
    // caller has to recognise that case itself.
    return {};
  }
  shareddrive::OperateResult OperateSharedDrives(std::string_view, const std::vector<std::string>& names) override {
    shareddrive::OperateResult r;
    for (const auto& n : names) {
      if (failing.contains(n)) {
        r.failed.push_back(n);
      } else {
        // Results follow the order of the requested names. Asking for alpha, beta and gamma with
        // beta failing gives alpha, then gamma.
        r.succeeded.push_back(GetSharedDrive(n));
      }
    }
    if (!r.failed.empty()) r.error = vask::errors::Error(vask::errors::Kind::kConflict, "drive is busy");
    return r;
  }
};

// The transfer: records what it was given; `during` runs inside it.
class FakeTransfer final : public userservice::PersonalDriveTransferer {
 public:
  std::vector<std::pair<model::User, model::PersonalDrive>> calls;
  std::function<void()> during;
  bool fail = false;
  // Records the call first, then runs `during`, then fails if told to, so a failed transfer is
  // counted in calls as well. Requests sent from `during` reach the handler while the first
  // transfer is still open.
  void TransferPersonalDrive(const model::User& receiver, const model::PersonalDrive& source) override {
    calls.emplace_back(receiver, source);
    if (during) during();
    if (fail) throw vask::errors::Error(vask::errors::Kind::kConflict, "personal drive is not deactivated");
  }
};

// Reports the same status for each drive and drops changes, so the recycle status in a list answer
// is a constant the test can compare with.
class FixedRecycleBins final : public shareddrivemgmt::RecycleBin {
 public:
  std::string SharedDriveStatus(const model::Uuid&) override { return "enabled"; }
  void SetSharedDrive(const vask::ctx::Context&, const model::Uuid&, bool) override {}
};

// One event handed to the report callback. The struct owns the message, so a pointer taken from it
// with dynamic_cast is dangling once reported_ is cleared and has to be fetched again.
struct Reported {
  std::string type;
  std::unique_ptr<google::protobuf::Message> message;
};

// Builds a pool whose id follows from its number, so Pool(2, ...) has the id "pool-2". Fields not
// listed here keep their defaults.
StoragePool Pool(int number, std::string status, storage::multipool::ProvisionState state, std::uint64_t capacity) {
  StoragePool p;
  p.number = number;
  p.id = "pool-" + std::to_string(number);
  p.status = std::move(status);
  p.provision_state = state;
  p.capacity = capacity;
  return p;
}

// The callers differ in rank, and many tests rest on that: root_ and other_manager_ are in the
// manager group, daemon_ is a plain user, owner_ is flagged as owner, and looking up broken_
// fails. The drive callbacks know root_ and daemon_ by their applied profile.
class StorageRoutesTest : public shared::testing::RoutesTest {
 protected:
  StorageRoutesTest() : RoutesTest("storagev1") {}

  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the code below uses what the base should have prepared.
    if (HasFatalFailure() || IsSkipped()) return;
    archive::ManagerOptions o;
    // This is the archive manager's own setting and is separate from the handler's
    // file_system_type further down, which is ZFS. Tests that turn the handler to Btrfs leave the
    // archive manager alone.
    o.file_system_type = [] { return std::string("Btrfs"); };
    o.service_paths = &paths_;
    const std::string archive_dir = (dir_ / "archives").string();
    archives_ = archive::Manager::New(
        log_.Logger(), vask::config::Section("archive", json{{"dir", archive_dir}, {"encryptedDir", archive_dir}}),
        nullptr, nullptr, o);
    // The client reaches archives through a store that wraps archives_, so the manager has to be
    // created first; TearDown lets go of the two in reverse order.
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger(), nullptr,
                                                   filebrowser::NewManagerArchiveStore(archives_));
    other_manager_ = model::testing::CreateUserWithPersonalDrive(db(), "boss");
    // Designated initialisers must follow the order in which Deps declares its fields, so a new
    // entry has to go in its declared place. The lambdas capture `this` and read the members at
    // call time, which is why a test can change pools_ or locked_ after the handler exists. The
    // spawn callback runs its function in place, so that work is finished when the call returns.
    Deps deps{.log = log_.Logger(),
              .db_service = db_service_,
              .pools = [this] {
                if (pools_failure_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "pools down");
                return pools_;
              },
              .group_usage = [this] { return usage_; },
              .user_details = [this](const model::Uuid& id) {
                // Builds the user from the id alone, so an unknown id comes back as a plain user
                // without groups rather than as an error. Only broken_ throws. A status from
                // statuses_ is applied last.
                model::User u;
                u.basic.id = id;
                if (id == owner_) u.is_owner = true;
                if (id == root_ || id == other_manager_) u.group_ids.push_back(model::ManagerGroupID);
                if (id == broken_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "directory down");
                if (id == root_ || id == daemon_) u.applied_policy_id = ProfileOf(id);
                if (auto it = statuses_.find(id); it != statuses_.end()) u.status = it->second;
                return u;
              },
              .user_by_id = [this](const std::string& id) {
                model::User u;
                try {
                  // A lookup that throws for whatever reason becomes ErrAccess. The transfer test
                  // sees this as a 404 with "access prohibited" when the receiver has no user row.
                  db().First(model::UsersTable(), u, {"id = $1", {id}});
                } catch (const std::exception&) {
                  throw frame::ErrAccess();
                }
                return u;
              },
              .file_system_type = "ZFS",
              .shared_drive_permission = [this](const std::string& name, const std::vector<model::Permission>& perms,
                                                const model::Uuid& user) {
                // Checks on each call that view permission, and nothing wider, is asked for. Only
                // daemon_ on "team" is granted it, so even a manager such as root_ is refused.
                EXPECT_EQ(perms, std::vector<model::Permission>{model::PermissionView});
                return name == "team" && user == daemon_;
              },
              .get_drive = [this](const std::string& id) {
                drives::Drive d;
                d.id = id;
                // Default volume for the personal and shared drives below; the USB drive replaces
                // it with its own. An id that matches no branch throws NotFound.
                d.volume_uuid = "pool-a";
                if (id == ProfileOf(root_).String()) {
                  d.type = drives::kDriveTypePersonal;
                  d.name = "root";
                } else if (id == ProfileOf(daemon_).String()) {
                  d.type = drives::kDriveTypePersonal;
                  d.name = "daemon";
                } else if (id == kTeamID) {
                  d.type = drives::kDriveTypeShared;
                  d.name = "team";
                } else if (id == kStickID) {
                  d.type = drives::kDriveTypeUSB;
                  d.name = "stick";
                  d.volume_uuid = "VOL-1";
                } else {
                  throw vask::errors::NotFound("find drives failed: record not found");
                }
                return d;
              },
              .personal_drive_coverage = [this](const std::string& username) {
                Coverage();
                return Figures(username);
              },
              .personal_drives_coverage = [this](const std::vector<std::string>& names) {
                Coverage();
                std::map<std::string, model::SnapshotStorageInfo> out;
                for (const auto& n : names) {
                  // A name can be left out of the answer, which is how a drive without figures is
                  // expressed; nothing is thrown for it.
                  if (n != "nobody") out[n] = Figures(n);
                }
                return out;
              },
              .shared_drives_coverage = [this](const std::vector<std::string>& names) {
                Coverage();
                std::map<std::string, model::SnapshotStorageInfo> out;
                for (const auto& n : names) {
                  // Only "team" has figures, so a request for "gone" gets an empty map, which the
                  // handler turns into a 404.
                  if (n == "team") out[n] = Figures(n);
                }
                return out;
              },
              .snapshot_coverage = [this](const std::string& path) {
                Coverage();
                // Kept so a test can check which folder the handler derived for a single snapshot.
                // The figures 7 and 8 are fixed and do not depend on the path.
                measured_path_ = path;
                return model::SnapshotStorageInfo{.protected_bytes = 7, .unprotected_bytes = 8};
              },
              .personal_drives = drives_,
              .shared_drives = shared_,
              .recycle_bins = std::make_shared<FixedRecycleBins>(),
              .directory_user = [this](const std::string& id) {
                if (id == broken_.String()) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "down");
                return Nos(model::Uuid::MustParse(id));
              },
              .directory_users = [this](bool) {
                // The bulk form knows root_ and daemon_ alone, while the single lookup above gives
                // a name to each valid id except broken_.
                return std::map<model::Uuid, model::NosUser>{{root_, Nos(root_)}, {daemon_, Nos(daemon_)}};
              },
              .report = [this](model::SysEvent event, std::unique_ptr<google::protobuf::Message> m) {
                reported_.push_back({event.type, std::move(m)});
              },
              .personal_drive_updated = [this](const std::string& name) { updated_.push_back(name); },
              .personal_drive_deleted = [this](const std::string& user, const std::string&) {
                deleted_.push_back(user);
              },
              .spawn = [](std::function<void()> f) { f(); },
              .transfer = transfer_,
              .files = files_,
              .archives = archives_,
              .notifier = notifier_,
              .data_folder_locked = [this](const std::string& folder) { return locked_.contains(folder); },
              .service_paths = &paths_};
    handler_ = std::make_shared<StorageAPIHandler>(std::move(deps));
    // Membership is written to the database as well, next to the group ids that user_details
    // returns. The two must agree, or a user would be a manager by one check and a plain user by
    // the other.
    for (const auto& id : {root_, other_manager_}) {
      model::GroupsUsers m{model::ManagerGroupID, id};
      model::CreateGroupsUsers(db(), m);
    }
    router_ = vask::http::router::New("/api");
    // Each route holds its own shared pointer to the handler, so the handler lives as long as the
    // router does. The router adds the /api prefix, so this route is requested as
    // /api/v1/systems/storage.
    router_->GET("/v1/systems/storage", [h = handler_](vask::http::router::Context& c) { h->GetStorageInfo(c); });
    router_->POST("/v1/systems/storage", [h = handler_](vask::http::router::Context& c) { h->SetupStorage(c); });
    // Accepts lower-case UUIDs whose fourth group begins with 8, 9, a or b. The all-zero id does
    // not match, as its fourth group begins with 0, so it can reach a handler in a request body
    // but not through a path that uses this pattern.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    router_->GET("/v1/systems/storage/snapshot",
                 [h = handler_](vask::http::router::Context& c) { h->GetSnapshotStorageInfo(c); });
    router_->GET("/v1/systems/storage/snapshot/mydrive",
                 [h = handler_](vask::http::router::Context& c) { h->GetPersonalDriveSnapshotStorageInfo(c); });
    router_->GET("/v1/systems/storage/snapshot/personal/{userId:" + uuid + "}",
                 [h = handler_](vask::http::router::Context& c) { h->GetUserPersonalDriveSnapshotStorageInfo(c); });
    router_->GET("/v1/systems/storage/snapshot/shared/{sharedDriveName}",
                 [h = handler_](vask::http::router::Context& c) { h->GetSharedDriveSnapshotStorageInfo(c); });
    router_->GET("/v1/systems/storage/snapshot/drives/{driveId:" + uuid + "}/{snapshotId:" + uuid + "}",
                 [h = handler_](vask::http::router::Context& c) { h->GetDriveSingleSnapshotStorageInfo(c); });
    router_->GET("/v1/systems/storage/personal",
                 [h = handler_](vask::http::router::Context& c) { h->GetPersonalDrives(c); });
    router_->POST("/v1/systems/storage/personal",
                  [h = handler_](vask::http::router::Context& c) { h->CreatePersonalDrive(c); });
    router_->PATCH("/v1/systems/storage/personal",
                   [h = handler_](vask::http::router::Context& c) { h->UpdatePersonalDrive(c); });
    router_->POST("/v1/systems/storage/personal/batch-operation",
                  [h = handler_](vask::http::router::Context& c) { h->OperateBatchPersonalDrives(c); });
    router_->GET("/v1/systems/storage/personal/{storageProfileId:" + uuid + "}",
                 [h = handler_](vask::http::router::Context& c) { h->GetPersonalDrive(c); });
    router_->POST("/v1/systems/storage/personal/transfer",
                  [h = handler_](vask::http::router::Context& c) { h->TransferPersonalDrive(c); });
    router_->GET("/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/files",
                 [h = handler_](vask::http::router::Context& c) { h->DownloadPersonalDrive(c); });
    router_->POST("/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives",
                  [h = handler_](vask::http::router::Context& c) { h->CreatePersonalDriveArchive(c); });
    // The pattern .* also takes slashes, so a whole remainder such as an id followed by a file
    // name arrives as one archivePath and the handler has to check its shape.
    router_->GET("/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives/{archivePath:.*}",
                 [h = handler_](vask::http::router::Context& c) { h->DownloadPersonalDriveArchive(c); });
    router_->DELETE("/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives/{archivePath:.*}",
                    [h = handler_](vask::http::router::Context& c) { h->DeletePersonalDriveArchive(c); });
    router_->GET("/v1/systems/storage/shared/{sharedDriveName}/files",
                 [h = handler_](vask::http::router::Context& c) { h->DownloadSharedDrive(c); });
    router_->POST("/v1/systems/storage/shared/{sharedDriveName}/archives",
                  [h = handler_](vask::http::router::Context& c) { h->CreateSharedDriveArchive(c); });
    router_->GET("/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}",
                 [h = handler_](vask::http::router::Context& c) { h->DownloadSharedDriveArchive(c); });
    router_->GET("/v1/systems/storage/shared",
                 [h = handler_](vask::http::router::Context& c) { h->GetSharedDrives(c); });
    router_->POST("/v1/systems/storage/shared/batch-operation",
                  [h = handler_](vask::http::router::Context& c) { h->OperateBatchSharedDrives(c); });
    // Comes after the routes are registered. Tests that need another handler repeat the same
    // steps: a new router_, its routes, then Serve again.
    Serve();
  }

  void TearDown() override {
    // The server goes first so that no request is running while the rest is taken apart. The
    // router follows because its routes hold the handler, then the handler, which holds the file
    // client and archive manager, and last those two. The base TearDown runs at the end, after
    // their users are gone.
    server_.reset();
    router_.reset();
    handler_.reset();
    files_.reset();
    archives_.reset();
    RoutesTest::TearDown();
  }

  // Ids that get_drive recognises as the shared drive "team" and the USB drive "stick". Both fit
  // the UUID pattern of the routes, so requests with them get as far as the handler.
  static constexpr const char* kTeamID = "5d000000-0000-4000-8000-000000000001";
  static constexpr const char* kStickID = "5d000000-0000-4000-8000-000000000002";

  // Reads the profile id a user has applied, which is also the id of that user's personal drive in
  // these tests. It queries the database on each call, so the user row has to exist.
  model::Uuid ProfileOf(const model::Uuid& user) {
    model::User u;
    db().First(model::UsersTable(), u, {"id = $1", {user.String()}});
    return u.applied_policy_id;
  }
  // Each coverage callback calls this first, so one flag makes the figures of all drives
  // unavailable at once.
  void Coverage() const {
    if (coverage_down_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "daemon down");
  }
  // The protected figure is the length of the name, so an answer shows which drive was measured:
  // "daemon" gives 6 and "team" gives 4.
  static model::SnapshotStorageInfo Figures(const std::string& name) {
    return {.protected_bytes = static_cast<std::int64_t>(name.size()), .unprotected_bytes = 100};
  }

  // Asks as the plain user daemon_, so each use also shows that the storage summary needs no
  // manager rank. A wrong status is a non-fatal failure; the body is parsed regardless.
  json Info(std::string_view query = {}) {
    auto r = Do(daemon_, "GET", "/api/v1/systems/storage" + std::string(query));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  }

  // Directory entry for a user. The first names differ for root_ and daemon_ so that tests can
  // tell which of them an answer or event refers to.
  model::NosUser Nos(const model::Uuid& id) {
    model::NosUser n;
    n.id = id;
    n.first_name = id == root_ ? "Root" : id == daemon_ ? "Daemon" : "Someone";
    n.last_name = "User";
    return n;
  }

  std::shared_ptr<FakeDrives> drives_ = std::make_shared<FakeDrives>();
  std::shared_ptr<FakeSharedDrives> shared_ = std::make_shared<FakeSharedDrives>();
  std::shared_ptr<FakeTransfer> transfer_ = std::make_shared<FakeTransfer>();
  std::shared_ptr<shared::RecordingNotifier> notifier_ = std::make_shared<shared::RecordingNotifier>();
  std::shared_ptr<archive::Manager> archives_;
  std::shared_ptr<filebrowser::Client> files_;
  // Folders are matched by their exact path string, so locking a data folder says nothing about
  // its parent or its children.
  std::set<std::string> locked_;
  std::vector<Reported> reported_;
  std::vector<std::string> updated_, deleted_;
  // Overrides the status that user_details reports; a user without an entry keeps the default
  // status.
  std::map<model::Uuid, std::string> statuses_;
  std::shared_ptr<StorageAPIHandler> handler_;
  // Read afresh on each request, so assigning to it changes the next answer without a new handler.
  std::vector<StoragePool> pools_;
  bool pools_failure_ = false;
  bool coverage_down_ = false;
  std::string measured_path_;
  zdc::quotagroup::PoolGroupUsage usage_;
  model::Uuid owner_ = model::Uuid::MustParse("0a000000-0000-4000-8000-000000000001");
  model::Uuid other_manager_;
  // An id whose lookup throws in both the user details and the directory callback, used to reach
  // the error path of the permission check.
  model::Uuid broken_ = model::Uuid::MustParse("0a000000-0000-4000-8000-000000000003");
};

// With no pools the answer is complete and filled with zeros rather than an error, and the detail
// form adds totalQuota and usage to the same fields.
TEST_F(StorageRoutesTest, NoPoolIsNotSetUp) {
  EXPECT_EQ(Info(), json::parse(R"({"status": "not_setup", "estimate": 0, "progress": 0,
      "diskInfo": {"slots": [], "needMoreDisk": false, "recommendedDiskSize": 0}})"));
  EXPECT_EQ(Info("?type=detail"), json::parse(R"({"status": "not_setup", "estimate": 0, "progress": 0,
      "diskInfo": {"slots": [], "needMoreDisk": false, "recommendedDiskSize": 0}, "totalQuota": 0,
      "usage": {"myDrives": 0, "sharedDrives": 0, "system": 0, "unassigned": 0}})"));
}

// Provisioning in progress or failed overrides the pool's own status: "fullyOperational" reads
// "initializing" while provisioning runs, and "atRisk" reads "failed" when it failed. Otherwise
// the status is translated, and "scrubbing" and "noDataProtectionYet" count as "not_setup".
TEST_F(StorageRoutesTest, StatusWordOfTheLowestPool) {
  struct Case {
    std::string status;
    storage::multipool::ProvisionState state;
    std::string word;
  };
  using namespace storage::multipool;
  for (const auto& c : std::vector<Case>{{"fullyOperational", kProvisioned, "healthy"},
                                         {"fullyOperational", kProvisionInProgress, "initializing"},
                                         {"atRisk", kProvisionFailed, "failed"},
                                         {"atRisk", kProvisionNone, "at_risk"},
                                         {"scrubbing", kProvisioned, "not_setup"},
                                         {"noDataProtectionYet", kProvisioned, "not_setup"},
                                         {"storageNotFound", kProvisionNone, "no_disk"},
                                         {"kelvoStorageFound", kProvisionNone, "incompatible"},
                                         {"formatting", kProvisionNone, "formatting"}}) {
    // Pool 2 comes first in the list with a different status, so the expected word can only come
    // from choosing the lowest number and not the first entry.
    pools_ = {Pool(2, "failed", kProvisioned, 1), Pool(1, c.status, c.state, 7)};
    EXPECT_EQ(Info()["status"], c.word) << c.status;
  }
}

TEST_F(StorageRoutesTest, DetailFormTakesTheUsageOfTheQuotaGroups) {
  // The capacity of 1000 must not show up in the answer: for a provisioned pool the total is taken
  // from the usage figures.
  pools_ = {Pool(3, "failed", storage::multipool::kProvisioned, 1),
            Pool(1, "fullyOperational", storage::multipool::kProvisioned, 1000)};
  usage_ = {.personal_drive_usage = 10, .shared_drive_usage = 20, .other_usage = 30, .free = 40};
  auto detail = Info("?type=detail");
  EXPECT_EQ(detail["usage"], json::parse(R"({"myDrives": 10, "sharedDrives": 20, "system": 30, "unassigned": 40})"));
  // The sum of the four usage figures: 10 + 20 + 30 + 40 = 100.
  EXPECT_EQ(detail["totalQuota"], 100);
  // Only "detail" itself selects it.
  EXPECT_FALSE(Info("?type=Detail").contains("usage"));

  // A failing group still answers, with what was read.
  usage_.shared_drive_usage = 0;
  // The error travels inside the usage value next to the figures, so it is logged while the
  // request still answers 200. With the shared usage at 0 the total becomes 10 + 0 + 30 + 40 = 80.
  usage_.error = vask::errors::Error(vask::errors::Kind::kUnavailable, "share group down");
  detail = Info("?type=detail");
  EXPECT_EQ(detail["usage"]["sharedDrives"], 0);
  EXPECT_EQ(detail["totalQuota"], 80);
  EXPECT_TRUE(log_.Contains("get group usage err: share group down"));
}

// While provisioning runs, the total comes from the pool's capacity of 5000 instead of the sum of
// usages, and usage is reported as 0 even though the quota groups hold figures.
TEST_F(StorageRoutesTest, ProvisioningPoolReportsItsCapacityWithoutUsage) {
  pools_ = {Pool(1, "fullyOperational", storage::multipool::kProvisionInProgress, 5000)};
  usage_ = {.personal_drive_usage = 10, .free = 40};
  auto detail = Info("?type=detail");
  EXPECT_EQ(detail["status"], "initializing");
  EXPECT_EQ(detail["totalQuota"], 5000);
  EXPECT_EQ(detail["usage"]["myDrives"], 0);
}

// The cause "pools down" must not reach the client; the body carries the general text "internal
// error" instead.
TEST_F(StorageRoutesTest, FailuresAndTheCaller) {
  pools_failure_ = true;
  auto r = Do(daemon_, "GET", "/api/v1/systems/storage");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "internal error");

  // Sent without the headers that Do adds for a user, so the request has no caller. It is refused
  // with 403 even though pools_failure_ is still set, which shows the caller is checked before the
  // pools are read.
  r = vask::http::server::testing::Do(server_->Port(), "GET", "/api/v1/systems/storage", {}, {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "forbidden");

  // The set-up route is not offered, to anybody.
  for (const auto* body : {"", "{\"x\": 1}"}) {
    r = Do(root_, "POST", "/api/v1/systems/storage", body);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], "unimplemented");
  }
  r = vask::http::server::testing::Do(server_->Port(), "POST", "/api/v1/systems/storage", {}, {});
  EXPECT_EQ(r.status, 501);
}

// Calls the permission function directly. An owner may act on managers' drives. A manager may act
// on its own drive, on plain users' drives and on drives without a user, but one drive of another
// manager refuses the whole list. A plain user is refused even for an empty list or for their own
// drive.
TEST_F(StorageRoutesTest, UnusedDrivePermission) {
  const auto& deps = handler_->deps();
  struct Case {
    model::Uuid caller;
    std::vector<model::Uuid> users;
    bool allowed;
  };
  // The default id means a drive whose user is gone; a manager may act on it.
  const model::Uuid nil;
  for (const auto& c : std::vector<Case>{{owner_, {root_, other_manager_}, true},
                                         {root_, {}, true},
                                         {root_, {nil, daemon_, root_}, true},
                                         {root_, {daemon_, other_manager_}, false},
                                         {daemon_, {}, false},
                                         {daemon_, {daemon_}, false}}) {
    auto p = CheckUnusedPersonalDriveOperationPermission(deps, c.users, c.caller);
    EXPECT_EQ(p.allowed, c.allowed) << c.caller.String();
    if (!c.allowed) {
      EXPECT_EQ(p.refusal, "not allowed");
    }
  }
  try {
    // A failed lookup of the caller is an exception with a prefix added, not a refusal, so callers
    // of this function have to handle both outcomes.
    CheckUnusedPersonalDriveOperationPermission(deps, {}, broken_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "get user details failed: directory down");
  }
}

TEST_F(StorageRoutesTest, SnapshotFiguresOfDrives) {
  // The caller's own personal drive, another user's, a shared drive.
  auto r = Do(daemon_, "GET", "/api/v1/systems/storage/snapshot/mydrive");
  EXPECT_EQ(r.status, 200) << r.body;
  // The figure 6 is the length of "daemon", which proves that the caller's own drive was measured.
  EXPECT_EQ(json::parse(r.body)["data"], json::parse(R"({"protected": 6, "unprotected": 100})"));
  r = Do(root_, "GET", "/api/v1/systems/storage/snapshot/personal/" + daemon_.String());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"]["protected"], 6);
  r = Do(root_, "GET", "/api/v1/systems/storage/snapshot/shared/team");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"]["protected"], 4);

  // A drive the daemon does not know of, and a user who is not there.
  r = Do(root_, "GET", "/api/v1/systems/storage/snapshot/shared/gone");
  // The coverage callback leaves "gone" out of its map, and that absence becomes a 404 naming the
  // drive.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "drive gone not found");
  const auto stranger = model::Uuid::NewRandom().String();
  r = Do(root_, "GET", "/api/v1/systems/storage/snapshot/personal/" + stranger);
  // The route pattern lets this id through because it is a well-formed random UUID; the 404 comes
  // from the handler finding no such user.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "user " + stranger + " not found");

  // Only managers see other users' and shared drives' figures.
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/snapshot/personal/" + root_.String()).status, 403);
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/snapshot/shared/team").status, 403);

  // The console-wide figures are not offered.
  r = Do(root_, "GET", "/api/v1/systems/storage/snapshot");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "null");
}

// Two separate conditions: a coverage source that throws gives 409 with a fixed text and null
// data, while a file system other than ZFS gives 403.
TEST_F(StorageRoutesTest, SnapshotFiguresNeedZFSAndAnswering) {
  coverage_down_ = true;
  for (const std::string target :
       {"/api/v1/systems/storage/snapshot/mydrive", "/api/v1/systems/storage/snapshot/shared/team"}) {
    auto r = Do(root_, "GET", target);
    EXPECT_EQ(r.status, 409) << target;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["err"]["msg"], "snapshot coverage calculation is unavailable");
    EXPECT_EQ(body["data"], nullptr);
  }
  coverage_down_ = false;

  // Not on another file system.
  auto deps = handler_->deps();
  // Changes a copy, so handler_ keeps its ZFS setting. The copied callbacks still refer to this
  // fixture and share its state.
  deps.file_system_type = "Btrfs";
  auto btrfs = std::make_shared<StorageAPIHandler>(deps);
  // Replaces the whole router, so only the three routes registered below exist from here on. Their
  // ids have no pattern, which makes no difference as the test sends well-formed ones.
  router_ = vask::http::router::New("/api");
  router_->GET("/v1/systems/storage/snapshot/mydrive",
               [h = btrfs](vask::http::router::Context& c) { h->GetPersonalDriveSnapshotStorageInfo(c); });
  router_->GET("/v1/systems/storage/snapshot/shared/{sharedDriveName}",
               [h = btrfs](vask::http::router::Context& c) { h->GetSharedDriveSnapshotStorageInfo(c); });
  router_->GET("/v1/systems/storage/snapshot/drives/{driveId}/{snapshotId}",
               [h = btrfs](vask::http::router::Context& c) { h->GetDriveSingleSnapshotStorageInfo(c); });
  Serve();
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/snapshot/mydrive").status, 403);
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/snapshot/shared/team").status, 403);
  EXPECT_EQ(Do(daemon_, "GET",
               "/api/v1/systems/storage/snapshot/drives/" + ProfileOf(daemon_).String() + "/" + kTeamID)
                .status,
            403);
}

// The drive type decides who may ask: a personal drive needs its owner, a shared drive needs view
// permission, and a USB drive is refused even to a user who may see the others.
TEST_F(StorageRoutesTest, SingleSnapshotFigures) {
  const std::string snap = "5a000000-0000-4000-8000-0000000000aa";
  auto at = [&](const std::string& drive) { return "/api/v1/systems/storage/snapshot/drives/" + drive + "/" + snap; };

  auto r = Do(daemon_, "GET", at(ProfileOf(daemon_).String()));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"], json::parse(R"({"protected": 7, "unprotected": 8})"));
  // The handler builds the path itself, so the test looks at its parts: the snapshot folder, the
  // snapshot id and, below, the service folder at the very start.
  EXPECT_NE(measured_path_.find("/.snapshot/"), std::string::npos) << measured_path_;
  EXPECT_NE(measured_path_.find(snap), std::string::npos) << measured_path_;
  // The drive lies in the service folder the handler was handed.
  EXPECT_EQ(measured_path_.rfind((dir_ / "srv").string() + "/", 0), 0u) << measured_path_;

  // Allowed because shared_drive_permission grants daemon_ the view of "team"; root_ is refused
  // for the same drive in the table below.
  r = Do(daemon_, "GET", at(kTeamID));
  EXPECT_EQ(r.status, 200) << r.body;

  struct Case {
    model::Uuid as;
    std::string drive;
    int status;
  };
  // Well-formed, so it passes the route pattern, but get_drive throws NotFound for it and the
  // handler answers 404 rather than 403.
  const std::string unknown = "5d000000-0000-4000-8000-0000000000ff";
  for (const auto& c : std::vector<Case>{{root_, ProfileOf(daemon_).String(), 403},  // a manager, not the owner
                                         {root_, kTeamID, 403},                      // no view permission
                                         {daemon_, kStickID, 403},                   // a USB drive
                                         {daemon_, unknown, 404}}) {
    r = Do(c.as, "GET", at(c.drive));
    EXPECT_EQ(r.status, c.status) << c.drive << " " << r.body;
  }
  r = Do(daemon_, "GET", at(unknown));
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "drive " + unknown + " not found");

  coverage_down_ = true;
  EXPECT_EQ(Do(daemon_, "GET", at(ProfileOf(daemon_).String())).status, 409);
}

// --- personal drives ---

class PersonalDrivesTest : public StorageRoutesTest {
 protected:
  // Fills four entries whose indexes later tests rely on: 0 is root's drive, 1 is daemon's, 2 is a
  // removed drive without a user and 3 is a profile without a drive.
  void SetUp() override {
    StorageRoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& id : {root_, daemon_}) {
      model::PersonalDrive d;
      db().First(model::UsersTable(), d.user, {"id = $1", {id.String()}});
      // The profile id is taken from the user row so that ProfileOf and the fake agree; with
      // another id, requests built from ProfileOf would find no drive.
      d.storage_profile.basic.id = d.user.applied_policy_id;
      d.storage_profile.name = "p-" + d.user.username;
      d.storage_profile.quota = 5;
      d.storage_profile.enable = true;
      drives_->drives.push_back(d);
    }
    // A removed drive and a profile without a drive.
    model::PersonalDrive removed;
    removed.storage_profile.basic.id = model::Uuid::MustParse(kRemoved);
    removed.storage_profile.name = "gone";
    // A quota above 0 keeps this entry in the normal list although it has no user, unlike the next
    // entry, whose quota stays at its default.
    removed.storage_profile.quota = 3;
    drives_->drives.push_back(removed);
    model::PersonalDrive none;
    none.storage_profile.basic.id = model::Uuid::MustParse("6b000000-0000-4000-8000-000000000002");
    none.storage_profile.name = "none";
    drives_->drives.push_back(none);
  }
  static constexpr const char* kRemoved = "6b000000-0000-4000-8000-000000000001";

  // Builds a request body with a pool. The extra text goes inside the storageProfile object and
  // has to bring its own leading comma, as in ', "quota": 9'.
  std::string Body(const std::string& id, const std::string& extra) {
    return R"({"storageProfile": {"id": ")" + id + R"(", "storagePoolId": "pool-a")" + extra + "}}";
  }
  static json Error(const vask::http::server::testing::ClientResponse& r) {
    return json::parse(r.body)["err"]["metadata"]["error"];
  }
};

TEST_F(PersonalDrivesTest, ListForManagers) {
  // Marks the removed drive as being in transfer, so that the list has a transferTo value to show
  // for one drive and none for the others.
  ASSERT_TRUE(handler_->Transferring().Add(kRemoved, daemon_.String()));
  auto r = Do(root_, "GET", "/api/v1/systems/storage/personal");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  // Three of the four entries: the one with quota 0 is dropped by without_no_quota.
  ASSERT_EQ(body["total"], 3);
  EXPECT_EQ(body["data"][0]["user"]["firstName"], "Root");
  EXPECT_EQ(body["data"][2]["user"], json::parse(R"({"id": "", "status": "", "firstName": "", "lastName": ""})"))
      << body["data"][2];
  EXPECT_EQ(body["data"][2]["transferTo"], daemon_.String());
  EXPECT_FALSE(body["data"][0].contains("transferTo"));
  // The handler has to ask for each kind of detail, since the fake records these flags without
  // acting on them.
  const auto& cfg = drives_->listings.back();
  EXPECT_TRUE(cfg.with_usage && cfg.with_snapshot && cfg.with_remote_backup && cfg.with_encryption);

  // "noPersonalDrive" with a true value lists the profiles without a drive.
  for (const auto& [value, total] : std::vector<std::pair<std::string, int>>{{"true", 4}, {"T", 4}, {"yes", 3}}) {
    // "true" and "T" count as true and give all four entries. "yes" is not an accepted truth
    // value, so the answer is the default three and not an error.
    r = Do(root_, "GET", "/api/v1/systems/storage/personal?noPersonalDrive=" + value);
    EXPECT_EQ(json::parse(r.body)["total"], total) << value;
  }
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/personal").status, 403);
}

// A user may read their own drive and a manager may read another user's, while a plain user asking
// for root's gets 403. An unknown id gives 404.
TEST_F(PersonalDrivesTest, ReadOne) {
  const auto own = ProfileOf(daemon_).String();
  auto r = Do(daemon_, "GET", "/api/v1/systems/storage/personal/" + own);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"]["user"]["firstName"], "Daemon");
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/personal/" + own).status, 200);
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/personal/" + ProfileOf(root_).String()).status, 403);
  r = Do(root_, "GET", "/api/v1/systems/storage/personal/6b000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "not found");
}

TEST_F(PersonalDrivesTest, CreateRules) {
  const auto id = ProfileOf(daemon_).String();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // One body per refusal. Quota 0 and -2 are both rejected, which leaves -1 as the value for no
  // limit. A body without a pool, with an all-zero id or without a profile is malformed. The last
  // row is well formed but no user has applied the profile, so it ends as 500 rather than 400.
  for (const auto& c : std::vector<Case>{
           {Body(id, R"(, "quota": 0)"), 400, "empty storage profile quota"},
           {Body(id, R"(, "quota": -2)"), 400, "invalid limit"},
           {Body(id, R"(, "quota": 1, "recordSize": "3K")"), 400, "invalid property: unknown record size value: 3K"},
           {R"({"storageProfile": {"id": ")" + id + R"(", "quota": 1}})", 400, ""},
           {R"({"storageProfile": {"id": "00000000-0000-0000-0000-000000000000", "quota": 1, "storagePoolId": "a"}})",
            400, ""},
           {"{}", 400, ""},
           // A profile that no user has applied.
           {Body(kRemoved, R"(, "quota": 1)"), 500, "internal error"}}) {
    auto r = Do(root_, "POST", "/api/v1/systems/storage/personal", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(r), c.error) << c.body;
    }
  }
  // None of the refused bodies may get as far as the drive service.
  EXPECT_TRUE(drives_->created.empty());
  EXPECT_EQ(Do(daemon_, "POST", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": -1)")).status, 403);

  // No limit: reported as the console's size; ZFS adds the default
  // compression.
  auto r = Do(root_, "POST", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": -1)"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(drives_->created.size(), 1u);
  // The body says nothing about enabling; the handler sets it when it creates the drive.
  EXPECT_TRUE(drives_->created[0].enable);
  EXPECT_EQ(drives_->created[0].quota, -1);
  EXPECT_EQ(drives_->created[0].storage_pool_id, "pool-a");
  ASSERT_TRUE(drives_->created_prop.has_value());
  // The request names no compression, so a value here shows that the handler put in its default
  // for ZFS.
  EXPECT_NE(drives_->created_prop->compression, client::PropCompression::kUnspecified);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].type, "myDriveActivated");
  // The event type alone does not prove what was sent, so the message is cast to its concrete
  // class. A null result means another class was sent.
  auto* m = dynamic_cast<sysevent::PersonalDriveActivatedV1*>(reported_[0].message.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().storagesize(), "the same size as the console");
  EXPECT_EQ(m->data().admin(), "Root User");
  EXPECT_EQ(m->panel_data().personaldrive().id(), id);
  EXPECT_EQ(updated_, std::vector<std::string>{"daemon"});

  // A pool that is not ready yet answers 403 with the error's text.
  drives_->create_error = std::string(userservice::kErrStoragePoolNotReady);
  // Both failures below have the same kind and differ in their code only, yet they answer 403 and
  // 400, so the handler has to choose by the code.
  r = Do(root_, "POST", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 2)"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "storage pool not ready");
  drives_->create_error = std::string(userservice::kErrStoragePoolNotFound);
  EXPECT_EQ(Do(root_, "POST", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 2)")).status, 400);
}

// On another file system a property is refused both on creation and on update, before anything is
// changed, while the same request without it succeeds and passes no properties on.
TEST_F(PersonalDrivesTest, PropertiesOnlyOnZFS) {
  auto deps = handler_->deps();
  deps.file_system_type = "Btrfs";
  auto btrfs = std::make_shared<StorageAPIHandler>(deps);
  router_ = vask::http::router::New("/api");
  router_->POST("/v1/systems/storage/personal",
                [h = btrfs](vask::http::router::Context& c) { h->CreatePersonalDrive(c); });
  router_->PATCH("/v1/systems/storage/personal",
                 [h = btrfs](vask::http::router::Context& c) { h->UpdatePersonalDrive(c); });
  Serve();
  const auto id = ProfileOf(daemon_).String();
  for (const std::string method : {"POST", "PATCH"}) {
    auto r = Do(root_, method, "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 1, "compressionLevel": "high")"));
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(Error(r), "unsupported properties update") << method;
  }
  auto r = Do(root_, "POST", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 1)"));
  EXPECT_EQ(r.status, 200) << r.body;
  // Without ZFS no default compression is added, so the drive service receives no property object
  // at all.
  EXPECT_FALSE(drives_->created_prop.has_value());
}

// Quota and properties go to the drive service through separate calls, and only a change of quota
// produces an event.
TEST_F(PersonalDrivesTest, Update) {
  const auto id = ProfileOf(daemon_).String();
  auto r = Do(root_, "PATCH", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 9)"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(drives_->quotas.size(), 1u);
  EXPECT_EQ(drives_->quotas[0].quota, 9);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].type, "myDriveLimitChanged");
  auto* m = dynamic_cast<sysevent::PersonalDriveStorageSizeChangedV1*>(reported_[0].message.get());
  ASSERT_NE(m, nullptr);
  // A limited quota is written in GB, while -1 is worded as the console's size in the creation
  // test.
  EXPECT_EQ(m->data().storagesize(), "9 GB");
  EXPECT_EQ(m->panel_data().targetuser().id(), daemon_.String());

  // Properties alone change nothing else and report nothing.
  r = Do(root_, "PATCH", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 0, "dataSync": "standard")"));
  // Quota 0 means "leave the quota alone" on an update, whereas creation refuses it as empty. The
  // counts stay at one quota call and one event, with one property call added.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(drives_->quotas.size(), 1u);
  EXPECT_EQ(drives_->props.size(), 1u);
  EXPECT_EQ(reported_.size(), 1u);

  // A deactivated user's drive, a disabled drive, a drive without a user.
  statuses_[daemon_] = "deactivated";
  EXPECT_EQ(Do(root_, "PATCH", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 4)")).status, 403);
  statuses_.clear();
  // Index 1 is daemon's drive. The status override has been cleared by now, so the 403 comes from
  // the disabled profile alone.
  drives_->drives[1].storage_profile.enable = false;
  EXPECT_EQ(Do(root_, "PATCH", "/api/v1/systems/storage/personal", Body(id, R"(, "quota": 4)")).status, 403);
  // The removed drive has no user to act for, which ends as 500 and not as a refusal.
  EXPECT_EQ(Do(root_, "PATCH", "/api/v1/systems/storage/personal", Body(kRemoved, R"(, "quota": 4)")).status, 500);
  // Still the single call from the first update, so none of the three refused requests changed a
  // quota.
  EXPECT_EQ(drives_->quotas.size(), 1u);
}

TEST_F(PersonalDrivesTest, BatchReportsWhatWasDoneAlsoAfterAFailure) {
  const auto root = ProfileOf(root_), daemon = ProfileOf(daemon_);
  const std::string path = "/api/v1/systems/storage/personal/batch-operation";
  // Names root's drive, daemon's drive and an id that matches nothing. The unknown id is dropped
  // by the lookup, so it shows up neither as done nor as failed.
  auto body = [&](const std::string& action) {
    return R"({"action": ")" + action + R"(", "storageProfileIds": [")" + root.String() + R"(", ")" +
           daemon.String() + R"(", "6b000000-0000-4000-8000-0000000000ff"]})";
  };
  // The root manager acts on its own and a plain user's drive.
  auto r = Do(root_, "POST", path, body("suspend"));
  // The operation word is checked before any drive is touched, and an empty id list is refused in
  // the same way.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "invalid drive operation: suspend");
  EXPECT_EQ(Do(root_, "POST", path, R"({"action": "activate", "storageProfileIds": []})").status, 400);

  // Daemon's drive fails while root's succeeds. The answer is 500 and lists the failed id, but the
  // event and the update notice for root's drive still have to go out, as that change has taken
  // effect.
  drives_->failing = {daemon};
  r = Do(root_, "POST", path, body("activate"));
  ASSERT_EQ(r.status, 500) << r.body;
  auto err = json::parse(r.body)["err"];
  EXPECT_EQ(err["msg"], "user is deactivated");
  EXPECT_EQ(err["metadata"]["failedStorageProfileIds"], json::array({daemon.String()}));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].type, "myDriveActivated");
  auto* m = dynamic_cast<sysevent::PersonalDriveActivatedV1*>(reported_[0].message.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->panel_data().targetuser().id(), root_.String());
  EXPECT_EQ(updated_, std::vector<std::string>{"root"});

  drives_->failing.clear();
  // Cleared so that the counts and indexes below refer to the delete request alone.
  reported_.clear();
  r = Do(root_, "POST", path, body("delete"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_NE(dynamic_cast<sysevent::PersonalDriveDeletedV1*>(reported_[1].message.get()), nullptr);
  // Deletion is announced by user id and in the order of the drives, whereas updates are announced
  // by user name.
  EXPECT_EQ(deleted_, (std::vector<std::string>{root_.String(), daemon_.String()}));

  // Only unknown ids: nothing to do.
  r = Do(root_, "POST", path, R"({"action": "delete", "storageProfileIds": ["6b000000-0000-4000-8000-0000000000ff"]})");
  // Differs from an empty id list, which is a 400: here ids were given, and none of them exists.
  EXPECT_EQ(r.status, 200) << r.body;

  // Another manager's drive is out of reach; a plain user reaches none.
  EXPECT_EQ(Do(other_manager_, "POST", path, body("delete")).status, 403);
  // The list contains daemon's own drive, yet a plain user is refused: a batch needs a manager or
  // the owner.
  EXPECT_EQ(Do(daemon_, "POST", path, body("delete")).status, 403);
}

// Both directions of the exclusion: a marked transfer blocks a batch, and a running batch blocks a
// new transfer of the same drive.
TEST_F(PersonalDrivesTest, BatchAndTransferExcludeEachOther) {
  const auto daemon = ProfileOf(daemon_).String();
  const std::string path = "/api/v1/systems/storage/personal/batch-operation";
  const std::string body = R"({"action": "deactivate", "storageProfileIds": [")" + daemon + R"("]})";
  ASSERT_TRUE(handler_->Transferring().Add(daemon, root_.String()));
  auto r = Do(root_, "POST", path, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "personal drive is transferring");
  // Frees the drive, since the batch below would otherwise be refused like the one before it.
  handler_->Transferring().Delete(daemon);

  // While the batch runs, its drive cannot be transferred.
  bool refused = false;
  // Add returns false while the batch has the drive reserved, so refused becomes true only if the
  // handler reserved the drive before it called the drive service.
  drives_->during_batch = [&] { refused = !handler_->Transferring().Add(daemon, root_.String()); };
  EXPECT_EQ(Do(root_, "POST", path, body).status, 200);
  EXPECT_TRUE(refused);
  // Succeeds only if the handler released the drive when the batch ended.
  EXPECT_TRUE(handler_->Transferring().Add(daemon, root_.String()));
}

// --- shared drives ---

class SharedDrivesTest : public StorageRoutesTest {
 protected:
  // Adds alpha, beta and gamma with ids ending in 1, 2 and 3, so an event's id shows which drive
  // it belongs to.
  void SetUp() override {
    StorageRoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    int n = 1;
    for (const auto* name : {"alpha", "beta", "gamma"}) {
      model::SharedDrive d;
      d.basic.id = model::Uuid::MustParse(fmt::format("7c000000-0000-4000-8000-00000000000{}", n++));
      d.name = name;
      // The counter was already raised when the id was built, so 2 here means the first drive:
      // alpha has quota 0, which stands for unlimited, and beta and gamma have 2.
      d.settings.quota = n == 2 ? 0 : 2;
      d.encryption_status = model::EncryptionStatus::kUnencrypted;
      shared_->drives.push_back(d);
    }
  }
};

// The recycle status is not part of the drive itself; the handler fetches it per drive from the
// recycle bin service.
TEST_F(SharedDrivesTest, ListForManagers) {
  auto r = Do(root_, "GET", "/api/v1/systems/storage/shared");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["total"], 3);
  EXPECT_EQ(body["data"][1]["name"], "beta");
  EXPECT_EQ(body["data"][1]["sambaRecycleStatus"], "enabled");
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/shared").status, 403);
}

TEST_F(SharedDrivesTest, BatchReportsTheDrivesDone) {
  const std::string path = "/api/v1/systems/storage/shared/batch-operation";
  // Operation words are case-sensitive, so "Activate" is refused although "activate" is valid.
  auto r = Do(root_, "POST", path, R"({"action": "Activate", "names": ["alpha"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "invalid drive operation: Activate");
  EXPECT_EQ(Do(root_, "POST", path, R"({"action": "activate", "names": []})").status, 400);
  EXPECT_EQ(Do(daemon_, "POST", path, R"({"action": "activate", "names": ["alpha"]})").status, 403);

  // One failing drive in the middle must not stop the others: alpha and gamma are reported, the
  // answer is 500, and it names beta.
  shared_->failing = {"beta"};
  r = Do(root_, "POST", path, R"({"action": "activate", "names": ["alpha", "beta", "gamma"]})");
  ASSERT_EQ(r.status, 500) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["err"]["metadata"]["failedNames"], json::array({"beta"}));
  EXPECT_EQ(body["data"], nullptr);
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0].type, "sharedDriveActivated");
  // Index 1 is gamma and not beta, because events are sent for the drives that succeeded only.
  auto* m = dynamic_cast<sysevent::SharedDriveReactivatedV1*>(reported_[1].message.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().shareddrive(), "gamma");
  EXPECT_EQ(m->panel_data().shareddrive().id(), "7c000000-0000-4000-8000-000000000003");

  // Unlimited drives are reported as the console's size.
  reported_.clear();
  // Alpha has quota 0, which is worded as the console's size; for personal drives -1 has that
  // meaning.
  shared_->failing.clear();
  r = Do(root_, "POST", path, R"({"action": "activate", "names": ["alpha"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Fetched anew, since clearing reported_ destroyed the message the earlier pointer referred to.
  m = dynamic_cast<sysevent::SharedDriveReactivatedV1*>(reported_.at(0).message.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().storagesize(), "the same size as the console");

  reported_.clear();
  r = Do(root_, "POST", path, R"({"action": "delete", "names": ["gamma"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reported_.at(0).type, "sharedDriveDeleted");
  EXPECT_NE(dynamic_cast<sysevent::SharedDriveDeletedV1*>(reported_.at(0).message.get()), nullptr);
}

// --- transfer, zip streams and archives ---

class UnusedDrivesTest : public PersonalDrivesTest {
 protected:
  // Gives the removed drive a pool and real files on disk, because zip streams and archives read
  // the folder itself and not the fakes.
  void SetUp() override {
    PersonalDrivesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The removed drive lies in the pool's system trash, in the layout of
    // a data folder and a trash folder.
    auto& removed = drives_->drives[2];
    // The pool is needed to find the trash folder; the parent fixture leaves it empty.
    removed.storage_profile.storage_pool_id = "pool-a";
    removed_dir_ = paths_.NewTrashedPersonalDrivePath("pool-a", "gone");
    Write(std::filesystem::path(removed_dir_) / ".data" / "a.txt", "alpha");
    Write(std::filesystem::path(removed_dir_) / ".data" / "docs" / "b.txt", "bravo");
    Write(std::filesystem::path(removed_dir_) / ".trashcan" / "old.txt", "old");
  }

  // An archive request answers 202 before its result is known, so the notification has to be
  // awaited. Polls every 20 ms for up to 60 seconds and returns what is there, which is an empty
  // list on a timeout, so callers have to check the size.
  std::vector<shared::UserNotification> WaitFor(std::string_view event) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (notifier_->Sent(event).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return notifier_->Sent(event);
  }
  std::string removed_dir_;
};

TEST_F(UnusedDrivesTest, TransferHoldsTheDrive) {
  const std::string path = "/api/v1/systems/storage/personal/transfer";
  const std::string body = R"({"storageProfileId": ")" + std::string(kRemoved) + R"(", "transferTo": ")" +
                           daemon_.String() + R"("}")";
  // While it runs, neither a second transfer nor a batch nor a zip stream
  // of the drive starts.
  std::vector<int> during;
  // Runs inside the first transfer's request, so each call below is a second request sent while
  // that one is still open. All three are made by root_, who may otherwise do them, so each 400
  // comes from the drive being held.
  transfer_->during = [&] {
    during.push_back(Do(root_, "POST", path, body).status);
    during.push_back(Do(root_, "POST", "/api/v1/systems/storage/personal/batch-operation",
                        R"({"action": "delete", "storageProfileIds": [")" + std::string(kRemoved) + R"("]})")
                         .status);
    during.push_back(Do(root_, "GET", std::string("/api/v1/systems/storage/personal/") + kRemoved + "/files").status);
  };
  auto r = Do(root_, "POST", path, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(during, (std::vector<int>{400, 400, 400}));
  ASSERT_EQ(transfer_->calls.size(), 1u);
  EXPECT_EQ(transfer_->calls[0].first.basic.id, daemon_);
  EXPECT_EQ(transfer_->calls[0].first.username, "daemon");
  // Matches the directory's first name for daemon_, so the receiver handed over carries that name
  // along with the id and user name.
  EXPECT_EQ(transfer_->calls[0].first.first_name, "Daemon");
  EXPECT_EQ(transfer_->calls[0].second.storage_profile.name, "gone");

  // A failed transfer answers 500 and frees the drive again.
  transfer_->during = nullptr;
  // `during` was taken out first; otherwise its nested requests would run again in this failing
  // transfer.
  transfer_->fail = true;
  r = Do(root_, "POST", path, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "internal error");
  // Add succeeds only if the handler freed the drive after the failure. Delete then undoes this
  // probe so that the next request is not refused.
  EXPECT_TRUE(handler_->Transferring().Add(kRemoved, "x"));
  handler_->Transferring().Delete(kRemoved);

  // A receiver without a user row.
  transfer_->fail = false;
  // The id is well formed but has no user row, so user_by_id throws ErrAccess and the answer is
  // 404 instead of 500.
  r = Do(root_, "POST", path,
         R"({"storageProfileId": ")" + std::string(kRemoved) + R"(", "transferTo": "6b000000-0000-4000-8000-0000000000ee"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "access prohibited");

  // A drive a running batch holds.
  ASSERT_TRUE(handler_->Transferring().Reserve({kRemoved}));
  // Reserve holds the drive without a receiver, as a batch does, and a transfer is refused with
  // the same text as for a drive in transfer.
  r = Do(root_, "POST", path, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "personal drive is transferring");
  handler_->Transferring().Release({kRemoved});

  EXPECT_EQ(Do(daemon_, "POST", path, body).status, 403);
  // Without a receiver the body is incomplete, which is a 400 and not an attempt to transfer to
  // nobody.
  EXPECT_EQ(Do(root_, "POST", path, R"({"storageProfileId": ")" + std::string(kRemoved) + R"("})").status, 400);
}

// Works out what to pack for a removed drive and under which names. Entries of the data folder are
// listed one by one so that they can move to the top of the archive, while the trash is taken as a
// whole and named after the drive.
TEST_F(UnusedDrivesTest, RemovedDriveEntries) {
  auto files = GetRemovedPDV2FilesAndCustomFilePaths(removed_dir_);
  // Sorted because the order in which a directory is read is not fixed.
  std::sort(files.files.begin(), files.files.end());
  EXPECT_EQ(files.files, (std::vector<std::string>{".data/a.txt", ".data/docs", ".trashcan"}));
  EXPECT_EQ(files.custom_file_paths, (std::map<std::string, std::string>{
                                         {".data/a.txt", "a.txt"}, {".data/docs", "docs"},
                                         {".trashcan", "gone's Drive Trash"}}));
  // An unreadable data folder leaves only the trash.
  EXPECT_EQ(GetRemovedPDV2FilesAndCustomFilePaths(removed_dir_ + "-none").files,
            std::vector<std::string>{".trashcan"});
}

TEST_F(UnusedDrivesTest, RemovedDriveZipStream) {
  // Links planted in the drive's folder, out of it and inside it: the system
  // trash follows none of them.
  const std::filesystem::path removed(removed_dir_);
  // The target lies outside the drive. Together with the link to a.txt and the one to the root
  // folder, this checks that neither outer nor inner links appear in the zip.
  Write(dir_ / "secret.txt", "secret");
  std::filesystem::create_symlink(dir_ / "secret.txt", removed / ".data" / "leak");
  std::filesystem::create_symlink("a.txt", removed / ".data" / "near");
  std::filesystem::create_symlink("/", removed / ".trashcan" / "root");
  const std::string files = std::string("/api/v1/systems/storage/personal/") + kRemoved + "/files";
  auto r = Do(root_, "GET", files);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.headers.Get("Content-Disposition").starts_with("attachment; filename*=utf-8''gone-"))
      << r.headers.Get("Content-Disposition");
  // Reading the archive back allows its names and contents to be compared exactly, so one extra
  // entry, such as a followed link, would make the map differ.
  const auto entries = archive::testing::ReadArchive(r.body);
  archive::testing::ExpectSafeNames(entries);
  // The data at the top, the trash under the drive's name.
  EXPECT_EQ(archive::testing::FilesOf(entries),
            (std::map<std::string, std::string>{
                {"a.txt", "alpha"}, {"docs/b.txt", "bravo"}, {"gone's Drive Trash/old.txt", "old"}}));
  EXPECT_EQ(r.body.find("secret"), std::string::npos);

  // Its data locked, it answers 423 with nothing.
  locked_.insert(removed_dir_ + "/.data");
  // The lock is set on the data folder and not on the drive's folder, so the handler has to ask
  // about that exact path.
  r = Do(root_, "GET", files);
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "null");

  // The first layout, files lying in the folder itself, goes whole, named
  // after the folder, without a lock check.
  Write(removed / "plain.txt", "plain");
  // The lock set above is still in place, so a 200 here shows that this layout is not checked for
  // it. One plain file next to the data folder is enough to switch: paths then keep .data and
  // .trashcan, and the download is named gone.zip.
  r = Do(root_, "GET", files);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''gone.zip");
  EXPECT_EQ(archive::testing::FilesOf(archive::testing::ReadArchive(r.body)),
            (std::map<std::string, std::string>{{"plain.txt", "plain"},
                                                {".data/a.txt", "alpha"},
                                                {".data/docs/b.txt", "bravo"},
                                                {".trashcan/old.txt", "old"}}));
  locked_.clear();

  // A plain user does not reach it, and a drive without its folder is not
  // found.
  EXPECT_EQ(Do(daemon_, "GET", files).status, 403);
  // Removes the folder but not the entry in drives_, so the 404 comes from the disk and not from
  // the drive list.
  std::filesystem::remove_all(removed);
  EXPECT_EQ(Do(root_, "GET", files).status, 404);
}

TEST_F(UnusedDrivesTest, RemovedDriveArchive) {
  // A link from the data folder up to the test directory, which contains the drive; following it
  // would pull in files from outside. The exact comparison of the contents below shows that it is
  // left out.
  std::filesystem::create_symlink(dir_, std::filesystem::path(removed_dir_) / ".data" / "up");
  const std::string archives = std::string("/api/v1/systems/storage/personal/") + kRemoved + "/archives";
  auto r = Do(root_, "POST", archives, R"({"algo": "tar"})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string location = r.headers.Get("Location");
  // The Location header is a path below this drive's archives route, so it can be requested as it
  // stands.
  ASSERT_TRUE(location.starts_with(archives + "/")) << location;
  auto done = WaitFor("ARCHIVE_CREATED");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::parse(done[0].payload)["location"], location);
  // A failed job can also send this event, so the absence of an error code is what shows that the
  // archive was made.
  EXPECT_FALSE(json::parse(done[0].payload).contains("errorCode")) << done[0].payload;
  r = Do(root_, "GET", location);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(archive::testing::FilesOf(archive::testing::ReadArchive(r.body)),
            (std::map<std::string, std::string>{
                {"a.txt", "alpha"}, {"docs/b.txt", "bravo"}, {"gone's Drive Trash/old.txt", "old"}}));
  EXPECT_EQ(Do(root_, "DELETE", location).status, 200);
}

// The id is looked up before anything else is done: no archive job is started, and the answer does
// not reveal the server's directory.
TEST_F(UnusedDrivesTest, AnIdThatNamesNoDriveIs404) {
  const std::string none = "/api/v1/systems/storage/personal/6b000000-0000-4000-8000-0000000000ff";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", none + "/files", ""},
      {"POST", none + "/archives", R"({"algo": "zip"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Do(root_, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], "Not found") << r.body;
    EXPECT_EQ(r.body.find(dir_.string()), std::string::npos) << r.body;
  }
  EXPECT_TRUE(notifier_->Sent("ARCHIVE_CREATED").empty());
}

// A drive that still has its user and home folder but is disabled. Unlike the removed drive it is
// found under the service's home directory, and it is packed with .data and .trashcan kept as
// folder names.
class DeactivatedDriveTest : public UnusedDrivesTest {
 protected:
  void SetUp() override {
    UnusedDrivesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The daemon's drive, deactivated, with two files.
    auto& d = drives_->drives[1];
    // Downloads are allowed for drives not in use, so the profile has to be disabled here; root's
    // drive stays enabled and serves as the active one.
    d.storage_profile.enable = false;
    d.storage_profile.storage_pool_id = "pool-a";
    id_ = d.storage_profile.basic.id.String();
    data_ = paths_.GetServicePathHomeDir("pool-a") + "/daemon/.data";
    Write(std::filesystem::path(data_) / "a.txt", "alpha");
    Write(std::filesystem::path(data_) / "docs" / "b.txt", "bravo");
    // data_ ends in .data, so its parent is the drive's folder, and the trash lies next to the
    // data.
    Write(std::filesystem::path(data_).parent_path() / ".trashcan" / "old.txt", "old");
  }
  std::string Files() const { return "/api/v1/systems/storage/personal/" + id_ + "/files"; }
  std::string Archives() const { return "/api/v1/systems/storage/personal/" + id_ + "/archives"; }

  std::string id_, data_;
};

TEST_F(DeactivatedDriveTest, ZipStream) {
  auto r = Do(root_, "GET", Files());
  ASSERT_EQ(r.status, 200) << r.body;
  // The file is named after the profile, "p-daemon", and not after the user.
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''p-daemon.zip");
  // The whole drive: its data and its trash.
  EXPECT_EQ(archive::testing::FilesOf(archive::testing::ReadArchive(r.body)),
            (std::map<std::string, std::string>{
                {".data/a.txt", "alpha"}, {".data/docs/b.txt", "bravo"}, {".trashcan/old.txt", "old"}}));

  // Its data locked, it answers 423 with nothing.
  locked_.insert(data_);
  // Same rule as for a removed drive: the data folder's lock stops the stream, and the body is
  // null instead of a partial zip.
  r = Do(root_, "GET", Files());
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "null");
  locked_.clear();

  // Not an active drive, nor for a plain user, nor while it is transferred.
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/personal/" + ProfileOf(root_).String() + "/files").status, 403);
  // Daemon is this drive's own user and is still refused, because these downloads are for
  // managers.
  EXPECT_EQ(Do(daemon_, "GET", Files()).status, 403);
  ASSERT_TRUE(handler_->Transferring().Add(id_, root_.String()));
  EXPECT_EQ(Do(root_, "GET", Files()).status, 400);
}

TEST_F(DeactivatedDriveTest, ArchivesBelongToTheirDrive) {
  // An asyncId that is not acceptable is refused before a job starts, so no notification from this
  // request disturbs the count of one below.
  auto r = Do(root_, "POST", Archives() + "?asyncId=abc", R"({"algo": "zip"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "invalid async ID");

  r = Do(root_, "POST", Archives(), R"({"algo": "zip"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "null");
  const std::string location = r.headers.Get("Location");
  ASSERT_TRUE(location.starts_with(Archives() + "/")) << location;
  EXPECT_TRUE(location.ends_with("/p-daemon.zip")) << location;
  auto done = WaitFor("ARCHIVE_CREATED");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::parse(done[0].payload)["location"], location);
  // The notification goes to the manager who asked for the archive, not to the drive's user.
  EXPECT_EQ(done[0].user_id, root_.String());

  // The part after the archives route. Joining it to another route gives a path to an existing
  // archive under the wrong drive, so the 404s below come from ownership and not from a name that
  // is not there.
  const std::string rest = location.substr(Archives().size());
  // Another drive's route does not reach it.
  const std::string other = "/api/v1/systems/storage/personal/" + std::string(kRemoved) + "/archives" + rest;
  EXPECT_EQ(Do(root_, "GET", other).status, 404);
  EXPECT_EQ(Do(root_, "DELETE", other).status, 404);
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/shared/p-daemon/archives" + rest).status, 404);

  r = Do(root_, "GET", location);
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = archive::testing::FilesOf(archive::testing::ReadArchive(r.body));
  EXPECT_EQ(files[".data/a.txt"], "alpha");
  EXPECT_EQ(files[".trashcan/old.txt"], "old");
  // Paths of another shape are refused.
  EXPECT_EQ(Do(root_, "GET", Archives() + "/not-a-uuid/p-daemon.zip").status, 403);
  // One path segment too many is refused with 403, like an id that is not a UUID, whereas a
  // well-formed path to an unknown archive gives 404.
  EXPECT_EQ(Do(root_, "GET", Archives() + rest + "/more").status, 403);
  EXPECT_EQ(Do(daemon_, "GET", location).status, 403);

  EXPECT_EQ(Do(root_, "DELETE", location).status, 200);
  // Requests the same location that worked before, so the 404 proves that the deletion took
  // effect.
  EXPECT_EQ(Do(root_, "GET", location).status, 404);

  // Another manager's unused drive is out of reach for archives too, and so
  // is a drive in transfer.
  drives_->drives[0].storage_profile.enable = false;
  // Root's drive was disabled first; otherwise this 403 could come from the drive being active
  // rather than from its user being another manager.
  r = Do(other_manager_, "POST", "/api/v1/systems/storage/personal/" + ProfileOf(root_).String() + "/archives",
         R"({"algo": "zip"})");
  EXPECT_EQ(r.status, 403) << r.body;
  ASSERT_TRUE(handler_->Transferring().Add(id_, root_.String()));
  // Root may archive this drive, as shown above, so the 400 is due to the transfer mark alone.
  EXPECT_EQ(Do(root_, "POST", Archives(), R"({"algo": "zip"})").status, 400);
}

// Uses UnusedDrivesTest and not SharedDrivesTest, because it needs WaitFor and files on disk; it
// therefore adds its own shared drive.
TEST_F(UnusedDrivesTest, SharedDriveDownloads) {
  model::SharedDrive row;
  row.name = "beta";
  row.status = std::string(model::kSharedDriveStatusDeactivated);
  row.settings = {2, "pool-a"};
  // The drive has to exist twice: as a database row and, through shared_->drives below, in the
  // fake that the handler asks.
  model::CreateSharedDrive(db(), row);
  row.encryption_status = model::EncryptionStatus::kUnencrypted;
  shared_->drives = {row};
  // The path is derived with the same helper library as the service paths, so the file lands where
  // the handler looks for it and the same string can be locked later.
  const std::string data = zdpath::NewSharedDrivePathByName(paths_, "beta")->GetDataPath("").String();
  Write(std::filesystem::path(data) / "plan.txt", "plan");

  auto r = Do(root_, "GET", "/api/v1/systems/storage/shared/beta/files");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(archive::testing::FilesOf(archive::testing::ReadArchive(r.body))["plan.txt"], "plan");

  r = Do(root_, "POST", "/api/v1/systems/storage/shared/beta/archives", R"({"algo": "zip"})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string location = r.headers.Get("Location");
  ASSERT_EQ(WaitFor("ARCHIVE_CREATED").size(), 1u);
  EXPECT_EQ(Do(root_, "GET", location).status, 200);
  // Reuses the archive's own id and name under alpha's route, so the 404 shows that an archive is
  // tied to its shared drive.
  const std::string rest = location.substr(std::string("/api/v1/systems/storage/shared/beta/archives").size());
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/shared/alpha/archives" + rest).status, 404);

  // Active drives and unknown names are refused, locked data answers 423.
  shared_->drives[0].status = std::string(model::kSharedDriveStatusActive);
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/shared/beta/files").status, 403);
  // The fake returns an empty drive for this name, and the handler refuses it with 403 like an
  // active one, so the answer does not tell whether the name exists.
  EXPECT_EQ(Do(root_, "GET", "/api/v1/systems/storage/shared/nothing/files").status, 403);
  shared_->drives[0].status = std::string(model::kSharedDriveStatusDeactivated);
  locked_.insert(data);
  r = Do(root_, "GET", "/api/v1/systems/storage/shared/beta/files");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/systems/storage/shared/beta/files").status, 403);
}

// Covers the two ways to hold a drive. Add holds one drive and remembers the receiver, while
// Reserve holds several without a receiver; each refuses a drive the other holds.
TEST(TransferringDrivesTest, OneTransferPerDrive) {
  TransferringDrives t;
  EXPECT_TRUE(t.Add("d1", "u1"));
  EXPECT_FALSE(t.Add("d1", "u2"));
  EXPECT_EQ(t.GetTransferTo("d1"), "u1");
  // d1 is held at this point, and an empty list still gives false: Exist asks about the given
  // drives and not whether anything is held.
  EXPECT_FALSE(t.Exist({}));
  EXPECT_FALSE(t.Exist({"d2"}));
  EXPECT_TRUE(t.Exist({"d2", "d1"}));
  t.Delete("d1");
  // Deleting a drive that is not held has no effect, so callers need not check first.
  t.Delete("d3");
  EXPECT_FALSE(t.GetTransferTo("d1").has_value());
  EXPECT_TRUE(t.Add("d1", "u2"));

  // A batch holds all its drives or none.
  EXPECT_FALSE(t.Reserve({"d2", "d1"}));
  // d1 is held by u2, so the reservation of d2 and d1 failed. That d2 is free afterwards shows
  // that a refused Reserve leaves nothing behind.
  EXPECT_FALSE(t.Exist({"d2"}));
  EXPECT_TRUE(t.Reserve({"d2", "d3"}));
  EXPECT_FALSE(t.Add("d3", "u1"));
  EXPECT_TRUE(t.Exist({"d3"}));
  // A reserved drive exists for Exist but has no receiver, so a list can show transferTo for real
  // transfers only.
  EXPECT_FALSE(t.GetTransferTo("d3").has_value());
  t.Release({"d2", "d3"});
  // Released drives can be transferred again at once.
  EXPECT_TRUE(t.Add("d3", "u1"));
}

}  // namespace
}  // namespace sundrel::api::storagev1
