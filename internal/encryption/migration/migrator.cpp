/*
 * Re-encrypts hybrid-mode drives and snapshots by copying their files from a kSystem view into a
 * kPassphrase view of a temporary snapshot, which is then restored over the original.
 * MigrateAllDrives and MigrateSnapshot lead to Migrate, which locks the item, registers the
 * operation and picks MigrateDrive or MigrateDriveSnapshot. These run MigrateFiles and its Walk,
 * restore, and let SaveMigration clear the hybrid mark. The original is not written before the
 * restore. The ids of running items are guarded by ids_mu_ and the nightly job by cron_mu_, while
 * the hooks take deleted drives off the mode list.
 */
#include "internal/encryption/migration/migrator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/cron/scheduler.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/fileops/file.h"
#include "internal/snapshot/path/path.h"
#include "internal/upload/checksum/checksum.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "pkg/rollback/rollback.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::encryption::migration {

namespace errs = vask::errors;
using model::Uuid;

namespace {

constexpr std::string_view kValidationDir = "validation";
constexpr std::string_view kRecoveryDir = "recovery";

// The text doubles as the error's code, and ToErrorCode looks for that same constant; if the two
// differed, a busy run would be reported as E_UNKNOWN.
errs::Error Busy() { return errs::Error(errs::Kind::kConflict, std::string(kErrMigratingAlready), std::string(kErrMigratingAlready)); }

using Fd = vask::files::UniqueFd;

// The temporary snapshot path of a drive or snapshot below the pool's
// ".migration_snapshot_tmp/<kind>".
std::string TempSnapshotPath(const zdpath::ServicePaths& paths, const std::string& path, std::string_view kind) {
  zdpath::SplitServicePath split;
  try {
    split = paths.ParseServicePath(path);
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "get service path by drive path {}", path);
  }
  // A path that parses but belongs to no service path is refused here, because the join below
  // dereferences service_path.
  if (!split.service_path) throw errs::Newf(errs::Kind::kInvalid, "get service path by drive path {}: not found", path);
  // The rest is appended without a separator, so it has to bring its own slash: "/x" with the kind
  // "recovery" ends in "recovery/x". The result depends on the path and kind alone, so a new run
  // meets the leftovers of an earlier one in the same place.
  return zdpath::Join({split.service_path->String(), kMigrationSnapshotTmpDir, kind}) + split.rest;
}

