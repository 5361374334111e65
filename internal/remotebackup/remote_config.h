#pragma once

// The rclone remote every task owns ("task-<task id>"), the kind of a remote
// read from its parameters, and the space of a remote.
//
//   RemoteTypeDetector detector(rc);
//   RemoteConfigManager mgr(detector, {.local = local_configs});
//   auto [remote, undo] = mgr.CreateStaticLocalRemote(ctx, task_id, user_id);
//   rollbacks.Append(undo);
//
// The work on a remote's configuration goes to the destination manager of its
// kind; a kind whose manager is not given here is "type not supported".

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "pkg/rclone/client.h"
#include "pkg/rollback/rollback.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

using Ctx = vask::ctx::Context;
// An undo step for the caller's rollback list; an empty function is none.
using UndoFn = rollback::Fn;

// The remote of a task: "task-" and the task id.
std::string TaskRemoteName(const model::Uuid& task_id);

// The configuration store of one kind of destination.
template <typename Config>
class DestinationManager {
 public:
  virtual ~DestinationManager() = default;
  virtual Config GetConfig(const Ctx& ctx, const std::string& name) = 0;
  // The record's name names the remote.
  virtual void CreateConfig(const Ctx& ctx, const Config& cfg) = 0;
  virtual void DeleteConfig(const Ctx& ctx, const std::string& name) = 0;
};
using SMBServerManager = DestinationManager<model::SMBServerConfig>;
using LocalServerConfigs = DestinationManager<model::LocalServerConfig>;
using S3CompatibleServerManager = DestinationManager<model::S3CompatibleServerConfig>;
using OAuth2ServerManager = DestinationManager<model::OAuth2ServerConfig>;

// The managers of several kinds, by kind.
template <typename Manager>
class ManagerProvider {
 public:
  ManagerProvider() = default;
  explicit ManagerProvider(std::map<std::string, std::shared_ptr<Manager>> m) : managers_(std::move(m)) {}
  // Throws "remote type <kind>: not supported" for a kind it lacks.
  std::shared_ptr<Manager> Get(const std::string& kind) const;

 private:
  std::map<std::string, std::shared_ptr<Manager>> managers_;
};
using OAuth2ServerManagerProvider = ManagerProvider<OAuth2ServerManager>;
using S3Provider = ManagerProvider<S3CompatibleServerManager>;

// A destination that is not an rclone remote, recognised by its name.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual bool MatchesConfig(const std::string& name) const = 0;
  virtual std::pair<model::RemoteBackupRemote, UndoFn> CreateStaticRemote(const Ctx& ctx, const model::Uuid& task_id,
                                                                          const std::string& temp_name) = 0;
  virtual model::RemoteBackupRemote GetRemote(const Ctx& ctx, const std::string& name) = 0;
  virtual UndoFn DeleteRemote(const Ctx& ctx, const std::string& name) = 0;
};

// The descriptions handed to callers; the id is the remote's name.
model::RemoteBackupRemote Describe(const model::SMBServerConfig& c);
model::RemoteBackupRemote Describe(const model::LocalServerConfig& c);
model::RemoteBackupRemote Describe(const model::S3CompatibleServerConfig& c);
model::RemoteBackupRemote Describe(const model::OAuth2ServerConfig& c);

// Tells a remote's kind from its rclone parameters.
class RemoteTypeDetector {
 public:
  virtual ~RemoteTypeDetector() = default;
  // One of the model's remote kinds; throws "type not found", "invalid
  // type", "provider not supported", "type not supported", or the daemon's
  // error mapped onto the values (a missing remote stays config not found).
  virtual std::string GetRemoteType(const Ctx& ctx, const std::string& name) = 0;
};
std::unique_ptr<RemoteTypeDetector> NewRemoteTypeDetector(std::shared_ptr<rclone::RcloneClient> rc);
// The kinds served by the S3-compatible managers (b2, s3, wasabi) and by
// the OAuth2 managers (dropbox, oneDrive, googleDrive).
bool IsS3Kind(std::string_view kind);
bool IsOAuth2Kind(std::string_view kind);
// The kind of one configuration, as the detector judges it.
std::string RemoteTypeOf(const rclone::RawConfig& raw);

