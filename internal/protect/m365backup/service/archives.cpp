// The service's side of the zip archive jobs: task deletion waits for a
// task's jobs, and a pool going not-ready takes its encrypted tasks'
// archives (plaintext of data locked away with the pool) with it.
#include <mutex>
#include <string>
#include <vector>

#include "internal/protect/m365backup/service/service.h"

namespace sundrel::protect::m365backup::service {

void Service::RegisterArchiveHooks(ArchiveHooks hooks) {
  std::lock_guard lock(archive_hooks_mu_);
  archive_hooks_ = std::move(hooks);
}

void Service::CancelTaskArchives(const std::string& task_id) {
  std::function<void(const std::string&)> cancel;
  {
    std::lock_guard lock(archive_hooks_mu_);
    cancel = archive_hooks_.cancel_task;
  }
  if (!cancel) return;
  std::string id = task_id;
  try {
    id = CanonicalTaskID(task_id);
  } catch (const std::exception&) {
    return;  // text that is no task id has no archives
  }
  try {
    cancel(id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to cancel m365 archives of task {}: {}", task_id, e.what());
  }
}

void Service::RemoveArchivesOfEncryptedTasks(const std::string& pool_id) {
  std::function<void(const std::vector<std::string>&)> remove;
  {
    std::lock_guard lock(archive_hooks_mu_);
    remove = archive_hooks_.remove_tasks;
  }
  if (!remove) return;
  const std::optional<std::vector<std::string>> found = EncryptedTaskIDsOfPool(pool_id, "archive clean-up");
  if (!found || found->empty()) return;
  const std::vector<std::string>& ids = *found;
  try {
    remove(ids);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to remove m365 archives of storage pool {}: {}", pool_id, e.what());
    return;
  }
  logger_.Infof("removed archives of {} encrypted m365 tasks of storage pool {}", ids.size(), pool_id);
}

}  // namespace sundrel::protect::m365backup::service
