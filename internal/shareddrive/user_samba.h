#pragma once

// The manager as the user service's view of shared drives.

#include <memory>

#include "internal/shareddrive/manager.h"
#include "internal/userservice/service.h"

namespace sundrel::shareddrive {

std::shared_ptr<userservice::SharedDriveSamba> UserServiceSharedDrives(std::shared_ptr<Manager> manager);

}  // namespace sundrel::shareddrive
