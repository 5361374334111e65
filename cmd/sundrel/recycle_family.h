#pragma once

// The SMB recycle bins' family of the start-up: the manager over the
// database and the daemon, with its share rewrite after a shared drive's
// switch, its set-up and console-restore steps, its retry, and the pool-ready
// steps that migrate the drives of a ready pool. The hooks it registered in
// the pools' lists and in its own go before the manager.
//
//   s.recycle = WireRecycle(app, {.storage = *s.storage, .events = *s.events, ...});
//   WireRecycleTeardown(s.recycle.get(), s.teardowns);  // s.recycle->AddTeardown(s.teardowns)
//   s.recycle->Manager().SetPersonalDrive(acting, true);

#include <functional>
#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::analytics {
class Manager;
}  // namespace sundrel::analytics
namespace sundrel::encryption::system {
class Encryptor;
}  // namespace sundrel::encryption::system
namespace sundrel::api::shareddrivemgmt {
class RecycleBin;
}  // namespace sundrel::api::shareddrivemgmt
namespace sundrel::recycle {
class Manager;
}  // namespace sundrel::recycle
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class EncryptionFamily;
class EventsFamily;
class SharedDrivesFamily;
class StorageFamily;
class SystemServicesFamily;
class Steps;
class Teardowns;

class RecycleFamily {
 public:
  // The managers of the families built before this one. The pools and the
  // console backup must outlive the family; the others may be null.
  struct Peers {
    sundrel::client::Daemon* zdc = nullptr;
    std::shared_ptr<sundrel::notification::Manager> notifications;
    std::shared_ptr<sundrel::analytics::Manager> analytics;
    std::string file_system_type;
    // Reached weakly: they reach the manager through the pool hooks.
    std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
    sundrel::storage::multipool::Manager& pools;
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    // The encryption engine migrates an unlocked drive's folders again. It
    // goes before the family and reaches the manager weakly.
    sundrel::encryption::system::Encryptor* encryptor = nullptr;
    // The pools' service folders, where the drives' folders are; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };

  // Builds and starts the manager of section "sambaRecycle" with its hooks,
  // and adds its personal switch to `after_setup`.
  RecycleFamily(orvane::application::Application& app, const Peers& peers, Steps& after_setup);
  ~RecycleFamily();
  RecycleFamily(const RecycleFamily&) = delete;
  RecycleFamily& operator=(const RecycleFamily&) = delete;

  // The manager's stop, registered where the start-up places it.
  void AddTeardown(Teardowns& teardowns) const;

  sundrel::recycle::Manager& Manager() const { return *manager_; }
  // Shared with the snapshot manager's and the service settings' views, which
  // hold it weakly.
  const std::shared_ptr<sundrel::recycle::Manager>& SharedManager() const { return manager_; }
  // The manager as the shared-drive handlers take it, and a shared drive's
  // status for the drive listings; both refuse as unavailable once it is
  // gone.
  std::shared_ptr<sundrel::api::shareddrivemgmt::RecycleBin> Bins() const;
  std::function<std::string(const std::string& drive_id)> SambaStatus() const;

 private:
  // Its views, steps, hooks and teardown hold it weakly.
  std::shared_ptr<sundrel::recycle::Manager> manager_;
  // The family's hooks in the pools' lists and the manager's own; last, so
  // taken back first.
  vask::observer::hooks::Handle hooks_;
};

// What the recycle step reads of the start-up; a family pointer may be null
// when the family is not there.
struct RecycleInputs {
  sundrel::client::Daemon* zdc = nullptr;
  const StorageFamily& storage;
  const EventsFamily& events;
  const AlarmsFamily* alarms = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const EncryptionFamily* encryption = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  Steps& after_setup;
};

// The SMB recycle bins (wiring_recycle.cpp): the family of the manager with
// its share rewrite, set-up step, retry, console-restore step and its two
// pool-ready steps after the console backup; its teardown after the
// deduplication manager's (nothing without the family). The shared-drive
// handlers, the drive listings and the snapshot manager, built after it,
// take the bins, the shared drives' recycle status and the manager from
// s.recycle.
std::unique_ptr<RecycleFamily> WireRecycle(orvane::application::Application& app, const RecycleInputs& in);
void WireRecycleTeardown(const RecycleFamily* recycle, Teardowns& teardowns);

}  // namespace sundrel::cmd
