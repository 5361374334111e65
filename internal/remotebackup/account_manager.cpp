/*
 * Manages the accounts through which remote backup tasks reach their storage: it saves
 * credentials, hands them out with refreshed OAuth2 tokens, rates account health and deletes
 * accounts. Row access goes mostly through the accountsql functions, while the health checker,
 * task source, token refresher and revokers are plugged in through setters. The periodic sweep
 * lists accounts, probes one task for each account in use, writes the statuses and then deletes
 * accounts left idle. Wherever a stored token is dropped, the database changes first and
 * revocation follows, so a failed revocation never undoes the change.
 */
#include "internal/remotebackup/account_manager.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/account_sql.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/task_manager.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::remotebackup {

namespace db = vask::database;
namespace errs = vask::errors;

namespace {

// Fourteen days. The constructor falls back to it when it is given a zero or negative duration.
constexpr auto kDefaultIdleCleanupAfter = std::chrono::hours(336);
// Bounds a token refresh, which runs on its own background context and so has no deadline from the
// caller.
constexpr auto kRefreshDeadline = std::chrono::seconds(60);

// Gates both refresh and revocation. A type added here also needs a branch in
// DefaultTokenRefresher, which otherwise rejects it as unsupported.
bool IsOAuth2Type(std::string_view t) {
  return t == model::kRemoteTypeGoogleDrive || t == model::kRemoteTypeOneDrive || t == model::kRemoteTypeDropbox;
}

// Uses a directory listing as the health probe. The entries are discarded; what counts is whether
// ListDir throws, and AccountStatusOf later sorts the error.
class DirHealthChecker final : public RemoteHealthChecker {
 public:
  explicit DirHealthChecker(std::shared_ptr<DirLister> dirs) : dirs_(std::move(dirs)) {}
  void CheckRemoteHealth(const Ctx& ctx, const std::string& remote, const std::string& dir) override {
    RemoteOption opt;
    opt.remote = remote;
    dirs_->ListDir(ctx, opt, dir);
  }

 private:
  std::shared_ptr<DirLister> dirs_;
};

class DefaultTokenRefresher final : public TokenRefresher {
 public:
  explicit DefaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg) : cfg_(std::move(cfg)) {}
  oauth2::Token RefreshToken(const Ctx& ctx, const std::string& remote_type, const oauth2::Token& token) override {
    using Build = oauth2::ClientConfig (*)(oauth2::ConfigManager&);
    // Stays null when no type matches, which is how an unsupported type is detected below. The
    // client config is built afresh on each call.
    Build build = nullptr;
    if (remote_type == model::kRemoteTypeOneDrive) build = oauth2::OneDriveConfig;
    if (remote_type == model::kRemoteTypeGoogleDrive) build = oauth2::GoogleDriveConfig;
    if (remote_type == model::kRemoteTypeDropbox) build = oauth2::DropboxConfig;
    if (!build) throw errs::Invalid(fmt::format("unsupported remote type: {}", remote_type));
    oauth2::ClientConfig c;
    try {
      c = build(*cfg_);
    } catch (const std::exception& e) {
      throw errs::Error("get config", e);
    }
    return oauth2::RefreshToken(ctx, c, token);
  }

 private:
  std::shared_ptr<oauth2::ConfigManager> cfg_;
};

// Splits revocation into parsing, done here, and a Revoke hook for the provider's request. The
// default hook does nothing, so used on its own this class only checks that the credential parses
// as a token.
class ParsingRevoker : public TokenRevoker {
 public:
  explicit ParsingRevoker(vask::logger::Logger log) : log_(std::move(log)) {}
  void RevokeToken(const Ctx& ctx, const std::string& token_json) override {
    oauth2::Token t;
    try {
      t = oauth2::Token::FromJSON(token_json);
    } catch (const std::exception& e) {
      log_.Warnf("failed to unmarshal token string: {}", e.what());
      // Rethrown so that RevokeAccountToken also sees the failure and can log it with the account
      // id, which is not known here.
      throw;
    }
    Revoke(ctx, t);
  }

 protected:
  virtual void Revoke(const Ctx&, const oauth2::Token&) {}
  vask::logger::Logger log_;
};

