/*
 * Restores files, folders and links from a stored backup version into the drives of this console.
 * CreateRestoration validates a request, stores an idle row and admits a job, and Run then carries
 * that job drive by drive: it reads the manifest, selects entries, passes each to RestoreEntry and
 * stores progress, error logs and the final status. RestoreEntry walks from an open root
 * descriptor without following links and builds files and links under a temporary name, so a
 * partly written file never appears under its real one. The row in the store and the live job
 * table together keep a task to one restoration at a time.
 */
#include "internal/remotebackup/ncsbackup/restore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/blob_transfers.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
namespace db = vask::database;
namespace fs = std::filesystem;
using nlohmann::json;
using vask::files::UniqueFd;

errs::Error ErrRestorationNotFound() {
  return errs::Error(errs::Kind::kNotFound, std::string(kErrRestorationNotFound),
                     std::string(kErrRestorationNotFound));
}

errs::Error ErrRestorationTerminal() {
  return errs::Error(errs::Kind::kConflict, std::string(kErrRestorationTerminal),
                     std::string(kErrRestorationTerminal));
}

namespace {

errs::Error Conflict(std::string_view text) { return errs::Error(errs::Kind::kConflict, std::string(text), std::string(text)); }

// The two unfinished statuses. The queries in ActiveRestoreStatusForTask and FailUnfinished name
// the same pair, so a new unfinished status has to be added in all three places.
bool Active(std::string_view status) {
  return status == model::kRestoreStatusIdle || status == model::kRestoreStatusInProgress;
}

model::Time Now() { return std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()); }

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// One generator per thread, since files are restored side by side and a shared one would need a
// lock. The name is the prefix and 16 hex digits.
std::string TempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".ncsrestore-{:016x}", rng());
}

}  // namespace

// ---- store ----

RestoreStore::RestoreStore(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

void RestoreStore::Create(model::RemoteBackupRestoration& r) { model::CreateRemoteBackupRestoration(*db_, r); }

// Throws the not-found error instead of returning an empty row, so callers can use the result
// directly.
model::RemoteBackupRestoration RestoreStore::Get(const model::Uuid& id) {
  std::vector<model::RemoteBackupRestoration> rows;
  db_->Find(model::RemoteBackupRestorationsTable(), rows, db::Where{"id = $1", {id.String()}});
  if (rows.empty()) throw ErrRestorationNotFound();
  return rows.front();
}

void RestoreStore::Update(model::RemoteBackupRestoration& r, const db::Assignments& values) {
  model::UpdateRemoteBackupRestoration(*db_, r, values);
}

// Gives the status of the newest unfinished restoration of the task, or an empty string when there
// is none; CreateRestoration tests just for emptiness.
std::string RestoreStore::ActiveRestoreStatusForTask(const model::Uuid& task_id) {
  const auto row = db_->QueryRow(
      "SELECT status FROM remote_backup_restorations WHERE task_id = $1 AND status IN ($2, $3) "
      "ORDER BY created_at DESC LIMIT 1",
      {task_id.String(), std::string(model::kRestoreStatusIdle), std::string(model::kRestoreStatusInProgress)});
  if (!row) return {};
  return row->Get<std::string>(0);
}

// Marks every unfinished row as failed without asking whether a job still works on it, so it
// belongs at a moment when no restoration is running.
std::int64_t RestoreStore::FailUnfinished() {
  return db_->Exec(
      "UPDATE remote_backup_restorations SET status = $1, finished_at = now(), updated_at = now() "
      "WHERE status IN ($2, $3)",
      {std::string(model::kRestoreStatusFailed), std::string(model::kRestoreStatusIdle),
       std::string(model::kRestoreStatusInProgress)});
}

// ---- writing beneath a root ----

namespace {

// The folder `rel`'s parent beneath `root`, made where missing; every
// element opened with O_NOFOLLOW, so a link anywhere fails.
UniqueFd OpenParent(int root, const std::string& rel, std::string& leaf) {
  // A duplicate is walked instead of `root` itself, because each Reset below closes the descriptor
  // it replaces and the caller still needs its own.
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) throw errs::Internal(Errno("open drive root"));
  std::vector<std::string> parts;
  // Starts at 1 to step over the leading slash. "/a/b/c" gives the parts a, b and c; c becomes
  // `leaf`, and a and b are the folders to open or make.
  std::size_t start = 1;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    parts.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  leaf = parts.empty() ? std::string() : parts.back();
  if (!parts.empty()) parts.pop_back();
  for (const auto& p : parts) {
    int fd = ::openat(dir.Get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another download may make the same folder between the two
      // calls. The open that follows decides whether it really is a folder.
      if (::mkdirat(dir.Get(), p.c_str(), 0770) != 0 && errno != EEXIST) throw errs::Internal(Errno("make folder"));
      fd = ::openat(dir.Get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) throw errs::Invalid("a link or a file stands in the restore path");
      throw errs::Internal(Errno("open folder"));
    }
    // Moves one level down and closes the level above, so at most two folders of the walk are open
    // at once.
    dir.Reset(fd);
  }
  return dir;
}

int RenameAt2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, olddir, oldname, newdir, newname, flags));
}

