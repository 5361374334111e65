#include "internal/protect/m365backup/fuseview/fuse_manager.h"

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_log.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/m365backup/fuseview/errors.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/repository.h"
#include "pkg/osext/run.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::protect::m365backup::fuseview {

namespace repo = repository::v2;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

constexpr const char* kBaseDirName = "sundrel-m365-fuse";
// The first column of the mount table and the type "fuse.m365-backup";
// the kernel checks the modes; no "allow_other": only the running user
// gets in. The mount program's watchdog unmounts the view when the process
// ends without unmounting it (killed), so no dead mount stays behind.
constexpr const char* kMountOptions = "fsname=m365backup,subtype=m365-backup,default_permissions,auto_unmount";

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The file server's own messages; the last one of a thread names why a
// mount failed.
thread_local std::string last_fuse_message;
std::mutex fuse_log_mu;
vask::logger::Logger* fuse_logger = nullptr;

void FuseLog(enum fuse_log_level level, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  last_fuse_message = text;
  std::lock_guard lock(fuse_log_mu);
  if (fuse_logger && level <= FUSE_LOG_WARNING) fuse_logger->Debugf("fuse: {}", text);
}

}  // namespace

std::string EncodeName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch == '/') ch = '~';
  }
  return out;
}

std::string DecodeName(std::string_view file_name) {
  std::string out(file_name);
  for (char& ch : out) {
    if (ch == '~') ch = '/';
  }
  return out;
}

struct FUSEManager::Server {
  TaskSource* source = nullptr;
  vask::logger::Logger logger;
  struct fuse* fs = nullptr;
  // The mount's root, opened before the loop starts: a request sent through
  // it wakes the loop when the mount can no longer be reached by its path.
  int root_fd = -1;
  std::thread loop;
};

namespace {

using Server = FUSEManager::Server;

Server& Current() { return *static_cast<Server*>(fuse_get_context()->private_data); }

// One open file: the reader and what it was opened from, to see that the
// task it belongs to is still the open one.
struct Handle {
  std::string task_name;
  std::shared_ptr<repo::Repository> repository;
  std::unique_ptr<repo::SeekableObjectReader> reader;
};

// The path's names below the root.
std::vector<std::string> PathNames(const char* path) {
  const auto names = vask::strings::SplitNonEmpty(path, '/');
  return {names.begin(), names.end()};
}

// What a path names, or an error number.
struct Node {
  bool is_file = false;
  std::uint64_t size = 0;
  std::shared_ptr<repo::Repository> repository;  // below /tasks
  std::optional<repo::Bucket> bucket;             // for objects
};

int FindTask(Server& s, const std::string& name, Node& out) {
  out.repository = s.source->repository ? s.source->repository(name) : nullptr;
  return out.repository ? 0 : -ENOENT;
}

// Lookup of a bucket by its file name: the repository lists its buckets and
// the name must match one exactly.
int FindBucketDir(Server& s, const std::string& task, const std::string& file_name, Node& out) {
  const std::string name = DecodeName(file_name);
  try {
    for (const repo::BucketInfo& b : out.repository->ListBuckets(vask::ctx::Background())) {
      if (b.name == name) return 0;
    }
  } catch (const std::exception& e) {
    s.logger.Errorf("failed to list buckets for task {}: {}", task, e.what());
    return -EIO;
  }
  return -ENOENT;
}

int OpenBucket(Server& s, const std::string& file_name, Node& out) {
  const std::string name = DecodeName(file_name);
  try {
    out.bucket.emplace(out.repository->GetBucket(vask::ctx::Background(), name));
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, repo::kErrBucketNotFound)) return -ENOENT;
    s.logger.Errorf("failed to get bucket {}: {}", name, e.what());
    return -EIO;
  }
  return 0;
}

int FindObject(Server& s, const std::string& file_name, Node& out) {
  const std::string id = DecodeName(file_name);
  const vask::ctx::Context ctx = vask::ctx::Background();
  bool exists = false;
  try {
    exists = out.bucket->Exists(ctx, id);
  } catch (const std::exception& e) {
    s.logger.Errorf("failed to check if object {} exists: {}", id, e.what());
    return -EIO;
  }
  if (!exists) return -ENOENT;
  try {
    out.size = out.bucket->GetObjectSize(ctx, id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, repo::kErrObjectNotFound)) return -ENOENT;
    s.logger.Errorf("failed to get object size for {}: {}", id, e.what());
    return -EIO;
  }
  out.is_file = true;
  return 0;
}