// Works on a duplicate because closedir closes the descriptor given to fdopendir, and the caller
// still needs dfd. The duplicate shares its read position with the original, hence the rewind
// before listing.
std::vector<std::string> SortedNames(int dfd) {
  int dup = ::dup(dfd);
  if (dup < 0) throw osext::PathError("dup", "", errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // After a failed fdopendir the descriptor is still ours to close; errno is saved first because
    // close may change it.
    int e = errno;
    ::close(dup);
    throw osext::PathError("opendir", "", e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes each run visit the entries in the same sequence.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a raw descriptor that the caller must own, as the callers do with Fd. O_NOFOLLOW turns a
// symbolic link in a folder's place into an error instead of a way out of the tree; full serves
// the error text alone.
int OpenDirAt(int dfd, const std::string& name, const std::string& full) {
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw osext::PathError("open", full, errno);
  return fd;
}

// The number of non-folder entries below a folder.
std::int64_t CountFiles(int dfd, const std::string& full) {
  std::int64_t n = 0;
  for (const auto& name : SortedNames(dfd)) {
    struct stat st {};
    // Links are not followed, so a link to a folder counts as one entry, just as Walk::Dir ticks
    // it once.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", full + "/" + name, errno);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(OpenDirAt(dfd, name, full + "/" + name));
      n += CountFiles(sub.Get(), full + "/" + name);
    } else {
      ++n;
    }
  }
  return n;
}

// Whether the source view can read the file: an input/output error on
// opening it or on reading its first byte means the view cannot decrypt it.
bool ShouldMigrateFile(int dfd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. With O_NOFOLLOW a
  // symbolic link fails with ELOOP, which is not EIO, so links pass as migratable.
  Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return errno != EIO;
  struct stat st {};
  // Reading is tried on regular files alone; an empty one reads 0 bytes and passes.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  char b;
  return !(::read(fd.Get(), &b, 1) < 0 && errno == EIO);
}

// Copies a regular file's content, owner, permission bits and modification
// time; gives the CRC-32 of what was read.
std::string CopyFileWithSourceCRC32(const struct stat& st, int src_dfd, int dst_dfd, const std::string& name,
                                    const std::string& src_full, const std::string& dst_full) {
  Fd src(::openat(src_dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.Get() < 0) throw errs::Error("open src", osext::PathError("open", src_full, errno));
  // Private until the owner and the source's permission bits are set.
  Fd dst(::openat(dst_dfd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.Get() < 0) throw errs::Error("create dst", osext::PathError("open", dst_full, errno));
  // A failure is kept rather than thrown at once, so that the sync and both closes still run and
  // their errors can join its text.
  std::optional<errs::Error> failure;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  try {
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(src.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw errs::Error("copy data", osext::PathError("read", src_full, errno));
      if (n == 0) break;
      // The sum covers the bytes as they came from the source, so reading the target back later
      // checks the writing too. n is at most 1 MiB and fits uInt.
      crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
      // write may take less than it was given: of 1000 bytes read, a first write of 600 sets off
      // to 600 and the next one asks for 400.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(dst.Get(), buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw errs::Error("copy data", osext::PathError("write", dst_full, errno));
        off += w;
      }
    }
    if (::fchown(dst.Get(), st.st_uid, st.st_gid) != 0) throw errs::Error("chown", osext::PathError("chown", dst_full, errno));
    // After the chown, which clears set-id bits.
    if (::fchmod(dst.Get(), st.st_mode & 07777) != 0) throw errs::Error("chmod", osext::PathError("chmod", dst_full, errno));
    // Set after the last write, which would move the modification time again; UTIME_OMIT leaves
    // the access time alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(dst.Get(), times) != 0) throw errs::Error("set mtime on dst", osext::PathError("utimes", dst_full, errno));
  } catch (const errs::Error& e) {
    failure = e;
  }
  std::vector<std::string> closing;
  if (::fsync(dst.Get()) != 0) closing.push_back(fmt::format("sync: {}", std::strerror(errno)));
  // Release gives up ownership before the close, so that the Fd destructor does not close the same
  // number again.
  if (::close(dst.Release()) != 0) closing.push_back(fmt::format("close dst: {}", std::strerror(errno)));
  if (::close(src.Release()) != 0) closing.push_back(fmt::format("close src: {}", std::strerror(errno)));
  if (!closing.empty()) {
    std::string text = failure ? std::string(failure->what()) : "";
    for (const auto& c : closing) text += (text.empty() ? "" : "; ") + c;
    throw errs::Internal(text);
  }
  if (failure) throw *failure;
  // Eight lower-case hex digits with leading zeros: 0x1a2b gives "00001a2b". Walk::Dir compares
  // this text with the one from CalculateCRC32.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(crc));
}

// Recreates the link with its target text unchanged, so a relative or dangling link stays what it
// was. symlinkat fails on an existing name, so the caller must have removed the old entry.
void CopySymlink(const struct stat& st, int src_dfd, int dst_dfd, const std::string& name, const std::string& src_full) {
  // Some file systems report a size of 0 for links, so at least 256 bytes are reserved. readlinkat
  // writes no terminating zero, which is why the string is built from n.
  std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
  ssize_t n = ::readlinkat(src_dfd, name.c_str(), buf.data(), buf.size());
  if (n < 0) throw osext::PathError("readlink", src_full, errno);
  std::string target(buf.data(), static_cast<std::size_t>(n));
  if (::symlinkat(target.c_str(), dst_dfd, name.c_str()) != 0) {
    throw errs::Error("copy simlink", osext::PathError("symlink", name, errno));
  }
  // AT_SYMLINK_NOFOLLOW applies the owner, and below the times, to the link itself and not to what
  // it points to.
  if (::fchownat(dst_dfd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    throw errs::Error("chown dst symlink", osext::PathError("lchown", name, errno));
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dst_dfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw errs::Error("update symlink timestamps", osext::PathError("utimes", name, errno));
  }
}

}  // namespace

// Full storage is tested first. A busy drive gets its own code only if the text also contains
// "taking snapshot"; other busy reasons end as E_UNKNOWN, like an unrecognised error.
std::string ToErrorCode(const std::exception& err) {
  if (osext::IsNoSpaceLeftOnDevice(&err)) return std::string(kCodeInsufficientCapacity);
  if (errs::HasCode(err, kErrMigratingAlready)) return std::string(kCodeMigratingAlready);
  if (errs::HasCode(err, mode::kErrDriveBusy) && std::string_view(err.what()).find("taking snapshot") != std::string_view::npos) {
    return std::string(kCodeDriveSnapshotInProgress);
  }
  return std::string(kCodeUnknown);
}

// service_paths is required, while db may be null: lookups then stay as passed, and a PoolInit
// made here gets a null database. Lookups and a pool_init given by the caller are kept.
EncryptedDriveMigrator::EncryptedDriveMigrator(MigratorDeps deps) : d_(std::move(deps)) {
  if (d_.service_paths == nullptr) throw errs::Invalid("the encryption migrator needs the service paths");
  if (!d_.lookups && d_.db) d_.lookups = mode::NewDBLookups(vask::database::postgres::RawDB(*d_.db));
  pool_init_ = d_.pool_init;
  if (!pool_init_) {
    pool_init_ = std::make_shared<PoolInit>(*d_.service_paths, d_.db ? vask::database::postgres::RawDB(*d_.db) : nullptr,
                                            d_.status, d_.modes, d_.logger, d_.zdc);
  }
}

// The scheduler is moved out under cron_mu_ but stopped after the lock is released. Stop waits for
// a running job, and that job takes cron_mu_ at its end, so stopping under the lock would leave
// both waiting for each other.
EncryptedDriveMigrator::~EncryptedDriveMigrator() {
  std::unique_ptr<cron::Scheduler> s;
  {
    std::lock_guard lock(cron_mu_);
    s = std::move(cronjob_);
  }
  if (s) s->Stop();
}

// Hooks.

void EncryptedDriveMigrator::OnStoragePoolReady(const std::string& pool_id) { pool_init_->OnStoragePoolReady(pool_id); }

// A failure is logged and not thrown, so whoever reports the removal sees no error from the mode
// list.
void EncryptedDriveMigrator::OnStoragePoolRemoved(const std::string& pool_id) {
  try {
    d_.modes->OnStoragePoolRemoved(pool_id);
  } catch (const std::exception& e) {
    d_.logger.Errorf("remove mode list of storage pool {}: {}", pool_id, e.what());
  }
}

namespace {
// Tells a delete hook whether its error merely follows from the pool's folder being gone. ENOENT
// alone counts as gone; if the path cannot be resolved or stat fails in another way, the answer is
// false and the hook logs its error.
bool ServicePathGone(const zdpath::ServicePaths& paths, const std::string& pool_id) {
  try {
    struct stat st {};
    return ::stat(paths.GetServicePathByStoragePoolID(pool_id)->String().c_str(), &st) != 0 && errno == ENOENT;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

// Acts on "delete" alone. A deleted drive has to leave the hybrid list, or it would go on counting
// as one that needs migration.
void EncryptedDriveMigrator::OnSharedDriveChanged(const std::string& action, const std::string& pool_id,
                                                  const Uuid& drive_id) {
  if (action != "delete") return;
  try {
    d_.modes->UnsetHybridModeForSharedDrive(pool_id, drive_id);
  } catch (const std::exception& e) {
    if (!ServicePathGone(*d_.service_paths, pool_id)) {
      d_.logger.Errorf("failed to unset hybrid mode for shared drive {} after shared drive delete: {}", drive_id.String(),
                       e.what());
    }
  }
}

// The returned function holds this, so the migrator must outlive whoever stores it; the same goes
// for the two functions below.
model::PostSystemTrashDeleteFn EncryptedDriveMigrator::PostSystemTrashDeleteFn() {
  return [this](const model::Policy& profile) {
    try {
      d_.modes->UnsetHybridModeForPersonalDrive(profile.storage_pool_id, profile.basic.id);
    } catch (const std::exception& e) {
      if (!ServicePathGone(*d_.service_paths, profile.storage_pool_id)) {
        d_.logger.Errorf("failed to unset hybrid mode for personal drive {} after system trash delete: {}",
                         profile.basic.id.String(), e.what());
      }
    }
  };
}

model::PostPersonalDriveTransferFn EncryptedDriveMigrator::PostPersonalDriveTransferFn() {
  return [this](const std::string&, const std::string&, const model::Policy& profile) {
    try {
      d_.modes->UnsetHybridModeForDelPersonalDrive(profile.basic.id);
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to unset hybrid mode for personal drive {} after personal drive transfer: {}",
                       profile.basic.id.String(), e.what());
    }
  };
}

model::PostPersonalDriveUpdateFn EncryptedDriveMigrator::PostPersonalDriveUpdateFn() {
  return [this](const std::string&, const std::string&, const model::Policy& profile) {
    // A quota of 0 is taken as the deletion of the drive; with another value the mode list stays
    // as it is.
    if (profile.quota != 0) return;
    try {
      d_.modes->UnsetHybridModeForDelPersonalDrive(profile.basic.id);
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to unset hybrid mode for personal drive {} after personal drive delete: {}",
                       profile.basic.id.String(), e.what());
    }
  };
}

// The nightly job.

void EncryptedDriveMigrator::AddCronjobLocked() {
  // Called with cron_mu_ held. The id marks the job as registered, and later calls test it before
  // adding another.
  cronjob_id_ = cronjob_->AddCron(kNightlySchedule, cronjob_fn_);
  cronjob_->Start();
}

// Wraps the job so that it leaves the schedule after its first run without an exception, and
// registers it at once if the stored flag is on. It has to come before ScheduleDriveMigration,
// which fails when there is no job function.
void EncryptedDriveMigrator::SetupCronjobFn(std::function<void()> job) {
  std::lock_guard lock(cron_mu_);
  cronjob_fn_ = [this, job = std::move(job)] {
    try {
      // Runs without cron_mu_, so a long migration does not block CronjobRegistered or
      // ScheduleDriveMigration.
      job();
    } catch (const std::exception& e) {
      d_.logger.Errorf("schedule run: {}", e.what());
      return;  // it runs again the next night
    }
    std::lock_guard l(cron_mu_);
    if (cronjob_id_ && cronjob_) {
      d_.logger.Infof("cronjob finish, so be removed");
      // The scheduler is left idle: stopping it here would wait for this run.
      cronjob_->Remove(*cronjob_id_);
      cronjob_id_.reset();
    }
  };
  if (!cronjob_) cronjob_ = std::make_unique<cron::Scheduler>(cron::SchedulerOptions{.logger = d_.logger});
  bool enable = false;
  try {
    auto row = vask::database::postgres::RawDB(*d_.db)->QueryRow("SELECT enable FROM encrypted_drive_migration_schedules LIMIT 1");
    // A table without a row counts as not enabled.
    enable = row && row->Get<bool>(0);
  } catch (const std::exception& e) {
    // The job function and the scheduler are already in place here, so ScheduleDriveMigration can
    // still add the job later.
    d_.logger.Warnf("get encrypted drive migration schedule: {}", e.what());
    return;
  }
  if (!enable || cronjob_id_) return;
  try {
    AddCronjobLocked();
  } catch (const std::exception& e) {
    d_.logger.Errorf("add schedule job: {}", e.what());
  }
}

// Stores the flag before registering: if adding the job fails, the next SetupCronjobFn finds the
// flag on and tries again. A second call sees the id set and adds no second job.
void EncryptedDriveMigrator::ScheduleDriveMigration() {
  try {
    vask::database::postgres::RawDB(*d_.db)->Exec("UPDATE encrypted_drive_migration_schedules SET enable = true");
  } catch (const std::exception& e) {
    throw errs::Error("update schedule settings", e);
  }
  std::lock_guard lock(cron_mu_);
  if (cronjob_id_) return;
  try {
    if (!cronjob_fn_) throw errs::Internal("no job function set up");
    if (!cronjob_) cronjob_ = std::make_unique<cron::Scheduler>(cron::SchedulerOptions{.logger = d_.logger});
    AddCronjobLocked();
  } catch (const std::exception& e) {
    throw errs::Error("add schedule job", e);
  }
}

bool EncryptedDriveMigrator::CronjobRegistered() {
  std::lock_guard lock(cron_mu_);
  return cronjob_id_.has_value();
}

// Runs.

void EncryptedDriveMigrator::MigrateList(bool personal, const std::vector<Uuid>& ids,
                                         const std::map<Uuid, model::drivepath::PathHelper>& helpers,
                                         const std::string& password, bool& failed) {
  // A failed drive is turned into a code and the loop goes on with the next. failed is set here
  // but not reset, so one flag can serve both lists.
  for (const auto& id : ids) {
    auto it = helpers.find(id);
    if (it == helpers.end()) {
      d_.logger.Warnf(fmt::runtime(personal ? "path helper not found for storage profile {}" : "path helper not found for shared drive {}"),
                      id.String());
      failed = true;
      continue;
    }
    {
      // Held for the assignment alone; keeping ids_mu_ through Migrate would block its other
      // users, MigrateSnapshot among them, for the whole copy.
      std::lock_guard lock(ids_mu_);
      (personal ? personal_drive_migrating_ : shared_drive_migrating_) = id;
    }
    if (d_.notifier) d_.notifier->Started(personal, id);
    std::optional<std::string> code;
    try {
      Migrate(password, it->second);
    } catch (const std::exception& e) {
      // Handled further down, so that the current id is cleared before the finish is announced and
      // the failure is saved.
      code = ToErrorCode(e);
    }
    {
      std::lock_guard lock(ids_mu_);
      (personal ? personal_drive_migrating_ : shared_drive_migrating_) = Uuid();
    }
    if (code) {
      SendFinished(personal, *code, it->second, id);
      SaveFailedMigration(personal, *code, id);
      failed = true;
    } else {
      SendFinished(personal, "", it->second, id);
    }
  }
}

// Migrates the personal drives of a pool and then its shared ones. A drive that fails in Migrate
// is saved and logged, not thrown, so a normal return does not mean that every drive was migrated.
void EncryptedDriveMigrator::MigrateAllDrives(const std::string& pool_id, const std::string& password) {
  bool expected = false;
  // Tests and sets the flag in one step, so of two callers at the same time one wins; the other
  // gets Busy, whatever pool it asked for.
  if (!is_drive_migrating_.compare_exchange_strong(expected, true)) {
    d_.logger.Errorf("all drives migration is running already");
    throw errs::Error("migrate drives", Busy());
  }
  // Made after the flag is won, so a refused caller leaves the running one's state alone. The ids
  // are cleared before the flag drops; in the other order a new run could have its fresh id wiped.
  struct Done {
    EncryptedDriveMigrator* m;
    ~Done() {
      {
        std::lock_guard lock(m->ids_mu_);
        m->shared_drive_migrating_ = Uuid();
        m->personal_drive_migrating_ = Uuid();
      }
      m->is_drive_migrating_ = false;
    }
  } done{this};
  std::pair<std::vector<Uuid>, std::vector<Uuid>> lists;
  try {
    lists = GetStoragePoolNeedMigrationDrives(pool_id);
  } catch (const std::exception& e) {
    d_.logger.Errorf("get need-migration drive err: {}", e.what());
    throw;
  }
  if (lists.first.empty() && lists.second.empty()) {
    d_.logger.Infof("all drives are migrated already, skip migration");
    return;
  }
  const PathHelperMaps maps = GetPDAndSDPathHelperMap(lists.first, lists.second);
  bool failed = false;
  MigrateList(true, lists.first, maps.personal, password, failed);
  MigrateList(false, lists.second, maps.shared, password, failed);
  if (failed) {
    d_.logger.Infof("some of drive migrations of storage pool {} are failed", pool_id);
  } else {
    d_.logger.Infof("drive migrations of storage pool {} are finished", pool_id);
  }
}

void EncryptedDriveMigrator::MigrateSnapshot(const std::string& password, const model::drivepath::PathHelper& snapshot) {
  std::string path = snapshot.DriveFullPath();
  mode::ModeAnswer answer = d_.modes->GetDriveEncryptionMode(path);
  if (answer.error) {
    d_.logger.Errorf("get snapshot mode: {}", answer.error->what());
    throw *answer.error;
  }
  // Asking again for a snapshot that has been migrated ends here without an error.
  if (answer.mode != mode::Mode::kHybrid) {
    d_.logger.Infof("snapshot {} is migrated already, skip migration", path);
    return;
  }
  Uuid id = snapshot::path::SnapshotDrivePathToDrivePathAndID(*d_.service_paths, path).second;
  {
    std::lock_guard lock(ids_mu_);
    // The id itself is the busy mark, tested and set under one lock. It is separate from
    // is_drive_migrating_, so a snapshot run and a drive run do not exclude each other here.
    if (!snapshot_migrating_.IsNil()) throw errs::Error("migrate snapshot", Busy());
    snapshot_migrating_ = id;
  }
  // Placed after the busy test, so that a refused call does not clear the id of the snapshot being
  // migrated.
  struct Done {
    EncryptedDriveMigrator* m;
    ~Done() {
      std::lock_guard lock(m->ids_mu_);
      m->snapshot_migrating_ = Uuid();
    }
  } done{this};
  Migrate(password, snapshot);
}

void EncryptedDriveMigrator::UpdateDriveModeAfterMigrationRestoration(const model::drivepath::PathHelper& drive) {
  std::string path = drive.DriveFullPath();
  // The engine's lock claims the drive with the operation center for its
  // work, so a drive another job holds stays as it is.
  try {
    // If the lock fails, the hybrid mark stays. This and a failed unset below are logged as
    // warnings, and the caller sees neither.
    d_.encryptor->Lock({system::WithLockDrives({path})});
  } catch (const std::exception& e) {
    d_.logger.Warnf("failed to lock drive after snapshot {} migration-restoration: {}", path, e.what());
    return;
  }
  try {
    d_.modes->UnsetHybridMode(path);
    d_.logger.Infof("drive {} is unset hybrid mode after migration-restoration", path);
  } catch (const std::exception& e) {
    d_.logger.Warnf("failed to unset hybrid mode for drive after snapshot {} migration-restoration: {}", path, e.what());
  }
}

bool EncryptedDriveMigrator::IsMigrationCompleted(const std::string& pool_id) { return d_.modes->IsMigrationCompleted(pool_id); }

// One item.

void EncryptedDriveMigrator::Migrate(const std::string& password, const model::drivepath::PathHelper& item) {
  std::string path = item.DriveFullPath();
  d_.logger.Infof("start encrypted drive(snapshot) migration, drive: {}", path);
  mode::Entity entity;
  try {
    entity = mode::GetEntityByPath(*d_.service_paths, *d_.lookups, path);
  } catch (const std::exception& e) {
    d_.logger.Errorf("get migration info err: {}", e.what());
    throw;
  }
  // A nil snapshot id marks a drive; this picks the kind of lock and whether Unlock acts at the
  // end.
  bool is_drive = entity.snapshot_id.IsNil();
  if (is_drive) {
    d_.encryptor->Lock({system::WithLockDrives({path})});
  } else {
    d_.encryptor->Lock({system::WithLockSnapshots({path})});
  }
  // Made after Lock has succeeded, so a drive that could not be locked is not unlocked here. For
  // drives it runs on success and failure alike; for snapshots on is false. An exception leaving
  // the destructor would end the program, hence the catch.
  struct Unlock {
    EncryptedDriveMigrator* m;
    const std::string& password;
    const std::string& path;
    bool on;
    ~Unlock() {
      if (!on) return;
      try {
        m->d_.encryptor->Unlock(password, {system::WithUnlockDrives({path})});
      } catch (const std::exception& e) {
        m->d_.logger.Errorf("failed to unlock drive {} at defer migration: {}", path, e.what());
      }
    }
  } unlock{this, password, path, is_drive};
  try {
    d_.modes->RegisterOp(path, mode::kOpEncryptionMigration);
  } catch (const std::exception& e) {
    d_.logger.Errorf("register migration: {}", e.what());
    throw;
  }
  // Declared after unlock and so destroyed before it: the operation is unregistered first, then
  // the drive is unlocked. If RegisterOp threw, this guard does not exist yet, and no registration
  // is removed that this call did not make.
  struct Unregister {
    mode::Manager& modes;
    const std::string& path;
    ~Unregister() {
      try {
        modes.UnregisterOp(path);
      } catch (const std::exception&) {
      }
    }
  } unregister{*d_.modes, path};
  // The log text for the kind of item, set once the kind is known. For a path of no known kind it
  // stays null, and the error is thrown without a log line here.
  const char* what = nullptr;
  try {
    if (item.IsMyDrive()) {
      what = "migrate personal drive: {}: {}";
      try {
        MigrateDrive(entity, password, path);
      } catch (const std::exception& e) {
        throw errs::Error("migrate drive", e);
      }
    } else if (item.IsSharedDrive()) {
      what = "migrate shared drive: {}: {}";
      try {
        MigrateDrive(entity, password, path);
      } catch (const std::exception& e) {
        throw errs::Error("migrate drive", e);
      }
    } else if (item.IsSystemTrash()) {
      what = "migrate system trash: {}: {}";
      try {
        MigrateDrive(entity, password, path);
      } catch (const std::exception& e) {
        throw errs::Error("migrate system trash", e);
      }
    } else if (item.IsMyDriveSnapshot() || item.IsSharedDriveSnapshot()) {
      what = "migrate snapshot: {}: {}";
      MigrateDriveSnapshot(entity, password, path);
    } else {
      throw errs::Newf(errs::Kind::kInvalid, "invalid drive path: {}", path);
    }
  } catch (const std::exception& e) {
    if (what) d_.logger.Errorf(fmt::runtime(what), path, e.what());
    throw;
  }
}

// Takes a snapshot at the given path and returns the function that deletes it, which the callers
// use both for rollback and for normal cleanup. That function holds its own copies of zdc and the
// path, and it throws when the delete fails.
std::function<void()> EncryptedDriveMigrator::TakeValidationOrRecoverySnapshot(const std::string& drive_path,
                                                                               const std::string& snapshot_path,
                                                                               bool writable) {
  std::filesystem::path parent = std::filesystem::path(snapshot_path).parent_path();
  {
    std::string cur;
    for (const auto& part : zdpath::Elements(parent.string())) {
      // Parents are made one by one: for /a/b first /a, then /a/b. A folder that exists already is
      // no error.
      cur += "/" + part;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", cur, errno);
    }
  }
  struct stat st {};
  // A snapshot at this path is a leftover of an earlier run and has to go, because the new one
  // takes the same place.
  if (::lstat(snapshot_path.c_str(), &st) == 0) {
    try {
      d_.zdc->DriveSnapshotDelete(snapshot_path, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete encryption snapshot {}", snapshot_path);
    }
    d_.logger.Warnf("legacy snapshot {} is removed", snapshot_path);
  } else if (errno != ENOENT) {
    throw osext::PathError("lstat", snapshot_path, errno);
  }
  client::OptionList opts{client::WithCustomDestination(snapshot_path)};
  if (writable) opts.push_back(client::WithWritePerm());
  try {
    d_.zdc->DriveSnapshotTake(drive_path, std::filesystem::path(snapshot_path).filename().string(), opts);
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "take snapshot of {} to {}", drive_path, snapshot_path);
  }
  return [zdc = d_.zdc, snapshot_path] {
    try {
      zdc->DriveSnapshotDelete(snapshot_path, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete snapshot {}", snapshot_path);
    }
  };
}

// Returns the matching unmount. The type decides the view: callers pass kSystem for the side that
// is read and kPassphrase for the side that is written.
std::function<void()> EncryptedDriveMigrator::MountSnapshot(const std::string& password, const std::string& encrypted_dir,
                                                            int mount_type, const std::string& mount_point) {
  d_.zdc->DriveEcryptfsMount(password, encrypted_dir, mount_point,
                             {client::WithMountType(static_cast<client::EcryptfsMountType>(mount_type))});
  return [zdc = d_.zdc, mount_point] { zdc->DriveEcryptfsUnmount(mount_point); };
}

// Works on two snapshots of the drive: validation is the source that is read, and recovery is
// writable and becomes the new content. The walk relies on both holding the same tree. Nothing is
// written to the drive itself before DriveSnapshotRestore, so an earlier failure leaves its
// content as it was.
void EncryptedDriveMigrator::MigrateDrive(const mode::Entity& entity, const std::string& password,
                                          const std::string& drive_path) {
  rollback::Collection undo({rollback::WithName(fmt::format("encrypted data migration: {}", drive_path)),
                             rollback::WithLogger(d_.logger)});
  try {
    std::string validation, recovery;
    try {
      validation = TempSnapshotPath(*d_.service_paths, drive_path, kValidationDir);
    } catch (const std::exception& e) {
      throw errs::Error("get validate snapshot path", e);
    }
    auto drop_validation = TakeValidationOrRecoverySnapshot(drive_path, validation, false);
    // Each cleanup is registered right after its step has succeeded, so Rollback deals with what
    // was really made.
    undo.Append(drop_validation);
    try {
      recovery = TempSnapshotPath(*d_.service_paths, drive_path, kRecoveryDir);
    } catch (const std::exception& e) {
      throw errs::Error("get recovery snapshot path", e);
    }
    auto drop_recovery = TakeValidationOrRecoverySnapshot(drive_path, recovery, true);
    undo.Append(drop_recovery);
    auto unmount_validation = MountSnapshot(password, validation + "/.encrypted",
                                            static_cast<int>(client::EcryptfsMountType::kSystem), validation + "/.unencrypted");
    undo.Append(unmount_validation);
    auto unmount_recovery = MountSnapshot(password, recovery + "/.encrypted",
                                          static_cast<int>(client::EcryptfsMountType::kPassphrase), recovery + "/.unencrypted");
    undo.Append(unmount_recovery);
    MigrateFiles(entity, validation + "/.unencrypted", recovery + "/.unencrypted");
    // The walk covers .data and .trashcan alone, so these folders would keep their old encryption;
    // they are dropped instead. remove_all does not fail when a folder is missing.
    for (const char* cache : {"/.thumbnails", "/.streaming"}) std::filesystem::remove_all(recovery + "/.unencrypted" + cache);
    // Unmounted here and not left to the end: an error at this point still stops the run before
    // the drive is replaced.
    unmount_validation();
    unmount_recovery();
    try {
      d_.zdc->DriveSnapshotRestore(recovery, drive_path, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "restore snapshot {} to {}", recovery, drive_path);
    }
    try {
      // Comes after the restore; clearing the hybrid mark earlier would list a drive as migrated
      // although a failed restore had left its old files in place.
      SaveMigration(entity);
    } catch (const std::exception& e) {
      throw errs::Error("save migration", e);
    }
    // The migration is saved by now, so a failed cleanup gives just a warning.
    // TakeValidationOrRecoverySnapshot removes the leftover if the same path is used again.
    for (auto* fn : {&drop_recovery, &drop_validation}) {
      try {
        (*fn)();
      } catch (const std::exception& e) {
        d_.logger.Warnf("run callback fn: {}", e.what());
      }
    }
  } catch (...) {
    undo.Rollback();
    throw;
  }
  d_.logger.Infof("migration for drive {} completed", drive_path);
}

// Follows MigrateDrive with one temporary snapshot less: the snapshot being migrated is itself
// mounted as the source, and a writable recovery copy is the one thing taken.
void EncryptedDriveMigrator::MigrateDriveSnapshot(const mode::Entity& entity, const std::string& password,
                                                  const std::string& snapshot_path) {
  rollback::Collection undo({rollback::WithName(fmt::format("encrypted data migration: {}", snapshot_path)),
                             rollback::WithLogger(d_.logger)});
  try {
    std::string recovery;
    try {
      recovery = TempSnapshotPath(*d_.service_paths, snapshot_path, kRecoveryDir);
    } catch (const std::exception& e) {
      throw errs::Error("get recovery snapshot path", e);
    }
    auto drop_recovery = TakeValidationOrRecoverySnapshot(snapshot_path, recovery, true);
    undo.Append(drop_recovery);
    auto unmount_source = MountSnapshot(password, snapshot_path + "/.encrypted",
                                        static_cast<int>(client::EcryptfsMountType::kSystem), snapshot_path + "/.unencrypted");
    undo.Append(unmount_source);
    auto unmount_recovery = MountSnapshot(password, recovery + "/.encrypted",
                                          static_cast<int>(client::EcryptfsMountType::kPassphrase), recovery + "/.unencrypted");
    undo.Append(unmount_recovery);
    MigrateFiles(entity, snapshot_path + "/.unencrypted", recovery + "/.unencrypted");
    for (const char* cache : {"/.thumbnails", "/.streaming"}) std::filesystem::remove_all(recovery + "/.unencrypted" + cache);
    unmount_source();
    unmount_recovery();
    try {
      // The recovery copy was taken writable, so read-only permission is asked for explicitly when
      // it replaces the snapshot.
      d_.zdc->DriveSnapshotRestore(recovery, snapshot_path, {client::WithDeferredDeletion(), client::WithReadOnlyPerm()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "restore snapshot {} to {}", recovery, snapshot_path);
    }
    try {
      SaveMigration(entity);
    } catch (const std::exception& e) {
      throw errs::Error("save migration", e);
    }
    try {
      drop_recovery();
    } catch (const std::exception& e) {
      d_.logger.Warnf("run callback fn: {}", e.what());
    }
  } catch (...) {
    undo.Rollback();
    throw;
  }
  d_.logger.Infof("migration for drive snapshot {} completed", snapshot_path);
}

// The state of one pass over both trees. count and threshold are not reset between them, so the
// progress of .trashcan carries on from that of .data.
struct EncryptedDriveMigrator::Walk {
  EncryptedDriveMigrator* m;
  const mode::Entity& entity;
  std::string tree;
  bool progress = false;
  std::int64_t step = 1, threshold = 1, total = 0, count = 0;

  void Tick() {
    if (!progress) return;
    ++count;
    // With 250 entries the step is 2, so reports come at counts 2, 4, 6 and so on, the first with
    // 2 / 250 * 100 = 0.8.
    if (count >= threshold) {
      threshold += step;
      if (m->d_.notifier) {
        m->d_.notifier->Progress(entity.IsPersonalDrive(), entity.drive_id,
                                 static_cast<double>(count) / static_cast<double>(total) * 100);
      }
    }
  }

  // Goes through source and target side by side. The target began as a copy, so its folders are
  // opened and not created; one that is missing there ends the walk with an error.
  void Dir(int src, int dst, const std::string& src_full, const std::string& dst_full) {
    for (const auto& name : SortedNames(src)) {
      std::string s = src_full + "/" + name, t = dst_full + "/" + name;
      struct stat st {};
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", s, errno);
      if (S_ISDIR(st.st_mode)) {
        Fd sub_src(OpenDirAt(src, name, s));
        Fd sub_dst(OpenDirAt(dst, name, t));
        Dir(sub_src.Get(), sub_dst.Get(), s, t);
        continue;
      }
      // A file the source view cannot decrypt is left as it stands in the target. It still ticks,
      // because CountFiles counted it.
      if (!ShouldMigrateFile(src, name)) {
        m->d_.logger.Warnf("skip {}: input/output error", s);
        Tick();
        continue;
      }
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        // Device nodes, pipes and sockets hold no data to re-encrypt: the
        // target's own entry stays.
        Tick();
        continue;
      }
      m->d_.logger.Infof("migrate {}", t);
      // The old entry goes first: symlinkat refuses an existing name, and the 0600 mode in
      // CopyFileWithSourceCRC32 takes effect only on a newly created file.
      if (::unlinkat(dst, name.c_str(), 0) != 0) throw osext::PathError("remove", t, errno);
      if (S_ISLNK(st.st_mode)) {
        CopySymlink(st, src, dst, name, s);
      } else {
        std::string crc = CopyFileWithSourceCRC32(st, src, dst, name, s, t);
        // Runs before the check, so a change it makes to the target's content shows up as a
        // checksum mismatch.
        if (m->d_.after_copy) m->d_.after_copy(t);
        // Reads the target back by its path and compares it with the sum of the source bytes. A
        // mismatch ends the whole walk, before the restore has touched the original.
        if (upload::checksum::CalculateCRC32(t) != crc) throw errs::Internal(std::string(kErrChecksumNotMatch));
        // The content copy does not take extended attributes along, so trash entries get theirs
        // here. Losing them gives a warning and not a failed migration.
        if (tree == ".trashcan") {
          try {
            fileops::CopyTrashcanXattr(s, t);
          } catch (const std::exception& e) {
            m->d_.logger.Warnf("copy xattr from {} to {}: {}", s, t, e.what());
          }
        }
      }
      Tick();
    }
  }
};

void EncryptedDriveMigrator::MigrateFiles(const mode::Entity& entity, const std::string& source_view,
                                          const std::string& target_view) {
  // Both views must have these two folders, if only empty ones: a missing folder spoils the count
  // and then ends the walk with an error.
  const std::vector<std::string> trees = {".data", ".trashcan"};
  Fd src_root(::open(source_view.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src_root.Get() < 0) throw osext::PathError("open", source_view, errno);
  Fd dst_root(::open(target_view.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst_root.Get() < 0) throw osext::PathError("open", target_view, errno);
  Walk walk{this, entity, ""};
  // Set after both trees have been counted, so a count that broke off halfway is not used as the
  // total.
  std::optional<std::int64_t> total;
  try {
    std::int64_t n = 0;
    for (const auto& t : trees) {
      try {
        Fd fd(OpenDirAt(src_root.Get(), t, source_view + "/" + t));
        n += CountFiles(fd.Get(), source_view + "/" + t);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "count file in {}", source_view + "/" + t);
      }
    }
    total = n;
  } catch (const std::exception&) {
    // No progress during the walk; the walk reports the error itself.
  }
  // A total of 0 would make the percentage a division by zero. Snapshots get no step-by-step
  // progress.
  if (!entity.IsSnapshot() && total && *total > 0) {
    walk.progress = true;
    walk.total = *total;
    // 1000 entries give a step of 10; fewer than 100 give 0, which is raised to 1 so that each
    // entry reports.
    walk.step = std::max<std::int64_t>(1, *total / 100);
    walk.threshold = walk.step;
  }
  for (const auto& t : trees) {
    walk.tree = t;
    Fd src(OpenDirAt(src_root.Get(), t, source_view + "/" + t));
    Fd dst(OpenDirAt(dst_root.Get(), t, target_view + "/" + t));
    walk.Dir(src.Get(), dst.Get(), source_view + "/" + t, target_view + "/" + t);
  }
  // Sent for snapshots and empty drives as well, which have had no progress report until now.
  if (d_.notifier) d_.notifier->Progress(entity.IsPersonalDrive(), entity.drive_id, 100);
}

// Clears the hybrid mark with the call for the entity's kind. Snapshots pass their own id as well,
// so a drive and its snapshots are cleared separately.
void EncryptedDriveMigrator::SaveMigration(const mode::Entity& e) {
  switch (e.type) {
    case mode::EntityType::kPersonalDrive: d_.modes->UnsetHybridModeForPersonalDrive(e.storage_pool_id, e.drive_id); break;
    case mode::EntityType::kSharedDrive: d_.modes->UnsetHybridModeForSharedDrive(e.storage_pool_id, e.drive_id); break;
    case mode::EntityType::kPersonalDriveSnapshot:
      d_.modes->UnsetHybridModeForPersonalDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
      break;
    case mode::EntityType::kSharedDriveSnapshot:
      d_.modes->UnsetHybridModeForSharedDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
      break;
  }
}

}  // namespace sundrel::encryption::migration
