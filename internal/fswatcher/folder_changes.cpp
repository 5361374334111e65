#include "internal/fswatcher/folder_changes.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace sundrel::fswatcher {

const std::uint32_t FolderChanges::kMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

namespace {

// What moves a subfolder's own times and size. Its own attributes are an
// event of the folder it is in; the kernel adds this mask to a watch the
// inode may already have, never narrowing it.
constexpr std::uint32_t kSubfolderMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

}  // namespace

FolderChanges::FolderChanges(std::size_t max_folders)
    : max_folders_(max_folders), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderChanges::~FolderChanges() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderChanges::Mark> FolderChanges::Watch(int dir_fd) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  // Events already queued belong to what was before this mark.
  DrainLocked();
  if (folders_.size() >= max_folders_) return std::nullopt;
  const std::string target = fmt::format("/proc/self/fd/{}", dir_fd);
  const int wd = inotify_add_watch(fd_, target.c_str(), kMask);
  if (wd < 0) return std::nullopt;
  Folder& folder = folders_[wd];
  ++folder.holders;
  const std::uint64_t since = ++clock_;
  folder.marks.insert(since);
  return Mark{wd, since};
}

bool FolderChanges::Unchanged(const Mark& mark) {
  std::lock_guard lock(mu_);
  DrainLocked();
  auto it = folders_.find(mark.wd);
  return it != folders_.end() && it->second.changed < mark.since && overflow_at_ < mark.since;
}

std::optional<FolderChanges::Changes> FolderChanges::ChangesSince(const Mark& mark) {
  std::lock_guard lock(mu_);
  DrainLocked();
  auto it = folders_.find(mark.wd);
  if (it == folders_.end()) return std::nullopt;
  Folder& folder = it->second;
  if (overflow_at_ >= mark.since || folder.lost >= mark.since) return std::nullopt;
  auto held = folder.marks.find(mark.since);
  if (held == folder.marks.end()) return std::nullopt;
  Changes out;
  for (const auto& [name, at] : folder.names) {
    if (at > mark.since) out.names.push_back(name);
  }
  for (const auto& [inode, at] : folder.subfolders) {
    if (at > mark.since) out.subfolders.push_back(inode);
  }
  folder.marks.erase(held);
  out.mark = Mark{mark.wd, ++clock_};
  folder.marks.insert(out.mark.since);
  return out;
}

bool FolderChanges::WatchBelow(const Mark& mark, int dir_fd, const std::string& name) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || folders_.size() >= max_folders_ || folders_.count(mark.wd) == 0) return false;
  const int sub = ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  const std::string target = fmt::format("/proc/self/fd/{}", sub);
  const int wd = inotify_add_watch(fd_, target.c_str(), kSubfolderMask);
  struct stat st {};
  const bool stated = ::fstat(sub, &st) == 0;
  ::close(sub);
  if (wd < 0) return false;
  if (wd == mark.wd) return true;
  std::vector<int>& children = folders_[mark.wd].children;
  Folder& child = folders_[wd];
  if (stated) child.inode = st.st_ino;
  if (std::find(children.begin(), children.end(), wd) != children.end()) return true;
  ++child.holders;
  child.parents.push_back(mark.wd);
  children.push_back(wd);
  return true;
}

void FolderChanges::Unwatch(const Mark& mark) {
  std::lock_guard lock(mu_);
  if (auto it = folders_.find(mark.wd); it != folders_.end()) {
    if (auto held = it->second.marks.find(mark.since); held != it->second.marks.end()) it->second.marks.erase(held);
  }
  ReleaseLocked(mark.wd);
}

void FolderChanges::ReleaseLocked(int wd) {
  auto it = folders_.find(wd);
  if (it == folders_.end() || --it->second.holders > 0) return;
  ForgetLocked(it);
  inotify_rm_watch(fd_, wd);
}

// Drops a folder's record with its ties to its subfolders and parents.
void FolderChanges::ForgetLocked(std::map<int, Folder>::iterator it) {
  const int wd = it->first;
  const std::vector<int> children = std::move(it->second.children);
  for (int p : it->second.parents) {
    if (auto parent = folders_.find(p); parent != folders_.end()) {
      std::erase(parent->second.children, wd);
    }
  }
  folders_.erase(it);
  for (int c : children) {
    if (auto child = folders_.find(c); child != folders_.end()) std::erase(child->second.parents, wd);
    ReleaseLocked(c);
  }
}

std::size_t FolderChanges::Watched() const {
  std::lock_guard lock(mu_);
  return folders_.size();
}

// Notes that `name` (or else the subfolder of inode `subfolder`) changed at
// `now`, for the folder's marks; what came before the oldest of them is let
// go when the log is full, and past that the log has lost track.
void FolderChanges::LogLocked(Folder& folder, std::uint64_t now, const std::string* name, std::uint64_t subfolder) {
  if (folder.marks.empty()) return;
  if (name) {
    folder.names.insert_or_assign(*name, now);
  } else {
    folder.subfolders.insert_or_assign(subfolder, now);
  }
  if (folder.names.size() + folder.subfolders.size() <= kMaxNames) return;
  const std::uint64_t oldest = *folder.marks.begin();
  std::erase_if(folder.names, [&](const auto& e) { return e.second < oldest; });
  std::erase_if(folder.subfolders, [&](const auto& e) { return e.second < oldest; });
  if (folder.names.size() + folder.subfolders.size() <= kMaxNames) return;
  folder.lost = now;
  folder.names.clear();
  folder.subfolders.clear();
}

void FolderChanges::DrainLocked() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: the queue is empty. Any other failure: nothing read can be
      // trusted to have seen every change.
      if (n < 0 && errno != EAGAIN) overflow_at_ = ++clock_;
      return;
    }
    for (std::size_t off = 0; off + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow_at_ = ++clock_;
      } else if (auto it = folders_.find(ev->wd); it != folders_.end()) {
        const std::uint64_t now = ++clock_;
        Folder& folder = it->second;
        folder.changed = now;
        if (ev->len > 0 && ev->name[0] != '\0') {
          const std::string name(ev->name);
          LogLocked(folder, now, &name, 0);
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          folder.lost = now;
        }
        // An event without a name on the folder itself (its own mode or
        // times) changes none of its entries.
        for (int p : folder.parents) {
          if (auto parent = folders_.find(p); parent != folders_.end()) {
            parent->second.changed = now;
            LogLocked(parent->second, now, nullptr, folder.inode);
          }
        }
        // The kernel ended the watch (the folder is gone): its marks never
        // hold again.
        if (ev->mask & IN_IGNORED) ForgetLocked(it);
      }
      off += sizeof(inotify_event) + ev->len;
    }
  }
}

}  // namespace sundrel::fswatcher