// Walks the names from the root. Directories below a task are checked as
// the view's lookups check them; `open_bucket` opens the last name as a
// bucket instead of looking it up among the listed ones (for listings).
int Resolve(Server& s, const std::vector<std::string>& parts, Node& out, bool open_bucket = false) {
  if (parts.empty()) return 0;
  if (parts[0] != "tasks") return -ENOENT;
  if (parts.size() == 1) return 0;
  if (int rc = FindTask(s, parts[1], out); rc != 0) return rc;
  if (parts.size() == 2) return 0;
  if (parts.size() == 3 && !open_bucket) return FindBucketDir(s, parts[1], parts[2], out);
  if (int rc = OpenBucket(s, parts[2], out); rc != 0) return rc;
  if (parts.size() == 3) return 0;
  if (parts.size() == 4) return FindObject(s, parts[3], out);
  return -ENOENT;
}

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Lookups and attributes are asked anew each time.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

void DirStat(struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  Node n;
  if (int rc = Resolve(Current(), PathNames(path), n); rc != 0) return rc;
  if (!n.is_file) {
    DirStat(st);
    return 0;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(n.size);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  Server& s = Current();
  const std::vector<std::string> parts = PathNames(path);
  Node n;
  if (int rc = Resolve(s, parts, n, /*open_bucket=*/true); rc != 0) return rc;
  if (n.is_file) return -ENOTDIR;
  struct stat dir {};
  DirStat(&dir);
  struct stat file {};
  file.st_mode = S_IFREG | 0444;
  fill(buf, ".", &dir, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", &dir, 0, static_cast<fuse_fill_dir_flags>(0));
  auto add = [&](const std::string& name, const struct stat* st) {
    fill(buf, name.c_str(), st, 0, static_cast<fuse_fill_dir_flags>(0));
  };
  switch (parts.size()) {
    case 0:
      add("tasks", &dir);
      return 0;
    case 1:
      for (const std::string& id : s.source->open_task_ids ? s.source->open_task_ids() : std::vector<std::string>{}) {
        add(id, &dir);
      }
      return 0;
    case 2: {
      std::vector<repo::BucketInfo> buckets;
      try {
        buckets = n.repository->ListBuckets(vask::ctx::Background());
      } catch (const std::exception& e) {
        s.logger.Errorf("failed to list buckets for task {}: {}", parts[1], e.what());
        return -EIO;
      }
      for (const repo::BucketInfo& b : buckets) add(EncodeName(b.name), &dir);
      return 0;
    }
    default: {
      std::vector<std::string> ids;
      try {
        ids = n.bucket->ListObjectIDs(vask::ctx::Background());
      } catch (const std::exception& e) {
        s.logger.Errorf("failed to list objects in bucket {}: {}", n.bucket->Name(), e.what());
        return -EIO;
      }
      for (const std::string& id : ids) add(EncodeName(id), &file);
      return 0;
    }
  }
}

int Open(const char* path, struct fuse_file_info* fi) {
  Server& s = Current();
  const std::vector<std::string> parts = PathNames(path);
  if (parts.size() != 4) return -EISDIR;
  Node n;
  if (int rc = Resolve(s, std::vector<std::string>(parts.begin(), parts.begin() + 3), n, /*open_bucket=*/true);
      rc != 0) {
    return rc;
  }
  const std::string id = DecodeName(parts[3]);
  auto h = std::make_unique<Handle>();
  h->task_name = parts[1];
  h->repository = n.repository;
  try {
    h->reader = n.bucket->GetSeekableReader(id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, repo::kErrObjectNotFound)) return -ENOENT;
    s.logger.Errorf("failed to get seekable reader for {}: {}", id, e.what());
    return -EIO;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  fi->keep_cache = 1;
  return 0;
}

// The open file still belongs to the task runtime that is open under its
// name: a runtime closed since (its repository closed) answers no more reads.
bool StillOpen(Server& s, const Handle& h) {
  std::shared_ptr<repo::Repository> now = s.source->repository ? s.source->repository(h.task_name) : nullptr;
  return now && now.get() == h.repository.get() && !now.owner_before(h.repository) &&
         !h.repository.owner_before(now);
}

int Read(const char*, char* buf, std::size_t size, off_t offset, struct fuse_file_info* fi) {
  Server& s = Current();
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (!StillOpen(s, *h)) {
    s.logger.Errorf("failed to read at offset {}: {}", offset, "the task was closed");
    return -EIO;
  }
  std::size_t done = 0;
  try {
    while (done < size) {
      repo::ReadResult r = h->reader->ReadAt(buf + done, size - done, static_cast<std::int64_t>(offset) + done);
      if (r.eof || r.n == 0) break;
      done += r.n;
    }
  } catch (const std::exception& e) {
    s.logger.Errorf("failed to read at offset {}: {}", offset, e.what());
    return -EIO;
  }
  return static_cast<int>(done);
}

int Release(const char*, struct fuse_file_info* fi) {
  Server& s = Current();
  std::unique_ptr<Handle> h(reinterpret_cast<Handle*>(fi->fh));
  fi->fh = 0;
  if (!h) return 0;
  // The handle holds its repository: the reader closes even when the
  // runtime closed since.
  try {
    h->reader->Close();
  } catch (const std::exception& e) {
    s.logger.Errorf("failed to close reader: {}", e.what());
    return -EIO;
  }
  return 0;
}

const struct fuse_operations kOperations = [] {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  return ops;
}();

// The mount a descriptor or path is on.
std::optional<std::uint64_t> MountID(int dir_fd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dir_fd, path, flags | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID)) {
    return std::nullopt;
  }
  return st.stx_mnt_id;
}

