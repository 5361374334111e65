#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vask/logger/logger.h"

namespace vask::logger::rotate {

// Settings of a rotating file writer.
struct Options {
  std::string filename;  // the active log file, for example "/var/log/sundrel/http.log"
  int max_size = 0;      // MiB before the file is rotated; 0 (or less) means 100
  int max_backups = 0;   // rotated files kept, newest first; 0 keeps all
  int max_age = 0;       // days a rotated file is kept; 0 keeps them regardless of age
  // Source of the rotation time and of "now" for the age limit; the system
  // clock when empty. Tests inject their own to get distinct backup names.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A Writer over one file that is moved aside when a write would make it
// larger than the size limit. A rotated file is named after the active one:
// "http.log" becomes "http-2006-01-02T15-04-05.000.log" (UTC rotation time).
// The file is opened at the first write (folder 0755, new file 0600); a new
// file after a rotation gets the old file's permissions and owner. Writes are
// serialised. Failures throw vask::errors::Error.
class RotatingFileWriter : public vask::logger::Writer {
 public:
  explicit RotatingFileWriter(Options options);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends the bytes, rotating first when they would not fit. A single write
  // larger than the limit is refused and nothing is written.
  void Write(std::string_view bytes) override;
  // Moves the current file aside now and starts a new one.
  void Rotate();
  // Closes the file; the next write opens it again.
  void Close();

  const std::string& Filename() const { return options_.filename; }
  std::int64_t MaxBytes() const;

 private:
  std::chrono::system_clock::time_point Now() const;
  void OpenExistingOrNew(std::size_t write_len);
  void OpenNew();
  void CloseFile();
  void RemoveOldBackups();
  std::string BackupName(std::chrono::system_clock::time_point t) const;

  Options options_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The backup file name for `filename` rotated at `t` (UTC, millisecond digits).
std::string BackupFileName(std::string_view filename, std::chrono::system_clock::time_point t);

// A text logger writing to a size-rotated file: the level from its
// configuration name (unknown: panic only), LogFormatter, and for the levels
// "debug" and "trace" every line also to standard output, before the file.
// No hooks; a Container adds them.
vask::logger::Logger NewLogger(std::string_view level, std::string file_path, int max_size, int max_backups,
                               int max_age);

}  // namespace vask::logger::rotate
