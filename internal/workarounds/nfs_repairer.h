#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/drives/drive.h"

namespace sundrel::workarounds {

// The repair the drive registry hands to shared drives that NFS clients
// write to: the handle-based walk of CheckNFSPermissionAndChmodAllAt over the
// entries of the NFS account `nfs_user`, whose id is `nfs_user_id` (the
// drive-config settings nfsUser and nfsUserId).
std::shared_ptr<drives::NFSPermissionRepairer> NewNFSPermissionRepairer(std::string nfs_user,
                                                                        std::uint32_t nfs_user_id);

}  // namespace sundrel::workarounds
