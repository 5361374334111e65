#pragma once

// The firmware's storage v2 state in platformd: the DiskState, CacheSlotState
// and SpaceState streams of the "firmware" service fed from the model (the
// disks of platform/daemon/disks.h and the LVM/Btrfs spaces of
// platform/control/lvm_spaces.h, kept at "/storage/lvm"), and the stack and
// disk tools' LVM/Btrfs verbs, which change those spaces.
//
// Every stream gets the full list when it opens and again after every change
// (at once after a tool run; within 50 ms after a disk put or removed, a
// model change, or the clock passing the end of a sync, scrub, growth or
// cache creation), trimmed to the field mask of its request. A state set by
// hand (PUT /streams/{name}) wins until the next reset.
//
// Control routes (beside those of control_service.h):
//   POST /lvm/run                   {"argv": ["zstackctl", ...], "as_root": b}
//                                   -> {"exit_code", "stdout", "stderr"} (what the tool stand-in calls)
//   POST /streams/{name}/stall      {"stalled": true|false}: open streams stay open and send nothing
//   POST /streams/{name}/unimplemented  {"on": "open"|"first_read"}: new streams fail with
//                                   UNIMPLEMENTED at the open, or after their headers (the
//                                   client sees it on its first read); POST /streams/{name}/resume ends it
// ({name}: disk_state, cache_slot_state, space_state.) Ending or failing a
// stream is POST /streams/{name}/end.
//   GET /expansions                 -> {"support", "units": {index: {"present", "state"}}}
//   PUT /expansions/support         {"supported": b}: the accessory's expandability answer
//   PUT /expansions/{index}         {"state": "RUNNING"|"BOOTING"|...}: attaches the unit (or
//                                   changes its state); its disks are the "exp-<index>-<bay>" slots
//   DELETE /expansions/{index}      detaches it (reported absent; its disks stay in the model)
// The PeripheralState stream sends the units (once there is one), trimmed to
// its request's mask.
//
// From a test (PlatformdTest):
//   control().PutDisk({false, "1"}, disk1); control().PutDisk({false, "2"}, disk2);
//   // the program runs "sudo zstackctl deploy --disks 1,2 --level raid1"
//   control().AdvanceClock(std::chrono::minutes(2));   // the initial sync ends
//   json body = {{"stalled", true}};
//   control().Call("POST", "/streams/space_state/stall", &body);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/lvm_spaces.h"
#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

class StorageStateService : public Service {
 public:
  StorageStateService(const ServiceEnv& env, Daemon& daemon);
  ~StorageStateService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;

  // One LVM/Btrfs tool run against the model; mounts or unmounts what it
  // deploys or cleans, then sends the new state to the streams.
  control::LvmAnswer RunTool(const std::vector<std::string>& argv, bool as_root);

  // The expansion units: {"support", "units": {index: {"present", "state"}}}.
  nlohmann::json Expansions() const;
  void SetExpansionSupport(bool supported);
  // Attaches unit `index` (or changes its state), or detaches it (present
  // false); its disks are the model's "exp-<index>-<bay>" slots.
  void PutExpansion(std::uint32_t index, bool present, const std::string& state);

  // Stalls the named stream, or makes its new streams answer UNIMPLEMENTED
  // (until resumed). Kind not found for a name that is not one of the three.
  void Stall(const std::string& stream, bool stalled);
  void Unimplemented(const std::string& stream, bool after_headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Registers the service (after the hosted "firmware" service, whose streams it feeds).
void RegisterStorageState(Daemon& daemon);

// The control routes above.
void AddStorageStateRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
