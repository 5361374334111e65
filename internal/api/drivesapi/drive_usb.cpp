// Eject and format of USB drives, and the resynchronisation of their rows.
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/drives/usb.h"
#include "internal/model/uuid/uuid.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::drivesapi {

using vask::http::router::GroupContext;

namespace {

// The file systems a USB drive may be formatted with.
bool FormattableFSType(const std::string& fs) { return fs == "exfat" || fs == "ext4" || fs == "vfat"; }

// The legacy "usbDriveEjected" event and its system event.
void ReportEject(const Deps& deps, const std::string& user_id, const drives::Drive& drive) {
  const auto uid = model::Uuid::Parse(user_id);
  if (!uid) {
    deps.log.Errorf("failed to parse user ID {} for eject system log: {}", user_id, "not a UUID");
    return;
  }
  model::NosUser user;
  try {
    user = deps.get_user(uid->String());
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get user details for {} for eject system log: {}", user_id, e.what());
    return;
  }
  model::SysEvent legacy;
  legacy.type = "usbDriveEjected";
  legacy.data.params.emplace("user", model::SysEventDataParam{uid->String(), user.full_name, {}, {}});
  legacy.data.params.emplace("drive", model::SysEventDataParam{drive.id, drive.name, {}, {}});
  auto m = std::make_unique<sysevent::UsbDriveEjectedV1>();
  m->mutable_data()->set_user(user.full_name);
  m->mutable_data()->set_usb(drive.name);
  m->mutable_panel_data()->mutable_targetuser()->set_id(uid->String());
  m->mutable_panel_data()->mutable_usb()->set_id(drive.id);
  deps.report_event(std::move(legacy), std::move(m));
}

}  // namespace

std::optional<drives::Drive> DrivesAPI::MustGetDrive(GroupContext& c) const {
  const auto& base = *deps_.base;
  const std::string id = c.Param("driveId");
  if (id.empty()) {
    base.AbortWithError(c, 400, "missing drive id", nullptr);
    return std::nullopt;
  }
  if (!model::Uuid::Parse(id)) {
    base.AbortWithError(c, 404, "drive not found", nullptr);
    return std::nullopt;
  }
  try {
    return deps_.drives->GetDrive(id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      base.AbortWithError(c, 404, "drive not found", &e);
    } else {
      base.AbortWithInternalError(c, 500, "get drive failed", &e);
    }
    return std::nullopt;
  }
}

void DrivesAPI::SyncUSBDrivesAndNotifyUsers() const {
  if (!deps_.usb) throw vask::errors::Internal("no USB drives");
  const drives::SyncUSBDriveStatusResult r = deps_.usb->SyncUSBDriveStatus();
  if (deps_.on_usb_sync) deps_.on_usb_sync(r);
  if (r.error) throw *r.error;
}

void DrivesAPI::EjectDrive(GroupContext& c) const {
  const auto& base = *deps_.base;
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  if (drive->type != drives::kDriveTypeUSB) return base.AbortWithError(c, 400, "drive ejection unsupported", nullptr);
  // Read now: the report runs after the answer.
  const std::string user_id = frame::GetUserID(c.Context());
  try {
    if (!deps_.usb) throw vask::errors::Internal("no USB drives");
    deps_.usb->EjectUSBDrive(drive->id);
  } catch (const std::exception& e) {
    try {
      SyncUSBDrivesAndNotifyUsers();
    } catch (const std::exception& sync) {
      deps_.log.Errorf("failed to sync usb drives while handling eject error: {}", sync.what());
    }
    return base.AbortWithError(c, 500, "eject usb drive failed", &e);
  }
  try {
    SyncUSBDrivesAndNotifyUsers();
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 500, "sync usb drive status failed", &e);
  }
  c.Writer().WriteHeader(204);
  if (deps_.report_event && deps_.get_user) {
    background_.Start([deps = deps_, user_id, d = *drive](std::stop_token) { ReportEject(deps, user_id, d); });
  }
}

void DrivesAPI::FormatDrive(GroupContext& c) const {
  const auto& base = *deps_.base;
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  if (drive->type != drives::kDriveTypeUSB) return base.AbortWithError(c, 400, "drive formatting unsupported", nullptr);
  const auto j = nlohmann::json::parse(c.Req().body, nullptr, false);
  std::string fs_type;
  if (j.is_object()) {
    if (const auto it = j.find("fsType"); it != j.end() && it->is_string()) fs_type = it->get<std::string>();
  }
  if (!FormattableFSType(fs_type)) return base.AbortWithError(c, 400, "invalid request body", nullptr);
  try {
    if (!deps_.usb) throw vask::errors::Internal("no USB drives");
    deps_.usb->FormatDrive(drive->id, fs_type);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 500, "format usb drive failed", &e);
  }
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::drivesapi
