#pragma once

// A server of the tus 1.0.0 resumable-upload protocol over a pluggable data
// store: creation (also with the first chunk), offset query, chunk writes,
// termination, concatenation and deferred length. It answers the four
// operations it is asked for; routing, cross-origin headers and downloads
// are its caller's.
//
//   tus::Handler tus({.base_path = "/api/v1/files", .store = store,
//                     .on_complete = [](const tus::FileInfo& info) { ... }});
//   tus.PostFile(w, r);   // POST   base_path
//   tus.HeadFile(w, r);   // HEAD   base_path/<id>
//   tus.PatchFile(w, r);  // PATCH  base_path/<id>
//   tus.DelFile(w, r);    // DELETE base_path/<id>
//
// The upload id is the last segment of the request's escaped path, as it
// stands. Chunks are read from the request's body reader when the server
// streams it, so a chunk is never held whole in memory.
//
// Store errors are vask::errors::Error; the answer's status comes from its
// code (the protocol's own codes below, then `status_of_code`), else from
// its kind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tus/errors.h"
#include "vask/ctx/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::tus {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions =
    "creation,creation-with-upload,creation-defer-length,termination,concatenation";

// The longest "Upload-Metadata" header accepted.
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// One upload as the store keeps it.
struct FileInfo {
  std::string id;
  std::int64_t size = 0;
  bool size_is_deferred = false;
  std::int64_t offset = 0;
  std::map<std::string, std::string> meta_data;  // values decoded
  bool is_partial = false;
  bool is_final = false;
  std::vector<std::string> partial_uploads;  // ids, for a final upload
  std::map<std::string, std::string> storage;

  bool Complete() const { return !size_is_deferred && offset == size; }
};

// The JSON object of a record, with the keys "ID", "Size", "SizeIsDeferred",
// "Offset", "MetaData", "IsPartial", "IsFinal", "PartialUploads", "Storage"
// and no others. FromJSON throws vask::errors::Error (kind invalid).
std::string ToJSON(const FileInfo& info);
FileInfo FromJSON(std::string_view json);

// Where chunk bytes come from.
using Reader = vask::http::server::BodyReader;

class Upload {
 public:
  virtual ~Upload() = default;
  virtual FileInfo GetInfo(const vask::ctx::Context& ctx) = 0;
  // Appends what `body` gives at `offset`; returns the bytes stored, also
  // when it fails part way (then through `written` before throwing).
  virtual std::int64_t WriteChunk(const vask::ctx::Context& ctx, std::int64_t offset, Reader& body,
                                  std::int64_t& written) = 0;
  // Called once the offset reached the size.
  virtual void FinishUpload(const vask::ctx::Context& ctx) = 0;
  // The capabilities; the defaults refuse with ERR_NOT_IMPLEMENTED.
  virtual void Terminate(const vask::ctx::Context& ctx);
  virtual void DeclareLength(const vask::ctx::Context& ctx, std::int64_t length);
  virtual void ConcatUploads(const vask::ctx::Context& ctx, const std::vector<std::shared_ptr<Upload>>& partials);
};

class DataStore {
 public:
  virtual ~DataStore() = default;
  // The record comes with id empty; the store gives it one.
  virtual std::shared_ptr<Upload> NewUpload(const vask::ctx::Context& ctx, FileInfo info) = 0;
  // Throws with ERR_UPLOAD_NOT_FOUND for an unknown id.
  virtual std::shared_ptr<Upload> GetUpload(const vask::ctx::Context& ctx, const std::string& id) = 0;
};

struct Config {
  std::string base_path;  // without a trailing "/"
  std::shared_ptr<DataStore> store;
  bool terminater = true;
  bool concater = true;
  bool length_deferrer = true;
  // 0: no limit.
  std::int64_t max_size = 0;
  // How long an operation waits for another one on the same upload.
  std::chrono::milliseconds lock_timeout{std::chrono::seconds(20)};
  // For a store that forgets an upload once it is finished: there, a
  // complete upload still held means its finish failed or was cut short (a
  // crash), so "HEAD" finishes it before it reports the offset. A client
  // that sees offset == length takes the upload as done and never sends
  // the last "PATCH" that would retry the finish.
  bool finish_on_head = false;
  // Told of every upload that completed (after FinishUpload succeeded) and
  // of every terminated one; run on the request's thread.
  std::function<void(const FileInfo&)> on_complete;
  std::function<void(const FileInfo&)> on_terminate;
  // The status of a store error code the protocol does not know; none: by
  // the error's kind.
  std::function<std::optional<int>(std::string_view code)> status_of_code;
  vask::logger::Logger logger;
};

class Handler {
 public:
  explicit Handler(Config config);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void PostFile(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  void HeadFile(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  void PatchFile(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  void DelFile(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Upload-Metadata": comma-separated "key base64value" pairs, values
// decoded. Throws vask::errors::Error with ERR_INVALID_UPLOAD_METADATA when
// a value is not base64 or the header is too long.
std::map<std::string, std::string> ParseMetadata(std::string_view header);
// Keys in order, values in standard base64.
std::string SerializeMetadata(const std::map<std::string, std::string>& meta);

}  // namespace sundrel::tus
