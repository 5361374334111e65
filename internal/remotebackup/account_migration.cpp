// The one-time move of per-task cloud credentials onto accounts.

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/account_sql.h"
#include "internal/remotebackup/errors.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
using nlohmann::json;

namespace {

// A type in this group names its account in oauth2_account, keeps its secret under "token" and is
// read and written through oauth2_adapter_. Adding a type here changes all three at once.
bool IsOAuth2Migrating(std::string_view t) {
  return t == model::kRemoteTypeGoogleDrive || t == model::kRemoteTypeOneDrive || t == model::kRemoteTypeDropbox;
}
// B2 shares the access key and the S3 adapter with the other two, but SecretKeyOf gives it a
// different secret parameter.
bool IsS3Migrating(std::string_view t) {
  return t == model::kRemoteTypeS3 || t == model::kRemoteTypeWasabi || t == model::kRemoteTypeB2;
}

// Gives the rclone parameter that holds the secret. The same name is used to read the secret and
// later to blank it, so both steps must get it from here. A type outside the two groups gives "",
// which the reader below turns into an error.
std::string SecretKeyOf(std::string_view t) {
  if (IsOAuth2Migrating(t)) return "token";
  if (t == model::kRemoteTypeS3 || t == model::kRemoteTypeWasabi) return "secret_access_key";
  if (t == model::kRemoteTypeB2) return "key";
  return "";
}

// Takes the account text from the task record, not from the rclone config. An empty text is
// refused like a missing one, since the text becomes part of the account's unique key.
std::string GetAccountText(const model::RemoteBackupTask& task) {
  const std::string& t = task.remote.type;
  if (IsOAuth2Migrating(t)) {
    if (!task.remote.oauth2_account || task.remote.oauth2_account->empty()) throw errs::Invalid("missing oauth2account");
    return *task.remote.oauth2_account;
  }
  if (IsS3Migrating(t)) {
    if (!task.remote.access_key || task.remote.access_key->empty()) throw errs::Invalid("missing access key");
    return *task.remote.access_key;
  }
  throw errs::Invalid("task not supported");
}

// An absent key and a value that is not a string both give "", so callers test for emptiness
// alone. The type is checked first because get<std::string>() throws on other JSON types.
std::string NonEmptyText(const rclone::RawConfig& cfg, const std::string& key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Only OneDrive carries metadata: a drive_type of "business" gives {"driveType":"business"}.
// Otherwise the result is an empty JSON object, so the text can always be stored as jsonb.
std::string ExtractAccountMetadata(const std::string& remote_type, const rclone::RawConfig& cfg) {
  if (remote_type == model::kRemoteTypeOneDrive) {
    if (std::string dt = NonEmptyText(cfg, "drive_type"); !dt.empty()) return json{{"driveType", dt}}.dump();
  }
  return "{}";
}

struct Found {
  std::string account, remote_account, credential, metadata;
};

}  // namespace

// A missing settings row, a false flag and a failed query all count as not done. Migrate may
// therefore run again over a partly moved database and has to cope with accounts and links that
// already exist.
bool AccountManager::MigrationDone() {
  try {
    auto row = db_->QueryRow("SELECT remote_backup_account_initialized FROM settings LIMIT 1");
    return row && row->Get<bool>(0);
  } catch (const std::exception&) {
    return false;
  }
}

// Works in three stages: read the secrets from the rclone remotes, save them as accounts in one
// statement, then link each task and blank the secret in its remote. The order matters, because a
// secret is blanked only after the account holding it has been stored. Returning before the
// settings flag is written leaves the pass to be repeated by a later call.
void AccountManager::Migrate() {
  if (MigrationDone()) {
    logger_.Infof("remote backup accounts have been initialized");
    return;
  }
  // Without both adapters no legacy secret can be opened: the pass would
  // find nothing to move and mark itself done.
  if (!oauth2_adapter_ || !s3_adapter_) {
    logger_.Errorf("migration: rclone client adapters not set, remote backup accounts initialization postponed");
    return;
  }
  logger_.Infof("migration: starting remote backup accounts initialization");
  const Ctx ctx = vask::ctx::Background();
  model::RemoteBackupTasks tasks;
  try {
    if (!task_mgr_) throw errs::Internal("task manager not set");
    tasks = task_mgr_->GetTasks(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("migration: failed to get tasks: {}", e.what());
    return;
  }
  // Holds the stored accounts and the ones built below under one key. It is a std::map because the
  // save batch keeps pointers to its values, and those stay valid while entries are added.
  std::map<std::string, model::RemoteBackupAccount> by_key;
  // Kept apart from by_key, which also gains the new accounts; this set still tells which keys
  // were stored before the pass.
  std::set<std::string> existing_keys;
  // Joins the same three columns as the unique key that Upsert resolves conflicts on, so tasks
  // that share a key share one account row.
  auto key_of = [](const model::Uuid& user, const std::string& type, const std::string& remote_account) {
    return fmt::format("{}-{}-{}", user.String(), type, remote_account);
  };
  try {
    for (auto& a : ListAccounts(ctx)) {
      std::string k = key_of(a.user_id, a.remote_type, a.remote_account);
      existing_keys.insert(k);
      // The key is computed before this move, which empties the strings it was built from.
      by_key[k] = std::move(a);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("migration: failed to query existing accounts: {}", e.what());
    return;
  }

  // Collects everything an account needs from one task and its remote, and changes nothing. It
  // throws on any gap, and the loop below then skips that task alone.
  auto get_account_and_credential = [&](const model::RemoteBackupTask& task) -> Found {
    Found f;
    f.account = GetAccountText(task);
    const std::string& type = task.remote.type;
    const std::string remote = TaskRemoteName(task.basic.id);
    rclone::RawConfig cfg;
    const bool oauth = IsOAuth2Migrating(type);
    try {
      auto adapter = oauth ? oauth2_adapter_ : s3_adapter_;
      if (!adapter) throw errs::Internal("adapter not set");
      cfg = adapter->GetConfig(ctx, remote);
    } catch (const std::exception& e) {
      // The kind of the first error is carried over, so the added text does not change how the
      // error is classed.
      throw errs::Newf(errs::KindOf(e), "get {} config for remote {}: {}", oauth ? "OAuth2" : "S3", remote, e.what());
    }
    const std::string key = SecretKeyOf(type);
    if (key.empty()) throw errs::Newf(errs::Kind::kInvalid, "invalid cfg for type {}", type);
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->second.is_string()) {
      throw errs::Newf(errs::Kind::kInvalid, "credential parameter '{}' not found in rclone config for remote {}", key,
                       remote);
    }
    f.credential = it->second.get<std::string>();
    // An empty secret is what the linking stage leaves behind in a remote. It gets its own error
    // so that the loop can log it as a skip and not as a failure.
    if (f.credential.empty()) {
      throw errs::Wrapf(ErrCredentialAlreadyCleared(), "parameter '{}' for remote {}", key, remote);
    }
    f.remote_account = f.account;
    // One OneDrive login can reach several drives, so the drive id identifies the account when
    // there is one. Two tasks of the same login with drives d1 and d2 give two accounts; without a
    // drive_id both would fall under the login's text.
    if (type == model::kRemoteTypeOneDrive) {
      if (std::string drive = NonEmptyText(cfg, "drive_id"); !drive.empty()) f.remote_account = drive;
    }
    f.metadata = ExtractAccountMetadata(type, cfg);
    return f;
  };

  // A set, so an account shared by several tasks enters the batch once. PostgreSQL refuses an ON
  // CONFLICT DO UPDATE that meets the same row twice in one statement.
  std::set<std::string> to_save;
  // The pointers go into tasks, which must not be changed until the linking loop is over.
  std::vector<std::pair<const model::RemoteBackupTask*, std::string>> remembered;  // task, account key
  for (const auto& task : tasks) {
    logger_.Infof("migration: processing task {} (name={}, type={})", task.basic.id.String(), task.name,
                  task.remote.type);
    const std::string& type = task.remote.type;
    // A task that already has an account id is left alone, so a repeated pass does not touch links
    // made earlier.
    if (!(IsOAuth2Migrating(type) || IsS3Migrating(type)) || !task.remote.account_id.IsNil()) continue;
    Found f;
    try {
      f = get_account_and_credential(task);
    } catch (const std::exception& e) {
      if (Is(e, kCredentialAlreadyCleared)) {
        logger_.Infof("migration: skipping task {}, credential already cleared (post-downgrade scenario): {}",
                      task.basic.id.String(), e.what());
      } else {
        logger_.Errorf("migration: failed to get account and credential for task {}: {}", task.basic.id.String(),
                       e.what());
      }
      continue;
    }
    std::string k = key_of(task.user_id, type, f.remote_account);
    // Creates a blank record for a new key, whose nil id is filled in by Upsert. For a stored
    // account it gives the listed record with its id.
    auto& a = by_key[k];
    if (a.basic.id.IsNil() && !existing_keys.contains(k)) {
      a.user_id = task.user_id;
      a.remote_type = type;
      a.remote_account = f.remote_account;
    }
    // These fields are overwritten for stored accounts too. When several tasks share a key, the
    // values of the last one processed are saved.
    a.credential = f.credential;
    a.status = std::string(model::kAccountStatusActive);
    a.account = f.account;
    a.metadata = f.metadata;
    to_save.insert(k);
    remembered.emplace_back(&task, k);
  }

  int created = 0;
  if (!to_save.empty()) {
    std::vector<model::RemoteBackupAccount*> batch;
    for (const auto& k : to_save) {
      if (!existing_keys.contains(k)) ++created;
      batch.push_back(&by_key[k]);
    }
    try {
      accountsql::Upsert(*db_, *cryptor_, batch);
    } catch (const std::exception& e) {
      logger_.Errorf("migration: failed to batch save accounts: {}", e.what());
      // Nothing has been linked or blanked yet, so the remotes still hold their secrets for
      // another pass.
      return;
    }
    std::vector<std::string> ids;
    for (auto* a : batch) ids.push_back(a->basic.id.String());
    logger_.Infof("migration: successfully saved {} accounts: [{}]", batch.size(), fmt::join(ids, " "));
  } else {
    logger_.Infof("migration: no accounts to save");
  }

  int linked = 0;
  for (const auto& [task, k] : remembered) {
    // Read only after Upsert, which writes the stored id back into the record. For a key that was
    // already in the table this is the id of the existing row.
    const model::Uuid& account_id = by_key[k].basic.id;
    const std::string task_id = task->basic.id.String();
    try {
      // The link is written before the remote is changed, because a database update is easy to
      // undo while a blanked secret is not.
      db_->Exec("UPDATE remote_backup_tasks SET remote_account_id = $1::uuid WHERE id = $2::uuid",
                {account_id.String(), task_id});
    } catch (const std::exception& e) {
      logger_.Errorf("migration: failed to update task {} with account_id: {}", task_id, e.what());
      continue;
    }
    logger_.Infof("migration: updated task {} with account_id {} in database", task_id, account_id.String());
    const bool oauth = IsOAuth2Migrating(task->remote.type);
    const std::string remote = TaskRemoteName(task->basic.id);
    const char* kind = oauth ? "OAuth2" : "S3";
    try {
      auto adapter = oauth ? oauth2_adapter_ : s3_adapter_;
      if (!adapter) throw errs::Internal("adapter not set");
      // Sets the account id and blanks the secret in one call, so the remote is not left without
      // both by a failure between two calls.
      adapter->UpdateConfig(ctx, remote,
                            {rclone::WithUpdateConfigParameter("account_id", account_id.String()),
                             rclone::WithUpdateConfigParameter(SecretKeyOf(task->remote.type), ""),
                             rclone::WithUpdateConfigNonInteractive()});
    } catch (const std::exception& e) {
      logger_.Errorf("migration: failed to update {} config for remote {}: {}", kind, remote, e.what());
      try {
        // The remote could not be switched over, so the link is taken back and the task counts as
        // unmigrated again. The saved account stays; a later pass finds it by its key.
        db_->Exec("UPDATE remote_backup_tasks SET remote_account_id = NULL WHERE id = $1::uuid", {task_id});
        logger_.Warnf("migration: rolled back task {} account_id due to config update failure", task_id);
      } catch (const std::exception& e2) {
        logger_.Errorf("migration: failed to rollback task {} account_id after config update failure: {}", task_id,
                       e2.what());
      }
      continue;
    }
    logger_.Infof("migration: successfully updated {} config for remote {}", kind, remote);
    ++linked;
  }

  if (remembered.empty() || linked > 0) {
    try {
      db_->Exec("UPDATE settings SET remote_backup_account_initialized = true");
    } catch (const std::exception& e) {
      logger_.Errorf("migration: failed to mark migration as initialized: {}", e.what());
      return;
    }
    logger_.Infof(
        "migration: remote backup accounts migration completed successfully (created {} accounts, updated {} tasks)",
        created, remembered.size());
    if (health_checker_) {
      logger_.Infof("migration: starting initial account status check");
      try {
        // The flag is already stored here, so a failing check is logged and does not cause the
        // move to be repeated.
        CheckAccountsStatus(vask::ctx::Background());
        logger_.Infof("migration: initial account status check completed");
      } catch (const std::exception& e) {
        logger_.Errorf("migration: failed to run initial account status check: {}", e.what());
      }
    }
    return;
  }
  logger_.Errorf("migration: all tasks are failed");
}

}  // namespace sundrel::remotebackup
