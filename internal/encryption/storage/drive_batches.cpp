// Encrypting and decrypting chosen drives of a pool, with the hooks that
// prepare each drive for its task and restore it afterwards.
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/encryption/storage/drive_ops.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/task/manager.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

constexpr char kPreQueue[] = "pre-queue";
constexpr char kPreRun[] = "pre-run";
constexpr char kPostRun[] = "post-run";

// One hook object serves every drive of one batch; the drive task manager's
// single worker calls it one drive at a time.
class DriveHook final : public task::Hook {
 public:
  DriveHook(const Deps& deps, const vask::logger::Logger& logger, bool encrypt)
      : d_(deps), logger_(logger), encrypt_(encrypt), word_(encrypt ? "encrypt" : "decrypt") {}

  void PreQueue(const model::Uuid& id, const model::drivepath::PathHelper& ph) override {
    if (ph.IsMyDrive()) {
      Try(d_.disable_personal_samba, ph.Username(), "failed to disable samba connection for drive {} in pre queue {} hook, err: {}",
          id);
    } else if (ph.IsSharedDrive()) {
      Try(d_.disable_shared_samba, ph.SharedDriveName(),
          "failed to disable samba connection for drive {} in pre queue {} hook, err: {}", id);
      if (encrypt_) {
        Try(d_.disable_shared_nfs, ph.SharedDriveName(),
            "failed to disable nfs connection for drive {} in pre queue {} hook, err: {}", id);
      }
    }
    HoldMedia(id, ph, kPreQueue);
    Pause();
    const std::string path = ph.DriveFullPath();
    if (!d_.encryptor) return;
    try {
      if (encrypt_) {
        d_.encryptor->AddEncryptionLock(path);
      } else {
        d_.encryptor->AddDecryptionLock(path);
      }
    } catch (const std::exception& e) {
      if (encrypt_) {
        logger_.Warnf("failed to add encryption lock for drive {}: {}", path, e.what());
      } else {
        logger_.Errorf("failed to add decryption lock for drive {}: {}", path, e.what());
      }
    }
  }

  void PreRun(const model::Uuid& id, const model::drivepath::PathHelper& ph) override {
    SnapshotPreRun(id, ph);
    HoldMedia(id, ph, kPreRun);
    Pause();
  }

