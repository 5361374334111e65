#include "internal/api/firmwarehooks/firmwarehooks.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/api/shared/services.h"
#include "internal/iscsi/errors.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "vask/errors/error.h"

namespace sundrel::api::firmwarehooks {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::string_view kUSBVolumePrefix = "/usbvolume/";
constexpr std::string_view kPoolVolumePrefix = "/volume/";

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string Describe(const frame::HookRequest& r) {
  return fmt::format("{{Volumes:[{}] MediaType:{} MountOpts:[{}]}}", fmt::join(r.volumes, " "), r.media_type,
                     fmt::join(r.mount_opts, " "));
}

model::SysEventDataParam DriveParam(const drives::Drive& d) { return model::SysEventDataParam{d.id, d.name, {}, {}}; }

}  // namespace

std::string PoolIDOfVolume(std::string_view volume) {
  if (volume.substr(0, kPoolVolumePrefix.size()) == kPoolVolumePrefix) volume.remove_prefix(kPoolVolumePrefix.size());
  const std::string_view id = volume.substr(0, volume.find('/'));
  return PlainName(id) ? std::string(id) : std::string();
}

std::string USBVolumeUUIDOf(std::string_view volume) {
  if (volume.substr(0, kUSBVolumePrefix.size()) != kUSBVolumePrefix) return {};
  const std::string_view uuid = volume.substr(kUSBVolumePrefix.size());
  return PlainName(uuid) ? std::string(uuid) : std::string();
}

frame::KnownVolumeFn KnownPoolVolume(std::function<std::vector<std::string>()> pool_ids) {
  return [pool_ids = std::move(pool_ids)](std::string_view volume) {
    const std::string id = PoolIDOfVolume(volume);
    if (id.empty() || !pool_ids) return false;
    for (const auto& p : pool_ids()) {
      if (p == id) return true;
    }
    return false;
  };
}

frame::KnownVolumeFn KnownUSBVolume(std::function<bool(const std::string& volume_uuid)> known_uuid) {
  return [known_uuid = std::move(known_uuid)](std::string_view volume) {
    const std::string uuid = USBVolumeUUIDOf(volume);
    return !uuid.empty() && known_uuid && known_uuid(uuid);
  };
}

Hooks::Hooks(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.wait_fds_released) deps_.wait_fds_released = shared::WaitForFDsReleased;
}

// The tasks stop and are joined first, those a notice starts meanwhile
// included.
Hooks::~Hooks() { tasks_.Stop(); }

void Hooks::Spawn(std::function<void(std::stop_token)> task) {
  // No task starts once the hooks go.
  if (tasks_.Token().stop_requested()) return;
  tasks_.Start([this, task = std::move(task)](std::stop_token st) {
    try {
      task(st);
    } catch (const std::exception& e) {
      deps_.log.Errorf("firmware hook task failed: {}", e.what());
    }
  });
}

void Hooks::USBMountBottom(const frame::HookRequest& req) {
  deps_.log.Infof("got usbvolume mount-bottom firmware hook: {}", Describe(req));
  if (req.media_type != "usb") return;
  if (!deps_.sync_usb) throw Error(Kind::kUnavailable, "sync usb drives failed: no USB drives");
  drives::SyncUSBDriveStatusResult r = deps_.sync_usb();
  if (!r.not_recognized.empty()) {
    // A drive the firmware mounts with a file system it cannot read may
    // still turn readable; only one that stays so is announced.
    Spawn([this, ids = r.not_recognized](std::stop_token st) { RecheckNotRecognized(st, ids); });
    r.not_recognized.clear();
  }
  HandleUSBDriveSyncResultEvents(r);
  if (r.error) throw Error("sync usb drives failed", *r.error);
}