// Sends the access token to Dropbox for revocation. Errors are logged and passed on, as in the
// base class.
class DropboxRevoker final : public ParsingRevoker {
 public:
  DropboxRevoker(oauth2::Hosts hosts, vask::logger::Logger log) : ParsingRevoker(std::move(log)), hosts_(std::move(hosts)) {}

 protected:
  void Revoke(const Ctx& ctx, const oauth2::Token& t) override {
    try {
      oauth2::RevokeDropboxToken(ctx, hosts_, t.access_token);
    } catch (const std::exception& e) {
      log_.Warnf("failed to revoke token: {}", e.what());
      throw;
    }
  }

 private:
  oauth2::Hosts hosts_;
};

// Narrows TaskManager to the two reads the account manager needs.
class TaskManagerTasks final : public AccountTasks {
 public:
  explicit TaskManagerTasks(std::shared_ptr<TaskManager> tasks) : tasks_(std::move(tasks)) {}
  model::RemoteBackupTasks GetTasks(const Ctx& ctx) override { return tasks_->GetTasks(ctx); }
  model::RemoteBackupTask GetTask(const Ctx& ctx, const model::Uuid& id) override { return tasks_->GetTask(ctx, id); }

 private:
  std::shared_ptr<TaskManager> tasks_;
};

}  // namespace

GetAccountOption WithRefreshToken() {
  // Only sets a flag. GetAccount acts on it, and only for OAuth2 types.
  return [](GetAccountOptions& o) { o.refresh_token = true; };
}
ListAccountsOption WithAccountUserID(model::Uuid id) {
  return [id](ListAccountsOptions& o) { o.user_id = id; };
}
ListAccountsOption WithAccountRemoteTypes(std::vector<std::string> types) {
  // The list is copied into the options and not moved, because the lambda's capture is const and
  // the same option may be applied more than once.
  return [types = std::move(types)](ListAccountsOptions& o) { o.remote_types = types; };
}

std::shared_ptr<RemoteHealthChecker> NewRemoteHealthChecker(std::shared_ptr<DirLister> dirs) {
  return std::make_shared<DirHealthChecker>(std::move(dirs));
}
std::shared_ptr<TokenRefresher> NewDefaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg) {
  return std::make_shared<DefaultTokenRefresher>(std::move(cfg));
}
std::shared_ptr<TokenRevoker> NewDropboxTokenRevoker(oauth2::Hosts hosts, vask::logger::Logger log) {
  return std::make_shared<DropboxRevoker>(std::move(hosts), std::move(log));
}
std::shared_ptr<TokenRevoker> NewParseOnlyTokenRevoker(vask::logger::Logger log) {
  return std::make_shared<ParsingRevoker>(std::move(log));
}
std::shared_ptr<AccountTasks> TasksOf(std::shared_ptr<TaskManager> tasks) {
  return std::make_shared<TaskManagerTasks>(std::move(tasks));
}

// Turns the outcome of a probe into an account status; a null pointer means the probe succeeded.
// The authentication test comes first. A missing directory still counts as active, because the
// remote accepted the credential and merely lacks the folder. Other errors, such as a timeout, say
// nothing certain about the account and give unknown.
std::string AccountStatusOf(const std::exception* check_error) {
  if (!check_error) return std::string(model::kAccountStatusActive);
  if (IsAuthenticationError(*check_error)) return std::string(model::kAccountStatusExpired);
  if (Is(*check_error, kDirectoryNotFound)) return std::string(model::kAccountStatusActive);
  return std::string(model::kAccountStatusUnknown);
}

// The default refresher is built from cfg_mgr_ because cfg has already been moved from. Members
// are initialised in declaration order, so the class has to declare cfg_mgr_ before
// token_refresher_. An idle time of 0 becomes 336 hours, while 48 hours is kept as given.
AccountManager::AccountManager(std::shared_ptr<db::DB> db,
                               std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                               std::shared_ptr<oauth2::ConfigManager> cfg, vask::logger::Logger logger,
                               std::chrono::nanoseconds idle_cleanup_after)
    : db_(std::move(db)),
      cryptor_(std::move(cryptor)),
      cfg_mgr_(std::move(cfg)),
      logger_(std::move(logger)),
      idle_cleanup_after_(idle_cleanup_after.count() > 0 ? idle_cleanup_after
                                                         : std::chrono::nanoseconds(kDefaultIdleCleanupAfter)),
      token_refresher_(NewDefaultTokenRefresher(cfg_mgr_)) {
  // Checked once here because the methods below dereference cryptor_ without testing it.
  if (!cryptor_) throw errs::Internal("account manager: credential cryptor not initialized");
}

