/*
 * Builds the sync worker and the task executor over shared dependencies, and reads and creates
 * remote backup tasks. Reads filter by GetOption, put resolved names in place of stored ones and,
 * unless brief, add owner data and next run times. CreateTask applies the schedule, makes the
 * remote, checks the destination, stores the row, deletes a prepared remote and then fills in
 * details. The schedule and remote steps register undos in a rollback collection; the schedule's
 * undo reads the stored row again, so it matters whether the row exists when it runs. Hooks for
 * "ncs" tasks may arrive after construction, guarded by their own mutex.
 */
#include "internal/remotebackup/task_manager.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/combined_error.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "vask/errors/error.h"
#include "internal/remotebackup/naming.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace db = vask::database;

GetOption WithBriefMode() {
  return [](GetConfig& c) { c.brief_mode = true; };
}
GetOption WithRawDestination() {
  return [](GetConfig& c) { c.raw_destination = true; };
}
GetOption WithTaskIDs(std::vector<model::Uuid> ids) {
  return [ids = std::move(ids)](GetConfig& c) { c.task_ids = ids; };
}
GetOption WithUserID(model::Uuid id) {
  return [id](GetConfig& c) { c.user_id = id; };
}

namespace {

GetConfig Apply(const std::vector<GetOption>& options) {
  GetConfig cfg;
  for (const auto& o : options) o(cfg);
  return cfg;
}

errs::Error Internal(const char* context) { return errs::Error(context, ErrInternalError()); }

}  // namespace

TaskManager::TaskManager(TaskManagerDeps deps) : d_(std::move(deps)) {
  // Checked first because the default USB test below dereferences the pointer, as does the
  // destination drive check in CreateTask.
  if (d_.service_paths == nullptr) throw vask::errors::Internal("remote backup task manager needs the service paths");
  // Has to be filled in before the worker is built, since the worker receives d_.is_usb at
  // construction. With the default, a path in which the parser finds no drive counts as not USB.
  if (!d_.is_usb) {
    // By default the drive path parser decides.
    d_.is_usb = [paths = d_.service_paths](const std::string& path) {
      const auto parsed = zdpath::ParseDrivePath(*paths, path);
      return parsed.drive && parsed.drive->IsUSB();
    };
  }
  // The worker, the hooks of the types, then the executor over both.
  worker_ = std::make_shared<SyncTaskWorker>(d_.log, d_.rclone, d_.worker, d_.locks, d_.source_locked, d_.is_usb);
  for (const auto& [type, rc] : d_.rclone_by_type) worker_->UseClientFor(type, rc);
  ExecuteHooks hooks;
  if (d_.local) hooks[std::string(model::kRemoteTypeLocal)] = d_.local->Hook();
  for (const auto& [type, hook] : d_.extra_hooks) hooks[type] = hook;
  // "ncs" tasks: hooks that forward to the ones set later.
  const std::string ncs(model::kRemoteTypeNCS);
  // When the extra hooks already hold one for "ncs", ncs_hook_ stays null, and SetNCSHook takes
  // that null as the sign to drop a late hook.
  if (!hooks.contains(ncs)) {
    ncs_hook_ = std::make_shared<LateHook>();
    ExecuteHook forward;
    // The closure shares ownership of the LateHook, copies the hook under its mutex and calls the
    // copy after the lock is released. A long sync therefore does not block SetNCSHook, and a hook
    // replaced meanwhile affects only later runs. Without a hook the error goes both to the event
    // sink, if there is one, and into the outcome.
    forward.full_sync = [late = ncs_hook_, log = d_.log](const Ctx& parent, const Ctx& run_ctx,
                                                         const model::RemoteBackupTask& task,
                                                         const model::RemoteBackupTaskRun& run,
                                                         const EventSink& events) {
      ExecuteHook h;
      {
        std::lock_guard lk(late->mu);
        h = late->hook;
      }
      if (h.full_sync) return h.full_sync(parent, run_ctx, task, run, events);
      log.Errorf("task {}: ncs backend not registered; cannot execute", task.basic.id.String());
      SyncEvent ev;
      ev.type = SyncEventType::kError;
      ev.err = ErrNcsBackendNotRegistered();
      if (events) events(ev);
      SyncOutcome out;
      out.err = std::make_shared<const errs::Error>(ErrNcsBackendNotRegistered());
      return out;
    };
    forward.check_health = [late = ncs_hook_](const Ctx& ctx, const model::RemoteBackupTask& task) {
      ExecuteHook h;
      {
        std::lock_guard lk(late->mu);
        h = late->hook;
      }
      if (h.check_health) h.check_health(ctx, task);
    };
    hooks[ncs] = forward;
    d_.extra_hooks[ncs] = forward;
  }
  ExecutorDeps e;
  e.log = d_.log;
  // A borrowed pointer. d_ is declared before executor_ and so is destroyed after it, which keeps
  // the manager's share of the database until the executor is gone.
  e.db = d_.db.get();
  e.worker = worker_;
  e.reporter = d_.reporter;
  e.console_name = d_.console_name;
  e.sources = d_.sources;
  e.hooks = std::move(hooks);
  e.parallel_tasks = d_.worker.parallel_tasks;
  executor_ = std::make_unique<TaskExecutor>(std::move(e));
}

