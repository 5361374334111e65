/*
 * Runs one best-effort pass over the remote backup tasks and accounts. Run loads both once and
 * hands the same snapshots to the later steps, so a task's remote, its pause and its flag are
 * decided from one listing. Remotes are rebuilt before the pause step asks which tasks lack a
 * usable credential. Failures are caught per step or per task, logged as warnings, and leave the
 * remaining work to go on. Most collaborators are tested for null, and an absent one turns its
 * part of the pass off.
 */
#include "internal/remotebackup/ncsbackup/post_restore.h"

#include "internal/remotebackup/ncsbackup/errors.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {

namespace {

bool IsS3Kind(std::string_view t) {
  return t == model::kRemoteTypeB2 || t == model::kRemoteTypeS3 || t == model::kRemoteTypeWasabi;
}
bool IsOAuth2Kind(std::string_view t) {
  return t == model::kRemoteTypeDropbox || t == model::kRemoteTypeOneDrive || t == model::kRemoteTypeGoogleDrive;
}

}  // namespace

RestoreHelper::RestoreHelper(RestoreHelperDeps deps) : d_(std::move(deps)) {}

// The returned function captures `this`, so the helper must outlive every call of it.
std::function<void()> RestoreHelper::PostRestore() {
  return [this] { Run(); };
}

void RestoreHelper::Run() {
  const PostCtx ctx;
  // Asked for before the task listing, so it takes effect even when that listing fails.
  if (d_.tasks) d_.tasks->SuppressNextConsoleRename();
  model::RemoteBackupTasks tasks;
  try {
    if (d_.tasks) tasks = d_.tasks->GetTasks(ctx);
  } catch (const std::exception& e) {
    d_.log.Warnf("remote backup post restore: failed to list tasks, skipping remote recreation and re-auth pause: {}",
                 e.what());
    // With an empty list the recreate, pause and flag steps have nothing to do, while the account
    // status refresh still runs.
    tasks.clear();
  }
  const Accounts accounts = LoadAccountsByID(ctx);
  RecreateRemotes(ctx, tasks, accounts);
  RefreshAccountStatus(ctx);
  PauseReauthNeededTasks(ctx, tasks, accounts);
  FlagNCSInheritanceTasks(ctx, tasks);
  d_.log.Info("remote backup post restore completed");
}

// Indexes the accounts by id. An empty optional means the accounts are unknown, either because
// there is no reader or because the listing failed; an empty map means the listing worked and
// found none. NeedsReauth relies on that difference to leave tasks enabled when nothing is known
// about their accounts.
RestoreHelper::Accounts RestoreHelper::LoadAccountsByID(const PostCtx& ctx) {
  if (!d_.accounts) return std::nullopt;
  try {
    std::map<model::Uuid, model::RemoteBackupAccount> out;
    for (auto& a : d_.accounts->ListAccounts(ctx)) {
      // A nil id also marks a task without an account, so such a row must not become a key.
      if (a.basic.id.IsNil()) continue;
      const model::Uuid id = a.basic.id;
      out[id] = std::move(a);
    }
    return out;
  } catch (const std::exception& e) {
    d_.log.Warnf(
        "remote backup post restore: failed to list accounts, account-based remotes will be skipped and "
        "account-based tasks left enabled: {}",
        e.what());
    return std::nullopt;
  }
}

