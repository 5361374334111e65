#pragma once

// The "ad-integration" system service: the administrator's switch for
// joining the console's SMB server to the directory's Active Directory
// domain. It needs "smb" (switching SMB off switches it off first). The
// choice is the services row behind ServiceADIntegrationID (a missing row
// reads as off); the AD manager reads it on every pass and joins or leaves
// accordingly, so switching asks nothing of the configuration daemon.
//
//   services->RegisterService(ad::NewIntegrationService(db, app.Logger("service")));
//   services->ActivateService(user, "ad-integration");  // "smb" must be on
//
// Errors are vask::errors::Error as the database layer threw them.

#include <memory>

#include "internal/service/service.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

std::shared_ptr<service::Service> NewIntegrationService(std::shared_ptr<vask::database::Executor> db,
                                                        vask::logger::Logger logger);

}  // namespace sundrel::userservice::ad