void AccountManager::SetHealthChecker(std::shared_ptr<RemoteHealthChecker> c) { health_checker_ = std::move(c); }
void AccountManager::SetTaskManager(std::shared_ptr<AccountTasks> t) { task_mgr_ = std::move(t); }
void AccountManager::SetOAuth2Adapter(std::shared_ptr<rclone::RcloneClient> a) { oauth2_adapter_ = std::move(a); }
void AccountManager::SetS3Adapter(std::shared_ptr<rclone::RcloneClient> a) { s3_adapter_ = std::move(a); }
void AccountManager::SetOAuth2ServerMgrProvider(std::shared_ptr<TokenRevokerProvider> p) { revokers_ = std::move(p); }
void AccountManager::SetTokenRefresher(std::shared_ptr<TokenRefresher> r) {
  // A null refresher is ignored, so the default stays and RefreshAccountToken can call it without
  // a check.
  if (r) token_refresher_ = std::move(r);
}
void AccountManager::SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

// Inserts the account or updates the one with the same user, remote type and remote account. When
// a Dropbox account is replaced, its former token is revoked as well.
void AccountManager::CreateAccount(const Ctx& ctx, model::RemoteBackupAccount& account) {
  if (account.user_id.IsNil()) throw ErrInvalidUserID();
  auto e = db_->WithContext(ctx);
  std::optional<model::RemoteBackupAccount> existing;
  try {
    existing = accountsql::FindByKey(e, account.user_id, account.remote_type, account.remote_account);
  } catch (const std::exception& ex) {
    throw errs::Error("query existing account", ex);
  }
  std::optional<std::string> old_credential;
  // The old credential has to be read now, since the upsert overwrites it. Failure to read it
  // costs only the later revocation, so it is logged and the update goes on.
  if (existing && existing->remote_type == model::kRemoteTypeDropbox) {
    try {
      old_credential = accountsql::Credential(e, *cryptor_, existing->basic.id);
    } catch (const std::exception& ex) {
      logger_.Warnf("failed to load old credential for Dropbox account {} before token revocation, skipping: {}",
                    existing->basic.id.String(), ex.what());
    }
  }
  try {
    accountsql::Upsert(e, *cryptor_, {&account});
  } catch (const std::exception& ex) {
    throw errs::Error("create or update account", ex);
  }
  // Runs only after the upsert succeeded. Had it failed, the old token would still be the stored
  // one and revoking it would break the account.
  if (old_credential && existing) {
    model::RemoteBackupAccount old = *existing;
    old.credential = *old_credential;
    RevokeAccountToken(ctx, old);
  }
}

// Shared lookup behind GetAccount and AccountOwner. A nil id is refused before any query, and the
// missing row is reported outside the try block, so callers receive ErrAccountNotFound itself and
// not a wrapped "get account" error.
model::RemoteBackupAccount AccountManager::FindAccount(const Ctx& ctx, const model::Uuid& id, bool with_credential) {
  if (id.IsNil()) throw ErrInvalidAccountID();
  auto e = db_->WithContext(ctx);
  std::optional<model::RemoteBackupAccount> account;
  try {
    account = accountsql::FindByID(e, *cryptor_, id, with_credential);
  } catch (const std::exception& ex) {
    throw errs::Error("get account", ex);
  }
  if (!account) throw ErrAccountNotFound();
  return *account;
}

model::RemoteBackupAccount AccountManager::GetAccount(const Ctx& ctx, const model::Uuid& id,
                                                      const std::vector<GetAccountOption>& options) {
  GetAccountOptions o;
  for (const auto& opt : options) opt(o);
  model::RemoteBackupAccount account = FindAccount(ctx, id, true);
  if (o.refresh_token && IsOAuth2Type(account.remote_type)) {
    try {
      account.credential = RefreshAccountToken(account);
    } catch (const std::exception& ex) {
      // A failed refresh does not fail the call: the account is returned with the credential read
      // from the database, which may be expired.
      logger_.Warnf("failed to refresh token for account {}: {}", id.String(), ex.what());
    }
  }
  return account;
}

