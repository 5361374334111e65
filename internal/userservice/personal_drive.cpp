// The life of a personal drive: creation, activation, deactivation and
// deletion, each in one transaction with its daemon requests.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>

#include "internal/access/lookups.h"
#include "internal/userservice/service.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/retry/retry.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::database::Row;
using vask::errors::Error;
using vask::errors::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kProfileColumns =
    "id, name, quota, storage_pool_id, enable, type, disabled_at, created_at, updated_at";

Error Fixed(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

model::Policy ProfileFromRow(const Row& r) {
  model::Policy p;
  p.basic.id = model::Uuid::MustParse(r.Get<std::string>("id"));
  p.name = r.Get<std::optional<std::string>>("name").value_or("");
  p.quota = r.Get<std::int64_t>("quota");
  p.storage_pool_id = r.Get<std::optional<std::string>>("storage_pool_id").value_or("");
  p.enable = r.Get<bool>("enable");
  p.type = r.Get<std::optional<std::string>>("type").value_or("");
  p.disabled_at = r.Get<std::optional<vask::database::TimePoint>>("disabled_at").value_or(model::Time{});
  p.basic.created_at = r.Get<vask::database::TimePoint>("created_at");
  p.basic.updated_at = r.Get<vask::database::TimePoint>("updated_at");
  return p;
}

std::optional<vask::database::TimePoint> TimeOrNull(model::Time t) {
  if (t == model::Time{}) return std::nullopt;
  return t;
}

// Inserts the profile, or updates the row with its id; gives the stored row.
model::Policy SaveProfile(Executor& tx, const model::Policy& p) {
  auto r = tx.MustQueryRow(
      fmt::format("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, disabled_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7) "
                  "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, quota = EXCLUDED.quota, "
                  "storage_pool_id = EXCLUDED.storage_pool_id, enable = EXCLUDED.enable, type = EXCLUDED.type, "
                  "disabled_at = EXCLUDED.disabled_at, updated_at = now() RETURNING {}",
                  kProfileColumns),
      {p.basic.id.String(), p.name, p.quota, p.storage_pool_id, p.enable, p.type, TimeOrNull(p.disabled_at)});
  return ProfileFromRow(r);
}

template <typename Fn>
void Wrapped(std::string_view context, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    throw Error(std::string(context), e);
  }
}

bool ValidBatchOp(std::string_view op) { return op == kBatchDelete || op == kBatchActivate || op == kBatchDeactivate; }

}  // namespace

bool UserService::PolicyUser::HasSambaAccess() const {
  if (!ad_logon_name.empty()) return true;
  return !username.empty() && !model::IsSysGenUsername(username);
}

UserService::PolicyUser UserService::UserByPolicyID(Executor& tx, const Uuid& profile_id) {
  std::optional<Row> r;
  Wrapped("failed to get username by policy id", [&] {
    r = tx.QueryRow("SELECT id, username, ad_logon_name, status FROM users WHERE applied_policy_id = $1 LIMIT 1",
                    {profile_id.String()});
    if (!r) throw vask::database::RecordNotFound();
  });
  PolicyUser u;
  u.id = Uuid::MustParse(r->Get<std::string>("id"));
  u.username = r->Get<std::string>("username");
  u.ad_logon_name = r->Get<std::optional<std::string>>("ad_logon_name").value_or("");
  u.status = r->Get<std::string>("status");
  return u;
}

model::Policy UserService::LockProfile(Executor& tx, const Uuid& profile_id) {
  model::Policy p;
  Wrapped("get original storage profile", [&] {
    p = ProfileFromRow(tx.MustQueryRow(fmt::format("SELECT {} FROM policies WHERE id = $1 FOR UPDATE", kProfileColumns),
                                       {profile_id.String()}));
  });
  return p;
}

client::OptionList UserService::ShadowKillOpts(const Uuid& user_id) const {
  try {
    return {client::WithAdditionalUsernamesForSMBSessionKill({model::GenShadowUsername(user_id)})};
  } catch (const std::exception&) {
    return {};
  }
}

