/*
 * Serves thumbnails that are current and has a fixed set of worker threads make the others. Get
 * opens the file, puts a task in the queue and sleeps until a worker has run Make on it, then runs
 * the hooks on its own thread. The queue, the map of pending tasks, the stop flag and each task's
 * done flag are guarded by one mutex, and one condition variable serves workers and callers alike.
 * A thumbnail carries its file's modification time, so Get, Make and Move can judge it without any
 * record elsewhere. Each task also runs under its drive's group context, through which a lock or
 * Stop ends it.
 */
#include "internal/thumbnail/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/thumbnail/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::thumbnail {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Partial files of a run younger than this may still be written.
constexpr std::chrono::hours kPartialAge{1};

// The code goes in apart from the message, so callers can match "not applicable" whatever path and
// reason the text names.
Error NotApplicable(const std::string& what, const std::string& path) {
  return Error(Kind::kInvalid, fmt::format("{}: {} is {}", kErrNotApplicable, path, what),
               std::string(kErrNotApplicable));
}

// The file opened for its thumbnail: a link, a folder or anything but a
// regular file gets none.
path::Source OpenFile(const zdpath::DriveFilePath& file) {
  path::Source src;
  try {
    src = path::OpenSource(file);
  } catch (const Error& e) {
    // Only the link error is turned into a refusal; others, such as ENOENT for a missing file,
    // reach the caller as they are.
    if (e.Has("ELOOP")) throw NotApplicable("a symbolic link", file.String());
    throw;
  }
  // The kind is read from the status of the opened descriptor, so a rename after the open cannot
  // change the answer.
  if (S_ISDIR(src.st.st_mode)) throw NotApplicable("a folder", file.String());
  if (!S_ISREG(src.st.st_mode)) throw NotApplicable("no regular file", file.String());
  return src;
}

// Refuses a file whose thumbnail path would fall outside a pool's thumbnail folder, so the callers
// can create and rename at the returned path.
std::string ThumbPath(const zdpath::ServicePaths& paths, const zdpath::DriveFilePath& file) {
  std::string thumb = file.ThumbnailPath();
  if (!path::InCache(paths, thumb, path::kThumbnailsDir)) throw NotApplicable("outside every pool", file.String());
  return thumb;
}

// Asks for equal times, not for a newer thumbnail: a file replaced by an older copy also counts as
// changed. A missing thumbnail, or a link in its place, is not current.
bool Current(const std::string& thumb, const struct stat& file) {
  struct stat st {};
  return ::lstat(thumb.c_str(), &st) == 0 && S_ISREG(st.st_mode) && path::SameTime(st.st_mtim, file.st_mtim);
}

// A hook that throws is logged and the next one still runs, so a failed announcement does not turn
// a finished thumbnail into an error. Empty hooks are skipped because calling an empty
// std::function throws.
void RunHooks(const std::vector<Hook>& hooks, const vask::logger::Logger& log) {
  for (const auto& h : hooks) {
    if (!h) continue;
    try {
      h();
    } catch (const std::exception& e) {
      log.Errorf("thumbnail hook failed: {}", e.what());
    }
  }
}

// Folders that exist already are no error here; only a real failure sets the code.
void MakeParent(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(zdpath::Dir(p), ec);
  if (ec) throw osext::PathError("mkdir", zdpath::Dir(p), ec.value());
}

}  // namespace

// Shared by the waiting Get and the worker, so it outlives whichever lets go first. The error must
// be in place before done is set under the mutex, since Get reads it once it has seen done.
struct Manager::Task {
  std::string thumb;
  std::string file;  // for logs
  path::Source src;
  vask::ctx::Context ctx;  // the drive group's
  bool done = false;
  std::exception_ptr error;
};

// The threads start in the body, when all members they use are built. A worker count of zero or
// less still gives one worker, as otherwise no task would ever end.
Manager::Manager(const zdpath::ServicePaths& paths, vask::logger::Logger log, Options options, GenFn gen)
    : paths_(paths), log_(std::move(log)), options_(options), gen_(std::move(gen)) {
  const int n = options_.workers > 0 ? options_.workers : 1;
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

Manager::~Manager() { Stop(); }

void Manager::Stop() {
  std::deque<std::shared_ptr<Task>> left;
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor's after an explicit Stop, finds no workers left and
    // returns.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    // Taking the whole queue at once leaves the workers nothing to start. Each dropped task is
    // marked done with an error, so the Get waiting for it wakes and throws instead of sleeping
    // on.
    left.swap(queue_);
    for (auto& t : left) {
      t->error = std::make_exception_ptr(Error(Kind::kCanceled, "thumbnail manager stopped"));
      t->done = true;
      pending_.erase(t->thumb);
    }
  }
  cv_.notify_all();
  // Running generations end now rather than at their tools' deadlines.
  for (auto& [name, group] : groups_.GetByPrefix("")) group->Cancel();
  // The join comes after the mutex is released, because a worker needs it to mark its last task
  // done.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

// The group is created on first use, so a lock on a drive that never had work is still found by a
// later Get.
std::shared_ptr<groupctx::GroupCtx> Manager::Group(const zdpath::DrivePath& drive) {
  return groups_.GetOrCreateGroup(drive.String());
}

void Manager::Work() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so this is the thread's way out.
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
    }
    try {
      Make(*task);
    } catch (...) {
      // Whatever Make throws is kept for the waiting caller; leaving the thread function with it
      // would end the program.
      task->error = std::current_exception();
    }
    // The file is closed before the caller wakes, and no later than that even if the task object
    // lives on.
    task->src.fd.Reset();
    {
      std::lock_guard lk(mu_);
      task->done = true;
      pending_.erase(task->thumb);
    }
    // Callers and workers wait on the same condition variable, so waking a single thread could
    // pick the wrong one.
    cv_.notify_all();
  }
}

