#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "vask/http/mux/mux.h"
#include "vask/logger/logger.h"

// The firmware's calls to the program's hook server around mounts: a USB
// stick attached through the control API is mounted and announced
// ("mount-bottom"); a pulled one is announced before ("umount-top") and after
// ("umount-bottom") its unmount; a pool unmount sends the two volume hooks.
// Every call is recorded with the answer it got, for assertions.
//
//   PUT    /firmware-hooks/target   {"url": "http://127.0.0.1:16081"}: where the hooks go
//   GET    /firmware-hooks/calls    {"calls": [{"hook","volumes","media_type","status","body","error"}]}
//   DELETE /firmware-hooks/calls
//   POST   /firmware-hooks/post     {"hook", "volumes"}: a USB volume hook posted now (the stand-in
//                                   external storage tool's own mounts and unmounts) -> the call
//   POST   /usb/attach              an entry of the external storage tool's list
//                                   ({"disk_info": {"path", ...}, "children": [...]}); its
//                                   partitions with a file system and uuid are mounted at
//                                   "/usbvolume/<uuid>" -> {"mounted": [...], "calls": [...]}
//   POST   /usb/pull                {"path": "/dev/sdu"}: the stick taken out -> {"calls": [...]}
//   POST   /pools/{id}/unmount      the volume hooks of "/volume/<id>" (the pool's data stays
//                                   mounted in the stand-in) -> {"calls": [...]}
namespace sundrel::platform::daemon {

inline constexpr const char* kDefaultHookTarget = "http://127.0.0.1:16081";

class FirmwareHookCaller {
 public:
  struct Call {
    std::string hook;  // "/usbvolume/mount-bottom", ...
    std::vector<std::string> volumes;
    std::string media_type;
    int status = 0;  // 0: no answer (see error)
    std::string body;
    std::string error;
  };

  explicit FirmwareHookCaller(vask::logger::Logger log);

  void SetTarget(std::string url);
  // Posts one hook and records it; a failure to reach the server is recorded
  // as the call's error, never thrown.
  Call Post(const std::string& hook, const std::vector<std::string>& volumes, const std::string& media_type);
  std::vector<Call> Calls() const;
  void Clear();

 private:
  vask::logger::Logger log_;
  mutable std::mutex mu_;
  std::string target_ = kDefaultHookTarget;
  std::vector<Call> calls_;
};

nlohmann::json ToJSON(const FirmwareHookCaller::Call& call);

// A volume name the stand-in accepts in a mount point: letters, digits and
// dashes only (a uuid, a FAT volume id).
bool PlainVolumeName(const std::string& name);

void AddFirmwareHookRoutes(vask::http::mux::Router& r, const ServiceEnv& env,
                           std::shared_ptr<FirmwareHookCaller> caller);

}  // namespace sundrel::platform::daemon
