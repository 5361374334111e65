// OneDrive restorations of the service: creation with the estimated total,
// the executor and the scope computer of the restore manager, listing,
// reading and cancelling, and the publication of every status change.
#include <random>

#include <fmt/format.h>

#include "internal/protect/m365backup/onedrive/reader.h"
#include "internal/protect/m365backup/onedrive/restoration_job.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// Builds a random UUID of version 4 in its usual text form, 36 characters with dashes in groups of
// 8-4-4-4-12. The id is the key of the stored record and also the name of the error log file, so
// it has to stay free of path separators.
std::string NewRestorationID() {
  std::random_device rd;
  // Drawn as unsigned because the standard does not allow uniform_int_distribution on character
  // types; each value fits a byte and is narrowed on assignment.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(byte(rd));
  // The high four bits of byte 6 carry the UUID version and the top two bits of byte 8 the
  // variant. A drawn 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The dash goes in front of bytes 4, 6, 8 and 10; at two hex digits a byte, the first group is
    // 8 digits long.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The code stands twice in the error: in front of the message for people to read, and as a
// separate argument so that callers can match it with Has() without parsing text.
Error NotFoundRestoration(const std::string& why) {
  return Error(Kind::kNotFound, fmt::format("{}: {}", restore::kErrRestorationNotFound, why),
               std::string(restore::kErrRestorationNotFound));
}

Error UserNotFound(const std::string& who) {
  return Error(Kind::kNotFound, fmt::format("{}: {}", restore::kErrUserNotFound, who),
               std::string(restore::kErrUserNotFound));
}

// Defined by exclusion, so a status added to the enum later counts as final unless it is named
// here.
bool Final(model::RestorationStatus s) {
  return s != model::RestorationStatus::kIdle && s != model::RestorationStatus::kInProgress;
}

}  // namespace

// The bridge is made first because the manager receives it twice, as a reference and as a raw
// pointer, and owns neither. Both callbacks capture this service, so the manager must not call
// them once the service is gone.
void Service::InitRestorations(const Deps& deps) {
  restore_progress_interval_ = deps.restore_progress_interval;
  restore_bridge_ = std::make_unique<RestoreBridge>(*this);
  restore_manager_ = std::make_unique<restore::RestoreManager>(*restore_bridge_, store_, restore_bridge_.get(),
                                                               logger_, deps.restore_fallback);
  // Writes the same error field that ExecuteOneDriveRestoration fills with the path of the error
  // log, so a reader of the record may find either a message or a path there.
  restore_manager_->SetRestorationErrorWriter(
      [this](const std::string& id, const std::string& error) { store_.UpdateRestorationError(id, error); });
  restore_manager_->SetOnRestorationStatusChangedCallback(
      [this](const vask::ctx::Context& ctx, const model::Restoration& r) { PublishRestorationStatusChanged(ctx, r); });
}

// One callback is held at a time: a second call replaces the first, and an empty function turns
// publication off.
void Service::AddOnRestorationStatusChangedCallback(RestorationStatusChangedCallback cb) {
  std::lock_guard lock(restoration_cb_mu_);
  restoration_cb_ = std::move(cb);
}

// Attaches the scope to a status change and hands both to the callback, in the thread of the
// caller. An idle or in-progress change whose scope cannot be computed is dropped with a warning.
void Service::PublishRestorationStatusChanged(const vask::ctx::Context& ctx, const model::Restoration& r) {
  // Copied under the lock and called after it is released, so a slow callback does not block
  // registration and one that registers another callback does not deadlock.
  RestorationStatusChangedCallback cb;
  {
    std::lock_guard lock(restoration_cb_mu_);
    cb = restoration_cb_;
  }
  if (!cb) return;
  restore::RestorationScope scope;
  try {
    scope = GetRestorationScope(r);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to get restoration scope for callback: {}", e.what());
    // The end of a restoration is still told, with what the record says.
    if (!Final(r.status)) return;
    // Guessed from the item count alone, without opening the backup: no items give whole-drive,
    // one or more give multiple-items, even for a single file. The file name and user name stay
    // unset, and receivers must cope with that.
    scope.type = r.items.size() == 0 ? "whole-drive" : "multiple-items";
  }
  cb(ctx, r, scope);
}

