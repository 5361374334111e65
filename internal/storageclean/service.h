#pragma once

#include <cstdint>
#include <string>

#include "vask/logger/logger.h"

namespace sundrel::storageclean {

// Frees space when the console core asks for it: removes the older rotated
// copies of the program's log files ("<base>-YYYY-MM-DDTHH-MM-SS.<digits>.log"
// with an optional ".gz"), keeping the newest `max_backups` of each base name.
// Live log files and folders are never touched.
class Service {
 public:
  // `max_backups` below 1 counts as 1; an empty folder disables the cleaning.
  Service(vask::logger::Logger logger, std::string log_folder, int max_backups);

  // Fails only when the log folder cannot be read.
  void StorageClean() const;

  struct Result {
    int removed = 0;
    std::uint64_t freed = 0;
  };
  Result CleanRotatedLogs() const;

 private:
  vask::logger::Logger logger_;
  std::string log_folder_;
  int max_backups_;
};

}  // namespace sundrel::storageclean
