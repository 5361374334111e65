/*
 * Runs one archive job from an open staged file to a published archive. Run hands the file to an
 * ArchiveWriter and then takes one of two ends: a stop removes the whole archive directory,
 * anything else goes through sync, close, publish and folder sync, with the name removed if a step
 * failed. Meanwhile an optional second thread in Track polls CurrentProgress and feeds the
 * requester's callback. Both threads use writer_ under writer_mu_, and the tracker is joined
 * before Run returns.
 */
#include "internal/archive/task.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/archive/errors.h"
#include "vask/errors/error.h"

namespace sundrel::archive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    if (vask::files::WriteAll(fd_, bytes) != bytes.size()) {
      throw Error(Kind::kInternal, fmt::format("write archive: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

// Sleeps `d` unless `stop` ends first; false when it did.
bool Wait(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so a spurious wake-up goes back to sleep and just the timeout
  // or the stop ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

ArchiveCreateTask::ArchiveCreateTask(vask::logger::Logger logger, CreateArchiveParam param, ArchivePath path,
                                     vask::files::UniqueFd dir, std::unique_ptr<jobs::StagedFile> file,
                                     TaskTiming timing)
    : logger_(std::move(logger)), param_(std::move(param)), path_(std::move(path)), dir_(std::move(dir)),
      file_(std::move(file)), timing_(timing) {}

Progress ArchiveCreateTask::CurrentProgress() {
  std::shared_ptr<ArchiveWriter> writer;
  {
    std::lock_guard lock(writer_mu_);
    writer = writer_;
  }
  if (!writer) throw Error(Kind::kUnavailable, "not yet start");
  return writer->GetProgress();
}

void ArchiveCreateTask::Track(std::stop_token stop) {
  if (!Wait(stop, timing_.first_report)) return;
  bool reported = false;
  for (;;) {
    try {
      Progress p = CurrentProgress();
      param_.on_progress(param_.id, p);
      reported = true;
    } catch (const Error& e) {
      if (e.code() != kErrSpeedValueNotReady) {
        logger_.Warnf("unexpected progress error for archive ({}/{}): {}", param_.id.String(), param_.write.name, e.what());
        return;
      }
      logger_.Debug("value not ready");
    } catch (const std::exception& e) {
      logger_.Warnf("unexpected progress error for archive ({}/{}): {}", param_.id.String(), param_.write.name, e.what());
      return;
    }
    // With the default timing the tries come at 5, 6 and 7 seconds until one succeeds; after a
    // success at 7 the next is at 9.
    if (!Wait(stop, reported ? timing_.report_every : timing_.retry)) return;
  }
}

std::exception_ptr ArchiveCreateTask::Run(std::stop_token stop) {
  std::stop_source tracker_stop;
  std::stop_callback link(stop, [&] { tracker_stop.request_stop(); });
  std::jthread tracker;
  if (param_.on_progress) tracker = std::jthread([this, t = tracker_stop.get_token()] { Track(t); });

  // The writer gets a copy of the parameters, but the format writer in it is a shared pointer, so
  // UseStore below still reaches it.
  auto writer = std::make_shared<ArchiveWriter>(param_.write, logger_, timing_.speed_sample);
  {
    std::lock_guard lock(writer_mu_);
    writer_ = writer;
  }
  // A stored zip is never compressed.
  param_.write.ar->UseStore();

  std::exception_ptr result;
  try {
    FdOutput out(file_->Fd());
    writer->Write(out, stop);
  } catch (...) {
    result = std::current_exception();
  }

  auto failure = [](const char* what, int err) {
    return std::make_exception_ptr(Error(Kind::kInternal, fmt::format("{}: {}", what, std::strerror(err))));
  };
  // A stop that arrives after the last byte was written still cancels the task, and it replaces an
  // earlier write error.
  if (stop.stop_requested()) {
    file_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_.DirFullPath(), ec);
    result = std::make_exception_ptr(Error(Kind::kCanceled, "context canceled"));
  } else {
    if (int err = result ? 0 : file_->Sync(); err != 0) result = failure("sync archive", err);
    if (int err = file_->Close(); err != 0 && !result) result = failure("close archive", err);
    if (int err = result ? 0 : file_->Publish(path_.name); err != 0) result = failure("name archive", err);
    if (int err = result ? 0 : file_->SyncFolder(); err != 0) result = failure("sync archive folder", err);
    // Partial bytes are never served: a failed archive has no file.
    file_.reset();
    // The folder sync can fail after Publish has given the name, so the name is taken back here.
    if (result) ::unlinkat(dir_.Get(), path_.name.c_str(), 0);
  }
  logger_.Debugf("archive completed: {}", path_.RelativePath());
  // Track watches this source and not the jthread's own token, so without this call the join at
  // return could wait on a tracker that keeps reporting.
  tracker_stop.request_stop();
  return result;
}

}  // namespace sundrel::archive
