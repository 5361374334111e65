#pragma once

// The cloud storage backup service: what the remote backup API, the task
// manager and the post-restore step ask of the drive backups kept in the
// family cloud storage. It exists only when the cloud storage is configured.
//
//   auto svc = std::make_shared<Service>(ServiceDeps{log, writer, browse, restores, deletes});
//   bool any = svc->HasCloudSpaceData(ctx);    // some task has data there
//   bool orphaned = svc->HasOrphanedCloudData(ctx);

#include <memory>

#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/archive.h"
#include "internal/remotebackup/ncsbackup/browse.h"
#include "internal/remotebackup/ncsbackup/delete.h"
#include "internal/remotebackup/ncsbackup/restore.h"
#include "internal/remotebackup/ncsbackup/writer.h"

namespace sundrel::remotebackup::ncsbackup {

struct ServiceDeps {
  vask::logger::Logger log;  // topic "ncsBackupService"
  // None: every call fails "ncsbackup: cloud storage not configured".
  std::shared_ptr<Writer> writer;
  std::shared_ptr<BrowseService> browse;
  std::shared_ptr<RestoreManager> restores;
  std::shared_ptr<DeleteService> deletes;
  std::shared_ptr<ArchiveManager> archives;
};

class Service {
 public:
  explicit Service(ServiceDeps deps);

  // Whether any task prefix exists under "drivebackup/tasks/"; a listing
  // error is thrown as it is.
  bool HasCloudSpaceData(const Ctx& ctx);
  // True as soon as one task prefix that is a UUID holds a version; a task
  // whose versions cannot be listed is logged and skipped; a failing
  // prefix listing is thrown.
  bool HasOrphanedCloudData(const Ctx& ctx);

  const std::shared_ptr<Writer>& GetWriter() const { return d_.writer; }
  // The parts the remote backup API binds (each may be null in tests).
  const std::shared_ptr<BrowseService>& Browse() const { return d_.browse; }
  const std::shared_ptr<RestoreManager>& Restores() const { return d_.restores; }
  const std::shared_ptr<RestoreStore>& RestoreStorage() const;
  const std::shared_ptr<DeleteService>& Deletes() const { return d_.deletes; }
  const std::shared_ptr<ArchiveManager>& Archives() const { return d_.archives; }
  // Waits for the running restorations (told to stop) and wipes.
  void Shutdown();

 private:
  ncs::CloudStorage& Storage() const;
  ServiceDeps d_;
};

}  // namespace sundrel::remotebackup::ncsbackup
