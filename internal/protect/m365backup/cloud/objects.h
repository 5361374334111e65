#pragma once

// The cloud storage as the OneDrive cloud sync writes through it, and the
// bounded reads of the small JSON objects of the cloud copy. Objects below
// a task's prefix may come from another console of the same account, so
// nothing is read without a size limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/protect/m365backup/onedrive/cloud_sync.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::cloud {

// One object of the cloud storage; keys relative to the console's prefix.
struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::map<std::string, std::string> FileInfo;  // the object's metadata
  std::int64_t UploadTimestampMs = 0;
};
using Metadata = std::map<std::string, std::string>;

// The family cloud storage as the cloud copy uses it (the program hands in
// its client); errors are thrown.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  // Stores the whole object (its size found by seeking to the end).
  virtual void Upload(const vask::ctx::Context& ctx, const std::string& key, std::istream& body,
                      const std::optional<Metadata>& metadata) = 0;
  virtual void DownloadTo(const vask::ctx::Context& ctx, const std::string& key,
                          const std::function<void(std::istream&)>& consumer) = 0;
  // A missing object gives nothing.
  virtual std::optional<ObjectInfo> StatObject(const vask::ctx::Context& ctx, const std::string& key) = 0;
  // A missing object is success.
  virtual void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) = 0;
  virtual void DeletePrefix(const vask::ctx::Context& ctx, const std::string& prefix) = 0;
  // Server-side; nothing happens for a missing source.
  virtual void CopyObject(const vask::ctx::Context& ctx, const std::string& source, const std::string& destination) = 0;
  // Every object below the prefix in ascending key order, with its metadata;
  // the callback's exception stops the walk.
  virtual void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                                      const std::function<void(const ObjectInfo&)>& callback) = 0;
  // The same with key, size and time only.
  virtual void ListPrefix(const vask::ctx::Context& ctx, const std::string& prefix,
                          const std::function<void(const ObjectInfo&)>& callback) {
    ListPrefixWithMetadata(ctx, prefix, callback);
  }
  // The direct children below the prefix, without prefix and delimiter.
  virtual std::vector<std::string> ListCommonPrefixes(const vask::ctx::Context& ctx, const std::string& prefix,
                                                      const std::string& delimiter) = 0;
  virtual std::int64_t RemoveIncompleteUploads(const vask::ctx::Context& ctx, const std::string& prefix) = 0;
};

// What the cloud copy needs of the storage's own formats, handed in with
// its client.
struct CloudFormats {
  // The object metadata of a deletion record.
  onedrive::DeletedItemMetadataFn deleted_item_metadata;
  // The HTTP status of a refusal of the storage along an error's chain.
  std::function<std::optional<int>(const std::exception&)> storage_status;
};

// Version, task and backup-state objects.
inline constexpr std::size_t kMaxMetaObjectBytes = std::size_t{1} << 20;

class ObjectStoreAdapter : public onedrive::CloudObjectStore {
 public:
  explicit ObjectStoreAdapter(ObjectStorage& storage) : storage_(storage) {}
  void Upload(const vask::ctx::Context& ctx, const std::string& key, onedrive::UploadSource& source,
              const onedrive::ObjectMetadata* metadata) override;
  void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) override;
  void CopyObject(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) override;
  void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                              const std::function<void(const onedrive::CloudObject&)>& callback) override;

 private:
  ObjectStorage& storage_;
};

// The whole object; "object %s exceeds %d bytes" (kind invalid) when it is
// larger than `limit`.
std::string DownloadLimited(const vask::ctx::Context& ctx, ObjectStorage& storage, const std::string& key,
                            std::size_t limit);
void UploadBytes(const vask::ctx::Context& ctx, ObjectStorage& storage, const std::string& key,
                 const std::string& bytes, const std::optional<Metadata>& metadata);

}  // namespace sundrel::protect::m365backup::cloud
