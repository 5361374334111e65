// The task and tenant handlers: create, list, read, change and delete
// backup tasks, and delete a whole tenant.
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/forms.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/model/user.h"
#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/schedule/schedule.h"
#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/m365backup/service/events.h"
#include "internal/protect/m365backup/service/cloud_task_restore.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;
using nlohmann::json;
using nlohmann::ordered_json;
using vask::errors::Error;
using vask::errors::Kind;

constexpr std::string_view kLockedEncryptionChange =
    "Storage pool is locked. Please unlock it first to change encryption settings.";

bool Has(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }
bool NotFound(const std::exception& e) { return Has(e, vask::database::kErrRecordNotFound); }

Error Invalid(std::string text) { return Error(Kind::kInvalid, std::move(text)); }

bool Blank(const std::string& s) { return vask::strings::Trim(s).empty(); }

// A member that is absent or null reads as none; another type is refused.
std::optional<std::string> OptText(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) throw Invalid(fmt::format("{} must be text", key));
  return body[key].get<std::string>();
}
std::optional<bool> OptBool(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_boolean()) throw Invalid(fmt::format("{} must be a bool", key));
  return body[key].get<bool>();
}
std::optional<std::string> NotBlankText(const json& body, const char* key) {
  std::optional<std::string> v = OptText(body, key);
  if (v && Blank(*v)) throw Invalid(fmt::format("{} must not be blank", key));
  return v;
}

struct CreateTaskReq {
  std::string name;
  std::optional<std::string> application_id;
  std::optional<std::string> tenant_id;
  std::string storage_pool_id;
  std::string service;
  ScheduleForm schedule;
  std::optional<RetentionForm> retention;
  bool immutability = false;
  bool auto_enable = false;
  bool ncs_backup = false;
  bool encryption = false;
};

// The body with its binding rules; throws kind invalid.
CreateTaskReq BindCreate(const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object()) throw Invalid("body must be an object");
  CreateTaskReq r;
  std::optional<std::string> name = NotBlankText(body, "name");
  if (!name) throw Invalid("name is required");
  r.name = *name;
  r.application_id = NotBlankText(body, "applicationId");
  r.tenant_id = NotBlankText(body, "tenantId");
  std::optional<std::string> pool = NotBlankText(body, "storagePoolId");
  if (!pool) throw Invalid("storagePoolId is required");
  r.storage_pool_id = *pool;
  r.service = OptText(body, "service").value_or("");
  if (!r.service.empty() && r.service != "drive") throw Invalid("service must be drive");
  r.schedule = ScheduleFormFromJSON(body.value("schedule", json()));
  if (body.contains("retentionPolicy") && !body["retentionPolicy"].is_null()) {
    r.retention = RetentionFormFromJSON(body["retentionPolicy"]);
  }
  r.immutability = OptBool(body, "immutabilityEnabled").value_or(false);
  r.auto_enable = OptBool(body, "autoEnableNewUsers").value_or(false);
  r.ncs_backup = OptBool(body, "ncsBackupEnabled").value_or(false);
  r.encryption = OptBool(body, "encryptionEnabled").value_or(false);
  return r;
}

struct PatchTaskReq {
  std::optional<std::string> name;
  std::optional<ScheduleForm> schedule;
  std::optional<RetentionForm> retention;
  std::optional<bool> immutability, auto_enable, ncs_backup, encryption;
};

PatchTaskReq BindPatch(const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object()) throw Invalid("body must be an object");
  PatchTaskReq r;
  r.name = NotBlankText(body, "name");
  if (body.contains("schedule") && !body["schedule"].is_null()) r.schedule = ScheduleFormFromJSON(body["schedule"]);
  if (body.contains("retentionPolicy") && !body["retentionPolicy"].is_null()) {
    r.retention = RetentionFormFromJSON(body["retentionPolicy"]);
  }
  r.immutability = OptBool(body, "immutabilityEnabled");
  r.auto_enable = OptBool(body, "autoEnableNewUsers");
  r.ncs_backup = OptBool(body, "ncsBackupEnabled");
  r.encryption = OptBool(body, "encryptionEnabled");
  return r;
}