void Service::StartRestorations() { restore_manager_->Start(); }

void Service::CloseRestorations() { restore_manager_->Close(); }

void Service::CreateRestoreErrorLogFolder(const std::string& pool_path) {
  restore_manager_->OnStoragePoolReady(pool_path);
}

// Each task is cancelled in its own try block, so a failure on one is logged and the rest of the
// pool's tasks still get their turn.
void Service::CancelRestorationsOfTasks(const std::string& pool_id, const std::vector<model::M365BackupTask>& tasks) {
  if (tasks.empty()) {
    logger_.Infof("no tasks found for pool {}", pool_id);
    return;
  }
  logger_.Infof("found {} tasks to cancel restorations for pool {}", tasks.size(), pool_id);
  for (const model::M365BackupTask& t : tasks) {
    try {
      restore_manager_->CancelRestorationsByTask(vask::ctx::Background(), t.id);
      logger_.Debugf("cancelled restorations for task {}", t.id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to cancel restorations for task {}: {}", t.id, e.what());
    }
  }
  logger_.Infof("cancelled restorations for {} tasks for pool {}", tasks.size(), pool_id);
}

// Errors end in the log instead of reaching the caller, so whatever the caller does next with the
// task goes ahead even when the cancellation failed.
void Service::CancelTaskRestorations(const std::string& task_id) {
  try {
    restore_manager_->CancelRestorationsByTask(vask::ctx::Background(), task_id);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to cancel restorations for task {}: {}", task_id, e.what());
  }
}

// With a pool mounted at /vol1 this gives /vol1/.m365_backups/restore_error_logs. The folder
// belongs to the pool, not to a task's directory.
std::string Service::RestoreErrorLogFolder(const std::string& pool_id) {
  return resolve_pool_path_(pool_id) + "/.m365_backups/restore_error_logs";
}

// Resolves both addresses to user ids in the task's own database, then creates the restoration by
// id. Any failure of a lookup, not just a missing row, is answered as user not found; the source
// is looked up first, so it is the one named when both are unknown.
CreatedRestoration Service::CreateOneDriveRestorationByEmail(const vask::ctx::Context& ctx, const std::string& task_id,
                                                              const std::string& source_email,
                                                              const std::string& target_email, std::uint64_t version,
                                                              const std::vector<std::string>& item_ids,
                                                              const std::string& conflict_resolution,
                                                              bool restore_permissions,
                                                              const std::string& restore_path) {
  std::shared_ptr<Task> task = OpenTaskAs(task_id, "get active task");
  CreatedRestoration out;
  try {
    out.source_user = task->DB().GetUserByEmail(source_email);
  } catch (const std::exception&) {
    throw UserNotFound(source_email);
  }
  try {
    out.target_user = task->DB().GetUserByEmail(target_email);
  } catch (const std::exception&) {
    throw UserNotFound(target_email);
  }
  out.restoration = CreateOneDriveRestoration(ctx, task_id, out.source_user.user_id, out.target_user.user_id, version,
                                              item_ids, conflict_resolution, restore_permissions, restore_path);
  return out;
}

// Stores an idle record and leaves the work to the restore manager; the caller gets the record
// back before anything has been restored. The target user is not checked here, so an unknown id
// shows up when the scope is computed.
model::Restoration Service::CreateOneDriveRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                                      const std::string& source_user_id,
                                                      const std::string& target_user_id, std::uint64_t version,
                                                      const std::vector<std::string>& item_ids,
                                                      const std::string& conflict_resolution,
                                                      bool restore_permissions, const std::string& restore_path) {
  if (item_ids.empty()) throw Error(Kind::kInvalid, "items list cannot be empty");
  // The total is a help for showing progress, not a condition: if the backup cannot be opened or
  // counted, the restoration is created with a total of 0.
  std::int64_t total = 0;
  try {
    total = EstimateTotalItems(ctx, task_id, source_user_id, version, item_ids);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to estimate total items: {}", e.what());
  }
  model::Restoration r;
  r.id = NewRestorationID();
  r.task_id = task_id;
  r.source_user_id = source_user_id;
  r.target_user_id = target_user_id;
  r.service = model::M365Service::kDrive;
  r.version = version;
  r.items = item_ids;
  r.conflict_resolution = conflict_resolution;
  r.restore_path = restore_path;
  r.restore_permissions = restore_permissions;
  r.status = model::RestorationStatus::kIdle;
  r.progress.total_items = total;
  try {
    // The record must be in the store before the manager is woken, since the notification carries
    // no id and the manager has to find the work there.
    store_.CreateRestoration(r);
  } catch (const std::exception& e) {
    throw Wrapf(e, "create restoration record");
  }
  // The idle event goes out before the manager is woken; the other way round, the in-progress
  // event could overtake it.
  PublishRestorationStatusChanged(ctx, r);
  restore_manager_->NotifyNewRestoration();
  return r;
}

