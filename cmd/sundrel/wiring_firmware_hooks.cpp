// The firmware's mount hooks of the start-up: the USB synchronisation with
// its notices, the pools and USB volumes the hooks may act on, and the
// service manager's state after a pool's volume is unmounted.
#include <memory>
#include <string>
#include <vector>
#include <google/protobuf/message.h>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/firmwarehooks/firmwarehooks.h"
#include "internal/api/frame/api.h"
#include "internal/drives/drive.h"
#include "internal/drives/usb.h"
#include "internal/eventcenter/center.h"
#include "internal/iscsi/service.h"
#include "internal/notification/manager.h"
#include "internal/service/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void WireFirmwareHooks(orvane::application::Application& app, const FirmwareHooksInputs& in,
                       sundrel::api::frame::Collaborators& collaborators) {
  namespace hooks = sundrel::api::firmwarehooks;
  // Its own USB drives over section "usb": the synchronisation lock is
  // shared by every instance in the process.
  auto usb = std::make_shared<sundrel::drives::USBDrives>(
      app.RawDB(), sundrel::drives::USBDrivesOptionsFromConfig(Section(app, "usb").Raw()));
  auto registry = in.http_api ? in.http_api->SharedDrives() : nullptr;
  hooks::Deps d;
  d.log = app.Logger("api");
  d.sync_usb = [usb] { return usb->SyncUSBDriveStatus(); };
  if (registry) {
    d.query_drives = [registry](const std::vector<std::string>& ids) { return registry->ListDrivesByIDs(ids); };
    d.list_drive_user_ids = [registry](const std::string& id) { return registry->ListDriveUserIDs(id); };
  }
  if (auto notifications = in.notifications) {
    d.notify_clients = [notifications](const sundrel::notification::event::Events& events) {
      notifications->NotifyClients(events);
    };
  }
  // Before a pool's volume goes, its LUNs leave the kernel target (their
  // data stays on the pool).
  if (in.iscsi) {
    d.unmount_luns = [service = std::weak_ptr(in.iscsi->SharedService())](const vask::ctx::Context& ctx,
                                                                         const std::string& pool_id) {
      if (auto iscsi = service.lock()) iscsi->UnmountLUNsByPoolID(ctx, pool_id);
    };
  }
  // The remote backup task manager stops its runs into a USB drive about to
  // be unmounted. The Microsoft 365 backup service is not started yet: its
  // step is skipped with one debug line.
  d.on_usb_drive_ejected = in.usb_drive_ejected;
  // The Microsoft 365 backup closes the pool's tasks and its volume.db first.
  if (in.m365) {
    d.m365_unmount_top = [m365 = &in.m365->Backup()](const vask::ctx::Context&, const std::string& pool_id) {
      m365->UnmountTop(pool_id);
    };
  }
  if (in.events && in.events->SharedCenter()) {
    d.report_event = in.report_event;
  }
  if (auto users = in.users ? in.users->SharedService() : nullptr) {
    d.sync_usb_drive_admins = [service = std::weak_ptr(users)] {
      if (auto u = service.lock()) u->SyncDriveAdminsAssignments("usb");
    };
  }
  if (auto services = in.system_services ? in.system_services->SharedServices() : nullptr) {
    d.ensure_services_state = [manager = std::weak_ptr(services)] {
      if (auto m = manager.lock()) m->EnsureServicesState();
    };
  }
  collaborators.firmware_hooks = std::make_shared<hooks::Hooks>(std::move(d));

  collaborators.known_pool_volume =
      hooks::KnownPoolVolume([manager = std::weak_ptr(in.storage ? in.storage->Pools() : nullptr)] {
        std::vector<std::string> ids;
        const auto pools = manager.lock();
        if (!pools) return ids;
        for (const auto& [id, state] : pools->GetAllProvisionStates()) ids.push_back(id);
        return ids;
      });
  // A USB volume is known when the registry has its drive (it is going) or
  // the firmware lists its partition (it has just come).
  collaborators.known_usb_volume = hooks::KnownUSBVolume([usb, registry, log = app.Logger("api")](
                                                             const std::string& volume_uuid) {
    if (registry) {
      try {
        registry->GetUSBDriveByVolumeUUID(volume_uuid);
        return true;
      } catch (const std::exception&) {
      }
    }
    try {
      for (const auto& [id, child] : usb->GetUSBDriveInfoMap()) {
        if (child.uuid == volume_uuid) return true;
      }
    } catch (const std::exception& e) {
      log.Warnf("list usb storage for firmware hook failed: {}", e.what());
    }
    return false;
  });
}

}  // namespace sundrel::cmd
