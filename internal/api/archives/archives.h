#pragma once

// The v1 archive routes: a folder or a selection of items packed into an
// archive in the background, the finished archive's download, and its
// removal.
//
//   POST   /api/v1/archives                {"resourcePath", "algo", "files"}  CreateArchive (202, "Location")
//   GET    /api/v1/archives/{id}/{name}    DownloadArchive
//   DELETE /api/v1/archives/{id}/{name}    DeleteArchive
//
//   auto archives = std::make_shared<archives::ArchivesAPIHandler>(std::move(deps));
//   {"POST", "/v1/archives", [archives](Context& c) { archives->CreateArchive(c); }},
//
// An archive belongs to the user who asked for it: anyone else gets 404 for
// it and changes nothing. It is served only once complete (409 "archive not
// ready" while it is written, 404 after a failure). Archives of a shared
// drive's snapshot need a manager. The requesting user's clients are told of
// the progress and of the end. Handlers answer through the Context and never
// throw.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/user.h"
#include "internal/zdpath/drive_path.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
class ClientNotifier;
}  // namespace sundrel::api::shared
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser

namespace sundrel::api::archives {

// The file activity journal, as archive creation uses it; absent: one debug
// line per report.
class DownloadJournal {
 public:
  virtual ~DownloadJournal() = default;
  // One download of the items `names` of the folder `dir` (OS paths).
  virtual void ReportDownloads(const std::string& user_id, const std::string& dir,
                               const std::vector<std::string>& names) = 0;
};

// What the handler needs. An absent services object, archive manager or
// file browser makes the requests that need it answer 500; an absent
// notifier sends nothing.
struct Deps {
  vask::logger::Logger log;                          // topic "api"
  std::shared_ptr<shared::Services> services;        // users, drives, permissions
  std::shared_ptr<archive::Manager> archives;
  std::shared_ptr<const filebrowser::Client> files;  // the stored archive's start
  std::shared_ptr<shared::ClientNotifier> notifier;
  std::shared_ptr<DownloadJournal> journal;
  // The provision state of every pool (null reads as no pool: 500 "storage
  // is not ready").
  std::function<std::vector<int>()> pool_states;
};

// The request body of a creation; keys match without regard to case.
struct CreateArchiveReq {
  std::string resource_path;
  std::string algo;  // required, not blank
  std::vector<std::string> files;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateArchiveReq;
    return vask::meta::Record("createArchiveReq", F("ResourcePath", "ResourcePath", &R::resource_path),
                              F("Algo", "Algo", &R::algo, "required"), F("Files", "Files", &R::files));
  }
};

class ArchivesAPIHandler {
 public:
  explicit ArchivesAPIHandler(Deps deps);

  void CreateArchive(vask::http::router::Context& c);
  void DeleteArchive(vask::http::router::Context& c);
  void DownloadArchive(vask::http::router::Context& c);

  // The selection: the resource path joined with each entry (the path alone
  // for none), repeats in a row dropped, each parsed for the user. Throws
  // "invalid url path (<entry>): <error>".
  std::vector<zdpath::DriveFilePath> ParseArchiveRequestBody(const model::User& user, const std::string& resource_path,
                                                             const std::vector<std::string>& files) const;
  // Whether the user may archive every path: view permission and an active
  // drive for shared drives (a snapshot of one needs a manager), an enabled
  // personal drive, the view permission on USB drives. Lookup failures are
  // thrown.
  bool CheckFilePathsPermission(const model::User& user, const std::vector<zdpath::DriveFilePath>& paths) const;
  // "Download", the common parent folder's name, or at a drive's root the
  // drive's name ("<first name>'s Drive" for the personal drive).
  std::string ArchiveName(const model::User& user, const std::vector<zdpath::DriveFilePath>& paths) const;

 private:
  bool StorageReady(vask::http::router::Context& c) const;
  // The caller's id, or none after answering 403.
  std::optional<model::Uuid> AuthUser(vask::http::router::Context& c) const;

  Deps deps_;
};

// "<first name>'s Drive", or the user name for a user without a first name.
std::string PersonalDriveRootArvhiveName(const model::User& user);

}  // namespace sundrel::api::archives