std::string Time(model::TimePoint t) {
  return frame::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

ordered_json StatusCountJSON(const store::UserStatusCount& c) {
  ordered_json out = ordered_json::object();
  auto put = [&](const char* key, std::int64_t n) {
    if (n != 0) out[key] = n;
  };
  put("success", c.success);
  put("inProgress", c.in_progress);
  put("queued", c.queued);
  put("dataDeleting", c.data_deleting);
  put("partialSuccess", c.partial_success);
  put("cancelled", c.cancelled);
  put("noBackupYet", c.no_backup_yet);
  if (!c.failed.empty()) {
    ordered_json failed = ordered_json::object();
    for (const auto& [code, n] : c.failed) failed[code] = n;
    out["failed"] = std::move(failed);
  }
  return out;
}

ordered_json CreatedByJSON(const std::string& id, const sundrel::model::NosUser& u) {
  ordered_json out;
  out["id"] = id;
  if (!u.first_name.empty()) out["firstName"] = u.first_name;
  if (!u.last_name.empty()) out["lastName"] = u.last_name;
  if (!u.full_name.empty()) out["fullName"] = u.full_name;
  return out;
}

// What a task answer carries beyond the row.
struct TaskExtras {
  std::optional<store::UserStatistics> user_statistics;
  std::optional<store::UserStatusCount> user_status_count;
  std::optional<store::UserStatusCount> ncs_status_count;
  std::optional<std::int64_t> usage;
  std::optional<model::TimePoint> last_backup_time;
  std::optional<ordered_json> created_by;
  // Encryption: the task's migration state, when it has one.
  std::optional<ordered_json> encryption_migration_state;
};

// The task answer, keys in their documented order.
ordered_json TaskJSON(const model::M365BackupTask& t, bool encryption_locked, const TaskExtras& x) {
  ordered_json out;
  out["id"] = t.id;
  out["tenantId"] = t.tenant_id;
  out["name"] = t.name;
  out["storagePoolId"] = t.storage_pool_id;
  out["service"] = t.services.empty() ? std::string() : model::String(static_cast<model::M365Service>(t.services[0]));
  out["schedule"] = ordered_json(ToJSON(ConfigToScheduleForm(t.schedule)));
  const auto zone = protect::m365backup::schedule::LocalZone();
  if (std::optional<model::TimePoint> next = t.NextTriggerTime(std::chrono::system_clock::now(), zone)) {
    out["nextTriggerTime"] = Time(*next);
  }
  if (std::optional<RetentionForm> r = PolicyToRetentionForm(t.retention_policy)) {
    out["retentionPolicy"] = ordered_json(ToJSON(*r));
  }
  out["immutabilityEnabled"] = t.immutability_enabled;
  out["autoEnableNewUsers"] = t.auto_enable_new_users;
  out["ncsBackupEnabled"] = t.cloud_backup_enabled;
  out["encryptionEnabled"] = t.encryption_enabled;
  out["encryptionLocked"] = encryption_locked;
  if (x.encryption_migration_state) out["encryptionMigrationState"] = *x.encryption_migration_state;
  if (x.user_statistics) {
    out["userStatistics"] = {{"enabledCount", x.user_statistics->enabled_count},
                             {"disabledCount", x.user_statistics->disabled_count},
                             {"neverEnabledCount", x.user_statistics->never_enabled_count}};
  }
  if (x.user_status_count) out["userStatusCount"] = StatusCountJSON(*x.user_status_count);
  if (x.ncs_status_count) out["ncsBackupStatusCount"] = StatusCountJSON(*x.ncs_status_count);
  if (x.usage) out["usage"] = *x.usage;
  out["createdAt"] = Time(t.created_at);
  if (x.last_backup_time) out["lastBackupTime"] = Time(*x.last_backup_time);
  if (x.created_by) out["createdBy"] = *x.created_by;
  return out;
}

}  // namespace

std::set<std::string> QueryExpands(const std::string& expand) {
  static const std::set<std::string, std::less<>> kKnown = {"lastBackupTime", "createdBy", "userStatusCount",
                                                            "ncsBackupStatusCount", "usage"};
  std::set<std::string> out;
  for (std::string_view item : vask::strings::Split(expand, ',')) {
    item = vask::strings::Trim(item);
    if (kKnown.count(item)) out.emplace(item);
  }
  return out;
}

bool M365BackupAPI::EncryptionLocked(const model::M365BackupTask& task) {
  return task.encryption_enabled && service_->StoragePoolLocked(task.storage_pool_id);
}

