// The service's read-only view of the open tasks' repositories.

#include <cctype>

#include "internal/protect/m365backup/service/service.h"

namespace sundrel::protect::m365backup::service {
namespace {

// A UUID written without its hyphens gets them back; any other text is
// left as it is.
std::string Hyphenated(const std::string& name) {
  if (name.size() != 32) return name;
  for (char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return name;
  }
  return name.substr(0, 8) + "-" + name.substr(8, 4) + "-" + name.substr(12, 4) + "-" + name.substr(16, 4) + "-" +
         name.substr(20);
}

}  // namespace

std::vector<std::string> TaskManager::OpenTaskIDs() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(active_tasks_.size());
  for (const auto& [id, task] : active_tasks_) out.push_back(id);
  return out;
}

void Service::InitFUSE() {
  fuse_manager_ = std::make_unique<fuseview::FUSEManager>(
      fuseview::TaskSource{
          .open_task_ids = [this] { return manager_->OpenTaskIDs(); },
          .repository = [this](const std::string& name) -> std::shared_ptr<repository::v2::Repository> {
            std::shared_ptr<Task> task;
            try {
              task = manager_->GetTask(CanonicalTaskID(Hyphenated(name)));
            } catch (const std::exception&) {
              return nullptr;  // no UUID, or not open
            }
            // The repository itself, which outlives the request (and the
            // runtime); once the runtime closes it its reads fail.
            return task->SharedRepo();
          }},
      logger_);
}

void Service::MountFUSE() { fuse_manager_->MountUnderTempDir(); }

void Service::UnmountFUSE() { fuse_manager_->UnmountAndRemove(); }

std::optional<std::string> Service::GetFUSEItemPath(const std::string& task_id, const std::string& bucket_name,
                                                    const std::string& object_id) {
  if (!fuse_manager_->IsMounted()) return std::nullopt;
  return fuse_manager_->GetItemPath(task_id, bucket_name, object_id);
}

}  // namespace sundrel::protect::m365backup::service