  void PostRun(const model::Uuid& id, const model::drivepath::PathHelper& ph) override {
    std::string failure;
    try {
      if (ph.IsMyDrive()) {
        if (d_.enable_personal_samba) d_.enable_personal_samba(ph.Username());
      } else if (ph.IsSharedDrive()) {
        if (d_.enable_shared_samba) d_.enable_shared_samba(ph.SharedDriveName());
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ReleaseMedia(id, ph, kPostRun);
    if (!failure.empty()) {
      logger_.Errorf("failed to enable samba connection of drive {} in post {} hook, err: {}", id.String(), word_,
                     failure);
    }
    std::function<void()> post;
    {
      std::lock_guard lock(mu_);
      if (auto it = post_.find(id.String()); it != post_.end()) {
        post = std::move(it->second);
        post_.erase(it);
      }
    }
    if (post) post();
  }

 private:
  void Try(const std::function<void(const std::string&)>& fn, const std::string& name, const char* fmt_text,
           const model::Uuid& id) {
    if (!fn) return;
    try {
      fn(name);
    } catch (const std::exception& e) {
      logger_.Error(fmt::format(fmt::runtime(fmt_text), id.String(), word_, e.what()));
    }
  }

  void Pause() const {
    if (d_.hook_pause.count() > 0) std::this_thread::sleep_for(d_.hook_pause);
  }

  // The drive's folder as the media managers name it; none (logged) when it
  // cannot be parsed.
  zdpath::DrivePathPtr MediaDrive(const model::drivepath::PathHelper& ph, const char* stage) const {
    const std::string full = ph.DriveFullPath();
    try {
      return zdpath::ParseDrivePath(*d_.service_paths, full).drive;
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get drive path in {}, full path: {}, err: {}", stage, full, e.what());
      return nullptr;
    }
  }

  void HoldMedia(const model::Uuid& id, const model::drivepath::PathHelper& ph, const char* stage) const {
    const std::string reason = encrypt_ ? "encrypting drive" : "decrypting drive";
    if (auto dp = MediaDrive(ph, stage); dp && d_.hold_thumbnails) {
      d_.hold_thumbnails(*dp, reason);
      logger_.Infof("cancel thumbnail generation of drive {} in {} successfully", id.String(), stage);
    }
    if (auto dp = MediaDrive(ph, stage); dp && d_.hold_streaming) {
      d_.hold_streaming(*dp, reason);
      logger_.Infof("cancel streaming generation of drive {} in {} successfully", id.String(), stage);
    }
  }

  void ReleaseMedia(const model::Uuid& id, const model::drivepath::PathHelper& ph, const char* stage) const {
    if (auto dp = MediaDrive(ph, stage); dp && d_.release_thumbnails) {
      d_.release_thumbnails(*dp);
      logger_.Infof("continue thumbnail generation of drive {} in {} successfully", id.String(), stage);
    }
    if (auto dp = MediaDrive(ph, stage); dp && d_.release_streaming) {
      d_.release_streaming(*dp);
      logger_.Infof("continue streaming generation of drive {} in {} successfully", id.String(), stage);
    }
  }

  // Deletes the drive's snapshots, pauses an enabled schedule, and prepares
  // the drive's post step: the snapshots deleted once more and the schedule
  // enabled again.
  void SnapshotPreRun(const model::Uuid& id, const model::drivepath::PathHelper& ph) {
    std::optional<model::drivepath::PathHelper> snap;
    std::string kind;
    try {
      if (ph.IsMyDrive()) {
        snap = model::drivepath::NewPathHelperFromMyDriveSnapshot(*d_.service_paths, ph.Username(), model::Uuid{}.String(), "");
        kind = "personal";
      } else if (ph.IsSharedDrive()) {
        snap = model::drivepath::NewPathHelperFromSharedDriveSnapshot(*d_.service_paths, ph.SharedDriveName(),
                                                                      model::Uuid{}.String(), "");
        kind = "shared";
      } else {
        snap = ph;
      }
    } catch (const std::exception&) {
      return;
    }
    if (!d_.snapshot_controllers) return;
    std::shared_ptr<snapshot::interfaces::DriveController> ctl;
    try {
      ctl = d_.snapshot_controllers->DriveController(*snap);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create drive controller of {} drive {} in pre hook, err: {}", kind, id.String(),
                     e.what());
      return;
    }
    const std::string drive_id = id.String();
    const auto logger = logger_;
    auto delete_all = [ctl, kind, drive_id, logger](const char* where) {
      try {
        ctl->DeleteSnapshots(vask::ctx::Background(), {snapshot::interfaces::WithForce()});
        logger.Infof("delete snapshots of {} drive {} in {} hook successfully", kind, drive_id, where);
      } catch (const std::exception& e) {
        logger.Errorf("failed to delete snapshots of {} drive {} in {} hook, err: {}", kind, drive_id, where, e.what());
      }
    };
    delete_all("pre");
    std::function<void()> post = [delete_all] { delete_all("post"); };
    SetPost(drive_id, post);

    if (!d_.snapshot_settings) return;
    std::shared_ptr<snapshot::interfaces::DriveSettingController> settings;
    try {
      settings = d_.snapshot_settings->DriveSettingController(*snap);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create drive setting controller of {} drive {} in pre hook, err: {}", kind, drive_id,
                     e.what());
      return;
    }
    model::SnapshotSetting setting;
    try {
      setting = settings->GetSnapshotSetting(vask::ctx::Background());
    } catch (const std::exception& e) {
      if (vask::errors::KindOf(e) != Kind::kNotFound) {
        logger_.Errorf("failed to get snapshot setting of {} drive {} in pre hook, err: {}", kind, drive_id, e.what());
      }
      return;
    }
    if (!setting.schedule.enable) return;
    setting.schedule.enable = false;
    try {
      settings->UpsertSnapshotSetting(vask::ctx::Background(), setting);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to disable snapshot schedule of {} drive {} in pre hook, err: {}", kind, drive_id,
                     e.what());
      return;
    }
    SetPost(drive_id, [delete_all, settings, kind, drive_id, logger] {
      delete_all("post");
      model::SnapshotSetting again;
      try {
        again = settings->GetSnapshotSetting(vask::ctx::Background());
      } catch (const std::exception& e) {
        if (vask::errors::KindOf(e) != Kind::kNotFound) {
          logger.Errorf("failed to get snapshot setting of {} drive {} in post hook, err: {}", kind, drive_id,
                        e.what());
        }
        return;
      }
      if (again.schedule.enable) return;
      again.schedule.enable = true;
      try {
        settings->UpsertSnapshotSetting(vask::ctx::Background(), again);
      } catch (const std::exception& e) {
        logger.Errorf("failed to re-enable snapshot schedule of {} drive {} in post hook, err: {}", kind, drive_id,
                      e.what());
      }
    });
  }

  void SetPost(const std::string& drive_id, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    post_[drive_id] = std::move(fn);
  }

  const Deps& d_;
  const vask::logger::Logger logger_;
  const bool encrypt_;
  const std::string word_;
  std::mutex mu_;
  // The post step each drive's PreRun prepared, by drive id.
  std::map<std::string, std::function<void()>> post_;
};

}  // namespace

