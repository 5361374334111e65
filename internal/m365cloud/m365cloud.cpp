#include "internal/m365cloud/m365cloud.h"

#include "internal/ncs/deleted_item.h"
#include "internal/ncs/ncs.h"

namespace sundrel::m365cloud {

namespace cloud = protect::m365backup::cloud;

namespace {

cloud::ObjectInfo Of(const ncs::ObjectInfo& o) { return {o.Key, o.Size, o.FileInfo, o.UploadTimestampMs}; }

class Storage : public cloud::ObjectStorage {
 public:
  explicit Storage(std::shared_ptr<ncs::CloudStorage> s) : s_(std::move(s)) {}
  void Upload(const vask::ctx::Context& ctx, const std::string& key, std::istream& body,
              const std::optional<cloud::Metadata>& metadata) override {
    s_->Upload(ctx, key, body, metadata);
  }
  void DownloadTo(const vask::ctx::Context& ctx, const std::string& key,
                  const std::function<void(std::istream&)>& consumer) override {
    s_->DownloadTo(ctx, key, consumer);
  }
  std::optional<cloud::ObjectInfo> StatObject(const vask::ctx::Context& ctx, const std::string& key) override {
    auto o = s_->StatObject(ctx, key);
    if (!o) return std::nullopt;
    return Of(*o);
  }
  void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) override { s_->DeleteObject(ctx, key); }
  void DeletePrefix(const vask::ctx::Context& ctx, const std::string& prefix) override { s_->DeletePrefix(ctx, prefix); }
  void CopyObject(const vask::ctx::Context& ctx, const std::string& source, const std::string& destination) override {
    s_->CopyObject(ctx, source, destination);
  }
  void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                              const std::function<void(const cloud::ObjectInfo&)>& callback) override {
    s_->ListPrefixWithMetadata(ctx, prefix, [&](const ncs::ObjectInfo& o) { callback(Of(o)); });
  }
  void ListPrefix(const vask::ctx::Context& ctx, const std::string& prefix,
                  const std::function<void(const cloud::ObjectInfo&)>& callback) override {
    s_->ListPrefix(ctx, prefix, [&](const ncs::ObjectInfo& o) { callback(Of(o)); });
  }
  std::vector<std::string> ListCommonPrefixes(const vask::ctx::Context& ctx, const std::string& prefix,
                                              const std::string& delimiter) override {
    return s_->ListCommonPrefixes(ctx, prefix, delimiter);
  }
  std::int64_t RemoveIncompleteUploads(const vask::ctx::Context& ctx, const std::string& prefix) override {
    return s_->RemoveIncompleteUploads(ctx, prefix);
  }

 private:
  std::shared_ptr<ncs::CloudStorage> s_;
};

}  // namespace

std::shared_ptr<cloud::ObjectStorage> StorageOf(std::shared_ptr<ncs::CloudStorage> storage) {
  if (!storage) return nullptr;
  return std::make_shared<Storage>(std::move(storage));
}

cloud::CloudFormats Formats() {
  return {.deleted_item_metadata = ncs::DeletedItemObjectMetadata, .storage_status = ncs::CloudStorageStatus};
}

}  // namespace sundrel::m365cloud
