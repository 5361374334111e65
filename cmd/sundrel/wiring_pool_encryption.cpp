// The storage pool encryption manager of the start-up: built over the section
// "encryption" once the engine, the drive encryption tasks and the pool
// hooks of the drives exist, so that its pool hooks run after theirs; its
// shutdown step saves the unlocked-pool cache when "cache.enable" is on.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "pkg/osext/osext.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

namespace enc = sundrel::encryption;
namespace multipool = sundrel::storage::multipool;

// The persisted cache's values are sealed under a key of their own, kept
// beside the store's folder (outside every pool) and made at first start.
std::string CacheBoxKeyFile(const std::string& kvstore_dir) {
  std::string dir = kvstore_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Never beside whatever folder the program was started in.
  if (dir.empty() || dir.front() != '/' || dir == "/") {
    throw vask::errors::Invalid("encryption kvstore.dir must be an absolute folder: \"" + kvstore_dir + "\"");
  }
  const std::string path = dir + ".key";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    sundrel::osext::AtomicWriteFile(path, sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
  return path;
}

}  // namespace

void WirePoolEncryption(orvane::application::Application& app, Sundrel& s) {
  auto logger = app.Logger("encryption");
  std::shared_ptr<enc::storage::Manager> mgr;
  try {
    const auto section = Section(app, "encryption");
    const enc::storage::Settings settings = enc::storage::ParseSettings(section.Raw());
    enc::storage::Deps d;
    d.logger = logger;
    d.kv_box = std::make_shared<sundrel::sealedbox::Box>(CacheBoxKeyFile(settings.kvstore_dir),
                                                         [&app] { return app.NCore().SysInfoSnapshot().mac; });
    d.pool_provisioned = [pools = s.pools](const std::string& id) {
      return pools && pools->GetProvisionState(id) == multipool::kProvisioned;
    };
    d.get_storage_pool = [pools = s.pools](const std::string& id) -> sundrel::storage::Pool {
      return pools->GetStoragePool(id);
    };
    d.events = s.event_center;
    if (s.encryptor) {
      d.lock_pool_drives = [e = s.encryptor](const std::string& id) {
        e->Lock({enc::system::WithLockStoragePoolDrives(id)});
      };
    }
    // Whether a pool's drives are all out of the older mount mode: a pool
    // with a password stays unlocked at ready only then.
    if (s.encryption_migrator) {
      d.is_migration_completed = [m = s.encryption_migrator](const std::string& id) {
        return m->IsMigrationCompleted(id);
      };
    }
    mgr = enc::storage::New(settings, std::move(d));
  } catch (const std::exception& e) {
    logger.Errorf("failed to initialize storage encryption manager: {}", e.what());
    return;
  }
  mgr->Init();
  // The Microsoft 365 backup hands its handler over once it exists.
  mgr->SetM365EncryptionHandler(nullptr);
  s.pool_encryption = mgr;

  s.pools->AddOnStoragePoolReadyCallback(
      [mgr, fn = mgr->OnStoragePoolReady()](const multipool::Context& ctx, const multipool::StoragePoolReadyData& d) {
        fn(ctx, d);
      });
  s.pools->AddOnStoragePoolNotReadyCallback(
      [mgr, fn = mgr->OnStoragePoolNotReady()](const multipool::Context& ctx,
                                               const multipool::StoragePoolNotReadyData& d) { fn(ctx, d); });
  // After the removal of the pool's shared and personal drives, registered
  // by their families before this one.
  s.pools->AddOnStoragePoolRemovedCallback(
      [mgr, fn = mgr->OnStoragePoolRemoved()](const multipool::Context& ctx,
                                              const multipool::StoragePoolNotReadyData& d) { fn(ctx, d); });
  if (s.users) {
    s.users->AddPostPersonalDriveDeleteFns(
        [mgr, fn = mgr->OnPersonalDriveRemoved()](const std::string& user, const sundrel::model::Policy& policy,
                                                  bool system_trash, const std::exception* err) {
          fn(user, policy, system_trash, err);
        });
  }
  s.teardowns.Add("storing unlocked storage pools...", [mgr] { mgr->OnShutdown(); });
}

}  // namespace sundrel::cmd
