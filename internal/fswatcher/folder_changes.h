#pragma once

// A synchronous change log of a few folders, for callers that keep what
// they read of a folder and must know, before they trust it again, whether
// anything in it changed since. It has its own inotify descriptor with the
// full mask (attributes, writes, entries created, removed or moved, the
// folder itself removed or moved), apart from the watcher's: the kernel
// queues an event inside the system call that makes the change, so reading
// the queue without blocking at the start of a request sees every change
// completed before that request began.
//
//   fswatcher::FolderChanges changes(64);
//   auto mark = changes.Watch(dir_fd);   // before reading the folder
//   ... read the folder ...
//   if (mark && changes.Unchanged(*mark)) keep(what was read);
//   ...
//   if (!changes.Unchanged(*mark)) drop(what was kept), changes.Unwatch(*mark);
//
// or, to patch what was kept instead of dropping it:
//
//   if (auto since = changes.ChangesSince(*mark)) {
//     re-read since->names and the subfolders since->subfolders;
//     mark = since->mark;                 // the hold moved to the new mark
//   } else {
//     drop(what was kept), changes.Unwatch(*mark);
//   }
//
// The kernel reports changes made through the folder's own entries: a file
// written through a hard link in another folder, a change inside a
// subfolder, or a write through a shared memory mapping after the file was
// closed leave no event here. Every member is safe to call from many
// threads at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace sundrel::fswatcher {

class FolderChanges {
 public:
  // The kernel watch mask of a kept folder.
  static const std::uint32_t kMask;

  // Since when a folder is watched: events after `since` mean a change.
  struct Mark {
    int wd = -1;
    std::uint64_t since = 0;
  };

  // What changed in a folder after a mark: the names of its entries that
  // events named (created, removed, renamed from or to, written, their
  // status set), and the inodes of its watched subfolders whose own entries
  // changed. `mark` holds from the end of the events read.
  struct Changes {
    std::vector<std::string> names;             // distinct, in byte order
    std::vector<std::uint64_t> subfolders;      // distinct, ascending
    Mark mark;
  };
  // Distinct names and subfolders a folder's log keeps after its oldest
  // mark; beyond that the log can no longer say what changed.
  static constexpr std::size_t kMaxNames = 512;

  // At most `max_folders` folders (subfolders included) are watched at once.
  explicit FolderChanges(std::size_t max_folders);
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Starts watching the folder of `dir_fd` (a handle opened beneath its
  // drive root; O_PATH is enough). None when it cannot be watched: no
  // inotify descriptor, the folder limit reached, or the kernel refusing.
  // Each mark is released with Unwatch.
  std::optional<Mark> Watch(int dir_fd);
  // Whether no event of the folder (nor a queue overflow) came after the
  // mark was taken; the queued events are read first.
  bool Unchanged(const Mark& mark);
  // What changed in the folder of `mark` since it was taken, the queued
  // events read first; the mark's hold then moves to the returned mark
  // (`mark` is spent). None, with `mark` still held, when the log cannot
  // tell: the queue overflowed or could not be read, the folder itself was
  // removed or moved, or more than kMaxNames entries changed.
  std::optional<Changes> ChangesSince(const Mark& mark);
  // Watches the subfolder `name` of the folder of `dir_fd` (never through a
  // link) for what moves its own times and size: entries added, removed or
  // renamed in it, which then count as changes of the folder of `mark` (its
  // inode among ChangesSince's subfolders). The watch lasts as long as that
  // folder's; watching it again for the same folder changes nothing. False
  // when it cannot be watched.
  bool WatchBelow(const Mark& mark, int dir_fd, const std::string& name);
  void Unwatch(const Mark& mark);
  // How many folders are watched now, subfolders included.
  std::size_t Watched() const;

 private:
  struct Folder {
    int holders = 0;
    std::uint64_t changed = 0;   // the clock at the folder's last event
    std::vector<int> parents;    // folders whose change an event here is
    std::vector<int> children;   // subfolders watched for this folder
    std::uint64_t inode = 0;     // of a subfolder watched for others
    // The marks taken of this folder, by their clock; the log below keeps
    // what came after the oldest.
    std::multiset<std::uint64_t> marks;
    std::map<std::string, std::uint64_t> names;          // entry name -> clock of its last event
    std::map<std::uint64_t, std::uint64_t> subfolders;   // subfolder inode -> clock
    std::uint64_t lost = 0;  // the clock when the log last lost track of the folder
  };
  void LogLocked(Folder& folder, std::uint64_t now, const std::string* name, std::uint64_t subfolder);
  void DrainLocked();
  void ReleaseLocked(int wd);
  void ForgetLocked(std::map<int, Folder>::iterator it);

  const std::size_t max_folders_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::map<int, Folder> folders_;
  // Counts marks taken and events read, so that their order is known.
  std::uint64_t clock_ = 0;
  std::uint64_t overflow_at_ = 0;
};

}  // namespace sundrel::fswatcher
