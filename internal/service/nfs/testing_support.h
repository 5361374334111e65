#pragma once

// What the NFS tests share: the event center's recorder and the builders of
// NFS settings.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/eventcenter/testing_recorder.h"
#include "internal/model/nfs.h"

namespace sundrel::service::nfs::testing {

// What reached the event center: message type names and legacy types.
using eventcenter::testing::Recorder;

inline model::NFSConnection Conn(std::string client, std::vector<model::NFSSharedDrive> drives, bool async = false) {
  return model::NFSConnection{.client = std::move(client), .async = async, .shared_drives = std::move(drives)};
}
inline model::NFSSharedDrive Share(const model::Uuid& id, std::string perm, bool no_root_squash = false) {
  return model::NFSSharedDrive{.id = id, .permission = std::move(perm), .no_root_squash = no_root_squash};
}

}  // namespace sundrel::service::nfs::testing
