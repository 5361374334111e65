#pragma once

// The v1 remote backup task routes: creating, listing, reading, changing and
// deleting tasks, batches of pauses, resumptions and deletions, the
// destination check, runs started and stopped by hand, the dismissal of the
// rename alert, and the downloads of a run's error list and of a cloud
// restoration's error log. Every route is for console managers; every
// failure answers through SendRemoteBackupError.
//
//   auto api = std::make_shared<remotebackupapi::RemoteBackupAPI>(std::move(deps));
//   router.POST("/v1/remote-backup/tasks", [api](Context& c) { api->CreateTask(c); });
//
// Task answers carry two derived flags: needReauth (the destination's
// credential is gone) and, for cloud storage tasks while that service is
// configured, restorable. Creations and deletions are reported to the event
// center after the answer, in a task of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/remotebackup/task_manager.h"
#include "vask/ctx/context.h"
#include "vask/files/fd.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::api::remotebackupapi {

using model::Uuid;
using Ctx = vask::ctx::Context;

// What the routes use of the task manager; TaskManagerService below is the
// real one.
class TaskService {
 public:
  virtual ~TaskService() = default;
  virtual model::RemoteBackupTasks GetTasks(const Ctx& ctx, const std::vector<remotebackup::GetOption>& options) = 0;
  virtual model::RemoteBackupTask GetTask(const Ctx& ctx, const Uuid& id,
                                          const std::vector<remotebackup::GetOption>& options) = 0;
  virtual void CreateTask(const Ctx& ctx, model::RemoteBackupTask& task) = 0;
  virtual model::RemoteBackupTask PatchTask(const Ctx& ctx, const Uuid& id, const model::RemoteBackupTaskUpdate& update,
                                            bool force) = 0;
  virtual void DeleteTask(const Ctx& ctx, const Uuid& id) = 0;
  virtual void OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<Uuid>& ids) = 0;
  virtual void RunTaskAsync(const Ctx& ctx, const Uuid& id, const std::string& trigger) = 0;
  virtual void StopTask(const Ctx& ctx, const Uuid& id) = 0;
  virtual void CheckTaskHealth(const Ctx& ctx, const model::RemoteBackupTask& task) = 0;
  virtual void RemoveDstDirRenameRequiredAlert(const Ctx& ctx, const Uuid& id) = 0;
  virtual remotebackup::ErrorListInfo GetTaskRunErrorList(const Ctx& ctx, const Uuid& run_id,
                                                          const std::string& name) = 0;
};

class TaskManagerService final : public TaskService {
 public:
  explicit TaskManagerService(std::shared_ptr<remotebackup::TaskManager> tm) : tm_(std::move(tm)) {}
  model::RemoteBackupTasks GetTasks(const Ctx& ctx, const std::vector<remotebackup::GetOption>& options) override;
  model::RemoteBackupTask GetTask(const Ctx& ctx, const Uuid& id,
                                  const std::vector<remotebackup::GetOption>& options) override;
  void CreateTask(const Ctx& ctx, model::RemoteBackupTask& task) override;
  model::RemoteBackupTask PatchTask(const Ctx& ctx, const Uuid& id, const model::RemoteBackupTaskUpdate& update,
                                    bool force) override;
  void DeleteTask(const Ctx& ctx, const Uuid& id) override;
  void OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<Uuid>& ids) override;
  void RunTaskAsync(const Ctx& ctx, const Uuid& id, const std::string& trigger) override;
  void StopTask(const Ctx& ctx, const Uuid& id) override;
  void CheckTaskHealth(const Ctx& ctx, const model::RemoteBackupTask& task) override;
  void RemoveDstDirRenameRequiredAlert(const Ctx& ctx, const Uuid& id) override;
  remotebackup::ErrorListInfo GetTaskRunErrorList(const Ctx& ctx, const Uuid& run_id, const std::string& name) override;

 private:
  std::shared_ptr<remotebackup::TaskManager> tm_;
};

// The cloud storage backup as these routes see it; absent while the cloud
// storage is not configured.
class CloudBackup {
 public:
  virtual ~CloudBackup() = default;
  // The status of the task's newest restoration still idle or in progress;
  // "" when there is none.
  virtual std::string ActiveRestoreStatusForTask(const Ctx& ctx, const Uuid& task_id) = 0;
  struct DriveErrorLog {
    model::RemoteBackupRestoration restoration;
    vask::files::UniqueFd file;
  };
  // Throws a not-found error when the restoration or its log is missing.
  virtual DriveErrorLog OpenDriveErrorLog(const Ctx& ctx, const Uuid& restoration_id, const Uuid& drive_id) = 0;
};

