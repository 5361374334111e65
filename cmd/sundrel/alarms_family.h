#pragma once

// The alarms family of the start-up: the alarm manager over the console's
// alarm service with the managers' default-settings patcher, the alarm
// trigger, which is the event center's one handler and the system event
// service's mail sender, and the client notifications with their storage,
// provision-state and sharing subscriptions. The trigger's place among the
// event center's handlers, the provision-state hook and the storage and
// sharing subscriptions go with the family.
//
//   s.alarms = WireAlarms(app, {.events = *s.events, ..., .phases = s.StartupPhases()});
//   WireSharingNotifications(s.alarms.get(), s.shared_drives.get(), s.groups.get());
//   s.alarms->AttachFileBrowser(s.files->Files());
//   notifications = alarms ? alarms->Notifications() : nullptr;

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::group {
class HelperSlot;
class Service;
}  // namespace sundrel::group
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system
namespace sundrel::usernotification {
class Manager;
}  // namespace sundrel::usernotification
namespace sundrel::userservice {
class AlarmDefaultSettings;
class DriveNotifications;
}  // namespace sundrel::userservice
namespace sundrel::api::shared {
class ClientNotifier;
class Notifier;
}  // namespace sundrel::api::shared
namespace sundrel::api::drivefiles {
class AttachmentNotifier;
}  // namespace sundrel::api::drivefiles
namespace sundrel::api::batchops {
class AttachmentNotifier;
}  // namespace sundrel::api::batchops
namespace sundrel::filestore {
class DirNotifier;
}  // namespace sundrel::filestore
namespace sundrel::remotebackup {
class RunNotifier;
}  // namespace sundrel::remotebackup
namespace vask::ctx {
class Context;
}  // namespace vask::ctx

namespace sundrel::cmd {

class EventsFamily;
class GroupsFamily;
class SharedDrivesFamily;
class StorageFamily;
struct AlarmWiring;

class AlarmsFamily {
 public:
  // The managers of the families built before this one. The events family,
  // the console context and the group look-ups must outlive the family; the
  // others may be null.
  struct Peers {
    EventsFamily& events;
    const sundrel::system::Manager* system_manager = nullptr;
    // Kept by the alarms' user list and the notifications' look-ups.
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    sundrel::client::Daemon* zdc = nullptr;
    const sundrel::consolecontext::ConsoleContext& console;
    sundrel::group::HelperSlot& group_lookups;
    sundrel::storage::Service* storage = nullptr;
    sundrel::storage::multipool::Manager* pools = nullptr;
  };
  // The phase lists the family adds its steps and teardowns to.
  // Builds the alarms of section "alarm", adds the trigger to the event
  // center and hands it to the system event service, then the client
  // notifications with their storage and provision-state subscriptions.
  AlarmsFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases);
  ~AlarmsFamily();
  AlarmsFamily(const AlarmsFamily&) = delete;
  AlarmsFamily& operator=(const AlarmsFamily&) = delete;

  // The client notifications of shared-drive and group-role changes; either
  // may be null. The family keeps each until it has taken its subscription
  // back, as both are built after it and go before it.
  void FollowSharing(const std::shared_ptr<sundrel::shareddrive::Manager>& shared_drives,
                     const std::shared_ptr<sundrel::group::Service>& groups);
  // Hands the file browser to the notifications' resource look-ups.
  void AttachFileBrowser(const std::shared_ptr<const sundrel::filebrowser::Client>& files);

  // The client notification manager, shared with the families and handlers
  // that notify clients.
  const std::shared_ptr<sundrel::notification::Manager>& Notifications() const;
  // The alarm trigger, whose notification settings the users routes read.
  const std::shared_ptr<sundrel::usernotification::Manager>& Trigger() const;
  // The patcher of a new or promoted manager's default alarms.
  std::shared_ptr<sundrel::userservice::AlarmDefaultSettings> AlarmDefaultSettings() const;
  // One user's client events through the notification manager.
  std::shared_ptr<sundrel::api::shared::ClientNotifier> ClientNotifier() const;
  // The notification manager's resource, upload, attachment, folder and
  // trashed-drive events behind the handlers' and managers' notifier
  // interfaces.
  std::shared_ptr<sundrel::api::shared::Notifier> HandlerNotifier() const;
  std::shared_ptr<sundrel::api::drivefiles::AttachmentNotifier> DriveFilesAttachments() const;
  std::shared_ptr<sundrel::api::batchops::AttachmentNotifier> BatchOpsAttachments() const;
  std::shared_ptr<sundrel::filestore::DirNotifier> DirNotifier() const;
  std::shared_ptr<sundrel::userservice::DriveNotifications> DriveNotifications() const;
  // The remote backup runs' client events; the handle keeps the
  // notification manager alive as long as the notifier.
  std::shared_ptr<sundrel::remotebackup::RunNotifier> RemoteBackupRunNotifier() const;
  // The alarm manager's e-mail of a template without variables to the given
  // SSO ids; each holds the manager weakly.
  std::function<void(const std::vector<std::string>&, const std::string&)> AdminMail() const;
  // The alarm manager's calls behind GET /api/v2/alarms/reset and POST
  // /api/v2/alarms/actions/notify; "alarm manager is not available" once it
  // is gone.
  std::function<void(const vask::ctx::Context&)> ResetRoute() const;
  std::function<void(const vask::ctx::Context&, const std::string&)> ActionRoute() const;

 private:
  // Shared with the system event service, which calls the trigger until it
  // goes, after this family.
  std::shared_ptr<AlarmWiring> w_;
  // The notifications' subscriptions to the storage service's topics.
  std::vector<std::shared_ptr<vask::observer::subject::Registrations>> storage_subscriptions_;
  // Their subscriptions to the shared drives' and the group roles' changes.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  std::unique_ptr<vask::observer::subject::Registrations> role_changes_;
  // The trigger in the event center's handlers and the provision-state hook
  // in the pools' list; last, so taken back first.
  vask::observer::hooks::Handle hooks_;
};

// The family's steps (wiring_alarms.cpp). The alarm manager and the alarm
// trigger, the event center's handler, right after the events, and the
// client notifications, subscribed to the storage service and its pools
// where the storage family is built (`storage` may be null, as may the
// system manager, the directory and the daemon client).
struct AlarmsInputs {
  EventsFamily& events;
  const sundrel::system::Manager* system_manager = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  sundrel::client::Daemon* zdc = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  sundrel::group::HelperSlot& group_lookups;
  const StorageFamily* storage = nullptr;
  Phases phases;
};
std::unique_ptr<AlarmsFamily> WireAlarms(orvane::application::Application& app, const AlarmsInputs& in);
// The client notifications of shared-drive and group-role changes, once
// both exist (after WireGroups); nothing without the alarms, and either of
// the others may be absent.
void WireSharingNotifications(AlarmsFamily* alarms, const SharedDrivesFamily* shared_drives,
                              const GroupsFamily* groups);

}  // namespace sundrel::cmd
