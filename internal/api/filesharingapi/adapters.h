#pragma once

// The link handlers' collaborators over the program's services.

#include <memory>

#include "internal/api/filesharingapi/filesharingapi.h"

namespace sundrel::fileactivity {
class Service;
}

namespace sundrel::api::filesharingapi {

// Link changes journaled as file activities (null: nothing journaled).
std::shared_ptr<LinkActivities> FileActivityLinks(std::shared_ptr<fileactivity::Service> service);

}  // namespace sundrel::api::filesharingapi