model::Uuid AccountManager::AccountOwner(const Ctx& ctx, const model::Uuid& id) {
  // Needs only the owner, so the credential is not requested.
  return FindAccount(ctx, id, false).user_id;
}

// Returns a usable credential text for the account: it reads the stored one again, returns it
// unchanged if its token is still valid, and otherwise refreshes and stores the new token. The key
// contains the account id, so different accounts do not share a key in sg_.
std::string AccountManager::RefreshAccountToken(const model::RemoteBackupAccount& account) {
  const std::string key = "refresh-token-" + account.basic.id.String();
  return sg_.Do(key, [this, account]() -> std::string {
    // Detached from the caller's context, so a caller that gives up does not abort a refresh
    // midway, when the provider may already have replaced the refresh token.
    auto ctx = vask::ctx::Background().WithTimeout(kRefreshDeadline);
    std::string credential = account.credential;
    // A caller that read the row just before another refresh stored its
    // token finds that token here instead of refreshing once more with a
    // refresh token the provider may have replaced.
    try {
      auto e = db_->WithContext(ctx);
      // If this read fails or finds nothing, the credential passed in with the account is used.
      if (auto stored = accountsql::Credential(e, *cryptor_, account.basic.id)) credential = *stored;
    } catch (const std::exception&) {
    }
    oauth2::Token token;
    try {
      token = oauth2::Token::FromJSON(credential);
    } catch (const std::exception& ex) {
      throw errs::Error("unmarshal", ex);
    }
    // Say two callers both read an expired token. The first refreshes and stores a new one; the
    // second then loads that token above and leaves here without contacting the provider.
    if (token.Valid()) return credential;
    oauth2::Token fresh;
    try {
      fresh = token_refresher_->RefreshToken(ctx, account.remote_type, token);
    } catch (const std::exception& ex) {
      throw errs::Error("refresh token", ex);
    }
    std::string text = fresh.ToJSON();
    try {
      // Failure to store is only logged, because the fresh token is usable right now and the
      // caller should get it. A later call would start again from the credential still in the
      // database.
      UpdateAccountCred(ctx, account.basic.id, text);
    } catch (const std::exception& ex) {
      logger_.Warnf("failed to persist refreshed token for account {}: {}", account.basic.id.String(), ex.what());
    }
    return text;
  });
}

void AccountManager::UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential) {
  if (id.IsNil()) throw ErrInvalidAccountID();
  std::int64_t n = 0;
  try {
    auto e = db_->WithContext(ctx);
    n = e.Exec(
        "UPDATE remote_backup_accounts SET credential = $1, updated_at = now() WHERE id = $2::uuid",
        {model::EncryptedCredentialValue(cryptor_.get(), credential), id.String()});
  } catch (const std::exception& ex) {
    throw errs::Error("update credential", ex);
  }
  // No row matched the id. Thrown outside the try block so that it is not wrapped as an update
  // failure.
  if (n == 0) throw ErrAccountNotFound();
}

// Deletes one account that no task uses and then revokes its token. Linked tasks are counted first
// to give a clear error in the ordinary case.
void AccountManager::DeleteAccount(const Ctx& ctx, const model::Uuid& id) {
  if (id.IsNil()) throw ErrInvalidAccountID();
  auto e = db_->WithContext(ctx);
  std::int64_t linked = 0;
  try {
    linked = e.MustQueryRow("SELECT count(*) FROM remote_backup_tasks WHERE remote_account_id = $1::uuid",
                            {id.String()})
                 .Get<std::int64_t>(0);
  } catch (const std::exception& ex) {
    throw errs::Error("count linked tasks", ex);
  }
  if (linked > 0) throw ErrAccountHasLinkedTasks();
  std::vector<model::RemoteBackupAccount> deleted;
  try {
    // The delete hands back the removed account, which is then the only source of the credential
    // that revocation needs.
    deleted = accountsql::DeleteReturning(e, *cryptor_, "id = $1::uuid", {id.String()});
  } catch (const std::exception& ex) {
    // A task can be linked between the count above and this delete. The foreign key then rejects
    // the delete, and the caller gets the same error as from the count.
    if (errs::HasCode(ex, db::kSqlForeignKeyViolation)) throw ErrAccountHasLinkedTasks();
    throw errs::Error("delete account", ex);
  }
  if (deleted.empty()) throw ErrAccountNotFound();
  RevokeAccountToken(ctx, deleted.front());
}