// Sets only the modification time, given in nanoseconds; 0 means none is known and leaves the item
// alone. 1500000000250000000 becomes 1500000000 seconds and 250000000 nanoseconds. With a null
// name `fd` is the item itself, otherwise it is the folder that holds `name`. The result is not
// checked, so a failure here does not fail the restore.
void SetTimes(int fd, const char* name, std::int64_t mtime, int flags) {
  if (mtime == 0) return;
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtime / 1'000'000'000);
  ts[1].tv_nsec = static_cast<long>(mtime % 1'000'000'000);
  if (name == nullptr) {
    ::futimens(fd, ts);
  } else {
    ::utimensat(fd, name, ts, flags);
  }
}

// Puts the temporary item in place; true when it went in.
bool Place(int dir, const std::string& tmp, const std::string& leaf, bool overwrite) {
  if (!overwrite) {
    // The kernel checks and renames in one step, so an item that appears after RestoreEntry's own
    // check is still not replaced.
    if (RenameAt2(dir, tmp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Kept aside because unlinkat may change errno, which both the test and the message below
    // need.
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    if (err == EEXIST) return false;
    errno = err;
    throw errs::Internal(Errno("rename into place"));
  }
  struct stat st {};
  // Gives a folder in the way its own clear error; the rename below could not replace a folder
  // with a file or link and would report only a general failure.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, tmp.c_str(), 0);
    throw errs::Invalid("a folder stands where the item goes");
  }
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    errno = err;
    throw errs::Internal(Errno("rename into place"));
  }
  return true;
}

}  // namespace

