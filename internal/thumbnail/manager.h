#pragma once

// The thumbnail cache of the drives. A thumbnail lives in the pool's
// thumbnail cache under the file's path plus ".thumb.jpg" and is current
// while its modification time equals the file's. Missing or outdated ones
// are made by a bounded queue of workers, one task per thumbnail; work of
// a drive runs in that drive's group, which a system operation (a drive's
// deletion, its encryption) cancels and locks.
//
//   thumbnail::Manager thumbs(console.service_paths, log, {.size = 310, .queue_size = 100, .workers = 2}, gen);
//   thumbs.Get(ctx, file, {[] { /* announce it */ }});

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/groupctx/groupctx.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::thumbnail {

struct Options {
  int size = 310;        // the thumbnail fits size x 2*size
  int queue_size = 100;  // tasks waiting or running
  int workers = 2;
};

// Writes the thumbnail of the file at `src` (a path a child process can
// open) to `dst`; the generator of pkg/thumbnail in the program.
using GenFn = std::function<void(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, int size)>;
using Hook = std::function<void()>;

class Manager {
 public:
  // `paths` (the pools' service folders) must outlive the manager.
  Manager(const zdpath::ServicePaths& paths, vask::logger::Logger log, Options options, GenFn gen);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Nothing when the thumbnail is current; otherwise makes it and runs the
  // hooks after. Refusals carry the codes of errors.h; a missing file is its
  // open error.
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file, const std::vector<Hook>& hooks);
  // After the file moved from src to dst: moves its current thumbnail (or a
  // folder's thumbnails) along, or makes one for dst; the hooks run after.
  void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
            const std::vector<Hook>& hooks);
  // Removes the item's thumbnail (a folder's: all below it); a missing one
  // is a not-exist error (code "ENOENT").
  void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file);

  // Cancels the drive's running work and refuses new work ("blocked by
  // system operation: <reason>") until unlocked.
  void CancelAndLockProcessingByDrive(const zdpath::DrivePath& drive, const std::string& reason);
  void UnlockProcessingByDrive(const zdpath::DrivePath& drive);

  // The house keeper "thumbnail": per pool, thumbnails whose file is gone
  // and left-over partial files to remove, the others removable oldest
  // first.
  std::map<std::string, path::ItemMap> List(const std::vector<std::string>& pool_ids) const;
  void DeleteItem(const path::Item& item) const;

  // Ends the workers: queued tasks fail as cancelled, running ones are
  // stopped.
  void Stop();

 private:
  struct Task;
  void Work();
  void Make(Task& task);
  std::shared_ptr<groupctx::GroupCtx> Group(const zdpath::DrivePath& drive);

  const zdpath::ServicePaths& paths_;
  vask::logger::Logger log_;
  const Options options_;
  const GenFn gen_;
  groupctx::Map groups_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<std::string, std::shared_ptr<Task>> pending_;  // by thumbnail path, queued or running
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace sundrel::thumbnail
