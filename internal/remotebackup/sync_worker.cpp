/*
 * Carries runs from their callers to a fixed set of threads and back. Sync checks the destination,
 * builds a Request on its own stack, queues a pointer to it and blocks; a thread in Work takes it,
 * runs its jobs in order and signals the end. The queue and the flags of a request are guarded by
 * mu_, and cv_ serves both directions, hence notify_all throughout. Start must come before a Sync
 * can progress, and Stop releases callers whose request is still queued.
 */
#include "internal/remotebackup/sync_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

// Everything before the last "/", or "." when there is none.
std::string SlashParent(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" gives "/", since cutting at the slash would leave an empty string.
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Joins with exactly one slash between the parts: "a/" and "/b" give "a/b". An empty part adds no
// slash, and the other is returned unchanged.
std::string SlashJoin(std::string a, std::string_view b) {
  if (b.empty()) return a;
  if (a.empty()) return std::string(b);
  while (!a.empty() && a.back() == '/') a.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  return a + "/" + std::string(b);
}

// Trailing slashes are dropped first, so "2024/Q1/" gives "Q1" and not an empty name.
std::string LastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Only the first colon splits, so later ones stay in the path: "r:a:b" gives "r" and "a:b".
std::pair<std::string, std::string> ParseDestinationFs(std::string_view dst_fs) {
  const auto colon = dst_fs.find(':');
  if (colon == std::string_view::npos) throw errs::Error(errs::Kind::kInvalid, "invalid dstFs");
  return {std::string(dst_fs.substr(0, colon)), std::string(dst_fs.substr(colon + 1))};
}

std::vector<SyncEntry> SyncRunEntries(const SyncParameters& p) {
  const std::string remote =
      p.overwrite_remote && !p.overwrite_remote->name.empty() ? p.overwrite_remote->name : p.remote_name;
  std::vector<SyncEntry> out;
  for (std::size_t i = 0; i < p.sources.size(); ++i) {
    if (!p.sources[i]) {
      // An empty entry holds the place of an unresolved source, because entries, source paths and
      // reports are matched by index.
      out.push_back({});
      continue;
    }
    std::string dst = SlashJoin(p.destination, i < p.src_drive_names.size() ? p.src_drive_names[i] : "");
    // Only the last folder name is kept: remote "task-1", destination "backup", drive "team" and
    // resource path "2024/Q1" give "task-1:backup/team/Q1". A drive's root folder ends at
    // "task-1:backup/team".
    if (!p.sources[i]->resource_path.empty()) dst = SlashJoin(dst, LastElement(p.sources[i]->resource_path));
    out.push_back({p.sources[i]->full_path, fmt::format("{}:{}", remote, dst)});
  }
  return out;
}

// The parameters are moved from, so parallel_ and runner_ read the members s_ and logger_ instead.
// Those must stay declared ahead of them in the class, as members are initialized in declaration
// order.
SyncTaskWorker::SyncTaskWorker(vask::logger::Logger logger, std::shared_ptr<rclone::RcloneClient> rc,
                               SyncTaskWorkerSettings settings, DriveLockTest* locks,
                               JobRunner::DriveLocked source_locked, IsUSBPath is_usb)
    : logger_(std::move(logger)),
      rc_(std::move(rc)),
      s_(std::move(settings)),
      parallel_(std::max(1, s_.parallel_tasks)),
      locks_(locks),
      is_usb_(std::move(is_usb)),
      runner_(logger_,
              {s_.rclone_executable, s_.rclone_config_file, s_.rclone_kill_delay, s_.stats_interval,
               s_.export_log_dir},
              std::move(source_locked)) {
  if (!is_usb_) throw errs::Internal("the sync task worker needs a USB path test");
}

SyncTaskWorker::~SyncTaskWorker() { Stop(); }

void SyncTaskWorker::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  std::error_code ec;
  std::filesystem::create_directories(s_.export_log_dir, ec);
  // The mode is set explicitly because the umask affects new folders and an existing one keeps its
  // old mode. A failure here is only logged, and the threads start anyway.
  if (!ec) ec = std::error_code(::chmod(s_.export_log_dir.c_str(), 0750) == 0 ? 0 : errno, std::generic_category());
  if (ec) logger_.Errorf("failed to create remote backup logs directory: {}", ec.message());
  for (int i = 0; i < parallel_; ++i) tasks_.emplace_back([this] { Work(); });
}

