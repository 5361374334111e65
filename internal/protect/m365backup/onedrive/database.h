#pragma once

// The index of one backed-up OneDrive (one user of one backup task): an
// SQLite file of its own holding every item's current state, every version
// in which each item was recorded, the backup state with the delta position
// of the incremental backup, and the items whose backup failed. Contents and
// metadata live in the repository; this is the index of versions over them.
//
// Several handles on one file may be open at once (backup, reader, retention,
// cloud sync), and the backup's item workers share one handle: each call
// takes a connection of the handle's own for its statements, so transactions
// of concurrent callers never interleave; write-ahead logging lets readers
// go on while one writer writes, and a writer finding the file locked waits
// up to the 60-s busy timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/safesqlite/safesqlite.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::onedrive {

using Time = std::chrono::system_clock::time_point;

// How an item changed in a version.
enum class ChangeType : std::int64_t {
  kAdded = 1,      // it had no state row; its object was stored
  kModified = 2,   // stored anew (content downloaded, or a non-file re-recorded)
  kUnchanged = 3,  // metadata changed, content tag did not: object copied with new metadata
  kDeleted = 4,    // tombstone: absent from this version on
};
std::string_view ChangeTypeText(std::int64_t v);  // "Added" ... "Unknown"

enum class ItemType : std::int64_t { kFile = 1, kFolder = 2, kOneNote = 3 };
std::string_view ItemTypeText(std::int64_t v);  // "file", "folder", "onenote", "unknown"

struct BackupState {
  std::int64_t id = 1;
  std::uint64_t version = 0;
  std::string delta_link;
  bool delta_drained = true;
  std::optional<std::uint64_t> cleanup_before_version;
  Time updated_at{};
};

struct ItemState {
  std::string item_id;
  std::string etag;
  std::string ctag;
  std::uint64_t version = 0;
};

struct ItemVersion {
  std::string item_id;
  std::uint64_t version = 0;
  std::int64_t change_type = 0;
  std::string parent_id;
  std::int64_t size = 0;
  std::int64_t item_type = 0;
  bool operator==(const ItemVersion&) const = default;
};

struct FailedRetryItem {
  std::string item_id;
  std::uint64_t version = 0;
  std::string error;
  std::int64_t retry_count = 0;
  Time last_attempt{};
  Time created_at{};
};

struct FailedPermanentItem {
  std::string item_id;
  std::uint64_t version = 0;
  std::string error;
  Time created_at{};
};

// An (item, version) pair of item_versions.
struct ItemVersionKey {
  std::string item_id;
  std::uint64_t version = 0;
  bool operator==(const ItemVersionKey&) const = default;
};

// The time text the file stores: "2026-03-01 14:05:09.25+01:00" (local time,
// a fraction of up to nine digits without trailing zeros, the zone offset).
std::string FormatTime(Time t);
Time ParseTime(const std::string& text);

// Lookups that match no row (or, for GetItemAtVersion, a deleted one) throw
// vask::database::RecordNotFound().
class Database {
 public:
  // Opens the file (created when missing) and migrates the schema: missing
  // tables, columns and indexes are added, nothing is dropped. Refused when
  // the file system of its folder has less free space than the opener's
  // minimum. Options beyond WAL and the busy time-out are for tests.
  static std::unique_ptr<Database> Open(const std::string& path,
                                        std::vector<safesqlite::Option> extra = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Close();
  const std::string& Path() const { return path_; }

  BackupState GetBackupState();
  void SaveBackupState(BackupState state);
  void SaveBackupStateWithVersion(BackupState state, std::uint64_t version, bool set_cleanup);

  void SaveItem(const ItemState& state, const ItemVersion& row);
  void DeleteItem(const std::string& item_id, const ItemVersion& deletion);
  void UpdateItemStateVersion(const std::string& item_id, std::uint64_t version);
  ItemState GetItemState(const std::string& item_id);
  std::vector<ItemState> GetItemStateBeforeVersion(std::uint64_t version);
  // One batch of those rows, in item id order, after `after_id` ("" for the first).
  std::vector<ItemState> GetItemStateBeforeVersionAfter(std::uint64_t version, const std::string& after_id, int limit);

  std::vector<ItemVersion> ListVersions(const std::string& item_id);
  std::int64_t GetVersionSize(std::uint64_t version);
  ItemVersion GetItemAtVersion(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  ItemVersion GetRootItemVersion(std::uint64_t version);
  std::vector<ItemVersion> ListChildrenByVersion(const vask::ctx::Context& ctx, const std::string& parent_id,
                                                 std::uint64_t version);
  std::vector<ItemVersion> ListChildrenByParentIDs(const vask::ctx::Context& ctx,
                                                   const std::vector<std::string>& parent_ids, std::uint64_t version);

  void CreateFailedRetryItem(const std::string& item_id, const std::string& error, std::uint64_t version);
  std::vector<FailedRetryItem> GetFailedRetryItems(int limit);
  void RemoveFailedRetryItem(const std::string& item_id);
  void SaveFailedRetryItem(const FailedRetryItem& item);
  void MoveToPermantentFailures(const std::string& item_id);
  std::vector<FailedPermanentItem> GetFailedPermanentItems();

  std::vector<ItemVersionKey> GetUnreferencedItemsBeforeVersion(std::uint64_t version, int limit);
  std::vector<ItemVersionKey> GetDeletableItemsInVersionRange(std::uint64_t from, std::uint64_t to, int limit);
  std::vector<ItemVersion> ListItemVersionsBetweenVersions(const vask::ctx::Context& ctx, std::uint64_t from,
                                                           std::uint64_t to, int limit, int offset);
  std::int64_t CountItemVersionsBetweenVersions(const vask::ctx::Context& ctx, std::uint64_t from, std::uint64_t to);
  void DeleteItems(const std::vector<ItemVersionKey>& rows);

  // The statements run so far on this handle (tests count them).
  std::uint64_t Statements() const;

  // Parents per statement of ListChildrenByParentIDs.
  static constexpr std::size_t kParentBatch = 500;

 private:
  class Conn;
  class Lease;
  Database(std::string path, safesqlite::Dialector dialector);
  Lease Acquire();
  void Release(std::unique_ptr<Conn> conn);
  void Migrate();

  std::string path_;
  safesqlite::Dialector dialector_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::uint64_t statements_ = 0;
  friend class Lease;
};

}  // namespace sundrel::protect::m365backup::onedrive
