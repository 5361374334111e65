#pragma once

// The v1 trash of personal and shared drives: the listing of a trash folder
// (and of the shared drives whose trash holds something for the caller),
// the restore of trashed items to where they came from, and their removal
// for good.
//
//   GET    /api/v1/trash-resources/{urlPath}  GetTrashResources   ("trash/shared": the shared trashcans)
//   PUT    /api/v1/trash-resources/{urlPath}  RestoreTrashResources (query "override")
//   DELETE /api/v1/trash-resources/{urlPath}  DeleteTrashResources
//
//   auto trash = std::make_shared<trashcan::TrashcanAPIHandler>(std::move(deps));
//   {"GET", "/v1/trash-resources/{urlPath:.*}", [trash](Context& c) { trash->GetTrashResources(c); }},
//
// Only paths below the trash root of a personal or a shared drive are served
// (403 otherwise; USB drives have no trash). A listing needs the view
// permission on a shared drive, a restore or removal the delete permission.
// A restored item lands in the folder named by its delete-from mark when
// that folder is of the same drive and still exists, else at the top of the
// drive's data root; it never leaves its drive. Handlers answer through the
// Context and never throw.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "vask/ctx/context.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::filebrowser {
class Client;
class DriveLockChecker;
}  // namespace sundrel::filebrowser
namespace sundrel::shareddrive {
class Manager;
}  // namespace sundrel::shareddrive

namespace sundrel::api::trashcan {

// The direct entries of a folder joined to its path, in the order the file
// system gives them (no sorting, hidden entries included). The folder is
// opened beneath its drive root; failures to open or read it are thrown
// (vask::errors::Error). The batch delete expands a trash root with it.
std::vector<zdpath::DriveFilePath> GetFilePathsInDir(const zdpath::DriveFilePath& dir);

// The thumbnail manager, as the trash uses it; absent: no thumbnail work.
class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  virtual void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src,
                    const zdpath::DriveFilePath& dst) = 0;
  // A thumbnail that does not exist is no failure.
  virtual void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path) = 0;
};

// The file activity journal, as the trash uses it; absent: one debug line.
class Activities {
 public:
  virtual ~Activities() = default;
  virtual void ReportMove(const std::string& user_id, const std::string& src_full_path,
                          const std::string& dst_full_path) = 0;
  virtual void ReportDelete(const std::string& user_id, const std::string& full_path, bool is_dir) = 0;
};

// What the handler needs. An absent services object, file browser or
// shared-drive manager makes the requests that need it answer 500.
struct Deps {
  vask::logger::Logger log;                               // topic "api"
  std::shared_ptr<shared::Services> services;             // users, permissions, URL paths, notifications
  std::shared_ptr<const filebrowser::Client> files;
  std::shared_ptr<shareddrive::Manager> shared_drives;    // the shared trashcans
  // The provision state of every pool (null reads as no pool: 500 "storage
  // is not ready").
  std::function<std::vector<int>()> pool_states;
  // Pool id -> status text ("suspended", ...); null or throwing: no pool
  // filter for the shared trashcans.
  std::function<std::map<std::string, std::string>()> pool_statuses;
  // Whether an encrypted drive is locked; null: never locked.
  std::shared_ptr<filebrowser::DriveLockChecker> locks;
  std::shared_ptr<Thumbnails> thumbnails;
  std::shared_ptr<Activities> activities;
  // The numeric id's account name, or "" (null: the system's account database).
  std::function<std::string(const std::string& uid)> lookup_username;
  // Runs work that outlives the request (null: a detached thread).
  std::function<void(std::function<void()>)> spawn;
};

class TrashcanAPIHandler {
 public:
  explicit TrashcanAPIHandler(Deps deps);

  void GetTrashResources(vask::http::router::Context& c);
  void RestoreTrashResources(vask::http::router::Context& c);
  void DeleteTrashResources(vask::http::router::Context& c);

 private:
  void GetSharedTrashcans(vask::http::router::Context& c, const model::User& user);
  bool StorageReady(vask::http::router::Context& c) const;
  // The storage gate, the caller and the caller's record; none after answering.
  std::optional<model::User> Open(vask::http::router::Context& c, const char* what, const std::string& url_path) const;
  // The URL path for the caller; none after answering 400.
  std::optional<zdpath::DriveFilePath> Parse(vask::http::router::Context& c, const model::User& user,
                                             const std::string& url_path) const;
  // True for drives other than shared ones; false after answering.
  bool CheckSharedPermission(vask::http::router::Context& c, const model::User& user,
                             const zdpath::DriveFilePath& path, const model::Permission& permission) const;
  void Spawn(std::function<void()> work) const;

  Deps deps_;
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};

}  // namespace sundrel::api::trashcan