void Manager::Make(Task& task) {
  // A task may have waited in the queue while its drive was locked; it is refused here before
  // anything is written.
  if (task.ctx.Done()) throw path::Blocked(task.ctx);
  // Checked again because Get looked before taking the mutex: another task for the same thumbnail
  // may have finished in between.
  if (Current(task.thumb, task.src.st)) return;
  MakeParent(task.thumb);
  try {
    gen_(task.ctx, task.src.ToolPath(), task.thumb, options_.size);
  } catch (const Error& e) {
    // Cancellation is tested first, since a killed tool looks like an ordinary generator failure
    // and the caller should see the lock's reason.
    if (task.ctx.Done()) throw path::Blocked(task.ctx);
    if (e.kind() == Kind::kUnsupported) {
      throw Error(Kind::kUnsupported, std::string(kErrUnsupportedFormat), e, std::string(kErrUnsupportedFormat));
    }
    throw;
  }
  // The time comes from the status taken when the file was opened. If the file changes while its
  // thumbnail is made, the times differ and the next Get makes it again.
  path::SetModifyTime(task.thumb, task.src.st.st_mtim);
}

void Manager::Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file, const std::vector<Hook>& hooks) {
  auto gctx = Group(*file.GetDrivePath())->Get();
  if (gctx.Done()) throw path::Blocked(gctx);
  auto task = std::make_shared<Task>();
  task->src = OpenFile(file);
  task->thumb = ThumbPath(paths_, file);
  task->file = file.String();
  task->ctx = gctx;
  if (Current(task->thumb, task->src.st)) return;
  {
    std::unique_lock lk(mu_);
    if (stopping_) throw Error(Kind::kUnavailable, "thumbnail manager stopped");
    // A pending entry stays until its task ends, so a second request is refused while the first is
    // queued or running, and two workers never write the same thumbnail.
    if (pending_.contains(task->thumb)) {
      throw Error(Kind::kConflict, fmt::format("{}: {}", kErrTaskConflict, file.String()), std::string(kErrTaskConflict));
    }
    // Running tasks count too: with a limit of 100 and two workers, 98 waiting and 2 running
    // refuse the next. A limit below 1 is taken as 1.
    if (static_cast<int>(pending_.size()) >= std::max(options_.queue_size, 1)) {
      throw Error(Kind::kUnavailable, std::string(kErrQueueFull), std::string(kErrQueueFull));
    }
    pending_[task->thumb] = task;
    queue_.push_back(task);
  }
  cv_.notify_all();
  {
    std::unique_lock lk(mu_);
    while (!task->done) {
      if (ctx.Done()) throw ffmpeg::ContextError(ctx);  // the task goes on for the next caller
      // Nothing signals the condition variable when the caller's context ends, so the wait wakes
      // every 50 ms to look at it.
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
  if (task->error) std::rethrow_exception(task->error);
  RunHooks(hooks, log_);
}

void Manager::Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                   const std::vector<Hook>& hooks) {
  // Either drive being locked stops the move before any cache entry is touched.
  for (const auto* f : {&src, &dst}) {
    auto gctx = Group(*f->GetDrivePath())->Get();
    if (gctx.Done()) throw path::Blocked(gctx);
  }
  path::Source moved;
  try {
    // The file has moved already, so the new name is the one to open. A link there leaves the
    // descriptor empty, which leads to the branch that drops the old thumbnail.
    moved = path::OpenSource(dst);
  } catch (const Error& e) {
    if (!e.Has("ELOOP")) throw;
  }
  if (moved.fd && S_ISDIR(moved.st.st_mode)) {
    // A folder: its cache folder, with every thumbnail below it, goes along.
    const std::string from = src.ThumbnailNoSuffixPath();
    const std::string to = dst.ThumbnailNoSuffixPath();
    if (!path::InCache(paths_, from, path::kThumbnailsDir) || !path::InCache(paths_, to, path::kThumbnailsDir)) return;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      MakeParent(to);
      // A rename cannot replace a folder that still holds entries, so leftovers at the new place
      // go first.
      path::RemoveCacheItem(paths_, {to, 0}, path::kThumbnailsDir);
      if (::rename(from.c_str(), to.c_str()) != 0) throw osext::PathError("rename", from, errno);
    }
    RunHooks(hooks, log_);
    return;
  }
  const std::string from = src.ThumbnailPath();
  const bool from_ok = path::InCache(paths_, from, path::kThumbnailsDir);
  if (!moved.fd || !S_ISREG(moved.st.st_mode)) {
    // The new name gets no thumbnail (a link, no regular file): the old one goes.
    if (from_ok) ::unlink(from.c_str());
    return;
  }
  const std::string to = ThumbPath(paths_, dst);
  // A rename keeps the thumbnail's modification time, so it stays current under the new name and
  // nothing is generated.
  if (from_ok && Current(from, moved.st)) {
    MakeParent(to);
    if (::rename(from.c_str(), to.c_str()) != 0) throw osext::PathError("rename", from, errno);
    RunHooks(hooks, log_);
    return;
  }
  if (from_ok) ::unlink(from.c_str());  // outdated
  // Also reached when the old name had no thumbnail. Get then runs the hooks itself, and its
  // refusals become those of the move.
  Get(ctx, dst, hooks);
}