// Picks the recreator by the task's remote type. The try block sits inside the loop, so one task
// that throws costs only its own remote. Rsync and "ncs" tasks match no branch and pass through
// untouched.
void RestoreHelper::RecreateRemotes(const PostCtx& ctx, const model::RemoteBackupTasks& tasks,
                                    const Accounts& accounts) {
  for (const auto& task : tasks) {
    const std::string& type = task.remote.type;
    const std::string id = task.basic.id.String();
    try {
      if (IsS3Kind(type)) {
        RecreateAccountRemote(ctx, task, accounts, d_.s3.get());
      } else if (IsOAuth2Kind(type)) {
        RecreateAccountRemote(ctx, task, accounts, d_.oauth2.get());
      } else if (type == model::kRemoteTypeSMB && d_.smb) {
        // A remote that still has its password is kept, since the placeholder would replace a
        // working configuration.
        if (!d_.smb->RemoteHasPassword(ctx, task)) d_.smb->RecreatePasswordlessConfig(ctx, task);
      } else if (type == model::kRemoteTypeKelvo && d_.smb) {
        // Two attempts: first with the live credential, then a placeholder without a password.
        // Each has its own catch, so the log tells which of them failed.
        try {
          d_.smb->RecreateKelvoConfig(ctx, task);
        } catch (const std::exception& e) {
          d_.log.Warnf(
              "remote backup post restore: failed to recreate Kelvo remote with live credential for task {}, "
              "falling back to passwordless placeholder: {}",
              id, e.what());
          try {
            d_.smb->RecreatePasswordlessConfig(ctx, task);
          } catch (const std::exception& e2) {
            d_.log.Warnf("remote backup post restore: failed to recreate passwordless placeholder for Kelvo task {}: {}",
                         id, e2.what());
          }
        }
      } else if (type == model::kRemoteTypeLocal && d_.local) {
        try {
          d_.local->RecreateConfig(ctx, task);
        } catch (const std::exception& e) {
          d_.log.Warnf("remote backup post restore: failed to recreate local remote for task {}: {}", id, e.what());
        }
      }
    } catch (const std::exception& e) {
      d_.log.Warnf("remote backup post restore: failed to recreate remote for task {} (type={}): {}", id, type,
                   e.what());
    }
  }
}

// Rebuilds the remote of an account-based task, and returns early when the account is missing or
// when its credential still opens here. Exceptions are left to the catch in RecreateRemotes.
void RestoreHelper::RecreateAccountRemote(const PostCtx& ctx, const model::RemoteBackupTask& task,
                                          const Accounts& accounts, AccountRemoteRecreator* recreator) {
  const std::string id = task.basic.id.String();
  const std::string& type = task.remote.type;
  if (task.remote.account_id.IsNil()) {
    d_.log.Warnf("remote backup post restore: account-based task {} (type={}) has no account id, skipping remote "
                 "recreation",
                 id, type);
    return;
  }
  // The default-made iterator is only a filler for the case without accounts; the test below
  // checks `accounts` first, so it is never compared.
  const auto it = accounts ? accounts->find(task.remote.account_id) : decltype(accounts->end()){};
  if (!accounts || it == accounts->end()) {
    d_.log.Warnf("remote backup post restore: account {} for task {} (type={}) not found, skipping remote recreation",
                 task.remote.account_id.String(), id, type);
    return;
  }
  // A credential that opens on this console means the existing remote can stay as it is.
  if (d_.accounts && d_.accounts->CredentialDecryptable(ctx, task.remote.account_id)) return;
  if (!recreator) return;
  recreator->RecreateConfig(ctx, task, it->second);
}

void RestoreHelper::RefreshAccountStatus(const PostCtx& ctx) {
  if (!d_.accounts) return;
  try {
    d_.accounts->CheckAccountsStatus(ctx);
  } catch (const std::exception& e) {
    d_.log.Warnf("remote backup post restore: failed to refresh account status: {}", e.what());
  }
}

