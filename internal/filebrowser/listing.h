#pragma once

// A page of a drive folder's listing. The folder is opened beneath the drive
// root and read once, and the status of its entries comes through the
// folder's handle; a page in name order of a large folder unchanged for a
// while comes from the names an earlier read kept (folder_names.h) and costs
// the status of its own entries alone, and a page in any order of such a
// folder once read in that way comes from its kept keys (folder_keys.h) and
// reads nothing of the folder but, every few seconds, its entries' status
// (kKeptStatusAge). The entries are ordered, the page after the
// cursor is cut (a heap of the page's size, never a sort of the whole
// folder), and the page tells the cursor of the next one.
//
//   filebrowser::Listing listing(service_paths, log, 200'000, 2s);
//   filebrowser::ListPage page = listing.List(drive, request);
//   for (std::size_t k = 0; k < page.Size(); ++k) Write(page.Item(k));
//   if (page.Next()) token = filebrowser::EncodeListCursor(*page.Next());
//
// A symbolic link inside the folder is listed with the status of its target
// while the target lies beneath the drive root; it is never followed out of
// it. Failures are thrown as drives::OpenFolder and Folder::Stat throw them
// ("ENOTDIR" for a file, the path-escapes-root code for a folder behind a
// link that leaves the drive). Every member is safe to call from many
// requests at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/errors.h"
#include "internal/model/basic.h"
#include "vask/logger/logger.h"

namespace sundrel::fswatcher {
class FolderChanges;
}  // namespace sundrel::fswatcher

namespace sundrel::filebrowser {

class FolderNames;
class KeptFolderKeys;

// The fields an "orderBy" text may name.
enum class ListKey { kName, kSize, kType, kIsDir, kOwner, kBirthTime, kModifyTime, kDeleteTime, kDeletedBy };
struct ListStep {
  ListKey key;
  bool desc = false;
};
using ListOrder = std::vector<ListStep>;

// The known fields of an "orderBy" text ("size desc,name") in order; unknown
// ones are logged and skipped.
ListOrder ParseListOrder(std::string_view order_by, const vask::logger::Logger& log);

// The order of two items by the steps, the names deciding last; `by(key, a,
// b)` compares one field (negative, zero or positive).
template <class T, class By>
int CompareInOrder(const ListOrder& steps, const T& a, const T& b, const By& by) {
  for (const auto& [key, desc] : steps) {
    if (int c = by(key, a, b); c != 0) return desc ? -c : c;
  }
  return by(ListKey::kName, a, b);
}

// The category a "types" filter names: "folder", the file type of the name,
// or "others".
std::string ItemCategory(const std::string& name, bool is_dir);

// Where the next page starts: the last entry of a page as far as the order
// reads it (times cut to microseconds), with the order and the page size.
struct ListCursor {
  std::string name;
  bool is_dir = false;
  std::int64_t birth_time_micros = 0;
  std::int64_t modify_time_micros = 0;
  std::int64_t size = 0;
  std::string order_by;
  std::int32_t limit = 0;
};
// The cursor of a "nextToken". Throws vask::errors::Error of kind invalid
// with the code kErrInvalidListCursorEncoding or kErrInvalidListCursor.
ListCursor DecodeListCursor(std::string_view token);
// Throws vask::errors::Error of kind internal when it cannot be written.
std::string EncodeListCursor(const ListCursor& cursor);

// The top entry of a trash item's path: when the item was moved to the
// trash, and who moved it.
struct TrashRoot {
  model::Time c_time{};
  std::optional<std::string> delete_by;
};
// None for the trash root itself or when the top entry cannot be read
// (logged).
std::optional<TrashRoot> ReadTrashRoot(const zdpath::ServicePaths& paths, const drives::Drive& drive,
                                       const model::drivepath::RootType& root, const std::string& path,
                                       const vask::logger::Logger& log);
// The delete time and the deleter text of a trash item: the top entry's when
// it names a deleter, else the item's own.
std::pair<model::Time, std::optional<std::string>> TrashFields(const drives::FileInfo& fi,
                                                               const std::optional<TrashRoot>& top);

struct ListRequest {
  model::drivepath::RootType root;  // the trash or a snapshot
  std::string path;          // the folder within the drive, cleaned ("." for its root)
  std::string order_by;      // the text the next cursor carries
  ListOrder order;
  std::int64_t limit = 0;    // at most this many entries; 0 or less: all
  std::optional<ListCursor> cursor;  // the page starts after it
  std::optional<std::set<std::string>> types;  // the categories shown; none: all
  // The full name of a user id, which orders by owner and by deleter
  // compare; needed only by those orders.
  std::function<const std::string&(std::uint32_t uid)> full_name;
};

// One entry of a page; its texts live as long as the page.
struct ListItem {
  std::string_view name;
  std::size_t extension_size = 0;  // the last bytes of the name that are its extension
  bool is_dir = false;
  bool is_symlink = false;
  model::Time b_time{};
  model::Time m_time{};
  std::int64_t size = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> delete_time{};  // trash only
  std::optional<std::uint32_t> deleter_uid;  // trash only: a numeric deleter
  // The file type of the name (fileops::FileNameToFileType) when the page
  // came from kept keys; null otherwise.
  const std::string* type = nullptr;
};

class ListPage {
 public:
  struct State;
  explicit ListPage(std::unique_ptr<State> state);
  ListPage(ListPage&&) noexcept;
  ListPage& operator=(ListPage&&) noexcept;
  ~ListPage();

  std::size_t Size() const;
  ListItem Item(std::size_t k) const;
  // The cursor of the next page; none when this one is the last.
  const std::optional<ListCursor>& Next() const;

 private:
  std::unique_ptr<State> state_;
};

// The oldest status of an entry that a page from kept keys answers, whatever
// the change log missed (folder_keys.h): once the keys' statuses are half as
// old, the next request compares every entry's status again.
inline constexpr std::chrono::seconds kKeptStatusAge{4};

class Listing {
 public:
  // Large folders unchanged for `settle` before a read keep their names for
  // the pages in name order that follow, up to `kept_names` names in all.
  // Read in another order, they keep what the orders compare of every entry
  // (folder_keys.h), up to `kept_names` entries in all: the pages that follow
  // in any order come from those keys while the folder's change log and the
  // status of the entries it cannot follow say nothing changed, and no
  // status they show is older than `status_age`. A folder of a shared drive
  // open to NFS clients that cannot be opened gets `nfs_repairer`'s repair
  // once (none: no repair). The drives' folders are found in `paths` (the
  // pools' service folders), which outlive the listing.
  Listing(const zdpath::ServicePaths& paths, vask::logger::Logger log, std::size_t kept_names,
          std::chrono::nanoseconds settle, std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer = nullptr,
          std::chrono::nanoseconds status_age = kKeptStatusAge);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  ListPage List(const drives::Drive& drive, const ListRequest& request) const;
  // How many folder names are kept now.
  std::size_t KeptNames() const;
  // How many entries' keys are kept now.
  std::size_t KeptKeys() const;

 private:
  const zdpath::ServicePaths& paths_;
  vask::logger::Logger log_;
  std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer_;
  const std::chrono::nanoseconds status_age_;
  std::unique_ptr<FolderNames> names_;
  std::unique_ptr<fswatcher::FolderChanges> changes_;  // outlives the keys, which hold its marks
  std::unique_ptr<KeptFolderKeys> keys_;
};

}  // namespace sundrel::filebrowser
