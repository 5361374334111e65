#pragma once

// The local destination manager as the task manager meets it: the overlap
// check of a task's sources with its destination, and the pre-sync hook that
// points a run at the destination folder on disk.
//
//   LocalServerManager local(log, db, registry, paths, dests, settings);
//   local.CheckLocalSrcDstOverlap(user_id, task.source_dirs, task.destination_dir);
//   hooks["local"] = local.Hook();

#include <memory>
#include <string>
#include <vector>

#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/local_destination.h"

namespace sundrel::remotebackup {

class LocalServerManager {
 public:
  LocalServerManager(vask::logger::Logger log, vask::database::Executor& db, const drives::Drives& registry,
                     const zdpath::ServicePaths& paths, std::shared_ptr<const LocalDestinations> dests,
                     LocalRunSettings settings, DataPathFn data_path = nullptr);

  // The destination's resolution errors, "get user: ...", the source
  // resolution errors, or "...: source \"<dir>\" overlaps with destination"
  // (source and destination paths overlap).
  void CheckLocalSrcDstOverlap(const model::Uuid& user_id, const std::vector<std::string>& source_dirs,
                               const std::string& destination) const;
  // A source folder ("/personal/<id>/...", "/shared/...", "/mydrive/...")
  // as its folder on disk for the user.
  std::string ResolveSrcFullPath(const std::string& user_name, const std::string& source_dir) const;
  // The hook of the "local" type: the run writes into its destination folder
  // on disk, and nowhere else in the drive's data folder's mount.
  ExecuteHook Hook() const;
  const LocalDestinations& Destinations() const { return *dests_; }

 private:
  vask::logger::Logger log_;
  vask::database::Executor& db_;
  const drives::Drives& registry_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<const LocalDestinations> dests_;
  LocalRunSettings settings_;
  DataPathFn data_path_;
};

}  // namespace sundrel::remotebackup
