// The read side of personal drives (listing with usage, snapshot summary,
// remote backup tasks and encryption state; one drive) and the settings that
// change a drive without changing its state (quota, properties, SMB access).
#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/userservice/service.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::database::Row;
using vask::errors::Wrapf;

model::PersonalDrive DriveFromRow(const Row& r) {
  model::PersonalDrive d;
  d.storage_profile.basic.id = r.Get<Uuid>("storage_profile_id");
  d.storage_profile.name = r.Get<std::optional<std::string>>("storage_profile_name").value_or("");
  d.storage_profile.enable = r.Get<bool>("storage_profile_enable");
  d.storage_profile.quota = r.Get<std::int64_t>("storage_profile_quota");
  d.storage_profile.disabled_at =
      r.Get<std::optional<vask::database::TimePoint>>("storage_profile_disabled_at").value_or(model::Time{});
  d.storage_profile.storage_pool_id = r.Get<std::optional<std::string>>("storage_profile_storage_pool_id").value_or("");
  d.storage_profile.type = std::string(model::kPolicyTypePersonal);
  if (!r.IsNull("user_id")) {
    d.user.basic.id = r.Get<Uuid>("user_id");
    d.user.username = r.Get<std::string>("user_username");
    d.user.must_change_password = r.Get<bool>("user_must_change_password");
  }
  return d;
}

}  // namespace

GetPersonalDriveOption WithEnable(bool value) {
  return [value](PersonalDriveListConfig& c) { c.with_enable = value; };
}
GetPersonalDriveOption WithUsage() {
  return [](PersonalDriveListConfig& c) { c.with_usage = true; };
}
GetPersonalDriveOption WithUsageFlush() {
  return [](PersonalDriveListConfig& c) {
    c.with_usage = true;
    c.with_usage_flush = true;
  };
}
GetPersonalDriveOption WithoutNoQuota() {
  return [](PersonalDriveListConfig& c) { c.without_no_quota = true; };
}
GetPersonalDriveOption WithStorageProfileIDs(std::vector<Uuid> ids) {
  return [ids = std::move(ids)](PersonalDriveListConfig& c) {
    if (!ids.empty()) c.with_storage_profile_ids = ids;
  };
}
GetPersonalDriveOption WithSnapshot() {
  return [](PersonalDriveListConfig& c) { c.with_snapshot = true; };
}
GetPersonalDriveOption WithRemoteBackup() {
  return [](PersonalDriveListConfig& c) { c.with_remote_backup = true; };
}
GetPersonalDriveOption WithEncryption() {
  return [](PersonalDriveListConfig& c) { c.with_encryption = true; };
}

std::vector<model::PersonalDrive> UserService::GetPersonalDrives(const std::vector<GetPersonalDriveOption>& options) {
  PersonalDriveListConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  std::string sql =
      "SELECT policies.id AS storage_profile_id, policies.name AS storage_profile_name, "
      "policies.enable AS storage_profile_enable, policies.quota AS storage_profile_quota, "
      "policies.disabled_at AS storage_profile_disabled_at, policies.storage_pool_id AS storage_profile_storage_pool_id, "
      "users.id AS user_id, users.username AS user_username, users.must_change_password AS user_must_change_password "
      "FROM policies LEFT JOIN users ON policies.id = users.applied_policy_id WHERE policies.type = $1";
  std::vector<vask::database::Value> args{std::string(model::kPolicyTypePersonal)};
  if (cfg.with_enable) {
    args.emplace_back(*cfg.with_enable);
    sql += fmt::format(" AND policies.enable = ${}", args.size());
  }
  if (cfg.without_no_quota) {
    args.emplace_back(std::int64_t{0});
    sql += fmt::format(" AND policies.quota != ${}", args.size());
  }
  if (!cfg.with_storage_profile_ids.empty()) {
    args.emplace_back(access::UuidArray(cfg.with_storage_profile_ids));
    sql += fmt::format(" AND policies.id = ANY(${}::uuid[])", args.size());
  }
  sql += " ORDER BY user_id DESC";
  std::vector<model::PersonalDrive> drives;
  try {
    for (const auto& row : db_->Query(sql, args)) drives.push_back(DriveFromRow(row));
  } catch (const std::exception& e) {
    log_.Errorf("query personal drives err: {}", e.what());
    throw;
  }

  const auto& sources = collaborators_.personal_drive_sources;
  std::map<Uuid, vask::meta::Any> snapshots;
  std::map<Uuid, std::vector<vask::meta::Any>> backups;
  std::map<Uuid, model::PersonalDriveEncryption> encryptions;
  if (cfg.with_snapshot && sources.snapshot_summaries) {
    try {
      snapshots = sources.snapshot_summaries();
    } catch (const std::exception& e) {
      throw Wrapf(e, "get personal drive snapshot map err");
    }
  }
  if (cfg.with_remote_backup && sources.remote_backup_tasks) {
    try {
      backups = sources.remote_backup_tasks();
    } catch (const std::exception& e) {
      throw Wrapf(e, "get personal drive remote backup tasks map err");
    }
  }
  if (cfg.with_encryption && sources.encryptions) {
    try {
      for (auto& rec : sources.encryptions()) encryptions[rec.storage_profile_id] = std::move(rec);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get personal drive encryptions map err");
    }
  }

  for (auto& d : drives) {
    const Uuid& id = d.storage_profile.basic.id;
    if (cfg.with_usage) d.usage = GetPersonalDriveUsage(d, !cfg.with_usage_flush);
    if (cfg.with_snapshot) {
      auto it = snapshots.find(id);
      d.snapshot = it != snapshots.end() ? it->second : vask::meta::Any(model::PersonalDriveSnapshotSummary{}.summary.ToBrief());
    }
    if (cfg.with_remote_backup && !d.user.basic.id.IsNil()) {
      auto it = backups.find(id);
      d.remote_backup_tasks = vask::meta::Any(it != backups.end() ? it->second : std::vector<vask::meta::Any>{});
    }
    if (cfg.with_encryption) {
      d.encryption_status = model::EncryptionStatus::kUnencrypted;
      d.encryption_migrating = false;
      if (auto it = encryptions.find(id); it != encryptions.end()) {
        d.encryption_status = it->second.encryption.status;
        d.encryption_migrating = sources.is_migrating && sources.is_migrating(id);
      }
    }
  }
  return drives;
}