// The body runs before any member is destroyed, so the background tasks are stopped while the
// executor and the dependencies still exist.
TaskManager::~TaskManager() { background_.Stop(); }

void TaskManager::SetNCSHook(ExecuteHook hook) {
  if (!ncs_hook_) {
    d_.log.Warnf("ncs hooks given at construction are kept; the late ones are dropped");
    return;
  }
  std::lock_guard lk(ncs_hook_->mu);
  ncs_hook_->hook = std::move(hook);
}

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerDeps deps) {
  return std::make_shared<TaskManager>(std::move(deps));
}

std::string TaskManager::ConsoleName() const { return d_.console_name ? d_.console_name() : std::string(); }

// The stored remote id is overwritten with the name derived from the task id, so callers see the
// task's own remote whatever the row holds.
void TaskManager::Resolve(model::RemoteBackupTask& t, const GetConfig& cfg) const {
  t.remote.id = TaskRemoteName(t.basic.id);
  if (!cfg.raw_destination) t.destination_dir = ResolveDestinationDir(t.destination_dir, ConsoleName());
}

model::RemoteBackupTasks TaskManager::GetTasks(const Ctx& ctx, const std::vector<GetOption>& options) {
  const GetConfig cfg = Apply(options);
  std::vector<std::string> clauses;
  std::vector<db::Value> args;
  if (!cfg.task_ids.empty()) {
    std::vector<std::string> marks;
    // Each value is appended before its placeholder is made, so args.size() is its 1-based number.
    // Two ids and a user give "id IN ($1, $2) AND user_id = $3".
    for (const auto& id : cfg.task_ids) {
      args.emplace_back(id.String());
      marks.push_back(fmt::format("${}", args.size()));
    }
    clauses.push_back(fmt::format("id IN ({})", fmt::join(marks, ", ")));
  }
  if (!cfg.user_id.IsNil()) {
    args.emplace_back(cfg.user_id.String());
    clauses.push_back(fmt::format("user_id = ${}", args.size()));
  }
  model::RemoteBackupTasks tasks;
  try {
    auto exec = d_.db->WithContext(ctx);
    model::FindRemoteBackupTasks(exec, tasks, {fmt::format("{}", fmt::join(clauses, " AND ")), args});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get tasks: {}", e.what());
    throw Internal("get tasks err");
  }
  for (auto& t : tasks) Resolve(t, cfg);
  if (!cfg.brief_mode) FillDetailedData(tasks);
  return tasks;
}