void Hooks::USBUmountTop(const frame::HookRequest& req) {
  deps_.log.Infof("got usbvolume umount-top firmware hook: {}", Describe(req));
  if (req.media_type != "usb") return;
  std::vector<std::string> ids;
  for (const auto& v : req.volumes) {
    const std::string uuid = USBVolumeUUIDOf(v);
    if (!uuid.empty()) ids.push_back(drives::USBVolumeUUIDToDriveID(uuid).String());
  }
  if (!deps_.on_usb_drive_ejected) {
    deps_.log.Debugf("skipping local backups onto ejected usb drives {}: no remote backup task manager",
                     fmt::join(ids, ","));
    return;
  }
  try {
    deps_.on_usb_drive_ejected(vask::ctx::Background().WithTimeout(kUSBEjectedLimit), ids);
  } catch (const std::exception& e) {
    deps_.log.Errorf("stop local backups onto ejected usb drives failed: {}", e.what());
  }
}

void Hooks::USBUmountBottom(const frame::HookRequest& req) {
  deps_.log.Infof("got usbvolume umount-bottom firmware hook: {}", Describe(req));
  if (req.media_type == "usb") SyncUSBDrivesAndNotifyUsers();
}

void Hooks::VolUmountTop(const frame::HookRequest& req) {
  deps_.log.Infof("got volume umount-top firmware hook: {}", Describe(req));
  if (req.volumes.empty()) return;
  const std::string pool = PoolIDOfVolume(req.volumes.front());
  if (pool.empty()) throw vask::errors::NotFound("volume not found: " + req.volumes.front());
  if (deps_.m365_unmount_top) {
    deps_.m365_unmount_top(vask::ctx::Background(), pool);
  } else {
    deps_.log.Debugf("skipping Microsoft 365 unmount for pool {}: no backup service", pool);
  }
  if (deps_.unmount_luns) {
    try {
      deps_.unmount_luns(vask::ctx::Background(), pool);
    } catch (const std::exception& e) {
      if (!vask::errors::HasCode(e, iscsi::kErrISCSINotSupported)) throw Error("unmount LUNs failed", e);
      deps_.log.Debugf("skipping iSCSI unmount for pool {}: {}", pool, e.what());
    }
  } else {
    deps_.log.Debugf("skipping iSCSI unmount for pool {}: no iSCSI service", pool);
  }
  const std::string prefix = deps_.volume_dir + "/" + pool + "/";
  try {
    deps_.wait_fds_released(vask::ctx::Background().WithTimeout(deps_.fd_wait_limit), prefix);
  } catch (const std::exception& e) {
    throw Error("fd waiter failed", e);
  }
}

void Hooks::VolUmountBottom(const frame::HookRequest& req) {
  deps_.log.Infof("got volume umount-bottom firmware hook: {}", Describe(req));
  if (deps_.ensure_services_state) {
    deps_.ensure_services_state();
  } else {
    deps_.log.Debugf("skipping services state: no service manager");
  }
}

void Hooks::SyncUSBDrivesAndNotifyUsers() {
  if (!deps_.sync_usb) throw Error(Kind::kUnavailable, "sync usb drives failed: no USB drives");
  const drives::SyncUSBDriveStatusResult r = deps_.sync_usb();
  HandleUSBDriveSyncResultEvents(r);
  if (r.error) throw Error("sync usb drives failed", *r.error);
}

void Hooks::HandleUSBDriveSyncResultEvents(const drives::SyncUSBDriveStatusResult& r) {
  if (r.injected.empty() && r.not_recognized.empty() && r.ejected.empty() && r.ejected_unsafely.empty()) return;
  Spawn([this, r](std::stop_token) { Notices(r); });
}

