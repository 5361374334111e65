// The encryption overview of every drive, its queries by URL path and the
// time estimate of an encryption. Read-only: no guard, nothing changed.
#include <cmath>
#include <map>

#include "internal/model/drivepath/errors.h"
#include "internal/encryption/storage/drive_ops.h"
#include "internal/encryption/storage/errors.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

// Unencrypted without error: not in the overview.
bool Listed(const model::EncryptionBasic& e) {
  return e.status != model::EncryptionStatus::kUnencrypted || !e.error.IsEmpty();
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

std::chrono::seconds EstimateEncryptionTime(std::int64_t usage_bytes) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(static_cast<double>(usage_bytes) / kGiB * 30.0)));
}

model::StorageEncryption DriveOps::GetStorageEncryption(const vask::ctx::Context&, bool flush) {
  const Deps& d = *s_.deps;
  if (!d.drive_encryption_records || !d.personal_drives || !d.shared_drives) {
    throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  }
  const auto [personal_records, shared_records] = d.drive_encryption_records();
  model::StorageEncryption out;

  std::vector<model::PersonalDrive> personal;
  try {
    personal = d.personal_drives(flush);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get personal drives err");
  }
  std::map<std::string, const model::PersonalDrive*> by_profile;
  for (const auto& p : personal) by_profile[p.storage_profile.basic.id.String()] = &p;
  for (const auto& r : personal_records) {
    if (!Listed(r.encryption)) continue;
    const auto it = by_profile.find(r.storage_profile_id.String());
    if (it == by_profile.end()) throw Coded(Kind::kNotFound, kErrPersonalDriveNotFound);
    const model::PersonalDrive& drive = *it->second;
    auto entry = std::make_shared<model::PersonalDriveStorageEncryption>();
    entry->encryption = r.encryption;
    entry->storage_profile = drive.storage_profile;
    entry->user = drive.user;
    if (d.directory_user) {
      std::optional<model::NosUser> nos;
      try {
        nos = d.directory_user(drive.user.basic.id.String());
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get user {} from the directory: {}", drive.user.basic.id.String(), e.what());
      }
      if (nos) entry->user.MergeNosUser(*nos);
    }
    entry->storage_usage = drive.usage;
    entry->snapshot = drive.snapshot;
    out.personal.push_back(std::move(entry));
  }

  std::vector<model::SharedDrive> shared;
  try {
    shared = d.shared_drives(flush);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get shared drives err");
  }
  std::map<std::string, const model::SharedDrive*> by_id;
  for (const auto& s : shared) by_id[s.basic.id.String()] = &s;
  for (const auto& r : shared_records) {
    if (!Listed(r.encryption)) continue;
    const auto it = by_id.find(r.shared_drive_id.String());
    if (it == by_id.end()) throw Coded(Kind::kNotFound, kErrSharedDriveNotFound);
    auto entry = std::make_shared<model::SharedDriveStorageEncryption>();
    entry->encryption = r.encryption;
    entry->shared_drive = *it->second;
    entry->storage_usage = it->second->usage.value_or(0);
    entry->snapshot = it->second->snapshot;
    out.shared.push_back(std::move(entry));
  }
  return out;
}

model::StorageEncryptionQueryResult DriveOps::QueryStorageEncryption(
    const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& paths) {
  std::map<std::string, std::string> user_drive, system_trash_drive, shared_drive;
  for (const auto& [url, ph] : paths) {
    if (ph.IsMyDrive()) {
      user_drive[url] = ph.Username();
    } else if (ph.IsSystemTrash()) {
      system_trash_drive[url] = ph.SystemTrashName();
    } else if (ph.IsSharedDrive()) {
      shared_drive[url] = ph.SharedDriveName();
    } else {
      throw model::drivepath::ErrInvalidPath();
    }
  }
  const model::StorageEncryption all = GetStorageEncryption(ctx, false);
  std::map<std::string, std::shared_ptr<model::PersonalDriveStorageEncryption>> by_user, by_profile_name;
  for (const auto& e : all.personal) {
    if (!e->user.username.empty()) {
      by_user[e->user.username] = e;
    } else {
      by_profile_name[e->storage_profile.name] = e;
    }
  }
  std::map<std::string, std::shared_ptr<model::SharedDriveStorageEncryption>> by_name;
  for (const auto& e : all.shared) by_name[e->shared_drive.name] = e;

  model::StorageEncryptionQueryResult out;
  const auto pick = [](const auto& index, const std::string& key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  };
  for (const auto& [url, name] : user_drive) out.personal[url] = pick(by_user, name);
  for (const auto& [url, name] : system_trash_drive) out.personal[url] = pick(by_profile_name, name);
  for (const auto& [url, name] : shared_drive) out.shared[url] = pick(by_name, name);
  return out;
}

std::chrono::seconds DriveOps::GetEstimationTime(const std::vector<model::Uuid>& storage_profile_ids,
                                                 const std::vector<model::Uuid>& shared_drive_ids) {
  const Deps& d = *s_.deps;
  if (!d.personal_drives || !d.shared_drives) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  std::chrono::seconds total{0};
  std::vector<model::PersonalDrive> personal;
  try {
    personal = d.personal_drives(false);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get personal drives err");
  }
  std::map<std::string, std::int64_t> personal_usage;
  for (const auto& p : personal) personal_usage[p.storage_profile.basic.id.String()] = p.usage;
  for (const auto& id : storage_profile_ids) {
    const auto it = personal_usage.find(id.String());
    if (it == personal_usage.end()) throw Coded(Kind::kNotFound, kErrPersonalDriveNotFound);
    total += EstimateEncryptionTime(it->second);
  }
  std::vector<model::SharedDrive> shared;
  try {
    shared = d.shared_drives(false);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get shared drives err");
  }
  std::map<std::string, std::int64_t> shared_usage;
  for (const auto& s : shared) shared_usage[s.basic.id.String()] = s.usage.value_or(0);
  for (const auto& id : shared_drive_ids) {
    const auto it = shared_usage.find(id.String());
    if (it == shared_usage.end()) throw Coded(Kind::kNotFound, kErrSharedDriveNotFound);
    total += EstimateEncryptionTime(it->second);
  }
  return total;
}

}  // namespace sundrel::encryption::storage