std::shared_ptr<task::Hook> NewDriveHook(const Deps& deps, const vask::logger::Logger& logger, bool encrypt) {
  if (deps.service_paths == nullptr) throw vask::errors::Invalid("the drive hook needs the service paths");
  return std::make_shared<DriveHook>(deps, logger, encrypt);
}

DriveOps::DriveOps(ManagerState state, PoolOps& ops, std::function<void(const std::string&)> ensure_master_key)
    : s_(state), ops_(ops), ensure_master_key_(std::move(ensure_master_key)), logger_(*s_.logger) {}

bool DriveOps::Provisioned(const std::string& pool_id) const {
  return !s_.deps->pool_provisioned || s_.deps->pool_provisioned(pool_id);
}

system::Encryptor& DriveOps::Engine() const {
  if (!s_.deps->encryptor) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  return *s_.deps->encryptor;
}

std::shared_ptr<task::Hook> DriveOps::EncryptHook() const { return NewDriveHook(*s_.deps, logger_, true); }
std::shared_ptr<task::Hook> DriveOps::DecryptHook() const { return NewDriveHook(*s_.deps, logger_, false); }

std::future<DriveBatchResult> DriveOps::QueueEncrypt(const std::string& pool_id, const std::string& password,
                                                     const std::vector<model::Uuid>& storage_profile_ids,
                                                     const std::vector<model::Uuid>& shared_drive_ids) {
  if (!s_.deps->encrypt_drives_hooked) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  return s_.deps->encrypt_drives_hooked(pool_id, password, storage_profile_ids, shared_drive_ids, EncryptHook());
}

PoolDecryption DriveOps::QueueDecryptAll(const std::string& pool_id, const std::string& password) {
  if (!s_.deps->decrypt_all_drives_hooked) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  return s_.deps->decrypt_all_drives_hooked(pool_id, password, DecryptHook());
}