// Decides whether a task cannot run until the user authorises again. Types without a branch, such
// as Kelvo, local and "ncs", give false and are never paused here, even if their remote was just
// replaced by a placeholder.
bool RestoreHelper::NeedsReauth(const PostCtx& ctx, const model::RemoteBackupTask& task,
                                const std::optional<std::map<model::Uuid, std::string>>& statuses) {
  const std::string& type = task.remote.type;
  if (type == model::kRemoteTypeSMB) return d_.smb && !d_.smb->RemoteHasPassword(ctx, task);
  if (type == model::kRemoteTypeRsync) {
    const auto& secret = task.remote.encrypted_secret;
    // A missing secret, a missing cryptor and a failed decryption all count as needing
    // authorisation; the decrypted text itself is thrown away.
    if (!secret || secret->empty()) return true;
    if (!d_.cryptor) return true;
    try {
      (void)d_.cryptor->Decrypt(*secret);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  if (IsS3Kind(type) || IsOAuth2Kind(type)) {
    // Unknown is not treated as expired: without an account id or an account listing the task
    // stays enabled.
    if (task.remote.account_id.IsNil() || !statuses) return false;
    const auto it = statuses->find(task.remote.account_id);
    // An expired status is enough by itself. With any other status, or an account not in the map,
    // the answer depends on whether the credential opens.
    if (it != statuses->end() && it->second == model::kAccountStatusExpired) return true;
    return !(d_.accounts && d_.accounts->CredentialDecryptable(ctx, task.remote.account_id));
  }
  return false;
}

void RestoreHelper::PauseReauthNeededTasks(const PostCtx& ctx, const model::RemoteBackupTasks& tasks,
                                           const Accounts& accounts) {
  if (tasks.empty() || !d_.tasks) return;
  std::optional<std::map<model::Uuid, std::string>> statuses;
  if (accounts) {
    statuses.emplace();
    for (const auto& [id, a] : *accounts) (*statuses)[id] = a.status;
  }
  for (const auto& task : tasks) {
    // Only enabled tasks that recur have a schedule to pause, so the others are not checked at
    // all.
    if (!task.schedule.enable || !task.schedule.HasRecurringSchedule()) continue;
    const std::string id = task.basic.id.String();
    try {
      if (!NeedsReauth(ctx, task, statuses)) continue;
      // PatchSchedule replaces the whole schedule, so a full copy is sent with only `enable`
      // changed; the interval and the rest survive for when the task is switched on again.
      model::RemoteBackupSchedule s = task.schedule;
      s.enable = false;
      d_.tasks->PatchSchedule(ctx, task.basic.id, s);
      d_.log.Infof("remote backup post restore: paused task {} (type={}) pending re-authentication", id,
                   task.remote.type);
    } catch (const std::exception& e) {
      d_.log.Warnf("remote backup post restore: failed to pause re-auth-needed task {} (type={}): {}", id,
                   task.remote.type, e.what());
    }
  }
}

// Probes the cloud space once for all "ncs" tasks and flags each of them unless the probe finds
// data or reports that the cloud is not configured. Schedules play no part, so disabled tasks are
// flagged too.
void RestoreHelper::FlagNCSInheritanceTasks(const PostCtx& ctx, const model::RemoteBackupTasks& tasks) {
  // Pointers into the caller's list, valid because that list is not changed during the pass.
  std::vector<const model::RemoteBackupTask*> ncs;
  for (const auto& t : tasks) {
    if (t.remote.type == model::kRemoteTypeNCS) ncs.push_back(&t);
  }
  if (ncs.empty() || !d_.ncs || !d_.tasks) return;
  try {
    if (d_.ncs->HasCloudSpaceData(ctx)) return;
  } catch (const std::exception& e) {
    // Not configured is a definite answer and ends the step. Any other failure leaves the question
    // open and falls through to the flagging loop.
    if (vask::errors::HasCode(e, kErrNotConfigured)) return;
    d_.log.Warnf("remote backup post restore: NCS cloud probe failed, flagging inheritance (fail-closed): {}",
                 e.what());
  }
  for (const auto* t : ncs) {
    const std::string id = t->basic.id.String();
    try {
      d_.tasks->MarkNCSInheritancePending(ctx, t->basic.id);
      d_.log.Infof("remote backup post restore: NCS task {} flagged pending inheritance decision", id);
    } catch (const std::exception& e) {
      d_.log.Warnf("remote backup post restore: failed to flag NCS task {} for inheritance: {}", id, e.what());
    }
  }
}

}  // namespace sundrel::remotebackup::ncsbackup
