#include "internal/api/m365backupapi/m365backupapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/errors.h"
#include "internal/api/m365backupapi/onboarding_handlers.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/protect/m365backup/onboarding/onboarding.h"
#include "internal/model/user.h"
#include "internal/storage/multipool/manager.h"
#include "internal/nlpgo/client.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kProvisioned = 2;

bool Has(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

ordered_json Time(const std::optional<model::TimePoint>& t) {
  if (!t) return nullptr;
  return frame::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
}

// A list of texts; false when the member is present with another form.
bool Texts(const json& body, const char* key, std::vector<std::string>& out) {
  if (!body.contains(key) || body[key].is_null()) return true;
  if (!body[key].is_array()) return false;
  for (const auto& v : body[key]) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}


void NoContent(GroupContext& c) { c.Writer().WriteHeader(204); }

ordered_json BuildTaskUserResponse(const svc::UserWithStates& u, const std::optional<model::TimePoint>& next) {
  ordered_json out;
  out["id"] = u.user.user_id;
  out["name"] = u.user.display_name;
  out["email"] = u.user.user_principal_name;
  bool enabled = false;
  for (const auto& s : u.states) enabled = enabled || s.enabled;
  if (!enabled) {
    out["status"] = "no-backup-yet";
    out["enabled"] = false;
    out["errorCode"] = nullptr;
    out["backupItemCount"] = 0;
    out["dataSize"] = 0;
    out["lastBackup"] = nullptr;
    out["nextBackup"] = nullptr;
    return out;
  }
  std::int64_t items = 0;
  std::int64_t size = 0;
  std::optional<model::TimePoint> last;
  ordered_json code = nullptr;
  for (const auto& s : u.states) {
    items += s.item_count;
    size += s.total_size;
    if (s.last_backup_time && (!last || *s.last_backup_time > *last)) last = s.last_backup_time;
    if (code.is_null() && s.status == model::Status::kFailed && !s.last_error.empty()) code = s.last_error;
  }
  out["status"] = AggregateUserStatus(u);
  out["enabled"] = true;
  out["errorCode"] = code;
  out["backupItemCount"] = items;
  // The size the user's backups keep, summed over the services.
  out["dataSize"] = size;
  out["lastBackup"] = Time(last);
  out["nextBackup"] = Time(next);
  return out;
}

}  // namespace

std::string AggregateUserStatus(const svc::UserWithStates& u) {
  const auto& states = u.states;
  if (states.empty()) return "no-backup-yet";
  auto any = [&](auto pred) { return std::any_of(states.begin(), states.end(), pred); };
  if (any([](const model::BackupState& s) { return s.status == model::Status::kInProgress; })) return "in-progress";
  if (!any([](const model::BackupState& s) { return s.last_backup_time.has_value(); })) return "no-backup-yet";
  if (any([](const model::BackupState& s) { return s.status == model::Status::kFailed; })) {
    return any([](const model::BackupState& s) { return s.status == model::Status::kSucceeded; })
               ? "partially-successful"
               : "failed";
  }
  if (any([](const model::BackupState& s) { return s.status == model::Status::kSucceeded; })) return "successful";
  if (any([](const model::BackupState& s) { return s.trigger_priority > 0; })) return "waiting";
  if (any([](const model::BackupState& s) { return s.data_deleting; })) return "data-deleting";
  return "successful";
}

