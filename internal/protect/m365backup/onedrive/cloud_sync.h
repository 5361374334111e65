#pragma once

// The OneDrive side of the cloud copy: the items that changed between two
// backup versions of one user, uploaded as plain objects under a version
// prefix P of the cloud storage:
//
//   P/contents/{id}        a file's content, as stored in the repository
//   P/tree/{id}.json       a folder's listing ("root" for the drive root)
//   P/items/{id}.json      the item document, written last: its presence
//                          means the item is complete, so a sync run again
//                          uploads only what is missing
//
//   auto m = OpenCloudSyncManager(db_path, bucket, store, ncs::DeletedItemObjectMetadata, log);
//   m->Sync(ctx, from, to, "drivebackup/.../v7/", [&](std::int64_t n) { done += n; });
//   m->Close();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::onedrive {

using ObjectMetadata = std::map<std::string, std::string>;

// A stream the store uploads from: it seeks to the end to learn the size.
class UploadSource {
 public:
  enum Whence { kStart, kCurrent, kEnd };
  virtual ~UploadSource() = default;
  // Up to `n` bytes; 0 at the end. Throws on failure.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  virtual std::int64_t Seek(std::int64_t offset, Whence whence) = 0;
};

struct CloudObject {
  std::string key;
  std::int64_t size = 0;
  ObjectMetadata metadata;
  std::int64_t upload_timestamp_ms = 0;
};

// The four object-store operations the cloud copy writes through; the
// cloud storage client implements them. Keys are relative to the store's
// own prefix.
class CloudObjectStore {
 public:
  virtual ~CloudObjectStore() = default;
  // Writes the whole object (replacing one of the key); an upload that
  // fails leaves no partial object behind.
  virtual void Upload(const vask::ctx::Context& ctx, const std::string& key, UploadSource& source,
                      const ObjectMetadata* metadata) = 0;
  // Removes the object with all its versions; a missing object is success.
  virtual void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) = 0;
  // Server-side copy; a missing source is success without effect.
  virtual void CopyObject(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) = 0;
  // Every object below the prefix in ascending byte order of keys; stops
  // with the callback's first exception.
  virtual void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                                      const std::function<void(const CloudObject&)>& callback) = 0;
};

using OnProgress = std::function<void(std::int64_t)>;
// The object metadata of a deletion record for (version, type name, time):
// the cloud storage's builder, handed in by the service.
using DeletedItemMetadataFn =
    std::function<ObjectMetadata(std::uint64_t, std::string_view, std::chrono::system_clock::time_point)>;

inline constexpr int kCloudSyncWorkers = 4;
inline constexpr int kCloudSyncPage = 500;
inline constexpr std::size_t kDupCheckerQueue = 128;

class CloudSyncManager;

// "open cloud sync database: ..." when the database cannot be opened.
std::unique_ptr<CloudSyncManager> OpenCloudSyncManager(const std::string& db_path, repository::v2::Bucket bucket,
                                                       CloudObjectStore& store, DeletedItemMetadataFn deleted_metadata,
                                                       vask::logger::Logger log);

class CloudSyncManager {
 public:
  CloudSyncManager(std::unique_ptr<Database> db, repository::v2::Bucket bucket, CloudObjectStore& store,
                   DeletedItemMetadataFn deleted_metadata, vask::logger::Logger log);
  ~CloudSyncManager();

  // Items Sync handles for (from, to].
  std::int64_t SyncItemCount(const vask::ctx::Context& ctx, std::uint64_t from, std::uint64_t to);
  // Uploads the items changed in (from, to] below `prefix`; a full sync
  // (from 0) leaves deletions out. Throws the first failure.
  void Sync(const vask::ctx::Context& ctx, std::uint64_t from, std::uint64_t to, std::string prefix,
            const OnProgress& on_progress = {});
  // Moves the items of the version at `target_prefix` into the one at
  // `base_prefix`; run again, it goes on with what is left.
  void MergeVersions(const vask::ctx::Context& ctx, std::string base_prefix, std::string target_prefix);
  void Close();

 private:
  void SyncItem(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t from, std::uint64_t to,
                const std::string& prefix);
  void UploadFile(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to, const std::string& prefix);
  void UploadFolder(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to,
                    const std::string& prefix);
  void WriteDeletion(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to,
                     const std::string& prefix);
  void MergeOne(const vask::ctx::Context& ctx, const std::string& base, const std::string& target,
                const CloudObject& o);
  void PutDocument(const vask::ctx::Context& ctx, const std::string& key, const std::string& body,
                   const ObjectMetadata& metadata);

  std::unique_ptr<Database> db_;
  repository::v2::Bucket bucket_;
  CloudObjectStore& store_;
  DeletedItemMetadataFn deleted_metadata_;
  vask::logger::Logger log_;
};

// The item document of a live item: {"version","item_type","deleted":false,
// "drive_item"} with the stored Graph JSON byte for byte (download links
// left out).
std::string ItemDocument(std::uint64_t version, std::string_view type_name, std::string_view drive_item_json);

}  // namespace sundrel::protect::m365backup::onedrive
