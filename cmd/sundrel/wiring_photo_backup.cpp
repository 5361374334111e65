// The phone photo backup of the start-up: the manager before the HTTP API,
// whose uploads and drive files use it, and its routes with the v2 routes.
#include <memory>
#include <string>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/frame/api.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/drives/drive.h"
#include "internal/fileactivity/service.h"
#include "internal/filebrowser/client.h"
#include "internal/photobackup/manager.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

namespace {

// New backup folders and organize's month folders go to the journal.
sundrel::photobackup::ReportCreateFn JournalCreate(std::shared_ptr<sundrel::fileactivity::Service> journal) {
  if (!journal) return nullptr;
  return [journal = std::move(journal)](const std::string& user_id, const std::string& os_path) {
    journal->ReportCreate(user_id, os_path);
  };
}

}  // namespace

PhotoBackupFamily::PhotoBackupFamily(orvane::application::Application& app, const Peers& peers)
    : journal_(peers.journal) {
  // The registry keeps no state: the manager's own copy reads the same rows.
  auto registry = std::make_shared<sundrel::drives::Drives>(app.RawDB());
  // The capture dates come from the imgstamp beside the program unless the
  // section names another.
  std::string imgstamp = Section(app, "photoBackup").Text("imgstampPath");
  if (imgstamp.empty()) imgstamp = BesideProgram("imgstamp");
  manager_ = std::make_shared<sundrel::photobackup::Manager>(
      sundrel::photobackup::Deps{.log = app.Logger("photoBackup"),
                                 .db = app.RawDB(),
                                 .locate = sundrel::api::photobackup::PersonalDataPath(*peers.service_paths, registry),
                                 .report_create = JournalCreate(journal_),
                                 .imgstamp = imgstamp,
                                 .service_paths = peers.service_paths});
}

PhotoBackupFamily::~PhotoBackupFamily() = default;

std::shared_ptr<sundrel::api::photobackup::PhotoBackupAPI> PhotoBackupFamily::Routes(
    const vask::logger::Logger& log, const RoutesPeers& peers) const {
  return sundrel::api::photobackup::New({.log = log,
                                         .base = peers.base,
                                         .manager = manager_,
                                         .drives = peers.drives,
                                         .files = peers.files,
                                         .service_paths = peers.service_paths,
                                         .report_create = JournalCreate(journal_)});
}

std::unique_ptr<PhotoBackupFamily> WirePhotoBackup(orvane::application::Application& app, const EventsFamily& events,
                                                   const sundrel::consolecontext::ConsoleContext& console) {
  return std::make_unique<PhotoBackupFamily>(
      app, PhotoBackupFamily::Peers{.journal = events.Journal(), .service_paths = &console.service_paths});
}

std::shared_ptr<sundrel::api::photobackup::PhotoBackupAPI> NewPhotoBackupAPI(
    orvane::application::Application& app, const PhotoBackupFamily& photo_backup, const HTTPAPIFamily* http_api,
    const FilesFamily& files, const sundrel::consolecontext::ConsoleContext& console) {
  return photo_backup.Routes(app.Logger("api"),
                             {.base = http_api && http_api->API() ? http_api->API()->Base() : nullptr,
                              .drives = http_api ? http_api->SharedDrives() : nullptr,
                              .files = files.Files(),
                              .service_paths = &console.service_paths});
}

}  // namespace sundrel::cmd
