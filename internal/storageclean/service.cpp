/*
 * Prunes rotated logs in one folder: StorageClean logs and rethrows around CleanRotatedLogs, which
 * lists the folder, groups matching names by base, and unlinks the oldest of each group beyond the
 * limit. Listing, stat and unlink share one directory descriptor, so they act on the same folder
 * even if its path is renamed meanwhile. A file that cannot be examined or removed is logged and
 * skipped.
 */
#include "internal/storageclean/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::storageclean {

namespace {

const std::regex& RotatedLogName() {
  // Group 1 is the base: "app-2024-05-01T10-00-00.123.log" gives "app", while plain "app.log" has
  // no timestamp and does not match.
  static const std::regex re(R"(^(.+)-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d+\.log(\.gz)?$)");
  return re;
}

struct RotatedFile {
  std::string name;
  std::uint64_t size = 0;
};

}  // namespace

// Clamping to 1 also matters for the later casts to size_t, where -3 would become a huge count and
// nothing would be removed.
Service::Service(vask::logger::Logger logger, std::string log_folder, int max_backups)
    : logger_(std::move(logger)), log_folder_(std::move(log_folder)), max_backups_(std::max(1, max_backups)) {}

void Service::StorageClean() const {
  logger_.Info("storage clean triggered by ncore");
  Result r;
  try {
    r = CleanRotatedLogs();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to clean rotated logs: {}", e.what());
    throw;
  }
  logger_.Infof("storage clean completed: removed {} rotated log files, freed {} bytes", r.removed, r.freed);
}

Service::Result Service::CleanRotatedLogs() const {
  Result r;
  if (log_folder_.empty()) {
    logger_.Warn("log folder not configured, skipping log cleanup");
    return r;
  }
  vask::files::UniqueFd dir(::open(log_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) throw osext::PathError("open", log_folder_, errno);
  std::map<std::string, std::vector<RotatedFile>> groups;
  for (const osext::DirEntry& e : osext::ReadDirEntries(dir.Get(), "open", log_folder_)) {
    std::smatch m;
    if (!std::regex_match(e.name, m, RotatedLogName())) continue;
    struct stat st {};
    if (::fstatat(dir.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logger_.Warnf("failed to stat {}: {}", e.name, std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    groups[m[1].str()].push_back({e.name, static_cast<std::uint64_t>(st.st_size)});
  }
  for (auto& [base, files] : groups) {
    if (files.size() <= static_cast<std::size_t>(max_backups_)) {
      logger_.Debugf("keeping all {} rotated files for {}", files.size(), base);
      continue;
    }
    // The zero-padded timestamp follows a shared base, so descending text order puts the newest
    // first; a limit of 2 then leaves indexes 0 and 1 alone.
    std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) { return a.name > b.name; });
    for (std::size_t i = static_cast<std::size_t>(max_backups_); i < files.size(); ++i) {
      if (::unlinkat(dir.Get(), files[i].name.c_str(), 0) != 0) {
        logger_.Warnf("failed to remove {}: {}", files[i].name, std::strerror(errno));
        continue;
      }
      logger_.Infof("removed rotated log: {} ({} bytes)", files[i].name, files[i].size);
      ++r.removed;
      r.freed += files[i].size;
    }
  }
  return r;
}

}  // namespace sundrel::storageclean
