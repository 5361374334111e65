#pragma once

// The read side of one user's backed-up OneDrive: which items existed as of
// a backup version, what they looked like and what they contained. It joins
// the user's database with the objects of the user's bucket and holds no
// cache; a reader is opened per use and closed by its user.
//
//   auto r = OpenBackupReader(db_path, repo->GetOrCreateBucket("/users/u/drive"));
//   for (const auto& d : r->ListItemsAtVersion(ctx, folder_id, 7)) Show(d);
//   r->Close();
//
// "As of version V": the item's row with the highest version not above V,
// unless that row is a deletion. Failures keep their causes testable
// (vask::database::RecordNotFound for a missing item, the repository's
// error values for a damaged one).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onedrive {

// One direct sharing grant: to one user or one group.
struct Permission {
  std::string type;  // "user" or "group"
  std::vector<std::string> roles;
  std::string user_id, user_email, user_display_name;
  std::string group_id, group_email, group_display_name;
  bool operator==(const Permission&) const = default;
};

struct ItemDetail {
  std::string item_id;
  std::uint64_t version = 0;  // of the row found, possibly older than the one asked for
  std::int64_t change_type = 0;
  std::string parent_id;  // empty for the drive root
  std::string name;
  std::int64_t size = 0;  // of the stored object; 0 for a folder
  bool is_file = false;
  bool is_folder = false;
  Time created_date_time{};  // zero when missing or unreadable
  Time last_modified_date_time{};
  std::string etag, ctag;
  std::string parent_path;  // "/drive/root:" and the folder path
  std::vector<Permission> permissions;
  bool has_thumbnail = false;
  bool has_preview = false;
  bool has_streaming = false;
};

// Deepest folder nesting a walk follows; deeper trees fail the walk.
inline constexpr int kMaxWalkDepth = 1000;
// Parent ids per ListChildrenByParentIDs call of a walk.
inline constexpr std::size_t kWalkSlice = 1000;

// The failures of a walk that meets a folder again, or goes too deep.
vask::errors::Error WalkCycleError(const std::string& item_id);
vask::errors::Error WalkDepthError(const std::string& item_id);

struct BackupReaderOptions {
  // Whether a file extension (with its dot, lower case) gets thumbnails and
  // previews; none answers false for every extension.
  std::function<bool(std::string_view extension)> supports_thumbnail;
};

// The extension of a name: from its last "." on when no "/" follows, else "".
std::string NameExtension(std::string_view name);
// Whether a stored name can stand as one path segment: not empty, "." or
// "..", and without "/", "\", NUL or another control byte.
bool IsSafeItemName(std::string_view name);

class BackupReader;

// "open database: ..." when the database cannot be opened.
std::unique_ptr<BackupReader> OpenBackupReader(const std::string& db_path, repository::v2::Bucket bucket,
                                               BackupReaderOptions options = {});

class BackupReader {
 public:
  BackupReader(std::unique_ptr<Database> db, repository::v2::Bucket bucket, BackupReaderOptions options);
  ~BackupReader();
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  void Close();

  BackupState GetBackupState();
  ItemDetail GetItemByID(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  std::vector<ItemVersion> ListChildrenBasic(const vask::ctx::Context& ctx, const std::string& folder_id,
                                             std::uint64_t version);
  // Children whose detail cannot be built are left out (a warning line on
  // standard output names each).
  std::vector<ItemDetail> ListItemsAtVersion(const vask::ctx::Context& ctx, const std::string& folder_id,
                                             std::uint64_t version);
  // The item's row as of the version ("get item at version: ...").
  ItemVersion GetItemAtVersion(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  std::string GetItemParentID(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  std::vector<ItemVersion> ListVersions(const std::string& item_id);
  ItemState GetItemState(const std::string& item_id);
  // Whether the object of exactly that version is stored.
  bool ItemExists(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  // A verifying reader over the object of the item's row as of the version.
  std::unique_ptr<repository::v2::ObjectReader> GetItemContent(const vask::ctx::Context& ctx,
                                                               const std::string& item_id, std::uint64_t version);
  std::string GetItemMetadata(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version);
  ItemVersion GetRootItemVersion(std::uint64_t version);
  std::vector<ItemVersion> ListChildrenByParentIDs(const vask::ctx::Context& ctx,
                                                   const std::vector<std::string>& folder_ids, std::uint64_t version);
  // Items below the root, the root excluded; `progress` sees the running
  // count once per level. A parent cycle or a tree deeper than kMaxWalkDepth
  // fails naming the item.
  std::int64_t CountItemsRecursive(const vask::ctx::Context& ctx, const std::string& root_id, std::uint64_t version,
                                   const std::function<void(std::int64_t)>& progress = {});
  // Distinct items of the roots' subtrees, the roots included.
  std::int64_t CountTotalItems(const vask::ctx::Context& ctx, const std::vector<std::string>& root_ids,
                               std::uint64_t version);

  // The detail of a row (a deletion gives only its row fields).
  ItemDetail BuildItemDetail(const vask::ctx::Context& ctx, const ItemVersion& row);
  Database& db() { return *db_; }
  const repository::v2::Bucket& bucket() const { return bucket_; }

 private:
  std::unique_ptr<Database> db_;
  repository::v2::Bucket bucket_;
  BackupReaderOptions options_;
};

}  // namespace sundrel::protect::m365backup::onedrive
