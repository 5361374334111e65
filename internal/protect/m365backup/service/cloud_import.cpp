// The listing and import of cloud tasks. Task and backup-state objects come
// from other consoles of the account: each is read with a size limit, the
// task object must name the requested task, and entity ids pass the user id
// check before they become rows, buckets or paths.

#include "internal/protect/m365backup/service/cloud_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/cloud/keys.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {

namespace errs = vask::errors;

namespace {

constexpr std::string_view kTaskObjectsPrefix = "m365backup/metadata/tasks/";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<model::M365Service> ServiceNamed(std::string_view name) {
  if (name == "drive") return model::M365Service::kDrive;
  if (name == "mailbox") return model::M365Service::kMailbox;
  if (name == "sharepoint") return model::M365Service::kSharepoint;
  if (name == "teams") return model::M365Service::kTeams;
  return std::nullopt;
}

std::shared_ptr<cloud::CloudBackupService> Required(std::shared_ptr<cloud::CloudBackupService> cloud) {
  if (!cloud) throw errs::Unavailable("cloud storage not configured");
  return cloud;
}

// The whole task object (at most 1 MiB), validated.
cloud::CloudTaskMetadata LoadCloudTaskByKey(const vask::ctx::Context& ctx, cloud::ObjectStorage& storage,
                                            const std::string& key) {
  std::string body;
  try {
    body = cloud::DownloadLimited(ctx, storage, key, cloud::kMaxMetaObjectBytes);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("download {}", key), e);
  }
  return cloud::ParseCloudTaskMetadata(body);
}

std::vector<cloud::CloudBackupStateMetadata> ListCloudBackupStates(const vask::ctx::Context& ctx,
                                                                   cloud::ObjectStorage& storage,
                                                                   const std::string& task_id) {
  std::vector<cloud::CloudBackupStateMetadata> out;
  storage.ListPrefixWithMetadata(ctx, fmt::format("m365backup/tasks/{}/metadata/backup-states/", task_id),
                                 [&](const cloud::ObjectInfo& info) {
                                   if (!EndsWith(info.Key, ".json")) return;
                                   std::string body;
                                   try {
                                     body = cloud::DownloadLimited(ctx, storage, info.Key, cloud::kMaxMetaObjectBytes);
                                   } catch (const std::exception& e) {
                                     throw errs::Error(fmt::format("download {}", info.Key), e);
                                   }
                                   try {
                                     out.push_back(cloud::ParseCloudBackupStateMetadata(body));
                                   } catch (const std::exception& e) {
                                     throw errs::Error(fmt::format("parse {}", info.Key), e);
                                   }
                                 });
  return out;
}

bool UsableUserID(const std::string& id) {
  try {
    ValidUserID(id);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<CloudUnit> CloudUnitOf(const cloud::CloudBackupStateMetadata& state) {
  if (state.entity_type != "user") return std::nullopt;
  std::optional<model::M365Service> service = ServiceNamed(state.service);
  if (!service) return std::nullopt;
  return CloudUnit{model::EntityType::kUser, *service};
}

std::uint64_t FindLatestSnapshotVersion(const vask::ctx::Context& ctx, cloud::ObjectStorage& storage,
                                        const std::string& prefix) {
  std::uint64_t latest = 0;
  storage.ListPrefix(ctx, prefix, [&](const cloud::ObjectInfo& info) {
    std::string_view name = info.Key;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!EndsWith(name, ".json")) return;
    name.remove_suffix(5);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end == name.data()) return;
    latest = std::max(latest, n);
  });
  return latest;
}

