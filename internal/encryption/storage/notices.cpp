// The client notifications and system events of pool encryption.
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/drive/errors.h"
#include "internal/encryption/storage/pool_ops.h"
#include "internal/eventcenter/center.h"
#include "internal/sysevent/tables.h"
#include "internal/systemevent/builders.h"
#include "internal/storage/model.h"
#include "proto/sysevent/settings_driveEncryption.pb.h"

namespace sundrel::encryption::storage {

namespace {

constexpr char kEncrypt[] = "encrypt";
constexpr char kDecrypt[] = "decrypt";

template <class M>
std::unique_ptr<M> DriveMessage(const model::NosUser& user, const model::EncryptionDrive& drive) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_drive(drive.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  m->mutable_panel_data()->mutable_drive()->set_id(drive.id.String());
  return m;
}

template <class M>
std::unique_ptr<M> DrivesMessage(const model::NosUser& user, const std::vector<model::EncryptionDrive>& drives) {
  auto m = std::make_unique<M>();
  std::vector<std::string> names;
  for (const auto& d : drives) names.push_back(d.name);
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_drives(sysevent::FormatStringList(names));
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  return m;
}

}  // namespace

std::string SizeText(double bytes) {
  static constexpr std::array<const char*, 9> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < kUnits.size()) {
    bytes /= 1000;
    ++unit;
  }
  return fmt::format("{:.3g} {}", bytes, kUnits[unit]);
}

void Reporter::KeyUpdate(const std::string& pool_id, bool failed, const model::NosUser& user) const {
  if (deps_.notifier) deps_.notifier->KeyUpdated(user.id, pool_id, !failed);
}

void Reporter::AllResourcesDecryption(const std::string& pool_id, bool failed, const model::NosUser& user) const {
  if (user.id.IsNil() || !deps_.notifier) return;
  deps_.notifier->AllResourcesDecrypted(user.id, pool_id, !failed);
}

void Reporter::EncryptionCompleted(const std::string& pool_id, const std::string& action, int succeeded, int failed,
                                   const model::NosUser& user) const {
  if (deps_.notifier) deps_.notifier->EncryptionCompleted(user.id, pool_id, action, succeeded, failed);
}

void Reporter::UnlockProgress(const std::string& pool_id, std::int64_t total, std::int64_t unlocked) const {
  if (deps_.notifier) deps_.notifier->UnlockProgress(pool_id, total, unlocked);
}

void Reporter::UnlockCompleted(const std::string& pool_id, bool succeeded) const {
  if (deps_.notifier) deps_.notifier->UnlockCompleted(pool_id, succeeded);
}

void Reporter::PoolLocked(const std::string& pool_id) const {
  if (deps_.notifier) deps_.notifier->PoolLocked(pool_id);
}

void Reporter::UpdateDriveNames(std::vector<model::EncryptionDrive>& drives) const {
  for (auto& d : drives) {
    if (!d.path_helper) continue;
    try {
      if (d.path_helper->IsMyDrive()) {
        if (deps_.personal_drive_owner_name) d.name = fmt::format("{}'s Drive", deps_.personal_drive_owner_name(d.id));
      } else if (d.path_helper->IsSystemTrash()) {
        if (deps_.storage_profile_name) d.name = fmt::format("{}'s Drive", deps_.storage_profile_name(d.id));
      }
    } catch (const std::exception&) {
      // The drive keeps the name it has.
    }
  }
}

void Reporter::CompletedEvent(const std::string& action, std::vector<model::EncryptionDrive> drives,
                              const model::NosUser& user) const {
  if (drives.empty() || !deps_.events) return;
  if (action != kEncrypt && action != kDecrypt) return;
  UpdateDriveNames(drives);
  const bool encrypt = action == kEncrypt;
  std::unique_ptr<google::protobuf::Message> message;
  std::string legacy;
  if (drives.size() == 1) {
    legacy = encrypt ? "driveEncrypted" : "driveDecrypted";
    if (encrypt) {
      message = DriveMessage<sysevent::DriveEncryptedV1>(user, drives[0]);
    } else {
      message = DriveMessage<sysevent::DriveDecryptedV1>(user, drives[0]);
    }
  } else {
    legacy = encrypt ? "drivesEncrypted" : "drivesDecrypted";
    if (encrypt) {
      message = DrivesMessage<sysevent::DriveEncryptedMultipleV1>(user, drives);
    } else {
      message = DrivesMessage<sysevent::DriveDecryptedMultipleV1>(user, drives);
    }
  }
  deps_.events->ProcessAndReportNewEvent(systemevent::GenDriveEncryptionSysEvent(legacy, drives, user),
                                         std::move(message));
}

void Reporter::FailedEvents(const std::string& action, std::vector<model::EncryptionDrive> drives,
                            const model::NosUser& user) const {
  if (drives.empty() || !deps_.events) return;
  UpdateDriveNames(drives);
  for (const auto& d : drives) {
    if (d.error.IsEmpty()) continue;
    FailedEvent(action, d, user);
  }
}