void AccountManager::DeleteAccountsByUserID(const Ctx& ctx, const model::Uuid& user_id) {
  if (user_id.IsNil()) throw ErrInvalidUserID();
  std::vector<model::RemoteBackupAccount> deleted;
  auto e = db_->WithContext(ctx);
  try {
    deleted = accountsql::DeleteReturning(e, *cryptor_, "user_id = $1::uuid", {user_id.String()});
  } catch (const std::exception& ex) {
    if (errs::HasCode(ex, db::kSqlForeignKeyViolation)) {
      throw errs::Wrapf(ErrAccountHasLinkedTasks(), "failed to delete accounts for user {}", user_id.String());
    }
    throw errs::Wrapf(ex, "failed to delete accounts for user {}", user_id.String());
  }
  // A user without accounts is a normal case here, whereas DeleteAccount reports a missing account
  // as an error.
  if (deleted.empty()) return;
  logger_.Infof("deleted {} accounts for user {}", deleted.size(), user_id.String());
  for (const auto& a : deleted) RevokeAccountToken(ctx, a);
}

// Builds the hook to run after a user is deleted. It captures this, so the manager must outlive
// it. Errors are logged and then rethrown with the user id, leaving the hook's caller to decide
// what follows.
model::PostUserDeleteFn AccountManager::PostUserDelete() {
  return [this](const model::User& user) {
    try {
      DeleteAccountsByUserID(vask::ctx::Background(), user.basic.id);
    } catch (const std::exception& ex) {
      logger_.Errorf("failed to delete remote backup accounts for user {}: {}", user.basic.id.String(), ex.what());
      throw errs::Wrapf(ex, "delete remote backup accounts for user {}", user.basic.id.String());
    }
  };
}

// Best effort: a missing provider map, an absent or null revoker and a failing request are logged
// and not thrown, because callers have already changed the database by then. Other than OAuth2
// types are skipped silently. The caller must have filled in account.credential.
void AccountManager::RevokeAccountToken(const Ctx& ctx, const model::RemoteBackupAccount& account) {
  if (!IsOAuth2Type(account.remote_type)) return;
  const std::string id = account.basic.id.String();
  if (!revokers_) {
    logger_.Warnf("OAuth2 server manager provider not set, skipping token revocation for account {} ({})", id,
                  account.remote_type);
    return;
  }
  auto it = revokers_->find(account.remote_type);
  if (it == revokers_->end() || !it->second) {
    logger_.Warnf("failed to get OAuth2 server manager for account {} ({}): remote type {}: not supported, skipping "
                  "token revocation",
                  id, account.remote_type, account.remote_type);
    return;
  }
  try {
    it->second->RevokeToken(ctx, account.credential);
    logger_.Infof("successfully revoked token for account {} ({})", id, account.remote_type);
  } catch (const std::exception& ex) {
    logger_.Warnf("failed to revoke token for account {} ({}): {}", id, account.remote_type, ex.what());
  }
}

std::vector<model::RemoteBackupAccount> AccountManager::ListAccounts(const Ctx& ctx,
                                                                     const std::vector<ListAccountsOption>& options) {
  ListAccountsOptions o;
  for (const auto& opt : options) opt(o);
  auto e = db_->WithContext(ctx);
  try {
    return accountsql::List(e, o.user_id, o.remote_types);
  } catch (const std::exception& ex) {
    throw errs::Error("list accounts", ex);
  }
}

// Tells whether a non-empty credential can be loaded for the account. A nil id, a missing row, an
// empty credential and a thrown error all give false.
bool AccountManager::CredentialDecryptable(const Ctx& ctx, const model::Uuid& id) {
  if (id.IsNil()) return false;
  auto e = db_->WithContext(ctx);
  try {
    auto c = accountsql::Credential(e, *cryptor_, id);
    // Caught just below, so a missing row is logged and answered with false like other failures.
    if (!c) throw ErrAccountNotFound();
    return !c->empty();
  } catch (const std::exception& ex) {
    logger_.Debugf("account {} credential not decryptable: {}", id.String(), ex.what());
    return false;
  }
}

