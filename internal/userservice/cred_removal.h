#pragma once

// Plain helpers of the user operations that need no service: the owner
// change of a file and the personal drives a remote backup task names.

#include <optional>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "vask/errors/error.h"

namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::userservice {

// Makes the account the owner of path, group unchanged. A final symbolic
// link is changed itself, never followed: drive users can create links.
void ChangeOwner(const std::string& path, const std::string& username);

// The personal drive ids (storage profile ids) among the task's sources, in
// the order found (duplicates kept), with the joined error of the sources
// that could not be read. root_dir: the configured drive root ("zdc"
// rootDir), for the sources' URL paths.
struct TaskPersonalDrives {
  std::vector<model::Uuid> ids;
  std::optional<vask::errors::Error> error;
};
TaskPersonalDrives CheckRemoteBackupTaskContainsPersonalDrive(const zdpath::ServicePaths& paths,
                                                              const std::string& root_dir,
                                                              const model::RemoteBackupTask& task);

}  // namespace sundrel::userservice
