#include "internal/workarounds/nfs_repairer.h"

#include "internal/workarounds/workarounds.h"

namespace sundrel::workarounds {
namespace {

class WalkRepairer : public drives::NFSPermissionRepairer {
 public:
  void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path,
                                     std::chrono::nanoseconds time_limit) override {
    CheckNFSPermissionAndChmodAllAt(start_fd, path, time_limit);
  }
};

}  // namespace

std::shared_ptr<drives::NFSPermissionRepairer> NewNFSPermissionRepairer() { return std::make_shared<WalkRepairer>(); }

}  // namespace sundrel::workarounds