model::PersonalDrive UserService::GetPersonalDrive(const std::string& profile_id) {
  auto id = Uuid::Parse(profile_id);
  if (!id) {
    throw Wrapf(vask::errors::Invalid(fmt::format("invalid UUID {:?}", profile_id)), "parse personal drive id err");
  }
  return access::GetPersonalDriveByID(*db_, *id);
}

std::int64_t UserService::GetPersonalDriveUsage(const model::PersonalDrive& drive, bool with_writes_uncommitted) {
  if (drive.storage_profile.quota == 0) return 0;
  try {
    const std::string path =
        !drive.user.username.empty()
            ? zdpath::NewPersonalDrivePath(paths_, drive.storage_profile.storage_pool_id, drive.user.username)->String()
            : paths_.NewTrashedPersonalDrivePath(drive.storage_profile.storage_pool_id, drive.storage_profile.name);
    auto q = zdc_->DriveQuotaGet(path, with_writes_uncommitted);
    return q ? static_cast<std::int64_t>(q->usage) : 0;
  } catch (const std::exception& e) {
    log_.Errorf("get personal drive ({}) usage err: {}", drive.storage_profile.name, e.what());
    return 0;
  }
}

void UserService::UpdatePersonalDriveQuota(const model::Policy& profile) {
  db_->Transaction([&](Executor& tx) {
    std::string username;
    try {
      username = UserByPolicyID(tx, profile.basic.id).username;
    } catch (const std::exception& e) {
      log_.Errorf("{}", e.what());
      throw;
    }
    model::Policy stored;
    try {
      stored = access::GetStorageProfileByID(tx, profile.basic.id);
      if (stored.basic.id.IsNil()) throw vask::database::RecordNotFound();
    } catch (const std::exception& e) {
      log_.Errorf("get original storage profile err: {}", e.what());
      throw;
    }
    try {
      tx.Exec("UPDATE policies SET quota = $1, updated_at = now() WHERE id = $2",
              {profile.quota, profile.basic.id.String()});
    } catch (const std::exception& e) {
      log_.Errorf("update user storage profile quota err: {}", e.what());
      throw;
    }
    const std::string path = zdpath::NewPersonalDrivePath(paths_, stored.storage_pool_id, username)->String();
    try {
      zdc_->DriveQuotaSet(path, zdchelper::QuotaFormat(profile.quota));
    } catch (const std::exception& e) {
      log_.Errorf("zdc quota set err: {}", e.what());
      try {
        zdc_->DriveQuotaSet(path, zdchelper::QuotaFormat(stored.quota));
      } catch (const std::exception& restore) {
        log_.Errorf("zdc quota restore err: {}", restore.what());
      }
      throw;
    }
  });
}

void UserService::UpdatePersonalDriveProp(const model::Policy& profile, const client::Prop& prop) {
  std::string username;
  try {
    username = UserByPolicyID(*db_, profile.basic.id).username;
  } catch (const std::exception& e) {
    log_.Errorf("{}", e.what());
    throw;
  }
  model::Policy stored;
  try {
    stored = access::GetStorageProfileByID(*db_, profile.basic.id);
    if (stored.basic.id.IsNil()) throw vask::database::RecordNotFound();
  } catch (const std::exception& e) {
    log_.Errorf("get original storage profile err: {}", e.what());
    throw;
  }
  try {
    zdc_->DrivePropSet(zdpath::NewPersonalDrivePath(paths_, stored.storage_pool_id, username)->String(), prop);
  } catch (const std::exception& e) {
    log_.Errorf("zdc prop set err: {}", e.what());
    throw;
  }
}

void UserService::SetSambaConnection(const std::string& username, bool on) {
  std::optional<Row> r;
  try {
    r = db_->QueryRow("SELECT id, username, ad_logon_name FROM users WHERE username = $1 LIMIT 1", {username});
    if (!r) throw vask::database::RecordNotFound();
  } catch (const std::exception& e) {
    throw Wrapf(e, "failed to get user by username");
  }
  PolicyUser u;
  u.id = r->Get<Uuid>("id");
  u.username = r->Get<std::string>("username");
  u.ad_logon_name = r->Get<std::optional<std::string>>("ad_logon_name").value_or("");
  if (!u.HasSambaAccess()) return;
  if (on) {
    zdc_->SambaDriveOn(username, ShadowKillOpts(u.id));
  } else {
    zdc_->SambaDriveOff(username, ShadowKillOpts(u.id));
  }
}

void UserService::EnableSambaConnection(const std::string& username) { SetSambaConnection(username, true); }

void UserService::DisableSambaConnection(const std::string& username) { SetSambaConnection(username, false); }

}  // namespace sundrel::userservice
