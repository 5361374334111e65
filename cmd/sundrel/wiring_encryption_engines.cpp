// The encryption engine's hooks with their owners: the pools' ready list,
// the user service's post-delete and post-transfer lists, the snapshot
// resource cleaner, the subvolume cleaner's resource release and the SMB
// recycle bins' migration after an unlock. Only the Btrfs engine reacts
// to these changes so far; on other storage types nothing is registered.
#include <memory>
#include <string>

#include "cmd/sundrel/wiring_families.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/recycle/manager.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/userservice/service.h"
#include "pkg/storage/file_system_type.h"

namespace sundrel::cmd {

namespace {

class RecycleMigration final : public sundrel::encryption::system::RecycleMigrator {
 public:
  explicit RecycleMigration(std::shared_ptr<sundrel::recycle::Manager> recycle) : recycle_(std::move(recycle)) {}
  void MigrateByPath(const std::string& drive_path, const std::string& trigger) override {
    recycle_->MigrateByPath(drive_path, trigger);
  }

 private:
  std::shared_ptr<sundrel::recycle::Manager> recycle_;
};

}  // namespace

void WireEncryptionEngines(orvane::application::Application&, Sundrel& s) {
  if (!s.encryptor || sundrel::storage::GetFileSystemType() != sundrel::storage::kFileSystemTypeBtrfs) return;
  auto engine = s.encryptor;
  s.pools->AddOnStoragePoolReadyCallback(
      [ready = engine->OnStoragePoolReady()](const vask::ctx::Context&,
                                             const sundrel::storage::multipool::StoragePoolReadyData& d) {
        ready(d.id, d.mount_point);
      });
  if (s.users) {
    s.users->AddPostUserDeleteFns([fn = engine->PostUserDeleteFn()](const sundrel::model::User& u) { fn(u.username); });
    s.users->AddPostPersonalDriveTransferFns(
        [fn = engine->PostPersonalDriveTransferFn()](const std::string& name, const std::string& other,
                                                     const sundrel::model::Policy& profile) {
          fn(name, other, profile.basic.id.String());
        });
  }
  if (s.snapshot_cleaner) s.snapshot_cleaner->AddSnapshotResourceDeleteHooks({engine->SnapshotResourceDeleteFn()});
  if (s.subvol_cleaner) {
    s.subvol_cleaner->SetResourceReleaseFn([engine](const std::string& path) { engine->CleanupDeletedResource(path); });
  }
  if (s.recycle) engine->SetRecycleMgr(std::make_shared<RecycleMigration>(s.recycle));
}

}  // namespace sundrel::cmd
