/*
 * Sets the folders of a drive to the recycle mode and keeps rows for the drives where that failed.
 * A migration turns the drive id into a path, picks the layout by file system type and opens each
 * folder from the drive's handle; an exception after the path is known is recorded and thrown on.
 * The tick sends the recorded drives through the same entry point, then reads the rows again to
 * decide on notifications. The status queries read those rows and touch no folder. The two
 * notification flags are guarded by the mutex, which is released before an event is sent.
 */
#include "internal/recycle/migrator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/model/basic.h"
#include "internal/recycle/errors.h"
#include "internal/zdpath/drive_path.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::recycle {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::files::UniqueFd;

// Full access for owner and group, none for others. It is applied with chmod, so the process umask
// does not reduce it.
constexpr mode_t kRecycleMode = 0770;

// A folder of the drive opened by its handle, or why it could not be.
struct Folder {
  // Open only while err is 0; OpenFolderAt never hands back a handle together with an error.
  UniqueFd fd;
  int err = 0;
  bool Missing() const { return err == ENOENT; }
};

// Opens the entry `name` of the open folder `dir` as a folder, without
// following a link in its place: a link or another kind of file is refused
// (ELOOP, ENOTDIR). A missing parent (dir < 0) leaves it missing.
Folder OpenFolderAt(int dir, const char* name) {
  Folder f;
  if (dir < 0) {
    f.err = ENOENT;
    return f;
  }
  int fd;
  do {
    // O_PATH needs no permission on the folder itself, so a locked ".data" of mode 0 can still be
    // opened and its mode read. Such a handle cannot be used with fchmod, which is why ChmodFolder
    // takes another way.
    fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    f.err = errno;
    return f;
  }
  f.fd.Reset(fd);
  // O_PATH with O_NOFOLLOW can yield a handle to a link itself, so the type is checked on the
  // handle in addition to O_DIRECTORY.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    f.err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  if (f.err != 0) f.fd.Reset();
  return f;
}

