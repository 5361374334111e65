#pragma once

// Taking over a task that a console of the same cloud account copied to the
// family cloud storage: the listing of the cloud tasks of tenants this
// console has an application for, and the import that recreates the task,
// its units' states and the tenant users it lacks from the cloud's task and
// backup-state objects, on a pool the caller chooses. The backed-up data
// stays in the cloud until a cloud restore brings it back.
//
//   auto tasks = svc.ListCloudTasks(ctx);
//   auto result = svc.ImportCloudTask(ctx, {.cloud_task_id = id, .storage_pool_id = pool});

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::cloud {
struct CloudBackupStateMetadata;
class ObjectStorage;
}  // namespace sundrel::protect::m365backup::cloud

namespace sundrel::protect::m365backup::service {

struct CloudTaskListing {
  std::string cloud_task_id;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  std::vector<int> services;
};

struct ImportCloudTaskRequest {
  std::string cloud_task_id;
  std::string storage_pool_id;
  std::optional<std::string> created_by_user_id;
};

struct ImportCloudTaskResult {
  std::string task_id;
  // Every backup-state object of the task in the cloud.
  int enrolled_users = 0;
  // The tenant user rows the import added.
  int inserted_users = 0;
};

// The unit of a backup-state object, when its entity type is "user" and
// its service one of "drive", "mailbox", "sharepoint", "teams".
struct CloudUnit {
  model::EntityType type = model::EntityType::kUser;
  model::M365Service service = model::M365Service::kDrive;
};
std::optional<CloudUnit> CloudUnitOf(const cloud::CloudBackupStateMetadata& state);

// The highest version named by a "<n>.json" key below `prefix` (0 when
// none); other keys are ignored. Walk errors pass unchanged.
std::uint64_t FindLatestSnapshotVersion(const vask::ctx::Context& ctx, cloud::ObjectStorage& storage,
                                        const std::string& prefix);

// The rows of an import: per state object of a known unit whose entity id
// passes the user id check, a missing-user row when the tenant lacks the
// user, a backup state and a cloud backup state, all idle at `now`.
store::ImportedTaskBundle BuildImportBundle(const model::M365BackupTask& task,
                                            const std::vector<cloud::CloudBackupStateMetadata>& states,
                                            const std::set<std::string>& local_user_ids, model::TimePoint now);

}  // namespace sundrel::protect::m365backup::service