void UserService::CreateZDCDrive(const std::string& pool_id, const std::string& username, std::int64_t quota,
                                 const std::optional<client::Prop>& prop, rollback::Collection* undo) {
  std::string path = zdpath::NewPersonalDrivePath(paths_, pool_id, username)->String();
  client::OptionList opts;
  if (prop) opts.push_back(client::WithProperties(*prop));
  bool created = false;
  try {
    zdc_->DriveCreate(path, username, collaborators_.drive_config.drive_user, opts);
    created = true;
  } catch (const std::exception& e) {
    // Tolerated: the folder may be left from before; the quota request decides.
    log_.Errorf("zdc drive create err: {}", e.what());
  }
  // Only a drive this call made may be deleted by the undo: an existing
  // folder keeps its data when a later step fails.
  if (undo != nullptr && created) {
    undo->Append([zdc = zdc_, path] {
      Wrapped("failed to call zdc drive delete", [&] { zdc->DriveDelete(path, {client::WithDeferredDeletion()}); });
    });
  }
  Wrapped("zdc quota set err", [&] { zdc_->DriveQuotaSet(path, zdchelper::QuotaFormat(quota)); });
}

void UserService::DelayCreateZDCDrive(std::string pool_id, std::string username, std::int64_t quota,
                                      std::optional<client::Prop> prop) {
  Background([this, pool_id, username, quota, prop](std::stop_token stop) {
    // About 1 s, growing by half up to a minute, for three minutes.
    vask::retry::Backoff waits({.initial = std::chrono::seconds(1), .max_elapsed = std::chrono::minutes(3)}, {},
                               [] { return std::chrono::steady_clock::now(); });
    std::mutex mu;
    std::condition_variable_any cv;
    while (true) {
      try {
        CreateZDCDrive(pool_id, username, quota, prop, nullptr);
        return;
      } catch (const std::exception& e) {
        const auto wait = waits.Next();
        if (!wait) {
          log_.Errorf("failed to delay zdc drive creation: {}", e.what());
          return;
        }
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, *wait, [] { return false; }) || stop.stop_requested()) {
          log_.Errorf("failed to delay zdc drive creation: {}", e.what());
          return;
        }
      }
    }
  });
}

void UserService::RunPostUpdateInBackground(std::string username, std::string pool_id, model::Policy profile,
                                            std::string what) {
  Background([this, username = std::move(username), pool_id = std::move(pool_id), profile = std::move(profile),
              what = std::move(what)](std::stop_token) {
    if (auto err = post_personal_drive_update_fns_.Run(username, pool_id, profile)) {
      log_.Errorf("{}: {}", what, err->what());
    }
  });
}

void UserService::CreatePersonalDrive(const model::Policy& profile, const std::optional<client::Prop>& prop) {
  CreatePersonalDriveWithUndo(profile, prop);
}