model::RemoteBackupTask TaskManager::GetTask(const Ctx& ctx, const model::Uuid& id,
                                             const std::vector<GetOption>& options) {
  const GetConfig cfg = Apply(options);
  model::RemoteBackupTask t;
  try {
    auto exec = d_.db->WithContext(ctx);
    const db::Where where{"id = $1", {id.String()}};
    if (cfg.brief_mode) {
      exec.First(model::RemoteBackupTasksTable(), t, where);
    } else {
      model::FirstRemoteBackupTask(exec, t, where);
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get task: {}", e.what());
    if (errs::HasCode(e, db::kErrRecordNotFound)) throw errs::Error("task", ErrNotFound());
    throw Internal("get task err");
  }
  Resolve(t, cfg);
  if (!cfg.brief_mode) {
    model::RemoteBackupTasks one{std::move(t)};
    FillDetailedData(one);
    t = std::move(one.front());
  }
  return t;
}

void TaskManager::FillDetailedData(model::RemoteBackupTasks& tasks) {
  // One directory request per distinct owner.
  std::map<model::Uuid, std::vector<model::User*>> by_owner;
  for (auto& t : tasks) {
    // The map holds pointers into tasks, which stay valid because the vector is not resized here.
    // Three tasks of one owner cost one get_user call, whose result is merged into all three.
    // Tasks with a nil owner are skipped.
    if (!t.created_by.basic.id.IsNil()) by_owner[t.created_by.basic.id].push_back(&t.created_by);
  }
  model::ErrorList failures;
  for (auto& [id, users] : by_owner) {
    try {
      const model::NosUser nos = d_.get_user(id);
      for (model::User* u : users) u->MergeNosUser(nos);
    } catch (const std::exception& e) {
      failures.Add(errs::Error(fmt::format("user {}", id.String()), e));
    }
  }
  if (!failures.Empty()) {
    d_.log.Errorf("failed to get NOS users: {}", model::CombinedError(failures.Errors()).what());
    throw ErrFailedToGetUserData();
  }
  for (auto& t : tasks) {
    // Reset first, so that a task ends with an empty time, not a stale one, when there is no
    // schedule manager or its lookup throws.
    t.next_task_run_time = model::Time{};
    if (!d_.schedules) continue;
    try {
      t.next_task_run_time = d_.schedules->GetNextScheduledTime(t.basic.id, t.schedule);
    } catch (const std::exception&) {
      // A disabled or invalid schedule has no next run.
    }
  }
}

rollback::Fn TaskManager::ApplyRemoteBackupSchedule(const model::RemoteBackupSchedule& schedule,
                                                    const model::Uuid& id) {
  if (id.IsNil()) throw ErrInvalidTaskID();
  if (!d_.schedules) return nullptr;
  d_.schedules->ApplySchedule(id, schedule);
  // The undo restores what the database holds when it runs, not the schedule from before the call.
  // It reads with a background context, so the request's cancellation does not stop it, and in
  // brief mode, so it does not depend on the user directory. A missing row leads to a default
  // schedule, which takes the job away.
  return [this, id] {
    model::RemoteBackupTask stored;
    try {
      stored = GetTask(vask::ctx::Background(), id, {WithBriefMode()});
    } catch (const std::exception& e) {
      // No stored task (a create that failed before its row): the task
      // must keep no job either.
      if (errs::HasCode(e, kNotFound)) {
        model::RemoteBackupSchedule off;
        d_.schedules->ApplySchedule(id, off);
        return;
      }
      throw errs::Error("get original task err", e);
    }
    d_.schedules->ApplySchedule(id, stored.schedule);
  };
}

void TaskManager::CheckDestinationDirConflict(const Ctx& ctx, const std::string& type, const std::string& remote_name,
                                              const std::string& task_name, const std::string& dir) {
  if (type == model::kRemoteTypeRsync || type == model::kRemoteTypeNCS) return;
  const std::string final_dir = GenFinalDestinationDir(type, task_name, dir, ConsoleName());
  try {
    // Listing is the test for existence. Success means the folder is already there and falls
    // through to the conflict error, "directory not found" is the good case, and other errors go
    // to the caller unchanged.
    d_.dirs->ListDir(ctx, RemoteOption{remote_name, {}}, final_dir);
  } catch (const std::exception& e) {
    if (Is(e, kDirectoryNotFound)) return;
    throw;
  }
  throw errs::Error(errs::Kind::kConflict, fmt::format("{}: {}", ErrDstConflict().what(), final_dir),
                    std::string(kDstConflict));
}

void TaskManager::SetRemoteNorviDeviceInfo(const Ctx& ctx, const model::User& user,
                                           model::RemoteBackupRemote& remote) {
  if (remote.type != model::kRemoteTypeKelvo) return;
  if (!remote.norvi_device_id || remote.norvi_device_id->empty()) {
    d_.log.Errorf("empty device id, remote id {}, user {}", remote.id, user.basic.id.String());
    throw ErrInternalError();
  }
  if (user.sso_id.empty()) {
    d_.log.Errorf("user {} does not have SSO ID", user.basic.id.String());
    throw ErrInternalError();
  }
  std::vector<model::RemoteBackupKELVO> peers;
  try {
    if (!d_.kelvo_list) throw ErrNotSupported();
    peers = d_.kelvo_list(ctx, user.sso_id);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get KELVO list of user {} sso id {}: {}", user.basic.id.String(), user.sso_id, e.what());
    throw ErrInternalError();
  }
  const std::string& device = *remote.norvi_device_id;
  const auto it = std::find_if(peers.begin(), peers.end(),
                               [&](const model::RemoteBackupKELVO& k) { return k.device_id == device; });
  if (it == peers.end()) {
    d_.log.Errorf("Norvi device with id {} is not found in the list of user {} sso id {}", device,
                  user.basic.id.String(), user.sso_id);
    throw ErrInternalError();
  }
  remote.norvi_device_name = it->name;
  try {
    // The name is already in the remote by now, so a failure to store the device record is only
    // logged and does not fail the caller.
    auto exec = d_.db->WithContext(ctx);
    model::SaveRemoteBackupNorviDevice(exec, {device, it->name, it->model});
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to save remote backup norvi device: {}", e.what());
  }
}

void TaskManager::CreateTask(const Ctx& ctx, model::RemoteBackupTask& task) {
  auto rb = rollback::NewCollection(rollback::WithLogger(d_.log), rollback::WithName("create remote backup task"));
  // Taking the error by its own type keeps that type in the throw. Handlers below that pass on a
  // caught exception use a bare throw after Rollback instead, because throwing a std::exception
  // reference would copy only the base part.
  auto fail = [&rb](const auto& err) {
    rb.Rollback();
    throw err;
  };
  try {
    rb.Append(ApplyRemoteBackupSchedule(task.schedule, task.basic.id));
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to apply backup schedule: {}", e.what());
    fail(errs::Error("apply schedule err", e));
  }

  // A copy, because the branches below replace task.remote while the later checks still need the
  // type that was asked for.
  const std::string type = task.remote.type;
  const std::string task_remote = TaskRemoteName(task.basic.id);
  std::string remote_name = task_remote, legacy;
  // A local task without a remote id gets a remote made for its user. With an id it takes the last
  // branch and starts from the prepared remote it names.
  if (type == model::kRemoteTypeLocal && task.remote.id.empty()) {
    try {
      d_.local->CheckLocalSrcDstOverlap(task.user_id, task.source_dirs, task.destination_dir);
    } catch (const std::exception& e) {
      d_.log.Warnf("local src/dst overlap check: {}", e.what());
      rb.Rollback();
      throw;
    }
    try {
      auto [remote, undo] = d_.remotes->CreateStaticLocalRemote(ctx, task.basic.id, task.user_id);
      rb.Append(std::move(undo));
      task.remote = std::move(remote);
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to create local remote: {}", e.what());
      fail(errs::Error("create remote err", e));
    }
  } else if (type == model::kRemoteTypeNCS) {
    task.remote = model::RemoteBackupRemote{};
    task.remote.type = type;
    task.remote.id = task_remote;
  } else {
    // legacy remembers the prepared remote so that it can be deleted once the row is stored.
    // remote_name is set to it too, so the conflict check below lists through the prepared remote
    // and not the task's new one.
    remote_name = legacy = task.remote.id;
    try {
      auto [remote, undo] = d_.remotes->CreateStaticRemote(ctx, task.basic.id, task.remote.id);
      rb.Append(std::move(undo));
      task.remote = std::move(remote);
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to create remote: {}", e.what());
      // A prepared remote the caller names but rclone does not hold is the
      // caller's mistake, as for a change of the remote.
      if (rclone::IsConfigNotFound(e)) {
        fail(errs::Error("create remote err", InvalidRemoteError(fmt::format("remote config {} not found", task.remote.id))));
      }
      fail(errs::Error("create remote err", e));
    }
    try {
      // Comes after the undo was registered, so a refused owner also takes the new remote away.
      CheckRemoteAccountOwner(ctx, task.remote, task.user_id);
    } catch (const std::exception&) {
      rb.Rollback();
      throw;
    }
  }

  if ((type == model::kRemoteTypeRsync || type == model::kRemoteTypeLocal) && d_.drives != nullptr) {
    try {
      ValidateDestinationDriveStatus(*d_.drives, *d_.service_paths, task.destination_dir, task.user_id.String(), d_.locks, d_.data_path);
    } catch (const std::exception& e) {
      d_.log.Warnf("destination drive not usable for task {}: {}", task.basic.id.String(), e.what());
      rb.Rollback();
      throw;
    }
  }
  try {
    CheckDestinationDirConflict(ctx, type, remote_name, task.name, task.destination_dir);
  } catch (const std::exception& e) {
    d_.log.Errorf("check destination conflict: {}", e.what());
    rb.Rollback();
    throw;
  }
  try {
    auto exec = d_.db->WithContext(ctx);
    model::CreateRemoteBackupTask(exec, task);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to create task: {}", e.what());
    if (errs::HasCode(e, db::kSqlUniqueViolation)) fail(ErrConflictTaskName());
    fail(Internal("create task err"));
  }
  // Deleted only once the row exists, so an earlier failure does not reach this delete of the
  // caller's prepared remote. A failed delete is logged and does not fail the create.
  if (!legacy.empty()) {
    try {
      d_.remotes->DeleteRemote(ctx, legacy);
    } catch (const std::exception& e) {
      d_.log.Warnf("failed to delete legacy remote config {}: {}", legacy, e.what());
    }
  }
  // Resolved only after the row was written, so the row is created from the folder as given while
  // the caller gets the resolved one.
  task.destination_dir = ResolveDestinationDir(task.destination_dir, ConsoleName());
  model::RemoteBackupTasks one{task};
  FillDetailedData(one);
  task = std::move(one.front());
  try {
    SetRemoteNorviDeviceInfo(ctx, task.created_by, task.remote);
  } catch (const std::exception&) {
    // A create answered with an error leaves no task behind.
    try {
      // The row has to go before Rollback. The schedule's undo looks the task up, and with the row
      // still there it would apply the stored schedule again and leave a cron job for a task whose
      // create failed.
      d_.db->Exec("DELETE FROM remote_backup_tasks WHERE id = $1", {task.basic.id.String()});
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to remove task {} after its peer lookup failed: {}", task.basic.id.String(), e.what());
    }
    rb.Rollback();
    throw;
  }
}

}  // namespace sundrel::remotebackup
