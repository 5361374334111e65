#pragma once

// The console's own rsync server as a system service ("rsync"): whether it
// is on (its services row), its one account (a system user with a password,
// kept by the configuration daemon; only the name is stored here) and the
// daemon's configuration, rewritten while the service is on whenever drives,
// users or the account change.
//
//   auto rsync = std::make_shared<Service>(std::move(deps));
//   services.RegisterService(rsync);
//   rsync->OnSharedDriveChanged(shared_drives.OnChanged());
//   users.AddPostUserStatusUpdateFns(rsync->PostUserStatusUpdate());

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message.h>

#include "internal/eventcenter/center.h"
#include "internal/model/policy.h"
#include "internal/model/system/service.h"
#include "internal/model/user.h"
#include "internal/remotebackup/rsyncd/config.h"
#include "internal/service/service.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace sundrel::remotebackup::rsyncd {

// The fixed id of the rsync service's row.
extern const model::Uuid kServiceID;

// The rsync accounts of the system, through the configuration daemon.
class ScriptExecutor {
 public:
  virtual ~ScriptExecutor() = default;
  virtual void ChangePassword(const vask::ctx::Context& ctx, const std::string& user, const std::string& password) = 0;
  virtual void CreateUser(const vask::ctx::Context& ctx, const std::string& user, const std::string& password) = 0;
  virtual void DeleteUser(const vask::ctx::Context& ctx, const std::string& user) = 0;
};

class ZdcExecutor final : public ScriptExecutor {
 public:
  explicit ZdcExecutor(client::Daemon& zdc) : zdc_(zdc) {}
  void ChangePassword(const vask::ctx::Context& ctx, const std::string& user, const std::string& password) override;
  void CreateUser(const vask::ctx::Context& ctx, const std::string& user, const std::string& password) override;
  void DeleteUser(const vask::ctx::Context& ctx, const std::string& user) override;

 private:
  client::Daemon& zdc_;
};

// The one row of rsync_service_settings.
struct RsyncServiceSettings {
  model::Uuid id;
  std::string username;
  model::View ToView() const;
};

struct ServiceDeps {
  vask::logger::Logger log;  // topic "rsyncService"
  std::shared_ptr<vask::database::DB> db;
  std::shared_ptr<ScriptExecutor> exec;
  std::shared_ptr<ConfigManager> config;
  ModuleSources sources;
  // Whether the operating system has an account of that name; none: getpwnam.
  std::function<bool(const std::string&)> system_user_exists;
  // The event center's report; none: no system events.
  std::function<void(eventcenter::SysEvent, std::unique_ptr<google::protobuf::Message>)> report;
};

// True for the refusals of a user name.
bool IsValidationError(const std::exception& e);

class Service final : public service::Service {
 public:
  explicit Service(ServiceDeps deps);
  ~Service() override;

  void Activate(const model::NosUser& user) override;
  void ActivateWithoutStorage() override;
  void Deactivate(const model::NosUser& user) override;
  void DeleteRsyncAccount(const vask::ctx::Context& ctx);
  std::vector<std::string> Dependencies() const override { return {}; }
  void EnsureState() override;
  RsyncServiceSettings GetSettings();
  bool IsActivated() override;
  std::string Name() const override { return std::string(model::kServiceNameRsync); }
  void OnSharedDriveChanged(vask::observer::subject::Observable& subject);
  model::PostPersonalDriveDeleteFn PostPersonalDriveDelete();
  model::PostPersonalDriveUpdateFn PostPersonalDriveUpdate();
  model::PostUserStatusUpdateFn PostUserStatusUpdate();
  void PostRestore();
  model::Service Settings() override;
  // Creates the account, changes its password, or renames it.
  void UpsertRsyncAccount(const vask::ctx::Context& ctx, const model::NosUser& by, const std::string& username,
                          const std::string& password);

 private:
  void ValidateUsername(const std::string& name);
  void SaveUsername(const std::string& name);
  void SetEnable(bool on);
  void RegenerateConfig();
  void RegenerateConfigLocked();
  // The user-service hooks' rewrite: only while enabled; a failure is
  // logged ("failed to regenerate rsyncd.conf after <what>: ...") and thrown.
  void RegenerateForHook(const std::string& what);
  // Deletes the stored account (the system user, then the name); false when
  // there was none.
  bool DeleteAccountLocked(const vask::ctx::Context& ctx);
  void Report(const std::string& event, const model::NosUser& by);
  bool SystemUserExists(const std::string& name);

  ServiceDeps d_;
  std::mutex mu_;
  // Events are reported off the caller's thread; waited for on the way out.
  vask::workers::TaskGroup background_;
};

}  // namespace sundrel::remotebackup::rsyncd
