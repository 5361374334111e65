#include "internal/group/helper.h"
#include "internal/shareddrive/manager.h"

#include <utility>

#include "client/daemon.h"
#include "internal/model/basic.h"
#include "internal/shareddrive/manager_impl.h"
#include "internal/storage/multipool/manager.h"
#include "vask/database/database.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::shareddrive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

Error Sentinel(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

}  // namespace

Error ErrStoragePoolNotFound() { return Sentinel(Kind::kNotFound, kErrStoragePoolNotFound); }
Error ErrStoragePoolNotReady() { return Sentinel(Kind::kConflict, kErrStoragePoolNotReady); }
Error ErrNameConflict() { return Sentinel(Kind::kConflict, kErrNameConflict); }
Error ErrNotDeactivated() { return Sentinel(Kind::kConflict, kErrNotDeactivated); }
Error ErrNotActive() { return Sentinel(Kind::kConflict, kErrNotActive); }
Error ErrInvalidBatchOperation() { return Sentinel(Kind::kInvalid, kErrInvalidBatchOperation); }
Error ErrManagerAsMember() { return Sentinel(Kind::kInvalid, kErrManagerAsMember); }

Uuid RoleID(std::string_view role_name) {
  if (role_name == "admin") return model::RoleAdminID;
  if (role_name == "owner") return model::RoleOwnerID;
  if (role_name == "editor") return model::RoleEditorID;
  if (role_name == "viewer") return model::RoleViewerID;
  return model::kNilUuid;
}

GetOption WithUserID(const Uuid& user_id) {
  return [user_id](GetConfig& c) { c.user_id = user_id; };
}
GetOption WithStatus(std::string status) {
  return [status = std::move(status)](GetConfig& c) { c.status = status; };
}
GetOption WithUsage() {
  return [](GetConfig& c) { c.usage = true; };
}
GetOption WithUsageFlush() {
  return [](GetConfig& c) {
    c.usage = true;
    c.usage_flush = true;
  };
}
GetOption WithMembers() {
  return [](GetConfig& c) { c.members = true; };
}
GetOption WithSnapshot() {
  return [](GetConfig& c) { c.snapshot = true; };
}
GetOption WithRemoteBackup() {
  return [](GetConfig& c) { c.remote_backup = true; };
}
GetOption WithEncryption() {
  return [](GetConfig& c) { c.encryption = true; };
}
GetOption WithGroups() {
  return [](GetConfig& c) { c.groups = true; };
}
GetOption WithNFSIsolated(bool include) {
  return [include](GetConfig& c) { c.include_nfs_isolated = include; };
}

zdpath::DrivePathPtr SharedDrivePath(const zdpath::ServicePaths& paths, const model::SharedDrive& drive) {
  return zdpath::NewSharedDrivePath(paths, drive.settings.storage_pool_id, drive.name);
}

SharedDriveManager::SharedDriveManager(vask::logger::Logger logger, Dependencies deps)
    : logger_(std::move(logger)),
      deps_(std::move(deps)),
      samba_(SambaShareDeps{.logger = logger_,
                            .raw_db = vask::database::postgres::RawDB(*deps_.db),
                            .zdc = deps_.zdc,
                            .list_drives = [this] { return GetSharedDrives(); },
                            .service_path =
                                [paths = deps_.service_paths](const std::string& pool_id) {
                                  return paths->GetServicePathByStoragePoolID(pool_id)->String();
                                },
                            .all_groups =
                                [groups = deps_.groups] {
                                  return groups ? groups->GetAllGroups() : std::vector<model::Group>{};
                                },
                            .filesystem = [type = deps_.file_system_type] { return type; }}),
      on_changed_(logger_) {
  publisher_ = std::thread([this] { PublishLoop(); });
}

SharedDriveManager::~SharedDriveManager() {
  {
    std::lock_guard lock(publish_mu_);
    stopping_ = true;
  }
  publish_cv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
}

std::shared_ptr<vask::database::DB> SharedDriveManager::Raw() const { return vask::database::postgres::RawDB(*deps_.db); }

