#pragma once

// The shared-drive manager behind the Manager interface, split by concern
// across create.cpp, delete.cpp, list.cpp and status.cpp.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/shareddrive/samba_share.h"
#include "pkg/rollback/rollback.h"

namespace vask::database {
class DB;
}  // namespace vask::database

namespace sundrel::shareddrive {

class SharedDriveManager final : public Manager {
 public:
  SharedDriveManager(vask::logger::Logger logger, Dependencies deps);
  // Waits until every queued change event has been delivered.
  ~SharedDriveManager() override;
  SharedDriveManager(const SharedDriveManager&) = delete;
  SharedDriveManager& operator=(const SharedDriveManager&) = delete;

  vask::observer::hooks::Handle AddPostDeleteFn(std::vector<DeleteFn> fns) override;
  vask::observer::hooks::Handle AddPreDeleteFn(std::vector<DeleteFn> fns) override;
  void ApplyNFSIsolation(const std::vector<Uuid>& drive_ids) override;
  void CheckPoolReady(const std::string& pool_id) override;
  model::SharedDrive Create(const CreateOptions& opts) override;
  void CreateDefaultSharedDrive() override;
  model::SharedDrive Delete(const model::SharedDrive& drive) override;
  void DeleteOnStorageRemoved(const model::SharedDrive& drive) override;
  void DisableNFSConnection(const std::string& name) override;
  void DisableSambaConnection(const std::string& name) override;
  void EnableSambaConnection(const std::string& name) override;
  model::SharedDrive GetSharedDrive(const std::string& name, const std::vector<GetOption>& opts = {}) override;
  std::vector<model::SharedDrive> GetSharedDrives(const std::vector<GetOption>& opts = {}) override;
  shareddriveevent::Observable& OnChanged() override;
  OperateResult OperateSharedDrives(std::string_view op, const std::vector<std::string>& names) override;
  PostTerminalSuccessFn PostEncryptionTerminalSuccess() override;
  void RegenAllSharedDriveSambaConfig() override;
  void RemoveInvalidSambaConfigs() override;
  void SetDeduplicationEverEnabled(const std::string& drive_id) override;
  void UpdateSharedDriveSambaConfig(vask::database::Executor* db, const model::SharedDrive& drive) override;

  // Publishes in the caller's task.
  void PublishNow(const shareddriveevent::Event& e);

  // The pool hooks (pool_hooks.cpp).
  void AssignDefaultSharedDriveToStoragePool(model::SharedDrive drive, const std::string& pool_id);
  void EnsureSharedDrives(const std::string& pool_id);
  void EnsureSharedDriveConsistency(const std::string& pool_id, const std::vector<std::string>& program_folders);
  void EnsureSharedDriveSambaConfig(const std::string& pool_id);
  void OnStoragePoolReady(const std::string& pool_id, RecycleBinMigrator* recycle);
  void DeleteSharedDrivesOnStoragePoolRemoved(const std::string& pool_id, const DeleteLinksFn& delete_links);

 private:
  std::shared_ptr<vask::database::DB> Raw() const;
  // Queues the event for the publishing task: subscribers run after the
  // operation has returned, and events reach them in the order queued.
  void PublishLater(shareddriveevent::Event e);
  void PublishLoop();

  // Creation steps.
  model::SharedDrive ToSharedDrive(const CreateOptions& opts);
  std::int64_t GetDefaultQuota(const std::string& pool_id);
  void InsertDBSharedDrive(model::SharedDrive& drive);

  // Deletion, with or without the pool gone; gives the record as deleted.
  model::SharedDrive DeleteDrive(const model::SharedDrive& given, bool storage_removed);
  using DeleteHooks = vask::observer::hooks::List<void(const zdpath::DrivePathPtr&)>;
  void RunDeleteFns(const DeleteHooks& fns, const zdpath::DrivePathPtr& path);

  // Activation or deactivation of the drive of that name (batch step).
  void SwitchStatus(model::SharedDrive& drive, bool activate);

  // The rows of a listing, before enrichment.
  std::vector<model::SharedDrive> GetDBSharedDrives(const GetConfig& cfg);
  std::int64_t DriveUsage(const model::SharedDrive& drive, bool flush);

  vask::logger::Logger logger_;
  Dependencies deps_;
  SambaShares samba_;
  DeleteHooks pre_delete_fns_;
  DeleteHooks post_delete_fns_;
  shareddriveevent::ChangeSubject on_changed_;

  std::mutex publish_mu_;
  std::condition_variable publish_cv_;
  std::deque<shareddriveevent::Event> publish_queue_;
  bool stopping_ = false;
  std::thread publisher_;
};

// The drive folder of a shared drive on its pool.
zdpath::DrivePathPtr SharedDrivePath(const zdpath::ServicePaths& paths, const model::SharedDrive& drive);

}  // namespace sundrel::shareddrive
