#include "platform/tool/lvm_tools.h"

#include <iostream>

namespace sundrel::platform::tool {

// The stack tool's scrub statistics and cache policy verbs. Answers set
// for a verb in the store win before these run (see main.cpp); what is
// left is the stand-in's own answer: a clean scrub, and a policy change
// that only needs to be recorded (the command log holds it).
int LvmTool(sundrel::platform::control::Store&, const std::vector<std::string>& argv, bool) {
  if (argv.size() < 2 || argv[0] != "zstackctl") return -1;
  const std::string& verb = argv[1];
  auto value = [&](const std::string& flag) -> const std::string* {
    for (size_t i = 2; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return &argv[i + 1];
    }
    return nullptr;
  };
  if (verb == "scrub-stat") {
    if (!value("--volume")) {
      std::cerr << "zstackctl: scrub-stat: --volume is required\n";
      return 2;
    }
    std::cout << R"({"discovered_mismatch_bytes":0,"uncorrectable_mismatch_bytes":0})" << "\n";
    return 0;
  }
  if (verb == "change-cache-policy") {
    const std::string* policy = value("--policy");
    if (!value("--volume") || !policy || (*policy != "smq" && *policy != "cleaner")) {
      std::cerr << "zstackctl: change-cache-policy: --volume and --policy smq|cleaner are required\n";
      return 2;
    }
    return 0;
  }
  return -1;
}

}  // namespace sundrel::platform::tool
