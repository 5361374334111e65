#pragma once

// The multi-pool manager as the user service's pool lookup.

#include <memory>

#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"

namespace sundrel::userservice {

std::shared_ptr<StoragePools> MultiPoolStoragePools(std::shared_ptr<storage::multipool::Manager> manager);

}  // namespace sundrel::userservice
