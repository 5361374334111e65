// The cloud copy's place in the service: the cloud backup service made over
// the registered cloud storage, the task runtimes it copies from, and the
// hooks through which finished local backups and task triggers reach it.

#include <fmt/format.h>

#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {

namespace {

// An open task runtime as the cloud copy reads it.
class RuntimeAccess : public cloud::TaskAccess {
 public:
  explicit RuntimeAccess(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::string GetBackupDatabasePath(const model::BackupID& id) override { return task_->GetBackupDatabasePath(id); }
  repository::v2::Bucket Bucket(const vask::ctx::Context& ctx, const std::string& name) override {
    repository::v2::Repository* repo = task_->Repo();
    if (repo == nullptr) throw vask::errors::Unavailable("repository not initialized");
    return repo->GetBucket(ctx, name);
  }
  repository::v2::Bucket GetOrCreateBucket(const std::string& name) override {
    repository::v2::Repository* repo = task_->Repo();
    if (repo == nullptr) throw vask::errors::Unavailable("repository not initialized");
    return repo->GetOrCreateBucket(name);
  }
  std::uint64_t GetLatestSnapshotVersion(const model::BackupID& id) override {
    volumedb::TaskVolumeDB* vdb = task_->VolumeDB();
    if (vdb == nullptr) throw vask::errors::Unavailable("volume database not open");
    return vdb->GetLatestSnapshotVersion(static_cast<int>(id.entity_type), id.entity_id,
                                         static_cast<int>(id.service));
  }

 private:
  std::shared_ptr<Task> task_;
};

}  // namespace

void Service::InitCloud(const Deps& deps) {
  cloud_tick_ = deps.cloud_tick;
  cloud_progress_interval_ = deps.cloud_progress_interval;
  // The runtimes ask at each call, so a storage registered after a task was
  // opened is reached by that task too.
  CloudHooks hooks;
  hooks.available = [this] { return Cloud() != nullptr; };
  hooks.unit_backup_finished = [this](const std::string& task_id, const model::BackupID& id) {
    if (auto cloud = Cloud()) cloud->TriggerBackup(task_id, id.entity_type, id.entity_id, id.service);
  };
  hooks.trigger_task = [this](const std::string& task_id, int priority) {
    if (auto cloud = Cloud()) cloud->TriggerTaskLevelBackup(task_id, priority);
  };
  manager_->SetCloudHooks(std::move(hooks));
}

std::shared_ptr<cloud::CloudBackupService> Service::Cloud() const {
  std::lock_guard lock(cloud_mu_);
  return cloud_backup_;
}

void Service::RegisterCloudStorage(std::shared_ptr<cloud::ObjectStorage> storage, const cloud::CloudFormats& formats) {
  if (!storage || Cloud()) return;
  auto made = std::make_shared<cloud::CloudBackupService>(
      std::move(storage), store_,
      [this](const std::string& task_id) -> std::shared_ptr<cloud::TaskAccess> {
        std::shared_ptr<Task> task = manager_->OpenTask(task_id);
        if (!task) throw vask::errors::NotFound("task not found");
        return std::make_shared<RuntimeAccess>(std::move(task));
      },
      logger_,
      cloud::Options{.tick = cloud_tick_,
                     .progress_interval = cloud_progress_interval_,
                     .check_user_id = [](const std::string& id) { ValidUserID(id); },
                     .formats = formats});
  if (task_restore_concurrency_ > 0) made->SetTaskRestoreConcurrency(task_restore_concurrency_);
  {
    std::lock_guard lock(cloud_mu_);
    cloud_backup_ = made;
  }
  if (is_running_) made->Start();
}

void Service::StartCloud() {
  if (auto cloud = Cloud()) cloud->Start();
}

void Service::StopCloud() {
  if (auto cloud = Cloud()) cloud->Stop();
}

void Service::PassCloudRestoreConcurrency() {
  auto cloud = Cloud();
  if (cloud && task_restore_concurrency_ > 0) cloud->SetTaskRestoreConcurrency(task_restore_concurrency_);
}

}  // namespace sundrel::protect::m365backup::service
