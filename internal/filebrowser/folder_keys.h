#pragma once

// What the orders of a listing compare, kept for large folders between
// requests: every entry's name, type, size, times and owner read once, and
// per order an index of the entries in that order built when first asked
// for. A page after a cursor is then a binary search and a copy of the
// page's own entries; nothing is read from the folder again.
//
// A folder's keys are the same as when they were read while its stamp is
// and while the change log saw no event of it since before the read (a
// file written, truncated, its times or mode set, an entry added, removed
// or renamed), nor in a subfolder's own entries (which move its times and
// size). The log cannot see a file with more than one link written through
// another folder, a link's target, or a subfolder it had no room to watch;
// those entries are listed in `recheck`, to be compared with their status
// at each request. Two changes leave no trace the keys can see: a write
// through a shared memory mapping after the file was closed (its times move
// only when the kernel writes the pages back, with no event), and a second
// link made from another folder to a file kept with one link, then written
// through (the kernel tells the folder's watch neither the new link nor the
// write). So the status of every entry is compared again once the keys are
// a while old (Listing's status age): such a file is listed with its
// earlier time and size for no longer than that.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/filebrowser/folder_names.h"
#include "internal/fswatcher/folder_changes.h"
#include "internal/model/basic.h"

namespace sundrel::filebrowser {

// The status of one entry as a listing answers it.
struct EntryKeys {
  model::Time b_time{};
  model::Time m_time{};
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t type = 0;   // index into FolderKeys::types
  std::uint32_t owner = 0;  // index into FolderKeys::uids
  std::uint16_t extension_size = 0;
  bool is_dir = false, is_symlink = false;

  bool SameStatus(const EntryKeys& o) const {
    return b_time == o.b_time && m_time == o.m_time && size == o.size && inode == o.inode && uid == o.uid &&
           is_dir == o.is_dir && is_symlink == o.is_symlink;
  }
};

class FolderKeys {
 public:
  // The entries in one order, and where each entry stands in it; built for
  // an order that compares owners (and deleters) with their full names
  // ranked as `owner_ranks` says (per index of uids, then per deleter).
  struct Index {
    std::vector<std::uint32_t> order;  // entry indices
    std::vector<std::uint32_t> where;  // per entry: its place in order
    std::vector<std::uint32_t> owner_ranks;
  };
  // Indices kept per folder; the one used longest ago goes first.
  static constexpr std::size_t kMaxIndices = 8;

  std::vector<std::string> names;  // in byte order; the entry index is the place here
  std::vector<EntryKeys> keys;     // per entry
  std::vector<std::string> types;  // the file type texts, distinct, in byte order
  std::vector<std::uint32_t> uids; // the owners, distinct, ascending
  std::vector<std::uint32_t> recheck;  // entries whose changes the log does not see

  // The deleter an entry's attribute names, read when an order first asks:
  // per entry 0 for none, else 1 + its place in `uids`.
  struct Deleters {
    std::vector<std::uint32_t> of;
    std::vector<std::uint32_t> uids;
  };
  std::shared_ptr<const Deleters> FindDeleters() const;
  // Keeps `deleters` and returns those kept.
  std::shared_ptr<const Deleters> KeepDeleters(std::shared_ptr<const Deleters> deleters) const;

  // When the last read of every entry's status began: the keys show no
  // status older than that, whatever the change log missed.
  using Clock = std::chrono::steady_clock;
  Clock::time_point Checked() const { return Clock::time_point(Clock::duration(checked_.load())); }
  void SetChecked(Clock::time_point at) const { checked_.store(at.time_since_epoch().count()); }
  // One request at a time compares every entry's status again: false while
  // another does; a true answer is ended with EndRecheck.
  bool BeginRecheck() const { return !rechecking_.exchange(true); }
  void EndRecheck() const { rechecking_.store(false); }

