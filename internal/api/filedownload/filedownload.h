#pragma once

// The v1 downloads and streaming of drive content for signed-in users.
//
//   GET /api/v1/files/{urlPath}          DownloadFiles  a file (with ranges), its thumbnail
//                                                       ("thumbnail=true"), or a folder or a
//                                                       selection of it ("files") as an archive
//                                                       streamed while it is built ("algo")
//   GET /api/v1/streaming/{streamingPath} GetStreaming   ".../<media file>/vod.m3u8" or ".../media.mp4"
//
//   auto dl = std::make_shared<filedownload::DownloadAPIHandler>(std::move(deps));
//   {"GET", "/v1/files/{urlPath:.*}", [dl](Context& c) { dl->DownloadFiles(c); }},
//
// Both check the storage, the caller and the drive first: a shared drive's
// download permission (downloads) or view permission (streaming), a manager
// for its snapshots, an active drive. The users' trash area of the
// streaming route ("trash/users/...") is for managers only. Items are served
// by the file browser, which opens them beneath their drive root: a link
// leading out of the drive answers 403. Every real download (not a
// preview, a thumbnail or a later part of a ranged download) is journaled
// before the bytes are served. Handlers answer through the Context and never
// throw.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/drivefiles/media.h"
#include "internal/model/user.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::filebrowser {
class Client;
struct ArchiveOpt;
}  // namespace sundrel::filebrowser
namespace sundrel::api::drivefiles {
class FileActivityReporter;
}  // namespace sundrel::api::drivefiles

namespace sundrel::api::filedownload {

// What the handler needs. An absent services object or file browser makes
// every request answer 500; an absent thumbnail or streaming manager its
// requests; an absent journal or notifier is a debug line.
struct Deps {
  vask::logger::Logger log;                                      // topic "api"
  std::shared_ptr<shared::Services> services;                    // users, drives, permissions, URL paths
  std::shared_ptr<const filebrowser::Client> files;              // serves files and archives
  std::function<std::vector<int>()> pool_states;                 // null reads as no pool: 500
  std::shared_ptr<drivefiles::ThumbnailManager> thumbnails;
  std::shared_ptr<drivefiles::StreamingManager> streaming;
  std::shared_ptr<drivefiles::AttachmentNotifier> attachments;   // a newly made thumbnail
  std::shared_ptr<drivefiles::FileActivityReporter> activities;  // download activities
  // The configured drive root ("zdc" rootDir), the service path of the URL
  // paths that name no drive.
  std::string root_dir;
};

class DownloadAPIHandler {
 public:
  explicit DownloadAPIHandler(Deps deps);

  void DownloadFiles(vask::http::router::Context& c) const;
  void GetStreaming(vask::http::router::Context& c) const;

 private:
  // The storage gate, the caller and the caller's record; none after answering.
  std::optional<model::User> Open(vask::http::router::Context& c) const;
  void ReportDownloads(vask::http::router::Context& c, const model::User& user, const std::string& os_path,
                       const std::vector<std::string>& files) const;
  void ServeThumbnail(vask::http::router::Context& c, const std::string& os_path) const;
  void ServeManifest(vask::http::router::Context& c, const std::string& media_path) const;
  // Serves a file or folder through the file browser; a status other than
  // 200 is answered with the body null while nothing was written.
  void Serve(vask::http::router::Context& c, const std::string& os_path, const filebrowser::ArchiveOpt& opt) const;

  // True for a manager; false after answering 403 (or 500).
  bool RequireManager(vask::http::router::Context& c, const model::User& user) const;
  // Serves a file of the thumbnail or streaming cache the same way.
  void ServeCacheFile(vask::http::router::Context& c, const std::string& path) const;

  Deps deps_;
};

}  // namespace sundrel::api::filedownload