// Rates an account by probing the remote of one of its tasks. Without a health checker the answer
// is unknown and nothing is probed. The sweep passes log_unknown as false and the single check
// passes true, so only the latter warns about unclear errors.
std::string AccountManager::StatusOfTask(const Ctx& ctx, const model::RemoteBackupTask& task, bool log_unknown,
                                         const model::Uuid& account_id) {
  if (!health_checker_) return std::string(model::kAccountStatusUnknown);
  try {
    health_checker_->CheckRemoteHealth(ctx, TaskRemoteName(task.basic.id), task.RemoteDirForHealthCheck());
    return AccountStatusOf(nullptr);
  } catch (const std::exception& ex) {
    std::string status = AccountStatusOf(&ex);
    if (log_unknown && status == model::kAccountStatusUnknown) {
      logger_.Warnf("failed check account {} status: {}", account_id.String(), ex.what());
    }
    return status;
  }
}

// Rates the accounts that have tasks, then deletes those idle too long. Accounts are listed before
// tasks: in the reverse order, an account created together with its task between the two reads
// would look unused.
void AccountManager::CheckAccountsStatus(const Ctx& ctx) {
  std::vector<model::RemoteBackupAccount> accounts;
  try {
    accounts = ListAccounts(ctx);
  } catch (const std::exception& ex) {
    throw errs::Error("failed to get accounts", ex);
  }
  model::RemoteBackupTasks tasks;
  try {
    if (!task_mgr_) throw errs::Internal("task manager not set");
    tasks = task_mgr_->GetTasks(ctx);
  } catch (const std::exception& ex) {
    throw errs::Error("failed to get tasks", ex);
  }
  std::map<model::Uuid, std::string> decided;
  for (const auto& task : tasks) {
    const model::Uuid& id = task.remote.account_id;
    // The first task of an account decides its status and later ones are skipped. With tasks 1 and
    // 2 on account A and task 3 on account B, only tasks 1 and 3 are probed.
    if (id.IsNil() || decided.contains(id)) continue;
    // With no usable credential a probe would be pointless, so the account is marked expired
    // without contacting the remote.
    if (!CredentialDecryptable(ctx, id)) {
      logger_.Debugf("account {} credential not decryptable, marking expired", id.String());
      decided[id] = std::string(model::kAccountStatusExpired);
      continue;
    }
    decided[id] = StatusOfTask(ctx, task, false, id);
  }
  // Groups the ids by status to save updates. With three accounts active and two expired there are
  // two SetStatus calls, and unknown is skipped because its list is empty.
  for (std::string_view status :
       {model::kAccountStatusActive, model::kAccountStatusExpired, model::kAccountStatusUnknown}) {
    std::vector<model::Uuid> ids;
    for (const auto& [id, s] : decided) {
      if (s == status) ids.push_back(id);
    }
    if (ids.empty()) continue;
    std::int64_t n = 0;
    auto e = db_->WithContext(ctx);
    try {
      n = accountsql::SetStatus(e, ids, std::string(status));
    } catch (const std::exception& ex) {
      throw errs::Wrapf(ex, "failed to update {} accounts status", status);
    }
    if (n > 0) logger_.Infof("updated {} accounts to {} status", n, status);
  }
  // Holds each account named by a task, whatever its status, so an expired account that still has
  // a task is not treated as idle.
  std::vector<model::Uuid> used;
  for (const auto& [id, s] : decided) used.push_back(id);
  try {
    DeleteIdleAccounts(ctx, accounts, used);
  } catch (const std::exception& ex) {
    throw errs::Error("failed to delete idle accounts", ex);
  }
  logger_.Infof("check account statuses successfully");
}

