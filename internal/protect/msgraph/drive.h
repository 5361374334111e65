#pragma once

// The drive client: one drive's items, their content (one request below
// 16 MiB, a RangeReader above), folders, uploads (one request, or an upload
// session in 10 MiB chunks), metadata and sharing.
//
//   auto drive = msgraph::UserDrive(*client, user_id);
//   auto reader = drive.GetItemContentReader(ctx, item.id, item.size);
//   while (std::size_t n = reader->Read(buf, sizeof buf)) Consume(buf, n);
//
// Download and upload URLs live on another origin and are requested without
// the bearer token. Content is checked before it is handed on: a range must
// come back 206 with the Content-Range asked for and exactly its length (200
// only for a whole file), and a download must have the item's size;
// otherwise the read fails (kErrShortContent). Names and paths with an
// empty, "." or ".." segment or a NUL are refused before any request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/protect/msgraph/requests.h"
#include "internal/protect/msgraph/transport.h"

namespace sundrel::protect::msgraph {

inline constexpr std::int64_t kRangeSize = 16 << 20;
inline constexpr std::size_t kUploadChunkSize = 10 << 20;

// A readable, closable stream of content.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `size` bytes; 0 at the end. Throws the error that ended the stream.
  virtual std::size_t Read(char* data, std::size_t size) = 0;
  virtual void Close() = 0;
};

class DriveClient {
 public:
  explicit DriveClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  ItemRequest<Drive> GetDrive() const;
  ItemRequest<DriveItem> GetRootItem() const;
  ItemRequest<DriveItem> GetItem(const std::string& item_id) const;
  ItemRequest<DriveItem> GetItemByPath(const std::string& path) const;
  std::unique_ptr<ContentReader> GetItemContentReader(const vask::ctx::Context& ctx, const std::string& item_id,
                                                      std::int64_t size) const;
  CollectionRequest<Permission> GetPermissions(const std::string& item_id) const;
  // `link`: a saved delta or next link, or empty for a full pass.
  CollectionRequest<DriveItem> GetRootDelta(const std::string& link) const;
  // `item_id` empty or "root": the root's children.
  CollectionRequest<DriveItem> ListChildren(const std::string& item_id) const;
  ItemRequest<DriveItem> CreateFolder(const std::string& parent_id, const std::string& name,
                                      const std::string& conflict = "rename") const;
  ItemRequest<DriveItem> UploadFile(const std::string& parent_id, const std::string& name, std::string content,
                                    const std::string& conflict = "replace") const;
  // `read` fills up to n bytes and returns how many (0 at its end).
  DriveItem UploadLargeFile(const vask::ctx::Context& ctx, const std::string& parent_id, const std::string& name,
                            const std::function<std::size_t(char*, std::size_t)>& read, std::int64_t size,
                            const std::string& conflict = "replace") const;
  NoContentRequest DeleteItem(const std::string& item_id) const;
  // `fields_json`: the JSON object to send.
  ItemRequest<DriveItem> PatchItem(const std::string& item_id, std::string fields_json) const;
  ItemRequest<DriveItem> UpdateItemMetadata(const std::string& item_id, const std::string& created,
                                            const std::string& modified) const;
  void DeletePermission(const vask::ctx::Context& ctx, const std::string& item_id,
                        const std::string& permission_id) const;
  Permission InviteUserByID(const vask::ctx::Context& ctx, const std::string& item_id, const std::string& object_id,
                            const std::vector<std::string>& roles, bool send_invitation) const;
  Permission InviteUserByEmail(const vask::ctx::Context& ctx, const std::string& item_id, const std::string& email,
                               const std::vector<std::string>& roles, bool send_invitation) const;

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  Permission Invite(const vask::ctx::Context& ctx, const std::string& item_id, const std::string& recipient_json,
                    const std::vector<std::string>& roles, bool send_invitation) const;
  std::shared_ptr<Client> client_;
};

DriveClient Drive(const Client& client, const std::string& drive_id);
DriveClient UserDrive(const Client& client, const std::string& user_id);
ItemRequest<struct Drive> GetUserDrive(const Client& client, const std::string& user_id);

// Reads one item's content in 16 MiB ranges, each pinned to the entity tag
// read with the first download URL, with one range fetched ahead on a
// thread of its own. Close cancels it; destruction also waits for the
// thread, so it never outlives the reader.
class RangeReader : public ContentReader {
 public:
  RangeReader(const vask::ctx::Context& ctx, DriveClient client, std::string item_id, std::int64_t size,
              std::int64_t range_size = kRangeSize);
  ~RangeReader() override;
  std::size_t Read(char* data, std::size_t size) override;
  void Close() override;

 private:
  struct DownloadURL {
    std::string url, e_tag;
    std::int64_t size = 0;
  };
  void Prefetch();
  DownloadURL FetchDownloadURL();
  std::string FetchRange(std::int64_t first, std::int64_t last);
  std::string FetchRangeAttempt(std::int64_t first, std::int64_t last);

  DriveClient client_;
  std::string item_id_;
  std::int64_t expected_size_;
  std::int64_t range_size_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parent_stop_;
  vask::ctx::Context ctx_;
  std::string download_url_, e_tag_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;  // the queue of one
  bool closed_queue_ = false;
  std::optional<vask::errors::Error> err_;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  std::thread worker_;
};

}  // namespace sundrel::protect::msgraph
