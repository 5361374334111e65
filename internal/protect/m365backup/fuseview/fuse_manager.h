#pragma once

// The read-only file-system view of the open tasks' backup repositories,
// served in user space over the kernel's FUSE device. Outside programs (the
// thumbnail tools) read a backed-up file by path instead of a copy:
//
//   /tasks/<task id>/<bucket>/<object>
//
// where every "/" of a bucket name or object id is shown as "~", so the
// object "/items/A1:3" of the bucket "/users/u1/drive" is the file
// tasks/<task id>/~users~u1~drive/~items~A1:3. Files read 0444, directories
// 0755; nothing can be written, created, renamed or removed.
//
//   FUSEManager fuse(source, logger);
//   fuse.MountUnderTempDir();                  // logs and goes on when it fails
//   std::string p = fuse.GetItemPath(task, "/users/u1/drive", "/items/A1:3");
//   fuse.UnmountAndRemove();
//
// The mount is for the running user only (no "allow_other"), the kernel
// checks the modes ("default_permissions"), and the mount point directory is
// 0700. The kernel caches no entries or attributes; requests are served on
// the server's own threads, several at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::protect::repository::v2 {
class Repository;
}

namespace sundrel::protect::m365backup::fuseview {

// What the view shows; both are called on the server's threads.
struct TaskSource {
  // The canonical ids of the open tasks, in no fixed order.
  std::function<std::vector<std::string>()> open_task_ids;
  // The repository of the open task a directory name denotes (any spelling
  // of its UUID); null when the name is no UUID or the task is not open.
  // The pointer keeps the task's runtime alive while a request uses it.
  std::function<std::shared_ptr<repository::v2::Repository>(const std::string& name)> repository;
};

// A bucket name or object id as a file name ("/" shown as "~"), and back.
std::string EncodeName(std::string_view name);
std::string DecodeName(std::string_view file_name);

class FUSEManager {
 public:
  FUSEManager(TaskSource source, vask::logger::Logger logger);
  // Unmounts a view still mounted.
  ~FUSEManager();
  FUSEManager(const FUSEManager&) = delete;
  FUSEManager& operator=(const FUSEManager&) = delete;

  // Mounts the view on an existing directory: "duplicated mount" when
  // already mounted, "mount failed: ..." when the system refuses.
  void Mount(const std::string& directory);
  // Unmounts and forgets the server whatever the unmount answered, then
  // rethrows its failure; "FUSE filesystem is not mounted" when not mounted.
  // The server is stopped before the call returns, also while something
  // still holds the mount (an open file, a copy in another mount namespace)
  // or when it could not be detached: the mount left behind answers nothing
  // more.
  void Unmount();
  bool IsMounted();
  // Empty when not mounted.
  std::string GetMountPoint();
  // <mount point>/tasks/<task id>/<bucket as file name>/<object as file
  // name>; neither the mount nor the repository is consulted.
  std::string GetItemPath(const std::string& task_id, const std::string& bucket_name, const std::string& object_id);

  // Mounts on a fresh directory "mount-<YYYYMMDD-HHMMSS>-<random>" (0700)
  // inside "$TMPDIR/sundrel-m365-fuse" ("/tmp" when TMPDIR is empty). A
  // failure is logged, leaves no mount point behind and is not raised.
  void MountUnderTempDir();
  // When mounted: unmounts and removes the mount point. A failed unmount is
  // logged and leaves the directory.
  void UnmountAndRemove();

  // The request handlers' view of the manager.
  struct Server;

 private:
  TaskSource source_;
  vask::logger::Logger logger_;
  std::mutex mu_;
  std::string mount_point_;
  std::unique_ptr<Server> server_;
};

}  // namespace sundrel::protect::m365backup::fuseview