// Detaches the mount from the tree. As root the file-system library's own
// unmount (when the connection is released) detaches it, and would report a
// second detach as a failure: here it is only checked that the path still
// leads to the mount, which is what that unmount acts on.
void Detach(const std::string& mount_point, int root_fd) {
  if (::geteuid() == 0) {
    const std::optional<std::uint64_t> mount = MountID(root_fd, "", AT_EMPTY_PATH);
    const std::optional<std::uint64_t> at_path = MountID(AT_FDCWD, mount_point.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!mount || !at_path || *mount != *at_path) {
      throw Error(Kind::kInternal, fmt::format("unmount {}: {}", mount_point, ErrnoText(EINVAL)));
    }
    return;
  }
  // Its complaints go to the service's own standard error.
  const osext::Spawned child = osext::SpawnWithInput({"fusermount3", "-u", "-z", "--", mount_point}, STDIN_FILENO);
  if (child.start_error != 0) {
    throw Error(Kind::kInternal, fmt::format("run fusermount3: {}", ErrnoText(child.start_error)));
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error(Kind::kInternal, fmt::format("fusermount3 -u {} failed (status {})", mount_point, status));
  }
}

}  // namespace

FUSEManager::FUSEManager(TaskSource source, vask::logger::Logger logger)
    : source_(std::move(source)), logger_(std::move(logger)) {}

FUSEManager::~FUSEManager() {
  if (IsMounted()) {
    try {
      Unmount();
    } catch (const std::exception& e) {
      logger_.Errorf("unmount FUSE view: {}", e.what());
    }
  }
}