// Returns the task together with the reader so that the caller keeps the task's runtime object
// alive for as long as it reads. Closing the reader is left to the caller.
Service::OpenedReader Service::OpenRestorationReader(const std::string& task_id, const std::string& source_user_id) {
  UserDriveReader r = OpenUserDriveReader(
      task_id, source_user_id,
      {.open_task = "open task", .bucket = "get bucket", .open_reader = "open backup reader"});
  return {std::move(r.task), std::move(r.reader)};
}

std::int64_t Service::EstimateTotalItems(const vask::ctx::Context& ctx, const std::string& task_id,
                                         const std::string& source_user_id, std::uint64_t version,
                                         const std::vector<std::string>& item_ids) {
  OpenedReader opened = OpenRestorationReader(task_id, source_user_id);
  // Declared after the opened reader and so destroyed before it: the reader is closed while it
  // still exists, on the normal return as well as when counting throws.
  struct Closer {
    onedrive::BackupReader& r;
    ~Closer() { r.Close(); }
  } closer{*opened.reader};
  try {
    return opened.reader->CountTotalItems(ctx, item_ids, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "count total items");
  }
}

// Entry point for running one restoration. Failure is reported by throwing, and an unsupported
// service throws before any task or backup is opened.
void Service::ExecuteRestoration(const vask::ctx::Context& ctx, const model::Restoration& r) {
  switch (r.service) {
    case model::M365Service::kDrive:
      return ExecuteOneDriveRestoration(ctx, r);
    case model::M365Service::kMailbox:
      throw Error(Kind::kUnsupported, "mailbox restoration not implemented");
    default:
      throw Error(Kind::kUnsupported, fmt::format("unknown service: {}", model::String(r.service)));
  }
}