UndoFn UserService::CreatePersonalDriveWithUndo(const model::Policy& profile, const std::optional<client::Prop>& prop) {
  if (!profile.enable && profile.quota == 0) return {};
  auto undo = std::make_shared<rollback::Collection>(std::vector<rollback::Collection::Option>{
      rollback::WithName(fmt::format("create personal drive ({})", profile.name)), rollback::WithLogger(log_)});
  PolicyUser user;
  model::Policy saved;
  try {
    db_->Transaction([&](Executor& tx) {
      user = UserByPolicyID(tx, profile.basic.id);
      int state = kPoolProvisionNone;
      try {
        state = pools_->GetStoragePool(profile.storage_pool_id);
      } catch (const Error& e) {
        if (e.Has("pool id not found")) throw Fixed(Kind::kNotFound, kErrStoragePoolNotFound);
        throw;
      }
      if (state != kPoolProvisioned) throw Fixed(Kind::kUnavailable, kErrStoragePoolNotReady);
      Wrapped("failed to create user's storage profile", [&] { saved = SaveProfile(tx, profile); });
      if (user.HasSambaAccess()) {
        auto opts = ShadowKillOpts(user.id);
        Wrapped("zdc samba drive on err", [&] { zdc_->SambaDriveOn(user.username, opts); });
        undo->Append([zdc = zdc_, name = user.username, opts] {
          Wrapped("zdc samba drive off err", [&] { zdc->SambaDriveOff(name, opts); });
        });
      }
      switch (pools_->GetProvisionState(profile.storage_pool_id)) {
        case kPoolProvisioning:
          DelayCreateZDCDrive(profile.storage_pool_id, user.username, profile.quota, prop);
          log_.Warnf("delay zdc drive creation for user {}", user.username);
          break;
        case kPoolProvisioned:
          CreateZDCDrive(profile.storage_pool_id, user.username, profile.quota, prop, undo.get());
          break;
        default:
          log_.Warnf("storage not ready, skip zdc drive creation for user {}", user.username);
      }
    });
  } catch (const std::exception&) {
    if (auto err = undo->Rollback()) log_.Errorf("failed to roll back personal drive creation: {}", err->what());
    throw;
  }
  log_.Debug("created personal drive successfully");
  RunPostUpdateInBackground(user.username, saved.storage_pool_id, saved, "failed to run post personal drive update functions");
  undo->Append([this, db = db_, user, saved] {
    db->Exec("UPDATE policies SET enable = false, quota = 0, updated_at = now() WHERE id = $1", {saved.basic.id.String()});
    model::Policy reset = saved;
    reset.enable = false;
    reset.quota = 0;
    RunPostUpdateInBackground(user.username, reset.storage_pool_id, reset,
                              "failed to run post personal drive update functions");
  });
  return [undo] {
    if (auto err = undo->Rollback()) throw *err;
  };
}

void UserService::ActivatePersonalDrive(const model::Policy& profile) { ActivatePersonalDriveWithUndo(profile); }
void UserService::DeactivatePersonalDrive(const model::Policy& profile) { DeactivatePersonalDriveWithUndo(profile); }

UndoFn UserService::ActivatePersonalDriveWithUndo(const model::Policy& profile) {
  PolicyUser user;
  model::Policy locked;
  try {
    db_->Transaction([&](Executor& tx) {
      user = UserByPolicyID(tx, profile.basic.id);
      locked = LockProfile(tx, profile.basic.id);
      if (locked.quota == 0) throw Fixed(Kind::kNotFound, kErrNoPersonalDrive);
      if (locked.enable) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
      Wrapped("update user storage profile enable", [&] {
        tx.Exec("UPDATE policies SET enable = true, updated_at = now() WHERE id = $1", {locked.basic.id.String()});
      });
      locked.enable = true;
      if (user.HasSambaAccess()) {
        Wrapped("zdc samba drive on", [&] { zdc_->SambaDriveOn(user.username, ShadowKillOpts(user.id)); });
      }
    });
  } catch (const std::exception& e) {
    throw Error(fmt::format("activate personal drive [{}]", profile.name), e);
  }
  RunPostUpdateInBackground(user.username, locked.storage_pool_id, locked, "failed to run post personal drive update functions");
  log_.Debug("activated personal drive successfully");
  return [this, user, locked] {
    if (user.HasSambaAccess()) {
      Wrapped("zdc samba drive off err", [&] { zdc_->SambaDriveOff(user.username, ShadowKillOpts(user.id)); });
    }
    Wrapped("update user storage profile enable err", [&] {
      db_->Exec("UPDATE policies SET enable = false, updated_at = now() WHERE id = $1", {locked.basic.id.String()});
    });
    log_.Info("rolled back personal drive activation successfully");
    model::Policy back = locked;
    back.enable = false;
    if (auto err = post_personal_drive_update_fns_.Run(user.username, back.storage_pool_id, back)) {
      throw Error("failed to roll back post personal drive update functions", *err);
    }
  };
}