void Reporter::FailedEvent(const std::string& action, const model::EncryptionDrive& d,
                           const model::NosUser& user) const {
  const std::string& code = d.error.code;
  const bool encrypt = action == kEncrypt;
  if (!encrypt && action != kDecrypt) return;
  auto one = [&](const char* legacy, std::unique_ptr<google::protobuf::Message> m) {
    deps_.events->ProcessAndReportNewEvent(systemevent::GenDriveEncryptionSysEvent(legacy, {d}, user), std::move(m));
  };
  if (code == drive::kCodeInsufficientConsoleCapacity) {
    std::int64_t usage = 0;
    const std::string path = d.path_helper ? d.path_helper->DriveFullPath() : std::string();
    try {
      if (!deps_.drive_usage) throw std::runtime_error("no quota reader");
      usage = deps_.drive_usage(path);
    } catch (const std::exception& e) {
      logger_.Errorf("get quota of {} err: {}", path, e.what());
      return;
    }
    const std::string size = SizeText(std::floor(1.5 * static_cast<double>(usage)));
    const char* legacy =
        encrypt ? "driveEncryptionFailedNotEnoughStorageSpace" : "driveDecryptionFailedNotEnoughStorageSpace";
    std::unique_ptr<google::protobuf::Message> m;
    if (encrypt) {
      auto e = DriveMessage<sysevent::DriveEncryptionNotEnoughStorageSpaceV1>(user, d);
      e->mutable_data()->set_size(size);
      m = std::move(e);
    } else {
      auto e = DriveMessage<sysevent::DriveDecryptionNotEnoughStorageSpaceV1>(user, d);
      e->mutable_data()->set_size(size);
      m = std::move(e);
    }
    deps_.events->ProcessAndReportNewEvent(
        systemevent::GenDriveEncryptionNotEnoughSpaceErrorSysEvent(legacy, size, user, d), std::move(m));
    return;
  }
  if (code == drive::kCodeInsufficientSpace) {
    if (encrypt) {
      one("driveEncryptionFailedNotEnoughDriveSpace",
          DriveMessage<sysevent::DriveEncryptionNotEnoughDriveSpaceV1>(user, d));
    } else {
      one("driveDecryptionFailedNotEnoughDriveSpace",
          DriveMessage<sysevent::DriveDecryptionNotEnoughDriveSpaceV1>(user, d));
    }
    return;
  }
  if (encrypt && code == drive::kCodeFileNameTooLong) {
    std::int64_t count = 0;
    try {
      if (auto v = d.error.metadata.Get("errFileCnt")) count = nlohmann::json::parse(*v).get<std::int64_t>();
    } catch (const std::exception&) {
      count = 0;
    }
    auto m = DriveMessage<sysevent::DriveEncryptionFileNameTooLongV1>(user, d);
    m->mutable_data()->set_number(static_cast<std::int32_t>(count));
    deps_.events->ProcessAndReportNewEvent(
        systemevent::GenDriveEncryptionFileNameErrorSysEvent("driveEncryptionFailedFileNameTooLong", count, user, d),
        std::move(m));
    return;
  }
  if (encrypt) {
    one("driveEncryptionFailedOtherFailedReason", DriveMessage<sysevent::DriveEncryptionOtherFailedReasonV1>(user, d));
  } else {
    one("driveDecryptionFailedOtherFailedReason", DriveMessage<sysevent::DriveDecryptionOtherFailedReasonV1>(user, d));
  }
}

void Reporter::Batch(const std::string& pool_id, const std::string& action, const DriveBatchResult& result,
                     const model::NosUser& user) const {
  EncryptionCompleted(pool_id, action, static_cast<int>(result.succeeded_drives.size()),
                      static_cast<int>(result.failed_drives.size()), user);
  CompletedEvent(action, result.succeeded_drives, user);
  FailedEvents(action, result.failed_drives, user);
}

std::optional<sundrel::storage::Pool> Reporter::ReadPool(const std::string& pool_id) const {
  if (!deps_.events || !deps_.get_storage_pool) return std::nullopt;
  try {
    return deps_.get_storage_pool(pool_id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to get storage pool: {}", e.what());
    return std::nullopt;
  }
}

void Reporter::LockedEvent(const std::string& pool_id) const {
  const auto pool = ReadPool(pool_id);
  if (!pool) return;
  auto message = std::make_unique<sysevent::EncryptedDrivesLockedV1>();
  message->mutable_data()->set_storagepool(PoolDisplayName(pool->number));
  message->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
  deps_.events->ProcessAndReportNewEvent(
      systemevent::GenEncryptionVerifyPermissionActionSysEvent("allEncryptedDrivesLocked", *pool), std::move(message));
}

template <class M>
void Reporter::AdminEvent(const std::string& legacy, const std::string& pool_id, const model::NosUser& user) const {
  const auto read = ReadPool(pool_id);
  if (!read) return;
  const sundrel::storage::Pool& pool = *read;
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_storagepool(PoolDisplayName(pool.number));
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
  deps_.events->ProcessAndReportNewEvent(systemevent::GenEncryptionAdminSysEvent(legacy, user, pool), std::move(m));
}

void Reporter::KeyUpdatedEvent(const std::string& pool_id, const model::NosUser& user) const {
  AdminEvent<sysevent::EncryptionKeyUpdatedV1>("encryptionKeyUpdated", pool_id, user);
}

void Reporter::EncryptionDisabledEvent(const std::string& pool_id, const model::NosUser& user) const {
  AdminEvent<sysevent::DriveEncryptionDisabledV1>("allDrivesDecrypted", pool_id, user);
}

void Reporter::UnlockedEvent(const std::string& pool_id, const model::NosUser& user) const {
  AdminEvent<sysevent::EncryptedDrivesUnlockedV1>("allEncryptedDrivesUnlocked", pool_id, user);
}

}  // namespace sundrel::encryption::storage