std::string ErrorListDownloadName(const std::string& user_name, std::chrono::system_clock::time_point at) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("M365_Backup_{}_{}-{:02}-{:04}_{:02}-{:02}-{:02}.log", user_name, kMonths[tm.tm_mon], tm.tm_mday,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-_.~$&+:=@").find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

M365BackupAPI::M365BackupAPI(Deps deps)
    : base_(std::move(deps.base)),
      notifications_(std::move(deps.notifications)),
      events_(std::move(deps.events)),
      unavailable_(std::move(deps.unavailable)),
      service_(std::move(deps.service)),
      provision_state_(std::move(deps.provision_state)),
      cloud_auth_base_url_(std::move(deps.cloud_auth_base_url)),
      get_user_(std::move(deps.get_user)),
      path_usage_(std::move(deps.path_usage)) {
  // Nothing of an unavailable backup is reached: every route answers 503.
  if (!unavailable_.empty()) return;
  // Tenant users.
  service_paths_ = std::move(deps.service_paths);
  // Archives.
  archives_ = std::move(deps.archives);
  // Cloud storage.
  cloud_api_ = std::move(deps.cloud_api);
  // Onboarding works on the service's store and Graph settings unless the
  // caller brings its own.
  if (!deps.onboarding && service_) {
    deps.onboarding = std::make_shared<protect::m365backup::onboarding::Onboarding>(
        protect::m365backup::onboarding::DepsFor(*service_));
  }
  if (deps.onboarding) {
    onboarding_api_ = std::make_shared<OnboardingAPI>(OnboardingDeps{
        base_, std::move(deps.onboarding), std::move(deps.cloud_status), cloud_auth_base_url_});
  }
  if (!get_user_) {
    get_user_ = [](const std::string&) -> sundrel::model::NosUser {
      throw vask::errors::Unavailable("no directory client");
    };
  }
  if (!path_usage_) {
    path_usage_ = [zdc = deps.zdc](const std::string& path) -> std::int64_t {
      if (!zdc) throw vask::errors::Unavailable("no configuration daemon client");
      std::optional<client::QuotaInfo> q = zdc->DriveQuotaGet(path, true);
      return q ? q->usage : 0;
    };
  }
  if (!provision_state_) {
    provision_state_ = [pools = std::move(deps.storage_mgr)](const std::string& pool_id) -> int {
      if (!pools) throw vask::errors::Unavailable("no pool manager");
      return pools->GetStoragePool(pool_id).provision_state;
    };
  }
  // Encryption: every migration's progress and end reach the clients.
  RegisterEncryptionMigrationCallbacks();
}

std::shared_ptr<M365BackupAPI> New(Deps deps) { return std::make_shared<M365BackupAPI>(std::move(deps)); }

std::shared_ptr<M365BackupAPI> NewUnavailable(std::shared_ptr<const frame::ApiBase> base, std::string reason) {
  if (reason.empty()) reason = "Microsoft 365 backup is not available";
  return New({.base = std::move(base), .unavailable = std::move(reason)});
}

GroupHandler M365BackupAPI::UnavailableHandler() const {
  return [base = base_, reason = unavailable_](GroupContext& c) { base->AbortWithError(c, 503, reason, nullptr); };
}

bool M365BackupAPI::NeedsTaskPool(BackupMethod method) {
  return method == &M365BackupAPI::UpdateTaskUserBackups || method == &M365BackupAPI::TriggerTaskBackup ||
         method == &M365BackupAPI::DeleteTaskUserData || method == &M365BackupAPI::CreateOneDriveRestoration;
}

GroupHandler M365BackupAPI::Handler(BackupMethod method) {
  if (!unavailable_.empty()) return UnavailableHandler();
  return [self = shared_from_this(), method](GroupContext& c) { ((*self).*method)(c); };
}

std::optional<GroupHandler> M365BackupAPI::Handler(OnboardingMethod method) {
  if (!unavailable_.empty()) return UnavailableHandler();
  if (!onboarding_api_) return std::nullopt;
  return GroupHandler([api = onboarding_api_, method](GroupContext& c) { ((*api).*method)(c); });
}

GroupHandler M365BackupAPI::TaskPoolReady() {
  if (!unavailable_.empty()) return UnavailableHandler();
  return [self = shared_from_this()](GroupContext& c) { self->TaskPoolReadyMiddleware(c); };
}

GroupHandler M365BackupAPI::EncryptionLock() {
  if (!unavailable_.empty()) return UnavailableHandler();
  return [self = shared_from_this()](GroupContext& c) { self->EncryptionLockMiddleware(c); };
}

// ---- guards ----

void M365BackupAPI::TaskPoolReadyMiddleware(GroupContext& c) {
  const std::string task_id = c.Param("taskId");
  model::M365BackupTask task;
  try {
    // Text that is no task id names no task.
    task = service_->GetTask(svc::CanonicalTaskID(task_id));
  } catch (const std::exception& e) {
    if (Has(e, vask::database::kErrRecordNotFound) || vask::errors::KindOf(e) == vask::errors::Kind::kInvalid) {
      return base_->AbortWithError(c, 404, "task not found", &e);
    }
    return base_->AbortWithInternalError(c, 500, "get task failed", &e);
  }
  if (!RequireProvisionedStoragePool(c, task.storage_pool_id, "m365 task " + task_id)) return;
  c.Next();
}

bool M365BackupAPI::RequireProvisionedStoragePool(GroupContext& c, const std::string& pool_id,
                                                  const std::string& context) {
  const std::string prefix = context.empty() ? "" : context + ": ";
  int state = 0;
  try {
    state = provision_state_(pool_id);
  } catch (const std::exception& e) {
    base_->logger.Warnf("{}storage pool {} unavailable: {}", prefix, pool_id, e.what());
    base_->AbortWithError(c, 400, "storage pool unavailable", &e);
    return false;
  }
  if (state == kProvisioned) return true;
  base_->logger.Warnf("{}storage pool {} not ready (state={})", prefix, pool_id, state);
  const vask::errors::Error cause = vask::errors::Newf(vask::errors::Kind::kForbidden, "provision state {}", state);
  base_->AbortWithError(c, 403, "storage pool not ready", &cause);
  return false;
}

void M365BackupAPI::EncryptionLockMiddleware(GroupContext& c) {
  const std::string task_id = c.Param("taskId");
  if (task_id.empty()) return c.Next();
  model::M365BackupTask task;
  try {
    task = service_->GetTask(task_id);
  } catch (const std::exception&) {
    return c.Next();  // the handler reports the missing task
  }
  if (task.encryption_enabled && service_->StoragePoolLocked(task.storage_pool_id)) {
    return AbortWithStoragePoolLocked(c, task.storage_pool_id, kStoragePoolLockedMessage);
  }
  c.Next();
}

bool M365BackupAPI::HandleOpenTaskError(GroupContext& c, const std::exception* e) {
  if (e == nullptr) return false;
  if (Has(*e, svc::kErrTaskNotFound)) {
    base_->AbortWithError(c, 404, "task not found", e);
  } else if (Has(*e, model::kErrStoragePoolLocked)) {
    AbortWithStoragePoolLocked(c, "", kStoragePoolLockedMessage);
  } else if (Has(*e, svc::kErrStoragePoolNotReady)) {
    base_->AbortWithError(c, 403, "storage pool not ready", e);
  } else {
    base_->AbortWithInternalError(c, 500, "open task failed", e);
  }
  return true;
}

void M365BackupAPI::AbortWithStoragePoolLocked(GroupContext& c, const std::string& pool_id, std::string_view message) {
  base_->logger.Warnf("storage pool locked: {}, pool: {}", message, pool_id);
  json body = {{"err", {{"code", kCodeStoragePoolLocked}, {"msg", message}}}};
  if (!pool_id.empty()) body["storagePoolId"] = pool_id;
  c.AbortWithStatusJSON(403, body);
}

// ---- task users ----

std::shared_ptr<svc::Task> M365BackupAPI::OpenTaskOrAnswer(GroupContext& c, const std::string& task_id) {
  try {
    return service_->OpenTask(task_id);
  } catch (const std::exception& e) {
    HandleOpenTaskError(c, &e);
    return nullptr;
  }
}

void M365BackupAPI::GetTaskUsers(GroupContext& c) {
  // An id no task has is answered as the task's own route answers it.
  if (!TaskRowOrAnswer(c)) return;
  svc::TaskUsersData data;
  try {
    data = service_->GetTaskUsersWithStates(c.Param("taskId"));
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "get task users failed", &e);
  }
  ordered_json list = ordered_json::array();
  for (const auto& u : data.users) list.push_back(BuildTaskUserResponse(u, data.next_trigger_time));
  ordered_json out;
  out["data"] = std::move(list);
  WriteOrderedJSON(c, 200, out);
}

