/*
 * Builds archives as background jobs, opens finished ones for their creator, and removes them on
 * request or by age. CreateArchive makes an archive's folder and files during the job table's
 * admission, then WaitTask runs the task on the job's thread, drops the job and reports the
 * result. Later calls look first for a job in the table and otherwise judge by the files on disk,
 * where the creator file decides who has access. The encrypted folder is checked at storage pool
 * events and rebuilt with a new random password when it no longer stands; real_path_lock_ guards
 * its recorded path and the encryptor.
 */
#include "internal/archive/manager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/daemon.h"
#include "internal/archive/errors.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::archive {

namespace stdfs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;
using vask::files::UniqueFd;

namespace {

Error ErrnoError(int err, const std::string& what) {
  Kind kind = err == ENOENT ? Kind::kNotFound : err == EEXIST ? Kind::kConflict : Kind::kInternal;
  return Error(kind, fmt::format("{}: {}", what, std::strerror(err)));
}

// realpath(3); errno is kept for the caller.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath needs room for PATH_MAX bytes, the closing NUL included.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Returns only once the content is synced and the close has succeeded. An existing file is
// truncated, and a link as the last path element is refused.
void WriteWholeFile(const std::string& path, const std::string& content, const char* what) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd) throw ErrnoError(errno, fmt::format("failed to create temp archive {}", what));
  if (vask::files::WriteAll(fd.Get(), content) != content.size()) {
    throw ErrnoError(errno, fmt::format("failed to write temp archive {}", what));
  }
  bool synced = ::fsync(fd.Get()) == 0;
  // Saved at once, since the close below may overwrite errno. The value means something only if
  // the sync failed.
  int sync_err = errno;
  // The descriptor is released and closed by hand so that the result of close can be checked. When
  // both steps fail, the error of the sync is the one reported.
  bool closed = ::close(fd.Release()) == 0;
  if (!synced || !closed) {
    throw ErrnoError(synced ? errno : sync_err, fmt::format("failed to close temp archive {}", what));
  }
}

// The file's content when it is a regular file; none when it is missing.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW a link in the file's place fails with ELOOP, so a link counts as a missing
    // file.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    throw ErrnoError(errno, "read " + path);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so the string can pass the limit by at most one buffer. Exactly
    // 65536 bytes are still accepted; one more throws.
    if (out.size() > 64 * 1024) throw Error(Kind::kInternal, "oversized " + path);
  }
  return out;
}

}  // namespace

// Draws random bytes in blocks of 64 and turns each usable one into a letter or digit. Bytes 0,
// 62, 124 and 186 all give 'A', while 248 to 255 are thrown away, so a block can yield fewer than
// 64 characters and the outer loop draws again until the length is reached. Length 0 gives an
// empty string without a draw.
std::string GenRandomPassword(std::size_t length) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char buf[64];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError(errno, "random source");
    }
    for (ssize_t i = 0; i < n && out.size() < length; ++i) {
      // 248 is the largest multiple of 62 a byte holds: no index is favoured.
      if (buf[i] < 248) out += kLetters[buf[i] % kLetters.size()];
    }
  }
  return out;
}

namespace {
// The password of a new encrypted archive folder; none after logging.
std::optional<std::string> DirPassword(const vask::logger::Logger& logger) {
  try {
    return GenRandomPassword(16);
  } catch (const std::exception& e) {
    logger.Errorf("failed to create rand password for encrypted archive dir: {}", e.what());
    return std::nullopt;
  }
}
}  // namespace

// Replaces both callbacks of the request. They capture copies of the creator and name, not the
// request itself, because they run on the job's thread after the caller's object may be gone. A
// null notifier leaves the request as it was.
void AttachNotifier(CreateArchiveParam& param, std::shared_ptr<ArchiveNotifier> notifier) {
  if (!notifier) return;
  std::string creator = param.creator;
  std::string name = param.write.name;
  param.on_progress = [notifier, creator, name](const model::Uuid& id, const Progress& p) {
    notifier->ArchiveProgress(creator, id.String() + "/" + name, p);
  };
  // `err` is null when the archive succeeded, and ToErrCode receives it as it is.
  param.on_complete = [notifier, creator](const model::Uuid&, const ArchivePath& path, const std::exception* err) {
    notifier->ArchiveCreated(creator, path.RelativePath(), ToErrCode(err));
  };
}

