#pragma once

// The thumbnail and streaming managers as the drive item routes use them,
// and the notification of a newly made thumbnail. The managers belong to the
// media subsystem; while one is absent (null) its routes answer 503 and
// deletions skip thumbnail work.
//
//   try {
//     thumbnails->Get(ctx, file, {hook});
//   } catch (const vask::errors::Error& e) {
//     if (e.Has(kErrTaskConflict)) ...  // already queued
//   }
//
// Refusals are vask::errors::Error carrying one of the codes below; any
// other failure is an error without them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/drivefiles/errors.h"
#include "internal/model/basic.h"
#include "internal/zdpath/drive_path.h"
#include "vask/ctx/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::api::drivefiles {

// A request that resumes an earlier download: a "Range" of "bytes=" whose
// start is not exactly "0" (a suffix range included). Such a request is no
// new download.
bool IsContinuation(const std::string& range);

// Serves a file the program keeps outside of every drive (a thumbnail, a
// streaming manifest or its media) as a file download: ranges and date
// preconditions, the body through the file-body path; a link in its place is
// never followed. The status when nothing was answered (404, 500), else 200.
int ServeCacheFile(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, const std::string& path,
                   const vask::logger::Logger& log);

// Runs after the thumbnail of the file was made or moved; never throws.
using ThumbnailHook = std::function<void()>;

class ThumbnailManager {
 public:
  virtual ~ThumbnailManager() = default;
  // Returns at once when the thumbnail exists with the file's modification
  // time; otherwise makes it (missing or outdated) and runs the hooks after.
  virtual void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file,
                   const std::vector<ThumbnailHook>& hooks) = 0;
  // Removes the item's thumbnail; a missing one is a not-exist error.
  virtual void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file) = 0;
};

class StreamingManager {
 public:
  virtual ~StreamingManager() = default;
  // The path of the HLS manifest of a media file (OS path), made when
  // missing or stale.
  virtual std::string Manifest(const std::string& media_path) = 0;
  // The path of the cached MP4 beside the manifest; nothing is made.
  virtual std::string Media(const std::string& media_path) = 0;
};

// Sends the clients the attachment-created events of a file; logs its own
// failures.
class AttachmentNotifier {
 public:
  virtual ~AttachmentNotifier() = default;
  virtual void NotifyAttachmentCreated(const zdpath::DriveFilePath& file, const std::string& url_path,
                                       std::string_view attachment_type, model::Time modify_time) = 0;
};

// Announces a newly made thumbnail of the file to the clients (an attachment
// of type "thumbnail"); a null notifier is a debug line.
ThumbnailHook NewThumbnailNotificationHook(std::shared_ptr<AttachmentNotifier> attachments, vask::logger::Logger log,
                                           const zdpath::DriveFilePath& file);

}  // namespace sundrel::api::drivefiles
