#include "internal/workarounds/nfs_repairer.h"

#include <utility>

#include "internal/workarounds/workarounds.h"

namespace sundrel::workarounds {
namespace {

class WalkRepairer : public drives::NFSPermissionRepairer {
 public:
  WalkRepairer(std::string nfs_user, std::uint32_t nfs_user_id)
      : nfs_user_(std::move(nfs_user)), nfs_user_id_(nfs_user_id) {}
  const std::string& NFSUser() const override { return nfs_user_; }
  void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path,
                                     std::chrono::nanoseconds time_limit) override {
    CheckNFSPermissionAndChmodAllAt(start_fd, path, time_limit, nfs_user_id_);
  }

 private:
  const std::string nfs_user_;
  const std::uint32_t nfs_user_id_;
};

}  // namespace

std::shared_ptr<drives::NFSPermissionRepairer> NewNFSPermissionRepairer(std::string nfs_user,
                                                                        std::uint32_t nfs_user_id) {
  return std::make_shared<WalkRepairer>(std::move(nfs_user), nfs_user_id);
}

}  // namespace sundrel::workarounds