void DriveOps::EncryptDrives(const vask::ctx::Context&, const model::NosUser& user, const std::string& pool_id,
                             const std::vector<model::Uuid>& storage_profile_ids,
                             const std::vector<model::Uuid>& shared_drive_ids) {
  BusyGuard guard(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  const WipedString password = s_.passwords->GetPassword(pool_id);
  auto batch = std::make_shared<std::future<DriveBatchResult>>(
      QueueEncrypt(pool_id, password.Get(), storage_profile_ids, shared_drive_ids));
  ops_.RunInBackground([this, batch, pool_id, user] {
    DriveBatchResult result;
    try {
      result = batch->get();
    } catch (const std::exception& e) {
      logger_.Errorf("encryption of drives of storage pool {} failed: {}", pool_id, e.what());
      return;
    }
    ops_.Reports().Batch(pool_id, "encrypt", result, user);
  });
}

void DriveOps::DecryptDrives(const vask::ctx::Context&, const model::NosUser& user, const std::string& pool_id,
                             const std::vector<model::Uuid>& storage_profile_ids,
                             const std::vector<model::Uuid>& shared_drive_ids) {
  BusyGuard guard(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  const WipedString password = s_.passwords->GetPassword(pool_id);
  if (!s_.deps->decrypt_drives_hooked) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  auto batch = std::make_shared<std::future<DriveBatchResult>>(s_.deps->decrypt_drives_hooked(
      pool_id, password.Get(), storage_profile_ids, shared_drive_ids, DecryptHook()));
  ops_.RunInBackground([this, batch, pool_id, user] {
    DriveBatchResult result;
    try {
      result = batch->get();
    } catch (const std::exception& e) {
      logger_.Errorf("decryption of drives of storage pool {} failed: {}", pool_id, e.what());
      return;
    }
    PostDecrypt(pool_id, result, user);
  });
}

void DriveOps::PostDecrypt(const std::string& pool_id, const DriveBatchResult& result, const model::NosUser& user) {
  const auto report = [&] { ops_.Reports().Batch(pool_id, "decrypt", result, user); };
  std::optional<BusyGuard> guard;
  try {
    guard.emplace(*s_.busy);
  } catch (const std::exception&) {
    report();
    return;
  }
  if (RemoveUnneededPassword(pool_id, user)) return;
  report();
}

void DriveOps::ClearDriveEncryptionErrors(const vask::ctx::Context&, const model::NosUser& user,
                                          const std::string& pool_id,
                                          const std::vector<model::Uuid>& storage_profile_ids,
                                          const std::vector<model::Uuid>& shared_drive_ids) {
  {
    BusyGuard guard(*s_.busy);
    if (!s_.deps->clear_drive_errors) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
    s_.deps->clear_drive_errors(storage_profile_ids, shared_drive_ids);
  }
  ops_.RunInBackground([this, pool_id, user] { PostClearDriveEncryptionErrors(pool_id, user); });
}

void DriveOps::PostClearDriveEncryptionErrors(const std::string& pool_id, const model::NosUser& user) {
  std::optional<BusyGuard> guard;
  try {
    guard.emplace(*s_.busy);
  } catch (const std::exception&) {
    return;
  }
  RemoveUnneededPassword(pool_id, user);
}

bool DriveOps::RemoveUnneededPassword(const std::string& pool_id, const model::NosUser& user) {
  std::int64_t revision = 0;
  try {
    revision = s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    if (!vask::errors::HasCode(e, kErrPasswordNotSet)) {
      logger_.Errorf("failed to get password revision for pool {}: {}", pool_id, e.what());
    }
    return false;
  }
  const Removal rm = ops_.CheckAndTriggerPasswordDelete(pool_id, revision, user);
  if (rm.error) {
    try {
      std::rethrow_exception(rm.error);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to check and delete password of storage pool {}: {}", pool_id, e.what());
    }
  }
  return rm.attempted;
}

std::string DriveOps::GetDriveEncryptionErrListPath(const std::string& pool_id, const model::Uuid& drive_id) {
  if (!s_.deps->err_list_path) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  return s_.deps->err_list_path(pool_id, drive_id);
}

}  // namespace sundrel::encryption::storage
