// The v1 encryption routes' collaborators: the storage pool encryption
// manager, the pool manager and the encrypted drive migrator behind the
// routes' port, the user, drive and pool lookups over the database, the
// Microsoft 365 task usage, the snapshot controllers and the client
// notifications of a migration-restoration.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/api/encryptionapi/encryptionapi.h"
#include "internal/api/shared/services.h"
#include "internal/model/drivepath/path.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/storage/manager.h"
#include "internal/notification/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

namespace enc = sundrel::api::encryptionapi;
using vask::errors::Error;
using vask::errors::Kind;

template <class T>
T& NeedRunning(const std::shared_ptr<T>& p, const char* what) {
  if (!p) throw Error(Kind::kUnavailable, std::string(what) + " " + std::string(enc::kErrNotAvailable));
  return *p;
}

// The running managers as the routes' port. A manager this console does not
// run answers "<manager> not available" from every call that needs it.
class ManagersPort final : public enc::Port {
 public:
  ManagersPort(std::shared_ptr<sundrel::storage::multipool::Manager> pools,
               std::shared_ptr<sundrel::encryption::storage::Manager> encryption,
               std::shared_ptr<sundrel::encryption::migration::EncryptedDriveMigrator> migrator)
      : pools_(std::move(pools)), enc_(std::move(encryption)), migrator_(std::move(migrator)) {}

  std::string GetMinPoolID() override { return NeedRunning(pools_, "pool manager").GetMinPoolID(); }
  int GetStoragePoolNumber(const std::string& pool_id) override {
    return NeedRunning(pools_, "pool manager").GetStoragePool(pool_id).number;
  }