// Changes the mode of the folder behind the handle: through /proc, so the
// change reaches the inode that was opened whatever now sits under its name.
int ChmodFolder(int fd, mode_t mode) {
  // For handle 7 this is "/proc/self/fd/7", an entry the kernel resolves to the open inode rather
  // than by looking the folder's name up again. It needs /proc to be mounted.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  int rc;
  do {
    rc = ::chmod(proc.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The text is built as in "chmod path: /pool/x/.trashcan: Permission denied"; the tests match on
// its " path: " part.
Error PathFailure(std::string_view op, const std::string& path, int err) {
  return Error(Kind::kInternal, fmt::format("{} path: {}: {}", op, path, std::strerror(err)));
}

// Avoids a double slash: "/a/" and "/a" both give "/a/.data". The joined paths serve messages
// only; folders are opened by handle and name.
std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Opens the folder `name` of the drive and sets its recycle mode; a missing
// folder is left alone.
void ChmodEntry(int drive_fd, const std::string& drive, const char* name) {
  const std::string path = Join(drive, name);
  Folder f = OpenFolderAt(drive_fd, name);
  if (f.Missing()) return;
  if (f.err != 0) throw PathFailure("chmod", path, f.err);
  if (int err = ChmodFolder(f.fd.Get(), kRecycleMode); err != 0) throw PathFailure("chmod", path, err);
}

// The drive folder itself; a missing one makes every folder in it missing.
UniqueFd OpenDrive(const std::string& drive) {
  int fd;
  do {
    fd = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // ENOENT passes through as a negative handle, which OpenFolderAt reports as a missing folder. A
  // drive folder that is gone thus ends as a migration without work, while other errors throw.
  if (fd < 0 && errno != ENOENT) throw PathFailure("stat", drive, errno);
  return UniqueFd(fd);
}

bool IsNotFound(const std::exception& e) {
  return vask::errors::HasCode(e, vask::database::kErrRecordNotFound) ||
         vask::errors::HasCode(e, vask::database::kErrResourceNotFound);
}

}  // namespace

// deps has been moved from by the time failures_ is built, so the database is taken from deps_.
// This relies on deps_ being declared before failures_ in the class.
Migrator::Migrator(MigratorDeps deps) : deps_(std::move(deps)), failures_(deps_.db) {
  if (!deps_.service_paths) throw vask::errors::Internal("samba recycle migrator needs the service paths");
}

void Migrator::Migrate(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger) {
  // Resolved outside the try block: a drive without a path, including one whose lookup failed,
  // returns here with no failure row written and an existing row left as it is.
  const auto drive = ResolveDrivePath(drive_id, drive_type);
  if (!drive) return;
  try {
    // Read inside the try block, so a missing callback gives an empty type, falls to the
    // unsupported branch and is recorded like other failures.
    const std::string fs_type = deps_.file_system_type ? deps_.file_system_type() : std::string();
    if (fs_type == storage::kFileSystemTypeZFS) {
      MigrateZFS(*drive, drive_id, drive_type);
    } else if (fs_type == storage::kFileSystemTypeBtrfs) {
      MigrateBtrfs(*drive, drive_id, drive_type);
    } else {
      throw Error(Kind::kUnsupported, fmt::format("{}: {}", kErrUnknownFileSystemType, fs_type),
                  std::string(kErrUnknownFileSystemType));
    }
  } catch (const std::exception& e) {
    RecordFailure(drive_id, drive_type, trigger, e);
    deps_.logger.Errorf("samba recycle migrate failed on driveType: {}, driveID: {}, trigger: {}: {}", drive_type,
                        drive_id.String(), trigger, e.what());
    // Rethrows the original exception with its type intact. TickOnce relies on the record being
    // made before this point and ignores what arrives.
    throw;
  }
  deps_.logger.Infof("samba recycle migrate succeeded on driveType: {}, driveID: {}, trigger: {}", drive_type,
                     drive_id.String(), trigger);
}

std::optional<std::string> Migrator::ResolveDrivePath(const model::Uuid& drive_id, std::string_view drive_type) {
  const auto lookup_failed = [&](const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: lookup driveType: {}, driveID: {}: {}", drive_type, drive_id.String(),
                       e.what());
  };
  if (drive_type == model::kDriveTypeShared) {
    try {
      auto row = deps_.db->QueryRow(
          "SELECT type, name, COALESCE(storage_pool_id, ''), nfs_isolated FROM shared_drives WHERE id = $1",
          {drive_id.String()});
      if (!row) return std::nullopt;
      // The type column is checked here apart from the drive_type argument: a USB drive is asked
      // for as "shared" and only its row tells it apart.
      if (row->Get<std::string>(0) == model::kDriveTypeUSB || row->Get<bool>(3)) return std::nullopt;
      return zdpath::NewSharedDrivePath(*deps_.service_paths, row->Get<std::string>(2), row->Get<std::string>(1))->String();
    } catch (const std::exception& e) {
      lookup_failed(e);
      return std::nullopt;
    }
  }
  if (drive_type == model::kDriveTypePersonal) {
    try {
      auto row = deps_.db->QueryRow(
          "SELECT u.username, COALESCE(p.storage_pool_id, '') FROM policies p "
          "LEFT JOIN users u ON u.applied_policy_id = p.id WHERE p.id = $1",
          {drive_id.String()});
      // The left join returns a row with a null username for a profile that no user has applied;
      // without a name there is no folder to find.
      if (!row || row->IsNull(0)) return std::nullopt;
      return zdpath::NewPersonalDrivePath(*deps_.service_paths, row->Get<std::string>(1), row->Get<std::string>(0))->String();
    } catch (const std::exception& e) {
      lookup_failed(e);
      return std::nullopt;
    }
  }
  deps_.logger.Warnf("samba recycle migrate: unknown driveType: {}, driveID: {}", drive_type, drive_id.String());
  return std::nullopt;
}

// The presence of ".unencrypted" marks the drive as encrypted. Folder modes are set one after
// another and the first error stops the rest; setting a mode twice does no harm, so a retry simply
// starts from the top.
void Migrator::MigrateBtrfs(const std::string& drive, const model::Uuid& drive_id, std::string_view drive_type) {
  UniqueFd drive_fd = OpenDrive(drive);
  Folder unencrypted = OpenFolderAt(drive_fd.Get(), ".unencrypted");
  if (!unencrypted.Missing()) {
    if (unencrypted.err != 0) throw PathFailure("stat", Join(drive, ".unencrypted"), unencrypted.err);
    // An encrypted drive; with no permission on its plaintext view it is
    // locked, and only the placeholder of the locked view is made.
    Folder data = OpenFolderAt(drive_fd.Get(), ".data");
    if (data.err != 0) throw PathFailure("stat", Join(drive, ".data"), data.err);
    struct stat st {};
    if (::fstat(data.fd.Get(), &st) != 0) throw PathFailure("stat", Join(drive, ".data"), errno);
    // Only the nine permission bits count: 0755 & 0777 is 0755, unlocked, while a mode of 0 or
    // 02000 gives 0, locked. The locked branch returns before ".trashcan" is touched and leaves an
    // existing failure row in place.
    if ((st.st_mode & 0777) == 0) {
      EnsureLockedPlaceholder(unencrypted.fd.Get(), Join(Join(drive, ".unencrypted"), ".data"), drive_id, drive_type);
      return;
    }
    ChmodEntry(drive_fd.Get(), drive, ".encrypted");
    ChmodEntry(drive_fd.Get(), drive, ".unencrypted");
  }
  ChmodEntry(drive_fd.Get(), drive, ".trashcan");
  ClearFailure(drive_id, drive_type);
}

void Migrator::MigrateZFS(const std::string& drive, const model::Uuid& drive_id, std::string_view drive_type) {
  UniqueFd drive_fd = OpenDrive(drive);
  // A locked ZFS drive has no ".data" until it is unlocked.
  Folder data = OpenFolderAt(drive_fd.Get(), ".data");
  // Returns without clearing, so a row from an earlier failure stays and the tick tries the drive
  // again.
  if (data.Missing()) return;
  if (data.err != 0) throw PathFailure("stat", Join(drive, ".data"), data.err);
  ChmodEntry(drive_fd.Get(), drive, ".trashcan");
  ClearFailure(drive_id, drive_type);
}

// Problems in here are logged and not thrown, so a locked drive whose placeholder cannot be made
// still counts as migrated.
void Migrator::EnsureLockedPlaceholder(int unencrypted_fd, const std::string& path, const model::Uuid& drive_id,
                                       std::string_view drive_type) {
  struct stat st {};
  // Whatever already has the name is accepted, a link included, since it is examined without being
  // followed.
  if (::fstatat(unencrypted_fd, ".data", &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  if (errno != ENOENT) {
    deps_.logger.Warnf("samba recycle migrate: stat locked driveType: {}, driveID: {}, path: {}: {}", drive_type,
                       drive_id.String(), path, std::strerror(errno));
    return;
  }
  int rc;
  do {
    rc = ::mkdirat(unencrypted_fd, ".data", 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    deps_.logger.Warnf("samba recycle migrate: mkdir locked driveType: {}, driveID: {}, path: {}: {}", drive_type,
                       drive_id.String(), path, std::strerror(errno));
  }
}

// Runs inside the try block of Migrate, so an exception let out of here would record a finished
// migration as failed. It is logged instead.
void Migrator::ClearFailure(const model::Uuid& drive_id, std::string_view drive_type) {
  try {
    if (failures_.Clear(drive_id, drive_type)) {
      deps_.logger.Infof("samba recycle migrate: recovered from previous failure for driveType: {}, driveID: {}",
                         drive_type, drive_id.String());
    }
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: clear failure for driveType: {}, driveID: {}: {}", drive_type,
                       drive_id.String(), e.what());
  }
}

void Migrator::RecordFailure(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger,
                             const std::exception& cause) {
  try {
    // A drive that keeps failing passes here on each retry. StatusOf and the tick measure from
    // created_at, so the row has to keep the time of its first failure.
    failures_.Record(drive_id, drive_type, Now());
  } catch (const std::exception& e) {
    const Error err(fmt::format("upsert samba recycle migration failure for driveType: {}, driveID: {}", drive_type,
                                drive_id.String()),
                    e);
    deps_.logger.Errorf("samba recycle migrate: persist failure for driveType: {}, driveID: {}: {} (cause: {})",
                        drive_type, drive_id.String(), err.what(), cause.what());
    // Without a stored row neither analytics nor administrators are told.
    return;
  }
  if (deps_.analytics) {
    deps_.analytics->SendGeneralError(fmt::format("[recycle] migrate failed on driveType: {}, driveID: {}, cause: {}, trigger: {}",
                                                  drive_type, drive_id.String(), cause.what(), trigger));
  }
  // Rows are kept for drives with the bin off too; the switch decides only about notifying.
  if (RecycleEnabled(drive_id, drive_type)) NotifyFirstFailed();
}

// A missing row, an unknown drive type or a failed query counts as off, so doubt leads to silence
// and not to a notification.
bool Migrator::RecycleEnabled(const model::Uuid& drive_id, std::string_view drive_type) {
  try {
    if (drive_type == model::kDriveTypeShared) {
      auto row = deps_.db->QueryRow("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", {drive_id.String()});
      return row && row->Get<bool>(0);
    }
    if (drive_type == model::kDriveTypePersonal) return PersonalDriveEnabled();
  } catch (const std::exception&) {
  }
  return false;
}

bool Migrator::PersonalDriveEnabled() {
  try {
    auto row = deps_.db->QueryRow("SELECT enable FROM services WHERE id = $1",
                                  {model::ServicePersonalDriveRecycleBinID.String()});
    return row && row->Get<bool>(0);
  } catch (const std::exception& e) {
    // A not-found error means the same as an empty result, off. Other errors are thrown on: the
    // aggregate status logs them, RecycleEnabled takes them as off.
    if (IsNotFound(e)) return false;
    throw Error("read samba recycle personal drive service row", e);
  }
}

void Migrator::NotifyFirstFailed() {
  {
    std::lock_guard lock(mu_);
    // The later event silences this one as well: once the drives are reported as stuck, a further
    // drive failing is no news until a tick resets both flags. Setting the flag under the lock
    // lets one of several concurrent callers send.
    if (first_failed_notified_ || failed_notified_) return;
    first_failed_notified_ = true;
  }
  SendToAdmins(kEventMigrateFirstFailed, "first-failure");
}

void Migrator::NotifyFailed() {
  {
    std::lock_guard lock(mu_);
    if (failed_notified_) return;
    failed_notified_ = true;
  }
  SendToAdmins(kEventMigrateFailed, "failed (stuck > 24h)");
}

void Migrator::SendToAdmins(std::string_view event, std::string_view label) {
  std::vector<model::Uuid> admins;
  try {
    admins = access::GetAdminIDs(*deps_.db);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: get admin ids for {} notification: {}", label, e.what());
    return;
  }
  if (admins.empty()) return;
  notification::event::Event ev;
  ev.name = std::string(event);
  for (const auto& id : admins) ev.to.push_back(id.String());
  if (deps_.notifier) deps_.notifier->NotifyClients({ev});
  deps_.logger.Infof("samba recycle migrate: emitted {} notification", label);
}

void Migrator::TickOnce() {
  try {
    // Comes first because Migrate returns early for a deleted drive without clearing its row; left
    // in place, that row would keep the list from becoming empty and the flags from being reset.
    failures_.CleanupOrphans();
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate tick: cleanup orphans: {}", e.what());
  }
  std::vector<Failure> rows;
  try {
    rows = failures_.List();
  } catch (const std::exception& e) {
    deps_.logger.Errorf("samba recycle migrate tick: list failures: {}", e.what());
    return;
  }
  for (const auto& f : rows) {
    try {
      Migrate(f.drive_id, f.drive_type, kTriggerBackgroundRetry);
    } catch (const std::exception&) {
      // Logged and recorded by the migration.
    }
  }
  try {
    // The first list is out of date: successful retries removed their rows. What is left now
    // decides.
    rows = failures_.List();
  } catch (const std::exception& e) {
    deps_.logger.Errorf("samba recycle migrate tick: re-list failures: {}", e.what());
    return;
  }
  if (rows.empty()) {
    std::lock_guard lock(mu_);
    first_failed_notified_ = false;
    failed_notified_ = false;
    return;
  }
  const TimePoint now = Now();
  for (const auto& f : rows) {
    // Strictly more than a day, matching StatusOf, so event and status change at the same moment.
    // One enabled stuck drive is enough, as the event names no drive.
    if (now - f.created_at > kStuckAfter && RecycleEnabled(f.drive_id, f.drive_type)) {
      NotifyFailed();
      return;
    }
  }
}

std::string Migrator::StatusOf(TimePoint first_failure) const {
  // At exactly 24 hours the status is still "migrateFirstFailed"; one second later it is
  // "migrateFailed".
  return std::string(Now() - first_failure <= kStuckAfter ? kStatusMigrateFirstFailed : kStatusMigrateFailed);
}

// The empty text covers a missing, USB, NFS-isolated or switched-off drive and failed queries;
// "optimal" is given only when the failure lookup worked and found no row.
std::string Migrator::SharedDriveStatus(const model::Uuid& drive_id) {
  try {
    auto row = deps_.db->QueryRow("SELECT type, nfs_isolated, samba_recycle_enabled FROM shared_drives WHERE id = $1",
                                  {drive_id.String()});
    if (!row || row->Get<std::string>(0) == model::kDriveTypeUSB || row->Get<bool>(1) || !row->Get<bool>(2)) return "";
  } catch (const std::exception&) {
    return "";
  }
  std::optional<Failure> f;
  try {
    f = failures_.Get(drive_id, model::kDriveTypeShared);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: get failure for driveType: {}, driveID: {}: {}", model::kDriveTypeShared,
                       drive_id.String(), e.what());
    return "";
  }
  if (!f) return std::string(kStatusOptimal);
  return StatusOf(f->created_at);
}

std::string Migrator::PersonalDriveAggregateStatus() {
  try {
    if (!PersonalDriveEnabled()) return "";
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: get service for pd aggregate status: {}", e.what());
    return "";
  }
  std::vector<Failure> rows;
  try {
    rows = failures_.ListOfType(model::kDriveTypePersonal);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("samba recycle migrate: pd aggregate status query: {}", e.what());
    return "";
  }
  if (rows.empty()) return std::string(kStatusOptimal);
  // The list is ordered by the first failure.
  return StatusOf(rows.front().created_at);
}

}  // namespace sundrel::recycle