UndoFn UserService::DeactivatePersonalDriveWithUndo(const model::Policy& profile) {
  PolicyUser user;
  model::Policy locked;
  try {
    db_->Transaction([&](Executor& tx) {
      user = UserByPolicyID(tx, profile.basic.id);
      Wrapped("failed to get nos user", [&] {
        model::User record;
        record.basic.id = user.id;
        record.username = user.username;
        record.MergeNosUser(directory_->GetUser(user.id.String()));
      });
      locked = LockProfile(tx, profile.basic.id);
      if (locked.quota == 0) throw Fixed(Kind::kNotFound, kErrNoPersonalDrive);
      if (!locked.enable) throw Fixed(Kind::kConflict, kErrPersonalDriveNotActive);
      Wrapped("update user storage profile enable", [&] {
        auto r = tx.MustQueryRow(
            "UPDATE policies SET enable = false, disabled_at = now(), updated_at = now() WHERE id = $1 "
            "RETURNING disabled_at",
            {locked.basic.id.String()});
        locked.disabled_at = r.Get<vask::database::TimePoint>("disabled_at");
      });
      locked.enable = false;
      if (user.HasSambaAccess()) {
        Wrapped("zdc samba drive off", [&] { zdc_->SambaDriveOff(user.username, ShadowKillOpts(user.id)); });
      }
    });
  } catch (const std::exception& e) {
    throw Error(fmt::format("deactivate personal drive [{}]", profile.name), e);
  }
  RunPostUpdateInBackground(user.username, locked.storage_pool_id, locked, "failed to run post personal drive update functions");
  log_.Debug("deactivated personal drive successfully");
  return [this, user, locked] {
    if (user.HasSambaAccess()) {
      Wrapped("zdc samba drive on err", [&] { zdc_->SambaDriveOn(user.username, ShadowKillOpts(user.id)); });
    }
    Wrapped("update user storage profile enable err", [&] {
      db_->Exec("UPDATE policies SET enable = true, updated_at = now() WHERE id = $1", {locked.basic.id.String()});
    });
    log_.Info("rolled back personal drive deactivation successfully");
    model::Policy back = locked;
    back.enable = true;
    if (auto err = post_personal_drive_update_fns_.Run(user.username, back.storage_pool_id, back)) {
      throw Error("failed to roll back post personal drive update functions", *err);
    }
  };
}

void UserService::DeletePersonalDrive(const model::Policy& profile, bool removed) {
  DeletePersonalDriveOnPool(profile, removed, false);
}