void SharedDriveManager::PublishNow(const shareddriveevent::Event& e) { on_changed_.Publish(e); }

void SharedDriveManager::PublishLater(shareddriveevent::Event e) {
  {
    std::lock_guard lock(publish_mu_);
    publish_queue_.push_back(std::move(e));
  }
  publish_cv_.notify_one();
}

void SharedDriveManager::PublishLoop() {
  std::unique_lock lock(publish_mu_);
  for (;;) {
    publish_cv_.wait(lock, [this] { return stopping_ || !publish_queue_.empty(); });
    if (publish_queue_.empty()) return;  // stopping, and everything queued was delivered
    shareddriveevent::Event e = std::move(publish_queue_.front());
    publish_queue_.pop_front();
    lock.unlock();
    try {
      PublishNow(e);
    } catch (const std::exception& ex) {
      logger_.Errorf("shared drive change subscriber err: {}", ex.what());
    }
    lock.lock();
  }
}

shareddriveevent::Observable& SharedDriveManager::OnChanged() { return on_changed_; }

namespace {

vask::observer::hooks::Handle AddDeleteHooks(vask::observer::hooks::List<void(const zdpath::DrivePathPtr&)>& list,
                                             std::vector<DeleteFn> fns) {
  vask::observer::hooks::Handle handle;
  for (auto& fn : fns) {
    if (fn) handle.Adopt(list.Add(std::move(fn)));
  }
  return handle;
}

}  // namespace

vask::observer::hooks::Handle SharedDriveManager::AddPostDeleteFn(std::vector<DeleteFn> fns) {
  return AddDeleteHooks(post_delete_fns_, std::move(fns));
}

vask::observer::hooks::Handle SharedDriveManager::AddPreDeleteFn(std::vector<DeleteFn> fns) {
  return AddDeleteHooks(pre_delete_fns_, std::move(fns));
}

void SharedDriveManager::CheckPoolReady(const std::string& pool_id) {
  if (pool_id.empty()) return;
  // Without a pool manager no pool can be shown ready.
  if (!deps_.pool_state) throw vask::errors::Unavailable("storage pool manager is not available");
  int state = storage::multipool::kProvisionNone;
  try {
    state = deps_.pool_state(pool_id);
  } catch (const Error& e) {
    if (e.Has(storage::multipool::kErrPoolIDNotFound)) throw ErrStoragePoolNotFound();
    throw;
  }
  if (state != storage::multipool::kProvisioned) throw ErrStoragePoolNotReady();
}

void SharedDriveManager::SetDeduplicationEverEnabled(const std::string& drive_id) {
  try {
    Raw()->Exec("UPDATE shared_drives SET deduplication_ever_enabled = true, updated_at = now() WHERE id = $1",
                {drive_id});
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to update deduplication ever enabled for drive {}", drive_id);
  }
  logger_.Infof("updated deduplication ever enabled for drive {}", drive_id);
}

void SharedDriveManager::RegenAllSharedDriveSambaConfig() { samba_.RegenAll(); }

void SharedDriveManager::RemoveInvalidSambaConfigs() { samba_.RemoveInvalid(); }

void SharedDriveManager::UpdateSharedDriveSambaConfig(vask::database::Executor* db, const model::SharedDrive& drive) {
  samba_.Update(db, drive);
}

void TriggerUpdateEvent(Manager& manager, const shareddriveevent::Event& e) {
  if (auto* m = dynamic_cast<SharedDriveManager*>(&manager)) m->PublishNow(e);
}

std::shared_ptr<Manager> NewManager(vask::logger::Logger logger, Dependencies deps) {
  if (!deps.db || !deps.zdc) throw vask::errors::Internal("shared drive manager needs the database and the daemon client");
  if (!deps.service_paths) throw vask::errors::Internal("shared drive manager needs the service paths");
  return std::make_shared<SharedDriveManager>(std::move(logger), std::move(deps));
}

}  // namespace sundrel::shareddrive
