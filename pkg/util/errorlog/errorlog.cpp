#include "pkg/util/errorlog/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "vask/errors/error.h"

namespace sundrel::errorlog {

namespace {

constexpr std::size_t kBufferSize = 65536;

using vask::errors::Error;
using vask::errors::Kind;

// Creates `dir` and its missing parents with `mode`, as mkdir -p does.
void MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + dir.string());
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) MakeDirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
  }
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Logger::Logger(std::string file_path, std::optional<vask::logger::Logger> logger)
    : file_path_(std::move(file_path)), logger_(std::move(logger)) {}

Logger::~Logger() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    // Nobody can see an error here; keep what was logged.
    try {
      FlushLocked();
    } catch (...) {
    }
    ::close(fd_);
    fd_ = -1;
  }
}

void Logger::EnsureFileLocked() {
  std::call_once(once_, [this] {
    std::filesystem::path path(file_path_);
    try {
      MakeDirs(path.parent_path(), 0750);
    } catch (const std::system_error& e) {
      init_err_ = fmt::format("create log directory: {}", e.what());
      return;
    }
    int fd = ::open(file_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
      WriteAll(fd_, buffer_.data(), buffer_.size());
      buffer_.clear();
    }
    if (line.size() >= kBufferSize) {
      WriteAll(fd_, line.data(), line.size());
      return;
    }
  }
  buffer_ += line;
}

void Logger::FlushLocked() {
  if (!buffer_.empty()) {
    if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
      throw Error(Kind::kInternal, fmt::format("flush buffer: write {}: {}", file_path_, std::strerror(errno)));
    }
    buffer_.clear();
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