// The manager must be owned by a shared_ptr from the start, since the pool and housekeeping
// callbacks are built on weak_from_this.
std::shared_ptr<Manager> Manager::New(vask::logger::Logger logger, const vask::config::Section& section,
                                      std::shared_ptr<SystemDirEncryptor> encryptor,
                                      client::Daemon* zdc, ManagerOptions options) {
  auto max = static_cast<std::size_t>(section.IntegerIn("maxRunningPerCreator", 4, 1, 1 << 20));
  return std::shared_ptr<Manager>(new Manager(std::move(logger), section.Text("dir"), section.Text("encryptedDir"), max,
                                              std::move(encryptor), zdc, std::move(options)));
}

// Only the per-owner limit of the table is set. Its other defaults hold, so there is no cap across
// creators and an admitted archive starts at once, never waiting in line. With a limit of 4, a
// creator's fifth archive is refused while four are still in the table.
Manager::Manager(vask::logger::Logger logger, std::string dir, std::string encrypted_dir, std::size_t max_running,
                 std::shared_ptr<SystemDirEncryptor> encryptor, client::Daemon* zdc,
                 ManagerOptions options)
    : dir_(std::move(dir)),
      encrypted_dir_(std::move(encrypted_dir)),
      logger_(std::move(logger)),
      max_running_per_creator_(max_running),
      encryptor_(std::move(encryptor)),
      zdc_(zdc),
      options_(std::move(options)),
      tasks_({.max_per_owner = static_cast<int>(max_running)}) {
  if (!options_.service_paths) throw vask::errors::Internal("archive manager needs the service paths");
  if (!options_.file_system_type) options_.file_system_type = [] { return storage::FileSystemType(); };
  if (!options_.pool_of_path) {
    // Captures a copy of the shared service paths, so the function does not depend on this object.
    options_.pool_of_path = [paths = options_.service_paths](const std::string& path) {
      auto split = paths->ParseServicePath(path);
      return split.service_path->StoragePoolID();
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (options_.legacy_service_path.empty()) options_.legacy_service_path = std::string(zdpath::kLegacyServicePath);
}

// Job bodies use the manager's logger and table through a bare `this`. The destructor's body runs
// before any member is destroyed, so the threads must be joined here.
Manager::~Manager() { tasks_.Stop(); }

std::function<void()> Manager::OnStoragePoolReady() {
  // The weak pointer lets the holder of the callback outlive the manager: once it is gone the call
  // does nothing, and during a call the locked pointer keeps it alive.
  return [self = weak_from_this()] {
    if (auto m = self.lock()) m->CreateArchiveDir();
  };
}

// Losing a pool calls for the same check as gaining one: the setup returns early when the recorded
// directory still stands and rebuilds it otherwise.
std::function<void()> Manager::OnStoragePoolNotReady() { return OnStoragePoolReady(); }

void Manager::CreateArchiveDir() {
  if (options_.file_system_type() == storage::kFileSystemTypeZFS) {
    EnsureEncryptedArchiveDirZFS();
  } else {
    EnsureEncryptedArchiveDir();
  }
}

// Empty until a setup has succeeded. The setup holds the same lock from start to end, so this call
// can block for as long as the ZFS variant sleeps between its retries.
std::string Manager::EncryptedDirRealPath() {
  std::lock_guard lock(real_path_lock_);
  return encrypted_dir_real_path_;
}

// The caller must hold real_path_lock_. Only a successful stat counts as standing; any other
// outcome, not just a missing directory, makes the caller build it again.
bool Manager::RecordedDirStands(bool ecryptfs) {
  const std::string& path = encrypted_dir_real_path_;
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Kept before the logger runs, which may change errno.
  int err = errno;
  if (err == ENOENT) {
    logger_.Warnf("encrypted archive dir {} is unavailable, {}", path, ecryptfs ? "re-create" : "create new one");
    // The ecryptfs setup soon makes a plain directory at this same path. If the path stayed
    // recorded and a later step failed, the next check would find that directory and take the
    // setup for done.
    if (ecryptfs) encrypted_dir_real_path_.clear();
  } else if (ecryptfs) {
    logger_.Errorf("failed to stat encrypted archive real path {}: {}", path, std::strerror(err));
    logger_.Info("try to re-create archive dir");
  } else {
    logger_.Errorf("failed to stat encrypted archive dir path {}: {}", path, std::strerror(err));
  }
  return false;
}

void Manager::SetEncryptor(std::shared_ptr<SystemDirEncryptor> encryptor) {
  if (!encryptor) return;
  // The setup uses the encryptor under this lock, so a replacement cannot land in the middle of
  // it.
  std::lock_guard lock(real_path_lock_);
  encryptor_ = std::move(encryptor);
}

// Rebuilds from nothing: lock the old directory, remove the encrypted content, make both
// directories, then set up encryption with a new password. Archives left from before do not
// survive it. The failures handled here are logged, and those that end the setup leave the new
// path unrecorded.
void Manager::EnsureEncryptedArchiveDir() {
  std::lock_guard lock(real_path_lock_);
  if (RecordedDirStands(true)) return;
  // A missing directory is expected on a first run and passes silently. Other failures here, a
  // failed lock among them, are logged and the setup goes on.
  if (auto real_dir = RealPath(dir_)) {
    try {
      encryptor_->LockEncryptedSystemDir(*real_dir);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to lock encrypted archive dir: {}", e.what());
    }
  } else if (errno != ENOENT) {
    logger_.Warnf("failed to evaluate symlinks of encrypted archive dir: {}", std::strerror(errno));
  }
  std::error_code ec;
  stdfs::remove_all(encrypted_dir_, ec);
  if (ec) logger_.Warnf("failed to remove encrypted archive dir: {}", ec.message());
  for (auto [path, what] : {std::pair{&dir_, "failed to create archive dir: {}"},
                            std::pair{&encrypted_dir_, "failed to create encrypted archive dir: {}"}}) {
    // Success clears `ec`, so an error from the removal or from the other directory does not carry
    // over. A directory that already exists is no error.
    stdfs::create_directories(*path, ec);
    // create_directories leaves the mode to the umask, so it is narrowed to the owner here, also
    // for a directory that was there before.
    if (!ec) ::chmod(path->c_str(), 0700);
    if (ec) logger_.Errorf(fmt::runtime(what), ec.message());
  }
  auto real_enc = RealPath(encrypted_dir_);
  // Resolved only when the first path was, so the errno logged below belongs to the call that
  // failed.
  auto real_dir = real_enc ? RealPath(dir_) : std::nullopt;
  if (!real_enc || !real_dir) {
    logger_.Errorf("failed to evaluate symlinks of encrypted archive dir: {}", std::strerror(errno));
    return;
  }
  const auto password = DirPassword(logger_);
  if (!password) return;
  try {
    encryptor_->EnsureEncryptedSystemDir(*password, *real_enc, *real_dir);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to ensure encrypted archive dir: {}", e.what());
    return;
  }
  // Recorded last: from here on RecordedDirStands can report success and later pool events leave
  // the directory alone.
  encrypted_dir_real_path_ = *real_enc;
  logger_.Infof("created archive dir {} with encrypted archive dir {} successfully", *real_dir, *real_enc);
}

// The ZFS counterpart: deletes the `.archives` dataset below the resolved service path and creates
// it again with encryption and a new password. It may block its caller through the retries, with
// the lock held.
void Manager::EnsureEncryptedArchiveDirZFS() {
  std::lock_guard lock(real_path_lock_);
  if (RecordedDirStands(false)) return;
  // The legacy service path may be a link that appears only once a pool is up.
  using namespace std::chrono;
  // About 1 s, growing by half, for 15 s.
  vask::retry::Backoff waits({.initial = seconds(1), .max_elapsed = seconds(15)}, {}, [] { return steady_clock::now(); });
  std::optional<std::string> real_srv;
  for (;;) {
    real_srv = RealPath(options_.legacy_service_path);
    if (real_srv) break;
    // The text is taken before the backoff and the logger get a chance to change errno.
    std::string err = std::strerror(errno);
    const auto wait = waits.Next();
    if (!wait) {
      logger_.Errorf("failed to evaluate symlinks of default service path after retries: {}", err);
      return;
    }
    logger_.Warnf("failed to evaluate symlinks of default service path, retrying: {}", err);
    std::this_thread::sleep_for(*wait);
  }
  std::string path = *real_srv + "/.archives";
  try {
    // There may be no dataset to delete, so a failure is only a warning; whether the creation
    // below succeeds decides the outcome.
    zdc_->DriveDelete(path, {client::WithDeferredDeletion()});
  } catch (const std::exception& e) {
    logger_.Warnf("failed to delete archive dataset: {}", e.what());
  }
  std::error_code ec;
  // Clears whatever still stands at the path once the dataset is dealt with, such as a plain
  // directory.
  stdfs::remove_all(path, ec);
  if (ec) logger_.Warnf("failed to remove archive dir: {}", ec.message());
  const auto password = DirPassword(logger_);
  if (!password) return;
  client::Prop prop;
  prop.readonly = false;
  prop.encryption = client::PropEncryption::kAes128Ccm;
  const std::string& user = options_.drive_user;
  try {
    zdc_->DriveCreate(path, user, user, {client::WithProperties(prop), client::WithEncryptionPassword(*password)});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create archive dir: {}", e.what());
    return;
  }
  encrypted_dir_real_path_ = path;
  logger_.Infof("created archive dir {} with encryption successfully", path);
}

// Returns as soon as the job is admitted, not when the archive is complete; the outcome goes to
// on_complete. `stop` therefore stays in force after the return and can still cancel the build.
ArchivePath Manager::CreateArchive(CreateArchiveParam param, std::stop_token stop) {
  if (!param.write.ar) throw Error(Kind::kInvalid, "archive format required");
  zdpath::ValidateFileName(param.write.name);
  if (param.creator.empty()) throw Error(Kind::kInvalid, "archive without creator");
  // Settled before the path is built, because the id names the archive's folder.
  if (param.id.IsNil()) param.id = model::Uuid::NewRandom();
  ArchivePath path;
  try {
    path = MakeArchivePath(dir_, param.id.String(), param.write.name);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get archive path for create, dir {}, id {}, name {}: {}", dir_, param.id.String(),
                   param.write.name, e.what());
    throw Error("archive path", e);
  }

  std::shared_ptr<Running> r;
  // Runs as the table's preparation, under its lock. A refused request thus makes no folder, and
  // no other thread can find the job before `r->task` is set, which WaitTask and
  // CollectRetentionList use without a check. It must not call the table itself, since that mutex
  // is not recursive.
  auto make_files = [&] {
    struct stat st {};
    // lstat also sees a dangling link, which counts as an existing archive.
    if (::lstat(path.DirFullPath().c_str(), &st) == 0) throw ErrArchiveAlreadyExists();
    if (errno != ENOENT) throw Error("check archive path err", ErrnoError(errno, "lstat " + path.DirFullPath()));
    std::error_code ec;
    // Only the parent is made this way, and its error shows up in the mkdir below. The folder
    // itself needs mkdir, which fails with EEXIST where create_directories would accept an
    // existing folder, so only one of two competing requests can win it.
    stdfs::create_directories(stdfs::path(path.DirFullPath()).parent_path(), ec);
    if (::mkdir(path.DirFullPath().c_str(), 0770) != 0) {
      int err = errno;
      if (err == EEXIST) throw ErrArchiveAlreadyExists();
      logger_.Errorf("failed to create temp directory, dir: {}, err: {}", path.DirFullPath(), std::strerror(err));
      throw ErrnoError(err, "mkdir " + path.DirFullPath());
    }
    // The archive is written under a temporary name and takes its own only
    // once complete, so an archive cut short (even by a crash) is never served.
    UniqueFd dir(::open(path.DirFullPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto file = dir ? std::make_unique<jobs::StagedFile>(dir.Get(), 0660) : nullptr;
    if (!file || file->Fd() < 0) {
      auto err = ErrnoError(file ? file->OpenError() : errno, "open " + path.ArchiveFullPath());
      logger_.Errorf("failed to create temp archive: {}", err.what());
      throw err;
    }
    for (auto [file_path, content, what] : {std::tuple{path.MetadataFullPath(), param.write.common_dir, "metadata"},
                                            std::tuple{path.CreatorFullPath(), param.creator, "creator"}}) {
      try {
        WriteWholeFile(file_path, content, what);
      } catch (const std::exception& e) {
        logger_.Error(e.what());
        throw;
      }
    }
    logger_.Infof("created temp archive: {}", path.RelativePath());
    // The staged file keeps just the bare folder descriptor, so the owner of that descriptor is
    // handed to the task along with it.
    r->task = std::make_shared<ArchiveCreateTask>(logger_, param, path, std::move(dir), std::move(file), options_.timing);
  };
  r = std::make_shared<Running>(path, param.creator);
  // The body shares ownership of the job, so WaitTask can go on using it after dropping it from
  // the table. The preparation fills in the task before the body can start.
  if (!tasks_.Admit(r, make_files, [this, r, stop] { WaitTask(*r, stop); })) throw ErrTooManyArchives();
  return path;
}

// The body of each job: runs the task, logs how it ended, drops the job, then calls back. An
// exception pointer from the task means failure or cancellation; null means success.
void Manager::WaitTask(Running& running, std::stop_token caller) {
  std::exception_ptr result;
  {
    // The task ends at the caller's stop or at the manager's.
    std::stop_source stop;
    // A callback on a token that is already stopped runs at once in the constructor, so a stop
    // requested before this point is not lost. Both callbacks are declared after `stop` and so are
    // unregistered before it is destroyed.
    std::stop_callback by_caller(caller, [&stop] { stop.request_stop(); });
    std::stop_callback by_manager(running.StopToken(), [&stop] { stop.request_stop(); });
    result = running.task->Run(stop.get_token());
  }
  const ArchivePath& path = running.task->path();
  std::optional<Error> err;
  if (result) {
    try {
      std::rethrow_exception(result);
    } catch (...) {
      // Turns whatever was thrown into an Error, so that cancellation can be told from failure by
      // its kind.
      err = vask::errors::FromCurrent();
    }
  }
  if (!err) {
    logger_.Infof("created archive ({}) successfully", path.RelativePath());
  } else if (err->kind() == Kind::kCanceled) {
    logger_.Infof("create archive ({}) canceled: {}", path.RelativePath(), err->what());
  } else {
    logger_.Errorf("failed to create archive ({}): {}", path.RelativePath(), err->what());
  }
  // Comes before the callback, which may then start another archive within the creator's limit. It
  // may also delete this one: with the job still in the table, DeleteArchive would wait for the
  // very body that called it. The overload taking the job leaves a newer job under the same id
  // alone.
  tasks_.Forget(running);
  const auto& param = running.task->param();
  if (param.on_complete) {
    // A failing callback is logged and does not change the result of the archive.
    try {
      param.on_complete(param.id, path, err ? &*err : nullptr);
    } catch (const std::exception& e) {
      logger_.Errorf("archive completion callback of ({}) failed: {}", path.RelativePath(), e.what());
    }
  }
}

// Writes on the caller's thread straight to `out`, without a job, a folder or a share of the
// creator's limit. Errors are logged and passed on.
void Manager::WriteArchive(const WriteArchiveParam& param, Output& out) {
  if (!param.ar) throw Error(Kind::kInvalid, "archive format required");
  try {
    ArchiveWriter writer(param, logger_, options_.timing.speed_sample);
    writer.Write(out);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to write archive: {}", e.what());
    throw;
  }
}

// Accepts exactly an id and a name, with or without one leading slash. The loop cuts off at most
// two pieces and the rest is added after it, so "id/a.zip" gives 2 pieces, "a.zip" gives 1 and
// "id/x/a.zip" gives 3; the last two are refused. The first piece must also parse as a UUID.
ArchivePath Manager::VerifyArchivePath(const std::string& text) const {
  std::string p = text;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  p = CleanPath(p);
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (pieces.size() < 2) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) break;
    pieces.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  pieces.push_back(p.substr(i));
  if (pieces.size() != 2 || !model::Uuid::Parse(pieces[0])) throw ErrInvalidResourcePath();
  try {
    return MakeArchivePath(dir_, pieces[0], pieces[1]);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get archive path for verify, dir {}, id {}, name {}: {}", dir_, pieces[0], pieces[1],
                   e.what());
    throw Error("archive path", e);
  }
}

// A missing creator file, an empty creator and a different creator all give the same error, so the
// answer does not tell whether the archive exists. The match is on the exact bytes that
// CreateArchive wrote.
void Manager::CheckCreator(const ArchivePath& path, const std::string& creator) {
  auto recorded = ReadSmallFile(path.CreatorFullPath());
  if (!recorded || creator.empty() || *recorded != creator) throw ErrArchiveUnavailable();
}

Readiness Manager::CheckArchiveReadiness(const ArchivePath& path, const std::string& creator) {
  std::shared_ptr<ArchiveCreateTask> task;
  // The table is asked before the disk. During a build the archive's own name does not exist yet,
  // and the disk alone would report it unavailable. When the lookup misses a job that has ended,
  // the task had already returned, so the files are in their final state.
  if (auto running = tasks_.FindAs<Running>(path.RelativePath())) task = running->task;
  if (task) {
    if (task->param().creator != creator) throw ErrArchiveUnavailable();
    try {
      return Readiness{false, task->CurrentProgress()};
    } catch (const std::exception&) {
      return Readiness{false, std::nullopt};
    }
  }
  try {
    CheckCreator(path, creator);
  } catch (const Error& e) {
    // Only a refusal reaches the caller. Other errors while reading the creator file are reported
    // as not ready, without progress.
    if (e.code() == kErrArchiveUnavailable) throw;
    return Readiness{false, std::nullopt};
  }
  struct stat st {};
  // lstat does not follow links, so a link or a directory under the archive's name is never ready.
  if (::lstat(path.ArchiveFullPath().c_str(), &st) == 0) return Readiness{S_ISREG(st.st_mode), std::nullopt};
  if (errno == ENOENT) throw ErrArchiveUnavailable();
  return Readiness{false, std::nullopt};
}

// The search set is given its length, 2, because a plain literal would end at the NUL and look for
// "/" alone. The creator is checked as part of readiness, so that call must come before the open.
UniqueFd Manager::OpenArchive(const ArchivePath& path, const std::string& creator) {
  // The files beside the archive (the source folder, the creator) are no
  // archive. The name must be one plain element first: the system call ends
  // it at a NUL byte, and ".." or "/" would reach beside it another way.
  if (path.name.empty() || path.name == "." || path.name == ".." ||
      path.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    throw ErrArchiveUnavailable();
  }
  if (path.name == ".metadata" || path.name == ".creator") throw ErrArchiveUnavailable();
  Readiness r = CheckArchiveReadiness(path, creator);
  if (!r.ready) throw ErrArchiveNotReady();
  UniqueFd fd(::open(path.ArchiveFullPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // The archive can be deleted between the readiness check and the open, which then looks the
    // same as one that never existed. Once open, the descriptor stays readable even if the name is
    // removed.
    if (errno == ENOENT) throw ErrArchiveUnavailable();
    throw ErrnoError(errno, "open " + path.ArchiveFullPath());
  }
  return fd;
}

void Manager::DeleteArchive(const ArchivePath& path, const std::string& creator) {
  // Only an archive's own directory, directly below the archive directory.
  std::string own = path.DirFullPath();
  // Both the parent and the last element are compared, because the removal below is recursive and
  // must start at exactly one archive's folder.
  if (!model::Uuid::Parse(path.id) || stdfs::path(own).parent_path().generic_string() != CleanPath(dir_) ||
      stdfs::path(own).filename().generic_string() != path.id) {
    throw ErrInvalidResourcePath();
  }
  auto running = tasks_.FindAs<Running>(path.RelativePath());
  if (running) {
    if (running->Owner() != creator) throw ErrArchiveUnavailable();
    // Ownership is settled before anything is stopped. The choice is by address, so only this job
    // is cancelled, and the wait ensures its body has returned before the folder is removed. The
    // job is kept because WaitTask drops it itself. If the task finished before the stop reached
    // it, the completed archive is removed below.
    tasks_.CancelAndWait([&](const jobs::Job& j) { return &j == running.get(); }, jobs::Table::kKeep);
  } else {
    CheckCreator(path, creator);
  }
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // a cancelled task removed it already
    throw ErrnoError(errno, "lstat " + own);
  }
  // A link in the folder's place is refused here, as lstat reports the link and not its target.
  if (!S_ISDIR(st.st_mode)) throw ErrInvalidResourcePath();
  std::error_code ec;
  stdfs::remove_all(own, ec);
  if (ec) throw Error(Kind::kInternal, fmt::format("remove archive {}: {}", path.RelativePath(), ec.message()));
}

HouseKeeper Manager::MakeHouseKeeper(const std::vector<std::string>& pool_ids) {
  // The housekeeper may outlive the manager; its callbacks then fail with kUnavailable instead of
  // keeping the manager alive.
  std::weak_ptr<Manager> self = weak_from_this();
  return HouseKeeper{
      "archive", pool_ids,
      [self](const std::vector<std::string>& ids) {
        auto m = self.lock();
        if (!m) throw Error(Kind::kUnavailable, "archive manager gone");
        return m->CollectRetentionList(ids);
      },
      [self](const RetentionItem& item) {
        auto m = self.lock();
        if (!m) throw Error(Kind::kUnavailable, "archive manager gone");
        m->DeleteRetention(item);
      }};
}

// Adds up the lstat sizes of the item and of everything below it, directories included, without
// following links. A failure at any point gives 0 rather than a partial sum, and the item is still
// listed.
std::int64_t Manager::CalculateItemSize(const std::string& name) {
  std::string root = encrypted_dir_ + "/" + name;
  try {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) throw ErrnoError(errno, "lstat " + root);
    std::int64_t size = st.st_size;
    if (S_ISDIR(st.st_mode)) {
      for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        if (::lstat(it->path().c_str(), &st) != 0) throw ErrnoError(errno, "lstat " + it->path().string());
        size += st.st_size;
      }
    }
    return size;
  } catch (const std::exception&) {
    logger_.Errorf("failed to walk through path: {}", root);
    return 0;
  }
}