void UserService::DeletePersonalDriveOnPool(const model::Policy& profile, bool removed, bool pool_removed) {
  bool pre_ran = false;
  std::string username;
  model::Policy remembered;
  model::Policy locked;
  std::optional<Error> failure;
  try {
    db_->Transaction([&](Executor& tx) {
      locked = LockProfile(tx, profile.basic.id);
      if (locked.quota == 0) throw Fixed(Kind::kNotFound, kErrNoPersonalDrive);
      if (locked.enable && !pool_removed) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
      if (removed) {
        std::int64_t n = 0;
        Wrapped("delete storage profile", [&] {
          n = tx.Exec("DELETE FROM policies WHERE id = $1 AND enable = false", {locked.basic.id.String()});
        });
        if (n == 0) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
        if (!pool_removed) {
          Wrapped("zdc drive empty trash", [&] {
            try {
              zdc_->DriveEmptyTrash(paths_.NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name),
                                    {client::WithDeferredDeletion()});
            } catch (const client::StatusError& e) {
              // The daemon refuses to empty a trash folder that is gone; with
              // nothing left to empty the step is done, else the row could
              // never be deleted.
              if (e.status() != client::Status::kNotFound) throw;
              log_.Warnf("trashed personal drive {} already gone: {}", profile.name, e.what());
            }
          });
        }
        return;
      }
      PolicyUser user;
      try {
        user = UserByPolicyID(tx, profile.basic.id);
      } catch (const std::exception& e) {
        log_.Errorf("failed to get username by policy id: {}", e.what());
        throw;
      }
      username = user.username;
      remembered = locked;
      pre_ran = true;
      auto pre_err = pre_personal_drive_delete_fns_.Run(username, locked, removed);
      std::this_thread::sleep_for(100ms);
      if (pre_err) throw *pre_err;
      std::int64_t n = 0;
      Wrapped("update user storage profile for deletion", [&] {
        n = pool_removed
                ? tx.Exec("UPDATE policies SET quota = 0, storage_pool_id = '', enable = false, disabled_at = now(), "
                          "updated_at = now() WHERE id = $1",
                          {locked.basic.id.String()})
                : tx.Exec("UPDATE policies SET quota = 0, storage_pool_id = '', updated_at = now() "
                          "WHERE id = $1 AND enable = false",
                          {locked.basic.id.String()});
      });
      if (n == 0) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
      Wrapped("delete personal drive encryption", [&] {
        if (collaborators_.encryption) {
          collaborators_.encryption->DeletePersonalDriveEncryption(tx, locked.basic.id);
        } else {
          tx.Exec("DELETE FROM personal_drive_encryptions WHERE policy_id = $1", {locked.basic.id.String()});
        }
      });
      if (!pool_removed) {
        Wrapped("zdc drive delete", [&] {
          zdc_->DriveDelete(zdpath::NewPersonalDrivePath(paths_, locked.storage_pool_id, username)->String(),
                            {client::WithDeferredDeletion()});
        });
      }
    });
  } catch (...) {
    failure = vask::errors::FromCurrent();
    log_.Errorf("delete personal drive [{}]: {}", profile.name, failure->what());
  }
  if (!failure) {
    log_.Debug("deleted personal drive successfully");
    if (removed) {
      Background([this, profile](std::stop_token) {
        if (auto err = post_system_trash_delete_fns_.Run(profile)) {
          log_.Errorf("failed to run post system trash delete functions: {}", err->what());
        }
      });
    } else {
      model::Policy updated = profile;
      updated.quota = 0;
      updated.storage_pool_id.clear();
      if (pool_removed) updated.enable = false;
      RunPostUpdateInBackground(username, locked.storage_pool_id, updated, "failed to run post personal drive update hooks");
    }
  }
  if (pre_ran) {
    Background([this, username, remembered, removed, failure](std::stop_token) {
      const std::exception* err = failure ? &*failure : nullptr;
      if (auto e = post_personal_drive_delete_fns_.Run(username, remembered, removed, err)) {
        log_.Errorf("failed to run post personal drive update hooks: {}", e->what());
      }
    });
  }
  if (failure) throw *failure;
}

BatchResult UserService::OperatePersonalDrives(std::string_view op, const std::vector<model::PersonalDrive>& drives) {
  BatchResult result;
  if (drives.empty()) return result;
  if (!ValidBatchOp(op)) {
    result.error = Fixed(Kind::kInvalid, kErrInvalidBatchOperation);
    return result;
  }
  model::ErrorList errs;
  for (const auto& drive : drives) {
    try {
      if (op == kBatchDelete) {
        DeletePersonalDriveOnPool(drive.storage_profile, drive.user.basic.id.IsNil(), false);
      } else if (op == kBatchActivate) {
        if (drive.user.status == model::kUserStatusDeactivated) throw Fixed(Kind::kConflict, kErrUserDeactivated);
        ActivatePersonalDriveWithUndo(drive.storage_profile);
      } else {
        DeactivatePersonalDriveWithUndo(drive.storage_profile);
      }
      result.done.push_back(drive);
    } catch (const std::exception& e) {
      result.failed.push_back(drive.storage_profile.basic.id);
      errs.Add(e);
    }
  }
  if (errs.Errors().size() == 1) {
    result.error = errs.Errors().front();
  } else if (!errs.Empty()) {
    result.error = model::CombinedError(errs.Errors());
  }
  return result;
}

