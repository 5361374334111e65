/*
 * Collects text lines in memory and writes them to a file that is opened when the first line
 * arrives. Write has EnsureFileLocked try once to open it, then adds the line to buffer_; a full
 * buffer, Flush and Close send the data through WriteOutLocked and PutLocked to WriteAll. Methods
 * ending in Locked expect the caller to hold mu_. Failed writes leave a count and flags behind,
 * from which the next write tells of the lost lines.
 */
#include "pkg/util/errorlog/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "vask/errors/error.h"

namespace sundrel::errorlog {

namespace {

constexpr std::size_t kBufferSize = 65536;

using vask::errors::Error;
using vask::errors::Kind;

// Takes the error number as an argument, so the caller can save errno before other calls change
// it.
Error SysError(std::string_view op, const std::string& path, int err) {
  Kind kind = err == ENOENT ? Kind::kNotFound : (err == EACCES || err == EPERM) ? Kind::kForbidden : Kind::kInternal;
  return Error(kind, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates `dir` and its missing parents with `mode`, as mkdir -p does.
void MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  // A file name without a folder has an empty parent path, and there is nothing to create.
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw SysError("mkdir", dir.string(), ENOTDIR);
  }
  // Parents first, since mkdir makes one level only. The comparison ends the recursion at the
  // root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) MakeDirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST means that someone else created the folder after the stat above, which is as good as
    // creating it here.
    if (err != EEXIST) throw SysError("mkdir", dir.string(), err);
  }
}

// Writes as much of `data` as the file takes; gives the bytes written, fewer
// than the size only when a write failed (errno tells why).
std::size_t WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

}  // namespace

Logger::Logger(std::string file_path, std::optional<vask::logger::Logger> logger)
    : file_path_(std::move(file_path)), logger_(std::move(logger)) {}

Logger::~Logger() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    // A failed write was reported on standard error already.
    try {
      FlushLocked();
    } catch (...) {
    }
    ::close(fd_);
    fd_ = -1;
  }
}

void Logger::EnsureFileLocked() {
  // One attempt per logger: a failure stays in init_err_ and is not tried again, even if the
  // folder could be created later.
  std::call_once(once_, [this] {
    std::filesystem::path path(file_path_);
    try {
      MakeDirs(path.parent_path(), 0750);
    } catch (const Error& e) {
      init_err_ = fmt::format("create log directory: {}", e.what());
      return;
    }
    // Owner only, whatever the process's creation mask: the lines name the
    // users' files.
    int fd = ::open(file_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      init_err_ = fmt::format("create log file: open {}: {}", file_path_, std::strerror(errno));
      return;
    }
    fd_ = fd;
    created_ = true;
    buffer_.reserve(kBufferSize);
  });
}

void Logger::Write(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (closed_) return;
  EnsureFileLocked();
  if (init_err_) {
    if (!logged_ && logger_) {
      logger_->Errorf("errorlog: lazy init failed for {}: {}", file_path_, *init_err_);
    }
    logged_ = true;
    return;
  }
  // A buffered writer: a line that does not fit goes out with the buffer;
  // one larger than the buffer goes straight to the file.
  if (buffer_.size() + line.size() > kBufferSize) {
    if (!buffer_.empty()) {
      WriteOutLocked(buffer_);
      buffer_.clear();
    }
    if (line.size() >= kBufferSize) {
      WriteOutLocked(line);
      return;
    }
  }
  buffer_ += line;
}

bool Logger::PutLocked(std::string_view data, bool item_lines) {
  std::size_t done = WriteAll(fd_, data);
  if (done > 0) mid_line_ = data[done - 1] != '\n';
  if (done == data.size()) return true;
  // Saved at once, because the calls below may change errno.
  last_errno_ = errno;
  // Counts line breaks in the unwritten rest. A line cut after 3 bytes has its break there and so
  // counts as lost.
  if (item_lines) lost_lines_ += static_cast<std::size_t>(std::count(data.begin() + done, data.end(), '\n'));
  if (!reported_) {
    reported_ = true;
    std::fprintf(stderr, "errorlog: write %s: %s (lines not written are counted in the file)\n", file_path_.c_str(),
                 std::strerror(last_errno_));
  }
  return false;
}

bool Logger::WriteOutLocked(std::string_view data) {
  if (mid_line_ || lost_lines_ > 0) {
    std::string note = mid_line_ ? "\n" : "";
    if (lost_lines_ > 0) {
      note += fmt::format("errorlog: {} earlier line{} could not be written\n", lost_lines_, lost_lines_ == 1 ? "" : "s");
    }
    if (!PutLocked(note, false)) {
      // The data was not tried at all, so its lines join the count and the next attempt reports
      // the sum.
      lost_lines_ += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
      return false;
    }
    lost_lines_ = 0;
  }
  return PutLocked(data, true);
}

void Logger::FlushLocked() {
  // Lost lines are counted in the file even when nothing new is buffered.
  if (!buffer_.empty() || lost_lines_ > 0) {
    bool ok = WriteOutLocked(buffer_);
    // Cleared on failure too: the lines are either written or counted by now, and keeping them
    // would write some twice.
    buffer_.clear();
    if (!ok) {
      throw Error(Kind::kInternal, fmt::format("flush buffer: write {}: {}", file_path_, std::strerror(last_errno_)));
    }
  }
  if (::fsync(fd_) != 0) {
    throw Error(Kind::kInternal, fmt::format("sync file: sync {}: {}", file_path_, std::strerror(errno)));
  }
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  FlushLocked();
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  // Sets closed_ on every way out of Close, the throwing ones included.
  struct SetClosed {
    bool& closed;
    ~SetClosed() { closed = true; }
  } set_closed{closed_};
  if (fd_ < 0) return;
  try {
    FlushLocked();
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    throw Error(Kind::kInternal, fmt::format("close file: close {}: {}", file_path_, std::strerror(errno)));
  }
}

bool Logger::HasErrors() const {
  std::lock_guard lock(mu_);
  return created_;
}

}  // namespace sundrel::errorlog
