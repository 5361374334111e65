#include "internal/subvol/task.h"

#include <sys/stat.h>

#include <utility>

#include "client/daemon.h"
#include "vask/errors/error.h"

namespace sundrel::subvol {

bool ResultChannel::Send(std::exception_ptr err) {
  std::unique_lock lock(mu_);
  if (closed_ || full_) return false;
  value_ = std::move(err);
  full_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return taken_ || closed_; });
  return taken_;
}

std::optional<std::exception_ptr> ResultChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return (full_ && !taken_) || closed_; });
  if (!full_ || taken_) return std::nullopt;
  taken_ = true;
  cv_.notify_all();
  return value_;
}

void ResultChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

SubvolDeleteTask::SubvolDeleteTask(TaskDeps deps, std::string root_path, std::string id, bool prioritized,
                                   std::shared_ptr<ResultChannel> result)
    : deps_(std::move(deps)),
      root_path_(std::move(root_path)),
      id_(std::move(id)),
      prioritized_(prioritized),
      result_(std::move(result)) {}

std::string SubvolDeleteTask::FullPath() const {
  return root_path_ + "/" + std::string(kDeletedDir) + "/" + id_;
}

void SubvolDeleteTask::Run() {
  auto now = [this] { return deps_.now ? deps_.now() : std::chrono::system_clock::now(); };
  if (deps_.reporter) deps_.reporter->Report({now(), TaskStatus::kStart});
  std::exception_ptr err = Delete();
  // The worker stays occupied until the waiting task has the outcome; a
  // failure is the waiting task's to log, never the worker's.
  if (result_) result_->Send(std::move(err));
  if (deps_.reporter) deps_.reporter->Report({now(), TaskStatus::kEnd});
}

std::exception_ptr SubvolDeleteTask::Delete() {
  const std::string full = FullPath();
  if (deps_.file_system_type == "ZFS") {
    // A dataset renamed into the folder a moment ago may still be busy.
    struct stat st {};
    const auto fresh_after = std::chrono::system_clock::now() - std::chrono::seconds(2);
    bool wait = ::lstat(full.c_str(), &st) != 0;
    if (!wait) {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      wait = mtime > fresh_after;
    }
    if (wait) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, deps_.stop, deps_.zfs_settle, [] { return false; });
    }
  }
  if (deps_.resource_release) {
    try {
      deps_.resource_release(full);
    } catch (const std::exception& e) {
      return std::make_exception_ptr(vask::errors::Error("release subvol resource", e));
    }
  }
  try {
    deps_.zdc->DriveCommitDeletion(id_, {client::WithRootPath(root_path_)});
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace sundrel::subvol
