// Storage of the start-up: the file-system type, the storage service and the
// pools it provisions for drives.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/filesharing/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storageevents/detector.h"
#include "internal/zdpath/service_path.h"
#include "pkg/storage/file_system_type.h"
#include "pkg/storage/lvm_service.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

void WireStorage(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("app");

  // The storage file-system type, before any storage code reads it. Until
  // the ZFS backend and its hardware detection exist, a console runs the
  // LVM/Btrfs backend unless "forceZFS" asks for ZFS; a type set earlier
  // stays.
  const auto storage_section = Section(app, "storage");
  if (sundrel::storage::GetFileSystemType().empty()) {
    sundrel::storage::SetFileSystemType(std::string(storage_section.Raw().value("forceZFS", false)
                                                        ? sundrel::storage::kFileSystemTypeZFS
                                                        : sundrel::storage::kFileSystemTypeBtrfs));
  }
  log.Infof("storage file system type: {}", sundrel::storage::GetFileSystemType());
  if (sundrel::storage::GetFileSystemType() == sundrel::storage::kFileSystemTypeZFS) {
    throw vask::errors::Error(vask::errors::Kind::kUnsupported,
                              "storage file system type ZFS: the ZFS storage service is not built yet");
  }

  // The storage service; the firmware streams connect in the background, so
  // start-up goes on whatever Connect finds.
  s.storage = sundrel::storage::NewLvmService(
      app.Logger("storageService"), app.RawDB(), &storage_section,
      {.send_error = [](std::string_view category, std::string_view text) {
        sundrel::analytics::DefaultErrorSender().SendError(category, text);
      }});
  // The pools of the storage service, provisioned for drives; every later
  // manager finds its drives' pool through it.
  s.pools = std::make_shared<sundrel::storage::multipool::Manager>(
      app.Logger("storageManager"), std::shared_ptr<sundrel::client::Daemon>(std::shared_ptr<void>(), s.zdc.get()));
  sundrel::zdpath::InitMultiPool(app.RawDB(), [p = s.pools.get()] { return p->GetMinPoolID(); });
  s.teardowns.Add("stopping storage pool manager...", [&s] { s.pools->Stop(); });
  try {
    s.storage->Connect();
  } catch (const std::exception& e) {
    log.Errorf("connect storage service err: {}", e.what());
  }
  s.teardowns.Add("disconnecting Storage Service...", [&s] { s.storage->Disconnect(); });
}

void StartStoragePools(orvane::application::Application&, Sundrel& s) {
  // Storage events become system events; then the pool manager follows the
  // storage service.
  sundrel::storageevents::OnStorageV2Changed(s.event_center, *s.storage);
  s.pools->Start(s.storage);
}

void WireSharedDrivePoolHooks(orvane::application::Application& app, Sundrel& s) {
  // The shared drives follow their pools: the default drive waits for the
  // first pool, provisioning makes folders, quotas and shares again, a
  // removed pool takes its drives and their share links along.
  s.pre_setup.Add("create default shared drive", [&app, &s] {
    sundrel::shareddrive::CreateDefaultSharedDrive(
        app.Logger("sharedDriveManager"), [&app] { return app.NCore().SysInfoSnapshot().is_setup; },
        *s.shared_drives);
  });
  namespace multipool = sundrel::storage::multipool;
  auto* drives = s.shared_drives.get();
  s.pools->AddOnProvisioningCallback(
      [drives](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDrives(*drives, d.pool_id);
      },
      [drives](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDriveConsistency(*drives, d.pool_id);
      },
      [drives](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDriveSambaConfig(*drives, d.pool_id);
      });
  // No recycle-bin manager exists yet: the ready hook logs and skips.
  s.pools->AddOnStoragePoolReadyCallback([drives](const multipool::Context&, const multipool::StoragePoolReadyData& d) {
    sundrel::shareddrive::OnStoragePoolReady(*drives, d.id, nullptr);
  });
  s.pools->AddOnStoragePoolRemovedCallback(
      [drives, &s](const multipool::Context&, const multipool::StoragePoolNotReadyData& d) {
        sundrel::shareddrive::DeleteSharedDrivesOnStoragePoolRemoved(
            *drives, d.id, [&s](const std::vector<std::string>& ids) {
              if (s.file_sharing) s.file_sharing->DeleteFileSharingByDriveIDs(ids);
            });
      });
}

std::function<std::vector<int>()> PoolProvisionStates(std::shared_ptr<sundrel::storage::multipool::Manager> pools) {
  return [p = std::move(pools)] {
    std::vector<int> states;
    for (const auto& [id, state] : p->GetAllProvisionStates()) states.push_back(static_cast<int>(state));
    return states;
  };
}

}  // namespace sundrel::cmd
