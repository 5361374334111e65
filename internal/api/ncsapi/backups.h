#pragma once

// The v2 routes over the drive backups kept in the family cloud storage: the
// versions of a task, the drives of a version, folder pages, one item, one
// file's content, zip archives built on the console, the wipe of a task's
// cloud data, restorations back onto the console, and the offsite notice
// shown after the console itself was restored.
//
//   auto api = std::make_shared<const ncsapi::NCSBackupAPI>(ncsapi::BackupDeps{log, svc, db});
//   group.GET("/tasks/:taskId/ncs/versions", {manager, [api](GroupContext& c) { api->ListVersions(c); }});
//
// The route table puts the service guard (503 without the service) and the
// manager guard in front; the handlers check their input, keep a task whose
// cloud data are being wiped out of reach, and answer the service's
// failures through MapServiceError. Answers are {"data": ...} or the v2
// error object.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/uuid/uuid.h"
#include "vask/database/db.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup::ncsbackup {
class Service;
}  // namespace sundrel::remotebackup::ncsbackup

namespace sundrel::api::ncsapi {

struct BackupDeps {
  vask::logger::Logger log;
  // Absent while the cloud storage is not configured.
  std::shared_ptr<remotebackup::ncsbackup::Service> svc;
  // The database of the offsite notice (table key_values).
  std::shared_ptr<vask::database::DB> db;
};

class NCSBackupAPI {
 public:
  explicit NCSBackupAPI(BackupDeps deps);

  void ListVersions(vask::http::router::GroupContext& c) const;
  void ListDrivesInVersion(vask::http::router::GroupContext& c) const;
  void ListFiles(vask::http::router::GroupContext& c) const;
  void GetItem(vask::http::router::GroupContext& c) const;
  void DownloadFile(vask::http::router::GroupContext& c) const;
  // Item ids hold the item's path, so a client sends them percent-escaped
  // ("%2F" for "/") or as they are; either reaches this handler through the
  // catch-all route ".../files/*rest", which reads the id from the raw path
  // and answers as GetItem, or as DownloadFile with "/content" after it.
  void ItemByEscapedPath(vask::http::router::GroupContext& c) const;
  void CreateArchive(vask::http::router::GroupContext& c) const;
  void DownloadArchive(vask::http::router::GroupContext& c) const;
  void DeleteArchive(vask::http::router::GroupContext& c) const;
  void DeleteAllData(vask::http::router::GroupContext& c) const;
  void CreateRestoration(vask::http::router::GroupContext& c) const;
  void CancelRestoration(vask::http::router::GroupContext& c) const;
  void GetOffsiteNotice(vask::http::router::GroupContext& c) const;
  void DismissOffsiteNotice(vask::http::router::GroupContext& c) const;


 private:
  // The service; throws the not-configured failure without one.
  const remotebackup::ncsbackup::Service& Svc() const;
  void GetItemOf(vask::http::router::GroupContext& c, std::string item) const;
  void DownloadFileOf(vask::http::router::GroupContext& c, const std::string& item) const;
  bool InDeleteFlow(const vask::http::router::GroupContext& c, const std::string& task_id) const;
  // Whether `e` is the browse service's item-not-found for an item of a
  // drive that failed in the version (and so has no data there).
  bool DriveFailedIn(const vask::http::router::GroupContext& c, const model::Uuid& task, const model::Uuid& version,
                     const std::string& item_id, const std::exception& e) const;

  BackupDeps d_;
};

// Answers a failure of the cloud backup service for `operation` ("list
// files", "create archive", ...) and logs it; returns false and answers
// nothing when `err` is null.
bool MapServiceError(vask::http::router::GroupContext& c, const vask::logger::Logger& log,
                     std::string_view operation, const std::exception* err);

// Why an archive name is refused ("exceeds 255 bytes", "contains control
// byte", "contains path separator", "reserved name"); none when it passes.
std::optional<std::string> ValidateArchiveName(std::string_view name);
// Why the name of a restoration's target folder is refused; none when it
// passes (the empty name does).
std::optional<std::string> ValidateRestoreFolderName(std::string_view name);

// The offsite notice, stored under "ncs.offsite_notice"; a missing entry
// reads all false.
struct OffsiteNoticeState {
  bool has_orphaned_data = false;
  bool toast_dismissed = false;
  bool banner_dismissed = false;
};
inline constexpr std::string_view kOffsiteNoticeKey = "ncs.offsite_notice";
// Throws the database's failures; a missing entry is all false.
OffsiteNoticeState LoadOffsiteNotice(const std::shared_ptr<vask::database::DB>& db);
void StoreOffsiteNotice(const std::shared_ptr<vask::database::DB>& db, const OffsiteNoticeState& state);
// After a console restoration: whether the cloud still holds backup data of
// this console, with both dismissals cleared. Throws the database's failure.
void SetOffsiteNotice(const std::shared_ptr<vask::database::DB>& db, bool has_orphaned_data);

}  // namespace sundrel::api::ncsapi