  // The indices kept, with the names of their orders.
  std::vector<std::pair<std::string, std::shared_ptr<const Index>>> Indices() const;
  // The index of the order named `order` built with `owner_ranks`, if kept.
  std::shared_ptr<const Index> FindIndex(const std::string& order, const std::vector<std::uint32_t>& owner_ranks) const;
  // Keeps `index` for `order` and returns the one kept (another request may
  // have built it first).
  std::shared_ptr<const Index> KeepIndex(const std::string& order, std::shared_ptr<const Index> index) const;

 private:
  struct Kept {
    std::shared_ptr<const Index> index;
    std::uint64_t used = 0;
  };
  mutable std::mutex mu_;
  mutable std::map<std::string, Kept> indices_;
  mutable std::uint64_t uses_ = 0;
  mutable std::shared_ptr<const Deleters> deleters_;
  mutable std::atomic<Clock::rep> checked_{0};
  mutable std::atomic<bool> rechecking_{false};
};

// The keys of the folders kept, up to a number of entries over all; the
// folder used longest ago goes first. Each kept folder holds a mark of the
// change log, released when its keys go.
class KeptFolderKeys {
 public:
  KeptFolderKeys(std::size_t max_entries, fswatcher::FolderChanges& changes);
  ~KeptFolderKeys();
  KeptFolderKeys(const KeptFolderKeys&) = delete;
  KeptFolderKeys& operator=(const KeptFolderKeys&) = delete;

  // What is kept of a folder: its keys, the stamp they were read or last
  // brought up to date at, the change log's mark since then, and whether the
  // log saw nothing of the folder after that mark.
  struct Found {
    std::shared_ptr<const FolderKeys> keys;
    FolderStamp stamp;
    fswatcher::FolderChanges::Mark mark;
    bool unchanged = false;
  };
  // What is kept for `key`, stale or not; nothing is dropped. While a fill
  // of `key` runs, the keys count as changed.
  std::optional<Found> Find(const std::string& key);
  // What changed in the folder kept for `key` since its keys were last
  // brought up to date, while `keys` are still the ones kept; the kept mark
  // moves on to the end of the events read. None, and the keys dropped,
  // when the change log cannot tell.
  std::optional<fswatcher::FolderChanges::Changes> ChangesSince(const std::string& key, const FolderKeys* keys);
  // Puts `keys`, brought up to date at `stamp`, in place of `old` while those
  // are still the ones kept for `key` (the mark stays). Whether they are
  // kept: a folder grown too large or too small is dropped.
  bool Replace(const std::string& key, const FolderKeys* old, std::shared_ptr<const FolderKeys> keys,
               const FolderStamp& stamp);
  // Keeps `keys` read after `mark` was taken, replacing what was kept, when
  // nothing changed since the mark; the mark is the store's from now on
  // (released at once when the keys are not kept). Whether they were kept.
  bool Keep(const std::string& key, const FolderStamp& stamp, fswatcher::FolderChanges::Mark mark,
            std::shared_ptr<const FolderKeys> keys);
  // Drops what is kept of `key`; given `only`, only while those keys are
  // the kept ones (not newer keys another request put in meanwhile).
  void Drop(const std::string& key, const FolderKeys* only = nullptr);
  std::size_t KeptEntries() const;
  // One request at a time fills a folder's keys: the others read the folder
  // as if none were kept, so that many requests meeting a folder that has
  // just settled do not each hold a copy of its keys. False while another
  // fill of `key` runs; a true answer is ended with EndFill.
  bool BeginFill(const std::string& key);
  void EndFill(const std::string& key);

 private:
  struct Kept {
    FolderStamp stamp;
    fswatcher::FolderChanges::Mark mark;
    std::shared_ptr<const FolderKeys> keys;
    std::uint64_t used = 0;
  };
  void DropLocked(std::map<std::string, Kept>::iterator it);
  // Drops the folders used longest ago, other than `keep`, until `more`
  // entries fit.
  void MakeRoomLocked(std::size_t more, const std::string* keep);

  const std::size_t max_entries_;
  fswatcher::FolderChanges& changes_;
  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;
  std::set<std::string> filling_;
  std::size_t entries_ = 0;
  std::uint64_t uses_ = 0;
};

}  // namespace sundrel::filebrowser
