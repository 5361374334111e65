#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vask/logger/logger.h"

namespace sundrel::errorlog {

// A plain text file of the items a long job failed to handle, one line per
// item, for users to download after the job. The file (and its folder) is
// created only when the first line arrives, so a run without failures leaves
// nothing behind; the file is readable by its owner only (0600). Safe for
// concurrent use.
class Logger {
 public:
  // `logger` reports a failure to create the file; absent means silence.
  explicit Logger(std::string file_path, std::optional<vask::logger::Logger> logger = std::nullopt);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats one line and adds a line break unless it already ends with one.
  // Lines after Close, or when the file could not be created, are dropped.
  // A failed write does not throw: the first one of a logger is reported on
  // standard error, and the lines that did not reach the file are counted in
  // a line "errorlog: N earlier lines could not be written" at the next write
  // that succeeds (Flush and Close write it too).
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }
  // Adds `line` as it stands (no formatting).
  void Write(std::string line);

  // Writes the buffered lines out and forces the file to storage. Throws
  // vask::errors::Error ("flush buffer: ..." or "sync file: ..."); lines that
  // could not be written are counted as lost, never written twice.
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
  // Writes `data`, after the count of lost lines when there are any; false
  // when the write failed.
  bool WriteOutLocked(std::string_view data);
  // Writes `data` as it stands; on failure counts its unwritten lines as lost
  // when they are `item_lines` and reports the logger's first failure.
  bool PutLocked(std::string_view data, bool item_lines);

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
  std::size_t lost_lines_ = 0;
  bool mid_line_ = false;  // the file ends inside a line cut short by a failure
  bool reported_ = false;
  int last_errno_ = 0;
};

}  // namespace sundrel::errorlog