void FUSEManager::Mount(const std::string& directory) {
  std::lock_guard lock(mu_);
  if (server_) throw Error(Kind::kConflict, std::string(kErrDuplicatedMount), std::string(kErrDuplicatedMount));
  {
    static std::once_flag once;
    std::call_once(once, [] { fuse_set_log_func(FuseLog); });
    std::lock_guard log_lock(fuse_log_mu);
    static vask::logger::Logger kept;
    kept = logger_;
    fuse_logger = &kept;
  }
  auto server = std::make_unique<Server>();
  server->source = &source_;
  server->logger = logger_;
  std::string prog = "sundrel";
  std::string o = "-o";
  std::string options = kMountOptions;
  char* argv[] = {prog.data(), o.data(), options.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  last_fuse_message.clear();
  server->fs = fuse_new(&args, &kOperations, sizeof kOperations, server.get());
  fuse_opt_free_args(&args);
  auto failed = [&](std::string_view what) {
    const std::string why = last_fuse_message.empty() ? std::string(what) : last_fuse_message;
    return Error("mount failed", Error(Kind::kUnavailable, why));
  };
  if (server->fs == nullptr) throw failed("cannot create the file server");
  if (fuse_mount(server->fs, directory.c_str()) != 0) {
    Error e = failed("cannot mount " + directory);
    fuse_destroy(server->fs);
    throw e;
  }
  // O_PATH asks nothing of the server, which is not serving yet.
  server->root_fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (server->root_fd < 0) {
    Error e("mount failed", Error(Kind::kUnavailable, fmt::format("open {}: {}", directory, ErrnoText(errno))));
    fuse_unmount(server->fs);
    fuse_destroy(server->fs);
    throw e;
  }
  struct fuse* fs = server->fs;
  server->loop = std::thread([fs] {
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_loop_mt(fs, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  mount_point_ = directory;
  server_ = std::move(server);
}

void FUSEManager::Unmount() {
  std::lock_guard lock(mu_);
  if (!server_) throw Error(Kind::kConflict, std::string(kErrNotMounted), std::string(kErrNotMounted));
  std::unique_ptr<Server> server = std::move(server_);
  const std::string mount_point = std::move(mount_point_);
  mount_point_.clear();
  std::exception_ptr failure;
  try {
    Detach(mount_point, server->root_fd);
  } catch (const std::exception&) {
    // The mount is still attached, or its path no longer leads to it.
    failure = std::current_exception();
  }
  // A detached mount lives on while anything holds it: a file open in it,
  // or its copy in a mount namespace made while it was attached (every
  // process that unshares its mounts takes one), as long as that process
  // runs. The loop would serve on with the manager's task source, and this
  // wait would last as long. It is told to end, and requests through the
  // mount's root wake it to see that, until it has. A request that no thread
  // reads any more ends with the connection, which closing the descriptor
  // ends: whatever still holds the mount then finds it not connected.
  fuse_exit(server->fs);
  std::jthread waker([fd = server->root_fd](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct stat st {};
      (void)::fstat(fd, &st);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  server->loop.join();
  waker.request_stop();
  // Releasing the descriptor ends the connection, which answers a request
  // the waker sent as the loop ended; the waker is then joined.
  fuse_unmount(server->fs);
  waker.join();
  ::close(server->root_fd);
  fuse_destroy(server->fs);
  if (failure) std::rethrow_exception(failure);
}

bool FUSEManager::IsMounted() {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string FUSEManager::GetMountPoint() {
  std::lock_guard lock(mu_);
  return mount_point_;
}

std::string FUSEManager::GetItemPath(const std::string& task_id, const std::string& bucket_name,
                                     const std::string& object_id) {
  std::lock_guard lock(mu_);
  return fmt::format("{}/tasks/{}/{}/{}", mount_point_, task_id, EncodeName(bucket_name), EncodeName(object_id));
}

void FUSEManager::MountUnderTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + kBaseDirName;
  std::error_code ec;
  std::string why;
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    std::filesystem::create_directories(std::filesystem::path(base).parent_path(), ec);
    if (!ec && ::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) why = ErrnoText(errno);
    if (ec) why = ec.message();
  }
  struct stat st {};
  if (why.empty() && ::lstat(base.c_str(), &st) != 0) why = ErrnoText(errno);
  // The base usually lies in a shared temporary folder: it must be this
  // user's own directory that nobody else can change, or a mount point in
  // it could be swapped for a link before the mount.
  if (why.empty() && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    why = "not a directory of this user closed to others";
  }
  if (!why.empty()) {
    logger_.Warnf("failed to create base temp directory {}: {}, continuing without FUSE mount", base, why);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string dir = fmt::format("{}/mount-{}-XXXXXX", base, stamp);
  if (::mkdtemp(dir.data()) == nullptr) {
    logger_.Warnf("failed to create temporary mount point: {}, continuing without FUSE mount", ErrnoText(errno));
    return;
  }
  try {
    Mount(dir);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to mount FUSE at {}: {}, continuing without FUSE (thumbnail generation may use temp files)",
                   dir, e.what());
    // The directory is still empty: removing it needs no descriptor, so it
    // goes also when the mount failed for want of them.
    if (::rmdir(dir.c_str()) != 0) logger_.Errorf("failed to cleanup temp dir {}: {}", dir, ErrnoText(errno));
    return;
  }
  logger_.Infof("FUSE mounted at {}", dir);
}

void FUSEManager::UnmountAndRemove() {
  const std::string dir = GetMountPoint();
  if (!IsMounted()) return;
  logger_.Infof("unmounting FUSE filesystem from {}", dir);
  try {
    Unmount();
  } catch (const std::exception& e) {
    logger_.Errorf("unmounted FUSE failed {}: {}", dir, e.what());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    logger_.Warnf("unmounted FUSE successfully but failed to remove temp directory {}: {}", dir, ec.message());
    return;
  }
  logger_.Infof("unmounted FUSE and removed temp directory {}", dir);
}

}  // namespace sundrel::protect::m365backup::fuseview