// Where a source folder of a task lies.
struct SourceLocation {
  enum class Kind { kMyDrive, kSharedDrive, kRemovedPersonalDrive, kOther };
  Kind kind = Kind::kOther;
  std::string shared_drive;  // kSharedDrive: the drive's name
};

struct Deps {
  vask::logger::Logger log;
  std::shared_ptr<TaskService> tasks;
  // Absent: the cloud storage is not configured.
  std::shared_ptr<CloudBackup> ncs;
  // Whether the user is a console manager; throws when it cannot tell.
  std::function<bool(const Uuid&)> check_manager;
  // The identity directory's record of a user; throws.
  std::function<model::NosUser(const Uuid&)> directory_user;
  // The stored user merged with the directory; throws.
  std::function<model::User(const Uuid&)> user_details;
  // The location of a source folder named by a user; throws an "invalid
  // path" error when the path names no drive.
  std::function<SourceLocation(const model::User& user, const std::string& dir)> source_location;
  // Whether a shared drive is in NFS isolated mode; throws.
  std::function<bool(const std::string& shared_drive)> nfs_isolated;
  // Whether the folder exists, resolved beneath its drive's root: false
  // when it is missing or a link on its way leads out of the drive; throws
  // for other failures.
  std::function<bool(const model::User& user, const std::string& dir)> source_exists;
  // The re-authorisation inputs: an account's credential still opens; the
  // SMB configuration of a remote name (throws "config not found" when it
  // is gone); the account cryptor's decryption of a task's stored secret.
  std::function<bool(const Ctx&, const Uuid& account_id)> credential_decryptable;
  std::function<model::SMBServerConfig(const Ctx&, const std::string& remote)> smb_config;
  std::function<std::string(const std::string& sealed)> decrypt;
  // The destination folders of a task's remote, and its space.
  std::function<std::vector<model::DirEntry>(const Ctx&, const std::string& remote, const std::string& path)> list_dir;
  std::function<model::RemoteStorageUsage(const Ctx&, const std::string& remote)> storage_usage;
  // The event center's process-and-report; absent: nothing is reported.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report;
  // Runs the reports after the answer; absent: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

class RemoteBackupAPI {
 public:
  explicit RemoteBackupAPI(Deps deps);

  void CreateTask(vask::http::router::Context& c);
  void GetTasks(vask::http::router::Context& c);
  void GetTask(vask::http::router::Context& c);
  void PatchTask(vask::http::router::Context& c);
  void DeleteTask(vask::http::router::Context& c);
  void OperateBatchTasks(vask::http::router::Context& c);
  void CheckTask(vask::http::router::Context& c);
  void RunTask(vask::http::router::Context& c);
  void StopTask(vask::http::router::Context& c);
  void RemoveDstDirRenameRequiredAlert(vask::http::router::Context& c);
  void GetErrorList(vask::http::router::Context& c);

  // The derived flags.
  bool NeedReauth(const Ctx& ctx, const model::RemoteBackupTask& task) const;
  void EnrichRestorable(const Ctx& ctx, model::RemoteBackupTask& task) const;

  const Deps& deps() const { return d_; }

 private:
  struct Caller {
    Uuid user;
    Uuid id;  // nil when the route names none
  };
  std::optional<Caller> Open(vask::http::router::Context& c, const std::optional<Uuid>& id) const;
  // Open, giving the caller's id.
  std::function<std::optional<Uuid>(vask::http::router::Context&, const std::optional<Uuid>&)> Opener() const;
  void CheckSrcDirs(const Ctx& ctx, const Uuid& user, const std::vector<std::string>& dirs,
                    bool accept_nfs_isolated) const;
  void ReportTasks(const model::NosUser& user, const model::RemoteBackupTasks& tasks, bool created) const;
  bool TryServeRestorationLog(vask::http::router::Context& c, const std::string& name, const Uuid& run_id,
                              const std::string& user) const;

  Deps d_;
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};


// Rsync source folders: one leading "/" dropped; empty, ".." segments and
// characters other than letters, digits, other symbols, space and _.+/-()'
// refused as "invalid request body".
std::vector<std::string> NormalizeRsyncSourceDirs(std::vector<std::string> dirs);

// "Backup_<task name>_<Mon-DD-YYYY_HH-MM-SS>_<file name>", the task name
// cut so that the whole stays within 222 bytes without splitting a
// character.
std::string ErrorListDownloadName(const std::string& task_name, model::Time created, const std::string& file);
// Whether a requested error-list file name is one plain name.
bool IsValidErrorListFilename(const std::string& name);

// The route's lower-case UUID variable, or none after answering 400
// "invalid value".
std::optional<Uuid> RouteUUID(vask::http::router::Context& c, const char* var);
// Whether the text is empty or white space only.
bool Blank(const std::string& s);

}  // namespace sundrel::api::remotebackupapi