void M365BackupAPI::UpdateTaskUserBackups(GroupContext& c) {
  const std::string task_id = c.Param("taskId");
  const json body = json::parse(c.Req().body, nullptr, false);
  std::vector<std::string> enable, disable;
  bool enable_all = false;
  if (!body.is_object() || !Texts(body, "enableUsers", enable) || !Texts(body, "disableUsers", disable) ||
      (body.contains("enableAllUsers") && !body["enableAllUsers"].is_boolean() && !body["enableAllUsers"].is_null())) {
    return base_->AbortWithError(c, 400, "invalid request body", nullptr);
  }
  if (body.contains("enableAllUsers") && body["enableAllUsers"].is_boolean()) enable_all = body["enableAllUsers"];
  std::shared_ptr<svc::Task> task = OpenTaskOrAnswer(c, task_id);
  if (!task) return;
  if (enable_all) {
    try {
      task->EnableUsers({});
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "enable all users failed", &e);
    }
  } else if (!enable.empty()) {
    try {
      task->EnableUsers(enable);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "enable users failed", &e);
    }
  }
  if (!disable.empty()) {
    try {
      task->DisableUsers(disable);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "disable users failed", &e);
    }
  }
  NoContent(c);
}

void M365BackupAPI::TriggerTaskBackup(GroupContext& c) {
  const std::string task_id = c.Param("taskId");
  std::vector<std::string> users;
  if (!c.Req().body.empty()) {
    const json body = json::parse(c.Req().body, nullptr, false);
    if (!body.is_object() || !Texts(body, "userIds", users)) {
      return base_->AbortWithError(c, 400, "invalid request body", nullptr);
    }
  }
  std::shared_ptr<svc::Task> task = OpenTaskOrAnswer(c, task_id);
  if (!task) return;
  if (!users.empty()) {
    try {
      task->TriggerUserBackup(users);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "trigger user backup failed", &e);
    }
  } else {
    try {
      task->TriggerBackup();
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "trigger task backup failed", &e);
    }
  }
  NoContent(c);
}

