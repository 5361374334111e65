#pragma once

// Remote backup accounts: one set of credentials of one console user at one
// cloud provider (an OAuth2 authorisation of Google Drive, OneDrive or
// Dropbox, or the key pair of an S3, Wasabi or B2 account), used by any
// number of that user's tasks. The credential is sealed in the database
// (table remote_backup_accounts); rclone's stored configuration holds none.
//
//   auto accounts = std::make_shared<AccountManager>(db, cryptor, cfg_mgr, log, idle_after);
//   accounts->SetTaskManager(TasksOf(task_manager));   // once the task manager exists
//   auto a = accounts->GetAccount(ctx, id, {WithRefreshToken()});
//
// Concurrent refreshing reads of one account share one refresh, detached
// from every caller's context (60 s). OAuth2 removals revoke the token at
// the provider, best effort.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/user.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/client.h"
#include "pkg/singleflight/singleflight.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

class TaskManager;

struct GetAccountOptions {
  bool refresh_token = false;
};
using GetAccountOption = std::function<void(GetAccountOptions&)>;
GetAccountOption WithRefreshToken();

struct ListAccountsOptions {
  model::Uuid user_id;                    // nil: every user
  std::vector<std::string> remote_types;  // empty: every type
};
using ListAccountsOption = std::function<void(ListAccountsOptions&)>;
ListAccountsOption WithAccountUserID(model::Uuid id);
ListAccountsOption WithAccountRemoteTypes(std::vector<std::string> types);

// Whether a task's remote can be listed at its directory.
class RemoteHealthChecker {
 public:
  virtual ~RemoteHealthChecker() = default;
  virtual void CheckRemoteHealth(const Ctx& ctx, const std::string& remote, const std::string& dir) = 0;
};
// Lists through the directory operator and drops the listing.
std::shared_ptr<RemoteHealthChecker> NewRemoteHealthChecker(std::shared_ptr<DirLister> dirs);

class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  virtual oauth2::Token RefreshToken(const Ctx& ctx, const std::string& remote_type, const oauth2::Token& token) = 0;
};
// The provider's client configuration and the refresh grant;
// "unsupported remote type: %s" for a type that is not OAuth2.
std::shared_ptr<TokenRefresher> NewDefaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg);

// Revokes an OAuth2 token (its JSON text) at the provider of one type.
class TokenRevoker {
 public:
  virtual ~TokenRevoker() = default;
  virtual void RevokeToken(const Ctx& ctx, const std::string& token_json) = 0;
};
// The revokers by remote type.
using TokenRevokerProvider = std::map<std::string, std::shared_ptr<TokenRevoker>>;
// Dropbox's revocation of the token's access token; the others revoke
// nothing (their tokens lapse by themselves) but refuse text that is no
// token.
std::shared_ptr<TokenRevoker> NewDropboxTokenRevoker(oauth2::Hosts hosts, vask::logger::Logger log);
std::shared_ptr<TokenRevoker> NewParseOnlyTokenRevoker(vask::logger::Logger log);

// The tasks as the accounts see them.
class AccountTasks {
 public:
  virtual ~AccountTasks() = default;
  virtual model::RemoteBackupTasks GetTasks(const Ctx& ctx) = 0;
  virtual model::RemoteBackupTask GetTask(const Ctx& ctx, const model::Uuid& id) = 0;
};
std::shared_ptr<AccountTasks> TasksOf(std::shared_ptr<TaskManager> tasks);

// The statuses of one health check's result.
std::string AccountStatusOf(const std::exception* check_error);

class AccountManager {
 public:
  using Clock = std::chrono::system_clock;

  // Every credential is sealed and opened by `cryptor`; none is refused
  // ("account manager: credential cryptor not initialized"). An idle time of
  // zero or less is 14 days.
  AccountManager(std::shared_ptr<vask::database::DB> db, std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                 std::shared_ptr<oauth2::ConfigManager> cfg, vask::logger::Logger logger,
                 std::chrono::nanoseconds idle_cleanup_after);

  void SetHealthChecker(std::shared_ptr<RemoteHealthChecker> checker);
  void SetTaskManager(std::shared_ptr<AccountTasks> tasks);
  void SetOAuth2Adapter(std::shared_ptr<rclone::RcloneClient> adapter);
  void SetS3Adapter(std::shared_ptr<rclone::RcloneClient> adapter);
  void SetOAuth2ServerMgrProvider(std::shared_ptr<TokenRevokerProvider> provider);
  // An empty argument is ignored.
  void SetTokenRefresher(std::shared_ptr<TokenRefresher> refresher);
  // For tests: the clock that idle removal measures by.
  void SetClock(std::function<Clock::time_point()> now);

  model::RemoteBackupAccount CheckAccountStatus(const Ctx& ctx, const model::Uuid& id);
  void CheckAccountsStatus(const Ctx& ctx);
  // Upserts on (user, type, remote account): a re-authorisation keeps the id.
  void CreateAccount(const Ctx& ctx, model::RemoteBackupAccount& account);
  bool CredentialDecryptable(const Ctx& ctx, const model::Uuid& id);
  void DeleteAccount(const Ctx& ctx, const model::Uuid& id);
  void DeleteAccountsByUserID(const Ctx& ctx, const model::Uuid& user_id);
  model::RemoteBackupAccount GetAccount(const Ctx& ctx, const model::Uuid& id,
                                        const std::vector<GetAccountOption>& options = {});
  // The user the account belongs to, read without its credential; "account
  // not found" for none.
  model::Uuid AccountOwner(const Ctx& ctx, const model::Uuid& id);
  std::vector<model::RemoteBackupAccount> ListAccounts(const Ctx& ctx,
                                                       const std::vector<ListAccountsOption>& options = {});
  // The one-time move of per-task credentials onto accounts; logs, never
  // throws.
  void Migrate();
  model::PostUserDeleteFn PostUserDelete();
  void UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential);

  std::chrono::nanoseconds IdleCleanupAfter() const { return idle_cleanup_after_; }

 private:
  // "invalid account id", "account not found" or "get account: ...".
  model::RemoteBackupAccount FindAccount(const Ctx& ctx, const model::Uuid& id, bool with_credential);
  std::string RefreshAccountToken(const model::RemoteBackupAccount& account);
  void RevokeAccountToken(const Ctx& ctx, const model::RemoteBackupAccount& account);
  void DeleteIdleAccounts(const Ctx& ctx, const std::vector<model::RemoteBackupAccount>& all,
                          const std::vector<model::Uuid>& used);
  std::string StatusOfTask(const Ctx& ctx, const model::RemoteBackupTask& task, bool log_unknown,
                           const model::Uuid& account_id);
  bool MigrationDone();

  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<const model::AccountCredentialCryptor> cryptor_;
  std::shared_ptr<RemoteHealthChecker> health_checker_;
  std::shared_ptr<AccountTasks> task_mgr_;
  std::shared_ptr<rclone::RcloneClient> oauth2_adapter_, s3_adapter_;
  std::shared_ptr<TokenRevokerProvider> revokers_;
  std::shared_ptr<oauth2::ConfigManager> cfg_mgr_;
  vask::logger::Logger logger_;
  std::chrono::nanoseconds idle_cleanup_after_;
  std::shared_ptr<TokenRefresher> token_refresher_;
  singleflight::Group<std::string, std::string> sg_;
  std::function<Clock::time_point()> now_;
};

}  // namespace sundrel::remotebackup