void SyncTaskWorker::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    started_ = true;  // a stopped worker is not started again
    stop_.request_stop();
  }
  cv_.notify_all();
  // Joining happens without mu_, which the threads need to leave their wait and to report a
  // finished run; holding it here would deadlock.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

void SyncTaskWorker::Work() {
  // This context ends with Stop, so a job can watch the worker as well as its own run's context.
  const vask::ctx::Context worker = vask::ctx::Context().WithStopToken(stop_.get_token());
  while (true) {
    Request* r = nullptr;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      // Stop wins over a filled queue: requests left there are withdrawn by their own Sync calls.
      if (stopped_) return;
      r = queue_.front();
      queue_.pop_front();
      r->taken = true;
    }
    cv_.notify_all();
    for (std::size_t i = 0; i < r->job.entries.size(); ++i) runner_.Run(worker, r->job, i);
    {
      std::lock_guard lk(mu_);
      // Set after the last job has returned, this flag means the run is finished. Sync may then
      // destroy the request, so r must not be touched once the lock is released.
      r->running = true;
    }
    cv_.notify_all();
  }
}

void SyncTaskWorker::CheckDestinationLocal(const std::string& destination) const {
  if (destination.empty()) throw ErrDstNotFound();
  // The parent is checked, not the destination itself, which may not exist yet. Since lstat does
  // not follow links, a parent that is a symbolic link is refused as not being a folder.
  const std::string parent = std::filesystem::path(destination).parent_path().string();
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) throw ErrDstNotFound();
    throw errs::Error(errs::Kind::kInternal, fmt::format("lstat {}: {}", parent, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw ErrDstNotDir();
  bool usb = false;
  try {
    usb = is_usb_(destination);
  } catch (const std::exception& e) {
    throw errs::Error("parse destination drive path", e);
  }
  // USB drives skip the lock test, as does a worker built without one.
  if (!usb && locks_ != nullptr && locks_->IsResourceDriveLocked(parent)) throw ErrDstDriveLocked();
}

// A null client is ignored, leaving that type on rc_. The map has no lock of its own, while
// CheckDestination reads it on the callers' threads.
void SyncTaskWorker::UseClientFor(const std::string& remote_type, std::shared_ptr<rclone::RcloneClient> rc) {
  if (rc) typed_rc_[remote_type] = std::move(rc);
}

void SyncTaskWorker::CheckDestination(const vask::ctx::Context& ctx, const std::string& remote_name,
                                      const std::string& destination, const std::string& remote_type) const {
  const auto limited = ctx.WithTimeout(s_.connection_timeout);
  const std::string parent = SlashParent(destination);
  const auto typed = typed_rc_.find(remote_type);
  rclone::RcloneClient& rc = typed != typed_rc_.end() ? *typed->second : *rc_;
  std::optional<rclone::DirEntry> entry;
  try {
    entry = rc.Stat(limited, remote_name + ":", parent);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  if (entry && !entry->is_dir) throw ErrDstNotDir();
  // A missing parent is accepted only at the top level: for "a/b" the parent "a" may be absent,
  // but for "a/b/c" the parent "a/b" must exist.
  if (!entry && SlashParent(parent) != ".") throw ErrDstNotFound();
}

SyncOutcome SyncTaskWorker::Sync(const vask::ctx::Context& ctx, const Emit& emit, const SyncParameters& p) {
  const auto send = [&](SyncEventType type, std::optional<errs::Error> err = std::nullopt) {
    if (!emit) return;
    SyncEvent ev;
    ev.type = type;
    ev.err = std::move(err);
    emit(ev);
  };
  SyncOutcome out;
  const std::string& type = p.task.remote.type;
  try {
    // These three types get no check beforehand and go straight to the queue.
    if (type == "b2" || type == "s3" || type == "wasabi") {
    } else if (type == "local") {
      try {
        CheckDestinationLocal(p.destination);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("check destination for local {}", p.destination), e);
      }
    } else {
      try {
        CheckDestination(ctx, p.remote_name, p.destination, type);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("check destination {}", p.destination), e);
      }
    }
  } catch (const errs::Error& e) {
    out.err = std::make_shared<errs::Error>(e);
    send(SyncEventType::kError, e);
    return out;
  }

  Request r;
  r.job.task_id = p.task.basic.id;
  r.job.remote_type = type;
  r.job.task_run_id = p.task_run.run.basic.id;
  r.job.ctx = ctx;
  r.job.entries = SyncRunEntries(p);
  for (const auto& s : p.sources) r.job.source_paths.push_back(s ? s->full_path : "");
  r.job.transfers = p.transfers;
  r.job.multi_thread_streams = p.multi_thread_streams;
  r.job.keep_data = p.keep_data;
  r.job.extra_args = p.extra_args;
  r.job.overwrite_remote = p.overwrite_remote;
  r.job.writable_root = p.writable_root;
  r.job.emit = emit;
  // The reports are sized before the request is queued, so each job has its slot when a thread
  // takes the run.
  r.job.reports.resize(r.job.entries.size());
  {
    std::unique_lock lk(mu_);
    if (!stopped_) {
      queue_.push_back(&r);
      cv_.notify_all();
      cv_.wait(lk, [&] { return r.taken || stopped_; });
      // The queue holds a pointer into this stack frame, so an untaken request must be removed
      // before returning. Both sides change taken and the queue under mu_, so a request is either
      // taken or withdrawn, not both.
      if (!r.taken) std::erase(queue_, &r);
    }
  }
  if (!r.taken) {
    // The worker stopped before any task took the run: it will not start.
    out.reports = std::move(r.job.reports);
    out.err = std::make_shared<errs::Error>(ErrTaskStopped());
    send(SyncEventType::kError, *out.err);
    return out;
  }
  send(SyncEventType::kSyncing);
  {
    std::unique_lock lk(mu_);
    // Stop does not end this wait: a taken request is still in use by its thread, and r has to
    // outlive that.
    cv_.wait(lk, [&] { return r.running; });
  }
  out.reports = std::move(r.job.reports);
  std::vector<errs::Error> all;
  for (const auto& rep : out.reports) {
    if (rep.general_err) all.push_back(*rep.general_err);
    all.insert(all.end(), rep.rclone_errs.begin(), rep.rclone_errs.end());
    all.insert(all.end(), rep.skip_errs.begin(), rep.skip_errs.end());
  }
  // A run without any source also ends here, as a success.
  if (all.empty()) {
    send(SyncEventType::kSuccess);
    return out;
  }
  if (all.size() == 1) {
    out.err = std::make_shared<errs::Error>(all.front());
  } else {
    out.err = std::make_shared<model::CombinedError>(std::move(all));
  }
  // The event stores a plain Error by value, so a CombinedError is cut down to its base part
  // there; out.err keeps the whole.
  send(SyncEventType::kError, *out.err);
  return out;
}