std::optional<sundrel::model::NosUser> M365BackupAPI::LookupUser(const std::string& user_id) {
  if (user_id.empty()) return std::nullopt;
  try {
    return get_user_(user_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> M365BackupAPI::ActingUser(GroupContext& c) {
  std::optional<orvane::auth::User> user = base_->GetLoginUser(c);
  if (!user) return std::nullopt;
  std::optional<sundrel::model::NosUser> found = LookupUser(user->unique_id);
  if (!found) return std::nullopt;
  return std::make_pair(user->unique_id, found->Name());
}

std::int64_t M365BackupAPI::GetTaskUsage(const std::string& task_id, const std::string& pool_id) {
  try {
    const std::int64_t used = path_usage_(service_->Manager().GetTaskPath(pool_id, task_id));
    return used > 0 ? used : 0;
  } catch (const std::exception& e) {
    base_->logger.Errorf("failed to get quota for M365 task {}: {}", task_id, e.what());
    return 0;
  }
}

void M365BackupAPI::CreateTask(GroupContext& c) {
  CreateTaskReq req;
  try {
    req = BindCreate(c.Req().body);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid request body", &e);
  }
  try {
    if (!req.application_id && !req.tenant_id) {
      throw Invalid("at least one of applicationId or tenantId must be provided");
    }
    ValidateScheduleForm(req.schedule);
    if (req.retention) ValidateRetentionForm(*req.retention);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "request body validation failed", &e);
  }
  // The task's tenant is the one of a registered application: the tenant of
  // `applicationId` when only that is given, and it must agree with
  // `tenantId` when both are.
  std::string tenant_id;
  try {
    model::M365Application app = req.application_id ? service_->Store().GetApplicationByID(*req.application_id)
                                                    : service_->Store().GetTenantApplication(*req.tenant_id);
    if (req.tenant_id && *req.tenant_id != app.tenant_id) {
      const Error cause = Invalid("applicationId does not belong to tenantId");
      return base_->AbortWithError(c, 400, "request body validation failed", &cause);
    }
    tenant_id = app.tenant_id;
  } catch (const std::exception& e) {
    if (NotFound(e)) {
      const Error cause = Invalid("no application registered for the tenant");
      return base_->AbortWithError(c, 400, "request body validation failed", &cause);
    }
    return base_->AbortWithInternalError(c, 500, "get m365 application failed", &e);
  }
  if (!RequireProvisionedStoragePool(c, req.storage_pool_id, "create m365 task")) return;

  model::M365BackupTask task;
  task.name = req.name;
  task.tenant_id = tenant_id;
  task.storage_pool_id = req.storage_pool_id;
  task.services = {static_cast<int>(model::M365Service::kDrive)};
  task.immutability_enabled = req.immutability;
  task.auto_enable_new_users = req.auto_enable;
  task.cloud_backup_enabled = req.ncs_backup;
  task.encryption_enabled = req.encryption;
  std::optional<orvane::auth::User> user = base_->GetLoginUser(c);
  if (user) {
    try {
      task.created_by_user_id = svc::CanonicalTaskID(user->unique_id);
    } catch (const std::exception&) {
      // Not a UUID: the task has no creator.
    }
  }
  try {
    task.schedule = ScheduleToConfig(req.schedule);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid schedule", &e);
  }
  if (req.retention) {
    try {
      task.retention_policy = RetentionToPolicy(*req.retention);
    } catch (const std::exception& e) {
      return base_->AbortWithError(c, 400, "invalid retention policy", &e);
    }
  }
  try {
    service_->CreateTask(task);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "create m365 backup task failed", &e);
  }
  if (auto acting = ActingUser(c)) {
    svc::ReportM365BackupTaskCreated(service_->Events(), acting->first, acting->second, task.id, task.name);
  }
  WriteOrderedJSON(c, 200,
                   TaskJSON(task, EncryptionLocked(task), {.encryption_migration_state = GetMigrationState(task.id)}));
}

void M365BackupAPI::GetTasks(GroupContext& c) {
  const std::set<std::string> expands = QueryExpands(c.Query("expand"));
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = service_->ListTasks();
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "list m365 backup tasks failed", &e);
  }
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  std::map<std::string, TaskExtras> extras;
  if (expands.count("lastBackupTime") && !ids.empty()) {
    try {
      for (const auto& [id, at] : service_->GetLastBackupTime(ids)) extras[id].last_backup_time = at;
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "failed to query last backup times", &e);
    }
  }
  if (expands.count("createdBy")) {
    std::map<std::string, std::optional<ordered_json>> creators;
    for (const auto& t : tasks) {
      if (!t.created_by_user_id || creators.count(*t.created_by_user_id)) continue;
      std::optional<sundrel::model::NosUser> u = LookupUser(*t.created_by_user_id);
      creators[*t.created_by_user_id] =
          u ? std::optional<ordered_json>(CreatedByJSON(*t.created_by_user_id, *u)) : std::nullopt;
    }
    for (const auto& t : tasks) {
      if (t.created_by_user_id) extras[t.id].created_by = creators[*t.created_by_user_id];
    }
  }
  // A failing count leaves its key out of every task.
  auto counts = [&](const char* key, const char* failure, auto read, auto member) {
    if (!expands.count(key) || ids.empty()) return;
    std::map<std::string, store::UserStatusCount> found;
    try {
      found = read(ids);
    } catch (const std::exception& e) {
      base_->logger.Warnf("{}: {}", failure, e.what());
      return;
    }
    for (const auto& id : ids) (extras[id].*member) = found[id];
  };
  counts("userStatusCount", "failed to get user status counts",
         [this](const std::vector<std::string>& v) { return service_->GetUserStatusCount(v); },
         &TaskExtras::user_status_count);
  counts("ncsBackupStatusCount", "failed to get NCS backup user status counts",
         [this](const std::vector<std::string>& v) { return service_->GetCloudBackupStatusCount(v); },
         &TaskExtras::ncs_status_count);
  if (expands.count("usage")) {
    for (const auto& t : tasks) extras[t.id].usage = GetTaskUsage(t.id, t.storage_pool_id);
  }
  ordered_json list = ordered_json::array();
  for (const auto& t : tasks) {
    extras[t.id].encryption_migration_state = GetMigrationState(t.id);  // Encryption.
    list.push_back(TaskJSON(t, EncryptionLocked(t), extras[t.id]));
  }
  ordered_json out;
  out["tasks"] = std::move(list);
  WriteOrderedJSON(c, 200, out);
}