// Deletes the accounts in all that are not in used and that FindIdle selects for the cutoff.
// Returning early on empty lists means neither FindIdle nor DeleteByIDs is called without ids.
void AccountManager::DeleteIdleAccounts(const Ctx& ctx, const std::vector<model::RemoteBackupAccount>& all,
                                        const std::vector<model::Uuid>& used) {
  const std::set<model::Uuid> in_use(used.begin(), used.end());
  std::vector<model::Uuid> candidates;
  for (const auto& a : all) {
    if (!in_use.contains(a.basic.id)) candidates.push_back(a.basic.id);
  }
  if (candidates.empty()) return;
  auto now = now_ ? now_() : Clock::now();
  // With the default of 336 hours, a run on day 20 at noon gets a cutoff of day 6 at noon. The
  // cast is needed because the setting is in nanoseconds and the clock's own unit may be coarser.
  auto cutoff = now - std::chrono::duration_cast<Clock::duration>(idle_cleanup_after_);
  auto e = db_->WithContext(ctx);
  std::vector<model::RemoteBackupAccount> old;
  try {
    old = accountsql::FindIdle(e, candidates, cutoff);
  } catch (const std::exception& ex) {
    throw errs::Error("find old accounts without tasks", ex);
  }
  if (old.empty()) return;
  // Credentials must be collected before the delete, as the rows are gone afterwards. An account
  // whose credential cannot be loaded is still deleted; only its revocation is skipped.
  std::vector<model::RemoteBackupAccount> to_revoke;
  if (revokers_) {
    for (const auto& a : old) {
      if (!IsOAuth2Type(a.remote_type)) continue;
      try {
        auto c = accountsql::Credential(e, *cryptor_, a.basic.id);
        if (!c) throw ErrAccountNotFound();
        model::RemoteBackupAccount r = a;
        r.credential = *c;
        to_revoke.push_back(std::move(r));
      } catch (const std::exception& ex) {
        logger_.Warnf("failed to load credential for account {} ({}) before token revocation, skipping: {}",
                      a.basic.id.String(), a.remote_type, ex.what());
      }
    }
  }
  std::vector<model::Uuid> ids;
  std::vector<std::string> texts;
  for (const auto& a : old) {
    ids.push_back(a.basic.id);
    texts.push_back(a.basic.id.String());
  }
  std::int64_t n = 0;
  try {
    n = accountsql::DeleteByIDs(e, ids);
  } catch (const std::exception& ex) {
    throw errs::Error("delete old accounts without tasks", ex);
  }
  // Uses a background context because the rows are already deleted: if the caller's context ended
  // now, these tokens could not be found again for a later attempt.
  for (const auto& a : to_revoke) RevokeAccountToken(vask::ctx::Background(), a);
  logger_.Infof("deleted {} accounts without tasks older than {}: [{}]", n,
                vask::timeutil::FormatDuration(idle_cleanup_after_), fmt::join(texts, " "));
}

// Checks a single account on demand and returns it with its new status, loaded without the
// credential. An account without a task cannot be probed, so that case is an error and leaves the
// stored status as it was.
model::RemoteBackupAccount AccountManager::CheckAccountStatus(const Ctx& ctx, const model::Uuid& id) {
  auto e = db_->WithContext(ctx);
  std::optional<model::RemoteBackupAccount> account;
  try {
    account = accountsql::FindByID(e, *cryptor_, id, false);
    // Thrown inside the try block, so here a missing account reaches the caller wrapped in "failed
    // to get account", unlike in FindAccount.
    if (!account) throw ErrAccountNotFound();
  } catch (const std::exception& ex) {
    throw errs::Error("failed to get account", ex);
  }
  std::optional<model::Uuid> task_id;
  try {
    // Any one task is enough for the probe. Ordering by id makes repeated checks pick the same
    // task as long as the set of tasks does not change.
    auto row = e.QueryRow("SELECT id FROM remote_backup_tasks WHERE remote_account_id = $1::uuid ORDER BY id LIMIT 1",
                          {id.String()});
    // Thrown so that the handler below adds the account id to the message, just as it does for a
    // failed query.
    if (!row) throw db::RecordNotFound();
    task_id = row->Get<model::Uuid>(0);
  } catch (const std::exception& ex) {
    throw errs::Wrapf(ex, "no task associated with account {}", id.String());
  }
  model::RemoteBackupTask task;
  try {
    if (!task_mgr_) throw errs::Internal("task manager not set");
    task = task_mgr_->GetTask(ctx, *task_id);
  } catch (const std::exception& ex) {
    throw errs::Error("get task", ex);
  }
  account->status = StatusOfTask(ctx, task, true, id);
  try {
    accountsql::SetStatus(e, {id}, account->status, true);
  } catch (const std::exception& ex) {
    throw errs::Error("failed to update account status", ex);
  }
  return *account;
}

}  // namespace sundrel::remotebackup