std::string SyncTaskWorker::LogFileFullPath(const model::Uuid& task_run_id, const std::string& name) const {
  return (std::filesystem::path(s_.export_log_dir) / task_run_id.String() / name).string();
}

vask::files::UniqueFd SyncTaskWorker::OpenLogFile(const model::Uuid& task_run_id, const std::string& name) const {
  static const std::regex kName("^[0-9]+\\.log$");
  // The whole name must match: "12.log" passes, while "a.log" or "../1.log" is refused before any
  // file is opened.
  if (!std::regex_match(name, kName)) throw ErrErrorListNotFound();
  // Reads errno, so it has to be called directly after the failed call. ELOOP and ENOTDIR are what
  // O_NOFOLLOW and O_DIRECTORY yield for links and non-folders, and they count as not found.
  const auto fail = [&](std::string_view what) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) throw ErrErrorListNotFound();
    throw errs::Error(errs::Kind::kInternal, fmt::format("{} {}: {}", what, LogFileFullPath(task_run_id, name),
                                                         std::strerror(errno)));
  };
  vask::files::UniqueFd logs(::open(s_.export_log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!logs) fail("open");
  // Each step opens relative to the folder already held, so O_NOFOLLOW covers the run folder and
  // the file separately; on one joined path it would cover only the last element.
  vask::files::UniqueFd run(
      ::openat(logs.Get(), task_run_id.String().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run) fail("open");
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  vask::files::UniqueFd f(::openat(run.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f) fail("open");
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) fail("stat");
  // The type is read from the open descriptor, so it describes the very file that is returned.
  if (!S_ISREG(st.st_mode)) throw ErrErrorListNotFound();
  return f;
}

}  // namespace sundrel::remotebackup
