/*
 * Runs one deduplication estimate as a child process and records its outcome in the database.
 * Execute works on a worker thread: it derives the dataset name, spawns zdb through sudo, drains
 * both pipes, reaps the child, parses the report and passes the final state to Finish. Cancel
 * comes from another thread, kills the process group and waits for Execute to end. The two meet
 * through the mutex, which guards the process id and the executing flag, and through a stop source
 * that also covers a task whose process hasn't started yet.
 */
#include "internal/deduplication/zfs/task.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/deduplication/zfs/errors.h"
#include "internal/deduplication/zfs/parser.h"
#include "pkg/osext/run.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::deduplication::zfs {

namespace {

// Most bytes of the simulation's report kept; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 16u << 20;

vask::errors::Error TaskError(std::string text) {
  return vask::errors::Error(vask::errors::Kind::kInternal, std::move(text));
}

vask::errors::Error Cancelled() {
  return vask::errors::Error(vask::errors::Kind::kCanceled, std::string(kErrTaskCancelled),
                             std::string(kErrTaskCancelled));
}

// Goes on reading past the limit, because a child facing a full pipe would block and never exit. A
// read error other than an interruption ends the loop with what has been read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out.size() < kMaxOutput) out.append(buf, std::min<std::size_t>(n, kMaxOutput - out.size()));
  }
  return out;
}

}  // namespace

// Maps a drive's path below the service path to a dataset, encoding each component by itself:
// "Media" in pool P gives "P/.sundrel/TWVkaWE". If the service path is not a prefix, the full path
// is encoded.
std::string GetDatasetName(const std::string& pool_id, const zdpath::DrivePath* drive_path) {
  if (pool_id.empty()) throw vask::errors::Invalid("pool id is empty");
  if (drive_path == nullptr) throw vask::errors::Invalid("drive path is nil");
  std::string dataset = pool_id + "/.sundrel";
  const std::string full = drive_path->String();
  std::string_view rel = full;
  if (const auto& srv = drive_path->ServicePath(); srv && rel.starts_with(srv->String())) {
    rel.remove_prefix(srv->String().size());
  }
  for (auto part : vask::strings::Split(rel, '/')) {
    // The slash left in front after removing the prefix yields an empty part.
    if (part.empty()) continue;
    // The URL-safe alphabet has no '/', which would split the component in two, and the padding
    // goes because ZFS doesn't allow '=' in dataset names.
    auto encoded = vask::encoding::Base64Encode(part, vask::encoding::Base64Alphabet::kURLSafe);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    dataset += "/" + encoded;
  }
  return dataset;
}

Task::Task(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string id, std::string pool_id,
           std::string drive_id, zdpath::DrivePathPtr drive_path, OnUpdated on_updated)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      id_(std::move(id)),
      pool_id_(std::move(pool_id)),
      drive_id_(std::move(drive_id)),
      drive_path_(std::move(drive_path)),
      on_updated_(std::move(on_updated)) {}