void Hooks::Notices(const drives::SyncUSBDriveStatusResult& r) {
  const auto& log = deps_.log;
  // The users of each drive, one client event per drive with users.
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&r.injected, "DRIVE_INJECTED"},
      {&r.not_recognized, "DRIVE_NOT_RECOGNIZED"},
      {&r.ejected, "DRIVE_EJECTED"},
      {&r.ejected_unsafely, "DRIVE_EJECTED_UNSAFELY"},
  };
  for (const auto& [ids, name] : lists) {
    if (ids->empty()) continue;
    if (!deps_.notify_clients) {
      log.Debugf("skipping {} notices for drives {}: no notification manager", name, fmt::join(*ids, ","));
      continue;
    }
    notification::event::Events events;
    for (const auto& id : *ids) {
      std::vector<std::string> users;
      try {
        if (!deps_.list_drive_user_ids) throw Error(Kind::kUnavailable, "no drive registry");
        users = deps_.list_drive_user_ids(id);
      } catch (const std::exception& e) {
        log.Errorf("list drive user IDs failed: {}", e.what());
        continue;
      }
      if (users.empty()) continue;
      events.push_back({std::string(name), false, std::move(users), nlohmann::json{{"id", id}}.dump()});
    }
    if (!events.empty()) deps_.notify_clients(events);
  }

  // The system events of attached and unsafely removed drives.
  std::vector<std::string> ids = r.injected;
  ids.insert(ids.end(), r.ejected_unsafely.begin(), r.ejected_unsafely.end());
  if (!ids.empty() || !r.not_recognized.empty()) {
    std::vector<drives::Drive> found;
    bool ok = true;
    try {
      if (!ids.empty()) {
        if (!deps_.query_drives) throw Error(Kind::kUnavailable, "no drive registry");
        found = deps_.query_drives(ids);
      }
    } catch (const std::exception& e) {
      log.Errorf("query drives for sending usb drive system logs failed: {}", e.what());
      ok = false;
    }
    if (ok && deps_.report_event) {
      auto drive_of = [&found](const std::string& id) -> const drives::Drive* {
        for (const auto& d : found) {
          if (d.id == id) return &d;
        }
        return nullptr;
      };
      for (const auto& id : r.injected) {
        const auto* d = drive_of(id);
        if (!d) continue;
        model::SysEvent e;
        e.type = "usbDriveMounted";
        e.data.params.emplace("drive", DriveParam(*d));
        auto m = std::make_unique<sysevent::UsbDriveMountedV1>();
        m->mutable_data()->set_usb(d->name);
        m->mutable_panel_data()->mutable_usb()->set_id(d->id);
        deps_.report_event(std::move(e), std::move(m));
      }
      if (!r.not_recognized.empty()) {
        model::SysEvent e;
        e.type = "usbDriveNotRecognized";
        deps_.report_event(std::move(e), std::make_unique<sysevent::UsbDriveNotRecognizedV1>());
      }
      for (const auto& id : r.ejected_unsafely) {
        const auto* d = drive_of(id);
        if (!d) continue;
        model::SysEvent e;
        e.type = "usbDriveRemovedUnsafely";
        e.data.params.emplace("drive", DriveParam(*d));
        auto m = std::make_unique<sysevent::UsbDriveRemovedUnsafelyV1>();
        m->mutable_data()->set_usb(d->name);
        m->mutable_panel_data()->mutable_usb()->set_id(d->id);
        deps_.report_event(std::move(e), std::move(m));
      }
    } else if (ok) {
      log.Debugf("skipping usb drive system events: no event center");
    }
  }

  if (!deps_.sync_usb_drive_admins) {
    log.Debugf("skipping usb drive admins assignments: no user service");
    return;
  }
  try {
    deps_.sync_usb_drive_admins();
  } catch (const std::exception& e) {
    log.Errorf("sync usb drive admins assignments failed: {}", e.what());
  }
}

void Hooks::RecheckNotRecognized(std::stop_token st, const std::vector<std::string>& ids) {
  deps_.log.Infof("Got NotRecognized usb drives in mount hook: [{}]", fmt::join(ids, " "));
  {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    if (cv.wait_for(lock, st, deps_.not_recognized_delay, [] { return false; }) || st.stop_requested()) return;
  }
  std::vector<drives::Drive> rows;
  try {
    if (!deps_.query_drives) throw Error(Kind::kUnavailable, "no drive registry");
    rows = deps_.query_drives(ids);
  } catch (const std::exception& e) {
    deps_.log.Errorf("Query drives for mount-bottom firmware hook not recognized drives failed: {}", e.what());
    return;
  }
  drives::SyncUSBDriveStatusResult still;
  for (const auto& d : rows) {
    if (d.status == drives::kUSBDriveStatusNotRecognized) still.not_recognized.push_back(d.id);
  }
  HandleUSBDriveSyncResultEvents(still);
}

}  // namespace sundrel::api::firmwarehooks