store::ImportedTaskBundle BuildImportBundle(const model::M365BackupTask& task,
                                            const std::vector<cloud::CloudBackupStateMetadata>& states,
                                            const std::set<std::string>& local_user_ids, model::TimePoint now) {
  store::ImportedTaskBundle bundle;
  bundle.task = task;
  for (const cloud::CloudBackupStateMetadata& s : states) {
    std::optional<CloudUnit> unit = CloudUnitOf(s);
    if (!unit || !UsableUserID(s.entity_id)) continue;
    if (!local_user_ids.count(s.entity_id)) {
      model::User u;
      u.tenant_id = task.tenant_id;
      u.user_id = s.entity_id;
      if (s.user) {
        u.user_principal_name = s.user->user_principal_name;
        u.display_name = s.user->display_name;
      }
      u.deleted = true;
      bundle.missing_users.push_back(std::move(u));
    }
    model::BackupState b;
    b.task_id = task.id;
    b.entity_type = unit->type;
    b.entity_id = s.entity_id;
    b.service = unit->service;
    b.enabled = s.enabled;
    b.latest_version = s.latest_version;
    b.status = model::Status::kIdle;
    b.updated_at = now;
    bundle.backup_states.push_back(std::move(b));
    model::CloudBackupState c;
    c.task_id = task.id;
    c.entity_type = unit->type;
    c.entity_id = s.entity_id;
    c.service = unit->service;
    c.status = model::Status::kIdle;
    c.trigger_priority = model::kPriorityNone;
    c.updated_at = now;
    bundle.cloud_backup_states.push_back(std::move(c));
  }
  return bundle;
}

std::vector<CloudTaskListing> Service::ListCloudTasks(const vask::ctx::Context& ctx) {
  auto cloud = Required(Cloud());
  std::set<std::string> tenants;
  try {
    for (const model::M365Application& app : store_.ListApplications()) tenants.insert(app.tenant_id);
  } catch (const std::exception& e) {
    throw errs::Error("list local tenants", e);
  }
  std::vector<CloudTaskListing> out;
  if (tenants.empty()) return out;
  cloud::ObjectStorage& storage = cloud->Storage();
  try {
    storage.ListPrefix(ctx, std::string(kTaskObjectsPrefix), [&](const cloud::ObjectInfo& info) {
      if (!EndsWith(info.Key, ".json")) return;
      cloud::CloudTaskMetadata m;
      try {
        m = LoadCloudTaskByKey(ctx, storage, info.Key);
      } catch (const std::exception& e) {
        logger_.Warnf("cloud import: skip {}: {}", info.Key, e.what());
        return;
      }
      if (!tenants.count(m.tenant_id)) return;
      out.push_back({m.id, m.name, m.tenant_id, m.tenant_name, m.services});
    });
  } catch (const std::exception& e) {
    throw errs::Error("list cloud tasks", e);
  }
  return out;
}