  void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool, std::string_view password) override {
    Enc().SetupPassword(ctx, pool, password);
  }
  bool IsPasswordSet(const vask::ctx::Context& ctx, const std::string& pool) override {
    return Enc().IsPasswordSet(ctx, pool);
  }
  std::vector<model::EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx) override {
    std::vector<model::EncryptionStoragePoolPasswordInfo> out;
    for (const auto& p : Enc().GetAllPasswordInfo(ctx)) {
      model::EncryptionStoragePoolPasswordInfo info;
      info.info.set = p.set;
      info.storage_pool_id = p.storage_pool_id;
      out.push_back(std::move(info));
    }
    return out;
  }
  void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool,
                      std::string_view password) override {
    Enc().UpdatePassword(ctx, user, pool, password);
  }
  void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool) override {
    Enc().DeletePassword(ctx, user, pool);
  }
  std::string GetEncryptionKey(const std::string& pool) override { return Enc().GetEncryptionKey(pool); }

  std::string AuthByPassword(const std::string& pool, std::string_view password) override {
    return Enc().AuthByPassword(pool, password);
  }
  std::string AuthByEncryptionKey(const std::string& pool, std::string_view key) override {
    return Enc().AuthByEncryptionKey(pool, key);
  }
  void VerifyAuth(const std::string& pool, std::string_view token) override { Enc().VerifyAuth(pool, token); }
  bool IsStoragePoolUnlocked(const std::string& pool) override { return Enc().IsStoragePoolUnlocked(pool); }
  std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context& ctx) override {
    return Enc().GetAllLockInfo(ctx);
  }
  void UnlockStoragePool(const model::NosUser& user, const std::string& pool) override {
    Enc().UnlockStoragePool(user, pool);
  }

  void EncryptDrives(const vask::ctx::Context& ctx, const std::string& pool, const std::vector<model::Uuid>& profiles,
                     const std::vector<model::Uuid>& shared, const model::NosUser& user) override {
    Enc().EncryptDrives(ctx, user, pool, profiles, shared);
  }
  void DecryptDrives(const vask::ctx::Context& ctx, const std::string& pool, const std::vector<model::Uuid>& profiles,
                     const std::vector<model::Uuid>& shared, const model::NosUser& user) override {
    Enc().DecryptDrives(ctx, user, pool, profiles, shared);
  }
  void ClearDriveEncryptionErrors(const vask::ctx::Context& ctx, const std::string& pool,
                                  const std::vector<model::Uuid>& profiles, const std::vector<model::Uuid>& shared,
                                  const model::NosUser& user) override {
    Enc().ClearDriveEncryptionErrors(ctx, user, pool, profiles, shared);
  }
  std::chrono::seconds GetEstimationTime(const std::vector<model::Uuid>& profiles,
                                         const std::vector<model::Uuid>& shared) override {
    return Enc().GetEstimationTime(profiles, shared);
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool, const model::Uuid& drive) override {
    return Enc().GetDriveEncryptionErrListPath(pool, drive);
  }

  model::StorageEncryption GetStorageEncryption(const vask::ctx::Context& ctx, bool flush) override {
    return Enc().GetStorageEncryption(ctx, flush);
  }
  model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& helpers) override {
    return Enc().QueryStorageEncryption(ctx, helpers);
  }

  void StartDriveMigration() override { Enc().StartDriveMigration(); }
  void StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot) override {
    Enc().StartDriveSnapshotMigration(snapshot);
  }
  void CheckAndUnlockDrive(const model::drivepath::PathHelper& drive) override { Enc().CheckAndUnlockDrive(drive); }
  void ScheduleDriveMigration() override { Mig().ScheduleDriveMigration(); }
  model::DriveMigrationSummary GetDriveMigrationSummary() override { return Mig().GetDriveMigrationSummary(); }
  model::SnapshotMigration GetPersonalDriveSnapshotMigration(const model::Uuid& profile,
                                                             const model::Uuid& snapshot) override {
    return Mig().GetPersonalDriveSnapshotMigration(profile, snapshot);
  }
  model::SnapshotMigration GetSharedDriveSnapshotMigration(const model::Uuid& drive,
                                                           const model::Uuid& snapshot) override {
    return Mig().GetSharedDriveSnapshotMigration(drive, snapshot);
  }
  std::chrono::seconds GetDriveMigrationEstimationTime() override { return Mig().GetDriveMigrationEstimationTime(); }
  std::chrono::seconds GetSnapshotMigrationEstimationTime(const std::string& path) override {
    return Mig().GetSnapshotMigrationEstimationTime(path);
  }
  void UpdateDriveModeAfterMigrationRestoration(const model::drivepath::PathHelper& drive) override {
    Mig().UpdateDriveModeAfterMigrationRestoration(drive);
  }

 private:
  sundrel::encryption::storage::Manager& Enc() { return NeedRunning(enc_, "storage pool encryption manager"); }
  sundrel::encryption::migration::EncryptedDriveMigrator& Mig() { return NeedRunning(migrator_, "encrypted drive migrator"); }

  std::shared_ptr<sundrel::storage::multipool::Manager> pools_;
  std::shared_ptr<sundrel::encryption::storage::Manager> enc_;
  std::shared_ptr<sundrel::encryption::migration::EncryptedDriveMigrator> migrator_;
};

}  // namespace

