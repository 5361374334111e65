#pragma once

// The program's side of the firmware's mount hooks: after a USB volume is
// mounted or unmounted the USB drives are read again and their users told;
// before a USB volume goes, local backups onto it stop; before a pool's
// volume is unmounted the program lets go of what it holds open there;
// after it is unmounted the sharing services get their expected state back.
//
//   auto hooks = std::make_shared<firmwarehooks::Hooks>(firmwarehooks::Deps{...});
//   collaborators.firmware_hooks = hooks;
//   collaborators.known_pool_volume = firmwarehooks::KnownPoolVolume(pool_ids);
//   collaborators.known_usb_volume = firmwarehooks::KnownUSBVolume(usb_volume_known);
//
// The frame answers 400 to a body that is no hook body and 404 to a volume
// neither function knows, before any hook runs; a hook that throws is
// answered 500. The notices of a USB synchronisation and the delayed check
// of drives that were not recognised run beside the answer; the destructor
// stops and waits for them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/frame/api.h"
#include "internal/drives/drive.h"
#include "internal/drives/usb.h"
#include "internal/model/sys_event.h"
#include "internal/notification/event/event.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::api::firmwarehooks {

inline constexpr std::chrono::seconds kNotRecognizedRecheckDelay{10};
inline constexpr std::chrono::seconds kFDWaitLimit{5};
inline constexpr std::chrono::seconds kUSBEjectedLimit{30};

// Every collaborator is optional: an absent one skips its step with one
// debug line (the USB synchronisation and the drive look-ups make the USB
// hooks fail instead).
struct Deps {
  vask::logger::Logger log;
  // SyncUSBDriveStatus of the drive registry.
  std::function<drives::SyncUSBDriveStatusResult()> sync_usb;
  // The drives with these ids (the registry's query).
  std::function<std::vector<drives::Drive>(const std::vector<std::string>& ids)> query_drives;
  // The users who reach the drive, directly or through a group.
  std::function<std::vector<std::string>(const std::string& drive_id)> list_drive_user_ids;
  // NotifyClients of the client notification manager.
  std::function<void(const notification::event::Events&)> notify_clients;
  // The legacy event and its system event, through the event center.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report_event;
  // SyncDriveAdminsAssignments("usb") of the user service.
  std::function<void()> sync_usb_drive_admins;
  // OnUSBDriveEjected of the remote-backup task manager.
  std::function<void(const vask::ctx::Context&, const std::vector<std::string>& drive_ids)> on_usb_drive_ejected;
  // UnmountTop of the cloud mail backup service; it reports no failure.
  std::function<void(const vask::ctx::Context&, const std::string& pool_id)> m365_unmount_top;
  // UnmountLUNsByPoolID of the iSCSI service.
  std::function<void(const vask::ctx::Context&, const std::string& pool_id)> unmount_luns;
  // EnsureServicesState of the service manager.
  std::function<void()> ensure_services_state;
  // Waits until the process holds nothing open below the prefix, throwing
  // when the context ends first. Unset: api::shared::WaitForFDsReleased.
  std::function<void(const vask::ctx::Context&, const std::string& prefix)> wait_fds_released;
  std::string volume_dir = "/volume";
  std::chrono::milliseconds not_recognized_delay = kNotRecognizedRecheckDelay;
  std::chrono::milliseconds fd_wait_limit = kFDWaitLimit;
};

class Hooks final : public frame::FirmwareHooks {
 public:
  explicit Hooks(Deps deps);
  ~Hooks() override;
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  void USBMountBottom(const frame::HookRequest& req) override;
  void USBUmountTop(const frame::HookRequest& req) override;
  void USBUmountBottom(const frame::HookRequest& req) override;
  void VolUmountTop(const frame::HookRequest& req) override;
  void VolUmountBottom(const frame::HookRequest& req) override;

  // Synchronises the USB drives, starts the notices of what changed and
  // throws the synchronisation's error (also used by the eject handler).
  void SyncUSBDrivesAndNotifyUsers();
  // Starts the notices of one synchronisation and returns at once.
  void HandleUSBDriveSyncResultEvents(const drives::SyncUSBDriveStatusResult& r);

 private:
  void Notices(const drives::SyncUSBDriveStatusResult& r);
  void RecheckNotRecognized(std::stop_token st, const std::vector<std::string>& ids);
  void Spawn(std::function<void(std::stop_token)> task);

  Deps deps_;
  // Last: the notices' tasks end before what they use goes.
  vask::workers::TaskGroup tasks_;
};

// The pool id of a hook volume: "/volume/<id>[/...]" or "<id>[/...]"; empty
// unless the id is one plain name (not "." or "..").
std::string PoolIDOfVolume(std::string_view volume);
// The volume uuid of "/usbvolume/<uuid>"; empty for anything else, the
// bare prefix, a "." or ".." and a name holding "/" included.
std::string USBVolumeUUIDOf(std::string_view volume);

// A volume names a pool of `pool_ids` (read at each call).
frame::KnownVolumeFn KnownPoolVolume(std::function<std::vector<std::string>()> pool_ids);
// A volume is "/usbvolume/<uuid>" with `known_uuid` true for the uuid.
frame::KnownVolumeFn KnownUSBVolume(std::function<bool(const std::string& volume_uuid)> known_uuid);

}  // namespace sundrel::api::firmwarehooks