// Restores one manifest entry at `rel` beneath `root`. Folders are made directly; links and files
// are built under a temporary name in the target folder and moved in by Place. kSkipped means that
// something was there already and was left alone. Run ignores the difference and counts both
// results as processed; only an exception makes a failed item.
RestoreItemResult RestoreEntry(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, int root,
                               const std::string& rel, const ManifestEntry& e, bool overwrite) {
  if (!IsSafeItemPath(rel)) throw errs::Invalid("unsafe item path");
  // The root exists already, as the caller holds it open, and it has no parent or leaf to work
  // with.
  if (rel == "/") return RestoreItemResult::kRestored;
  std::string leaf;
  UniqueFd dir = OpenParent(root, rel, leaf);
  if (e.type == kItemDir) {
    // The process umask still applies to this mode. An existing folder is kept with its own mode,
    // whatever the conflict setting is.
    if (::mkdirat(dir.Get(), leaf.c_str(), e.mode != 0 ? (e.mode & 07777) : 0770) == 0) {
      return RestoreItemResult::kRestored;
    }
    if (errno != EEXIST) throw errs::Internal(Errno("make folder"));
    // EEXIST does not tell what is there. Opening it as a folder without following links does, and
    // anything else is refused, since children could not go beneath it.
    UniqueFd existing(::openat(dir.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!existing) throw errs::Invalid("a link or a file stands where the folder goes");
    return RestoreItemResult::kSkipped;
  }
  // Saves the download when the item is already there. Place repeats the check at the rename, and
  // that one is binding.
  if (!overwrite) {
    struct stat st {};
    if (::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return RestoreItemResult::kSkipped;
  }
  // The temporary item lies in the same folder as the target, so the final rename stays within one
  // folder and replaces the name in a single step.
  const std::string tmp = TempName();
  if (e.type == kItemSymlink) {
    if (::symlinkat(e.target.c_str(), dir.Get(), tmp.c_str()) != 0) throw errs::Internal(Errno("make link"));
    SetTimes(dir.Get(), tmp.c_str(), e.mtime, AT_SYMLINK_NOFOLLOW);
    return Place(dir.Get(), tmp, leaf, overwrite) ? RestoreItemResult::kRestored : RestoreItemResult::kSkipped;
  }
  if (e.type != kItemFile) throw errs::Invalid("unknown item type");
  // Files keep only the permission bits, so set-user-id, set-group-id and sticky bits from the
  // manifest are dropped; folders above keep them.
  const mode_t mode = e.mode != 0 ? (e.mode & 0777) : 0660;
  // Created for the owner alone; the wider mode is set only after the content is complete. O_EXCL
  // makes a name clash fail instead of reusing another item.
  UniqueFd out(::openat(dir.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw errs::Internal(Errno("make temporary file"));
  try {
    DownloadVerified(ctx, writer, task_id, e, out.Get());
    ::fchmod(out.Get(), mode);
    // Set after the download, because writing would move the modification time again.
    SetTimes(out.Get(), nullptr, e.mtime, 0);
    // Synced before the rename, so that the final name does not come to stand for content that has
    // not reached the disk.
    if (::fsync(out.Get()) != 0) throw errs::Internal(Errno("sync restored file"));
  } catch (...) {
    ::unlinkat(dir.Get(), tmp.c_str(), 0);
    throw;
  }
  out.Reset();
  return Place(dir.Get(), tmp, leaf, overwrite) ? RestoreItemResult::kRestored : RestoreItemResult::kSkipped;
}

// ---- manager ----

RestoreManager::RestoreManager(RestoreDeps deps) : d_(std::move(deps)) {
  // Only the writer and the store are required. The `deleting`, `target`, notifier and `log_dir`
  // members are tested where they are used.
  if (!d_.writer || !d_.store) throw errs::Invalid("ncsbackup: restore manager without writer or store");
}

// Run works on members of this object, so the jobs have to be stopped before those are destroyed.
RestoreManager::~RestoreManager() { jobs_.Stop(); }

// Looks at live jobs only, not at stored rows. The cast holds because CreateRestoration admits
// nothing but Job objects.
bool RestoreManager::IsRestoring(const model::Uuid& task_id) {
  // The task id of a job is set before it is admitted and never changes.
  return jobs_.AnyLive(
      [&](const sundrel::archive::jobs::Job& j) { return static_cast<const Job&>(j).row.task_id == task_id; });
}

void RestoreManager::Wait() { jobs_.WaitIdle(); }

void RestoreManager::CancelAll() {
  jobs_.CancelAndWait([](const sundrel::archive::jobs::Job&) { return true; }, sundrel::archive::jobs::Table::kKeep);
}

// Checks the request, confirms that the version belongs to the named snapshot, then stores an idle
// row and admits the job. It returns the new id without waiting for the restore, so later failures
// show only in the row, the logs and the notifications.
model::Uuid RestoreManager::CreateRestoration(const Ctx& ctx, const CreateRestorationRequest& req) {
  const std::string& scope = req.ScopeType;
  if (scope != model::kRestoreScopeTask && scope != model::kRestoreScopeDrives && scope != model::kRestoreScopeItems) {
    throw errs::Invalid("ncsbackup: unknown scope type");
  }
  if ((scope == model::kRestoreScopeDrives && req.Scope.drive_ids.empty()) ||
      (scope == model::kRestoreScopeItems && req.Scope.item_ids.empty())) {
    throw errs::Invalid("ncsbackup: empty restore scope");
  }
  if (req.ConflictResolution != model::kRestoreConflictSkip &&
      req.ConflictResolution != model::kRestoreConflictOverwrite) {
    throw errs::Invalid("ncsbackup: unknown conflict resolution");
  }
  if (req.RestorePath && !req.RestorePath->empty()) {
    // A path without a leading slash is accepted and read from the drive's root: "out" is checked
    // as "/out". Run adds the slash in the same way, so both must change together.
    const std::string p = req.RestorePath->front() == '/' ? *req.RestorePath : "/" + *req.RestorePath;
    if (!IsSafeItemPath(p)) throw errs::Invalid("ncsbackup: invalid restore path");
  }
  for (const auto& id : req.Scope.item_ids) {
    // Rejects the whole request for one bad id, so Run does not meet ids that cannot be parsed.
    if (!ParseItemID(id)) throw errs::Invalid("ncsbackup: invalid item id");
  }
  VersionRecord version;
  try {
    version = d_.writer->GetVersion(ctx, req.TaskID, req.SourceVersionID);
    // A version id paired with a different snapshot counts as not found. Like a failed lookup, it
    // leaves this block wrapped as "fetch snapshot".
    if (version.snapshot_id != req.SourceSnapshotID) throw ErrSnapshotNotFound();
  } catch (const std::exception& e) {
    throw errs::Error("fetch snapshot", e);
  }
  if (d_.deleting && d_.deleting(req.TaskID)) throw Conflict(kErrTaskDeleting);
  if (d_.writer->IsWriting(req.TaskID)) throw Conflict(kErrVersionWriting);

  const model::Uuid restoration_id = model::Uuid::NewRandom();
  auto job = std::make_shared<Job>(restoration_id);
  job->version = version;
  job->req = req;
  model::RemoteBackupRestoration& r = job->row;
  r.basic.id = restoration_id;
  r.task_id = req.TaskID;
  r.source_version_id = req.SourceVersionID;
  r.source_snapshot_id = req.SourceSnapshotID;
  r.scope_type = scope;
  json drives = json::array();
  for (const auto& d : req.Scope.drive_ids) drives.push_back(d.String());
  r.scope_json = json{{"wholeTask", req.Scope.whole_task}, {"driveIds", drives}, {"itemIds", req.Scope.item_ids}}.dump();
  r.conflict_resolution = req.ConflictResolution;
  r.restore_path = req.RestorePath;
  r.status = std::string(model::kRestoreStatusIdle);
  r.triggered_by_user_id = req.TriggeredByUserID;
  {
    // Holds the check and the admission together. Without the lock two requests for one task could
    // both find nothing running and both start.
    std::lock_guard lk(create_mu_);
    if (IsRestoring(req.TaskID)) throw Conflict(kErrRestorationRunning);
    // Catches unfinished rows that have no live job here, for example from an earlier process.
    // Such a row blocks the task until it is cancelled or FailUnfinished closes it.
    if (!d_.store->ActiveRestoreStatusForTask(req.TaskID).empty()) throw Conflict(kErrRestorationRunning);
    // The work captures the shared pointer, so the job and its row live as long as the work does.
    jobs_.Admit(job, [&] { d_.store->Create(r); }, [this, job] { Run(*job); });
  }
  return r.basic.id;
}

// A live job is only told to stop, and Run stores the cancelled status when it ends. Without a
// live job the row is closed here, or refused with a conflict if it has already ended.
void RestoreManager::CancelRestoration(const Ctx&, const model::Uuid& id) {
  const std::string key = id.String();
  if (jobs_.Cancel([&](const sundrel::archive::jobs::Job& j) { return j.ID() == key; })) return;
  const auto row = d_.store->Get(id);
  if (!Active(row.status)) throw ErrRestorationTerminal();
  // A row of an earlier process that no worker runs any more.
  auto r = row;
  d_.store->Update(r, {{"status", std::string(model::kRestoreStatusCancelled)}, {"finished_at", Now()}});
}

// Opens the log that Run wrote for one drive. An unknown restoration gets its own error from the
// store; an unset log folder, a missing file, a link or anything but a regular file all give the
// same file-does-not-exist error.
DriveErrorLog RestoreManager::OpenDriveErrorLog(const Ctx&, const model::Uuid& id, const model::Uuid& drive_id) {
  DriveErrorLog out;
  out.restoration = d_.store->Get(id);
  if (d_.log_dir.empty()) throw errs::NotFound(std::string(kErrFileDoesNotExist));
  UniqueFd dir(::open(d_.log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) dir.Reset(::openat(dir.Get(), id.String().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) {
    // The names must match those Run writes: a folder named after the restoration and a ".log"
    // file named after the drive.
    out.file.Reset(::openat(dir.Get(), (drive_id.String() + ".log").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is handed to the
  // caller.
  if (!out.file || ::fstat(out.file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw errs::NotFound(std::string(kErrFileDoesNotExist));
  }
  return out;
}

namespace {

// What one drive has to restore: everything when `whole` is set, otherwise the listed paths and
// what lies beneath them.
struct DriveWork {
  const DriveRecord* drive = nullptr;
  // Paths selected in the manifest; for an items scope, the items asked.
  std::vector<std::string> items;
  bool whole = false;
};

// Always quotes the field and doubles the quotes inside it, so commas and line breaks in names
// stay within one field: a"b becomes "a""b".
std::string CsvField(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Carries one job from start to final status. Each drive goes through the same steps: open the
// target, read the manifest, select, restore, write logs, notify. A drive that cannot be opened or
// read is recorded as failed and the next one is tried; a cancel ends the job as cancelled.
void RestoreManager::Run(Job& job) {
  model::RemoteBackupRestoration& r = job.row;
  const VersionRecord& v = job.version;
  const Ctx ctx = Ctx().WithStopToken(job.StopToken());
  const std::string version_text = std::to_string(v.version);
  const bool items_scope = r.scope_type == model::kRestoreScopeItems;
  const bool overwrite = r.conflict_resolution == model::kRestoreConflictOverwrite;
  std::string base;
  if (r.restore_path && !r.restore_path->empty()) {
    base = r.restore_path->front() == '/' ? *r.restore_path : "/" + *r.restore_path;
  }
  // Stores the final status together with the last counts. A store failure is logged and not
  // thrown, so the row may then still look unfinished.
  const auto finish = [&](std::string_view status) {
    try {
      r.status = std::string(status);
      d_.store->Update(r, {{"status", r.status}, {"finished_at", Now()},
                           {"progress_processed", r.progress_processed}, {"progress_failed", r.progress_failed},
                           {"progress_total", r.progress_total}});
    } catch (const std::exception& e) {
      d_.log.Errorf("restoration {}: failed to store its end: {}", r.basic.id.String(), e.what());
    }
  };

  // The drives and items in scope.
  std::map<model::Uuid, DriveWork> work;
  // Keeps drives in the order they were asked for, as the map sorts by id. try_emplace merges
  // repeated ids, so a drive named twice is restored once.
  std::vector<model::Uuid> order;
  const auto add = [&](const model::Uuid& id) -> DriveWork* {
    const DriveRecord* d = v.Drive(id);
    if (d == nullptr) return nullptr;
    auto [it, fresh] = work.try_emplace(id);
    if (fresh) {
      it->second.drive = d;
      order.push_back(id);
    }
    return &it->second;
  };
  if (r.scope_type == model::kRestoreScopeTask) {
    for (const auto& d : v.drives) add(d.drive_id)->whole = true;
  } else if (r.scope_type == model::kRestoreScopeDrives) {
    for (const auto& id : job.req.Scope.drive_ids) {
      // A drive that the version does not contain is dropped. If none remains, `order` is empty
      // and the job ends as failed.
      if (auto* w = add(id)) w->whole = true;
    }
  } else {
    for (const auto& item : job.req.Scope.item_ids) {
      const auto parsed = ParseItemID(item);
      if (!parsed) continue;
      if (auto* w = add(parsed->drive_id)) w->items.push_back(parsed->path);
    }
  }
  try {
    r.status = std::string(model::kRestoreStatusInProgress);
    r.started_at = Now();
    if (!d_.log_dir.empty()) {
      r.error_log_path = (fs::path(d_.log_dir) / r.basic.id.String()).string();
      r.error_csv_path = r.error_log_path;
    }
    d_.store->Update(r, {{"status", r.status}, {"started_at", *r.started_at},
                         {"error_log_path", r.error_log_path.value_or("")},
                         {"error_csv_path", r.error_csv_path.value_or("")}});
  } catch (const std::exception& e) {
    d_.log.Errorf("restoration {}: failed to start: {}", r.basic.id.String(), e.what());
    // Nothing has been written to a drive yet, so the job can stop here.
    finish(model::kRestoreStatusFailed);
    return;
  }
  const auto& n = d_.notifier;
  std::int64_t restored_total = 0;
  bool cancelled = false;
  bool any_failure = false;
  for (const auto& drive_id : order) {
    DriveWork& w = work[drive_id];
    const DriveRecord& d = *w.drive;
    if (!items_scope && n) n->OnIdle(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text);
    std::vector<FailedItem> failed;
    std::int64_t restored = 0;
    std::optional<errs::Error> drive_err;
    std::vector<ManifestEntry> entries;
    UniqueFd root;
    try {
      // A drive whose own backup failed or never finished is not a source to restore from.
      if (d.status == kStatusFailed || d.status == kStatusInProgress) throw ErrItemNotFound();
      const auto target = d_.target ? d_.target(drive_id) : std::nullopt;
      if (!target) throw errs::NotFound("ncsbackup: the drive is not on this console");
      if (target->locked) throw ErrNcsDriveLocked();
      root.Reset(::open(target->root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!root) throw errs::NotFound("ncsbackup: the drive's folder is missing");
      std::vector<std::string> refused;
      entries = d_.writer->ReadManifest(ctx, v, drive_id, &refused);
      if (w.whole) {
        // Refused names count as failures only when the whole drive was asked for, since an items
        // scope did not ask for them.
        for (auto& path : refused) failed.push_back({std::move(path), "unsafe item name in the backup"});
      }
    } catch (const std::exception&) {
      // Stops this drive only; the error goes into its log and its notification.
      drive_err = errs::FromCurrent();
    }
    if (ctx.Done()) {
      cancelled = true;
      // A cancel can surface as a read error, so the error is dropped and the drive is not
      // reported as failed because of it.
      drive_err.reset();
      entries.clear();
    }
    // Selected entries, parents before children.
    std::vector<const ManifestEntry*> selected;
    if (!drive_err && !cancelled) {
      for (const auto& e : entries) {
        bool take = w.whole;
        for (const auto& item : w.items) {
          // The added slash keeps siblings apart: "/docs" takes "/docs" and "/docs/a" but not
          // "/docs2". The item "/" takes everything.
          if (e.path == item || (item == "/" ? true : e.path.starts_with(item + "/"))) take = true;
        }
        if (take) selected.push_back(&e);
      }
      // A path sorts before any longer path that begins with it, so "/a" comes ahead of "/a/b" and
      // a folder gets its own mode before anything is put in it.
      std::sort(selected.begin(), selected.end(),
                [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; });
      for (const auto& item : w.items) {
        const bool known = std::any_of(entries.begin(), entries.end(),
                                       [&](const ManifestEntry& e) { return e.path == item; });
        if (!known) failed.push_back({item, std::string(kErrItemNotFound)});
      }
      // The total grows as drives are reached, so it covers all drives only once the last manifest
      // has been read.
      r.progress_total += static_cast<std::int64_t>(selected.size());
    }
    // Folders and links are made here in order, parents before children;
    // files are downloaded side by side, each settled here once it ends.
    int last_progress = -1;
    std::size_t settled = 0;
    std::vector<std::pair<std::size_t, FailedItem>> item_failures;
    // Books the end of entry `i`: a null `err` counts it as processed, any other as failed.
    // Failures are kept with their index so that they can be put back in order later.
    const auto settle = [&](std::size_t i, const std::exception_ptr& err) {
      ++settled;
      if (err) {
        // Ended by the cancel: neither restored nor failed.
        if (ctx.Done()) {
          cancelled = true;
          return;
        }
        try {
          std::rethrow_exception(err);
        } catch (const std::exception& ex) {
          item_failures.push_back({i, {selected[i]->path, ex.what()}});
        } catch (...) {
          item_failures.push_back({i, {selected[i]->path, "unknown error"}});
        }
        ++r.progress_failed;
      } else {
        ++restored;
        ++r.progress_processed;
      }
      if (cancelled) return;
      // Whole percent, rounded down: with 3 entries the values are 33, 66 and 100. The store and
      // the notifier are called only when the value changes, so 10000 entries cause at most 101
      // updates.
      const int progress = static_cast<int>(settled * 100 / selected.size());
      if (progress != last_progress) {
        last_progress = progress;
        if (!items_scope && n) {
          n->OnInProgress(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text, progress);
        }
        try {
          d_.store->Update(r, {{"progress_processed", r.progress_processed}, {"progress_failed", r.progress_failed},
                               {"progress_total", r.progress_total}});
        } catch (const std::exception& ex) {
          // Progress is only informative, so a failed update does not stop the restore.
          d_.log.Warnf("restoration {}: progress not stored: {}", r.basic.id.String(), ex.what());
        }
      }
    };
    if (!drive_err && !selected.empty()) {
      // Created at the first file, so a selection of folders and links alone starts no transfers.
      std::optional<BlobTransfers> downloads;
      for (std::size_t i = 0; i < selected.size() && !cancelled; ++i) {
        if (ctx.Done()) {
          cancelled = true;
          break;
        }
        const ManifestEntry& e = *selected[i];
        // With the base "/out", "/a/b" goes to "/out/a/b" and the root entry "/" to "/out" itself,
        // which avoids a trailing slash.
        std::string rel = base.empty() ? e.path : (e.path == "/" ? base : base + e.path);
        if (e.type == kItemFile) {
          if (!downloads) downloads.emplace(d_.writer->Log(), d_.writer->BlobTransferLimit());
          // `rel` belongs to this turn of the loop and is moved into the work. `e` is bound to the
          // manifest entry itself, which stays in `entries` until the drive is done.
          downloads->Submit(
              [&, &e = e, task = r.task_id, rel = std::move(rel)] {
                RestoreEntry(ctx, *d_.writer, task, root.Get(), rel, e, overwrite);
              },
              [&, i](std::exception_ptr err) { settle(i, err); });
          continue;
        }
        std::exception_ptr err;
        try {
          RestoreEntry(ctx, *d_.writer, r.task_id, root.Get(), rel, e, overwrite);
        } catch (...) {
          err = std::current_exception();
        }
        settle(i, err);
      }
      // The downloads use `root`, `entries` and the counters of this drive by reference, so they
      // must have ended before the results are read and the next drive begins.
      if (downloads) downloads->Wait();
    }
    // The failed items in the order of the manifest.
    std::sort(item_failures.begin(), item_failures.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, f] : item_failures) failed.push_back(std::move(f));
    restored_total += restored;
    if (drive_err || !failed.empty()) any_failure = true;
    // The drive's error log and the CSV of its failed items.
    std::string log_path;
    // Without a log folder `log_path` stays empty, and the notifications below carry that empty
    // path.
    if ((!failed.empty() || drive_err) && !d_.log_dir.empty()) {
      const fs::path dir = fs::path(d_.log_dir) / r.basic.id.String();
      std::error_code ec;
      fs::create_directories(dir, ec);
      log_path = (dir / (drive_id.String() + ".log")).string();
      std::string text, csv = "path,error\n";
      if (drive_err) text += fmt::format("{}\n", drive_err->what());
      for (const auto& f : failed) {
        text += fmt::format("{}: {}\n", f.path, f.error);
        csv += CsvField(f.path) + "," + CsvField(f.error) + "\n";
      }
      // Writes both files for each failing drive. A drive-wide error goes only into the ".log", so
      // the ".csv" may hold just its heading.
      for (const auto& [name, body] : {std::pair{log_path, text}, std::pair{(dir / (drive_id.String() + ".csv")).string(), csv}}) {
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (fd) vask::files::WriteAll(fd.Get(), body);
      }
    }
    std::vector<std::string> reasons;
    // Gathers each reason once, with the drive's own error first, so a thousand files failing
    // alike give one reason.
    if (drive_err) reasons.push_back(ClassifyNCSReason(&*drive_err));
    for (const auto& f : failed) {
      const errs::Error fe = errs::Internal(f.error);
      // Only the text of an item's error was kept, so it is wrapped again for classification. The
      // not-found text is matched first and gets its fixed reason.
      const std::string reason = f.error == kErrItemNotFound ? std::string(kReasonSnapshotDropped) : ClassifyNCSReason(&fe);
      if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    }
    if (!n) continue;
    if (items_scope) {
      for (const auto& item : w.items) {
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.path == item; });
        // An item that is not in the manifest has no known type and is reported as a file.
        const std::string kind = it == entries.end() ? "file" : it->type == kItemDir ? "folder" : it->type;
        // "/docs/a.txt" is shown as "a.txt"; the root has no last element, so the drive's name is
        // used.
        const std::string name = item == "/" ? d.drive_name : item.substr(item.rfind('/') + 1);
        const bool item_failed = drive_err || std::any_of(failed.begin(), failed.end(), [&](const FailedItem& f) {
          return f.path == item;
        });
        // Failures beneath the item, not the item itself, make it partly successful: for "/docs" a
        // failed "/docs/a" counts, a failed "/docs2" does not.
        const bool below_failed = std::any_of(failed.begin(), failed.end(), [&](const FailedItem& f) {
          return f.path.starts_with(item == "/" ? "/" : item + "/");
        });
        if (item_failed) {
          n->OnItemFailed(r.basic.id, r.task_id, drive_id, d.drive_type, kind, name, version_text, reasons, log_path);
        } else if (below_failed) {
          n->OnItemPartiallySuccessful(r.basic.id, r.task_id, drive_id, d.drive_type, kind, name, version_text,
                                       reasons, log_path);
        } else {
          n->OnItemSuccessful(r.basic.id, r.task_id, drive_id, d.drive_type, kind, name, version_text);
        }
      }
    } else if (cancelled) {
      n->OnDriveCancelled(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text);
    } else if (drive_err || (restored == 0 && !failed.empty())) {
      n->OnDriveFailed(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text, reasons, log_path);
    } else if (!failed.empty()) {
      n->OnDrivePartiallySuccessful(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text,
                                    reasons, log_path);
    } else {
      n->OnDriveSuccessful(r.basic.id, r.task_id, drive_id, d.drive_type, d.drive_name, version_text);
    }
    if (cancelled) break;
  }
  // A cancel outranks every other outcome. Otherwise the counts of all drives decide: one drive
  // with 5 items restored and another that could not be opened give partly successful, and
  // failures with nothing restored anywhere give failed.
  if (cancelled) {
    finish(model::kRestoreStatusCancelled);
  } else if (!any_failure && !order.empty()) {
    finish(model::kRestoreStatusSuccessful);
  } else if (restored_total > 0) {
    finish(model::kRestoreStatusPartiallySuccessful);
  } else {
    finish(model::kRestoreStatusFailed);
  }
}

}  // namespace sundrel::remotebackup::ncsbackup
