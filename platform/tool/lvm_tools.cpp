#include "platform/tool/lvm_tools.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/control/client.h"
#include "platform/control/lvm_spaces.h"

namespace sundrel::platform::tool {

// The LVM/Btrfs verbs of the stack tool and the disk tool. The spaces are
// platformd's (it serves them on the firmware's streams), so the run is
// handed to it; answers set for a verb in the store have already won (see
// main.cpp). The disk tool's disk cleaning also concerns the ZFS model, which
// gets the run next (-1) once the spaces have taken it.
int LvmTool(sundrel::platform::control::Store&, const std::vector<std::string>& argv, bool as_root) {
  if (!control::IsLvmToolRun(argv)) return -1;
  bool shared = argv[0] == "zstorage" && (argv[1] == "disk" || argv[1] == "cache_disk");
  auto client = control::Client::FromEnvironment();
  if (!client || (shared && !client->Healthy())) {
    if (shared) return -1;
    std::cerr << argv[0] << ": the storage stack is not running (no platformd)\n";
    return 1;
  }
  nlohmann::json body = {{"argv", argv}, {"as_root", as_root}};
  nlohmann::json answer;
  try {
    answer = client->Call("POST", "/lvm/run", &body);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": the storage stack is not running: " << e.what() << "\n";
    return 1;
  }
  int code = answer.value("exit_code", 1);
  std::cout << answer.value("stdout", "") << std::flush;
  std::cerr << answer.value("stderr", "") << std::flush;
  if (shared && code == 0) return -1;
  return code;
}

}  // namespace sundrel::platform::tool
