// The SMB recycle bins: the manager over the database and the daemon, the
// share rewrite after a shared drive's switch, the personal switch at
// start-up and after a console restore, the migration of drives when their
// pool becomes ready or a drive is unlocked, and the background retry.
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/daemon.h"
#include "cmd/sundrel/encryption_family.h"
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

std::shared_ptr<sundrel::api::shareddrivemgmt::RecycleBin> RecycleBinOf(const Sundrel& s) {
  if (!s.recycle) return nullptr;
  return std::make_shared<RecycleBins>(s.recycle);
}

std::function<std::string(const std::string& drive_id)> SambaRecycleStatusOf(const Sundrel& s) {
  if (!s.recycle) return nullptr;
  return [bins = std::make_shared<RecycleBins>(s.recycle)](const std::string& drive_id) {
    return bins->SharedDriveStatus(sundrel::model::Uuid::MustParse(drive_id));
  };
}

void WireRecycle(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("recycle");
  auto notifications = ClientNotifications(s);
  s.recycle = std::make_shared<recycle::Manager>(
      log, app.RawDB(), recycle::NewDaemon(dynamic_cast<sundrel::client::Client*>(s.zdc.get())),
      notifications ? std::make_shared<Notifications>(notifications) : nullptr,
      s.analytics ? std::make_shared<Analytics>(s.analytics) : nullptr,
      recycle::Options{.migrate_interval =
                           Section(app, "sambaRecycle").Duration("migrateInterval", recycle::kDefaultMigrateInterval),
                       .file_system_type = [type = s.console.file_system_type] { return type; }});
  // A switched shared drive's share is written again from its row.
  // Weak: the shared drives reach this manager through the pool hooks.
  s.hook_registrations.Adopt(s.recycle->AddPostSetSharedDriveFns(
      {[drives = std::weak_ptr<sundrel::shareddrive::Manager>(s.shared_drives)](
           vask::database::Executor& tx, const sundrel::model::SharedDrive& drive) {
        auto d = drives.lock();
        if (!d) throw vask::errors::Unavailable("shared drive manager is not available");
        d->UpdateSharedDriveSambaConfig(&tx, drive);
      }}));
  // The stored personal switch reaches the daemon once the console is set
  // up, after the users' shares.
  s.after_setup.Add("sync recycle bin", [r = s.recycle, log] {
    try {
      r->Init();
    } catch (const std::exception& e) {
      log.Warnf("recycle boot sync: {}", e.what());
    }
  });
  s.recycle->Start();
  if (s.console_backup) {
    s.console_backup->AppendPostRestore({[r = std::weak_ptr<recycle::Manager>(s.recycle)] {
      if (auto m = r.lock()) m->PostRestore();
    }});
  }

  // The two pool-ready steps: the shared drives of the pool, then its
  // personal drives.
  auto bins = std::make_shared<RecycleBins>(s.recycle);
  namespace multipool = sundrel::storage::multipool;
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [drives = std::weak_ptr<sundrel::shareddrive::Manager>(s.shared_drives), bins](
          const multipool::Context&, const multipool::StoragePoolReadyData& d) {
        if (auto m = drives.lock()) sundrel::shareddrive::OnStoragePoolReady(*m, d.id, bins.get());
      }));
  s.hook_registrations.Adopt(
      s.pools->AddOnStoragePoolReadyCallback([r = std::weak_ptr<recycle::Manager>(s.recycle)](
                                                 const multipool::Context&, const multipool::StoragePoolReadyData& d) {
        if (auto m = r.lock()) m->MigratePersonalDrivesOfPool(d.id, recycle::kTriggerOnPoolReady);
      }));
  // An unlocked drive's folders are migrated again.
  if (auto* engine = s.encryption ? s.encryption->Encryptor() : nullptr) engine->SetRecycleMgr(bins);
}

void WireRecycleTeardown(orvane::application::Application&, Sundrel& s) {
  s.teardowns.Add("stopping recycle manager...", [r = s.recycle.get()] { r->Stop(); });
}

}  // namespace sundrel::cmd
