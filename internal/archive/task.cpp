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
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(Kind::kInternal, fmt::format("write archive: {}", std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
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
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

ArchiveCreateTask::ArchiveCreateTask(vask::logger::Logger logger, CreateArchiveParam param, ArchivePath path,
                                     vask::files::UniqueFd file, TaskTiming timing)
    : logger_(std::move(logger)), param_(std::move(param)), path_(std::move(path)), file_(std::move(file)),
      timing_(timing) {}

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
    if (!Wait(stop, reported ? timing_.report_every : timing_.retry)) return;
  }
}

std::exception_ptr ArchiveCreateTask::Run(std::stop_token stop) {
  std::stop_source tracker_stop;
  std::stop_callback link(stop, [&] { tracker_stop.request_stop(); });
  std::jthread tracker;
  if (param_.on_progress) tracker = std::jthread([this, t = tracker_stop.get_token()] { Track(t); });

  auto writer = std::make_shared<ArchiveWriter>(param_.write, logger_, timing_.speed_sample);
  {
    std::lock_guard lock(writer_mu_);
    writer_ = writer;
  }
  // A stored zip is never compressed.
  param_.write.ar->UseStore();

  std::exception_ptr result;
  try {
    FdOutput out(file_.Get());
    writer->Write(out, stop);
  } catch (...) {
    result = std::current_exception();
  }

  if (stop.stop_requested()) {
    file_.Reset();
    std::error_code ec;
    std::filesystem::remove_all(path_.DirFullPath(), ec);
    result = std::make_exception_ptr(Error(Kind::kCanceled, "context canceled"));
  } else {
    if (!result && ::fsync(file_.Get()) != 0) {
      result = std::make_exception_ptr(Error(Kind::kInternal, fmt::format("sync archive: {}", std::strerror(errno))));
    }
    if (::close(file_.Release()) != 0 && !result) {
      result = std::make_exception_ptr(Error(Kind::kInternal, fmt::format("close archive: {}", std::strerror(errno))));
    }
    // Partial bytes are never served: a failed archive has no file.
    if (result) ::unlink(path_.ArchiveFullPath().c_str());
  }
  logger_.Debugf("archive completed: {}", path_.RelativePath());
  tracker_stop.request_stop();
  return result;
}

}  // namespace sundrel::archive
