#pragma once

// The storage family of the start-up: the storage service of the console's
// backend, the pools it provisions for drives and, on ZFS, the
// deduplication estimates of shared drives, built once the shared drives
// exist. The members are built in that order and go in reverse. The family
// goes after every manager that reads the pools, the shared drives among
// them: it keeps the shared drives' manager until it has taken the
// estimates' subscription to their changes back, before the estimates go.
//
//   s.storage = WireStorage(app, s.console, *s.zdc, s.teardowns);
//   StartStoragePools(*s.storage, s.events.get(), s.console);
//   WireDeduplication(app, *s.storage, s.shared_drives.get(), s.alarms.get(), s.console, s.teardowns);
//   storage.Pools()->GetMinPoolID();

#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"

namespace vask::config {
class Section;
}  // namespace vask::config
namespace sundrel::deduplication::zfs {
class Manager;
}  // namespace sundrel::deduplication::zfs
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class EventsFamily;
class SharedDrivesFamily;
class Teardowns;

class StorageFamily {
 public:
  // The first step's peers. The references must outlive the family.
  struct Peers {
    sundrel::client::Daemon& zdc;
    const vask::config::Section& storage_section;
    // The detected file-system type ("ZFS" or "Btrfs").
    std::string file_system_type;
    // The drive-config account that owns a provisioned pool's workspace.
    std::string drive_user;
    // The pools' service folders, which the family turns to the multi-pool
    // layout once the pools exist; never null, and outliving the family.
    sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // The deduplication step's.
  struct DeduplicationPeers {
    // Never null.
    std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
    // The console owner's clients hear of each estimate; may be null.
    sundrel::notification::Manager* notifications = nullptr;
  };

  // The storage service of the file-system type, then the pool manager
  // (which the console's service paths ask while it exists), with their
  // teardowns; the service connects at once, and a failure to connect is
  // logged, not thrown.
  StorageFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  ~StorageFamily();
  StorageFamily(const StorageFamily&) = delete;
  StorageFamily& operator=(const StorageFamily&) = delete;

  // The pool manager follows the storage service.
  void StartPools();
  // The deduplication estimates, started, with their teardown; they follow
  // the shared drives (a deleted drive takes its tasks and rows).
  void StartDeduplication(orvane::application::Application& app, const DeduplicationPeers& peers,
                          Teardowns& teardowns);

  // Shared with the families and routes that hold them.
  const std::shared_ptr<sundrel::storage::Service>& Service() const { return storage_; }
  const std::shared_ptr<sundrel::storage::multipool::Manager>& Pools() const { return pools_; }
  // Null before its step and off ZFS.
  const std::shared_ptr<sundrel::deduplication::zfs::Manager>& Deduplication() const { return dedup_; }

 private:
  // The pools, the pool jobs, the statistics, the events and the routes keep it.
  std::shared_ptr<sundrel::storage::Service> storage_;
  // The managers and routes that find their drives' pool keep it; the service paths watch it.
  std::shared_ptr<sundrel::storage::multipool::Manager> pools_;
  // The drives' estimation routes keep it.
  std::shared_ptr<sundrel::deduplication::zfs::Manager> dedup_;
  // The estimates' subscription to the shared drives' changes; after them,
  // so taken back first.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
};

// The family's steps (wiring_storage.cpp). First the file-system type: ZFS
// when "forceZFS" asks for it or the hardware is ZFS hardware, else Btrfs, a
// type set earlier in `console` staying; a console meant for ZFS without a
// usable ZFS stops here. Then the family of the storage service and its
// pools over the daemon client.
std::unique_ptr<StorageFamily> WireStorage(orvane::application::Application& app,
                                           sundrel::consolecontext::ConsoleContext& console,
                                           sundrel::client::Daemon& zdc, Teardowns& teardowns);
// The pools start once the event center exists: the storage events become
// system events (where the events family is built), then the pool manager
// follows the storage service.
void StartStoragePools(StorageFamily& storage, EventsFamily* events,
                       const sundrel::consolecontext::ConsoleContext& console);
// On ZFS, the deduplication estimates, the family's later step: the last
// subscriber of the shared drives' changes, torn down after the remote
// backup worker; the alarms' client notifications (when built) hear of each
// estimate.
void WireDeduplication(orvane::application::Application& app, StorageFamily& storage,
                       const SharedDrivesFamily* shared_drives, const AlarmsFamily* alarms,
                       const sundrel::consolecontext::ConsoleContext& console, Teardowns& teardowns);

}  // namespace sundrel::cmd