enc::Deps EncryptionAPIDeps(orvane::application::Application& app, const EncryptionAPIInputs& in) {
  const auto& services = in.services;
  auto notifications = in.alarms ? in.alarms->Notifications() : nullptr;
  auto db = app.RawDB();
  auto pools = in.storage ? in.storage->Pools() : nullptr;
  enc::Deps d;
  d.log = app.Logger("api");
  d.port = in.encryption ? std::make_shared<ManagersPort>(pools, in.encryption->SharedPoolEncryption(),
                                                          in.encryption->SharedMigrator())
                         : std::make_shared<ManagersPort>(pools, nullptr, nullptr);
  d.db = [db] { return db; };
  d.checkers = in.handoff.name_checkers;
  d.check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
    return sundrel::access::CheckManager(NeedRunning(service, "database service"), id);
  };
  d.user_details = [services](const model::Uuid& id) { return NeedRunning(services, "handler services").GetUserDetails(id); };
  d.user_by_id = [services](const std::string& id) { return NeedRunning(services, "handler services").GetUserByID(id); };
  d.directory_user = [directory = in.directory](const model::Uuid& id) {
    return NeedRunning(directory, "directory").GetUser(id.String());
  };
  d.console_name = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().name; };
  d.storage_pool_ids = [db](const std::vector<model::Uuid>& profiles, const std::vector<model::Uuid>& shared) {
    return sundrel::access::GetStoragePoolIDs(NeedRunning(db, "database"), profiles, shared);
  };
  d.pool_of_storage_profile = [db](const model::Uuid& id) {
    return sundrel::access::GetStoragePoolIDByStorageProfileID(NeedRunning(db, "database"), id);
  };
  d.pool_of_shared_drive = [db](const model::Uuid& id) {
    return sundrel::access::GetStoragePoolIDBySharedDriveID(NeedRunning(db, "database"), id);
  };
  d.user_of_storage_profile = [db](const model::Uuid& id) {
    return sundrel::access::GetUserIDByStorageProfileID(NeedRunning(db, "database"), id);
  };
  d.shared_drive_by_id = [db](const model::Uuid& id) {
    return sundrel::access::GetSharedDriveByID(NeedRunning(db, "database"), id);
  };
  d.shared_drive_id = [db](const std::string& name) {
    return sundrel::access::GetSharedDriveID(NeedRunning(db, "database"), name);
  };
  d.personal_drives = [users = std::weak_ptr(in.users ? in.users->SharedService() : nullptr)](
                          const std::vector<model::Uuid>& ids) {
    std::vector<enc::Deps::PersonalDrive> out;
    const auto held = users.lock();
    auto& service = NeedRunning(held, "user service");
    for (const auto& pd : service.GetPersonalDrives({sundrel::userservice::WithStorageProfileIDs(ids)})) {
      out.push_back({pd.storage_profile.basic.id, pd.user.basic.id, pd.user.username, pd.storage_profile.name});
    }
    return out;
  };
  if (in.m365) {
    d.m365_task_pool = [m365 = &in.m365->Backup()](const std::string& id) { return m365->GetTask(id).storage_pool_id; };
  }
  d.service_path = [paths = &in.console.service_paths](const std::string& pool) {
    auto path = paths->GetServicePathByStoragePoolID(pool);
    if (!path) throw Error(Kind::kNotFound, "service path of storage pool " + pool + " not found");
    return path->String();
  };
  d.quota_usage = [zdc = in.zdc](const std::string& path) -> std::optional<std::int64_t> {
    if (!zdc) throw Error(Kind::kUnavailable, "configuration daemon " + std::string(enc::kErrNotAvailable));
    auto q = zdc->DriveQuotaGet(path, true);
    if (!q) return std::nullopt;
    return q->usage;
  };
  d.controllers = in.snapshot ? in.snapshot->Snapshots() : nullptr;
  d.notify_snapshot_migration_failed = [notifications](bool personal, const model::Uuid& id, const std::string& code,
                                                       std::int64_t required) {
    if (!notifications) return;
    auto n = personal ? notifications->NewEncryptedPDSnapshotMigrationFailedNotif(id, code, required)
                      : notifications->NewEncryptedSDSnapshotMigrationFailedNotif(id, code, required);
    notifications->NotifyClients(n->Events());
  };
  d.notify_migration_restoration = [notifications](bool personal, const model::Uuid& id, const model::Uuid& snapshot,
                                                   std::exception_ptr err) {
    if (!notifications) return;
    auto n = personal ? notifications->NewEncryptedPDSnapshotMigrationRestorationNotif(id, snapshot, err)
                      : notifications->NewEncryptedSDSnapshotMigrationRestorationNotif(id, snapshot, err);
    notifications->NotifyClients(n->Events());
  };
  d.notify_resource_updated = [notifications,
                               paths = &in.console.service_paths](const model::drivepath::PathHelper& drive) {
    if (!notifications) return;
    const auto file = model::drivepath::ToZDDriveFilePath(*paths, drive);
    notifications->NotifyClients(notifications->NewResUpdateEvents(drive.FilePath(), file, nullptr));
  };
  d.migration_error_code = [](const std::exception& e) { return sundrel::encryption::migration::ToErrorCode(e); };
  d.failed_passwords_per_minute = enc::ReadFailedPasswordsPerMinute(app.Core().Config("encryption"));
  d.root_dir = in.console.zdc.root_dir;
  d.service_paths = &in.console.service_paths;
  return d;
}

}  // namespace sundrel::cmd
