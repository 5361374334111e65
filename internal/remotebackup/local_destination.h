#pragma once

// Destinations in another drive of this console: "<drive id>/<path in the
// drive>" resolved to a folder the task's user may write into, and the check
// that a task never writes inside one of its own sources.
//
//   LocalDestinations dests(registry, locks, is_console_owner);
//   auto dst = dests.Resolve("3f2b.../backups", user_id);  // dst.full_path

#include <functional>
#include <string>
#include <string_view>

#include "internal/drives/drive.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/remotebackup/job_runner.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

// Both cleaned lexically; true when equal or when dst lies beneath src.
bool LocalPathsOverlap(std::string_view src, std::string_view dst);

struct ResolvedDestination {
  drives::Drive drive;
  std::string full_path;  // the folder on disk
  std::string data_path;  // the drive's data folder
  std::string rel;        // the folder beneath it, "" for the data folder
};

// What a run into a local destination writes through.
struct LocalRunPlan {
  std::string destination;          // the destination folder on disk
  std::string writable_root;        // the drive's data folder: the run writes nowhere else
  OverwriteRemoteParams overwrite;  // ":local", type local, no parameters
  std::vector<std::string> extra_args;
  int transfers = 0, multi_thread_streams = 0;
};
struct LocalRunSettings {
  int transfers = 0, multi_thread_streams = 0;
  gid_t drive_gid = 0;  // the group every folder of a drive carries
  std::string root_dir;  // the configured drive root ("zdc" rootDir)
};

class LocalDestinations {
 public:
  // Whether a user is the console owner (the identity directory answers;
  // throws when it cannot).
  using IsConsoleOwner = std::function<bool(const std::string& user_id)>;
  LocalDestinations(const drives::Drives& registry, const zdpath::ServicePaths& paths, DriveLockTest* locks,
                    IsConsoleOwner is_owner, DataPathFn data_path = nullptr);

  // "invalid local remote path" without a drive id or with a ".." step; the drive validation's
  // errors; "insufficient access" for another user's personal drive (even
  // for the console owner) or a drive the user may not upload into.
  ResolvedDestination Resolve(std::string_view path, const std::string& user_id) const;
  // The drives the user may use for an empty path, otherwise the folders
  // directly beneath the destination folder (opened beneath the drive's data
  // folder, no link followed; "directory not found" when it is not there);
  // a locked drive other than a USB drive is "destination drive is locked".
  std::vector<model::DirEntry> List(std::string_view path, const std::string& user_id) const;
  // Moves a folder within one drive: renameat2(RENAME_NOREPLACE) between
  // folder handles opened beneath the drive's data folder with no link
  // followed; missing parents of the destination are made the same way.
  // Across drives "invalid local remote path"; a locked drive (USB ones
  // too) "source is locked" or "destination drive is locked"; an existing
  // destination "dir already exists"; a missing source "directory not found".
  void MoveDir(std::string_view src, std::string_view dst, const std::string& user_id) const;
  // Prepares a run of the task into its destination: the folder on disk,
  // copied files owned by the operating-system account named like the
  // task's user (none on USB drives; a missing account only logged), and
  // once per task a repair of the destination folders' group, marked done
  // in the task's row unless the run was stopped meanwhile.
  LocalRunPlan PreSync(const vask::ctx::Context& ctx, vask::database::Executor& db,
                       const model::RemoteBackupTask& task, const std::string& user_name,
                       const LocalRunSettings& settings, const vask::logger::Logger& log) const;
  // "...: source \"<dir>\" overlaps with destination" (source and
  // destination paths overlap) for the first source folder, given as its
  // folder on disk, that holds the destination.
  void CheckOverlap(const std::vector<std::string>& source_full_paths, const std::vector<std::string>& source_dirs,
                    std::string_view destination, const std::string& user_id) const;

 private:
  const drives::Drives& registry_;
  const zdpath::ServicePaths& paths_;
  DriveLockTest* locks_;
  IsConsoleOwner is_owner_;
  DataPathFn data_path_;
};

}  // namespace sundrel::remotebackup