// Runs a drive restoration from the backup into the target user's drive. Progress goes to the
// store and to the status callback while it runs; errors leave wrapped with the step that failed,
// after Bookkeeping has stored the final counters.
void Service::ExecuteOneDriveRestoration(const vask::ctx::Context& ctx, const model::Restoration& r) {
  std::shared_ptr<Task> task = OpenTaskAs(r.task_id, "fail to get active task");
  auto rc = restore::StartRestorationContext(
      ctx, r.id,
      [this](const std::string& id, const model::RestorationProgress& p) { store_.UpdateRestorationProgress(id, p); },
      logger_,
      [this](const vask::ctx::Context& c, const std::string& id) {
        // The record is read afresh because the one passed in keeps the status and counters from
        // before the run. The read drops the run's stop token, so a cancelled run can still look
        // its record up; if the read fails, just this one notification is lost.
        model::Restoration current;
        try {
          current = store_.GetRestoration(c.WithStopToken({}), id);
        } catch (const std::exception& e) {
          logger_.Warnf("failed to get restoration for progress notification: {}", e.what());
          return;
        }
        PublishRestorationStatusChanged(c, current);
      },
      restore_progress_interval_);
  // Takes over the estimate made at creation, which is 0 if that estimate failed.
  rc->SetTotalItems(r.progress.total_items);
  OpenedReader opened = OpenRestorationReader(r.task_id, r.source_user_id);
  // Empty until the job is created further down. Bookkeeping holds a reference to this pointer,
  // not to the job, so it sees the job if one was made and skips the error log if a step before
  // that threw.
  std::unique_ptr<onedrive::RestorationJob> job;
  // Every way out from here: the file tasks end first (they use the job and
  // the reader), then the final counters and the error log path are stored,
  // and only then the job and the reader go.
  struct Bookkeeping {
    Service& s;
    const model::Restoration& r;
    restore::RestorationContextImpl& rc;
    std::unique_ptr<onedrive::RestorationJob>& job;
    onedrive::BackupReader& reader;
    ~Bookkeeping() {
      // The counters are read after this call, when the file tasks can no longer change them.
      rc.Close();
      try {
        // A failed write is swallowed: this destructor may be running while another exception
        // unwinds, and letting a second one out would end the process.
        s.store_.UpdateRestorationProgress(r.id, rc.GetProgress());
      } catch (const std::exception&) {
      }
      if (job) {
        // Copied because the job that knows the path is destroyed on the next line. The path is
        // stored after the log is closed, so whoever follows it finds a complete file; an empty
        // path leaves the record's error untouched.
        const std::string log_path = job->GetErrorLogPath();
        job.reset();  // closes the error log
        if (!log_path.empty()) {
          try {
            s.store_.UpdateRestorationError(r.id, log_path);
            s.logger_.Debugf("restoration {} completed with errors, log: {}", r.id, log_path);
          } catch (const std::exception& e) {
            s.logger_.Errorf("failed to update restoration error path: {}", e.what());
          }
        }
      }
      // Last, because the job was built on this reader and must be gone before it closes.
      reader.Close();
    }
  } bookkeeping{*this, r, *rc, job, *opened.reader};

  // The restoration names just its task; the tenant for the Graph client and the pool for the
  // error log come from the task's row.
  model::M365BackupTask row;
  try {
    row = store_.GetTask(r.task_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get task data");
  }
  AppGraphClient graph;
  try {
    graph = GetGraphClient(row.tenant_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get graph client");
  }
  // One log per restoration, named by its id, so runs side by side do not write into the same
  // file.
  const std::string log_path = fmt::format("{}/{}.log", RestoreErrorLogFolder(row.storage_pool_id), r.id);
  try {
    job = onedrive::NewRestorationJob(log_path, r.target_user_id, r.version, r.items, r.conflict_resolution,
                                      r.restore_path, r.restore_permissions, *opened.reader, *graph.client,
                                      restore_manager_->GetWorkerQueue(), logger_);
  } catch (const std::exception& e) {
    throw Wrapf(e, "create restoration job");
  }
  try {
    job->Execute(*rc);
  } catch (const std::exception& e) {
    throw Wrapf(e, "execute restoration");
  }
}

// An active restoration has its scope in the manager already, which spares opening the backup for
// every progress event. Others, such as one just created or one finished, are computed anew.
restore::RestorationScope Service::GetRestorationScope(const model::Restoration& r) {
  if (auto scope = restore_manager_->GetActiveRestorationScope(r.id)) return *scope;
  return ComputeRestorationScope(vask::ctx::Background(), r);
}

// Describes a restoration for display: its type, the file name for a single item, and the name of
// the target user. Trouble with the item weakens the answer to multiple-items, but a task that
// does not open or an unknown target user throws.
restore::RestorationScope Service::ComputeRestorationScope(const vask::ctx::Context& ctx, const model::Restoration& r) {
  std::shared_ptr<Task> task = OpenTaskAs(r.task_id, "open task");
  restore::RestorationScope scope;
  if (r.items.size() > 1) {
    scope.type = "multiple-items";
  } else if (r.items.size() == 1) {
    try {
      OpenedReader opened = OpenRestorationReader(r.task_id, r.source_user_id);
      struct Closer {
        onedrive::BackupReader& r;
        ~Closer() { r.Close(); }
      } closer{*opened.reader};
      onedrive::ItemDetail item;
      try {
        item = opened.reader->GetItemByID(ctx, r.items.front(), r.version);
      } catch (const std::exception& e) {
        throw Wrapf(e, "get item by ID");
      }
      // An item without a parent is the root of the drive, so choosing it alone means the whole
      // drive.
      if (item.parent_id.empty()) {
        scope.type = "whole-drive";
      } else {
        scope.type = "single-item";
        scope.file_name = item.name;
      }
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get item name for restoration scope, using count fallback: {}", e.what());
      scope.type = "multiple-items";
    }
  } else {
    scope.type = "whole-drive";
  }
  try {
    scope.user_name = task->DB().GetUser(r.target_user_id).display_name;
  } catch (const std::exception& e) {
    throw Wrapf(e, "get target user");
  }
  return scope;
}

// Restorations whose source or target user is no longer in the task's database are left out with a
// warning, so one removed user does not make the whole list fail. The result can therefore be
// shorter than what the store holds.
std::vector<RestorationWithUsers> Service::ListOneDriveRestorationsWithUsers(const vask::ctx::Context& ctx,
                                                                             const std::string& task_id) {
  std::shared_ptr<Task> task = OpenTaskAs(task_id, "get active task");
  std::vector<model::Restoration> list;
  try {
    list = store_.ListRestorations(ctx, task_id, model::M365Service::kDrive);
  } catch (const std::exception& e) {
    throw Wrapf(e, "list restorations");
  }
  std::vector<RestorationWithUsers> out;
  for (model::Restoration& r : list) {
    RestorationWithUsers w;
    try {
      w.source_user = task->DB().GetUser(r.source_user_id);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get source user {}: {}, skipping restoration", r.source_user_id, e.what());
      continue;
    }
    try {
      w.target_user = task->DB().GetUser(r.target_user_id);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get target user {}: {}, skipping restoration", r.target_user_id, e.what());
      continue;
    }
    // Moved last, since the lookups and warnings above still need the user ids in the record.
    w.restoration = std::move(r);
    out.push_back(std::move(w));
  }
  return out;
}

// Any failure to read the record is answered as not found. A record of another task gets the same
// code, so a caller that matches codes cannot tell the two apart.
model::Restoration Service::GetTaskRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                               const std::string& restoration_id) {
  model::Restoration r;
  try {
    r = store_.GetRestoration(ctx, restoration_id);
  } catch (const std::exception& e) {
    throw NotFoundRestoration(e.what());
  }
  // A restoration is reached only through its own task.
  if (r.task_id != task_id) throw NotFoundRestoration("restoration of another task");
  return r;
}

// Stricter than the listing: with a single record to answer, a missing source or target user is
// thrown to the caller instead of being skipped.
RestorationWithUsers Service::GetOneDriveRestorationWithUsers(const vask::ctx::Context& ctx,
                                                              const std::string& task_id,
                                                              const std::string& restoration_id) {
  std::shared_ptr<Task> task = OpenTaskAs(task_id, "get active task");
  RestorationWithUsers w;
  w.restoration = GetTaskRestoration(ctx, task_id, restoration_id);
  try {
    w.source_user = task->DB().GetUser(w.restoration.source_user_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get source user");
  }
  try {
    w.target_user = task->DB().GetUser(w.restoration.target_user_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get target user");
  }
  return w;
}

// Ownership is checked first, so an id from another task is not found whatever its status. A
// finished restoration is a conflict whose message ends in its status, for example
// status=succeeded.
void Service::CancelOneDriveRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                        const std::string& restoration_id) {
  model::Restoration r = GetTaskRestoration(ctx, task_id, restoration_id);
  if (r.status == model::RestorationStatus::kIdle || r.status == model::RestorationStatus::kInProgress) {
    restore_manager_->CancelRestoration(ctx, restoration_id);
    return;
  }
  throw Error(Kind::kConflict,
              fmt::format("{}: status={}", restore::kErrRestorationCannotBeCancelled, model::String(r.status)),
              std::string(restore::kErrRestorationCannotBeCancelled));
}

}  // namespace sundrel::protect::m365backup::service
