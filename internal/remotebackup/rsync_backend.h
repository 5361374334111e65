#pragma once

// Tasks of remote type "rsync" pull folders from a remote rsync server into
// a drive of this console. The backend is their full-sync and health-check
// hook and the credential provider of the "rsync-tmp-" remotes: a proved
// temporary credential becomes the task's sealed one when the task is
// created.
//
//   auto backend = std::make_shared<RsyncBackend>(deps);
//   hooks["rsync"] = backend->Hook();
//   managers.credential_providers.push_back(backend);
//
// Every pull runs confined: the rsync process (and the ssh and sshpass it
// starts) sees every mount read-only but the destination drive's data
// folder and, for the ssh transports, the folder of the known-hosts file
// ("accept-new" adds to it). Device nodes and special files of the source
// are never created.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/rsync_credential_store.h"
#include "internal/rsyncclient/client.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

struct RsyncBackendDeps {
  vask::logger::Logger log;  // topic "rsyncBackend"
  std::shared_ptr<rsyncclient::Client> client;
  std::shared_ptr<RsyncCredentialStore> store;
  // Seals and opens the tasks' passwords; required.
  std::shared_ptr<const model::AccountCredentialCryptor> cryptor;
  const drives::Drives* drives = nullptr;
  // The pools' service paths the drives' data folders lie under.
  // The pools' service paths, which outlive it; required.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<DriveLockTest> locks;  // none: every drive unlocked
  DataPathFn data_path;
  // syncTaskWorker.exportLogDir; empty: no error logs.
  std::string log_dir;
  // rsync.knownHostsPath: its folder stays writable in ssh pulls.
  std::string known_hosts_path;
  // The group that owns pulled data ("sundrel").
  std::string owner_group = "sundrel";
  // Test-only: false starts rsync unconfined.
  bool confine = true;
};

class RsyncBackend final : public CredentialProvider {
 public:
  // "rsync backend: credential cryptor not initialized" without a cryptor.
  explicit RsyncBackend(RsyncBackendDeps deps);

  // True for names beginning "rsync-tmp-".
  bool MatchesConfig(const std::string& name) const override;
  // The remote as it would be stored, its id the temporary name; "rsync
  // temp credential %q not found or expired", "encrypt rsync password: ...".
  model::RemoteBackupRemote GetRemote(const Ctx& ctx, const std::string& name) override;
  // The same with the id "task-<task id>"; the undo step does nothing.
  std::pair<model::RemoteBackupRemote, UndoFn> CreateStaticRemote(const Ctx& ctx, const model::Uuid& task_id,
                                                                  const std::string& name) override;
  // Forgets the temporary credential; never fails.
  UndoFn DeleteRemote(const Ctx& ctx, const std::string& name) override;

  // The hook of the remote type "rsync": full sync and health check.
  ExecuteHook Hook();

  void CheckHealth(const Ctx& ctx, const model::RemoteBackupTask& task);
  SyncOutcome FullSync(const Ctx& run_ctx, const model::RemoteBackupTask& task, const model::RemoteBackupTaskRun& run,
                       const EventSink& events);

  // The task's stored credential, opened: "rsync task %s has no encrypted
  // secret"; "decrypt rsync password: ..." wrapping "re-authentication
  // required".
  rsyncclient::RemoteConfig LoadCredential(const model::RemoteBackupTask& task) const;
  // Where a source folder lands: <data path of the drive>/<rest of the
  // destination>/<task name made safe>/<child folder><suffix>/.
  std::string ResolveLocalDestination(const std::string& destination_dir, const std::string& task_name,
                                      const std::string& source_dir, const std::string& suffix,
                                      std::string* data_path = nullptr) const;

 private:
  model::RemoteBackupRemote BuildRemote(const std::string& name, const std::string& id);

  RsyncBackendDeps d_;
};

// One suffix per source folder: "" for the first folder of a child-folder
// name, " (1)" for the second, " (2)" for the third...
std::vector<std::string> ComputeChildFolderSuffixes(const std::vector<std::string>& source_dirs);
// The last element of a source folder ("module" or "module/a/b" gives
// "module" or "b").
std::string ChildFolderName(const std::string& source_dir);
// Split at the first "/": ("a", "b/c") for "a/b/c", ("a", "") for "a".
std::pair<std::string, std::string> SplitAtFirstSlash(const std::string& s);
// Whether an rsync error line belongs in the error log: not blank, not
// ssh's note about a newly accepted host key.
bool IsRsyncLogWorthy(const std::string& line);

}  // namespace sundrel::remotebackup