ImportCloudTaskResult Service::ImportCloudTask(const vask::ctx::Context& ctx, const ImportCloudTaskRequest& req) {
  const std::string invalid(kErrInvalidCloudTaskID);
  if (req.cloud_task_id.empty() || req.storage_pool_id.empty()) {
    throw errs::Invalid(invalid + ": cloudTaskId and storagePoolId are required", invalid);
  }
  std::string task_id;
  try {
    task_id = CanonicalTaskID(req.cloud_task_id);
  } catch (const std::exception& e) {
    throw errs::Invalid(fmt::format("{}: {}", invalid, e.what()), invalid);
  }
  auto cloud = Required(Cloud());
  cloud::ObjectStorage& storage = cloud->Storage();

  cloud::CloudTaskMetadata meta;
  try {
    meta = LoadCloudTaskByKey(ctx, storage, cloud::MetadataTaskKey(req.cloud_task_id));
    // The object names the task it describes: a copy stored under another
    // task's key must not create a task of that id.
    std::string named;
    try {
      named = CanonicalTaskID(meta.id);
    } catch (const std::exception&) {
    }
    if (named != task_id) throw errs::Invalid("invalid cloud metadata: task id mismatch");
  } catch (const std::exception& e) {
    throw errs::Error("fetch cloud task metadata", e);
  }

  std::vector<cloud::CloudBackupStateMetadata> states;
  try {
    states = ListCloudBackupStates(ctx, storage, task_id);
  } catch (const std::exception& e) {
    throw errs::Error("list backup-states", e);
  }

  for (const cloud::CloudBackupStateMetadata& s : states) {
    if (CloudUnitOf(s) && !UsableUserID(s.entity_id)) {
      logger_.Warnf("cloud import: skip backup-state of task {}: invalid user id \"{}\"", task_id, s.entity_id);
    }
  }
  // A recorded version whose version object is missing was never finished
  // in the cloud: the highest finished one stands in for it.
  for (cloud::CloudBackupStateMetadata& s : states) {
    std::optional<CloudUnit> unit = CloudUnitOf(s);
    if (s.latest_version == 0 || !unit || !UsableUserID(s.entity_id)) continue;
    const cloud::KeyBuilder keys(task_id, unit->type, s.entity_id, unit->service);
    const std::string key = keys.SnapshotVersionMetaKey(s.latest_version);
    try {
      std::optional<cloud::ObjectInfo> info;
      try {
        info = storage.StatObject(ctx, key);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("stat {}", key), e);
      }
      if (info) continue;
      logger_.Warnf("cloud import: snapshot meta {} missing; rescanning {}", key, keys.SnapshotVersionsPrefix());
      try {
        s.latest_version = FindLatestSnapshotVersion(ctx, storage, keys.SnapshotVersionsPrefix());
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("rescan snapshot_versions for {}|{}|{}", s.entity_type, s.entity_id, s.service),
                          e);
      }
    } catch (const std::exception& e) {
      throw errs::Error("verify latest_version", e);
    }
  }

  model::M365BackupTask task;
  task.id = task_id;
  task.name = meta.name;
  task.tenant_id = meta.tenant_id;
  task.storage_pool_id = req.storage_pool_id;
  task.services = meta.services;
  task.schedule = meta.schedule;
  task.retention_policy = meta.retention_policy;
  task.immutability_enabled = meta.immutability_enabled;
  task.auto_enable_new_users = meta.auto_enable_new_users;
  task.cloud_backup_enabled = meta.cloud_backup_enabled;
  task.created_by_user_id = req.created_by_user_id;

  std::set<std::string> local_users;
  try {
    local_users = store_.ListUserIDsByTenant(ctx, task.tenant_id);
  } catch (const std::exception& e) {
    throw errs::Error("fetch local users", e);
  }
  const store::ImportedTaskBundle bundle =
      BuildImportBundle(task, states, local_users, std::chrono::system_clock::now());
  store_.CreateImportedTaskAtomic(ctx, bundle);

  try {
    manager_->InitTask(task);
  } catch (const std::exception& e) {
    try {
      store_.DeleteTask(task.id);
    } catch (const std::exception& rollback) {
      logger_.Errorf("cloud import: rollback DeleteTask after InitTask failure: {}", rollback.what());
    }
    throw errs::Error("init task filesystem", e);
  }

  std::shared_ptr<Task> runtime;
  try {
    runtime = manager_->OpenTask(task.id);
  } catch (const std::exception& e) {
    logger_.Warnf("cloud import: open task for volume-db dual-write failed: {}", e.what());
  }
  if (runtime) {
    try {
      runtime->SyncUserBackupStates({});
    } catch (const std::exception& e) {
      logger_.Warnf("cloud import: dual-write backup_states to volume db failed: {}", e.what());
    }
    runtime.reset();
    try {
      manager_->CloseTask(task.id);
    } catch (const std::exception& e) {
      logger_.Warnf("cloud import: close task after dual-write failed: {}", e.what());
    }
  }

  logger_.Infof("cloud import: imported task {} (users inserted={}, backup_states={})", task.id,
                bundle.missing_users.size(), states.size());
  return {task.id, static_cast<int>(states.size()), static_cast<int>(bundle.missing_users.size())};
}

}  // namespace sundrel::protect::m365backup::service
