#pragma once

// The remote backup's step after a console backup has been restored: the
// next console rename request is dropped, every task's rclone remote is made
// again from the task and its account (placeholders without secrets where a
// credential cannot be opened on this console), the accounts' statuses are
// decided anew, scheduled tasks that need the user to authorise again are
// paused, and "ncs" tasks are flagged for the inheritance decision when the
// cloud storage holds no task data. Every failure is logged and the pass
// goes on.
//
//   RestoreHelper helper(deps);
//   console_backup->AppendPostRestore({helper.PostRestore()});   // last

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup::ncsbackup {

using PostCtx = vask::ctx::Context;

class PostRestoreTasks {
 public:
  virtual ~PostRestoreTasks() = default;
  virtual void SuppressNextConsoleRename() = 0;
  virtual model::RemoteBackupTasks GetTasks(const PostCtx& ctx) = 0;
  // The task's schedule replaced (the cron job follows), not forced.
  virtual void PatchSchedule(const PostCtx& ctx, const model::Uuid& id, const model::RemoteBackupSchedule& s) = 0;
  virtual void MarkNCSInheritancePending(const PostCtx& ctx, const model::Uuid& id) = 0;
};

class AccountStatusReader {
 public:
  virtual ~AccountStatusReader() = default;
  virtual void CheckAccountsStatus(const PostCtx& ctx) = 0;
  virtual bool CredentialDecryptable(const PostCtx& ctx, const model::Uuid& id) = 0;
  virtual std::vector<model::RemoteBackupAccount> ListAccounts(const PostCtx& ctx) = 0;
};

class SMBRemoteRecreator {
 public:
  virtual ~SMBRemoteRecreator() = default;
  virtual void RecreatePasswordlessConfig(const PostCtx& ctx, const model::RemoteBackupTask& task) = 0;
  virtual void RecreateKelvoConfig(const PostCtx& ctx, const model::RemoteBackupTask& task) = 0;
  virtual bool RemoteHasPassword(const PostCtx& ctx, const model::RemoteBackupTask& task) = 0;
};

class AccountRemoteRecreator {
 public:
  virtual ~AccountRemoteRecreator() = default;
  virtual void RecreateConfig(const PostCtx& ctx, const model::RemoteBackupTask& task,
                              const model::RemoteBackupAccount& account) = 0;
};

class LocalRemoteRecreator {
 public:
  virtual ~LocalRemoteRecreator() = default;
  virtual void RecreateConfig(const PostCtx& ctx, const model::RemoteBackupTask& task) = 0;
};

class NCSCloudProber {
 public:
  virtual ~NCSCloudProber() = default;
  virtual bool HasCloudSpaceData(const PostCtx& ctx) = 0;
};

struct RestoreHelperDeps {
  vask::logger::Logger log;  // topic "remoteBackupRestoreHelper"
  std::shared_ptr<PostRestoreTasks> tasks;
  std::shared_ptr<AccountStatusReader> accounts;
  std::shared_ptr<SMBRemoteRecreator> smb;
  std::shared_ptr<AccountRemoteRecreator> s3;
  std::shared_ptr<AccountRemoteRecreator> oauth2;
  std::shared_ptr<LocalRemoteRecreator> local;
  std::shared_ptr<const model::AccountCredentialCryptor> cryptor;
  std::shared_ptr<NCSCloudProber> ncs;  // may be absent
};

class RestoreHelper {
 public:
  explicit RestoreHelper(RestoreHelperDeps deps);
  // The function for the console backup's post-restore list.
  std::function<void()> PostRestore();
  // One pass, as the function runs it.
  void Run();

 private:
  using Accounts = std::optional<std::map<model::Uuid, model::RemoteBackupAccount>>;
  Accounts LoadAccountsByID(const PostCtx& ctx);
  void RecreateRemotes(const PostCtx& ctx, const model::RemoteBackupTasks& tasks, const Accounts& accounts);
  void RecreateAccountRemote(const PostCtx& ctx, const model::RemoteBackupTask& task, const Accounts& accounts,
                             AccountRemoteRecreator* recreator);
  void RefreshAccountStatus(const PostCtx& ctx);
  void PauseReauthNeededTasks(const PostCtx& ctx, const model::RemoteBackupTasks& tasks, const Accounts& accounts);
  bool NeedsReauth(const PostCtx& ctx, const model::RemoteBackupTask& task,
                   const std::optional<std::map<model::Uuid, std::string>>& statuses);
  void FlagNCSInheritanceTasks(const PostCtx& ctx, const model::RemoteBackupTasks& tasks);

  RestoreHelperDeps d_;
};

}  // namespace sundrel::remotebackup::ncsbackup