struct DestinationManagers {
  std::shared_ptr<SMBServerManager> smb;  // smb and peer consoles; none: "type not supported"
  std::shared_ptr<LocalServerConfigs> local;
  OAuth2ServerManagerProvider oauth2;
  S3Provider s3;
  std::vector<std::shared_ptr<CredentialProvider>> credential_providers;
};

// A failed deletion of a remote, carrying the undo step that re-creates the
// configuration read before it.
class DeleteRemoteError : public vask::errors::Error {
 public:
  DeleteRemoteError(const vask::errors::Error& cause, UndoFn undo) : Error(cause), undo_(std::move(undo)) {}
  const UndoFn& Undo() const { return undo_; }

 private:
  UndoFn undo_;
};

class RemoteConfigManager {
 public:
  RemoteConfigManager(std::shared_ptr<RemoteTypeDetector> detector, DestinationManagers managers);

  std::pair<model::RemoteBackupRemote, UndoFn> CreateStaticLocalRemote(const Ctx& ctx, const model::Uuid& task_id,
                                                                       const model::Uuid& user_id);
  // The task's remote as a copy of the temporary one.
  std::pair<model::RemoteBackupRemote, UndoFn> CreateStaticRemote(const Ctx& ctx, const model::Uuid& task_id,
                                                                  const std::string& temp_name);
  // A remote that does not exist gives no step and no error; a failed
  // deletion throws DeleteRemoteError.
  UndoFn DeleteRemote(const Ctx& ctx, const std::string& name);
  model::RemoteBackupRemote GetRemote(const Ctx& ctx, const std::string& name);
  // Replaces the remote by a copy of the temporary one under the same name.
  // A failure after the old remote was deleted puts it back first.
  UndoFn UpdateRemote(const Ctx& ctx, const std::string& name, const std::string& temp_name);

 private:
  struct Held;
  struct Kind;
  Kind Find(const std::string& kind) const;
  CredentialProvider* ProviderFor(const std::string& name) const;

  std::shared_ptr<RemoteTypeDetector> detector_;
  DestinationManagers m_;
};

// The total, used and free space of a remote.
class RemoteStorageManager {
 public:
  // A zero time limit fails every call at once: it must be set.
  RemoteStorageManager(std::shared_ptr<rclone::RcloneClient> rc, std::chrono::milliseconds conn_timeout,
                       vask::logger::Logger logger);
  model::RemoteStorageUsage GetStorageUsage(const Ctx& ctx, const std::string& name);

 private:
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::chrono::milliseconds conn_timeout_;
  vask::logger::Logger logger_;
};

// The configurations of local destinations: rclone remotes of type "local"
// that record only the owning user ("__sundrel_user").
class LocalRemoteConfigs final : public LocalServerConfigs {
 public:
  LocalRemoteConfigs(std::shared_ptr<rclone::RcloneClient> rc, std::chrono::milliseconds op_timeout,
                     vask::logger::Logger logger);
  model::LocalServerConfig GetConfig(const Ctx& ctx, const std::string& name) override;
  void CreateConfig(const Ctx& ctx, const model::LocalServerConfig& cfg) override;
  void DeleteConfig(const Ctx& ctx, const std::string& name) override;
  // The task's remote made anew for its user (a failed delete is ignored).
  void RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task);

 private:
  Ctx Bounded(const Ctx& ctx) const;
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::chrono::milliseconds op_timeout_;
  vask::logger::Logger logger_;
};
// A stored local remote read back: "invalid local server config" without
// the user key, "parse local server config user: ..." for a bad one.
model::LocalServerConfig LocalServerConfigFromRclone(const std::string& name, const rclone::RawConfig& raw);

}  // namespace sundrel::remotebackup