// The task row of the path, or none after answering 404 or 500.
std::optional<std::string> M365BackupAPI::TaskIDOrAnswer(GroupContext& c, std::string_view msg) {
  try {
    return svc::CanonicalTaskID(c.Param("taskId"));
  } catch (const std::exception& e) {
    base_->AbortWithError(c, 404, msg, &e);
    return std::nullopt;
  }
}

std::optional<model::M365BackupTask> M365BackupAPI::TaskRowOrAnswer(GroupContext& c) {
  std::optional<std::string> id = TaskIDOrAnswer(c);
  if (!id) return std::nullopt;
  try {
    return service_->GetTask(*id);
  } catch (const std::exception& e) {
    if (NotFound(e)) {
      base_->AbortWithError(c, 404, "task not found", &e);
    } else {
      base_->AbortWithInternalError(c, 500, "get m365 backup task failed", &e);
    }
    return std::nullopt;
  }
}

void M365BackupAPI::GetTask(GroupContext& c) {
  const std::set<std::string> expands = QueryExpands(c.Query("expand"));
  std::optional<model::M365BackupTask> task = TaskRowOrAnswer(c);
  if (!task) return;
  const bool locked = EncryptionLocked(*task);
  std::shared_ptr<svc::Task> runtime;
  try {
    runtime = service_->OpenTask(task->id);
  } catch (const std::exception& e) {
    base_->logger.Warnf("failed to open task for statistics: {}", e.what());
    return WriteOrderedJSON(c, 200, TaskJSON(*task, locked, {.encryption_migration_state = GetMigrationState(task->id)}));
  }
  TaskExtras x;
  try {
    x.user_statistics = runtime->GetUserStatistics();
  } catch (const std::exception& e) {
    base_->logger.Warnf("failed to get user statistics for task {}: {}", task->id, e.what());
    return WriteOrderedJSON(c, 200, TaskJSON(*task, locked, {.encryption_migration_state = GetMigrationState(task->id)}));
  }
  if (expands.count("lastBackupTime")) {
    try {
      std::map<std::string, model::TimePoint> times = service_->GetLastBackupTime({task->id});
      if (auto it = times.find(task->id); it != times.end()) x.last_backup_time = it->second;
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "failed to query last backup time", &e);
    }
  }
  if (expands.count("createdBy") && task->created_by_user_id) {
    if (std::optional<sundrel::model::NosUser> u = LookupUser(*task->created_by_user_id)) {
      x.created_by = CreatedByJSON(*task->created_by_user_id, *u);
    }
  }
  if (expands.count("userStatusCount")) {
    try {
      x.user_status_count = service_->GetUserStatusCount({task->id})[task->id];
    } catch (const std::exception& e) {
      base_->logger.Warnf("failed to get user status count for task {}: {}", task->id, e.what());
    }
  }
  if (expands.count("ncsBackupStatusCount")) {
    try {
      x.ncs_status_count = service_->GetCloudBackupStatusCount({task->id})[task->id];
    } catch (const std::exception& e) {
      base_->logger.Warnf("failed to get NCS backup user status count for task {}: {}", task->id, e.what());
    }
  }
  if (expands.count("usage")) x.usage = GetTaskUsage(task->id, task->storage_pool_id);
  x.encryption_migration_state = GetMigrationState(task->id);  // Encryption.
  WriteOrderedJSON(c, 200, TaskJSON(*task, locked, x));
}

