#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "orvane/pkg/backup/errors.h"
#include "vask/errors/error.h"

namespace orvane::backup {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void Update(int percentage) = 0;
};

struct BackupOption {
  bool with_full_data = false;
  std::string dir;
  std::chrono::system_clock::time_point timestamp;
};

struct RestoreOption {
  std::string dir;
  ProgressReporter* progress = nullptr;
};

// What the program registers to export and import its data.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Backup(const BackupOption& option) = 0;
  virtual void PostRestore(const RestoreOption& option) = 0;
  virtual void Restore(const RestoreOption& option) = 0;
  // Before a restore starts: throws vask::errors::Error of kind invalid
  // when the folder cannot be restored from at all (not there, not a
  // folder), so that the restore is refused without changing anything.
  virtual void CheckRestoreDir(const std::string& dir) { (void)dir; }
};

}  // namespace orvane::backup
