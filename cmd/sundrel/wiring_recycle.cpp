// The SMB recycle bins: the manager over the database and the daemon, the
// share rewrite after a shared drive's switch, the personal switch at
// start-up and after a console restore, the migration of drives when their
// pool becomes ready or a drive is unlocked, and the background retry.
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/consolebackup/service.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/notification/manager.h"
#include "internal/recycle/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

namespace recycle = sundrel::recycle;

class Notifications final : public recycle::Notifier {
 public:
  explicit Notifications(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void NotifyClients(const sundrel::notification::event::Events& events) override { m_->NotifyClients(events); }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

class Analytics final : public recycle::AnalyticsReporter {
 public:
  explicit Analytics(std::shared_ptr<sundrel::analytics::Manager> m) : m_(std::move(m)) {}
  void SendGeneralError(std::string_view text) override { m_->SendGeneralError(text); }

 private:
  std::shared_ptr<sundrel::analytics::Manager> m_;
};

// The manager as the shared-drive handlers, the shared drives' pool hook
// and the encryption engine ask for it. Weak: those outlive the wiring's
// teardown in hooks of their own, and the manager holds hooks that reach
// them; once it is gone every call is refused as unavailable.
class RecycleBins final : public sundrel::api::shareddrivemgmt::RecycleBin,
                          public sundrel::shareddrive::RecycleBinMigrator,
                          public sundrel::encryption::system::RecycleMigrator {
 public:
  explicit RecycleBins(const std::shared_ptr<recycle::Manager>& m) : m_(m) {}
  std::string SharedDriveStatus(const sundrel::model::Uuid& drive_id) override {
    return Manager()->SharedDriveStatus(drive_id);
  }
  void SetSharedDrive(const vask::ctx::Context& ctx, const sundrel::model::Uuid& drive_id, bool enabled) override {
    Manager()->SetSharedDrive(ctx, drive_id, enabled);
  }
  void MigrateRecycleBin(const std::string& drive_id, std::string_view drive_type, std::string_view trigger) override {
    Manager()->Migrate(sundrel::model::Uuid::MustParse(drive_id), drive_type, trigger);
  }
  void MigrateByPath(const std::string& drive_path, const std::string& trigger) override {
    Manager()->MigrateByPath(drive_path, trigger);
  }

 private:
  std::shared_ptr<recycle::Manager> Manager() const {
    auto m = m_.lock();
    if (!m) throw vask::errors::Unavailable("recycle manager is not available");
    return m;
  }

  std::weak_ptr<recycle::Manager> m_;
};

}  // namespace

RecycleFamily::RecycleFamily(orvane::application::Application& app, const Peers& peers, Steps& after_setup) {
  auto log = app.Logger("recycle");
  if (!peers.service_paths) throw vask::errors::Internal("samba recycle needs the service paths");
  manager_ = std::make_shared<recycle::Manager>(
      log, app.RawDB(), *peers.service_paths, recycle::NewDaemon(dynamic_cast<sundrel::client::Client*>(peers.zdc)),
      peers.notifications ? std::make_shared<Notifications>(peers.notifications) : nullptr,
      peers.analytics ? std::make_shared<Analytics>(peers.analytics) : nullptr,
      recycle::Options{.migrate_interval =
                           Section(app, "sambaRecycle").Duration("migrateInterval", recycle::kDefaultMigrateInterval),
                       .file_system_type = [type = peers.file_system_type] { return type; }});
  // A switched shared drive's share is written again from its row.
  // Weak: the shared drives reach this manager through the pool hooks.
  hooks_.Adopt(manager_->AddPostSetSharedDriveFns(
      {[drives = std::weak_ptr<sundrel::shareddrive::Manager>(peers.shared_drives)](
           vask::database::Executor& tx, const sundrel::model::SharedDrive& drive) {
        auto d = drives.lock();
        if (!d) throw vask::errors::Unavailable("shared drive manager is not available");
        d->UpdateSharedDriveSambaConfig(&tx, drive);
      }}));
  // The stored personal switch reaches the daemon once the console is set
  // up, after the users' shares. The step list outlives the family.
  after_setup.Add("sync recycle bin", [r = std::weak_ptr<recycle::Manager>(manager_), log] {
    auto m = r.lock();
    if (!m) return;
    try {
      m->Init();
    } catch (const std::exception& e) {
      log.Warnf("recycle boot sync: {}", e.what());
    }
  });
  manager_->Start();
  if (peers.console_backup) {
    peers.console_backup->AppendPostRestore({[r = std::weak_ptr<recycle::Manager>(manager_)] {
      if (auto m = r.lock()) m->PostRestore();
    }});
  }

  // The two pool-ready steps: the shared drives of the pool, then its
  // personal drives.
  auto bins = std::make_shared<RecycleBins>(manager_);
  namespace multipool = sundrel::storage::multipool;
  hooks_.Adopt(peers.pools.AddOnStoragePoolReadyCallback(
      [drives = std::weak_ptr<sundrel::shareddrive::Manager>(peers.shared_drives), bins](
          const multipool::Context&, const multipool::StoragePoolReadyData& d) {
        if (auto m = drives.lock()) sundrel::shareddrive::OnStoragePoolReady(*m, d.id, bins.get());
      }));
  hooks_.Adopt(
      peers.pools.AddOnStoragePoolReadyCallback([r = std::weak_ptr<recycle::Manager>(manager_)](
                                                    const multipool::Context&, const multipool::StoragePoolReadyData& d) {
        if (auto m = r.lock()) m->MigratePersonalDrivesOfPool(d.id, recycle::kTriggerOnPoolReady);
      }));
  // An unlocked drive's folders are migrated again.
  if (peers.encryptor) peers.encryptor->SetRecycleMgr(bins);
}

RecycleFamily::~RecycleFamily() = default;

void RecycleFamily::AddTeardown(Teardowns& teardowns) const {
  teardowns.Add("stopping recycle manager...", [r = std::weak_ptr<recycle::Manager>(manager_)] {
    if (auto m = r.lock()) m->Stop();
  });
}

std::shared_ptr<sundrel::api::shareddrivemgmt::RecycleBin> RecycleFamily::Bins() const {
  return std::make_shared<RecycleBins>(manager_);
}

std::function<std::string(const std::string& drive_id)> RecycleFamily::SambaStatus() const {
  return [bins = std::make_shared<RecycleBins>(manager_)](const std::string& drive_id) {
    return bins->SharedDriveStatus(sundrel::model::Uuid::MustParse(drive_id));
  };
}

std::unique_ptr<RecycleFamily> WireRecycle(orvane::application::Application& app, const RecycleInputs& in) {
  return std::make_unique<RecycleFamily>(
      app,
      RecycleFamily::Peers{
          .zdc = in.zdc,
          .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
          .analytics = in.events.Analytics(),
          .file_system_type = in.console.file_system_type,
          .shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr,
          .pools = *in.storage.Pools(),
          .console_backup = in.system_services ? in.system_services->ConsoleBackup().get() : nullptr,
          .encryptor = in.encryption ? in.encryption->Encryptor() : nullptr,
          .service_paths = &in.console.service_paths},
      in.after_setup);
}

void WireRecycleTeardown(const RecycleFamily* recycle, Teardowns& teardowns) {
  if (recycle) recycle->AddTeardown(teardowns);
}

}  // namespace sundrel::cmd
