#pragma once

// A public share link of one of the owner's personal files, made through the
// share-link manager of a started wiring, for tests that look at what
// happens to links and their tokens.

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/filesharing/manager.h"
#include "internal/model/file_sharing.h"
#include "internal/model/user.h"

namespace sundrel::cmd::testing {

// Writes `file` (the file's place on disk) and shares it as "/mydrive/<name>"
// through `links` (the sharing family's Links()).
inline sundrel::model::FileSharing NewPublicLink(sundrel::filesharing::Manager& links,
                                                 const sundrel::model::User& owner, const std::filesystem::path& file,
                                                 const std::string& name) {
  std::ofstream(file) << "shared";
  sundrel::filesharing::CreateOptions o;
  o.type = std::string(sundrel::model::kFileSharingTypePublic);
  o.user = owner;
  o.path = "/mydrive/" + name;
  return *links.CreateFileSharing(o).file_sharing;
}

}  // namespace sundrel::cmd::testing