// Works from the cache paths alone and does not open the drive file. Both the thumbnail and the
// folder of that name are tried, and finding either one is success.
void Manager::Delete(const vask::ctx::Context&, const zdpath::DriveFilePath& file) {
  const std::string thumb = file.ThumbnailPath();
  const std::string dir = file.ThumbnailNoSuffixPath();
  if (!path::InCache(paths_, thumb, path::kThumbnailsDir)) throw osext::PathError("remove", thumb, ENOENT);
  bool removed = false;
  struct stat st {};
  if (::lstat(thumb.c_str(), &st) == 0) {
    if (::unlink(thumb.c_str()) != 0) throw osext::PathError("remove", thumb, errno);
    removed = true;
  }
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path::RemoveCacheItem(paths_, {dir, 0}, path::kThumbnailsDir);
    removed = true;
  }
  if (!removed) throw osext::PathError("remove", thumb, ENOENT);
}

// The reason becomes the cause of the drive's context, which is where the blocked error takes its
// text from.
void Manager::CancelAndLockProcessingByDrive(const zdpath::DrivePath& drive, const std::string& reason) {
  log_.Infof("cancel and lock thumbnail processing of {}: {}", drive.String(), reason);
  Group(drive)->CancelAndLock(Error(Kind::kConflict, reason));
}

void Manager::UnlockProcessingByDrive(const zdpath::DrivePath& drive) {
  log_.Infof("unlock thumbnail processing of {}", drive.String());
  Group(drive)->Unlock();
}

std::map<std::string, path::ItemMap> Manager::List(const std::vector<std::string>& pool_ids) const {
  std::map<std::string, path::ItemMap> out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& pool : pool_ids) {
    const auto srv = paths_.GetServicePathByStoragePoolID(pool);
    // Creates the pool's entry at once, so a pool without thumbnails appears with empty lists.
    path::ItemMap& items = out[pool];
    std::map<std::string, std::int64_t> mtimes;
    path::WalkCache(zdpath::Join({srv->String(), path::kThumbnailsDir}), -1,
                    [&](const std::string& p, const struct stat& st) {
                      path::Item item{p, st.st_size};
                      // A partial file last written 61 minutes ago is listed for removal, one of
                      // 59 minutes is kept.
                      const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtime);
                      if (zdpath::HasThumbnailSuffix(p)) {
                        struct stat file {};
                        // Starts as true so that a thumbnail whose name maps to no drive file,
                        // where the mapping throws, is listed for removal.
                        bool gone = true;
                        try {
                          gone = ::lstat(zdpath::ThumbnailFilePathToDriveFilePath(paths_, p).String().c_str(), &file) != 0;
                        } catch (const std::exception&) {
                        }
                        // This time was copied from the source file, so oldest first means the
                        // files changed longest ago, not the thumbnails made longest ago.
                        mtimes[p] = st.st_mtime;
                        items[gone ? path::kRemove : path::kOptional].push_back(std::move(item));
                      } else {
                        // Partial files of a run (or of an upload) that ended long ago go.
                        items[age > kPartialAge ? path::kRemove : path::kKept].push_back(std::move(item));
                      }
                    });
    path::SortOldestFirst(items[path::kOptional], mtimes);
  }
  return out;
}

// An item outside the thumbnail folders is refused with the invalid path error.
void Manager::DeleteItem(const path::Item& item) const { path::RemoveCacheItem(paths_, item, path::kThumbnailsDir); }

}  // namespace sundrel::thumbnail
