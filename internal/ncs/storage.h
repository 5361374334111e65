#pragma once

// The family cloud's object storage: `CloudStorage`, and its S3 client. Keys
// are relative to the key prefix that the storage credentials give this
// console; the client adds that prefix itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/internal/service/http/client/client.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/sigv4.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::ncs {

struct ObjectInfo {
  // Relative to the console's key prefix.
  std::string Key;
  std::int64_t Size = 0;
  std::map<std::string, std::string> FileInfo;
  std::int64_t UploadTimestampMs = 0;
};

using Metadata = std::map<std::string, std::string>;
using ReaderConsumer = std::function<void(std::istream&)>;
// Throw to stop the walk; the exception is passed on.
using ObjectCallback = std::function<void(const ObjectInfo&)>;

// Walks of more entries fail.
inline constexpr std::size_t kMaxListEntries = 5'000'000;

class CloudStorage {
 public:
  virtual ~CloudStorage() = default;
  // Stores the whole object (the size found by seeking to the end), with the
  // metadata; an incomplete upload of the key is removed when it fails.
  virtual void Upload(const vask::ctx::Context& ctx, const std::string& key, std::istream& body,
                      const std::optional<Metadata>& metadata) = 0;
  // Hands the content to the consumer; its error or the download's is thrown.
  virtual void DownloadTo(const vask::ctx::Context& ctx, const std::string& key, const ReaderConsumer& consumer) = 0;
  // A missing object gives nothing, not an error.
  virtual std::optional<ObjectInfo> StatObject(const vask::ctx::Context& ctx, const std::string& key) = 0;
  // A missing object is success.
  virtual void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) = 0;
  virtual void DeletePrefix(const vask::ctx::Context& ctx, const std::string& prefix) = 0;
  // Server-side; nothing happens when the source does not exist.
  virtual void CopyObject(const vask::ctx::Context& ctx, const std::string& source, const std::string& destination) = 0;
  // Every object below the prefix in ascending byte order of keys, with its
  // metadata and upload time.
  virtual void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                                      const ObjectCallback& callback) = 0;
  // Every object below the prefix in ascending byte order of keys, with its
  // size and upload time only (`FileInfo` stays empty): for walks that need
  // no metadata, which a store lists without looking at each object.
  virtual void ListPrefix(const vask::ctx::Context& ctx, const std::string& prefix, const ObjectCallback& callback) {
    ListPrefixWithMetadata(ctx, prefix, callback);
  }
  // The direct children below the prefix, without the prefix and the
  // trailing delimiter, each once.
  virtual std::vector<std::string> ListCommonPrefixes(const vask::ctx::Context& ctx, const std::string& prefix,
                                                      const std::string& delimiter) = 0;
  // Aborts every unfinished multi-part upload below the prefix.
  virtual std::int64_t RemoveIncompleteUploads(const vask::ctx::Context& ctx, const std::string& prefix) = 0;
};

// Where the storage credentials come from (the account API's GetCredentials).
using CredentialsSource = std::function<CredentialsResponse(const vask::ctx::Context&)>;

struct S3Options {
  bool allow_plain_http = false;
  // Objects above this size go up in parts of part_size.
  std::int64_t multipart_threshold = std::int64_t{64} << 20;
  std::int64_t part_size = std::int64_t{32} << 20;
  // Downloads are read in ranges of this size.
  std::int64_t download_chunk = std::int64_t{32} << 20;
  // Credentials are renewed this long before they expire.
  std::chrono::seconds renew_before{300};
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // A request that moves nothing for this long is abandoned and tried
  // again: a connection whose peer went silent never holds a backup.
  std::chrono::seconds stall_timeout{60};
};

class S3Storage : public CloudStorage {
 public:
  S3Storage(vask::logger::Logger logger, CredentialsSource credentials, S3Options options = {});

  void Upload(const vask::ctx::Context& ctx, const std::string& key, std::istream& body,
              const std::optional<Metadata>& metadata) override;
  void DownloadTo(const vask::ctx::Context& ctx, const std::string& key, const ReaderConsumer& consumer) override;
  std::optional<ObjectInfo> StatObject(const vask::ctx::Context& ctx, const std::string& key) override;
  void DeleteObject(const vask::ctx::Context& ctx, const std::string& key) override;
  void DeletePrefix(const vask::ctx::Context& ctx, const std::string& prefix) override;
  void CopyObject(const vask::ctx::Context& ctx, const std::string& source, const std::string& destination) override;
  void ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                              const ObjectCallback& callback) override;
  // One listing request per page, no look-up per object.
  void ListPrefix(const vask::ctx::Context& ctx, const std::string& prefix, const ObjectCallback& callback) override;
  std::vector<std::string> ListCommonPrefixes(const vask::ctx::Context& ctx, const std::string& prefix,
                                              const std::string& delimiter) override;
  std::int64_t RemoveIncompleteUploads(const vask::ctx::Context& ctx, const std::string& prefix) override;

  // One signed request; `key` is the full object key ("" for the bucket).
  struct Call {
    std::string method = "GET";
    std::string key;
    Pairs query;
    Pairs headers;
    std::string body;
  };
  orvane::service::http::client::Response Send(const vask::ctx::Context& ctx, const Call& call,
                                               std::string_view op);

 private:
  struct Session {
    CredentialsResponse creds;
    std::string scheme_host;  // "http://127.0.0.1:9000"
    std::string host;         // "127.0.0.1:9000"
    std::string base_path;    // "" or "/path" of the endpoint
  };
  std::shared_ptr<const Session> Current(const vask::ctx::Context& ctx, bool renew);
  std::string FullKey(const Session& s, std::string_view key) const;
  std::string Relative(const Session& s, std::string_view full) const;
  void AddUploadHeaders(const Session& s, Pairs& headers, const std::optional<Metadata>& metadata) const;
  void PutWhole(const vask::ctx::Context& ctx, const Session& s, const std::string& full, std::istream& body,
                std::int64_t size, const std::optional<Metadata>& metadata);
  void PutParts(const vask::ctx::Context& ctx, const Session& s, const std::string& full, std::istream& body,
                std::int64_t size, const std::optional<Metadata>& metadata);
  // Lists below the full prefix: keys (with size and time) and common prefixes.
  void ListRaw(const vask::ctx::Context& ctx, const std::string& full_prefix, const std::string& delimiter,
               const std::function<void(const ObjectInfo&)>& object,
               const std::function<void(const std::string&)>& common);
  std::optional<ObjectInfo> Head(const vask::ctx::Context& ctx, const std::string& full);

  vask::logger::Logger logger_;
  CredentialsSource credentials_;
  S3Options options_;
  orvane::service::http::client::HttpClient http_;
  std::mutex mu_;
  std::shared_ptr<const Session> session_;
};

// The error of an S3 answer other than success: a CloudStorageError with the
// status and the answer's code and message.
[[noreturn]] void ThrowS3Error(std::string_view op, const orvane::service::http::client::Response& resp);

}  // namespace sundrel::ncs