// Splits the entries of the archive directory into kept and removable; it deletes nothing itself.
RetentionList Manager::CollectRetentionList(const std::vector<std::string>&) {
  std::string real = EncryptedDirRealPath();
  std::string pool = options_.pool_of_path(real);
  std::vector<std::string> names;
  try {
    for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  } catch (const std::exception& e) {
    logger_.Errorf("failed to read dir, dir: {}, err: {}", dir_, e.what());
    throw Error("failed to read dir", Error(Kind::kInternal, e.what()));
  }
  // An archive whose task still runs is kept whatever its age: removing its
  // directory would pull the file from under the task.
  std::set<std::string> running;
  // Read after the names on purpose: a folder is made under the table's lock, which is held until
  // its job is added. This call waits for that lock, so a folder listed in the middle of an
  // admission is still recognised as running.
  for (const auto& job : tasks_.Select([](const jobs::Job&) { return true; })) {
    running.insert(static_cast<const Running&>(*job).task->path().id);
  }
  auto now = options_.now();
  std::vector<RetentionItem> kept, removable;
  for (const auto& name : names) {
    RetentionItem item{name, CalculateItemSize(name)};
    if (running.count(name) != 0) {
      kept.push_back(item);
      continue;
    }
    struct stat st {};
    std::string full = dir_ + "/" + name;
    if (::lstat(full.c_str(), &st) != 0) {
      logger_.Errorf("failed to read archive file {} info, err: {}", full, std::strerror(errno));
      // An entry that cannot be examined goes into neither list.
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // The age is that of the folder, whose time moves when an entry is added, renamed or
      // removed, not when a file inside grows. The comparison is strict, so a folder exactly
      // kRetention old is removable.
      if (now < mtime + kRetention) {
        kept.push_back(item);
        continue;
      }
    }
    // Anything that is not a directory arrives here whatever its age, unless it bears the id of a
    // job in the table.
    removable.push_back(item);
  }
  std::vector<std::string> listed;
  for (const auto& i : removable) listed.push_back(fmt::format("{{{} {}}}", i.name, i.size));
  logger_.Infof("The following items will be deleted: [{}]", fmt::join(listed, " "));
  RetentionList out;
  out[pool][kItemKept] = std::move(kept);
  out[pool][kItemRemovable] = std::move(removable);
  return out;
}

void Manager::DeleteRetention(const RetentionItem& item) {
  // Checked before the name is joined to the path, as the removal is recursive. Neither age nor
  // running jobs are looked at again here; that choice was made when the list was collected.
  zdpath::ValidateFileName(item.name);
  std::string path = encrypted_dir_ + "/" + item.name;
  std::error_code ec;
  // An item that is already gone is no error, so deleting it twice succeeds.
  stdfs::remove_all(path, ec);
  if (ec) {
    logger_.Errorf("failed to remove item, path: {}, err: {}", path, ec.message());
    throw Error(Kind::kInternal, fmt::format("remove {}: {}", path, ec.message()));
  }
}

}  // namespace sundrel::archive
