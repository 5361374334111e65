#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vask/logger/logger.h"

namespace sundrel::errorlog {

// A plain text file of the items a long job failed to handle, one line per
// item, for users to download after the job. The file (and its folder) is
// created only when the first line arrives, so a run without failures leaves
// nothing behind. Safe for concurrent use.
class Logger {
 public:
  // `logger` reports a failure to create the file; absent means silence.
  explicit Logger(std::string file_path, std::optional<vask::logger::Logger> logger = std::nullopt);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats one line and adds a line break unless it already ends with one.
  // Lines after Close, or when the file could not be created, are dropped;
  // write errors are ignored.
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }
  // Adds `line` as it stands (no formatting).
  void Write(std::string line);

  // Writes the buffered lines out and forces the file to storage. Throws
  // vask::errors::Error ("flush buffer: ..." or "sync file: ...").
  void Flush();
  // Flushes and closes the file; later lines are dropped. Throws on a
  // failed flush, sync or close. Without a file it does nothing.
  void Close();
  // True once the file was created; stays true after Close.
  bool HasErrors() const;
  const std::string& FilePath() const { return file_path_; }

 private:
  void EnsureFileLocked();
  void FlushLocked();

  std::string file_path_;
  std::optional<vask::logger::Logger> logger_;
  std::once_flag once_;
  std::optional<std::string> init_err_;
  bool logged_ = false;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool created_ = false;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace sundrel::errorlog