// The caller holds mu_. A negative id addresses the whole process group; the check matters because
// an id of 0 would signal this program's own group.
void Task::KillGroupLocked() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Ends normally only on success; otherwise it throws after Finish has stored the failed or
// cancelled status.
void Task::Execute(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    executing_ = true;
  }
  // Clears the flag on every way out, exceptions included. Being declared first it is destroyed
  // last, after the stop callbacks. Notifying under the lock keeps Cancel from returning, and the
  // task from being destroyed, while notify_all still runs.
  struct Done {
    Task* t;
    ~Done() {
      std::lock_guard lock(t->mu_);
      t->executing_ = false;
      t->done_.notify_all();
    }
  } done{this};

  std::string dataset;
  try {
    dataset = GetDatasetName(pool_id_, drive_path_.get());
  } catch (const std::exception& e) {
    Finish(kStatusFailed, false, 0, 0);
    throw TaskError(fmt::format("get dataset name failed: {}", e.what()));
  }
  logger_.Debugf("run deduplication ratio estimation task: {}, dataset name: {}", id_, dataset);

  // The worker's stop (the manager closing) and Cancel both end the command.
  auto kill = [this] {
    std::lock_guard lock(mu_);
    KillGroupLocked();
  };
  // A stop requested earlier runs the callback right here, so mu_ must not be held. No process id
  // is set yet, so it does nothing then, and the check before the spawn catches that case.
  std::stop_callback on_stop(stop, kill);
  std::stop_callback on_cancel(cancel_.get_token(), kill);

  const std::vector<std::string> argv = {"sudo", "zdb", "-S", dataset, "--progress"};
  osext::Spawned child;
  bool stopped = false;
  {
    // Started under the lock: a stop either comes before (nothing starts)
    // or finds the process id set.
    std::lock_guard lock(mu_);
    stopped = stop.stop_requested() || cancel_.stop_requested();
    if (!stopped) {
      child = osext::Spawn(argv, osext::StderrMode::kSeparate);
      if (child.start_error == 0) pid_ = child.pid;
    }
  }
  // Handled outside the lock, since Finish writes to the database and calls back.
  if (stopped) {
    Finish(kStatusCancelled, false, 0, 0);
    throw Cancelled();
  }
  if (child.start_error != 0) {
    Finish(kStatusFailed, false, 0, 0);
    throw TaskError(fmt::format("start zdb command failed: exec sudo: {}", std::strerror(child.start_error)));
  }
  // The first update of a started task, with no progress read yet.
  if (on_updated_) on_updated_(id_);

  // Both pipes must be drained at the same time, or a child blocked on a full stderr would never
  // close stdout. The callback runs on this thread too, but not alongside Finish, which comes
  // after the join.
  std::thread progress_reader([this, fd = child.err] {
    ReadProgress(
        fd,
        [this](unsigned p) {
          // Stored before the callback, so a listener that looks up the progress finds the new
          // value.
          progress_.store(p);
          if (on_updated_) on_updated_(id_);
        },
        logger_);
  });
  const std::string output = ReadAll(child.out);
  ::close(child.out);

  // Wait without reaping, forget the id under the lock, then reap: while
  // the id is set the process (a zombie at worst) still holds it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    pid_ = 0;
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The reader must be done before its descriptor is closed, or it could read from a reused
  // number.
  progress_reader.join();
  ::close(child.err);

  // Death by a signal counts as cancellation, whoever sent it.
  if (WIFSIGNALED(status)) {
    Finish(kStatusCancelled, false, 0, 0);
    throw Cancelled();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Finish(kStatusFailed, false, 0, 0);
    throw TaskError(fmt::format("wait zdb command failed: exit status {}, output: {}",
                                WIFEXITED(status) ? WEXITSTATUS(status) : -1, output));
  }

  ZdbResult result;
  try {
    result = ParseZdbOutput(output);
  } catch (const std::exception& e) {
    // A report without a ratio is no estimate: the task fails rather than
    // reporting a ratio of 1.
    logger_.Warnf("parse zdb output failed: {}", e.what());
    Finish(kStatusFailed, false, 0, 0);
    throw TaskError(fmt::format("parse zdb output failed: {}", e.what()));
  }
  // Set before Finish so that the last update shows 100.
  progress_.store(100);
  const auto referenced = static_cast<std::int64_t>(result.referenced_lsize);
  const auto allocated = static_cast<std::int64_t>(result.allocated_lsize);
  // With 1G referenced and 800M allocated this is 224M; a smaller referenced size gives 0, not a
  // negative number.
  const std::int64_t savings = referenced > allocated ? referenced - allocated : 0;
  logger_.Debugf("task id: {}, dedup ratio: {:f}, estimated savings: {}", id_, result.dedup, savings);
  Finish(kStatusSucceeded, true, savings, result.dedup);
}

// Placeholders are numbered by the argument count after each append. A success with savings and
// ratio uses $1 for the status, $2 and $3 for the figures and $4 for the id; a failure has only
// the status and the id as $2. Values of 0 leave their columns untouched.
void Task::Finish(std::string_view status, bool finished, std::int64_t savings, double ratio) {
  if (status != kStatusCancelled && status != kStatusSucceeded && status != kStatusFailed) {
    logger_.Errorf("update task when finished failed: invalid status: {}", status);
    return;
  }
  try {
    std::string sql = "UPDATE zfs_deduplication_ratio_estimations SET status = $1, updated_at = now()";
    std::vector<vask::database::Value> args = {std::string(status)};
    if (finished) sql += ", finished_at = now()";
    if (savings > 0) {
      args.emplace_back(savings);
      sql += fmt::format(", estimated_savings = ${}", args.size());
    }
    if (ratio > 0) {
      args.emplace_back(ratio);
      sql += fmt::format(", deduplication_ratio = ${}", args.size());
    }
    args.emplace_back(id_);
    sql += fmt::format(" WHERE id = ${}", args.size());
    db_->Exec(sql, args);
  } catch (const std::exception& e) {
    // A database error is logged and not thrown, so the update below is still sent.
    logger_.Warnf("update task when finished failed: update db failed: {}", e.what());
  }
  if (on_updated_) on_updated_(id_);
}

// Must not be called from the update callback: that runs on threads Execute depends on, and the
// wait would never end. For a task not yet executing it returns at once, and a later Execute sees
// the stop and ends as cancelled.
void Task::Cancel() {
  logger_.Debugf("cancelling task: {}", id_);
  {
    // Under the lock the id cannot be forgotten and reaped meanwhile.
    std::lock_guard lock(mu_);
    if (pid_ > 0) {
      // Goes through sudo because the command runs with its rights, which this process may lack.
      const std::vector<std::string> argv = {"sudo", "pkill", "-9", "-g", std::to_string(pid_)};
      osext::RunOptions options;
      options.stderr_mode = osext::StderrMode::kMerge;
      // Bounds how long mu_ is held here.
      options.timeout = std::chrono::seconds(30);
      const auto r = osext::Run(argv, options);
      if (!r.Succeeded()) {
        logger_.Warnf("kill process cmd: {} failed: {}, output: {}", vask::strings::Join(argv, " "), r.Failure(argv),
                      r.out);
      }
    }
  }
  // Runs the kill callback on this thread, and that takes mu_, so the lock has to be released
  // first.
  cancel_.request_stop();
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return !executing_; });
}

}  // namespace sundrel::deduplication::zfs