void UserService::EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(const std::string& pool_id) {
  try {
    if (!collaborators_.console_owner) {
      log_.Warn("console owner unknown, skip personal drive on first pool");
      return;
    }
    Uuid owner = collaborators_.console_owner();
    if (owner.IsNil()) {
      log_.Warn("no console owner recorded, skip personal drive on first pool");
      return;
    }
    auto row = db_->QueryRow("SELECT u.username, u.applied_policy_id, COALESCE(p.quota, 0) AS quota, p.name "
                             "FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1",
                             {owner.String()});
    if (!row) {
      log_.Warnf("console owner {} has no user row, skip personal drive on first pool", owner.String());
      return;
    }
    if (row->Get<std::int64_t>("quota") != 0) return;
    if (pools_->GetAllStoragePoolIDs().size() > 1) {
      log_.Warnf("more than one storage pool, skip console owner personal drive on pool {}", pool_id);
      return;
    }
    std::string username = row->Get<std::string>("username");
    auto applied = row->Get<std::optional<std::string>>("applied_policy_id");
    model::Policy profile = model::GenUserPolicy(username, -1);
    if (applied) {
      profile.basic.id = Uuid::MustParse(*applied);
      profile.name = row->Get<std::optional<std::string>>("name").value_or(username);
    } else {
      db_->Exec("UPDATE users SET applied_policy_id = $1, updated_at = now() WHERE id = $2",
                {profile.basic.id.String(), owner.String()});
    }
    profile.type = std::string(model::kPolicyTypePersonal);
    profile.quota = -1;
    profile.enable = true;
    profile.storage_pool_id = pool_id;
    CreatePersonalDrive(profile, std::nullopt);
  } catch (const std::exception& e) {
    log_.Errorf("ensure console owner personal drive on pool {} err: {}", pool_id, e.what());
  }
}

void UserService::DeletePersonalDrivesOnStoragePoolRemoved(const std::string& pool_id) {
  std::vector<model::Policy> users_profiles;
  std::vector<model::Policy> orphans;
  try {
    for (const Row& r : db_->Query(fmt::format("SELECT {} FROM policies p WHERE p.storage_pool_id = $1 AND p.quota != 0 "
                                               "AND EXISTS (SELECT 1 FROM users u WHERE u.applied_policy_id = p.id)",
                                               kProfileColumns),
                                   {pool_id})) {
      users_profiles.push_back(ProfileFromRow(r));
    }
    for (const Row& r : db_->Query(fmt::format("SELECT {} FROM policies p WHERE p.storage_pool_id = $1 AND p.enable = false "
                                               "AND NOT EXISTS (SELECT 1 FROM users u WHERE u.applied_policy_id = p.id)",
                                               kProfileColumns),
                                   {pool_id})) {
      orphans.push_back(ProfileFromRow(r));
    }
  } catch (const std::exception& e) {
    log_.Errorf("get personal drives on removed storage pool {} err: {}", pool_id, e.what());
    return;
  }
  std::vector<Uuid> ids;
  for (const auto& p : users_profiles) {
    ids.push_back(p.basic.id);
    try {
      DeletePersonalDriveOnPool(p, false, true);
    } catch (const std::exception& e) {
      log_.Errorf("delete personal drive {} on removed storage pool err: {}", p.name, e.what());
    }
  }
  if (!ids.empty()) {
    if (collaborators_.share_links) {
      try {
        collaborators_.share_links->DeletePersonalDriveShareLinks(ids);
      } catch (const std::exception& e) {
        log_.Errorf("delete share links of personal drives err: {}", e.what());
      }
    } else {
      log_.Errorf("delete share links of personal drives err: no share link manager");
    }
  }
  for (const auto& p : orphans) {
    try {
      DeletePersonalDriveOnPool(p, true, true);
    } catch (const std::exception& e) {
      log_.Errorf("delete removed personal drive {} on removed storage pool err: {}", p.name, e.what());
    }
  }
}

}  // namespace sundrel::userservice
