#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/disks.h"
#include "platform/daemon/model.h"
#include "vask/http/mux/mux.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::daemon {

// What a stand-in tool prints and how it exits.
struct ToolAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The disks in the console's slots, kept in the model ("/storage/disks/{slot}",
// "/storage/cache_slots/{slot}"), and the self-tests they run, which the
// SMART tool stand-in starts, reports and aborts. A test's state lives in the
// model too ("/storage/self_tests/{serial}": it belongs to the disk, not to
// the slot), and its progress is read off the daemon's clock, so advancing
// the clock finishes it.
//
// Device names and serials are unique across all slots: a disk that would
// share either with a disk elsewhere is refused (kind conflict).
class Disks {
 public:
  Disks(Model& model, Clock& clock) : model_(model), clock_(clock) {}

  void Put(const control::SlotRef& slot, const control::Disk& disk);
  // Kind not found when the slot is empty.
  control::Disk Get(const control::SlotRef& slot) const;
  // Empties the slot; an empty one is fine.
  void Remove(const control::SlotRef& slot);
  // Every occupied slot.
  std::map<std::string, control::Disk> List(bool cache_slots) const;

  // The SMART tool's answer to an argument vector (argv[0] is the tool),
  // as root or not.
  ToolAnswer Smartctl(const std::vector<std::string>& argv, bool as_root);

 private:
  struct Located {
    control::SlotRef slot;
    control::Disk disk;
  };
  std::optional<Located> FindDeviceLocked(const std::string& device) const;

  Model& model_;
  Clock& clock_;
  // Read-check-write of slots and tests is one step.
  mutable std::mutex mu_;
};

// The control routes of the disks (see control_service.h):
//   GET    /disks                  {"disks": {slot: disk}, "cache_slots": {slot: disk}}
//   GET    /disks/{slot}           one disk; 404 when the slot is empty
//   PUT    /disks/{slot}           body: a disk (platform/control/disks.h)
//   DELETE /disks/{slot}
//   GET|PUT|DELETE /cache-slots/{slot}
//   POST   /smartctl               {"argv": [...], "as_root": b} -> {"exit_code", "stdout", "stderr"}
void AddDiskRoutes(vask::http::mux::Router& router, Model& model, Clock& clock, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