void M365BackupAPI::UpdateTask(GroupContext& c) {
  PatchTaskReq req;
  try {
    req = BindPatch(c.Req().body);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid request body", &e);
  }
  try {
    if (req.schedule) ValidateScheduleForm(*req.schedule);
    if (req.retention) ValidateRetentionForm(*req.retention);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid schedule", &e);
  }
  std::optional<model::M365BackupTask> task = TaskRowOrAnswer(c);
  if (!task) return;
  if (req.name) task->name = *req.name;
  if (req.schedule) {
    try {
      task->schedule = ScheduleToConfig(*req.schedule);
    } catch (const std::exception& e) {
      return base_->AbortWithError(c, 400, "invalid schedule", &e);
    }
  }
  if (req.retention) {
    try {
      task->retention_policy = RetentionToPolicy(*req.retention);
    } catch (const std::exception& e) {
      return base_->AbortWithError(c, 400, "invalid retention policy", &e);
    }
  }
  if (req.immutability) task->immutability_enabled = *req.immutability;
  if (req.auto_enable) task->auto_enable_new_users = *req.auto_enable;
  if (req.ncs_backup) task->cloud_backup_enabled = *req.ncs_backup;
  if (req.encryption) task->encryption_enabled = *req.encryption;
  svc::UpdateTaskResult updated;
  try {
    updated = service_->UpdateTask(*task);
  } catch (const std::exception& e) {
    if (Has(e, model::kErrStoragePoolLocked)) {
      return AbortWithStoragePoolLocked(c, task->storage_pool_id, kLockedEncryptionChange);
    }
    return base_->AbortWithInternalError(c, 500, "update m365 backup task failed", &e);
  }
  if (auto acting = ActingUser(c)) {
    svc::ReportM365BackupTaskUpdated(service_->Events(), acting->first, acting->second, task->id, task->name);
  }
  // Encryption: the events of the migration the update started.
  if (updated.migration_result) {
    std::optional<sundrel::model::NosUser> user;
    if (std::optional<orvane::auth::User> login = base_->GetLoginUser(c)) user = LookupUser(login->unique_id);
    WatchEncryptionBatch({nullptr, updated.migration_result}, updated.target_encrypted, std::move(user));
  }
  WriteOrderedJSON(c, 200,
                TaskJSON(*task, EncryptionLocked(*task), {.encryption_migration_state = GetMigrationState(task->id)}));
}

void M365BackupAPI::DeleteTask(GroupContext& c) {
  base_->logger.Infof("deleting m365 backup task: {}", c.Param("taskId"));
  std::optional<model::M365BackupTask> task = TaskRowOrAnswer(c);
  if (!task) return;
  // A running restore of the task from the cloud storage ends first.
  if (auto* restores = service_->CloudTaskRestores()) restores->RestoreTracker().Cancel(task->id);
  try {
    service_->DeleteTask(task->id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "delete m365 backup task failed", &e);
  }
  if (auto acting = ActingUser(c)) {
    svc::ReportM365BackupTaskDeleted(service_->Events(), acting->first, acting->second, task->id, task->name);
  }
  c.Writer().WriteHeader(204);
  base_->logger.Infof("m365 backup task deleted successfully: {} (tenant: {})", task->id, task->tenant_id);
}

void M365BackupAPI::DeleteTenant(GroupContext& c) {
  const std::string tenant_id = c.Param("tenantID");
  base_->logger.Infof("deleting M365 tenant: {}", tenant_id);
  try {
    service_->DeleteTenant(tenant_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "delete tenant failed", &e);
  }
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::m365backupapi