void M365BackupAPI::DeleteTaskUserData(GroupContext& c) {
  const std::string task_id = c.Param("taskId");
  const std::string user_id = c.Param("userId");
  if (task_id.empty() || user_id.empty()) return base_->AbortWithError(c, 400, "taskId and userId required", nullptr);
  std::shared_ptr<svc::Task> task = OpenTaskOrAnswer(c, task_id);
  if (!task) return;
  try {
    task->DeleteUserData(user_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "initiate data deletion failed", &e);
  }
  NoContent(c);
}

void M365BackupAPI::GetErrorList(GroupContext& c) {
  std::string path = c.Param("errorListPath");
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return base_->AbortWithError(c, 400, "missing errorListPath", nullptr);
  if (path.size() > kMaxErrorListPath) return base_->AbortWithError(c, 400, "errorListPath too long", nullptr);
  svc::UserBackupErrorFile file;
  try {
    file = service_->GetErrorListByPath(path);
  } catch (const std::exception& e) {
    if (Has(e, svc::kErrInvalidErrorListPath)) return base_->AbortWithError(c, 400, "invalid errorListPath", &e);
    if (Has(e, vask::database::kErrRecordNotFound) || Has(e, svc::kErrTaskNotFound) || Has(e, svc::kErrNoErrorList) ||
        Has(e, "user not found")) {
      base_->logger.Warnf("error file missing for errorListPath=\"{}\": {}", path, e.what());
      return base_->AbortWithError(c, 404, "no error file available", &e);
    }
    return base_->AbortWithInternalError(c, 500, "get error file failed", &e);
  }
  const filebrowser::OpenedFile opened = filebrowser::StatOpened(vask::files::UniqueFd(file.fd));
  const vask::files::UniqueFd& fd = opened.fd;
  const struct stat& st = opened.st;
  if (opened.failed != filebrowser::OpenedFile::Failed::kNone) {
    const vask::errors::Error cause = vask::errors::Internal("stat error file failed");
    base_->logger.Errorf("stat error file failed for errorListPath=\"{}\"", path);
    return base_->AbortWithInternalError(c, 500, "get error file failed", &cause);
  }
  const std::string name = ErrorListDownloadName(file.user_name, file.completed_at);
  c.Writer().Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + PathSegmentEscape(name));
  // As this route has always answered: a range of another unit than bytes,
  // or any range of an empty list, is ignored and the whole list sent.
  vask::http::server::Request& req = c.Req();
  if (const std::string range = req.headers.Get("Range");
      !range.empty() && (st.st_size == 0 || !range.starts_with("bytes="))) {
    req.headers.Del("Range");
  }
  filebrowser::ServeFile(req, c.Writer(), fd.Get(), st, [] { return std::string("text/plain; charset=utf-8"); });
}

}  // namespace sundrel::api::m365backupapi
