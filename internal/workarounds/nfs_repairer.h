#pragma once

#include <memory>

#include "internal/drives/drive.h"

namespace sundrel::workarounds {

// The repair the drive registry hands to shared drives that NFS clients
// write to: the handle-based walk of CheckNFSPermissionAndChmodAllAt, which
// reads the NFS user id from the drive-config settings at each walk, so a
// changed "nfsUserId" holds from the next repair on.
std::shared_ptr<drives::NFSPermissionRepairer> NewNFSPermissionRepairer();

}  // namespace sundrel::workarounds
