// The task manager's side of task encryption: the migration end callback of
// a closed task, and the audits of tasks whose runtime is not open. An
// audit opens the repository read-only (no compaction, no migration, no
// clean-up) and holds the task's open lock meanwhile, so that a runtime and
// an audit instance never have one repository open at the same time.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/m365backup/service/task_manager.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace repo = repository::v2;

}  // namespace

void TaskManager::SetOnEncryptionMigrationInterrupted(EncryptionMigrationCompleteCallback cb) {
  std::unique_lock lock(mu_);
  on_interrupted_ = std::move(cb);
}

// The returned shared_ptr keeps the task alive after mu_ is released, even if it leaves
// active_tasks_ meanwhile. Null means no runtime is open under the canonical id.
std::shared_ptr<Task> TaskManager::FindOpenTask(const std::string& task_id) {
  const std::string id = CanonicalTaskID(task_id);
  std::shared_lock lock(mu_);
  auto it = active_tasks_.find(id);
  return it == active_tasks_.end() ? nullptr : it->second;
}

// Runs fn on a short-lived repository instance and reports through AuditRun whether it ran. kOpen
// and kNoRepository mean fn was not called; failures to stat or open, and whatever fn throws,
// reach the caller as exceptions after the guards below have cleaned up.
TaskManager::AuditRun TaskManager::WithAuditInstance(const model::M365BackupTask& task, const char* audit,
                                                     const std::function<void(repo::Repository&)>& fn) {
  const std::string id = CanonicalTaskID(task.id);
  {
    std::unique_lock lock(mu_);
    // Audits of one task take turns. The wait returns with mu_ held, so the open check and the
    // insert below form one step and no other holder of mu_ can come between them.
    audit_cv_.wait(lock, [&] { return auditing_.count(id) == 0; });
    if (active_tasks_.count(id)) return AuditRun::kOpen;
    auditing_.insert(id);
  }
  struct Release {
    TaskManager* m;
    std::string id;
    // Runs on every way out, early returns and exceptions included. Being declared before the
    // repository and its closer, this guard is destroyed last, so the id is freed only once the
    // repository is closed.
    ~Release() {
      {
        std::unique_lock lock(m->mu_);
        m->auditing_.erase(id);
      }
      // Waiters for different tasks share this condition variable, so all are woken and each
      // checks its own id again.
      m->audit_cv_.notify_all();
    }
  } release{this, id};

  const std::string path = GetTaskPath(task.storage_pool_id, id) + "/repository";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A task without a repository directory has nothing to audit, which is an answer and not an
    // error; other stat failures throw.
    if (errno == ENOENT) return AuditRun::kNoRepository;
    throw Error("stat repo path", Error(Kind::kInternal, std::error_code(errno, std::generic_category()).message()));
  }
  std::unique_ptr<repo::Repository> r;
  try {
    repo::RepositoryOptions options;
    options.log = logger_.WithField("audit", audit);
    options.read_only = true;
    r = repo::OpenRepository(path, std::move(options));
  } catch (const std::exception& e) {
    throw Error("open repo for audit", e);
  }
  struct Closer {
    repo::Repository* r;
    ~Closer() {
      try {
        // A failing Close is swallowed because a destructor must not throw, least of all while an
        // exception from fn is unwinding.
        r->Close();
      } catch (const std::exception&) {
      }
    }
  } closer{r.get()};
  fn(*r);
  return AuditRun::kDone;
}

std::optional<bool> TaskManager::AuditTaskHasEncryptedChunks(const model::M365BackupTask& task) {
  bool any = false;
  switch (WithAuditInstance(task, "encrypted-chunks", [&](repo::Repository& r) {
    repo::Repository::EncryptedChunkAnswer a = r.HasAnyEncryptedChunk();
    // A scan that reports an error throws, so an incomplete answer is not passed on as false.
    if (a.error) throw Error(Kind::kInternal, *a.error);
    any = a.any;
  })) {
    // None tells the caller that the runtime is open and has to be asked instead.
    case AuditRun::kOpen: return std::nullopt;
    case AuditRun::kNoRepository: return false;
    case AuditRun::kDone: break;
  }
  return any;
}

std::optional<TaskManager::ReconcileAudit> TaskManager::AuditTaskReconcileState(const model::M365BackupTask& task) {
  ReconcileAudit out;
  switch (WithAuditInstance(task, "reconcile-state", [&](repo::Repository& r) {
    std::optional<repo::MigrationState> s;
    try {
      s = r.GetMigrationStatus();
    } catch (const std::exception& e) {
      throw Error("get migration status", e);
    }
    // The recorded status picks the audit: the regular one when no migration is recorded or the
    // last one completed, the exhaustive one after a failure, which can leave packs in both forms.
    // With any other status the disk is not audited and just the flag is set.
    if (!s || s->status == repo::kMigrationCompleted) {
      out.state = r.AuditEncryptionState();
    } else if (s->status == repo::kMigrationFailed) {
      out.state = r.AuditEncryptionStateExhaustive();
    } else {
      out.migration_in_progress = true;
    }
  })) {
    case AuditRun::kOpen: return std::nullopt;
    case AuditRun::kNoRepository: return ReconcileAudit{};
    case AuditRun::kDone: break;
  }
  return out;
}

// The outer optional is empty when the runtime is open; the inner one is empty when there is no
// repository or no migration is recorded.
std::optional<std::optional<repo::MigrationState>> TaskManager::AuditTaskMigrationState(
    const model::M365BackupTask& task) {
  std::optional<repo::MigrationState> state;
  switch (WithAuditInstance(task, "migration-state", [&](repo::Repository& r) { state = r.GetMigrationStatus(); })) {
    case AuditRun::kOpen: return std::nullopt;
    // The inner type is spelled out because a bare nullopt would empty the outer optional and read
    // as an open task.
    case AuditRun::kNoRepository: return std::optional<repo::MigrationState>();
    case AuditRun::kDone: break;
  }
  return state;
}

}  // namespace sundrel::protect::m365backup::service
